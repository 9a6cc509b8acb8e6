// The built program, started as the launcher starts it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/report.h"
#include "platform/files/root.h"
#include "platform/net/net.h"
#include "testsupport/ports.h"

extern char** environ;

namespace {

std::string ProgramPath() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "Zavo";
}

pid_t Start(const std::string& commandLine) {
    const std::string program = ProgramPath();
    std::string arg0 = "\\Windows\\Zavo.exe";
    std::string arg1 = commandLine;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return 0;
    return pid;
}

// Real time: the program runs on the host's clock. Waits up to the bound for the condition.
template <class F>
bool Within(int seconds, F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

int ExitCode(pid_t pid, int seconds) {
    int status = 0;
    pid_t got = 0;
    if (!Within(seconds, [&] { return (got = ::waitpid(pid, &status, WNOHANG)) == pid; })) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The remote communications program's service port as the programs' report logs meet it:
// keeps every byte sent to it.
class ReportSink {
public:
    explicit ReportSink(int port) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        m_ok = ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_listen, 8) == 0;
        m_thread = std::thread([this] { Serve(); });
    }
    ~ReportSink() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_thread.join();
    }
    bool Ok() const { return m_ok; }
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_bytes.find(text) != std::string::npos;
    }

private:
    void Serve() {
        std::vector<std::thread> readers;
        while (!m_stop) {
            const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            readers.emplace_back([this, c] {
                char buffer[4096];
                for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_bytes.append(buffer, static_cast<size_t>(n));
                }
                ::close(c);
            });
        }
        for (std::thread& t : readers) t.detach();
    }
    int m_listen = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::string m_bytes;
};

}  // namespace

// A second copy on the same root ends at once with its warning and leaves the first running;
// SIGTERM shuts the first down in order.
TEST(Program, SecondCopyAbortsAndSigtermShutsDown) {
    const int offset = testsupport::ChoosePortOffset(REMOTE_PORT);
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    ReportSink remote(REMOTE_PORT + offset);
    ASSERT_TRUE(remote.Ok());
    const std::string input = StationStateDir() + "/input";
    struct stat st;

    const pid_t first = Start("/DEBUG");
    ASSERT_GT(first, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (::kill(pid, 0) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{first};
    ASSERT_TRUE(Within(60, [&] { return ::stat(input.c_str(), &st) == 0; })) << "the first copy's window did not open";
    ASSERT_TRUE(Within(60, [&] { return remote.Has("Zavo init"); }));

    const pid_t second = Start("");
    ASSERT_GT(second, 0);
    EXPECT_EQ(0, ExitCode(second, 60));
    EXPECT_TRUE(Within(30, [&] { return remote.Has("Detected previous instance of application. Aborting."); }));
    EXPECT_EQ(0, ::kill(first, 0));
    EXPECT_EQ(0, ::stat(input.c_str(), &st)) << "the second copy touched the first's window";

    ::kill(first, SIGTERM);
    EXPECT_EQ(0, ExitCode(first, 120));
    EXPECT_NE(0, ::stat(input.c_str(), &st)) << "the window did not close";
}
