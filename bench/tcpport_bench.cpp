// TCP and telnet ports: the read throughput of CTelnetPort::Get against CTcpPort::Get, and the
// frame assembler over a CTcpPort (one byte per Get) on 20 KB packets, each against plain host
// sockets reading the same bytes off the same loopback connection. Run with
// --benchmark_enable_random_interleaving=true so that the cases take turns.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/values/bxppacket.h"
#include "base/ports/tcpport.h"
#include "base/ports/telnetport.h"

namespace {

// 8 << 20 is 8,388,608 bytes per round.
constexpr size_t kStream = 8 << 20;  // bytes per round of the throughput cases

// A loopback connection: the sending end a host socket, the receiving end either a TSocket or a
// host socket. The sender writes `bytes` once per round, when asked.
class Line {
public:
    // The listener binds port 0, so the kernel picks a free loopback port, which getsockname reads
    // back for the connecting end. The connect comes before the accept. It still completes because
    // the listen backlog of 1 queues the connection, and the accept then returns the sending end.
    explicit Line(bool station) {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 1);
        socklen_t len = sizeof a;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        if (station) {
            socket_.Connect(L"127.0.0.1", ntohs(a.sin_port), TCPSocket);
        } else {
            plain_ = ::socket(AF_INET, SOCK_STREAM, 0);
            ::connect(plain_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        sender_ = ::accept(l, nullptr, nullptr);
        ::close(l);
    }
    ~Line() {
        ::close(sender_);
        // plain_ stays -1 on the station line, so only a host socket that was opened here is
        // closed.
        if (plain_ >= 0) ::close(plain_);
    }
    // Send returns at once, so the sender writes while the caller reads. The detached thread holds
    // bytes by reference, which is why every caller passes a static vector that outlives it. A
    // failed or closed send ends the thread quietly, and MSG_NOSIGNAL keeps a closed reader from
    // raising SIGPIPE.
    void Send(const std::vector<char>& bytes) {
        std::thread([this, &bytes] {
            size_t at = 0;
            while (at < bytes.size()) {
                const ssize_t n = ::send(sender_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                if (n <= 0) return;
                at += static_cast<size_t>(n);
            }
        }).detach();
    }
    // The plain reference: reads n bytes in large pieces.
    bool PlainRead(size_t n) {
        // The bytes are read and thrown away, in pieces of up to 64 KB.
        static char buf[65536];
        while (n > 0) {
            const ssize_t r = ::recv(plain_, buf, std::min(n, sizeof buf), 0);
            if (r <= 0) return false;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    TSocket& Socket() { return socket_; }

private:
    TSocket socket_{INVALID_SOCKET};
    int plain_ = -1;
    int sender_ = -1;
};

std::vector<char> Stream() {
    std::vector<char> s(kStream);
    // Every byte is a lowercase letter. Index 27, for example, gives 'a' + 1, which is 'b'.
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);  // no 255: nothing doubled
    return s;
}

// Port is either CTcpPort or CTelnetPort. Each round reads exactly what one Send wrote, in Gets of
// up to 4096 bytes with a 1000 ms timeout. A Get returning zero or less ends the case with an
// error.
template <class Port>
void ReadThroughPort(benchmark::State& state, Port& port, Line& line, const std::vector<char>& bytes) {
    std::vector<char> buf(4096);
    for (auto _ : state) {
        line.Send(bytes);
        size_t got = 0;
        while (got < bytes.size()) {
            const int n = port.Get(buf.data(), static_cast<int>(buf.size()), 1000);
            if (n <= 0) {
                state.SkipWithError("the stream stopped");
                return;
            }
            got += static_cast<size_t>(n);
        }
    }
    // Each iteration counts as one full stream of 8 MB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_TcpPortGet(benchmark::State& state) {
    static const std::vector<char> bytes = Stream();
    Line line(true);
    CTcpPort port(line.Socket());
    port.OpenComm();
    ReadThroughPort(state, port, line, bytes);
}

void BM_TelnetPortGet(benchmark::State& state) {
    static const std::vector<char> bytes = Stream();
    Line line(true);
    CTelnetPort port(line.Socket());
    port.SetNegotiate(false);
    port.SetTelnetMode();
    port.OpenComm();
    ReadThroughPort(state, port, line, bytes);
}

void BM_PlainRecv(benchmark::State& state) {
    static const std::vector<char> bytes = Stream();
    Line line(false);
    for (auto _ : state) {
        line.Send(bytes);
        if (!line.PlainRead(bytes.size())) state.SkipWithError("the stream stopped");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Ten frames of 20 KB packets a round.
std::vector<char> Frames(size_t& frameLength) {
    TBXPData data;
    std::vector<char> body(20000);
    // The pattern repeats every 256 bytes. Index 112, for example, gives 784 mod 256, which is
    // 0x10.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);  // 0x10 bytes doubled
    data.Write(TProtoOpcode::FileData);
    data.Write(body.data(), static_cast<int>(body.size()));
    TBXPPacket packet;
    packet.Write(L"STATION", L"PC", 1, data);
    const TData frame = packet.Get();
    frameLength = static_cast<size_t>(frame.GetLength());
    std::vector<char> out;
    // Ten copies of the same frame are laid back to back, so a round holds exactly ten frames.
    for (int i = 0; i < 10; ++i) out.insert(out.end(), frame(), frame() + frame.GetLength());
    return out;
}

void BM_FrameAssemblerOverTcpPort(benchmark::State& state) {
    size_t frameLength = 0;
    // The static vector is built on the first call only and outlives every detached sender thread.
    static const std::vector<char> bytes = Frames(frameLength);
    Line line(true);
    CTcpPort port(line.Socket());
    port.OpenComm();
    TBXPPacket packet;
    for (auto _ : state) {
        line.Send(bytes);
        // Each Read has to assemble one whole frame within 2000 ms. Ten Reads take in the ten
        // frames of the round.
        for (int i = 0; i < 10; ++i)
            if (!port.Read(packet, 2000)) {
                state.SkipWithError("no frame");
                return;
            }
    }
    state.SetItemsProcessed(state.iterations() * 10);  // frames
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_FramesPlainRecv(benchmark::State& state) {
    size_t frameLength = 0;
    static const std::vector<char> bytes = Frames(frameLength);
    Line line(false);
    for (auto _ : state) {
        line.Send(bytes);
        if (!line.PlainRead(bytes.size())) state.SkipWithError("the stream stopped");
    }
    state.SetItemsProcessed(state.iterations() * 10);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Wall time is used because each round waits on the sender thread and the socket, and the reading
// thread's CPU time would miss that wait.
BENCHMARK(BM_TcpPortGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_TelnetPortGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_PlainRecv)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_FrameAssemblerOverTcpPort)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_FramesPlainRecv)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);

}  // namespace
