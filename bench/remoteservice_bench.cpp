// Remote's service port against the main program's own server, in wall time. A driver, not a set
// of benchmark cases: it boots a station made from demo/ with the launcher (on a root of its own
// under $TMPDIR and a free port offset) and prints
// 1. CurdataReq requests a second through 52733 (Remote relays them to 52734) with 1 and 8
//    connections at once, against the same requests sent straight to 52734: the relay's overhead;
// 2. entries a second of a TimeTagReq retrieval of data.log through 52733, against the same
//    retrieval from 52734.
// Each measurement runs ZAVO_BENCH_SERVICE_SECONDS (default 5).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socketserver.h"
#include "base/values/bxpdata.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
constexpr int kRemotePort = 52733;
constexpr int kBxpPort = 52734;

int EnvSeconds(const char* name, int def) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

bool Exchange(TSocketClient& client, TBXPData& request, TBXPData& reply) {
    TBXPData wrapped;
    wrapped.Write(request);
    return client.Write(wrapped, 10000) && client.Read(reply, 10000);
}

// Requests a second with n connections over the seconds; 0 when a request failed.
double CurdataRate(int port, int connections, int seconds) {
    std::atomic<long> done{0};
    std::atomic<bool> failed{false};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&] {
            TSocketClient client;
            if (client.Connect(L"127.0.0.1", port, TCPSocket) != 0) {
                failed = true;
                return;
            }
            while (Clock::now() < end && !failed) {
                TBXPData request, reply;
                request.Write(TProtoOpcode::CurdataReq);
                if (!Exchange(client, request, reply) || reply.GetFirstOpcode() != TProtoOpcode::Curdata) {
                    failed = true;
                    return;
                }
                ++done;
            }
        });
    }
    for (auto& t : threads) t.join();
    return failed ? 0 : done / static_cast<double>(seconds);
}

// Entries a second of whole TimeTag retrievals of data.log over the seconds.
double RetrievalRate(int port, int seconds, bool relayed) {
    long entries = 0;
    const auto start = Clock::now(), end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        TSocketClient client;
        if (client.Connect(L"127.0.0.1", port, TCPSocket) != 0) return 0;
        TBXPData msg;
        msg.Write(TProtoOpcode::TimeTagReq);
        const unsigned char range[12] = {100, 1, 1, 0, 0, 0, 199, 12, 31, 23, 59, 59};
        msg.Write(range, 12);
        msg.Write(static_cast<unsigned char>(12));
        msg.Write("DATA.LOG");
        for (bool last = false; !last;) {
            TBXPData reply;
            if (!Exchange(client, msg, reply)) return 0;
            TProtoOpcode op;
            int len = 0;
            bool any = false;
            while (reply.Read(op, len)) {
                any = true;
                if (op == TProtoOpcode::TimeTag) ++entries;
                if (op == TProtoOpcode::TimeTagEnd || op == TProtoOpcode::Nak || op == TProtoOpcode::EOT) last = true;
            }
            if (!any) break;
            msg.Clear();
            msg.Write(TProtoOpcode::Ack);
            msg.Write(static_cast<unsigned char>(last ? 6 : 5));
            if (last) {
                // The main program answers the last Ack with EOT; Remote's relay swallows it, so
                // through 52733 nothing comes back.
                TBXPData eot;
                if (relayed) {
                    TBXPData wrapped;
                    wrapped.Write(msg);
                    client.Write(wrapped, 10000);
                } else {
                    Exchange(client, msg, eot);
                }
            }
        }
    }
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    return entries / took;
}

}  // namespace

int main(int, char** argv) {
    const char* chosen = std::getenv("ZAVO_SERVICE_BENCH_DIR");
    if (!chosen) {
        const char* tmp = std::getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavo-service-bench-XXXXXX";
        if (!::mkdtemp(dir.data())) return 1;
        ::setenv("ZAVO_SERVICE_BENCH_DIR", dir.c_str(), 1);
        ::setenv("ZAVO_ROOT", (dir + "/station").c_str(), 1);
        ::execv("/proc/self/exe", argv);
        return 1;
    }
    const std::string root = std::string(chosen) + "/station";
    const int offset = testsupport::ChoosePortOffset(kBxpPort);
    const int seconds = EnvSeconds("ZAVO_BENCH_SERVICE_SECONDS", 5);
    std::string error;
    if (!testsupport::MakeDemoStation(root, error)) {
        std::fprintf(stderr, "cannot make the station: %s\n", error.c_str());
        return 1;
    }
    testsupport::StationLeftovers leftovers;
    testsupport::StationProgram simulator(testsupport::BuiltProgram(testsupport::kDeviceSimProgram),
                                          testsupport::DeviceSimArgs(root));
    testsupport::StationProgram launcher(testsupport::BuiltProgram(testsupport::kLauncherProgram), {}, 120);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    if (!testsupport::PollUntil(deadline, [&] {
            return testsupport::CanConnect(kBxpPort + offset) && testsupport::CanConnect(kRemotePort + offset);
        })) {
        std::printf("the station's servers did not open within 120 s\n");
        return 1;
    }
    // Let the first readings reach data.log.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    for (int connections : {1, 8}) {
        const double direct = CurdataRate(kBxpPort + offset, connections, seconds);
        const double relayed = CurdataRate(kRemotePort + offset, connections, seconds);
        std::printf("CurdataReq, %d connection(s): %.0f a second through 52733, %.0f straight to 52734 (%.0f %%)\n",
                    connections, relayed, direct, direct > 0 ? 100.0 * relayed / direct : 0.0);
    }
    const double direct = RetrievalRate(kBxpPort + offset, seconds, false);
    const double relayed = RetrievalRate(kRemotePort + offset, seconds, true);
    std::printf("TimeTagReq retrieval: %.0f entries a second through 52733, %.0f straight from 52734 (%.0f %%)\n",
                relayed, direct, direct > 0 ? 100.0 * relayed / direct : 0.0);
    return 0;
}
