// lrzsz (rz, sb) as the terminal program's YMODEM on a terminal connection of the test: the
// program takes the connection over as its standard input and output, in a fresh folder, and
// the test waits for it in real time while the virtual clock stands (the station's waits end on
// the peer's bytes, not on time).
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class TLrzszPeer {
public:
    TLrzszPeer() {
        char tmpl[] = "/tmp/zavo-lrzsz-XXXXXX";
        if (mkdtemp(tmpl)) m_Dir = tmpl;
    }
    ~TLrzszPeer() {
        if (m_Pid > 0) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        if (::testing::Test::HasFailure()) std::cerr << Read("peer.log");
        if (!m_Dir.empty()) (void)system(("rm -rf '" + m_Dir + "'").c_str());
    }
    TLrzszPeer(const TLrzszPeer&) = delete;
    TLrzszPeer& operator=(const TLrzszPeer&) = delete;

    // Runs the command line (e.g. "rz --ymodem -vv") in the folder on the connection fd; its
    // messages go to peer.log.
    bool Start(int fd, const std::string& command) {
        const std::string line = "cd '" + m_Dir + "' && exec " + command + " 2>peer.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fd, 0);
        posix_spawn_file_actions_adddup2(&fa, fd, 1);
        const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
        const int rc = posix_spawn(&m_Pid, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0;
    }
    // The exit status (-1 when it did not end within the real-time bound). With a pump, it is
    // called every real millisecond meanwhile (to move the virtual clock on for waits that end
    // on time, such as the receiver's wait for a quiet line).
    int Wait(int seconds = 120, const std::function<void()>& pump = nullptr) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
                m_Pid = -1;
                        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (pump) pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(pump ? 1 : 10));
        }
        return -1;
    }
    // Interrupts the program (lrzsz cancels the transfer on the line and ends).
    void Interrupt() {
        if (m_Pid > 0) kill(m_Pid, SIGINT);
    }
    // The folder holds a file of that name.
    bool Has(const std::string& name) const { return ::access((m_Dir + "/" + name).c_str(), F_OK) == 0; }
    // A file of the folder ("" when it is not there).
    std::string Read(const std::string& name) const {
        std::ifstream f(m_Dir + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void Write(const std::string& name, const std::string& data) const {
        std::ofstream f(m_Dir + "/" + name, std::ios::binary);
        f << data;
    }
    // A file received without a size in its header, without the SUB bytes that filled its
    // last block.
    std::string ReadUnpadded(const std::string& name) const {
        std::string s = Read(name);
        while (!s.empty() && s.back() == '\x1a') s.pop_back();
        return s;
    }
    const std::string& Dir() const { return m_Dir; }

private:
    std::string m_Dir;
    pid_t m_Pid = -1;
};

// Reads the connection up to the end of the text (and no further): the bytes after it are the
// peer program's.
inline bool ReadThrough(int fd, const std::string& text) {
    std::string seen;
    while (seen.size() < text.size() || seen.compare(seen.size() - text.size(), text.size(), text) != 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) return false;
        char c;
        if (::recv(fd, &c, 1, 0) != 1) return false;
        seen += c;
    }
    return true;
}
