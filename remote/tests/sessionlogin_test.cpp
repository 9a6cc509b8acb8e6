// The login of a port session: the users file as the service port reads it, the open station,
// the built-in accounts and their passwords, the client option, and the notices.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "base/services/loginpasswords.h"
#include "base/services/regaccess.h"
#include "base/users/users.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "remote/service/serviceaccess.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/vclockrun.h"

namespace {

using namespace servicetest;
using sessiontest::Kind;

// Each Users value names one users-file setup written by WriteUsersFile; Via picks a serial or a
// network session.
enum class Users { None, Retrieval, EmptyPassword, OldPlain, Damaged, HalLine, NoTcp };
enum class Via { Com1, Telnet };

// None writes nothing, which means no users file only because the table deletes the file first;
// OldPlain encodes a line whose password is not hashed and writes it raw past WriteUsers; Damaged
// puts an unreadable line ahead of a valid one.
void WriteUsersFile(Users u) {
    switch (u) {
    case Users::None: return;
    case Users::Retrieval: return WriteUsers({L"op|pw|0|5|0"});
    case Users::EmptyPassword: return WriteUsers({L"e||0|0|0"});
    case Users::HalLine: return WriteUsers({L"HAL|zz|0|0|0", L"op|pw|0|5|0"});
    case Users::NoTcp: return WriteUsers({L"nt|pw|1|0|4"});
    // The braces give each CString its own scope, needed because a case label may not jump past an
    // initialised declaration.
    case Users::OldPlain: {
        CString line(L"old|plain|1|0|0");
        UsersFileEncode(line);
        return WriteRawUsers(line.ToAnsi() + "\r\n");
    }
    case Users::Damaged: {
        CString good(L"op|pw|0|5|0");
        UsersFileEncode(good);
        return WriteRawUsers("!!\r\n" + good.ToAnsi() + "\r\n");
    }
    }
}

// For Com1 the peer is ignored; otherwise a TSocket with no handle is given the peer address, so
// the session sees a network peer without any connection, as session 20 on COM20: instead of
// session 1 on COM1:.
std::unique_ptr<TRemoteSession> MakeSession(Via via, const char* peer = "127.0.0.1") {
    if (via == Via::Com1) return std::make_unique<TRemoteSession>(1, L"COM1:115200", L"COM1:", 115200, Kind(L"COM"));
    auto* socket = new TSocket(INVALID_SOCKET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, peer, &a.sin_addr);
    socket->SetPeer(a);
    return std::make_unique<TRemoteSession>(20, L"NET20:115200", L"COM20:", 115200, Kind(L"COM"), socket);
}

class SessionLogin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        TRemoteSession::FailedLoginDelayMs = 0;
    }
    // Restores the one-second pause that SetUp zeroed, since FailedLoginDelayMs is static and
    // shared with later tests.
    void TearDown() override { TRemoteSession::FailedLoginDelayMs = 1000; }
};

TEST_F(SessionLogin, TheTable) {
    // The built-in passwords come from the loginpasswords service rather than being written into
    // the rows.
    const CString cellular = GetInternalLoginPassword(EInternalLogin::Cellular);
    const CString iridium = GetInternalLoginPassword(EInternalLogin::Iridium);
    ASSERT_FALSE(cellular.IsEmpty());
    // Each row holds the users setup, the channel and peer, the typed name and password, whether
    // login succeeds, and on success the expected name, level, rights and idle timeout in ms.
    const struct {
        Users users;
        Via via;
        const char* peer;
        const wchar_t* name;
        CString password;
        bool ok;
        const wchar_t* user;
        int level;
        DWORD rights;
        DWORD idleMs;
    } rows[] = {
        {Users::None, Via::Com1, "", L"", L"", true, L"Anonymous", 1, 0, 600000},
        {Users::None, Via::Telnet, "10.0.0.5", L"bob", L"x", true, L"bob", 1, 0, 600000},
        {Users::Retrieval, Via::Com1, "", L"op", L"pw", true, L"op", 0, 0, 300000},
        {Users::Retrieval, Via::Com1, "", L"OP", L"PW", true, L"op", 0, 0, 300000},
        {Users::Retrieval, Via::Com1, "", L"op", L"bad", false, L"", 0, 0, 0},
        {Users::Retrieval, Via::Com1, "", L"other", L"pw", false, L"", 0, 0, 0},
        {Users::EmptyPassword, Via::Com1, "", L"e", L"", true, L"e", 0, 0, 0},
        {Users::EmptyPassword, Via::Com1, "", L"e", L"x", false, L"", 0, 0, 0},
        {Users::OldPlain, Via::Com1, "", L"old", L"PLAIN", true, L"old", 1, 0, 0},
        {Users::Damaged, Via::Com1, "", L"op", L"pw", false, L"", 0, 0, 0},
        {Users::Damaged, Via::Com1, "", L"", L"", false, L"", 0, 0, 0},
        {Users::Retrieval, Via::Com1, "", L"HAL", L"4127", true, L"HAL", 1, 0, 600000},
        {Users::Retrieval, Via::Com1, "", L"HAL", L"", false, L"", 0, 0, 0},
        {Users::Retrieval, Via::Telnet, "127.0.0.1", L"HAL", L"4127", false, L"", 0, 0, 0},
        {Users::HalLine, Via::Com1, "", L"HAL", L"4127", false, L"", 0, 0, 0},
        {Users::Retrieval, Via::Telnet, "127.0.0.1", L"GPRSSetup2", cellular, true, L"GPRSSetup2", 1, 0, 600000},
        {Users::Retrieval, Via::Telnet, "127.0.0.1", L"GPRSData", cellular, true, L"GPRSData", 0, 0, 600000},
        {Users::Retrieval, Via::Telnet, "10.0.0.5", L"GPRSSetup2", cellular, false, L"", 0, 0, 0},
        {Users::Retrieval, Via::Telnet, "127.0.0.1", L"GPRSSetup2", L"PKT|573WR2041", false, L"", 0, 0, 0},
        {Users::Retrieval, Via::Telnet, "127.0.0.1", L"gprssetup2", cellular, false, L"", 0, 0, 0},
        {Users::Retrieval, Via::Telnet, "127.0.0.1", L"IridiumSetup", iridium, true, L"IridiumSetup", 1, 0, 600000},
        {Users::Retrieval, Via::Telnet, "127.0.0.1", L"IridiumData1", iridium, true, L"IridiumData1", 0, 0, 600000},
        {Users::Retrieval, Via::Telnet, "127.0.0.1", L"IridiumSetup", L"K_508213_47021_Q", false, L"", 0, 0, 0},
        {Users::Retrieval, Via::Com1, "", L"GPRSSetup2", cellular, false, L"", 0, 0, 0},
        {Users::NoTcp, Via::Telnet, "10.0.0.5", L"nt", L"pw", false, L"", 0, 0, 0},
        {Users::NoTcp, Via::Com1, "", L"nt", L"pw", true, L"nt", 1, 4, 0},
        {Users::None, Via::Com1, "", L"admin/C", L"", true, L"admin", 1, 9, 600000},
    };
    // Worked cases from the rows: op's time-out field 5 gives 300000 ms; OP with PW logs in as op,
    // yet gprssetup2 in lower case fails; the HAL console login works on COM1 only, and not when
    // the file has its own HAL line; admin/C logs in as admin in client mode.
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "users " << static_cast<int>(r.users) << " name "
                                          << CString(r.name).ToAnsi() << " via " << static_cast<int>(r.via) << " "
                                          << r.peer);
        ::DeleteFile(TUsers::FileName);
        // Runs after the file is deleted, so each row starts from its own setup alone.
        WriteUsersFile(r.users);
        auto s = MakeSession(r.via, r.peer);
        EXPECT_EQ(r.ok, s->Login(r.name, r.password));
        EXPECT_EQ(r.ok, s->LoggedIn);
        // A failed login is checked only for its result; the other fields are not compared.
        if (!r.ok) continue;
        EXPECT_EQ(CString(r.user), s->UserName);
        EXPECT_EQ(r.level, s->UserLevel);
        EXPECT_EQ(r.rights, s->UserRights);
        EXPECT_EQ(r.idleMs, s->IdleTimeoutMs);
        // Client mode follows "/C" in the typed name and turns off both the prompt and command
        // input.
        const bool client = CString(r.name).Find(L"/C") >= 0;
        EXPECT_EQ(client, s->ClientMode);
        EXPECT_EQ(!client, s->PromptOn);
        EXPECT_EQ(!client, s->CommandInput);
        s->LoggedIn = false;  // no hang-up at the end
    }
}

TEST_F(SessionLogin, TheConsolePasswordIsASetting) {
    WriteUsersFile(Users::Retrieval);
    auto s = MakeSession(Via::Com1);
    // Setting ConsolePassword under this key replaces the built-in HAL password: the old one is
    // then refused, the new one accepted.
    HKEY key = Registry::CreateKey(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK");
    ASSERT_TRUE(key);
    ASSERT_TRUE(Registry::SetString(key, L"ConsolePassword", L"7777"));
    Registry::CloseKey(key);
    EXPECT_FALSE(s->Login(L"HAL", L"4127"));
    EXPECT_TRUE(s->Login(L"HAL", L"7777"));
    s->LoggedIn = false;
}

TEST_F(SessionLogin, NoticesToTheMainProgram) {
    TScriptedMain main;
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    WriteUsers({L"op|pw|0|5|2", L"ui|pw|1|0|10"});
    auto s = MakeSession(Via::Com1);
    ASSERT_TRUE(s->Login(L"op", L"pw"));
    // Each new login attempt on the session, even bob's failed one, first sends the logout of the
    // user before, which is why a 38 follows each 35 and 108 comes last.
    ASSERT_TRUE(s->Login(L"ui", L"pw"));
    EXPECT_FALSE(s->Login(L"bob", L"x"));
    const auto got = main.WaitFor(5);
    ASSERT_EQ(5u, got.size());
    const int expected[] = {35, 38, 35, 38, 108};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(expected[i], FirstOpcode(got[i])) << i;
    // Login: name, typed password, port text, and 1 for "no BXP data" without "no UI".
    auto login = Fields(got[0])[0].second;
    EXPECT_EQ((std::vector<std::string>{"op", "pw", "COM1:"}), Texts(login));
    // op's notice ends in flag 1, and ui's, checked below, in 0.
    EXPECT_EQ('\x01', login.back());
    EXPECT_EQ('\x00', Fields(got[2])[0].second.back());
    EXPECT_EQ((std::vector<std::string>{"op", "COM1:"}), Texts(Fields(got[1])[0].second));
    const std::string failed = Fields(got[4])[0].second;
    // The failure body starts with four fixed bytes, followed by the zero-terminated message.
    EXPECT_EQ(std::string("\x02\x00\x00\x00", 4), failed.substr(0, 4));
    EXPECT_EQ((std::vector<std::string>{"Remote user bob failed to login on COM1:."}), Texts(failed, 4));
    // A telnet session's port text carries the peer.
    auto t = MakeSession(Via::Telnet, "10.1.2.3");
    ::DeleteFile(TUsers::FileName);
    ASSERT_TRUE(t->Login(L"x", L""));
    const auto more = main.WaitFor(6);
    ASSERT_EQ(6u, more.size());
    // The port text is NET20: plus the peer address, and the flag byte is 0 here, so Texts reads
    // it as a fourth, empty text.
    EXPECT_EQ((std::vector<std::string>{"x", "", "NET20:10.1.2.3", ""}), Texts(Fields(more[5])[0].second));  // flag 0
    t->LoggedIn = false;
    s->LoggedIn = false;
}

TEST_F(SessionLogin, AFailedLoginPausesOneSecond) {
    ASSERT_TRUE(VirtualClock::Select());
    // Set to the real one-second pause; the login runs through OnThread so the virtual clock can
    // carry it, and at least 1000 ms must pass.
    TRemoteSession::FailedLoginDelayMs = 1000;
    WriteUsersFile(Users::Retrieval);
    auto s = MakeSession(Via::Com1);
    const DWORD start = GetTickCount();
    EXPECT_FALSE(testsupport::OnThread([&] { return s->Login(L"op", L"wrong"); }));
    EXPECT_GE(GetTickCount() - start, 1000u);
}

}  // namespace
