// The session loop on simulated lines with a scripted main program, on the virtual clock: the
// login gate, relays once per packet, the block relays, the clock, ping and version, the
// mailbox, the repeat of foreign packets, and the delivery of messages.
#include <gtest/gtest.h>

#include "platform/board/boardtest.h"
#include "platform/sim/radio.h"
#include "remote/programs/supervision.h"
#include "remote/service/mailbox.h"
#include "remote/tests/packetlooptest.h"
#include "remote/tests/remotetest.h"

namespace {

using namespace looptest;
using servicetest::Message;
using servicetest::Str;
using servicetest::TScriptedMain;

// Tests the remote's session loop by opening simulated sessions, sending packets built from
// concatenated fields, and reading decoded answers with Next or checking silence with Quiet. A
// scripted main program records every packet relayed to it and answers through a script such as
// AckAll. Post hooks fill the shared g_posts list, and the Repeat fixture swaps the station name
// under g_identityLock so that addresses starting UNIT2_ route through this unit. kAck is the
// value Opcodes reports for an Ack field.
constexpr int kAck = 0, kNak = 1;

// Each round copies the bytes gathered so far plus the next field's bytes into one string and
// rebuilds d from it, so fields keep their order; an empty list returns a default-constructed
// TBXPData.
TBXPData Fields(std::initializer_list<TBXPData> fields) {
    TBXPData d;
    for (const TBXPData& f : fields) {
        TData b = f.Get();
        TData all = d.Get();
        std::string bytes(all(), static_cast<size_t>(all.GetLength()));
        bytes.append(b(), static_cast<size_t>(b.GetLength()));
        d = linktest::Bytes(bytes);
    }
    return d;
}

// Returns the body of the index-th field, or an empty string when there are fewer fields, so a
// missing field fails a comparison rather than indexing past the end.
std::string FieldBody(const TBXPData& d, size_t index = 0) {
    const auto f = servicetest::Fields(d);
    return index < f.size() ? f[index].second : std::string();
}

// The main program's answers: the opcode's Ack, Curdata for CurdataReq, none for notices.
std::vector<TBXPData> AckAll(const TBXPData& m) {
    // Only the first opcode counts, so a packet holding several requests gets a single answer
    // chosen by its first field.
    const int op = servicetest::FirstOpcode(m);
    switch (op) {
    // Opcode 2 is the CurdataReq sent in these tests; it is answered with a Curdata field, which
    // Opcodes reports as 3.
    case 2: return {Message(TProtoOpcode::Curdata, Str("T1") + std::string("\x01\x00\x0c", 3))};
    // These opcodes get no answer from the main program; 17 is the clock notice checked in the
    // SetClock test.
    case 17: case 35: case 38: case 108: case 96: return {};
    // Other opcodes get an Ack whose one-byte body is the acknowledged opcode, e.g. GetStatus (9)
    // gets an Ack with body 0x09.
    default: return {Message(TProtoOpcode::Ack, std::string(1, static_cast<char>(op)))};
    }
}

class PacketLoop : public LoopFixture {};

// Three relayable fields travel to the main program as one packet, and its answer returns with the
// request's sequence number 7.
TEST_F(PacketLoop, APacketWithSeveralRelayedFieldsIsRelayedOnce) {
    main.SetScript(AckAll);
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    TLoopSession& l = Open(L"BXP", 2);
    l.Send(7, Fields({Message(TProtoOpcode::CurdataReq), Message(TProtoOpcode::GetStatus),
                      Message(TProtoOpcode::CurdataReq)}));
    const TDecoded answer = l.Next();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(7u, answer.flagSeq);
    EXPECT_EQ(CString(L"PC"), answer.destination);
    EXPECT_EQ(std::vector<int>{3}, Opcodes(answer.data));  // the main program's answer, unchanged
    // Silence shows that the main program's single Curdata answer is the only packet sent back.
    EXPECT_TRUE(l.Quiet(5000));
    const auto received = main.Received();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ((std::vector<int>{2, 9, 2}), Opcodes(received[0]));
}

// No main server runs, so every answer here comes from the remote itself, gathered into one packet
// in the order of the requests.
TEST_F(PacketLoop, RemotesOwnAnswersGoInOnePacket) {
    TLoopSession& l = Open(L"BXP", 2);
    TBXPData ping;
    ping.Write(TProtoOpcode::Ping);
    ping.Write(static_cast<DWORD>(1));
    ping.Write("hello");
    l.Send(9, Fields({ping, Message(TProtoOpcode::GetVersionInfo), Message(TProtoOpcode::OpGetAccessLevel),
                      Message(TProtoOpcode::SetupEnd), Message(TProtoOpcode::ScreenReq)}));
    const TDecoded answer = l.Next();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(9u, answer.flagSeq);
    EXPECT_EQ((std::vector<int>{74, 114, 128, kAck, 57}), Opcodes(answer.data));
    const std::string pingBody = FieldBody(answer.data, 0);
    // The Ping answer carries a 4-byte tick count followed by the sent text with its terminator, 4
    // + 6 = 10 bytes.
    ASSERT_EQ(4u + 6u, pingBody.size());
    DWORD ticks = 0;
    memcpy(&ticks, pingBody.data(), 4);
    // The tick is the remote's current time, not the 1 that was sent, so it lies within a second
    // of now.
    EXPECT_LE(GetTickCount() - ticks, 1000u);
    EXPECT_EQ(std::string("hello\0", 6), pingBody.substr(4));
    EXPECT_EQ((std::vector<std::string>{g_remoteVersion.ToAnsi(), g_modelTitle.ToAnsi()}),
              servicetest::Texts(FieldBody(answer.data, 1)));
    const std::string level = FieldBody(answer.data, 2);
    EXPECT_EQ(std::string("\x01\0\0\0\0\0\0\0", 8), level);  // a packet port: Setup, no rights bits
    // The Ack for SetupEnd names the acknowledged opcode in its body.
    EXPECT_EQ(std::string("\x1a"), FieldBody(answer.data, 3));
    EXPECT_FALSE(FieldBody(answer.data, 4).empty());  // the screen, run-length coded
}

// On a COM port with a users file, nobody is logged in until a Login succeeds, and typing a return
// brings up the login prompt.
TEST_F(PacketLoop, NobodyLoggedInGetsPleaseLoginAndALoginAnswer) {
    servicetest::WriteUsers({L"op|pw|1|5|0"});
    main.SetScript(AckAll);
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    TLoopSession& l = Open(L"COM", 2);
    l.Pc->Type("\r");
    RunUntil([&] { return l.Pc->Received().find("Login user: ") != std::string::npos; });
    l.Send(3, Fields({Message(TProtoOpcode::CurdataReq), Message(TProtoOpcode::Login, Str("op") + Str("bad"))}));
    TDecoded a = l.Next();
    ASSERT_TRUE(a.ok);
    // The CurdataReq is held back and answered 37, and the bad login is answered 36, both in one
    // packet.
    EXPECT_EQ((std::vector<int>{37, 36}), Opcodes(a.data));
    l.Send(4, Message(TProtoOpcode::Login, Str("op") + Str("pw")));
    a = l.Next();
    EXPECT_EQ(std::vector<int>{kAck}, Opcodes(a.data));
    // The successful login is acknowledged with body 0x23, the Login opcode.
    EXPECT_EQ(std::string("\x23"), FieldBody(a.data));
    EXPECT_TRUE(l.Session->LoggedIn);
    // Nothing of the first packet reached the main program.
    for (const TBXPData& m : main.Received()) EXPECT_NE(2, servicetest::FirstOpcode(m));
}

// Calls the packet server directly with requests whose receive tick is back-dated, to test the
// reply time-out boundary.
TEST_F(PacketLoop, ARequestOlderThanTheReplyTimeOutIsDropped) {
    TLoopSession& l = Open(L"BXP", 2, 115200, nullptr, false);
    TPacketServer server(*l.Session);
    auto request = [&](DWORD age) {
        auto r = std::make_unique<TPacketRecord>(StationNameCopy(), L"PC", 5);
        r->Data.Write(TProtoOpcode::GetVersionInfo);
        r->ReceivedTick = GetTickCount() - age;
        return r;
    };
    testsupport::OnThread([&] {
        // An age one millisecond past the time-out is dropped with no answer.
        server.Serve(request(l.Session->ReplyTimeoutMs + 1));
        return 0;
    });
    EXPECT_TRUE(l.Quiet(5000));
    testsupport::OnThread([&] {
        // An age exactly equal to the time-out is still served, so only strictly older requests
        // are dropped.
        server.Serve(request(l.Session->ReplyTimeoutMs));
        return 0;
    });
    EXPECT_EQ(std::vector<int>{114}, Opcodes(l.Next().data));
}

TEST_F(PacketLoop, SetClockWithTheCurrentSecondChangesNothing) {
    main.SetScript(AckAll);
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    TLoopSession& l = Open(L"BXP", 2);
    auto clockField = [](const SYSTEMTIME& t) {
        TBXPData d;
        d.Write(TProtoOpcode::SetClock);
        // Six bytes: year minus 1900, month, day, hour, minute and second, each as one unsigned
        // byte.
        const unsigned char b[6] = {static_cast<unsigned char>(t.wYear - 1900), static_cast<unsigned char>(t.wMonth),
                                    static_cast<unsigned char>(t.wDay), static_cast<unsigned char>(t.wHour),
                                    static_cast<unsigned char>(t.wMinute), static_cast<unsigned char>(t.wSecond)};
        d.Write(b, 6);
        return d;
    };
    // At the start of a second, so that the packet arrives within it.
    SYSTEMTIME now{};
    GetSystemTime(&now);
    // Moves the virtual clock to 1 ms into the next second; at 250 ms it runs 751 ms, landing at
    // the next second plus 1 ms.
    ASSERT_TRUE(VirtualClock::RunFor(1000 - now.wMilliseconds + 1));
    GetSystemTime(&now);
    l.Send(1, clockField(now));
    EXPECT_TRUE(l.Quiet(3000));
    // A SetClock naming the current second neither changes the clock nor reaches the main program.
    EXPECT_TRUE(main.Received().empty());
    // Another time is set and the main program told the time from before.
    SYSTEMTIME later = now;
    // One year later forces a real change of the clock.
    later.wYear = static_cast<WORD>(now.wYear + 1);
    l.Send(2, clockField(later));
    RunUntil([&] { return !main.Received().empty(); });
    const auto told = main.Received();
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(17, servicetest::FirstOpcode(told[0]));
    SYSTEMTIME after{};
    GetSystemTime(&after);
    EXPECT_EQ(later.wYear, after.wYear);
    // The notice opcode 17 carries the time from before the change, so its first byte is the old
    // year minus 1900.
    EXPECT_EQ(now.wYear - 1900, static_cast<unsigned char>(FieldBody(told[0])[0]));
}

// Each TagInfo, TagData or TagEnd block is acknowledged by the remote with its own opcode (0x17,
// 0x18, 0x19).
TEST_F(PacketLoop, TagInfoBlocksAreRelayedOnceAndARepeatIsAnsweredAgain) {
    main.SetScript(AckAll);
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    TLoopSession& l = Open(L"BXP", 2);
    l.Send(10, Message(TProtoOpcode::TagInfo, std::string(20, 'x')));
    TDecoded a = l.Next();
    EXPECT_EQ(10u, a.flagSeq);
    EXPECT_EQ(std::string("\x17"), FieldBody(a.data));
    l.Send(11, Message(TProtoOpcode::TagData, "\x01"));
    a = l.Next();
    EXPECT_EQ(11u, a.flagSeq);
    EXPECT_EQ(std::string("\x18"), FieldBody(a.data));
    // The repeated sequence 11 is answered again, but the relay list below shows it reached the
    // main program only once.
    l.Send(11, Message(TProtoOpcode::TagData, "\x01"));  // its answer was lost
    a = l.Next();
    EXPECT_EQ(11u, a.flagSeq);
    EXPECT_EQ(std::string("\x18"), FieldBody(a.data));
    l.Send(12, Message(TProtoOpcode::TagEnd));
    a = l.Next();
    EXPECT_EQ(12u, a.flagSeq);
    EXPECT_EQ(std::string("\x19"), FieldBody(a.data));
    // Waits long enough for all relays to finish before the main program's list is read.
    EXPECT_TRUE(l.Quiet(15000));
    std::vector<int> relayed;
    for (const TBXPData& m : main.Received()) relayed.push_back(servicetest::FirstOpcode(m));
    EXPECT_EQ((std::vector<int>{23, 24, 25}), relayed);
}

// The script answers only opcode 4, the relayed TimeTagReq, and 0, the relayed Acks; blocks counts
// its answers to step through TimeTag, TimeTagEnd and EOT.
TEST_F(PacketLoop, TimeTagBlocksGoOutUntilTheEnd) {
    int blocks = 0;
    main.SetScript([&blocks](const TBXPData& m) -> std::vector<TBXPData> {
        const int op = servicetest::FirstOpcode(m);
        if (op != 4 && op != 0) return {};
        ++blocks;
        if (blocks == 1) return {Message(TProtoOpcode::TimeTag, std::string(6, '\x01'))};
        if (blocks == 2) return {Message(TProtoOpcode::TimeTagEnd)};
        return {Message(TProtoOpcode::EOT)};
    });
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    TLoopSession& l = Open(L"BXP", 2);
    l.Send(20, Message(TProtoOpcode::TimeTagReq));
    TDecoded a = l.Next();
    EXPECT_EQ(std::vector<int>{5}, Opcodes(a.data));
    // The PC acknowledges with the remote's own sequence number, which lets the next block go out.
    l.Send(a.flagSeq, Message(TProtoOpcode::Ack, "\x05"));
    a = l.Next();
    EXPECT_EQ(std::vector<int>{6}, Opcodes(a.data));
    l.Send(a.flagSeq, Message(TProtoOpcode::Ack, "\x06"));
    // After the Ack of TimeTagEnd the EOT answer does not reach the PC.
    EXPECT_TRUE(l.Quiet(5000));
    std::vector<int> relayed;
    RunUntil([&] { return main.Received().size() >= 3; });
    for (const TBXPData& m : main.Received()) relayed.push_back(servicetest::FirstOpcode(m));
    EXPECT_EQ((std::vector<int>{4, 0, 0}), relayed);
}

// Holds the mask and text of every session post while RecordPost is installed as the post hook.
std::vector<std::pair<DWORD, std::wstring>> g_posts;
void RecordPost(DWORD mask, const CString& text) { g_posts.emplace_back(mask, text.str()); }

TEST_F(PacketLoop, TheMailboxKeepsTheTenNewestAndPostsEach) {
    main.SetScript(AckAll);
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    SetSessionPostHook(RecordPost);
    TLoopSession& l = Open(L"BXP", 2);
    for (int i = 0; i < 11; ++i) {
        l.Send(30 + static_cast<DWORD>(i), Message(TProtoOpcode::Mail, Str(("mail " + std::to_string(i)).c_str())));
        const TDecoded a = l.Next();
        // Each mail is acknowledged with body 0x29, the Mail opcode.
        EXPECT_EQ(std::string("\x29"), FieldBody(a.data));
    }
    SetSessionPostHook(nullptr);
    const auto texts = MailBoxTexts();
    ASSERT_EQ(10u, texts.size());
    // The mailbox lists the newest mail first and drops the oldest, so of mails 0 to 10 it keeps
    // 10 down to 1.
    EXPECT_NE(std::wstring::npos, texts.front().str().find(L"Mail from: PC, mail 10"));
    EXPECT_NE(std::wstring::npos, texts.back().str().find(L"Mail from: PC, mail 1"));
    // Every mail is posted, including the one the mailbox dropped.
    ASSERT_EQ(11u, g_posts.size());
    EXPECT_EQ(0x82u, g_posts[0].first);
    EXPECT_EQ(L"\r\n", g_posts[0].second.substr(g_posts[0].second.size() - 2));
    // With the main program away the mail is still acknowledged.
    main.StopServer();
    // Closing the main link as well makes the remote see the main program as gone.
    l.Session->MainLink.Close(false);
    l.Send(50, Message(TProtoOpcode::Mail, Str("late")));
    const TDecoded a = l.Next();
    EXPECT_EQ(std::vector<int>{kAck}, Opcodes(a.data));
    EXPECT_EQ(std::string("\x29"), FieldBody(a.data));
}

// ---- the repeat of packets for other units ----

class Repeat : public LoopFixture {
protected:
    // Sets the station name to UNIT2 under the identity lock after the base setup; TearDown
    // restores it after the base teardown.
    void SetUp() override {
        LoopFixture::SetUp();
        std::lock_guard<std::mutex> hold(g_identityLock);
        saved = g_stationName;
        g_stationName = L"UNIT2";
    }
    void TearDown() override {
        LoopFixture::TearDown();
        std::lock_guard<std::mutex> hold(g_identityLock);
        g_stationName = saved;
    }
    CString saved;
};

TEST_F(Repeat, APacketForAFarUnitLeavesTheNamedPort) {
    sim::Radio radio;
    TLoopSession& bxp = Open(L"BXP", 2);
    Open(L"RADIO", 3, 9600, &radio);
    SetSessionPostHook(RecordPost);
    g_posts.clear();
    TBXPData data = Message(TProtoOpcode::CurdataReq);
    // The destination names this unit, its port COM3 and the far address, so the packet must leave
    // through the RADIO session on port 3.
    bxp.Send(L"UNIT2_COM3:FAR", L"PC", 77, data);
    RunUntil([&] { return !SplitFrames(radio.Sent()).empty(); });
    SetSessionPostHook(nullptr);
    const TDecoded out = SplitFrames(radio.Sent())[0];
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(CString(L"FAR"), out.destination);
    // The source is rewritten to this unit and the incoming port, keeping the original source
    // name, so the far end can answer back along the same path.
    EXPECT_EQ(CString(L"UNIT2_COM2:PC"), out.source);
    EXPECT_EQ(77u, out.flagSeq);
    EXPECT_EQ(std::vector<int>{2}, Opcodes(out.data));
    ASSERT_FALSE(g_posts.empty());
    EXPECT_EQ(0x80u, g_posts[0].first);
    // The repeat is posted with mask 0x80, naming both ports and both addresses.
    EXPECT_EQ(L"Repeat Message From: COM2: UNIT2_COM2:PC To: COM3: FAR\r\n", g_posts[0].second);
    EXPECT_TRUE(bxp.Quiet(1000));  // nothing back to the sender
    sim::Detach(&radio);
}

TEST_F(Repeat, PortZeroGoesBackAndAPortWithoutASessionDrops) {
    TLoopSession& bxp = Open(L"BXP", 2);
    // A destination with no port leaves through the port it came from, with the source rewritten
    // to UNIT2_PC.
    bxp.Send(L"UNIT2_FAR", L"PC", 5, Message(TProtoOpcode::CurdataReq));
    const TDecoded back = bxp.Next();
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(CString(L"FAR"), back.destination);
    EXPECT_EQ(CString(L"UNIT2_PC"), back.source);
    // Neither of these two packets goes anywhere, so the line stays quiet.
    bxp.Send(L"UNIT2_COM7:FAR", L"PC", 6, Message(TProtoOpcode::CurdataReq));  // no session on COM7
    bxp.Send(L"OTHER_COM2:FAR", L"PC", 6, Message(TProtoOpcode::CurdataReq));  // not through this unit
    EXPECT_TRUE(bxp.Quiet(3000));
}

// A repeat request from a COM terminal is forwarded only once a user with the needed rights has
// logged in.
TEST_F(Repeat, ATerminalNobodyLoggedInToRepeatsNothing) {
    servicetest::WriteUsers({L"op|pw|1|5|0", L"nobxp|pw|1|5|2"});
    TLoopSession& com = Open(L"COM", 2);
    TLoopSession& bxp = Open(L"BXP", 3);
    com.Pc->Type("\r");
    RunUntil([&] { return com.Pc->Received().find("Login user: ") != std::string::npos; });
    // Before any login this packet is not repeated to the BXP port.
    com.Send(L"UNIT2_COM3:FAR", L"PC", 5, Message(TProtoOpcode::CurdataReq));
    EXPECT_TRUE(bxp.Quiet(3000));
    // Nor does a login without BXP rights.
    com.Send(4, Message(TProtoOpcode::Login, Str("nobxp") + Str("pw")));
    EXPECT_EQ(std::vector<int>{kAck}, Opcodes(com.Next().data));
    com.Send(L"UNIT2_COM3:FAR", L"PC", 6, Message(TProtoOpcode::CurdataReq));
    EXPECT_TRUE(bxp.Quiet(3000));
    // A login with them does.
    com.Send(7, Message(TProtoOpcode::Login, Str("op") + Str("pw")));
    EXPECT_EQ(std::vector<int>{kAck}, Opcodes(com.Next().data));
    com.Send(L"UNIT2_COM3:FAR", L"PC", 8, Message(TProtoOpcode::CurdataReq));
    EXPECT_EQ(CString(L"FAR"), bxp.Next().destination);
}

// ---- messages to a session's user ----

TEST_F(PacketLoop, DeliverMessageByKindOfSession) {
    // A packet port: a Mail packet, answered Ack.
    TLoopSession& bxp = Open(L"BXP", 2);
    std::atomic<int> delivered{-1};
    // DeliverMessage waits for the PC's Ack, so it runs on a spawned thread while the test plays
    // the PC.
    HANDLE h = testsupport::Spawn([&] { delivered = bxp.Session->DeliverMessage(L"PC", L"hi") ? 1 : 0; });
    const TDecoded mail = bxp.Next();
    EXPECT_EQ(CString(L"PC"), mail.destination);
    EXPECT_EQ(std::vector<int>{41}, Opcodes(mail.data));
    // The mail body is the text with its terminator, sent with opcode 41.
    EXPECT_EQ(std::string("hi\0", 3), FieldBody(mail.data));
    // Acknowledging the mail with its sequence number lets DeliverMessage return true.
    bxp.Send(StationNameCopy(), L"PC", mail.flagSeq, Message(TProtoOpcode::Ack, "\x29"));
    RunUntil([&] { return testsupport::Ended(h); });
    CloseHandle(h);
    EXPECT_EQ(1, delivered.load());
    // A terminal at its prompt: a line; in machine mode: nothing.
    TLoopSession& com = Open(L"COM", 3);
    com.Pc->Type("\r");
    RunUntil([&] { return com.Session->LoggedIn.load(); });  // no users file: logged in at once
    ASSERT_TRUE(testsupport::OnThread([&] { return com.Session->DeliverMessage(L"OPS", L"look"); }));
    RunUntil([&] { return com.Pc->Received().find("Message to OPS - look\r\n") != std::string::npos; });
    // In machine mode delivery still reports success, but nothing is written to the terminal.
    com.Session->MachineMode = 1;
    ASSERT_TRUE(testsupport::OnThread([&] { return com.Session->DeliverMessage(L"OPS", L"again"); }));
    VirtualClock::RunFor(2000);
    EXPECT_EQ(std::string::npos, com.Pc->Received().find("again"));
}

// ---- supervision from the session loops ----

TEST_F(PacketLoop, TheSessionLoopsKeepSupervisionGoing) {
    std::atomic<int> checks{0};
    main.SetScript([&checks](const TBXPData& m) -> std::vector<TBXPData> {
        // The script answers only opcode 117, the watchdog check, and the first one only, so later
        // checks fail.
        if (servicetest::FirstOpcode(m) != 117) return {};
        // The first check is answered; then the main program hangs.
        if (++checks == 1) return {Message(TProtoOpcode::Ack, std::string(1, 117))};
        return {};
    });
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    std::atomic<int> resets{0};
    // Counts reboot requests instead of performing them.
    boardtest::SetResetHook([&resets](const std::wstring&) { ++resets; });
    TLoopSession& bxp = Open(L"BXP", 2);
    TLoopSession& com = Open(L"COM", 3);
    com.Pc->Type("\r");
    RunUntil([&] { return com.Session->LoggedIn.load(); });  // no users file: logged in at once
    // Filter bit 1 lets the watchdog reports reach this terminal.
    com.Session->ReportFilter = 1;
    OnStartWatchDog();
    // The passed check reaches the terminal whose filter holds bit 1.
    RunUntil([&] { return com.Pc->Received().find("REMOTE: WatchDog check passed.") != std::string::npos; }, 300000);
    bool kicked = false;
    // A passed check also kicks the RemoteWD watchdog.
    for (const auto& w : boardtest::Watchdogs()) kicked |= w.name == L"RemoteWD" && w.started && w.kicks > 0;
    EXPECT_TRUE(kicked);
    // Two failures in a row: the warning, then the reboot.
    RunUntil([&] { return resets.load() > 0; }, 600000);
    const std::string out = com.Pc->Received();
    EXPECT_NE(std::string::npos, out.find("REMOTE: WatchDog Check Failed."));
    EXPECT_NE(std::string::npos, out.find("NORVO WatchDog Check Failed. REBOOTING."));
    // Three checks in all: one passed and two failed before the reboot.
    EXPECT_EQ(3, checks.load());
    bool armed = false;
    // A reboot also arms the Reboot60Sec watchdog.
    for (const auto& w : boardtest::Watchdogs()) armed |= w.name == L"Reboot60Sec" && w.started;
    EXPECT_TRUE(armed);
    OnStopWatchDog();
    boardtest::ClearResetHook();
    (void)bxp;
}

}  // namespace
