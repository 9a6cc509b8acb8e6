// Zip and FTP throughput against the tools a user would reach for: deflate at level 8 against
// `zip -8`, streaming unzip against `unzip -p`, and an FTP download against curl from the same
// pyftpdlib server. Wall time; each case runs alternately with its reference on the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/transfer/ftp.h"
#include "base/tests/peer_helpers.h"
#include "base/tests/zip_helpers.h"
#include "platform/files/boardpath.h"

namespace {

constexpr size_t kBytes = 16u << 20;

class CountZip : public TZip {
public:
    explicit CountZip(const std::string& data) : m_Data(data) {}
    size_t out = 0;
    unsigned long Run() { return Add(L"data.txt", m_Data.data(), DWORD(m_Data.size())) | Close(); }

protected:
    unsigned long User_WriteFile(const void*, DWORD length) override {
        out += length;
        return 1;
    }

private:
    const std::string& m_Data;
};

class CountUnzip : public TUnzip {
public:
    size_t out = 0;

protected:
    bool User_CreateDirectory(const CString&, SECURITY_ATTRIBUTES*) override { return true; }
    bool User_CreateFile(const CString&, DWORD) override { return true; }
    bool User_WriteFile(const void*, DWORD length) override {
        out += length;
        return true;
    }
    bool User_SetFileTime(const FILETIME&, const FILETIME&, const FILETIME&) override { return true; }
    bool User_CloseFile() override { return true; }
};

struct Fixture {
    std::string dir, data, zip;
    pid_t server = -1;
    int port = 0;
    Fixture() {
        char tmpl[] = "/tmp/zavo-zipbench-XXXXXX";
        dir = mkdtemp(tmpl);
        data = ziptest::Pattern(kBytes, 42);
        std::ofstream(dir + "/data.txt", std::ios::binary) << data;
        Sh("zip -q -8 data.zip data.txt");
        std::ifstream f(dir + "/data.zip", std::ios::binary);
        zip.assign(std::istreambuf_iterator<char>(f), {});
        StartServer();
    }
    ~Fixture() {
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        Sh("cd / && rm -rf '" + dir + "'");
    }
    int Sh(const std::string& cmd) const {
        const std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
        return std::system(full.c_str());
    }
    void StartServer() { port = peers::StartFtpServer(dir, "/dev/null", server); }
};

Fixture& F() {
    static Fixture f;
    return f;
}

void Deflate(benchmark::State& state) {
    for (auto _ : state) {
        CountZip z(F().data);
        if (z.Run() != 0) state.SkipWithError("zip failed");
        benchmark::DoNotOptimize(z.out);
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void DeflateZip8(benchmark::State& state) {
    for (auto _ : state)
        if (F().Sh("zip -q -8 - data.txt") != 0) state.SkipWithError("zip failed");
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void Unzip(benchmark::State& state) {
    for (auto _ : state) {
        CountUnzip u;
        bool more = false, done = false;
        const std::string& zip = F().zip;
        // As a transfer brings it: 1 KiB pieces.
        for (size_t at = 0; at < zip.size() && !done; at += 1024)
            if (u.UnzipBytes(zip.data() + at, DWORD(std::min<size_t>(1024, zip.size() - at)), more, done) != 0)
                state.SkipWithError("unzip failed");
        if (u.out != kBytes) state.SkipWithError("short");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void UnzipP(benchmark::State& state) {
    for (auto _ : state)
        if (F().Sh("unzip -p data.zip") != 0) state.SkipWithError("unzip failed");
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void FtpGet(benchmark::State& state) {
    TFTP ftp(L"127.0.0.1", F().port, L"station", L"secret");
    if (ftp.Connect() != TFTP::Success) state.SkipWithError("no server");
    for (auto _ : state)
        if (ftp.Get(L"data.txt", L"\\ftp.bin", false) != TFTP::Success) state.SkipWithError("get failed");
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void FtpCurl(benchmark::State& state) {
    std::string root;
    MapBoardPath(L"\\curl.bin", root);
    const std::string cmd = "curl -s -o '" + root + "' ftp://station:secret@127.0.0.1:" + std::to_string(F().port) + "/data.txt";
    for (auto _ : state)
        if (F().Sh(cmd) != 0) state.SkipWithError("curl failed");
    state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

// Each case beside its reference, five times over.
const bool registered = [] {
    for (int rep = 0; rep < 5; ++rep) {
        benchmark::RegisterBenchmark("Deflate8/TZip", Deflate)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Deflate8/zip-8", DeflateZip8)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Unzip/TUnzip", Unzip)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Unzip/unzip-p", UnzipP)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("FtpGet/TFTP", FtpGet)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("FtpGet/curl", FtpCurl)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
