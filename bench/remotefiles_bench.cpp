// Remote's file services on the service port, in wall time. A driver, not a set of benchmark
// cases: on a root of its own and a free port offset, it runs Remote's service server in this
// process and prints
// 1. MB/s of a download (FileReq, blocks of 5,120 bytes one ahead of the acknowledgements) and of
//    an upload (FileStart, each block acknowledged) of a ZAVO_BENCH_FILE_MB (default 20) MB file
//    over loopback;
// 2. the same file fetched and stored with curl from pyftpdlib (python3-pyftpdlib) on the same
//    loopback, the yardstick; skipped when either is missing;
// 3. ComRequest round trips a second through the link of a BXP session on COM2, a simulated line
//    of 115,200 baud with a peer station that answers every request at once, for
//    ZAVO_BENCH_FILE_SECONDS (default 5).
// bench-links: RemoteCore
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "base/net/socketserver.h"
#include "base/values/bxpdata.h"
#include "benchroot.h"
#include "platform/files/boardpath.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "remote/service/serviceserver.h"
#include "remote/sessions/sessiontable.h"
#include "testsupport/ports.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 5120;

int EnvInt(const char* name, int def) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

bool Send(TSocketClient& c, TProtoOpcode op, const void* data, int n) {
    TBXPData m;
    m.Write(op);
    if (n) m.Write(data, n);
    TBXPData wrapped;
    wrapped.Write(m);
    return c.Write(wrapped, 10000);
}

// The bytes downloaded; -1 on a failure.
long long Download(TSocketClient& c, const std::string& name) {
    if (!Send(c, TProtoOpcode::FileReq, name.c_str(), static_cast<int>(name.size() + 1))) return -1;
    TBXPData m;
    if (!c.Read(m, 10000) || m.GetFirstOpcode() != TProtoOpcode::FileStart) return -1;
    long long total = 0;
    for (;;) {
        if (!c.Read(m, 10000)) return -1;
        if (m.GetFirstOpcode() == TProtoOpcode::FileEnd) return total;
        if (m.GetFirstOpcode() != TProtoOpcode::FileData) return -1;
        total += m.GetFirstLen();
        if (!Send(c, TProtoOpcode::Ack, nullptr, 0)) return -1;
    }
}

bool Upload(TSocketClient& c, const std::string& name, long long size) {
    std::string start = name + '\0' + std::string(32, '\0');
    if (!Send(c, TProtoOpcode::FileStart, start.data(), static_cast<int>(start.size()))) return false;
    TBXPData m;
    if (!c.Read(m, 10000) || m.GetFirstOpcode() != TProtoOpcode::Ack) return false;
    const std::string block(kBlock, 'u');
    for (long long done = 0; done < size; done += kBlock) {
        const int n = static_cast<int>(std::min<long long>(kBlock, size - done));
        if (!Send(c, TProtoOpcode::FileData, block.data(), n) || !c.Read(m, 10000) ||
            m.GetFirstOpcode() != TProtoOpcode::Ack)
            return false;
    }
    return Send(c, TProtoOpcode::FileEnd, nullptr, 0);
}

bool Have(const char* command) { return std::system((std::string(command) + " >/dev/null 2>&1").c_str()) == 0; }

// curl's time for the command, in seconds; negative when it failed.
double Curl(const std::string& arguments) {
    const auto start = Clock::now();
    const int rc = std::system(("curl -s -S " + arguments + " >/dev/null").c_str());
    return rc == 0 ? Seconds(start) : -1;
}

// A peer station: every frame it receives is answered with VersionInfo under the same flag
// sequence.
class TAnsweringPeer : public sim::Device {
public:
    void OnAttach(sim::FarEnd& f, sim::Nanos) override { f.SetLines(sim::kCts | sim::kDsr | sim::kDcd, 0); }
    void OnByte(sim::FarEnd& f, BYTE b, const sim::LineSettings&, sim::Nanos) override {
        if (m_frame.size() == 1 && b != 0x01) m_frame.clear();
        if (!m_frame.empty() || b == 0x10) m_frame += static_cast<char>(b);
        const size_t n = m_frame.size();
        if (n < 6 || m_frame[n - 4] != '\x10' || m_frame[n - 3] != '\x03') return;
        size_t dles = 0;
        for (size_t i = n - 4; i > 0 && m_frame[i] == '\x10'; --i) ++dles;
        if (dles % 2 == 0) return;
        TBXPPacket packet;
        packet.Set(TData(m_frame.data(), static_cast<int>(n)));
        m_frame.clear();
        CString dest, src;
        unsigned int seq = 0;
        TBXPData data;
        if (!packet.Read(dest, src, seq, data)) return;
        TBXPData answer;
        answer.Write(TProtoOpcode::VersionInfo);
        answer.Write("1.0");
        TBXPPacket reply;
        reply.Write(src, dest, seq, answer);
        const TData bytes = reply.Get();
        f.Send(bytes(), static_cast<size_t>(bytes.GetLength()));
    }

private:
    std::string m_frame;
};

// The service connection's side without a socket: requests handed in, answers counted.
class TBenchPeer : public TServiceSession {
public:
    TBenchPeer() : TServiceSession(nullptr) {}
    bool Send(TBXPData& m) override {
        Last = m;
        return true;
    }
    bool Receive(TBXPData& m, DWORD) override {
        m.Clear();
        m.Write(TProtoOpcode::GetVersionInfo);
        return true;
    }
    TBXPData Last;
};

double ComRequestRate(int seconds) {
    if (!SetCommPortMapping(L"COM2:", "sim:bench2")) return 0;
    TAnsweringPeer peer;
    if (!sim::AttachToPort(L"COM2:", &peer)) return 0;
    TPortSpec kind;
    kind.Kind = L"BXP";
    kind.IsPacketPort = true;
    auto session = std::make_shared<TRemoteSession>(2, L"BXP2:115200", L"COM2:", 115200, kind);
    g_Sessions.Set(2, session);
    session->Start();
    for (int i = 0; i < 500 && !session->PortReady; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TBenchPeer pc;
    pc.Start(true, L"127.0.0.1");
    TBXPData open;
    open.Write(TProtoOpcode::ComOpen);
    open.Write(static_cast<unsigned char>(2));
    pc.HandleMessage(open);
    std::string header = std::string("PEER") + '\0' + "STN" + '\0';
    const DWORD fields[8] = {1, 1, 3000, 1, 0, 16, 16, 0};
    header.append(reinterpret_cast<const char*>(fields), 28);
    long done = 0;
    const auto start = Clock::now();
    while (Seconds(start) < seconds) {
        TBXPData request;
        request.Write(TProtoOpcode::ComRequest);
        request.Write(header.data(), static_cast<int>(header.size()));
        pc.HandleMessage(request);
        if (pc.Last.GetFirstOpcode() != TProtoOpcode::VersionInfo) break;
        ++done;
    }
    const double rate = done / Seconds(start);
    pc.CleanUp();
    session->SetStop(true);
    session->Stop();
    g_Sessions.Take(2);
    sim::Detach(&peer);
    return rate;
}

}  // namespace

int main() {
    const int mb = EnvInt("ZAVO_BENCH_FILE_MB", 20);
    const long long size = static_cast<long long>(mb) * 1024 * 1024;
    if (testsupport::ChoosePortOffset(REMOTE_PORT) <= 0) {
        std::printf("no free port offset\n");
        return 1;
    }
    const int port = REMOTE_PORT + std::atoi(std::getenv("ZAVO_PORT_OFFSET"));
    std::string host;
    MapBoardPath(L"\\Flash Disk\\bench.dat", host);
    {
        std::ofstream out(host, std::ios::binary);
        const std::string chunk(1 << 20, 'b');
        for (int i = 0; i < mb; ++i) out << chunk;
    }
    TServiceServer server;
    if (server.StartServer(REMOTE_PORT) != 0) {
        std::printf("the service port does not listen\n");
        return 1;
    }
    TSocketClient client;
    if (client.Connect(L"127.0.0.1", port, TCPSocket) != 0) {
        std::printf("no connection to the service port\n");
        return 1;
    }
    auto start = Clock::now();
    const long long got = Download(client, "\\Flash Disk\\bench.dat");
    const double down = Seconds(start);
    start = Clock::now();
    const bool up = Upload(client, "\\Flash Disk\\up.dat", size);
    const double upTime = Seconds(start);
    std::printf("service port download: %.1f MB/s (%lld bytes)\n", got == size ? mb / down : 0.0, got);
    std::printf("service port upload:   %.1f MB/s\n", up ? mb / upTime : 0.0);

    // The Debian package installs for the system's interpreter, which need not be the first on PATH.
    std::string python;
    for (const char* candidate : {"python3", "/usr/bin/python3"})
        if (python.empty() && Have((std::string(candidate) + " -c 'import pyftpdlib'").c_str())) python = candidate;
    std::printf("ComRequest round trips at 115,200 baud: %.1f a second\n",
                ComRequestRate(EnvInt("ZAVO_BENCH_FILE_SECONDS", 5)));
    if (!Have("curl --version") || python.empty()) {
        std::printf("curl and pyftpdlib: not both here, no yardstick\n");
        return 0;
    }
    const std::string folder = host.substr(0, host.rfind('/'));
    const int ftpPort = port + 1;
    const pid_t ftp = fork();
    if (ftp == 0) {
        const std::string p = std::to_string(ftpPort);
        execlp(python.c_str(), python.c_str(), "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", p.c_str(), "-d", folder.c_str(), "-w",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string url = "ftp://127.0.0.1:" + std::to_string(ftpPort) + "/";
    for (int i = 0; i < 100 && Curl("--list-only " + url + " 2>/dev/null") < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double curlDown = Curl("-o /dev/null " + url + "bench.dat");
    const double curlUp = Curl("-T '" + host + "' " + url + "curlup.dat");
    std::printf("curl from pyftpdlib download: %.1f MB/s\n", curlDown > 0 ? mb / curlDown : 0.0);
    std::printf("curl to pyftpdlib upload:     %.1f MB/s\n", curlUp > 0 ? mb / curlUp : 0.0);
    kill(ftp, SIGTERM);
    waitpid(ftp, nullptr, 0);
    return 0;
}
