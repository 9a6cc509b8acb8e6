/*
 * Tests the port handler on COM3 against the fake remote program. The tests cover start and stop,
 * a start that fails, alarms and self-timed reports to BXP stations and to terminals, the next
 * self-timed time, tag reads and writes, the typed-entry dialogue, and the port thread and port
 * lock. HandlerTest starts the fake, then builds a TDirectHandler whose calls that reach the
 * fake's lines go through Go. Each test puts a scripted peer (a BXPStation or a Terminal) on port
 * 3 with PeerOnPort. It then checks what the peer saw and which fields the fake recorded under
 * each opcode. A handler must be started before it sends, and TearDown destroys it before the
 * alerts are cleared.
 */
#include "serialprotocol/porthandler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bxpsupport/bxp.h"
#include "halvettest.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "serialprotocol/comsetup.h"
#include "setup/station.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"

using namespace halvettest;
using testsupport::ReportLines;

namespace {

// The exchanges with the fake's lines run in real time: its lines and peers are served by
// threads of its own, which virtual time would run ahead of.
template <class F>
auto Go(F f) -> decltype(f()) {
    // Runs f on the calling thread and hands back its result unchanged.
    return f();
}

// Counting "\x11" in a terminal's text this way gives the number of DC1 bytes it received.
size_t CountOf(const std::string& s, const std::string& part) {
    size_t n = 0;
    for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
    return n;
}

// One handler on COM3: with the manager running, against the fake remote program.
class HandlerTest : public ::testing::Test {
protected:
    // SetConnection(1) picks the connection kind the handler is built for. Port index 2 is
    // reported as COM3.
    void SetUp() override {
        // The fake first: it picks the port offset that the station's clients then use.
        ASSERT_TRUE(fake.Start());
        ASSERT_TRUE(Station.SetStationName(L"STN"));
        setup.SetPort(2);
        setup.SetConnection(1);
        running.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
        MakeHandler();
    }
    // The reset is skipped when no handler exists. ClearAlert(0) clears every alert, so the next
    // test starts with none.
    void TearDown() override {
        if (handler) Go([&] {
                handler.reset();
                return true;
            });
        BXP.ClearAlert(0);
    }
    // Builds the handler from the current setup and hands it the fixture's unsignalled event.
    void MakeHandler() {
        handler = std::make_unique<TDirectHandler>(setup, 2);
        handler->TestSetManagerStopped(running.get());
    }
    bool Start() {
        return Go([&] { return handler->Start(); });
    }

    FakeRemoteService fake;
    TComSetup setup;
    platform::UniqueHandle running;
    std::unique_ptr<TDirectHandler> handler;
};

// The start opens port 3 once (opcode 82 carrying 3) and sends no opcode-35 field. Stop puts the
// status back to "Stopped", and IsStopping stays true afterwards.
TEST_F(HandlerTest, StartOpensThePipeAndLeavesThePortToTheRemoteProgram) {
    EXPECT_EQ(handler->GetStatusText(), CString(L"Stopped"));
    ASSERT_TRUE(Start());
    ASSERT_TRUE(fake.WaitForOpcode(93, 2));
    const auto open = fake.Fields(82);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].data, Bytes({3}));
    const auto capture = fake.Fields(93);
    EXPECT_EQ(capture.front().data, Bytes({1}));  // the open captures
    EXPECT_EQ(capture.back().data, Bytes({0}));   // the start lets go
    EXPECT_TRUE(fake.Fields(35).empty());         // no login on the local pipe
    EXPECT_EQ(handler->GetStatusText(), CString(L"Standby-On"));
    EXPECT_EQ(handler->GetMoniker(), CString(L"COM3:"));
    Go([&] {
        handler->Stop();
        return true;
    });
    EXPECT_EQ(handler->GetStatusText(), CString(L"Stopped"));
    EXPECT_TRUE(handler->IsStopping());
}

// The fake serves only COM1, so every open of COM3 fails. Start keeps retrying for at least ten
// seconds before it gives up. Over ten seconds, 20 to 101 opens means one every 500 ms down to one
// every 100 ms. The failure is reported and the status reads "Failed".
TEST_F(HandlerTest, AStartOnAPortTheRemoteProgramDoesNotServeFailsAfterTenSeconds) {
    fake.SetPorts({{1, "COM1:", ""}});
    ReportLines lines;
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(Start());
    const ULONGLONG took = GetTickCount64() - start;
    EXPECT_GE(took, 10000u);
    EXPECT_LT(took, 60000u);
    const size_t tries = fake.Fields(82).size();
    EXPECT_GE(tries, 20u);
    EXPECT_LE(tries, 101u);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"OpenPort(): Failed to open communications port."));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Start Failed COM3:."));
    EXPECT_EQ(handler->GetStatusText(), CString(L"Failed"));
}

// Stopping a handler that never started makes no connection to the fake and returns within a
// second.
TEST_F(HandlerTest, StopOnAHandlerNeverStartedReturnsAtOnce) {
    const ULONGLONG start = GetTickCount64();
    handler->Stop();
    EXPECT_LT(GetTickCount64() - start, 1000u);
    EXPECT_EQ(fake.Connections(), 0);
    EXPECT_EQ(handler->GetStatusText(), CString(L"Stopped"));
}

// Two alerts are raised, and the one acknowledged frame clears both. The frame goes from the
// station name to the master ID, its first field is 29, and the fixed tag's name appears in its
// text. The alarm time is stamped and the self-timed time is not.
TEST_F(HandlerTest, AnAlarmToABXPStationThatAcknowledges) {
    BXPStation peer;
    PeerOnPort on3(fake, 3, peer.Peer());
    FixedTag stage(L"Stage", 4.25);
    ASSERT_TRUE(Start());
    BXP.RaiseAlert(3);
    BXP.RaiseAlert(7);
    const ULONGLONG start = GetTickCount64();
    EXPECT_TRUE(Go([&] { return handler->SendAlarm(); }));
    EXPECT_FALSE(BXP.InAlert(0));  // every alert
    EXPECT_LT(GetTickCount64() - start, 9000u);  // the first DC1 was answered
    const auto frames = peer.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dest, "BASE");
    EXPECT_EQ(frames[0].src, "STN");
    ASSERT_FALSE(frames[0].fields.empty());
    EXPECT_EQ(frames[0].fields[0], 29);
    EXPECT_NE(Text(frames[0].fields).find("Stage"), std::string::npos);
    EXPECT_NE(handler->GetLastAlarm().GetTicks(), 0);
    EXPECT_EQ(handler->GetLastSelfTimed().GetTicks(), 0);
    // Capture is off again once the call-out is over: on at the open, off at the start, on and
    // off for the call-out.
    ASSERT_TRUE(fake.WaitForOpcode(93, 4));
    EXPECT_EQ(fake.Fields(93).back().data, Bytes({0}));
    EXPECT_EQ(handler->GetActivity(), CString(L""));
}

// A NAK leaves alert 3 raised and makes SendAlarm return false.
TEST_F(HandlerTest, AnAlarmThatTheStationRefusesKeepsTheAlert) {
    BXPStation peer;
    peer.nak = true;
    PeerOnPort on3(fake, 3, peer.Peer());
    ASSERT_TRUE(Start());
    BXP.RaiseAlert(3);
    EXPECT_FALSE(Go([&] { return handler->SendAlarm(); }));
    EXPECT_TRUE(BXP.InAlert(3));
    EXPECT_NE(handler->GetLastAlarm().GetTicks(), 0);  // stamped all the same
}

// A reply under another flag sequence (a late or replayed one) answers nothing.
TEST_F(HandlerTest, AnAcknowledgementOfAnotherRequestClearsNothing) {
    // The peer answers under a fixed sequence of its own, not the request's, so the handler takes
    // no acknowledgement from it.
    BXPStation peer;
    peer.flagSeq = 0x123456;
    PeerOnPort on3(fake, 3, peer.Peer());
    ASSERT_TRUE(Start());
    BXP.RaiseAlert(3);
    EXPECT_FALSE(Go([&] { return handler->SendAlarm(); }));
    EXPECT_TRUE(BXP.InAlert(3));
    const auto requests = fake.Fields(118);
    ASSERT_EQ(requests.size(), 1u);
    // The expectations carry the request's own flag sequence: dest, src, then the sequence.
    const Bytes& head = requests[0].data;
    // The head begins with "BASE" and "STN", each followed by one byte, so at = 4 + 1 + 3 + 1 = 9.
    // The sequence is then bytes 9 to 12, the first expectation starts at byte 25 and the second
    // at byte 37. Requiring at least 49 bytes keeps every slice inside the data.
    const size_t at = std::string("BASE").size() + 1 + std::string("STN").size() + 1;
    ASSERT_GE(head.size(), at + 16 + 24);
    const Bytes seq(head.begin() + at, head.begin() + at + 4);
    EXPECT_NE(seq, Bytes({0, 0, 0, 0}));
    EXPECT_EQ(Bytes(head.begin() + at + 16, head.begin() + at + 20), seq);  // first expectation
    EXPECT_EQ(Bytes(head.begin() + at + 28, head.begin() + at + 32), seq);  // second
}

// Each missing name stops SendBXPData before anything is sent and logs its own warning. The master
// ID is restored so the second call gets as far as the station-name check. The empty station name
// is overwritten by the next test's SetUp.
TEST_F(HandlerTest, NoMasterOrNoStationNameSendsNothing) {
    BXPStation peer;
    PeerOnPort on3(fake, 3, peer.Peer());
    ASSERT_TRUE(Start());
    ReportLines lines;
    BXP.SetMasterID(L"");
    EXPECT_FALSE(Go([&] { return handler->SendBXPData(29); }));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Cannot send Alert. Master ID is not defined."));
    BXP.SetMasterID(L"BASE");
    ASSERT_TRUE(Station.SetStationName(L""));
    EXPECT_FALSE(Go([&] { return handler->SendBXPData(29); }));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Cannot send Alert. Station Name is not defined."));
    EXPECT_TRUE(peer.Frames().empty());
}

// A terminal on a direct line: ten DC1 over ten seconds and no ACK, so the alarm goes out as text.
struct TerminalCase {
    const char* answer;  // nullptr: nobody answers
    bool acknowledged;
};

// Gives each case a short name in gtest's messages in place of a byte dump.
void PrintTo(const TerminalCase& c, std::ostream* os) { *os << (c.answer ? "answer" : "no answer"); }

class TerminalAlarm : public HandlerTest, public ::testing::WithParamInterface<TerminalCase> {};

// The terminal answers no DC1, so the alarm goes out as text with the prompt after at least ten
// seconds. The parameter's reply decides the outcome: Enter gives "OK" and true, another key gives
// "FAILED" and false. The alert clears only when the alarm is acknowledged.
TEST_P(TerminalAlarm, TheTextReportAndItsAcknowledgement) {
    Terminal terminal;
    terminal.prompt = "Press <ENTER> to acknowledge alarms: ";
    if (GetParam().answer) terminal.answers = {GetParam().answer};
    PeerOnPort on3(fake, 3, terminal.Peer());
    FixedTag stage(L"Stage", 4.25, 0, 1);
    ASSERT_TRUE(Start());
    BXP.RaiseAlert(3);
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(Go([&] { return handler->SendAlarm(); }), GetParam().acknowledged);
    EXPECT_GE(GetTickCount64() - start, 10000u);
    EXPECT_EQ(BXP.InAlert(3), !GetParam().acknowledged);
    const std::string seen = terminal.WaitFor(GetParam().acknowledged ? "OK\r\n" : "FAILED\r\n");
    EXPECT_EQ(CountOf(seen, "\x11"), 10u);
    EXPECT_NE(seen.find("\r\nALARM ON UNIT: STN  DATE: "), std::string::npos) << seen;
    EXPECT_NE(seen.find("Stage 4.25 G H\r\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find(GetParam().acknowledged ? "OK\r\n" : "FAILED\r\n"), std::string::npos) << seen;
    // The port was the handler's alone while it printed.
    EXPECT_EQ(fake.Fields(84).size(), 1u);
    EXPECT_EQ(fake.Fields(85).size(), 1u);
    EXPECT_EQ(fake.Options(3) & 0x11000u, 0x11000u);
}

// Cases are named by their outcome: Enter or OtherKey.
INSTANTIATE_TEST_SUITE_P(Answers, TerminalAlarm,
                         ::testing::Values(TerminalCase{"\r", true}, TerminalCase{"x", false}),
                         [](const auto& info) { return std::string(info.param.acknowledged ? "Enter" : "OtherKey"); });

// A self-timed report prints its header with no acknowledge prompt and returns false even though
// it reached the terminal. The self-timed time is still stamped.
TEST_F(HandlerTest, ASelfTimedReportToATerminalIsNeverAcknowledged) {
    Terminal terminal;
    PeerOnPort on3(fake, 3, terminal.Peer());
    ASSERT_TRUE(Start());
    EXPECT_FALSE(Go([&] { return handler->SendSelfTimed(); }));
    EXPECT_NE(terminal.WaitFor("\r\nSELFTIMED ON UNIT: STN").find("\r\nSELFTIMED ON UNIT: STN"), std::string::npos);
    EXPECT_EQ(terminal.Seen().find("Press <ENTER>"), std::string::npos);
    EXPECT_NE(handler->GetLastSelfTimed().GetTicks(), 0);
}

// next is the later of the two last times plus the rate that applies. From 10:00 and 10:10, the
// 15-minute normal rate gives 10:25 whichever time is later; in alarm, the 5-minute alarm rate
// gives 10:15. A zero rate that applies, or a disabled port, means not due. With both times zero,
// the next call-out is one normal interval after time zero. Setup and times carry over from row to
// row, so each row sets all of them.
TEST_F(HandlerTest, TheNextSelfTimedCallOut) {
    const TTime ten(2024, 5, 6, 10, 0, 0, 0);
    const TTime tenTen(2024, 5, 6, 10, 10, 0, 0);
    struct Case {
        const wchar_t* normal;
        const wchar_t* alarm;
        bool enabled;
        bool inAlarm;
        TTime lastSelfTimed, lastAlarm;
        bool due;
        TTime next;
    };
    const Case cases[] = {
        {L"00:00:00", L"00:00:00", true, false, ten, tenTen, false, TTime()},
        {L"00:15:00", L"00:05:00", false, false, ten, tenTen, false, TTime()},
        {L"00:15:00", L"00:05:00", true, false, ten, tenTen, true, TTime(2024, 5, 6, 10, 25, 0, 0)},
        {L"00:15:00", L"00:05:00", true, false, tenTen, ten, true, TTime(2024, 5, 6, 10, 25, 0, 0)},
        {L"00:15:00", L"00:05:00", true, true, ten, tenTen, true, TTime(2024, 5, 6, 10, 15, 0, 0)},
        {L"00:15:00", L"00:00:00", true, true, ten, tenTen, false, TTime()},
        {L"00:15:00", L"00:05:00", true, false, TTime(), TTime(), true, TTime(15 * 60000)},
    };
    for (const Case& c : cases) {
        setup.TxNormalRate = c.normal;
        setup.TxAlarmRate = c.alarm;
        setup.Enabled = c.enabled;
        BXP.ChangeAlarm(c.inAlarm);
        handler->TestSetLastTimes(c.lastSelfTimed, c.lastAlarm);
        TTime next;
        EXPECT_EQ(handler->GetNextSelfTimed(next), c.due) << c.normal << " " << c.enabled << " " << c.inAlarm;
        if (c.due) {
            EXPECT_EQ(next.GetTicks(), c.next.GetTicks()) << c.normal;
        }
    }
    // This clears the alarm state left by the table, so it cannot reach the check below or later
    // tests.
    BXP.ChangeAlarm(false);
    // Both times zero: due at once.
    handler->TestSetLastTimes(TTime(), TTime());
    EXPECT_TRUE(handler->IsSelfTimedDue());
}

// A reference that ends in a colon and one digit from 1 to 9 splits at that last colon, with the
// index one less than the digit: "Stage:2" gives 1. A zero, no digit, two digits or an empty name
// leaves the whole text as the name with index 0. index starts at -1 to show it is written in
// every case.
TEST(TagReferences, NameAndValueIndex) {
    struct Case {
        const wchar_t* reference;
        const wchar_t* name;
        int index;
    };
    const Case cases[] = {
        {L"Stage:2", L"Stage", 1}, {L"Stage:9", L"Stage", 8}, {L"Stage:0", L"Stage:0", 0},
        {L"Stage:", L"Stage:", 0}, {L":1", L":1", 0},         {L"Stage:12", L"Stage:12", 0},
        {L"Stage", L"Stage", 0},   {L"A:B:3", L"A:B", 2},     {L"", L"", 0},
    };
    for (const Case& c : cases) {
        CString name;
        int index = -1;
        TPortHandler::SplitTagReference(c.reference, name, index);
        EXPECT_EQ(name, CString(c.name)) << c.reference;
        EXPECT_EQ(index, c.index) << c.reference;
    }
}

// The peer answers with type 8 and 12.5. After code 27, the request carries two bytes holding the
// count of the bytes that follow, low byte first: 8 here, covering "Stage", its zero and two more
// bytes. When the peer answers type 12, GetTag returns false but still reports the type.
TEST_F(HandlerTest, GetTagFromABXPStation) {
    BXPStation peer;
    PeerOnPort on3(fake, 3, peer.Peer());
    ASSERT_TRUE(Start());
    int type = -1;
    TValue value;
    EXPECT_TRUE(Go([&] { return handler->GetTag(L"UP", L"Stage:2", type, value); }));
    EXPECT_EQ(type, 8);
    EXPECT_DOUBLE_EQ(value.AsDouble(), 12.5);
    const auto frames = peer.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].dest, "UP");
    const Bytes expected = {27, 8, 0, 'S', 't', 'a', 'g', 'e', 0, 1, 1};
    EXPECT_EQ(frames[0].fields, expected);

    // A station that has no value for it answers type 12: no value.
    peer.valueType = 12;
    EXPECT_FALSE(Go([&] { return handler->GetTag(L"UP", L"Stage", type, value); }));
    EXPECT_EQ(type, 12);
}

// SendTag sends code 28 with a count of 12 following bytes, and SendTime sends 17 with a count of
// zero. After a NAK, SendTag fails.
TEST_F(HandlerTest, SendTagAndSendTimeToABXPStation) {
    BXPStation peer;
    PeerOnPort on3(fake, 3, peer.Peer());
    ASSERT_TRUE(Start());
    EXPECT_TRUE(Go([&] { return handler->SendTag(L"UP", L"Gate:3", 8, TValue(2.5)); }));
    // The clock reaches a station on a direct line too: the port is captured for its ACK.
    EXPECT_TRUE(Go([&] { return handler->SendTime(L"UP"); }));
    const auto frames = peer.Frames();
    ASSERT_EQ(frames.size(), 2u);
    const Bytes value = {28, 12, 0, 'G', 'a', 't', 'e', 0, 1, 2, 8, 0x00, 0x00, 0x04, 0x40};
    EXPECT_EQ(frames[0].fields, value);
    EXPECT_EQ(frames[1].fields, Bytes({17, 0, 0}));
    peer.nak = true;
    EXPECT_FALSE(Go([&] { return handler->SendTag(L"UP", L"Gate", 8, TValue(2.5)); }));
}

// A terminal gets SendTag as a printed line, and the call returns false. SendTime needs a BXP
// port, so here it only warns.
TEST_F(HandlerTest, SendTagAndSendTimeToATerminal) {
    Terminal terminal;
    PeerOnPort on3(fake, 3, terminal.Peer());
    ASSERT_TRUE(Start());
    ReportLines lines;
    EXPECT_FALSE(Go([&] { return handler->SendTag(L"UP", L"Gate:3", 8, TValue(2.5)); }));
    EXPECT_NE(terminal.WaitFor("\r\nSENDTAG: Gate:3=2.5\r\n").find("\r\nSENDTAG: Gate:3=2.5\r\n"), std::string::npos);
    EXPECT_FALSE(Go([&] { return handler->SendTime(L"UP"); }));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"SendTime failure: Port not configured for BXP."));
}

// retries feeds NumRetries and answers are the terminal's typed replies. entered and value are the
// expected result, and prompts is the expected number of GETTAG prompts.
struct TypedCase {
    int retries;
    std::vector<std::string> answers;
    bool entered;
    double value;
    size_t prompts;
};

void PrintTo(const TypedCase& c, std::ostream* os) { *os << c.retries << " retries, " << c.answers.size() << " answers"; }

class TypedGetTag : public HandlerTest, public ::testing::WithParamInterface<TypedCase> {};

// With AckDelay 1 and three unanswered prompts, the lower bound is 10000 + 3 × 1000 = 13000 ms.
// With no retries no prompt is printed at all. In the typed case the two backspaces take back
// "13", leaving 12.75 after one prompt, read with six right digits.
TEST_P(TypedGetTag, TheTextDialogue) {
    const TypedCase& c = GetParam();
    Terminal terminal;
    terminal.prompt = "GETTAG: Stage:2? ";
    terminal.answers = c.answers;
    PeerOnPort on3(fake, 3, terminal.Peer());
    setup.NumRetries = c.retries;
    setup.AckDelay = 1;
    ASSERT_TRUE(Start());
    int type = -1;
    TValue value;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(Go([&] { return handler->GetTag(L"UP", L"Stage:2", type, value); }), c.entered);
    const ULONGLONG took = GetTickCount64() - start;
    const std::string seen = c.entered ? terminal.WaitFor("\r\n") : terminal.WaitFor("FAILED.\r\n", c.prompts);
    EXPECT_EQ(CountOf(seen, "\r\nGETTAG: Stage:2? "), c.prompts) << seen;
    if (c.entered) {
        EXPECT_EQ(type, 8);
        EXPECT_DOUBLE_EQ(value.AsDouble(), c.value);
        EXPECT_EQ(value.GetRightDigits(), 6);
    } else {
        EXPECT_EQ(CountOf(seen, "FAILED.\r\n"), c.prompts);
        // Ten seconds of detection, then each prompt waits AckDelay.
        EXPECT_GE(took, 10000u + 1000u * c.prompts);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, TypedGetTag,
    ::testing::Values(TypedCase{0, {}, false, 0, 0}, TypedCase{3, {}, false, 0, 3},
                      TypedCase{3, {"13\b\b12.75\r"}, true, 12.75, 1}),
    [](const auto& info) {
        // The name comes from whether a value was entered, then from whether any retry was
        // allowed.
        return std::string(info.param.entered ? "Typed" : info.param.retries ? "NobodyTypes" : "NoRetries");
    });

// Typing "1x", a backspace, "5" and Enter gives 15, because the backspace takes back the x. A
// backspace is echoed as backspace, space, backspace, which wipes the character on screen, and
// Enter is echoed as CR LF.
TEST_F(HandlerTest, TheTypedEntryEchoesAndTakesBack) {
    Terminal terminal;
    terminal.prompt = "GETTAG: Stage? ";
    terminal.answers = {"1x\b5\r"};
    PeerOnPort on3(fake, 3, terminal.Peer());
    ASSERT_TRUE(Start());
    int type = -1;
    TValue value;
    EXPECT_TRUE(Go([&] { return handler->GetTag(L"UP", L"Stage", type, value); }));
    EXPECT_DOUBLE_EQ(value.AsDouble(), 15.0);
    EXPECT_NE(terminal.WaitFor("1x\b \b5\r\n").find("1x\b \b5\r\n"), std::string::npos) << terminal.Seen();
}

// A backspace with nothing typed returns false and echoes nothing. Of 100 digits, only MaxLength
// are kept. CR ends the entry and Put returns true; any later byte is also answered true but is
// not added. "1e999" overflows a double and reads as 0.
TEST(TypedEntry, Bytes) {
    TTypedEntry e;
    std::string echo;
    EXPECT_FALSE(e.Put(8, echo));  // nothing to take back
    EXPECT_EQ(echo, "");
    for (char c : std::string(100, '7')) e.Put(static_cast<unsigned char>(c), echo);
    EXPECT_EQ(e.GetText().size(), static_cast<size_t>(TTypedEntry::MaxLength));
    EXPECT_TRUE(e.Put(13, echo));
    EXPECT_TRUE(e.IsDone());
    EXPECT_TRUE(e.Put('9', echo));  // the entry has ended
    EXPECT_EQ(e.GetText().size(), static_cast<size_t>(TTypedEntry::MaxLength));
    TTypedEntry bad;
    for (char c : std::string("1e999")) bad.Put(static_cast<unsigned char>(c), echo);
    EXPECT_EQ(bad.GetValue().AsDouble(), 0.0);
}

// A handler that runs a port thread of its own: the thread holds the port lock for each pass
// and closes the pipe when it ends.
class ThreadHandler : public TPortHandler {
public:
    // Setting m_bThreadMode is what gives this handler a port thread that calls MonitorPort once
    // per pass.
    ThreadHandler(TComSetup& setup, int index) : TPortHandler(setup, index) { m_bThreadMode = true; }
    // Stopping here ends the thread before passes and tenPasses, which the thread uses, are
    // destroyed; they go before the base destructor runs.
    ~ThreadHandler() override { TPortHandler::Stop(); }
    // The first pass moves the handler from starting to running, and the tenth pass signals
    // tenPasses.
    bool MonitorPort() override {
        if (passes++ == 0) {
            m_bStarting = false;
            m_bRunning = true;
        }
        if (passes == 10) SetEvent(tenPasses.get());
        return true;
    }
    std::atomic<int> passes{0};
    platform::UniqueHandle tenPasses{CreateEvent(nullptr, TRUE, FALSE, nullptr)};
};

// Ten passes show the thread keeps looping. Between passes another caller can take the port lock
// with no timeout and give it back. Once stopped, the handler's stopped event is signalled.
TEST_F(HandlerTest, ThePortThreadRunsUntilStopped) {
    ThreadHandler h(setup, 2);
    h.TestSetManagerStopped(running.get());
    ASSERT_TRUE(Go([&] { return h.Start(); }));
    ASSERT_EQ(WaitForSingleObject(h.tenPasses.get(), 30000), WAIT_OBJECT_0);
    EXPECT_EQ(h.GetStatusText(), CString(L"Standby-On"));
    // A caller waits for the port lock between passes.
    EXPECT_TRUE(Go([&] {
        const bool locked = h.LockPort(INFINITE);
        if (locked) h.UnlockPort(false);
        return locked;
    }));
    Go([&] {
        h.Stop();
        return true;
    });
    EXPECT_EQ(h.GetStatusText(), CString(L"Stopped"));
    EXPECT_EQ(WaitForSingleObject(h.GetStoppedEvent(), 0), WAIT_OBJECT_0);
    // Capture stays with the thread: only the open's.
    EXPECT_EQ(fake.Fields(93).size(), 1u);
}

// The remote program holds port 3's lock, so GetTag on another thread cannot take it. Once opcode
// 84 has been seen three times the handler is stopped, and the waiting call must then return false
// within a minute.
TEST_F(HandlerTest, AWaitForThePortLockEndsWhenTheHandlerStops) {
    Terminal terminal;
    PeerOnPort on3(fake, 3, terminal.Peer());
    ASSERT_TRUE(Start());
    fake.LockByOther(3, true);
    std::atomic<int> result{-1};
    HANDLE caller = testsupport::Spawn([&] {
        int type = 0;
        TValue value;
        result = handler->GetTag(L"UP", L"Stage", type, value) ? 1 : 0;
    });
    // Detection, then the remote program's lock is asked for again and again.
    ASSERT_TRUE(fake.WaitForOpcode(84, 3, 60000));
    Go([&] {
        handler->Stop();
        return true;
    });
    EXPECT_EQ(WaitForSingleObject(caller, 60000), WAIT_OBJECT_0);
    CloseHandle(caller);
    EXPECT_EQ(result.load(), 0);
}

}  // namespace
