// The modem layer of the Iridium device against the simulated SBD modem, on the virtual clock:
// sessions under their count, commands and their cleaned replies, loading a message with its
// checksum, the SBDIX session and its result, the signal, and whole sessions of two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "iridiumtest.h"
#include "testsupport/threads.h"

using namespace iridiumtest;
using Lines = testsupport::ReportLines;
using testsupport::OnThread;
using sim::kMs;

namespace {

using SBDSession = IridiumTest;

// Commands a session sends when it opens the port, in this order; the tests compare slices of the
// modem's command log against it, and a session that finds the port already open sends none of
// them.
const std::vector<std::string> kStart = {"AT&F", "AT", "AT+SBDD2"};

// Takes the first vector by value, appends to that copy and returns it, so kStart and the other
// arguments stay unchanged and calls can nest.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// A 400-byte message is cut to 340 bytes: SBDWB announces 340 and the gateway gets only the first
// 340 characters. cntTx counts 342, the 340 bytes plus the two checksum bytes, and the port closes
// with the session count back at zero.
TEST_F(SBDSession, LoadKeeps340BytesAndCountsThem) {
    TestIridium d(4);
    std::string text(400, 'x');
    // The repeating alphabet, 'a' + i % 26, keeps the first 340 bytes from matching a later
    // 340-byte slice, so the comparison shows which end was dropped.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(OnThread([&] { return d.SendMessage(TData(text.data(), 400)); }));
    // One send is a whole session: the start commands, the load, the SBDIX exchange, the signal
    // read and SBDD0, after which the port is closed.
    EXPECT_EQ(modem.Commands(), Concat(kStart, {"AT+SBDWB=340", "AT+SBDIX", "AT+CSQF", "AT+SBDD0"}));
    ASSERT_EQ(modem.Delivered().size(), 1u);
    EXPECT_EQ(modem.Delivered()[0], text.substr(0, 340));
    EXPECT_EQ(d.GetCounter(TIridium::cntTx), 342);
    EXPECT_FALSE(d.PortOpen());
    EXPECT_EQ(d.GetSessionCount(), 0);

    // An empty message is a mailbox check: no SBDWB.
    modem.QueueMT("hi");
    // The command log accumulates across sends; the second send opens the port again, so kStart
    // repeats, and with no bytes it skips SBDWB.
    ASSERT_TRUE(OnThread([&] { return d.SendMessage(TData()); }));
    EXPECT_EQ(modem.Commands(), Concat(Concat(kStart, {"AT+SBDWB=340", "AT+SBDIX", "AT+CSQF", "AT+SBDD0"}),
                                       Concat(kStart, {"AT+SBDIX", "AT+CSQF", "AT+SBDD0"})));
    // Nothing was loaded, so cntTx stays at 342.
    EXPECT_EQ(d.GetCounter(TIridium::cntTx), 342);
    // The SBDIX reply of the check reports the queued "hi": mtStatus 1 with a two-byte message,
    // and momsn 2 because this is the simulator's second session.
    const TSBDI r = d.GetLastSBDI();
    EXPECT_EQ(r.mtStatus, 1);
    EXPECT_EQ(r.mtLength, 2);
    EXPECT_EQ(r.momsn, 2);
}

// The checksum is the byte sum kept to 16 bits: 97 + 98 + 99 = 294 = 0x0126, an empty message sums
// to 0, and 300 × 255 wraps as the comment below shows.
TEST_F(SBDSession, ChecksumHighByteFirstAndWrapping) {
    EXPECT_EQ(TIridium::ComputeChecksum(TData("abc")), 0x0126);
    EXPECT_EQ(TIridium::ComputeChecksum(TData()), 0);
    const std::string ff(300, '\xFF');  // 76500 wraps to 10964
    EXPECT_EQ(TIridium::ComputeChecksum(TData(ff.data(), 300)), 76500 % 65536);

    // The session is opened and closed by hand around LoadMO, and EndSession runs whether or not
    // the load succeeded, so the port is not left open.
    TestIridium d(4);
    ASSERT_TRUE(OnThread([&] {
        if (!d.StartSession()) return false;
        const bool loaded = d.LoadMO(TData("abc"));
        d.EndSession();
        return loaded;
    }));
    const std::string got = modem.Received();
    EXPECT_NE(got.find(std::string("AT+SBDWB=3\rabc\x01\x26", 15)), std::string::npos);
    // The modem's MO buffer holds only the payload; cntTx counts 5, three payload bytes plus two
    // checksum bytes.
    EXPECT_EQ(modem.MOBuffer(), "abc");
    EXPECT_EQ(d.GetCounter(TIridium::cntTx), 5);
}

// SBDWB answered with a bare "3", or with an error, makes the load fail either way: each send
// returns false with one warning, counts no bytes, delivers nothing and never reaches SBDIX.
TEST_F(SBDSession, LoadFailures) {
    TestIridium d(4);
    Lines lines(REPORT_WARNING);
    modem.SetReply("AT+SBDWB=3", "3");
    modem.SetFault("AT+SBDWB=2", sim::IridiumSBD::Fault::Error);
    EXPECT_FALSE(OnThread([&] { return d.SendMessage(TData("abc")); }));
    EXPECT_FALSE(OnThread([&] { return d.SendMessage(TData("ab")); }));
    EXPECT_EQ(lines.Count(REPORT_WARNING, L"Iridium COM4: LoadMO SBDWB failed"), 2);
    EXPECT_EQ(d.GetCounter(TIridium::cntTx), 0);
    EXPECT_TRUE(modem.Delivered().empty());
    const auto cmds = modem.Commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "AT+SBDIX"), 0);
}

// ParseSBDI wants six comma-separated numbers after "+SBDIX:". Spaces are optional and a trailing
// "OK" is allowed; five numbers fail with or without it, and the last row shows that non-numeric
// fields still parse, as zeros.
TEST_F(SBDSession, ParseSBDIReplies) {
    const struct {
        const wchar_t* reply;
        bool parsed;
        int mo, momsn, mt, mtmsn, length, queued;
    } cases[] = {
        {L"+SBDIX: 0, 12, 1, 7, 5, 2\r\n\r\nOK", true, 0, 12, 1, 7, 5, 2},
        {L"+SBDIX: 32, 1, 2, 0, 0, 0", true, 32, 1, 2, 0, 0, 0},
        {L"+SBDIX: 4,5,0,0,0,0", true, 4, 5, 0, 0, 0, 0},
        {L"+SBDIX: 1, 2, 0, 0, 0", false, 0, 0, 0, 0, 0, 0},
        {L"+SBDIX: 1, 2, 0, 0, 0\r\n\r\nOK", false, 0, 0, 0, 0, 0, 0},
        {L"ERROR", false, 0, 0, 0, 0, 0, 0},
        {L"", false, 0, 0, 0, 0, 0, 0},
        {L"+SBDIX: a, b, c, d, e, f", true, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.reply).ToAnsi());
        TSBDI r;
        // A sentinel: every failing row must leave the result unchanged, which the untouched 99
        // shows.
        r.momsn = 99;
        EXPECT_EQ(TIridium::ParseSBDI(c.reply, r), c.parsed);
        if (!c.parsed) {
            EXPECT_EQ(r.momsn, 99) << "left untouched";
            continue;
        }
        EXPECT_EQ(r.moStatus, c.mo);
        EXPECT_EQ(r.momsn, c.momsn);
        EXPECT_EQ(r.mtStatus, c.mt);
        EXPECT_EQ(r.mtmsn, c.mtmsn);
        EXPECT_EQ(r.mtLength, c.length);
        EXPECT_EQ(r.mtQueued, c.queued);
    }
}

// The three queued MO statuses go to three sessions in turn: 4 counts as success, while 5 and 32
// each fail, add one to cntErr and log the status.
TEST_F(SBDSession, SessionOutcomesCountErrors) {
    TestIridium d(4);
    Lines lines(REPORT_DEBUG);
    modem.QueueMOStatus({4, 5, 32});
    const struct {
        bool ok;
        int errors;
    } expected[] = {{true, 0}, {false, 1}, {false, 2}};
    for (const auto& e : expected) {
        EXPECT_EQ(OnThread([&] { return d.SendMessage(TData("m")); }), e.ok);
        EXPECT_EQ(d.GetCounter(TIridium::cntErr), e.errors);
    }
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Iridium COM4: SBDIX failed; response = 5"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Iridium COM4: SBDIX failed; response = 32"));
    // A reply with five numbers does not parse.
    modem.SetReply("AT+SBDIX", "+SBDIX: 0, 1, 0, 0, 0");
    // An unparsable reply also fails the session and counts an error, but GetLastSBDI keeps the 32
    // from the last reply that did parse.
    EXPECT_FALSE(OnThread([&] { return d.SendMessage(TData()); }));
    EXPECT_EQ(d.GetCounter(TIridium::cntErr), 3);
    EXPECT_TRUE(lines.Contains(L"Iridium COM4: SBDIX parse failed; response = +SBDIX: 0, 1, 0, 0, 0"));
    EXPECT_EQ(d.GetLastSBDI().moStatus, 32) << "the last parsed reply stays";
}

// Without a session Command sends nothing and returns an empty string. StartSession nests: a
// second start on the open port sends nothing and raises the count to 2. The port closes only when
// the count reaches 0, and a further EndSession still returns true and leaves the count at 0.
TEST_F(SBDSession, OpenPortCountsSessions) {
    TestIridium d(4);
    EXPECT_EQ(OnThread([&] { return d.Command(L"AT", 1000); }), L"") << "no session, no exchange";
    EXPECT_TRUE(modem.Received().empty());
    ASSERT_TRUE(OnThread([&] { return d.StartSession(); }));
    const size_t sent = modem.Received().size();
    ASSERT_TRUE(OnThread([&] { return d.StartSession(); }));
    EXPECT_EQ(modem.Received().size(), sent) << "nothing sent on an open port";
    EXPECT_EQ(d.GetSessionCount(), 2);
    EXPECT_TRUE(d.EndSession());
    EXPECT_TRUE(d.PortOpen());
    EXPECT_TRUE(d.EndSession());
    EXPECT_FALSE(d.PortOpen());
    EXPECT_TRUE(d.EndSession()) << "an end without a start";
    EXPECT_EQ(d.GetSessionCount(), 0);
}

// With AT unanswered, StartSession makes three attempts of AT&F then AT and gets no further. It
// logs a retry line per attempt and one comm warning, and ends in "Comm Error!" with the port
// closed and no session counted.
TEST_F(SBDSession, ThreeFailedStartsAreACommError) {
    TestIridium d(4);
    Lines lines(REPORT_DEBUG | REPORT_WARNING);
    modem.SetFault("AT", sim::IridiumSBD::Fault::Silent);
    EXPECT_FALSE(OnThread([&] { return d.StartSession(); }));
    EXPECT_EQ(d.GetState(), L"Comm Error!");
    EXPECT_EQ(lines.Count(REPORT_WARNING, L"Iridium COM4: modem comm failed"), 1);
    EXPECT_EQ(lines.Count(REPORT_DEBUG, L"Iridium COM4: Retrying StartSession()"), 3);
    EXPECT_EQ(modem.Commands(), (std::vector<std::string>{"AT&F", "AT", "AT&F", "AT", "AT&F", "AT"}));
    EXPECT_FALSE(d.PortOpen());
    EXPECT_EQ(d.GetSessionCount(), 0);
}

TEST_F(SBDSession, EchoFirstAndOKInTheSecondRead) {
    TestIridium d(4);
    // The answer comes well after the echo: the first read ends with the echo alone.
    modem.SetReplyDelay("AT", 900 * kMs);
    modem.SetReplyDelay("AT+SBDD2", 900 * kMs);
    // The start still succeeds with both replies 900 ms late, so the reader goes on reading after
    // the echo; Command then returns "OK" with its echo removed.
    EXPECT_TRUE(OnThread([&] { return d.StartSession(); }));
    EXPECT_EQ(OnThread([&] { return d.Command(L"AT", 1000); }), L"OK");
    EXPECT_TRUE(OnThread([&] { return d.ClearBuffers(); }));
    d.EndSession();
}

// The ring is answered with SBDIXA for as long as the ring-alert event is set. The first session
// fails on MO status 18 and leaves the event set, so the second session uses SBDIXA again. Its
// success clears the event and the modem's ring line, and the third session goes back to plain
// SBDIX.
TEST_F(SBDSession, RingAlertAnsweredWithSBDIXA) {
    TestIridium d(4);
    modem.RingAlert();
    SetEvent(d.GetRingAlertEvent());
    modem.QueueMOStatus({18, 0});
    EXPECT_FALSE(OnThread([&] { return d.SendMessage(TData()); }));
    EXPECT_EQ(WaitForSingleObject(d.GetRingAlertEvent(), 0), WAIT_OBJECT_0) << "a failed session keeps it";
    EXPECT_TRUE(OnThread([&] { return d.SendMessage(TData()); }));
    EXPECT_NE(WaitForSingleObject(d.GetRingAlertEvent(), 0), WAIT_OBJECT_0);
    EXPECT_FALSE(modem.RingLine());
    EXPECT_TRUE(OnThread([&] { return d.SendMessage(TData()); }));
    const auto cmds = modem.Commands();
    EXPECT_EQ(std::count(cmds.begin(), cmds.end(), "AT+SBDIXA"), 2);
    // Each session ends with SBDIX, CSQF and SBDD0, so the third command from the end is the last
    // session's SBDIX.
    EXPECT_EQ(cmds[cmds.size() - 3], "AT+SBDIX");
}

// UpdateCSQ(true) issues AT+CSQ and stores the value 4. With false, the CSQF reply "+CSQF:2:1"
// does not parse: the call fails, the earlier value stays and a debug line is logged. Each call
// runs its own session and closes the port afterwards.
TEST_F(SBDSession, SignalQuality) {
    TestIridium d(4);
    Lines lines(REPORT_DEBUG);
    modem.SetSignal(4);
    EXPECT_TRUE(OnThread([&] { return d.UpdateCSQ(true); }));
    EXPECT_EQ(d.GetSignalQuality(), 4);
    EXPECT_EQ(modem.Commands().back(), "AT+CSQ");
    modem.SetReply("AT+CSQF", "+CSQF:2:1");
    EXPECT_FALSE(OnThread([&] { return d.UpdateCSQ(false); }));
    EXPECT_EQ(d.GetSignalQuality(), 4);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Iridium COM4: failed updating signal quality"));
    EXPECT_FALSE(d.PortOpen());
}

// ClearMO fails on the SBDD0 error, and ClearBuffers fails although the modem answers "OK", so a
// bare OK with no status before it is not taken as success.
TEST_F(SBDSession, ClearFailures) {
    TestIridium d(4);
    Lines lines(REPORT_DEBUG);
    ASSERT_TRUE(OnThread([&] { return d.StartSession(); }));
    modem.SetFault("AT+SBDD0", sim::IridiumSBD::Fault::Error);
    modem.SetReply("AT+SBDD2", "OK");
    EXPECT_FALSE(OnThread([&] { return d.ClearMO(); }));
    EXPECT_FALSE(OnThread([&] { return d.ClearBuffers(); }));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Iridium COM4: failed clearing MO buffer"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Iridium COM4: failed clearing buffers"));
    d.EndSession();
}

TEST_F(SBDSession, CleanReplyAndSBDRBFrames) {
    // CleanReply drops the echoed command, the unsolicited SBDRING and the blank lines, and trims
    // the rest; a reply made only of echoes and spaces becomes empty.
    EXPECT_EQ(TIridium::CleanReply(L"AT+SBDIX\r\r\nSBDRING\r\n+SBDIX: 0, 1\r\n", L"AT+SBDIX"), L"+SBDIX: 0, 1");
    EXPECT_EQ(TIridium::CleanReply(L"AT\rAT\r  ", L"AT"), L"");
    // An SBDRB frame is a two-byte length with the high byte first (0x0003), then the bytes, then
    // the two-byte checksum with the high byte first (0x0126 for "abc").
    const std::string good = std::string("\x00\x03", 2) + "abc" + std::string("\x01\x26", 2);
    TData message;
    EXPECT_TRUE(TIridium::DecodeSBDRB(TData(good.data(), 7), message));
    EXPECT_EQ(std::string(message(), message.GetLength()), "abc");
    // Rejected frames: one cut short by a byte, one with "abd" whose sum 0x0127 no longer matches,
    // and one declaring 0x010F = 271 bytes with a zero checksum. Each failure leaves the output
    // message as it was.
    for (const std::string& bad : {good.substr(0, 6), std::string("\x00\x03", 2) + "abd" + std::string("\x01\x26", 2),
                                   std::string("\x01\x0F", 2) + std::string(271, 'a') + "\x00\x00"}) {
        TData m("kept");
        EXPECT_FALSE(TIridium::DecodeSBDRB(TData(bad.data(), static_cast<int>(bad.size())), m));
        EXPECT_EQ(std::string(m(), m.GetLength()), "kept");
    }
}

// Two threads send at once while each session lasts 2000 ms of virtual time. Both succeed and both
// messages arrive; they are sorted because the order of delivery is not fixed.
TEST_F(SBDSession, TwoThreadsNeverMixTheirSessions) {
    TestIridium d(4);
    modem.SetSessionTime(2000 * kMs);
    const std::string a(200, 'A'), b(300, 'B');
    bool okA = false, okB = false;
    HANDLE ta = testsupport::Spawn([&] { okA = d.SendMessage(TData(a.data(), 200)); });
    HANDLE tb = testsupport::Spawn([&] { okB = d.SendMessage(TData(b.data(), 300)); });
    testsupport::RunUntil([&] { return testsupport::Ended(ta) && testsupport::Ended(tb); });
    CloseHandle(ta);
    CloseHandle(tb);
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    auto delivered = modem.Delivered();
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, (std::vector<std::string>{a, b}));
    // Two whole sessions, one after the other, each opening the port anew.
    const auto cmds = modem.Commands();
    // Fourteen commands are two seven-command sessions with no interleaving: kStart, SBDWB, SBDIX
    // at offset 4, CSQF, then SBDD0 at offset 6.
    ASSERT_EQ(cmds.size(), 14u);
    for (size_t i : {0u, 7u}) {
        EXPECT_EQ(std::vector<std::string>(cmds.begin() + i, cmds.begin() + i + 3), kStart);
        EXPECT_EQ(cmds[i + 4], "AT+SBDIX");
        EXPECT_EQ(cmds[i + 6], "AT+SBDD0");
    }
    EXPECT_FALSE(d.PortOpen());
}
