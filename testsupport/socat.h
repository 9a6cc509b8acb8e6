// Test support: socat joining two new pseudo-terminals (a real serial peer for the tty
// backend and for programs such as lrzsz), and socat as a raw TCP client. Header only; include
// it as "testsupport/socat.h".
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// The paths of the two ends come from socat's diagnostics.
class SocatPair {
public:
    SocatPair() = default;
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    bool Start() {
        int err[2];
        if (pipe(err) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        // Not the test's output: a socat left behind by a test that died would hold it open, and
        // CTest would wait for its end until the time-out.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        const char* argv[] = {"socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0", nullptr};
        int rc = posix_spawnp(&pid_, "socat", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(err[1]);
        if (rc != 0) {
            close(err[0]);
            pid_ = -1;
            return false;
        }
        std::string text;
        // socat is a host process: its start is bounded in real time, not on the virtual clock.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find("starting data transfer loop") == std::string::npos) {
            pollfd p{err[0], POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            int r = poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            char buf[512];
            ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, size_t(n));
        }
        close(err[0]);
        for (size_t at = 0; (at = text.find("PTY is ", at)) != std::string::npos;) {
            at += 7;
            size_t end = text.find_first_of("\r\n", at);
            paths.push_back(text.substr(at, end - at));
        }
        return paths.size() == 2;
    }
    ~SocatPair() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    std::vector<std::string> paths;

private:
    pid_t pid_ = -1;
};

// socat as a raw TCP client: "socat - TCP:host:port", its standard input and output on pipes.
// The bytes go both ways unchanged (socat knows nothing of telnet). Ended by its id.
class SocatTcp {
public:
    SocatTcp() = default;
    SocatTcp(const SocatTcp&) = delete;
    SocatTcp& operator=(const SocatTcp&) = delete;
    ~SocatTcp() {
        CloseInput();
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }

    bool Start(int port, const std::string& host = "127.0.0.1") {
        int in[2], out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const std::string target = "TCP:" + host + ":" + std::to_string(port);
        const char* argv[] = {"socat", "-", target.c_str(), nullptr};
        const int rc = posix_spawnp(&pid_, "socat", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }
    bool Send(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t w = write(in_, bytes.data() + at, bytes.size() - at);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            at += size_t(w);
        }
        return true;
    }
    // Ends socat's input: it closes the connection's sending side.
    void CloseInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // Reads until the text has come, socat's output ends or the seconds (real time) pass; all
    // that came since the last Take.
    const std::string& ReadUntil(const std::string& text, int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (got_.find(text) == std::string::npos && !ended_) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out_, POLLIN, 0};
            const int r = poll(&p, 1, int(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            char buf[4096];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) {
                ended_ = true;
                break;
            }
            got_.append(buf, size_t(n));
        }
        return got_;
    }
    // Reads until socat's output ends (the connection closed).
    const std::string& ReadToEnd(int seconds = 20) { return ReadUntil(std::string("\0never", 6), seconds); }
    bool Ended() const { return ended_; }
    std::string Take() {
        std::string out;
        out.swap(got_);
        return out;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool ended_ = false;
    std::string got_;
};

}  // namespace testsupport
