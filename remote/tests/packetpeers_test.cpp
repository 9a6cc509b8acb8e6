// A session on a pseudo-terminal with real peers, in real time: the test suite's Python client
// speaks framed packets to it (Remote's answers, a relay to a scripted main program, the login
// gate), and carries an HTTP download by curl from python3's web server through the tunnel.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/files/root.h"
#include "platform/serial/serial.h"
#include "remote/sessions/packetloop.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"
#include "remote/tests/servicetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/bxpclient.h"
#include "testsupport/ports.h"
#include "testsupport/threads.h"

extern char** environ;

namespace {

// A process with its standard output on a pipe; ended by its id.
class TPeer {
public:
    explicit TPeer(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = ::fdopen(out[0], "r");
    }
    ~TPeer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out) ::fclose(m_out);
    }
    std::string Line() {
        char buf[4096];
        if (!m_out || !::fgets(buf, sizeof buf, m_out)) return std::string();
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
    // Waits for the end; the exit status.
    int Wait() {
        int status = -1;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
};

bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 3000; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class PacketPeers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "pty assume=CTS,DSR"));
        // Packets of 1,024 bytes: a frame longer than the pseudo-terminal's buffer waits for the
        // port's write time-out before its rest goes out.
        session = std::make_shared<TRemoteSession>(2, L"BXP2:9600", L"COM2:", 9600, sessiontest::Kind(L"BXP"));
        g_Sessions.Set(2, session);
        session->Start();
        ASSERT_TRUE(Eventually([this] { return session->PortReady.load() && session->IsRunning(); }));
        TRemoteSession* s = session.get();
        loop = testsupport::Spawn([s] { RunPacketLoop(*s); });
        pty = StatePath("pty/") + "/COM2";
    }
    void TearDown() override {
        session->SetStop(true);
        WaitForSingleObject(loop, 60000);
        CloseHandle(loop);
        g_Sessions.Take(2);
        session.reset();
    }
    std::string Python(const std::string& code, const std::string& name = "peer.py") {
        const std::string path = StatePath(name);
        std::ofstream(path) << "import sys\nsys.path.insert(0, " << '"'
                            << (testsupport::SourceDir() / "testsupport").string() << '"' << ")\n"
                            << "from bxpclient import *\n" << code;
        return path;
    }

    std::shared_ptr<TRemoteSession> session;
    HANDLE loop = nullptr;
    std::string pty;
};

// Each request goes out the moment the previous answer arrives: while the session's writer still
// works on the port, it may take the request's bytes from the pseudo-terminal before the reader
// sees them.
TEST_F(PacketPeers, ThePythonClientOnAPseudoTerminal) {
    servicetest::TScriptedMain main;
    main.SetScript([](const TBXPData& m) -> std::vector<TBXPData> {
        if (servicetest::FirstOpcode(m) != 2) return {};
        return {servicetest::Message(TProtoOpcode::Curdata, servicetest::Str("T1") + std::string("\x01\x00\x0c", 3))};
    });
    ASSERT_EQ(0, main.StartServer(BXP_PORT));
    const std::string script = Python(R"(
s = SerialClient(sys.argv[1], sys.argv[2])
seq, fs = s.request([(GetVersionInfo, b""), (Ping, b"\1\0\0\0hi\0")])
assert [op for op, _ in fs] == [VersionInfo, Ping], fs
assert fs[1][1][4:] == b"hi\0", fs
seq, fs = s.request([(CurdataReq, b""), (GetStatus, b"")])
assert fs[0][0] == Curdata, fs
seq, fs = s.request([(Login, b"nobody\0x\0")])
assert fs[0][0] in (Ack, BadPassword), fs
print("done")
)");
    TPeer client({"python3", "-u", script, pty, StationNameCopy().ToAnsi()});
    EXPECT_EQ("done", client.Line());
    EXPECT_EQ(0, client.Wait());
    // The two relayed fields went in one exchange.
    std::vector<TBXPData> relayed;
    for (const TBXPData& m : main.Received())
        if (servicetest::FirstOpcode(m) == 2) relayed.push_back(m);
    ASSERT_EQ(1u, relayed.size());
    EXPECT_EQ(2u, servicetest::Fields(relayed[0]).size());
}

TEST_F(PacketPeers, CurlFetchesAPageThroughTheTunnel) {
    // A page of 100,000 random bytes served by python3's web server on a free loopback port.
    const std::string dir = StatePath("www");
    ::mkdir(dir.c_str(), 0755);
    std::string page(100000, '\0');
    std::mt19937 gen(7);
    for (char& c : page) c = static_cast<char>(gen());
    std::ofstream(dir + "/page.bin", std::ios::binary) << page;
    const int port = 20000 + testsupport::ChoosePortOffset(BXP_PORT) % 10000 + 7;
    TPeer web({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory", dir});
    TPeer adapter({"python3", "-u", (testsupport::SourceDir() / "testsupport" / "bxpclient.py").string(), "--tunnel",
                   pty, std::to_string(port), "0", StationNameCopy().ToAnsi()});
    const std::string local = adapter.Line();
    ASSERT_FALSE(local.empty());
    const std::string out = StatePath("fetched.bin");
    bool fetched = false;
    for (int tries = 0; tries < 50 && !fetched; ++tries) {  // until the web server listens
        TPeer curl({"curl", "-s", "-f", "--max-time", "60", "-o", out, "http://127.0.0.1:" + local + "/page.bin"});
        fetched = curl.Wait() == 0;
        if (!fetched) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(fetched);
    std::ifstream in(out, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == page) << "got " << got.str().size() << " bytes";
}

// python3-pymodbus (the system's python3) reads holding registers from a Modbus TCP server
// through the tunnel.
TEST_F(PacketPeers, PymodbusReadsRegistersThroughTheTunnel) {
    const int port = 20000 + testsupport::ChoosePortOffset(BXP_PORT) % 10000 + 9;
    const std::string server = Python(R"(
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
from pymodbus.server import StartTcpServer
store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [11, 22, 33, 44, 55]))
StartTcpServer(context=ModbusServerContext(slaves=store, single=True), address=("127.0.0.1", int(sys.argv[1])))
)", "mbserver.py");
    const std::string client = Python(R"(
from pymodbus.client import ModbusTcpClient
c = ModbusTcpClient("127.0.0.1", port=int(sys.argv[1]), timeout=20)
assert c.connect()
r = c.read_holding_registers(1, 3, slave=1)
print(" ".join(str(v) for v in r.registers))
c.close()
)", "mbclient.py");
    TPeer modbus({"/usr/bin/python3", server, std::to_string(port)});
    TPeer adapter({"python3", "-u", (testsupport::SourceDir() / "testsupport" / "bxpclient.py").string(), "--tunnel",
                   pty, std::to_string(port), "0", StationNameCopy().ToAnsi()});
    const std::string local = adapter.Line();
    ASSERT_FALSE(local.empty());
    std::string registers;
    for (int tries = 0; tries < 50 && registers.empty(); ++tries) {  // until the server listens
        TPeer read({"/usr/bin/python3", client, local});
        registers = read.Line();
        read.Wait();
        if (registers.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ("33 44 55", registers);
}

}  // namespace
