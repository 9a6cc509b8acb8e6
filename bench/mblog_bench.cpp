// bench-links: Modbus Pentar Logger Station
// The Modbus slave's two ways into the logs and files, on the host's clock.
//   - Log access reads (function 3 at register 2001) over a "BXP.LOG" of 100,000 sensor entries:
//     each request validates the baseline and moves the cursor to the entry after the last one
//     read; with a baseline at the log's first entry every request jumps back to it and forward
//     again. The reference is the cursor's own MoveNext with the same sensor read, the rate at
//     which the log can be walked at all.
//   - GF of a 10 MB file over loopback TCP, fetched whole in 200-byte and in 60 KB slices, with
//     a warm page cache and with a cold one (posix_fadvise DONTNEED on the file before each
//     pass). The reference is a plain loopback server that answers the same slice requests with
//     the same bytes read from the same file, without Modbus.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 to interleave
// the cases.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/values/ttime.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "modbus/mbparser.h"
#include "modbus/mbserver.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "setup/sensordata.h"

#include "benchroot.h"

namespace {

constexpr int kEntries = 100000;
constexpr int kFileBytes = 10 * 1024 * 1024;

// The log, made once: a reading a minute of sensors 101 to 200.
CLogDesc* Log() {
    static CLogDesc* log = [] {
        auto* d = new CLogDesc(CString(L"\\Flash Disk\\BXP.LOG"), 16 * 1024 * 1024, false, false);
        if (!Pentar.CreateLog(d)) return static_cast<CLogDesc*>(nullptr);
        const int64_t start = TTime(2026, 1, 1, 0, 0, 0, 0).GetTicks();
        for (int i = 0; i < kEntries; ++i) {
            CSensorData r;
            r.m_TimeStamp = TTime(start + 60000LL * i);
            r.m_Value = 0.25 * i;
            r.m_Units = L"m";
            r.m_Quality = 0;
            CString name;
            name.Format(L"%d", 101 + i % 100);
            d->AppendSensor(name, r);
        }
        d->SaveState();
        return d;
    }();
    return log;
}

std::string HostPath(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

const std::string& BigFile() {
    static const std::string path = [] {
        const std::string p = HostPath(L"\\Flash Disk\\big.bin");
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::vector<char> block(65536);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7);
        for (int n = 0; n < kFileBytes; n += static_cast<int>(block.size())) std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
        return p;
    }();
    return path;
}

void DropCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// ---- log access ----

// arg: 1 = a baseline at the first entry.
void BM_LogAccessReads(benchmark::State& state) {
    if (!Log()) {
        state.SkipWithError("no log");
        return;
    }
    TMBParser parser;
    parser.SetLogStateID(L"Bench");
    TMBPDU reply;
    TMBPDU read;
    read.AddUINT8(3);
    read.AddUINT16(2000);
    read.AddUINT16(11);
    TMBPDU rewind;
    rewind.AddUINT8(6);
    rewind.AddUINT16(2000);
    rewind.AddUINT16(0);
    parser.Parse(rewind, reply);
    if (state.range(0)) {
        parser.Parse(read, reply);
        TMBPDU ack;
        ack.AddUINT8(16);
        ack.AddUINT16(2001);
        ack.AddUINT16(7);
        ack.AddUINT8(14);
        for (int w : {0, 0, 0, 2026, 1, 1, 101}) ack.AddUINT16(static_cast<unsigned short>(w));
        parser.Parse(ack, reply);
        if (reply.GetFunction() != 16) {
            state.SkipWithError("acknowledgement refused");
            return;
        }
    }
    int64_t entries = 0;
    for (auto _ : state) {
        reply.Empty();
        parser.Parse(read, reply);
        if (reply.GetLength() != 24) {
            state.SkipWithError("bad reply");
            return;
        }
        // Past the newest entry: from the baseline again (not timed apart: rare).
        if (reply.GetUINT16(4) == 0) parser.Parse(rewind, reply);
        ++entries;
    }
    state.SetItemsProcessed(entries);
    DeleteFile(L"\\Flash Disk\\MBPentarBench.dat");
}

void BM_CursorMoveNext(benchmark::State& state) {
    if (!Log()) {
        state.SkipWithError("no log");
        return;
    }
    LOGCURSOR cursor(Log()->GetLog());
    cursor.GotoTop();
    wchar_t name[LOG_NAME_CHARS], units[LOG_NAME_CHARS], value[LOG_TEXT_CHARS];
    int64_t entries = 0;
    for (auto _ : state) {
        LONGLONG t = 0;
        BYTE q = 0;
        if (!cursor.IsNote() && !cursor.IsRecord()) cursor.ReadSensor(t, name, units, q, value);
        benchmark::DoNotOptimize(t);
        if (!cursor.MoveNext()) cursor.GotoTop();
        ++entries;
    }
    state.SetItemsProcessed(entries);
}

// ---- GF against a plain loopback server ----

int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool ReadAll(int fd, char* p, size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Fetches the file whole through GF slices; the bytes received.
int64_t FetchByGF(int fd, int slice) {
    int64_t offset = 0;
    uint16_t tid = 0;
    std::vector<char> body(70000);
    while (offset < kFileBytes) {
        char pdu[64];
        const int n = std::snprintf(pdu, sizeof pdu, "AGF,big.bin,%lld,%d", static_cast<long long>(offset), slice);
        pdu[0] = 65;
        const char head[7] = {char(tid >> 8), char(tid & 0xFF), 0, 0, char((n + 1) >> 8), char((n + 1) & 0xFF), 1};
        ++tid;
        if (!WriteAll(fd, head, 7) || !WriteAll(fd, pdu, static_cast<size_t>(n))) return -1;
        char reply[7];
        if (!ReadAll(fd, reply, 7)) return -1;
        const int length = (static_cast<unsigned char>(reply[4]) << 8) | static_cast<unsigned char>(reply[5]);
        if (length < 2 || !ReadAll(fd, body.data(), static_cast<size_t>(length - 1))) return -1;
        body[static_cast<size_t>(length - 1)] = 0;
        int status = -1, size = 0, off = 0, count = 0;
        if (std::sscanf(body.data() + 1, "GFR,%d,%d,%d,%d,", &status, &size, &off, &count) != 4 || status != 0 ||
            count <= 0)
            return -1;
        offset += count;
    }
    return offset;
}

void BM_GetFile(benchmark::State& state) {
    const std::string& path = BigFile();
    const int slice = static_cast<int>(state.range(0));
    TMBTcpServer server;
    server.m_Enable = true;
    server.m_EnableLAN = false;
    server.m_Port = 0;
    if (!server.Start()) {
        state.SkipWithError("server did not start");
        return;
    }
    const int fd = Connect(server.GetPort());
    int64_t bytes = 0;
    for (auto _ : state) {
        if (state.range(1)) {
            state.PauseTiming();
            DropCache(path);
            state.ResumeTiming();
        }
        const int64_t got = FetchByGF(fd, slice);
        if (got != kFileBytes) {
            state.SkipWithError("transfer failed");
            break;
        }
        bytes += got;
    }
    close(fd);
    server.Stop();
    state.SetBytesProcessed(bytes);
}

// The reference: a request of offset and count, answered by the bytes read from the file.
class PlainServer {
public:
    explicit PlainServer(const std::string& path) : file_(::open(path.c_str(), O_RDONLY)) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 1);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            std::vector<char> buf(70000);
            for (;;) {
                int64_t req[2];
                if (!ReadAll(fd, reinterpret_cast<char*>(req), sizeof req)) break;
                const ssize_t n = pread(file_, buf.data() + 4, static_cast<size_t>(req[1]), req[0]);
                const int32_t count = n < 0 ? 0 : static_cast<int32_t>(n);
                std::memcpy(buf.data(), &count, 4);
                if (!WriteAll(fd, buf.data(), 4 + static_cast<size_t>(count))) break;
            }
            close(fd);
        });
    }
    ~PlainServer() {
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
        close(file_);
    }
    int port = 0;

private:
    int file_;
    int listen_ = -1;
    std::thread thread_;
};

void BM_PlainLoopback(benchmark::State& state) {
    const std::string& path = BigFile();
    const int slice = static_cast<int>(state.range(0));
    PlainServer plain(path);
    const int fd = Connect(plain.port);
    std::vector<char> body(70000);
    int64_t bytes = 0;
    for (auto _ : state) {
        if (state.range(1)) {
            state.PauseTiming();
            DropCache(path);
            state.ResumeTiming();
        }
        int64_t offset = 0;
        while (offset < kFileBytes) {
            const int64_t req[2] = {offset, std::min<int64_t>(slice, kFileBytes - offset)};
            int32_t count = 0;
            if (!WriteAll(fd, reinterpret_cast<const char*>(req), sizeof req) ||
                !ReadAll(fd, reinterpret_cast<char*>(&count), 4) || count <= 0 ||
                !ReadAll(fd, body.data(), static_cast<size_t>(count))) {
                state.SkipWithError("transfer failed");
                close(fd);
                return;
            }
            offset += count;
        }
        bytes += offset;
    }
    close(fd);
    state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_LogAccessReads)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_CursorMoveNext)->UseRealTime();
BENCHMARK(BM_GetFile)->ArgsProduct({{200, 61440}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoopback)->ArgsProduct({{200, 61440}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
