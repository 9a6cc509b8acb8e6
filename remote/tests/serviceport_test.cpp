// The service port over TCP with the test suite's PC-side client (testsupport/bxpclient.py): a
// peer from another address (the station's address is pinned to 127.0.0.9, the client connects
// from 127.0.0.2) logs in and passes the gate; a local peer is served at once.
#include <gtest/gtest.h>

#include "base/services/report.h"
#include "platform/board/boardconfig.h"
#include "remote/service/serviceserver.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/servicetest.h"
#include "testsupport/bxpclient.h"
#include "testsupport/ports.h"

namespace {

using namespace servicetest;

class ServicePortTest : public ::testing::Test {
protected:
    // The order matters: the port offset is chosen before either server listens, and the script is
    // installed before main starts, because a message that arrives while no script is set is kept
    // but gets no reply.
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(REMOTE_PORT), 0);
        BoardConfig::Set(L"Network", L"Address", L"127.0.0.9");
        main.SetScript([](const TBXPData& m) -> std::vector<TBXPData> {
            // The body is "T1" with the terminator Str adds, then three more bytes; the
            // length-taking string constructor is needed because those bytes include a zero, where
            // the plain C-string constructor would stop.
            if (FirstOpcode(m) == 2) return {Message(TProtoOpcode::Curdata, Str("T1") + std::string("\x01\x00\x0c", 3))};
            return {};
        });
        ASSERT_EQ(0, main.StartServer(BXP_PORT));
        ASSERT_EQ(0, server.StartServer(REMOTE_PORT));
    }
    void Client(testsupport::ClientProcess& client, const std::string& code) { EXPECT_EQ("", client.Run(code)); }
    // Adds the offset read back from the ZAVO_PORT_OFFSET environment variable, so the client
    // connects to REMOTE_PORT shifted by the same offset as this test run.
    static int Port() { return REMOTE_PORT + std::atoi(std::getenv("ZAVO_PORT_OFFSET")); }

    // Declared before server, so the language destroys server first and main outlives it.
    TScriptedMain main;
    TServiceServer server;
};

TEST_F(ServicePortTest, TheGateForAPeerOnTheNetwork) {
    // Four accounts in different groups; the script later expects access_level to report (0, 0)
    // after retr's login and (12, 0) after custom's, matching their third fields.
    WriteUsers({L"carl|pw|1|10|10", L"retr|pw|0|10|0", L"custom|pw|12|10|0", L"setup|pw|1|10|0"});
    testsupport::ClientProcess c(Port(), "127.0.0.2");
    Client(c, "assert c.request([(CurdataReq, b'')]) == [(PleaseLogin, b'')]\n"
              // Denied both BXP and the screen: Ack [35] and PleaseLogin at once.
              "c.send_raw(bytes.fromhex('23 08 00 63 61 72 6C 00 70 77 00'))\n"
              "assert c.recv() == [(Ack, b'\\x23')]\n"
              "assert c.recv() == [(PleaseLogin, b'')]\n"
              "for op in (CurdataReq, OpGetAccessLevel, GetVersionInfo, Mail):\n"
              "    assert c.request([(op, b'')]) == [(PleaseLogin, b'')], op\n"
              "assert c.service_login('retr', 'pw') == (Ack, b'\\x23')\n"
              "assert c.request([(CurdataReq, b'')])[0][0] == Curdata\n"
              "assert c.request([(FileReq, b'')]) == [(PleaseLogin, b'')]\n"
              "assert c.request([(ComOpen, b'\\x02')]) == [(PleaseLogin, b'')]\n"
              "assert c.access_level() == (0, 0)\n"
              "assert c.service_login('custom', 'pw') == (Ack, b'\\x23')\n"
              "assert c.request([(FileReq, b'')]) == [(Nak, bytes([FileReq]))]\n"
              "assert c.request([(200, b'')]) == [(PleaseLogin, b'')]\n"
              "assert c.request([(Curdata, b'')]) == [(Nak, b'\\x03')]\n"
              "assert c.access_level() == (12, 0)\n"
              "c.service_logout(1)\n"
              "assert c.request([(CurdataReq, b'')]) == [(PleaseLogin, b'')]\n");
    // The notices: three logins, each logged out before the next, and the last logout.
    const auto notices = main.WaitFor(7);  // and the relayed CurdataReq
    // Only opcodes 35 and 38 are kept, so the relayed CurdataReq can sit anywhere in the list
    // without upsetting the order check.
    std::vector<int> kinds;
    for (const TBXPData& m : notices)
        if (FirstOpcode(m) == 35 || FirstOpcode(m) == 38) kinds.push_back(FirstOpcode(m));
    EXPECT_EQ((std::vector<int>{35, 38, 35, 38, 35, 38}), kinds);
}

TEST_F(ServicePortTest, TheOpenStationAndALocalPeer) {
    {
        testsupport::ClientProcess local(Port());
        Client(local, "assert c.access_level() == (1, 0)\n"
                      "assert c.request([(CurdataReq, b'')])[0][0] == Curdata\n");
    }
    {
        testsupport::ClientProcess c(Port(), "127.0.0.2");
        Client(c, "assert c.access_level() == (1, 0)\n");
    }
    // Three are awaited but two are enough: the local peer's relayed request comes first, and the
    // next message is the network peer's notice.
    const auto received = main.WaitFor(3);
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(2, FirstOpcode(received[0]));  // the local peer: no notice
    const auto f = Fields(received[1]);
    ASSERT_EQ(35, f[0].first);
    // The first field's body split at its zero bytes: the user name is first and the port text
    // with the peer's address third; the second text is not checked.
    const auto texts = Texts(f[0].second);
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ("Anonymous", texts[0]);
    EXPECT_EQ("TCPIP:127.0.0.2", texts[2]);
}

TEST_F(ServicePortTest, AWrongPasswordAndADamagedUsersFile) {
    WriteUsers({L"bob|right|1|10|0"});
    testsupport::ClientProcess c(Port(), "127.0.0.2");
    // The real server keeps its failed-login pause, so BadPassword must take at least 0.9 s to
    // come back; the right password then succeeds on the same connection.
    Client(c, "import time\n"
              "t = time.monotonic()\n"
              "assert c.service_login('bob', 'wrong') == (BadPassword, b'')\n"
              "assert time.monotonic() - t >= 0.9\n"
              "assert c.service_login('bob', 'right') == (Ack, b'\\x23')\n");
    const auto received = main.WaitFor(2);
    ASSERT_GE(received.size(), 1u);
    const std::string report = Bytes(received[0]);
    EXPECT_NE(std::string::npos, report.find("Remote user bob failed to login on TCPIP:127.0.0.2."));
    EXPECT_EQ(std::string::npos, report.find("wrong"));
    // The same client, still connected, now meets a users file with no valid line, so even the
    // correct password is answered with BadPassword and the debug log records why.
    WriteRawUsers("\x01\x02 damaged\r\n");
    Client(c, "assert c.service_login('bob', 'right') == (BadPassword, b'')\n");
    EXPECT_NE(std::string::npos, remotetest::DebugLog().find("Error: the users file holds no user"));
}

}  // namespace
