// Remote in wall time. A driver, not a set of benchmark cases: it starts the built Remote on a root
// of its own under $TMPDIR (a free port offset) and prints
// 1. the time from the program's start to its first discovery answer, less the 5-second pause
//    of its start-up (requests are sent every 10 ms until one is answered);
// 2. its CPU time while idle (no session, nobody talking to it) over ZAVO_BENCH_IDLE_SECONDS
//    (default 60).
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
constexpr int kRemotePort = 52733;
constexpr double kStartPauseSeconds = 5.0;

std::string Request(int replyPort) {
    std::string b = {9, 8, 0};
    const uint32_t values[] = {static_cast<uint32_t>(replyPort), 0x4F56415A};
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

double CpuSeconds(pid_t pid) {
    const double ticks = std::atof(testsupport::ProcStatField(pid, 14).c_str()) +
                         std::atof(testsupport::ProcStatField(pid, 15).c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main() {
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavo-remote-bench-XXXXXX";
    if (!::mkdtemp(root.data())) return 1;
    ::setenv("ZAVO_ROOT", root.c_str(), 1);
    const int offset = testsupport::ChoosePortOffset(kRemotePort);
    if (offset <= 0) return 1;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    socklen_t n = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &n);
    sockaddr_in station = me;
    station.sin_port = htons(static_cast<uint16_t>(kRemotePort + offset));
    const std::string request = Request(ntohs(me.sin_port));

    const auto start = Clock::now();
    testsupport::StationProgram remote(testsupport::BuiltProgram("Remote"), {"/BYPASS"}, 30);
    double answered = -1;
    while (Clock::now() - start < std::chrono::seconds(120)) {
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&station), sizeof station);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) == 1) {
            char buf[512];
            if (::recv(fd, buf, sizeof buf, 0) > 0 && buf[0] == 10) {
                answered = std::chrono::duration<double>(Clock::now() - start).count();
                break;
            }
        }
    }
    ::close(fd);
    if (answered < 0) {
        std::printf("Remote did not answer discovery within 120 s\n");
        return 1;
    }
    std::printf("start to first discovery answer: %.1f ms (%.3f s less the %.0f s pause)\n",
                (answered - kStartPauseSeconds) * 1000.0, answered, kStartPauseSeconds);

    const char* idleText = std::getenv("ZAVO_BENCH_IDLE_SECONDS");
    const int idle = idleText && std::atoi(idleText) > 0 ? std::atoi(idleText) : 60;
    const double before = CpuSeconds(remote.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const double used = CpuSeconds(remote.Pid()) - before;
    std::printf("CPU while idle: %.3f s over %d s (%.3f %%)\n", used, idle, 100.0 * used / idle);
    std::fflush(stdout);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
