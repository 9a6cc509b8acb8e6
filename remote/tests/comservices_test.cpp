// The service port's com-port service against port sessions on simulated lines: opening and
// locking a port, capture copies, writes and packets, requests through the session's link, the
// line state and options, statistics, mail to a port and the reconfiguration of the ports.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "remote/tests/packetlooptest.h"
#include "remote/tests/remotetest.h"

namespace {

using looptest::LoopFixture;
using looptest::TLoopSession;
using servicetest::Fields;
using servicetest::FirstOpcode;
using servicetest::Message;
using servicetest::Str;
using testsupport::RunUntil;

std::string U32(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string B(int v) { return std::string(1, static_cast<char>(v)); }
DWORD U32At(const std::string& b, size_t at) {
    DWORD v = 0;
    if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
    return v;
}

// A service connection over memory whose sends may come from the sessions' threads too.
class TPeer : public TServiceSession {
public:
    TPeer() : TServiceSession(std::make_unique<TMainLink>()) { FailedLoginDelayMs = 0; }
    ~TPeer() override { CleanUp(); }
    bool Send(TBXPData& m) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_sent.push_back(m);
        return true;
    }
    bool Receive(TBXPData& m, DWORD) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_incoming.empty()) return false;
        m = m_incoming.front();
        m_incoming.pop_front();
        return true;
    }
    void Queue(const TBXPData& m) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_incoming.push_back(m);
    }
    std::vector<TBXPData> Sent() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_sent;
    }
    // The request served on a thread of its own while virtual time runs; what it sent.
    std::vector<TBXPData> Ask(TProtoOpcode op, const std::string& body = std::string()) {
        const size_t before = Sent().size();
        testsupport::OnThread([&] {
            TBXPData m = Message(op, body);
            HandleMessage(m);
            return 0;
        });
        const auto all = Sent();
        return std::vector<TBXPData>(all.begin() + static_cast<long>(before), all.end());
    }
    // The one field of the one answer.
    std::pair<int, std::string> Answer(TProtoOpcode op, const std::string& body = std::string()) {
        std::vector<TBXPData> sent;
        for (const TBXPData& m : Ask(op, body))
            if (FirstOpcode(m) != 86 && FirstOpcode(m) != 88 && FirstOpcode(m) != 92) sent.push_back(m);
        if (sent.size() != 1) return {-1, std::to_string(sent.size()) + " answers"};
        return Fields(sent[0])[0];
    }

private:
    std::mutex m_lock;
    std::vector<TBXPData> m_sent;
    std::deque<TBXPData> m_incoming;
};

CString PendingOptions() {
    std::lock_guard<std::mutex> hold(g_identityLock);
    return g_pendingOptions;
}

std::pair<int, std::string> Ack(int op) { return {0, B(op)}; }
std::pair<int, std::string> Nak(int op) { return {1, B(op)}; }

class ComServices : public LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        main.SetScript([](const TBXPData&) { return std::vector<TBXPData>{}; });
        ASSERT_EQ(0, main.StartServer(BXP_PORT));
        pc.Start(true, L"127.0.0.1");
        other.Start(true, L"127.0.0.1");
    }
    void TearDown() override {
        // A lock still held hangs up a line: on virtual time.
        testsupport::OnThread([this] {
            pc.CleanUp();
            other.CleanUp();
            return 0;
        });
        LoopFixture::TearDown();
    }
    void LogIn(TLoopSession& l) {
        l.Pc->Type("\r");
        RunUntil([&] { return l.Session->LoggedIn.load(); });  // no users file: logged in at once
    }
    TPeer pc, other;
};

TEST_F(ComServices, OpeningAndLockingAPort) {
    // A modem line: its hang-up drops DTR for a second.
    TLoopSession& com = Open(L"MODEM", 2);
    // An empty slot, 0 and 200: Nak, and no port is usable afterwards.
    for (int index : {7, 0, 200}) {
        EXPECT_EQ(Nak(82), pc.Answer(TProtoOpcode::ComOpen, B(index))) << index;
        EXPECT_EQ(Nak(97), pc.Answer(TProtoOpcode::ComGetOptions)) << index;
        EXPECT_EQ(Nak(84), pc.Answer(TProtoOpcode::ComLock)) << index;
        EXPECT_EQ(Nak(104), pc.Answer(TProtoOpcode::ComRunCommand, Str("") + Str("dir") + Str(""))) << index;
    }
    EXPECT_EQ(0, com.Session->CaptureCount.load());
    EXPECT_EQ(Ack(82), pc.Answer(TProtoOpcode::ComOpen, B(2)));
    EXPECT_EQ(Ack(82), other.Answer(TProtoOpcode::ComOpen, B(2)));
    EXPECT_EQ(2, com.Session->CaptureCount.load());
    // Locked twice by one connection, refused to the other.
    EXPECT_EQ(Ack(84), pc.Answer(TProtoOpcode::ComLock));
    EXPECT_EQ(Ack(84), pc.Answer(TProtoOpcode::ComLock));
    EXPECT_EQ(Nak(84), other.Answer(TProtoOpcode::ComLock));
    EXPECT_TRUE(com.Session->LockedByService);
    EXPECT_TRUE(com.Session->LoggedIn);
    EXPECT_EQ(1, com.Session->UserLevel);
    // The option word shows the lock's flags: logged in, client mode, no carrier check; no
    // prompt, command input, packet detection or packet mode.
    const auto options = pc.Answer(TProtoOpcode::ComGetOptions);
    ASSERT_EQ(98, options.first);
    const DWORD word = U32At(options.second, 0);
    EXPECT_EQ(0x105u, word & 0x11905u) << std::hex << word;
    // Unlocked keeping the login: the session stays logged in.
    pc.Ask(TProtoOpcode::ComUnLock, B(1) + B(1));
    EXPECT_FALSE(com.Session->LockedByService);
    EXPECT_TRUE(com.Session->LoggedIn);
    EXPECT_FALSE(pc.HoldsLock());
    // The other connection may lock it now; when it ends holding the lock, the session is logged
    // out and its line hung up.
    EXPECT_EQ(Ack(84), other.Answer(TProtoOpcode::ComLock));
    ASSERT_NE(0u, com.Pc->StationLines() & sim::kDtr);
    const size_t changes = com.Pc->LineChanges().size();
    testsupport::OnThread([&] {
        other.CleanUp();
        return 0;
    });
    EXPECT_FALSE(com.Session->LoggedIn);
    EXPECT_FALSE(com.Session->LockedByService);
    bool dropped = false;
    const auto after = com.Pc->LineChanges();
    for (size_t i = changes; i < after.size(); ++i) dropped |= (after[i].first & sim::kDtr) == 0;
    EXPECT_TRUE(dropped);
    // Unlocking without the keep bytes logs it out.
    EXPECT_EQ(Ack(84), pc.Answer(TProtoOpcode::ComLock));
    EXPECT_TRUE(com.Session->LoggedIn);
    pc.Ask(TProtoOpcode::ComUnLock);
    EXPECT_FALSE(com.Session->LoggedIn);
    EXPECT_FALSE(com.Session->LockedByService);
    EXPECT_EQ(1, com.Session->CaptureCount.load());
}

TEST_F(ComServices, CaptureWritesAndTheLine) {
    TLoopSession& com = Open(L"COM", 2);
    ASSERT_EQ(Ack(82), pc.Answer(TProtoOpcode::ComOpen, B(2)));
    ASSERT_EQ(Ack(84), pc.Answer(TProtoOpcode::ComLock));
    pc.Ask(TProtoOpcode::ComCapture, B(1));
    // Bytes typed on the line, and a change of its modem lines, come as 86 and 92.
    com.Pc->Type("abc");
    auto seen = [&](int op, const std::string& part) {
        for (const TBXPData& m : pc.Sent())
            if (FirstOpcode(m) == op && Fields(m)[0].second.find(part) != std::string::npos) return true;
        return false;
    };
    RunUntil([&] { return seen(86, "c"); });
    std::string typed;
    for (const TBXPData& m : pc.Sent())
        if (FirstOpcode(m) == 86) typed += Fields(m)[0].second;
    EXPECT_EQ("abc", typed);
    com.Pc->SetLines(0, sim::kCts);
    RunUntil([&] { return seen(92, ""); });
    com.Pc->SetLines(sim::kCts, 0);
    // Bytes written by the PC; a framed packet is answered Ack whatever became of it (a locked
    // port detects no packets and sends none).
    EXPECT_EQ(Ack(87), pc.Answer(TProtoOpcode::ComDataWait, "hello"));
    RunUntil([&] { return com.Pc->Received().find("hello") != std::string::npos; });
    const std::string frame = linktest::Frame(L"PEER", L"PC", 5, Message(TProtoOpcode::GetVersionInfo));
    EXPECT_EQ(Ack(89), pc.Answer(TProtoOpcode::ComPacketWait, frame));
    // The modem status, and the line settings round trip with a new baud rate.
    const auto status = pc.Ask(TProtoOpcode::ComGetStatus);
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(92, FirstOpcode(status.back()));
    const auto state = pc.Answer(TProtoOpcode::ComGetCommState);
    ASSERT_EQ(101, state.first);
    ASSERT_EQ(28u, state.second.size());
    EXPECT_EQ(115200u, U32At(state.second, 4));
    std::string changed = state.second;
    const DWORD baud = 9600;
    std::memcpy(changed.data() + 4, &baud, 4);
    pc.Ask(TProtoOpcode::ComSetCommState, changed);
    EXPECT_EQ(9600u, U32At(pc.Answer(TProtoOpcode::ComGetCommState).second, 4));
    DCB dcb{};
    ASSERT_TRUE(com.Session->Port->GetCommState(&dcb));
    EXPECT_EQ(9600u, dcb.BaudRate);
    // Capture off: typed bytes no longer come.
    pc.Ask(TProtoOpcode::ComCapture, B(0));
    const size_t before = pc.Sent().size();
    com.Pc->Type("zz");
    VirtualClock::RunFor(500);
    EXPECT_EQ(before, pc.Sent().size());
}

TEST_F(ComServices, CommandsOptionsListsStatisticsAndMail) {
    TLoopSession& com = Open(L"COM", 2);
    TLoopSession& com3 = Open(L"COM", 3);
    LogIn(com);
    // Statistics: by the request's byte while no port is open.
    ASSERT_EQ(Ack(82), pc.Answer(TProtoOpcode::ComOpen, B(2)));
    pc.Ask(TProtoOpcode::ComPacket, linktest::Frame(L"PEER", L"PC", 5, Message(TProtoOpcode::GetVersionInfo)));
    auto tx = [](const std::pair<int, std::string>& a) { return a.first == 106 ? U32At(a.second, 12) : 99u; };
    EXPECT_EQ(1u, tx(other.Answer(TProtoOpcode::GetBXPStat, B(2))));
    EXPECT_EQ(0u, tx(other.Answer(TProtoOpcode::GetBXPStat, B(3))));
    EXPECT_EQ(0u, tx(other.Answer(TProtoOpcode::GetBXPStat, B(9))));  // an empty slot: zeros
    EXPECT_EQ(1u, tx(pc.Answer(TProtoOpcode::GetBXPStat, B(3))));     // the open port's
    pc.Ask(TProtoOpcode::ClearBXPStat, B(3));
    EXPECT_EQ(0u, tx(other.Answer(TProtoOpcode::GetBXPStat, B(2))));

    // A shell line, and the prompt when the option turns it on.
    const size_t shown = com.Pc->Received().size();
    EXPECT_EQ(Ack(104), pc.Answer(TProtoOpcode::ComRunCommand, Str("x") + Str("nosuchword") + Str("y")));
    RunUntil([&] { return com.Pc->Received().find("Bad command or file name", shown) != std::string::npos; });
    pc.Ask(TProtoOpcode::ComSetOptions, U32(0) + U32(1u << 11));
    EXPECT_FALSE(com.Session->PromptOn);
    const size_t before = com.Pc->Received().size();
    pc.Ask(TProtoOpcode::ComSetOptions, U32(1u << 11) + U32(1u << 11));
    EXPECT_TRUE(com.Session->PromptOn);
    RunUntil([&] { return com.Pc->Received().find(">", before) != std::string::npos; });
    pc.Ask(TProtoOpcode::ComSetExtendedCmds, Str("EXT"));
    EXPECT_EQ(CString(L"EXT"), com.Session->ExtendedCommands);

    // The port list: every session's port name and description.
    const auto list = other.Answer(TProtoOpcode::ComGetPortList);
    ASSERT_EQ(95, list.first);
    EXPECT_EQ(Str("COM2:") + Str("COM2:115200") + Str("COM3:") + Str("COM3:115200") + B(0), list.second);

    // Mail: to an empty slot Nak; to a terminal a line.
    EXPECT_EQ(Nak(110), other.Answer(TProtoOpcode::SendMail, B(9) + Str("OPS") + Str("look")));
    LogIn(com3);
    EXPECT_EQ(Ack(110), other.Answer(TProtoOpcode::SendMail, B(3) + Str("OPS") + Str("look")));
    RunUntil([&] { return com3.Pc->Received().find("Message to OPS - look\r\n") != std::string::npos; });
}

// Logout on the service port logs the open port's session out as well.
TEST_F(ComServices, LogoutLogsTheOpenPortsSessionOut) {
    TLoopSession& com = Open(L"COM", 2);
    LogIn(com);
    ASSERT_EQ(Ack(82), pc.Answer(TProtoOpcode::ComOpen, B(2)));
    EXPECT_TRUE(pc.Ask(TProtoOpcode::Logout, B(1)).empty());
    EXPECT_FALSE(com.Session->LoggedIn);
    EXPECT_FALSE(pc.LoggedIn());
}

// The PC's request through a packet port's link: the match entries and the reply.
std::string RequestHeader(DWORD flagSeq, int tries, int timeout, int count, const std::string& entries) {
    return Str("PEER") + Str("PC") + U32(flagSeq) + U32(static_cast<DWORD>(tries)) + U32(static_cast<DWORD>(timeout)) +
           U32(static_cast<DWORD>(count)) + entries;
}
std::string Entry(DWORD seq, DWORD op, DWORD value) { return U32(seq) + U32(op) + U32(value); }

TEST_F(ComServices, RequestsThroughTheLink) {
    TLoopSession& bxp = Open(L"BXP", 2);
    ASSERT_EQ(Ack(82), pc.Answer(TProtoOpcode::ComOpen, B(2)));
    // The reply to a request: the matched index, the reply's names and flag sequence, then its
    // fields.
    pc.Queue(Message(TProtoOpcode::GetVersionInfo));
    std::vector<TBXPData> sent;
    HANDLE h = testsupport::Spawn([&] {
        TBXPData m = Message(TProtoOpcode::ComRequest,
                             RequestHeader(0x123, -1, -1, 2, Entry(0, 1, 0) + Entry(0, 114, 0)));
        pc.HandleMessage(m);
    });
    const auto request = bxp.Next();
    EXPECT_EQ(std::vector<int>{113}, looptest::Opcodes(request.data));
    EXPECT_EQ(0x123u, request.flagSeq);
    bxp.Send(L"PC", L"PEER", 0x123, Message(TProtoOpcode::VersionInfo, Str("1.0") + Str("T")));
    RunUntil([&] { return testsupport::Ended(h); });
    CloseHandle(h);
    sent = pc.Sent();
    ASSERT_EQ(2u, sent.size() - 1);
    const auto reply = Fields(sent[1])[0];
    EXPECT_EQ(120, reply.first);
    EXPECT_EQ(U32(1) + Str("PC") + Str("PEER") + U32(0x123), reply.second);
    EXPECT_EQ((std::make_pair(114, Str("1.0") + Str("T"))), Fields(sent[2])[0]);

    // Counts out of bounds: Nak, and nothing goes on the line.
    for (int count : {-1, 65, 3}) {
        pc.Queue(Message(TProtoOpcode::GetVersionInfo));
        EXPECT_EQ(Nak(118), pc.Answer(TProtoOpcode::ComRequest, RequestHeader(1, 1, 100, count, Entry(0, 16, 16))))
            << count;
        EXPECT_EQ(Nak(119), pc.Answer(TProtoOpcode::ComWaitMessage,
                                      Str("PEER") + Str("PC") + U32(100) + U32(static_cast<DWORD>(count)) + Entry(0, 16, 16)))
            << count;
    }
    EXPECT_TRUE(bxp.Quiet(1000));
    // Without the data message: Nak.
    EXPECT_EQ(Nak(118), pc.Answer(TProtoOpcode::ComRequest, RequestHeader(1, 1, 100, 1, Entry(0, 16, 16))));

    // A wait with a negative time-out takes the link's: nothing comes, -1 after 10 s.
    const DWORD start = GetTickCount();
    const auto waited = pc.Ask(TProtoOpcode::ComWaitMessage,
                               Str("") + Str("") + U32(static_cast<DWORD>(-1)) + U32(1) + Entry(0, 16, 16));
    EXPECT_GE(GetTickCount() - start, 10000u);
    ASSERT_EQ(1u, waited.size());
    EXPECT_EQ(static_cast<DWORD>(-1), U32At(Fields(waited[0])[0].second, 0));
}

// The reconfiguration of the ports, in real time: the session table of a station on COM1 and
// COM2, then the PC's new option text.
class ComRestart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        for (const TPlannedSession& p : PlanPortSessions(L"COM2:9600", false)) Put(p);
        Put(DefaultConsoleSession());
        g_Sessions.ConsoleIndex = 1;
        pc.Start(true, L"127.0.0.1");
    }
    void TearDown() override {
        pc.CleanUp();
        for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
            if (TSessionRef s = g_Sessions.Get(slot)) s->SetStop(true);
        for (auto& t : g_Sessions.Threads) t.reset();
        for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
            if (TSessionRef s = g_Sessions.Take(slot)) s->Stop();
        g_Sessions.ConsoleIndex = -1;
    }
    void Put(const TPlannedSession& p) { g_Sessions.Set(p.spec.PortNumber, MakePortSession(p)); }
    std::pair<int, std::string> Restart(const std::string& text) {
        TBXPData m = Message(TProtoOpcode::ComRestart, text);
        const size_t before = pc.Sent().size();
        pc.HandleMessage(m);
        const auto sent = pc.Sent();
        if (sent.size() != before + 1) return {-1, ""};
        return Fields(sent.back())[0];
    }
    TPeer pc;
};

TEST_F(ComRestart, NewPortsTheStationNameAndRefusedTexts) {
    // Texts that would not stay one line of the boot list: nothing changes.
    const TSessionRef com2 = g_Sessions.Get(2);
    for (const std::string& text : {Str("COM3:9600\nCOM4:1200"), Str("COM3:9600\r"), Str(("COM3:9600 /F" + std::string(260, 'x')).c_str()),
                                    std::string("COM3:9600")}) {
        EXPECT_EQ(Nak(125), Restart(text));
        EXPECT_EQ(com2, g_Sessions.Get(2));
        EXPECT_FALSE(g_Sessions.Get(3));
        EXPECT_TRUE(PendingOptions().IsEmpty());
    }
    // New port specifications: the sessions follow.
    EXPECT_EQ(Ack(125), Restart(Str("COM3:9600 COM15:4800")));
    EXPECT_FALSE(g_Sessions.Get(2));
    ASSERT_TRUE(g_Sessions.Get(3));
    ASSERT_TRUE(g_Sessions.Get(15));
    EXPECT_EQ(CString(L"COM15:4800"), g_Sessions.Get(15)->Description);
    // An empty text reloads the station name.
    remotetest::WriteBoardFile(L"\\flash disk\\station.dat", "NEWNAME\r\n");
    EXPECT_EQ(Ack(125), Restart(Str("")));
    EXPECT_EQ(CString(L"NEWNAME"), StationNameCopy());
}

}  // namespace
