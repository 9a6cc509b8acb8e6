// The service port's requests, apart from the socket: the access gate, logins and their notices,
// the relays to a scripted main program, the clock, the mailbox and the version.
#include <gtest/gtest.h>

#include "base/values/bxpdata.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "remote/service/mailbox.h"
#include "remote/service/serviceaccess.h"
#include "remote/startup/identity.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "testsupport/ports.h"
#include "testsupport/vclockrun.h"

namespace {

using namespace servicetest;

constexpr int kAck = 0, kNak = 1, kPleaseLogin = 37, kBadPassword = 36;

// Truncates to at most n texts and keeps shorter vectors whole, so tests can ignore any trailing
// fields after the ones they check.
std::vector<std::string> First(std::vector<std::string> v, size_t n) {
    if (v.size() > n) v.resize(n);
    return v;
}

TEST(ServiceAccess, TheGate) {
    // The rights bits as the rows use them: 2 alone refuses the data opcodes (BXP) and 8 alone
    // refuses the screen opcodes (UI). A value of 10 sets both bits.
    const struct {
        unsigned int opcode;
        int level;
        DWORD rights;
        bool allowed;
    } rows[] = {
        // always
        {35, 0, 15, true}, {38, 0, 15, true},
        // basic: refused only when both BXP and UI are denied
        {0, 0, 0, true}, {41, 0, 2, true}, {41, 0, 8, true}, {41, 0, 10, false}, {127, 0, 10, false}, {74, 5, 0, true},
        // data: the BXP bit alone, whatever the level
        {2, 0, 0, true}, {27, 3, 8, true}, {4, 0, 2, false}, {39, 1, 2, false},
        // screen: the UI bit alone
        {56, 0, 2, true}, {134, 0, 0, true}, {122, 1, 8, false}, {68, 0, 8, false},
        // the tunnel: UI and the Setup level
        {62, 1, 0, true}, {62, 0, 0, false}, {62, 12, 8, false}, {62, 21, 0, true},
        // setup: the Setup level, and not both bits
        {69, 1, 0, true}, {69, 0, 0, false}, {69, 11, 0, false}, {69, 12, 0, true}, {82, 1, 2, true},
        {82, 1, 10, false}, {3, 1, 0, true}, {132, 2, 0, false},
        // none above 134
        {135, 1, 0, false}, {200, 1, 0, false}, {255, 1, 0, false},
    };
    // SCOPED_TRACE names the row in any failure, since one loop checks every case.
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "opcode " << r.opcode << " level " << r.level << " rights " << r.rights);
        EXPECT_EQ(r.allowed, CheckServiceAccess(r.opcode, r.level, r.rights));
    }
}

TEST(ServiceAccess, PrintableText) {
    // Bytes 0x01 and 0x7F each become '.', so five characters in give five characters out.
    EXPECT_EQ(CString(L"a.b.c"), PrintableText(CString(L"a\x01" L"b\x7F" L"c")));
    // 100 characters in come back as 64.
    EXPECT_EQ(64, PrintableText(CString(std::wstring(100, L'x').c_str())).GetLength());
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only ServiceClockTest turns this on. It selects the virtual clock before the session
        // starts, so delays such as FailedLoginDelayMs run on virtual time.
        if (VirtualTime()) {
            ASSERT_TRUE(VirtualClock::Select());
        }
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        // The main program reaches opcode 2 for CurdataReq and 27 for ValueReq. The PC sees their
        // replies as 3 and 28 in the tests below.
        main.SetScript([](const TBXPData& m) -> std::vector<TBXPData> {
            switch (FirstOpcode(m)) {
            case 2: return {Message(TProtoOpcode::Curdata, Str("T1") + std::string("\x01\x00\x0c", 3))};
            case 27: return {Message(TProtoOpcode::Value, Str("V"))};
            // The login (35), logout (38), report (108) and clock (17) notices get no reply. Tests
            // collect them with WaitFor and Notices instead.
            case 35: case 38: case 108: case 17: return {};  // notices: no answer
            // Any other opcode is Acked with its own opcode as data. Tests read that byte to see
            // which opcode was relayed, e.g. 11 for StartSDL.
            default: return {Message(TProtoOpcode::Ack, std::string(1, static_cast<char>(FirstOpcode(m))))};
            }
        });
        ASSERT_EQ(0, main.StartServer(BXP_PORT));
    }
    virtual bool VirtualTime() const { return false; }
    // The logins of the session from the network.
    void StartFromNetwork() { session.Start(false, L"127.0.0.2"); }
    // Login body: the name field followed by the password field.
    TBXPData LoginMessage(const char* name, const char* password) {
        return Message(TProtoOpcode::Login, Str(name) + Str(password));
    }
    // Keeps only the login, logout and report notices, in the order the main program received
    // them.
    std::vector<TBXPData> Notices() {
        std::vector<TBXPData> out;
        for (const TBXPData& m : main.Received())
            if (FirstOpcode(m) == 35 || FirstOpcode(m) == 38 || FirstOpcode(m) == 108) out.push_back(m);
        return out;
    }

    // Set up in SetUp, so every test starts with a scripted main program already listening on
    // BXP_PORT.
    TScriptedMain main;
    TMemorySession session;
};

class ServiceClockTest : public ServiceTest {
protected:
    bool VirtualTime() const override { return true; }
};

TEST_F(ServiceTest, ARequestBeforeLoginIsAnsweredPleaseLogin) {
    WriteUsers({L"bob|pw|1|10|0"});
    StartFromNetwork();
    EXPECT_FALSE(session.LoggedIn());
    // Each of the three requests, Logout included, gets the one PleaseLogin reply before any
    // login.
    for (TProtoOpcode op : {TProtoOpcode::CurdataReq, TProtoOpcode::GetVersionInfo, TProtoOpcode::Logout}) {
        const auto replies = session.Ask(Message(op));
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(kPleaseLogin, FirstOpcode(replies[0]));
    }
    // None of them was relayed, and no notice was sent.
    EXPECT_TRUE(main.Received().empty());
}

TEST_F(ServiceTest, ALocalPeerIsServedAtOnceWithoutANotice) {
    WriteUsers({L"bob|pw|1|10|0"});
    // A local start logs in at once at level 1, even though a users file exists.
    session.Start(true, L"127.0.0.1");
    EXPECT_TRUE(session.LoggedIn());
    EXPECT_EQ(1, session.Level());
    const auto replies = session.Ask(Message(TProtoOpcode::CurdataReq));
    ASSERT_EQ(1u, replies.size());
    // The one reply is Curdata (3). The main program got only the relayed request (2), so no login
    // notice was sent.
    EXPECT_EQ(3, FirstOpcode(replies[0]));
    const auto received = main.Received();
    ASSERT_EQ(1u, received.size());
    EXPECT_EQ(2, FirstOpcode(received[0]));
}

TEST_F(ServiceTest, WithoutAUsersFileTheNetworkPeerIsAnonymous) {
    StartFromNetwork();
    EXPECT_TRUE(session.LoggedIn());
    EXPECT_EQ(CString(L"Anonymous"), session.UserName());
    const auto notices = main.WaitFor(1);
    ASSERT_EQ(1u, notices.size());
    const auto f = Fields(notices[0]);
    ASSERT_EQ(35, f[0].first);
    EXPECT_EQ((std::vector<std::string>{"Anonymous", "", "TCPIP:127.0.0.2"}), First(Texts(f[0].second), 3));
    // Notice fields: user, empty password, port, then one flag byte of 0 at the end.
    EXPECT_EQ('\0', f[0].second.back());  // the front-panel flag
}

// A users file that exists and yields no user opens nothing.
TEST_F(ServiceTest, ADamagedUsersFileRefusesEveryLogin) {
    // Both an empty file and a file of unparseable text make the same refusal.
    for (const std::string& damaged : {std::string(), std::string("\x01\x02\x03 no users here\r\n")}) {
        SCOPED_TRACE(damaged.empty() ? "empty" : "garbage");
        WriteRawUsers(damaged);
        TMemorySession s;
        s.Start(false, L"127.0.0.2");
        EXPECT_FALSE(s.LoggedIn());
        for (const char* name : {"", "bob"}) {
            const auto replies = s.Ask(LoginMessage(name, ""));
            ASSERT_EQ(1u, replies.size());
            EXPECT_EQ(kBadPassword, FirstOpcode(replies[0]));
            EXPECT_FALSE(s.LoggedIn());
        }
    }
    // The log notes that the users file yields no user. No login falls back to Anonymous here.
    EXPECT_NE(std::string::npos, remotetest::DebugLog().find("Error: the users file holds no user"));
    // Two files times two names gives four failed-login reports. The empty name is reported too.
    const auto reports = main.WaitFor(4);
    ASSERT_EQ(4u, reports.size());
    const auto f = Fields(reports[1]);
    EXPECT_EQ(108, f[0].first);
    // reports[1] is the empty file's "bob" attempt: four bytes, then the report text.
    EXPECT_EQ(std::string("\x02\x00\x00\x00", 4) + Str("Remote user bob failed to login on TCPIP:127.0.0.2."), f[0].second);
}

TEST_F(ServiceTest, TheRightsOfTheLogin) {
    // Fields as used here: name|password|level|…|rights. Rights 4 (notcp) refuses TCP/IP logins.
    WriteUsers({L"noboth|pw|1|10|10", L"retr|pw|0|10|0", L"custom|pw|12|10|0", L"setup|pw|1|0|0", L"notcp|pw|1|0|4"});
    const struct {
        const char* user;
        TProtoOpcode op;
        int reply;  // first opcode of the one reply; -1 none
    } rows[] = {
        {"noboth", TProtoOpcode::CurdataReq, kPleaseLogin},
        {"noboth", TProtoOpcode::GetVersionInfo, kPleaseLogin},
        {"noboth", TProtoOpcode::Mail, kPleaseLogin},
        {"retr", TProtoOpcode::CurdataReq, 3},
        {"retr", TProtoOpcode::ValueReq, 28},
        {"retr", TProtoOpcode::FileReq, kPleaseLogin},
        {"retr", TProtoOpcode::ComOpen, kPleaseLogin},
        {"custom", TProtoOpcode::FileReq, kNak},  // let through; served with the file services
        {"custom", TProtoOpcode::ComOpen, kNak},
        {"setup", static_cast<TProtoOpcode>(200), kPleaseLogin},
        {"setup", TProtoOpcode::Curdata, kNak},
        {"setup", TProtoOpcode::AllValueReq, kNak},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.user << " opcode " << static_cast<int>(r.op));
        TMemorySession s;
        s.Start(false, L"127.0.0.2");
        auto replies = s.Ask(LoginMessage(r.user, "pw"));
        // Denied both BXP and the screen: the gate answers the login itself at once.
        const bool shut = std::string(r.user) == "noboth";
        // For noboth, the gate's PleaseLogin follows the Ack. Its Ack still carries opcode 35, the
        // login's own opcode.
        ASSERT_EQ(shut ? 2u : 1u, replies.size());
        ASSERT_EQ(kAck, FirstOpcode(replies[0]));
        EXPECT_EQ(std::string(1, 35), Fields(replies[0])[0].second);
        if (shut) {
            EXPECT_EQ(kPleaseLogin, FirstOpcode(replies[1]));
        }
        TBXPData request = Message(r.op);
        // ValueReq needs a name field in its body to reach the main program.
        if (r.op == TProtoOpcode::ValueReq) request = Message(r.op, Str("V") + std::string(1, '\0'));
        replies = s.Ask(request);
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(r.reply, FirstOpcode(replies[0]));
        if (r.reply == kNak) {
            // The Nak carries the refused request's opcode, e.g. 24 for FileReq if that is its
            // value. The test only checks that it matches.
            EXPECT_EQ(std::string(1, static_cast<char>(r.op)), Fields(replies[0])[0].second);
        }
        // Login and Logout pass whatever the rights.
        EXPECT_EQ(0u, s.Ask(Message(TProtoOpcode::Logout)).size());
        EXPECT_FALSE(s.LoggedIn());
    }
    // TCP/IP denied: no login here.
    TMemorySession s;
    s.Start(false, L"127.0.0.2");
    // The right password, yet the refusal looks the same as a wrong password.
    EXPECT_EQ(kBadPassword, FirstOpcode(s.Ask(LoginMessage("notcp", "pw"))[0]));
}

TEST_F(ServiceTest, AClientLoginAndTheAccessLevel) {
    WriteUsers({L"admin|Secret|12|10|2"});
    StartFromNetwork();
    // The "/C" suffix marks a client login. The password matches in spite of case ("Secret"
    // against "secret").
    const auto login = session.Ask(LoginMessage("admin/C", "secret"));
    ASSERT_EQ(2u, login.size());
    ASSERT_EQ(kAck, FirstOpcode(login[0]));
    EXPECT_EQ(kPleaseLogin, FirstOpcode(login[1]));
    EXPECT_EQ(CString(L"admin"), session.UserName());
    // The client login adds bits 1 and 8 to the file's 2. With 2 and 8 both set, every later BXP
    // and UI request is refused.
    EXPECT_EQ(2u | 1u | 8u, session.Rights());
    const auto replies = session.Ask(Message(TProtoOpcode::OpGetAccessLevel));
    // Both BXP and UI are now denied: even the level request is refused.
    EXPECT_EQ(kPleaseLogin, FirstOpcode(replies[0]));

    TMemorySession plain;
    plain.Start(false, L"127.0.0.2");
    // Name and password both match in any case.
    ASSERT_EQ(kAck, FirstOpcode(plain.Ask(LoginMessage("ADMIN", "SECRET"))[0]));
    const auto level = plain.Ask(Message(TProtoOpcode::OpGetAccessLevel));
    ASSERT_EQ(1u, level.size());
    const auto f = Fields(level[0]);
    EXPECT_EQ(128, f[0].first);
    // Reply 128 carries the level and the rights as two 4-byte little-endian numbers: 12 and 2.
    EXPECT_EQ(std::string("\x0c\0\0\0\x02\0\0\0", 8), f[0].second);
}

TEST_F(ServiceClockTest, AWrongPasswordIsReportedWithoutThePasswordAfterASecond) {
    WriteUsers({L"bob|right|1|10|0"});
    // Set on the session, so the refusal waits a virtual second before answering.
    session.FailedLoginDelayMs = 1000;
    StartFromNetwork();
    DWORD took = 0;
    std::vector<TBXPData> replies;
    // Ask blocks through the delay, so it runs on another thread while the virtual clock is
    // driven. took counts virtual ticks.
    testsupport::OnThread([&] {
        const DWORD start = GetTickCount();
        replies = session.Ask(LoginMessage("bob", "wrongpass"));
        took = GetTickCount() - start;
        return 0;
    });
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(kBadPassword, FirstOpcode(replies[0]));
    // At least the full 1000 ms passed before the reply.
    EXPECT_GE(took, 1000u);
    testsupport::RunUntil([&] { return main.Received().size() == 1; });
    const std::string report = Bytes(main.Received()[0]);
    EXPECT_NE(std::string::npos, report.find("Remote user bob failed to login on TCPIP:127.0.0.2."));
    // The typed password appears neither in the report to the main program nor in the debug log.
    EXPECT_EQ(std::string::npos, report.find("wrongpass"));
    EXPECT_EQ(std::string::npos, remotetest::DebugLog().find("wrongpass"));
}

TEST_F(ServiceTest, ASecondLoginFirstLogsTheFirstOut) {
    WriteUsers({L"ann|a|1|10|0", L"bob|b|1|10|0"});
    StartFromNetwork();
    // Logging in as bob while ann is logged in sends ann's logout notice before bob's login
    // notice.
    ASSERT_EQ(kAck, FirstOpcode(session.Ask(LoginMessage("ann", "a"))[0]));
    ASSERT_EQ(kAck, FirstOpcode(session.Ask(LoginMessage("bob", "b"))[0]));
    // Logout with its keep-line byte.
    EXPECT_TRUE(session.Ask(Message(TProtoOpcode::Logout, std::string(1, '\1'))).empty());
    EXPECT_FALSE(session.LoggedIn());
    // Four notices in order: ann in, ann out, bob in, bob out.
    const auto notices = main.WaitFor(4);
    ASSERT_EQ(4u, notices.size());
    const int expected[] = {35, 38, 35, 38};
    const char* users[] = {"ann", "ann", "bob", "bob"};
    for (int i = 0; i < 4; ++i) {
        const auto f = Fields(notices[i]);
        EXPECT_EQ(expected[i], f[0].first);
        EXPECT_EQ(users[i], Texts(f[0].second)[0]);
    }
    // The login notice carries the typed password, the logout notice none.
    EXPECT_EQ((std::vector<std::string>{"ann", "a", "TCPIP:127.0.0.2"}), First(Texts(Fields(notices[0])[0].second), 3));
    EXPECT_EQ((std::vector<std::string>{"ann", "TCPIP:127.0.0.2"}), First(Texts(Fields(notices[1])[0].second), 2));
    // After the logout, requests need a new login.
    EXPECT_EQ(kPleaseLogin, FirstOpcode(session.Ask(Message(TProtoOpcode::CurdataReq))[0]));
}

TEST_F(ServiceTest, LoginStringsThatRunPastTheirFieldFail) {
    WriteUsers({L"bob|pw|1|10|0"});
    StartFromNetwork();
    // Three bodies: the name with no end, a password running to the end of the body, and an empty
    // body. Each is refused as a bad password.
    for (const std::string& body : {std::string("bob"), Str("bob") + "pw", std::string()}) {
        const auto replies = session.Ask(Message(TProtoOpcode::Login, body));
        ASSERT_EQ(1u, replies.size());
        EXPECT_EQ(kBadPassword, FirstOpcode(replies[0]));
    }
    // A header whose length runs past the message.
    TBXPData shortField;
    // Login opcode 35 (0x23) with a length of 64 (0x40) in the header, but only six bytes follow.
    shortField.Set(TData("\x23\x40\x00" "bob\0pw", 9));
    EXPECT_EQ(kBadPassword, FirstOpcode(session.Ask(shortField)[0]));
}

TEST_F(ServiceTest, ThePlainRelay) {
    session.Start(true, L"127.0.0.1");
    auto replies = session.Ask(Message(TProtoOpcode::CurdataReq));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(3, FirstOpcode(replies[0]));
    replies = session.Ask(Message(TProtoOpcode::StartSDL));
    // StartSDL's Ack from the script names opcode 11.
    EXPECT_EQ(std::string(1, 11), Fields(replies[0])[0].second);
    // With the main program away: Nak of the opcode.
    main.StopServer();
    replies = session.Ask(Message(TProtoOpcode::CurdataReq));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(kNak, FirstOpcode(replies[0]));
    // Remote answers for the absent main program: a Nak naming opcode 2.
    EXPECT_EQ(std::string(1, 2), Fields(replies[0])[0].second);
    // The next use connects again.
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    EXPECT_EQ(3, FirstOpcode(session.Ask(Message(TProtoOpcode::CurdataReq))[0]));
}

// A log of three blocks: each block reaches the PC, each Ack reaches the main program, and the
// EOT that answers the last Ack does not reach the PC.
TEST_F(ServiceTest, TheBlockRelayOfALog) {
    int block = 0;
    // Both the TimeTagReq (4) and each Ack (0) get the next block, numbered 1 to 3 in its six
    // bytes. After block 3, the next Ack gets an EOT.
    main.SetScript([&](const TBXPData& m) -> std::vector<TBXPData> {
        const int op = FirstOpcode(m);
        if (op == 4 || op == 0) {
            if (++block <= 3) return {Message(TProtoOpcode::TimeTag, std::string(6, static_cast<char>(block)))};
            return {Message(TProtoOpcode::EOT)};
        }
        return {};
    });
    session.Start(true, L"127.0.0.1");
    // The PC's three Acks wait in Incoming and are read one after each block is sent.
    for (int i = 0; i < 3; ++i) session.Incoming.push_back(Message(TProtoOpcode::Ack, std::string(1, 5)));
    const auto replies = session.Ask(Message(TProtoOpcode::TimeTagReq, std::string(8, '\0')));
    ASSERT_EQ(3u, replies.size());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(5, FirstOpcode(replies[i]));
        EXPECT_EQ(std::string(6, static_cast<char>(i + 1)), Fields(replies[i])[0].second);
    }
    // The main program sees the request and then the three Acks.
    const auto received = main.WaitFor(4);
    ASSERT_EQ(4u, received.size());
    EXPECT_EQ(4, FirstOpcode(received[0]));
    // The third Ack draws the EOT, which is not passed to the PC, so only three replies reach it.
    for (int i = 1; i < 4; ++i) EXPECT_EQ(0, FirstOpcode(received[i]));
    EXPECT_TRUE(session.Incoming.empty());
}

TEST_F(ServiceTest, TheBlockRelayEnds) {
    main.SetScript([](const TBXPData& m) -> std::vector<TBXPData> {
        const std::string body = Fields(m)[0].second;
        // A TimeTagReq body longer than 8 bytes (a file name after 12 zero bytes) draws a Nak of
        // opcode 4.
        if (FirstOpcode(m) == 4 && body.size() > 8) return {Message(TProtoOpcode::Nak, std::string(1, 4))};
        if (FirstOpcode(m) == 4 || FirstOpcode(m) == 20) return {Message(TProtoOpcode::TimeTag, "block")};
        return {Message(TProtoOpcode::Curdata)};
    });
    session.Start(true, L"127.0.0.1");
    // A log the main program cannot find: its Nak reaches the PC and ends the relay.
    session.Incoming.push_back(Message(TProtoOpcode::Ack));
    auto replies = session.Ask(Message(TProtoOpcode::TimeTagReq, std::string(12, '\0') + Str("x.log")));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(std::string("\x01\x01\x00\x04", 4), Bytes(replies[0]));
    // The Nak ended the relay before the queued Ack was read.
    EXPECT_EQ(1u, session.Incoming.size());  // not read
    session.Incoming.clear();
    // A PC that answers a block with a new request: the relay ends, the request is not served.
    session.Incoming.push_back(Message(TProtoOpcode::CurdataReq));
    // SetupReq reaches the main program as 20, and its first block comes back as TimeTag (5).
    replies = session.Ask(Message(TProtoOpcode::SetupReq));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(5, FirstOpcode(replies[0]));
    EXPECT_TRUE(session.Incoming.empty());
    // The CurdataReq that ended the relay was read but never relayed as opcode 2.
    for (const TBXPData& m : main.WaitFor(2)) EXPECT_NE(2, FirstOpcode(m));
    // The main program away: a Nak without data.
    main.StopServer();
    replies = session.Ask(Message(TProtoOpcode::TimeTagReq));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(std::string("\x01\x00\x00", 3), Bytes(replies[0]));
}

TEST_F(ServiceTest, TheTagInfoUploadGoesOnWithTagDataAndTagEnd) {
    main.SetScript([](const TBXPData& m) -> std::vector<TBXPData> {
        return {Message(TProtoOpcode::Ack, std::string(1, static_cast<char>(FirstOpcode(m))))};
    });
    session.Start(true, L"127.0.0.1");
    session.Incoming.push_back(Message(TProtoOpcode::TagData, "1234"));
    session.Incoming.push_back(Message(TProtoOpcode::TagEnd));
    // Only TagData and TagEnd continue the TagInfo upload. Any other message ends it.
    session.Incoming.push_back(Message(TProtoOpcode::Ack));  // not a continuation: ends it
    const auto replies = session.Ask(Message(TProtoOpcode::TagInfo, std::string(20, 'x')));
    ASSERT_EQ(3u, replies.size());
    const std::string acked[] = {std::string(1, 23), std::string(1, 24), std::string(1, 25)};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(acked[i], Fields(replies[i])[0].second);
    EXPECT_TRUE(session.Incoming.empty());  // the Ack that ended it was read, not served
    // TagInfo, TagData and TagEnd each reached the main program. The ending Ack did not.
    EXPECT_EQ(3u, main.WaitFor(3).size());
}

TEST_F(ServiceTest, SetClock) {
    session.Start(true, L"127.0.0.1");
    SYSTEMTIME start{};
    start.wYear = 2026;
    start.wMonth = 5;
    start.wDay = 4;
    start.wHour = 9;
    start.wMinute = 58;
    start.wSecond = 30;
    // The system clock starts at 09:58:30 on 2026-05-04.
    ASSERT_TRUE(SetSystemTime(&start));
    EXPECT_TRUE(session.Ask(Message(TProtoOpcode::SetClock, std::string("\x7e\x05\x04\x0a\x00\x00", 6))).empty());
    SYSTEMTIME now{};
    GetSystemTime(&now);
    EXPECT_EQ(10, now.wHour);
    EXPECT_EQ(0, now.wMinute);
    // A few seconds of slack for time passing since the clock was set.
    EXPECT_LE(now.wSecond, 5);
    const auto told = main.WaitFor(1);
    ASSERT_EQ(1u, told.size());
    // Notice 17 with six bytes: the clock as it was before the change, 09:58:30 on the same day.
    EXPECT_EQ(std::string("\x11\x06\x00\x7e\x05\x04\x09\x3a\x1e", 9), Bytes(told[0]));
    // The time as it is, to the second: nothing set, nothing sent.
    GetSystemTime(&now);
    // The current time to the second, in the request layout, so the next SetClock changes nothing.
    const std::string same = {static_cast<char>(now.wYear - 1900), static_cast<char>(now.wMonth), static_cast<char>(now.wDay),
                              static_cast<char>(now.wHour), static_cast<char>(now.wMinute), static_cast<char>(now.wSecond)};
    session.Ask(Message(TProtoOpcode::SetClock, same));
    // Month 13: refused.
    session.Ask(Message(TProtoOpcode::SetClock, std::string("\x7e\x0d\x04\x0a\x00\x00", 6)));
    GetSystemTime(&now);
    EXPECT_EQ(5, now.wMonth);
    // A request that reaches the main program after these shows that they sent nothing.
    session.Ask(Message(TProtoOpcode::CurdataReq));
    const auto all = main.WaitFor(2);
    ASSERT_EQ(2u, all.size());
    // The CurdataReq arrives second, so neither of the two SetClocks above sent a notice.
    EXPECT_EQ(2, FirstOpcode(all[1]));
}

TEST_F(ServiceTest, TheMailbox) {
    // Stopping the main program shows the mailbox is served by Remote alone.
    main.StopServer();  // mail is taken with the main program away too
    session.Start(true, L"127.0.0.1");
    auto replies = session.Ask(Message(TProtoOpcode::GetMailBox, std::string(1, '\0')));
    ASSERT_EQ(1u, replies.size());
    // An empty box answers "No mail" followed by two zero bytes.
    EXPECT_EQ(std::string("No mail") + '\0' + '\0', Fields(replies[0])[0].second);
    for (int i = 1; i <= 11; ++i) {
        replies = session.Ask(Message(TProtoOpcode::Mail, Str(("mail " + std::to_string(i)).c_str())));
        ASSERT_EQ(1u, replies.size());
        // Each mail is Acked by Remote with the Mail opcode as data.
        EXPECT_EQ(std::string("\x00\x01\x00\x29", 4), Bytes(replies[0]));
    }
    replies = session.Ask(Message(TProtoOpcode::GetMailBox));
    const auto texts = Texts(Fields(replies[0])[0].second);
    // After eleven mails, only the newest ten are kept.
    ASSERT_EQ(11u, texts.size());  // ten mails and the empty text
    EXPECT_TRUE(texts[10].empty());
    for (int i = 0; i < 10; ++i) {
        const std::string expected = "Mail from: TCPIP, mail " + std::to_string(11 - i);
        // Newest first: texts[0] ends with "mail 11". Each text ends with the source and the mail
        // text after a dated prefix.
        EXPECT_EQ(texts[i].size() - expected.size(), texts[i].find(expected)) << texts[i];
        EXPECT_EQ(' ', texts[i][10]);  // "MM/DD/YYYY hh:mm:ss "
    }
}

TEST_F(ServiceTest, TheVersionAndTheDebugLines) {
    session.Start(true, L"127.0.0.1");
    const auto replies = session.Ask(Message(TProtoOpcode::GetVersionInfo));
    ASSERT_EQ(1u, replies.size());
    const auto f = Fields(replies[0]);
    EXPECT_EQ(114, f[0].first);
    EXPECT_EQ((std::vector<std::string>{g_remoteVersion.ToAnsi(), g_modelTitle.ToAnsi()}), Texts(f[0].second));
    // Static, so the hook's lambda needs no capture.
    static std::vector<std::pair<DWORD, std::wstring>> posted;
    SetSessionPostHook([](DWORD mask, const CString& text) { posted.emplace_back(mask, text.str()); });
    // Four little-endian bytes of mask (8), then the text. The message is posted with that mask
    // and gets no reply.
    EXPECT_TRUE(session.Ask(Message(TProtoOpcode::DebugMessage, std::string("\x08\0\0\0", 4) + Str("a line"))).empty());
    SetSessionPostHook(nullptr);
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(8u, posted[0].first);
    EXPECT_EQ(L"a line", posted[0].second);
}

TEST_F(ServiceTest, ShutdownWithoutTheMainProgramIsOnlyAcknowledged) {
    session.Start(true, L"127.0.0.1");
    const auto replies = session.Ask(Message(TProtoOpcode::Shutdown));
    ASSERT_EQ(1u, replies.size());
    // Remote Acks the shutdown opcode itself.
    EXPECT_EQ(std::string("\x00\x01\x00\x84", 4), Bytes(replies[0]));
    session.Ask(Message(TProtoOpcode::CurdataReq));
    const auto received = main.WaitFor(1);
    ASSERT_EQ(1u, received.size());
    // The main program's only message is the later CurdataReq, so the shutdown was not relayed.
    EXPECT_EQ(2, FirstOpcode(received[0]));
}

TEST_F(ServiceClockTest, ResetStopsRecordingAndRebootsTheStation) {
    std::atomic<int> resets{0};
    // Counts board resets instead of performing them.
    boardtest::SetResetHook([&](const std::wstring&) { ++resets; });
    HANDLE shutdown = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    session.Start(true, L"127.0.0.1");
    std::vector<TBXPData> replies;
    // Run on a thread because Reset waits on the virtual clock.
    testsupport::OnThread([&] {
        replies = session.Ask(Message(TProtoOpcode::Reset));
        return 0;
    });
    boardtest::ClearResetHook();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(std::string("\x00\x01\x00\x12", 4), Bytes(replies[0]));
    EXPECT_EQ(1, resets.load());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shutdown, 0));
    CloseHandle(shutdown);
    bool armed = false;
    for (const auto& w : boardtest::Watchdogs())
        if (w.name == L"Reboot60Sec") armed = w.started && w.periodMs == 60000;
    EXPECT_TRUE(armed);
    const auto received = main.Received();
    ASSERT_EQ(1u, received.size());
    // The main program got exactly one message from the reset.
    EXPECT_EQ(std::string("\x0c\x01\x00\x01", 4), Bytes(received[0]));
}

}  // namespace
