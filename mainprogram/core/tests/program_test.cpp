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
#include <memory>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/services/report.h"
#include "platform/files/root.h"
#include "platform/kernel/dialog.h"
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
// keeps every byte sent to it, and acknowledges ComRestart, ComOpen and ComLock as the remote
// program does (the program tells it of its ports and opens COM1 through it as it shuts down, and
// would wait a minute for the answers).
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
    // The readers end before the bytes they append to go: their connections are shut.
    ~ReportSink() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
        for (const int c : m_connections) ::shutdown(c, SHUT_RDWR);
        for (std::thread& t : m_readers) t.join();
        for (const int c : m_connections) ::close(c);
    }
    bool Ok() const { return m_ok; }
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> g(m_lock);
        return m_bytes.find(text) != std::string::npos;
    }

private:
    void Serve() {
        while (!m_stop) {
            const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            m_connections.push_back(c);
            m_readers.emplace_back([this, c] {
                char buffer[4096];
                std::string fields;  // the fields not yet whole: opcode, length (low byte first), data
                for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;) {
                    {
                        std::lock_guard<std::mutex> g(m_lock);
                        m_bytes.append(buffer, static_cast<size_t>(n));
                    }
                    fields.append(buffer, static_cast<size_t>(n));
                    while (fields.size() >= 3) {
                        const size_t length = static_cast<uint8_t>(fields[1]) | size_t(static_cast<uint8_t>(fields[2])) << 8;
                        if (fields.size() < 3 + length) break;
                        const uint8_t opcode = static_cast<uint8_t>(fields[0]);
                        if (opcode == kComRestart || opcode == kComOpen || opcode == kComLock) {
                            const char answer[] = {kAck, 1, 0, static_cast<char>(opcode)};
                            [[maybe_unused]] const ssize_t w = ::write(c, answer, sizeof answer);
                        }
                        fields.erase(0, 3 + length);
                    }
                }
            });
        }
    }
    static constexpr char kAck = 0;
    static constexpr uint8_t kComOpen = 82, kComLock = 84, kComRestart = 125;
    int m_listen = -1;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<int> m_connections;     // the accepting thread's, until it is joined
    std::vector<std::thread> m_readers;
    std::mutex m_lock;
    std::string m_bytes;
};

// Ends the program when the test leaves early (nothing before it started).
struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid > 0 && ::kill(pid, 0) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The program on the test's root with /DEBUG, its report lines in the sink, running once its
// window has opened and it has said "Zavo init".
class Program : public testing::Test {
protected:
    void SetUp() override {
        m_offset = testsupport::ChoosePortOffset(REMOTE_PORT);
        ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
        remote = std::make_unique<ReportSink>(REMOTE_PORT + m_offset);
        ASSERT_TRUE(remote->Ok());
        input = StationStateDir() + "/input";
        pid = Start("/DEBUG");
        ASSERT_GT(pid, 0);
        reaper.pid = pid;
        ASSERT_TRUE(Within(60, [&] { return WindowOpen(); })) << "the window did not open";
        ASSERT_TRUE(Within(60, [&] { return remote->Has("Zavo init"); }));
    }
    bool WindowOpen() const {
        struct stat st;
        return ::stat(input.c_str(), &st) == 0;
    }

    int m_offset = 0;
    std::unique_ptr<ReportSink> remote;
    std::string input;
    pid_t pid = 0;
    Reaper reaper{0};
};

}  // namespace

// A second copy on the same root ends at once with its warning and leaves the first running;
// SIGTERM shuts the first down in order.
TEST_F(Program, SecondCopyAbortsAndSigtermShutsDown) {
    const pid_t first = pid;
    const pid_t second = Start("");
    ASSERT_GT(second, 0);
    EXPECT_EQ(0, ExitCode(second, 60));
    EXPECT_TRUE(Within(30, [&] { return remote->Has("Detected previous instance of application. Aborting."); }));
    EXPECT_EQ(0, ::kill(first, 0));
    EXPECT_TRUE(WindowOpen()) << "the second copy touched the first's window";

    ::kill(first, SIGTERM);
    EXPECT_EQ(0, ExitCode(first, 120));
    EXPECT_FALSE(WindowOpen()) << "the window did not close";
}

// "Exit application" of the Diagnostics menu, chosen with keys from another process: the main
// loop ends and the program shuts down in order. The keys queue in the panel: UP wakes it, 'D'
// finds Diagnostics, 'E' its exit, the first RETURN after that ends the warning and the second
// answers the question.
TEST_F(Program, ExitApplicationFromTheDiagnosticsMenuShutsDown) {
    for (const BYTE key : {BYTE(VK_UP), BYTE('D'), BYTE(VK_RETURN), BYTE('E'), BYTE(VK_RETURN), BYTE(VK_RETURN),
                           BYTE(VK_RETURN)})
        keybd_event(key, 0, 0, 0);
    EXPECT_EQ(0, ExitCode(pid, 120));
    EXPECT_TRUE(remote->Has("Zavo terminating."));
    EXPECT_FALSE(WindowOpen()) << "the window did not close";
}
