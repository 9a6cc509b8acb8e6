// Test support: SNTP servers for the time service's tests. Header only; include it as
// "testsupport/sntp.h".
//   SntpServer   our own, on a loopback port the system chooses: answers each request (as a
//                stratum-2 server whose clock is the host's plus an offset), or stays silent, or
//                answers wrongly, as the test sets; counts the requests.
//   Chronyd      chrony's server ("chronyd -d -x", its clock control off) on a free loopback
//                port, "local stratum 8"; Ready() once it answers.
// Waits here are in real time (the peers are real), bounded and generous.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/registry.h"
#include "platform/text/errors.h"
#include "platform/net/timesvc.h"

extern char** environ;

namespace testsupport {

// The host's clock as an NTP timestamp.
inline uint64_t HostNtpNow(int64_t offsetMs = 0) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t ms = int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000 + offsetMs;
    const uint64_t seconds = static_cast<uint64_t>(ms / 1000 + 2208988800LL);
    const uint64_t fraction = (static_cast<uint64_t>(ms % 1000) << 32) / 1000;
    return (seconds << 32) | fraction;
}

// The host's clock in ms since 1601 (the station's time count).
inline int64_t HostMs1601() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t{ts.tv_sec} + 11644473600LL) * 1000 + ts.tv_nsec / 1000000;
}

inline void PutBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v & 0xFF);
}

// A loopback UDP port that nothing listens on (bound, read and let go).
inline int ClosedUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The time service's server list and a number value, in the station's registry.
inline bool SetTimeServers(const std::vector<std::string>& servers) {
    std::wstring data;
    for (const std::string& s : servers) data += std::wstring(s.begin(), s.end()) + L'\0';
    data += L'\0';
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, timesvc::kKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
    const bool ok = RegSetValueEx(key, L"server", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size() * sizeof(wchar_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

inline bool SetTimeServiceValue(const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, timesvc::kKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
    const bool ok =
        RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

class SntpServer {
public:
    enum Mode { Answer, Silent, WrongOrigin, ClientMode };

    SntpServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] { Serve(); });
    }
    ~SntpServer() {
        const char c = 0;
        (void)!::write(stop_[1], &c, 1);
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    void SetMode(Mode m) { mode_ = m; }
    // The server's clock: the host's plus this.
    void SetOffsetMs(int64_t ms) { offsetMs_ = ms; }
    int Requests() const { return requests_; }
    // Waits (real time, up to 20 s) until the server has had n requests.
    bool WaitRequests(int n) const {
        for (int i = 0; i < 20000 && requests_ < n; ++i) ::usleep(1000);
        return requests_ >= n;
    }

private:
    void Serve() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            uint8_t in[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 48) continue;
            // Counted before the answer goes out: whoever has the answer sees the count.
            requests_.fetch_add(1);
            const Mode mode = mode_;
            if (mode != Silent) {
                uint8_t out[48] = {};
                out[0] = static_cast<uint8_t>((4 << 3) | (mode == ClientMode ? 3 : 4));
                out[1] = 2;
                std::memcpy(out + 24, in + 40, 8);
                if (mode == WrongOrigin) out[31] ^= 1;
                const uint64_t now = HostNtpNow(offsetMs_);
                PutBe64(out + 16, now);
                PutBe64(out + 32, now);
                PutBe64(out + 40, now);
                ::sendto(fd_, out, sizeof out, 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::atomic<Mode> mode_{Answer};
    std::atomic<int64_t> offsetMs_{0};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// chrony's server; Available() is false when chronyd is not installed.
class Chronyd {
public:
    static bool Available() { return ::access("/usr/sbin/chronyd", X_OK) == 0; }

    explicit Chronyd(const std::string& dir) {
        port_ = ClosedUdpPort();
        const std::string conf = dir + "/chrony.conf";
        if (std::FILE* f = std::fopen(conf.c_str(), "w")) {
            std::fprintf(f,
                         "port %d\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                         "pidfile %s/chronyd.pid\n",
                         port_, dir.c_str());
            std::fclose(f);
        }
        const std::string log = dir + "/chronyd.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {"/usr/sbin/chronyd", "-d", "-x", "-f", conf.c_str(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Chronyd() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Asks until chrony answers (up to 20 s real time).
    bool Ready() const {
        if (pid_ <= 0) return false;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        bool ok = false;
        for (int i = 0; i < 100 && !ok; ++i) {
            uint8_t out[48] = {};
            out[0] = (4 << 3) | 3;
            PutBe64(out + 40, HostNtpNow());
            ::send(fd, out, sizeof out, 0);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) == 1) {
                uint8_t in[512];
                ok = ::recv(fd, in, sizeof in, 0) >= 48;
            }
            if (!ok) ::usleep(50000);  // not listening yet: the refusal comes at once
        }
        ::close(fd);
        return ok;
    }

private:
    int port_ = 0;
    pid_t pid_ = 0;
};

}  // namespace testsupport
