// The telnet port against real peers: Debian's telnet client and socat as a plain TCP client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ports/telnetport.h"
#include "net_helpers.h"

// Declared here so Child can copy the process environment, minus TERM, for the spawned program.
extern char** environ;

using namespace nettest;

namespace {

// A program with its standard input and output on pipes.
struct Child {
    // Stays -1 when the spawn fails; the destructor then neither signals nor waits, and each test
    // checks pid > 0 before going on.
    pid_t pid = -1;
    int in = -1;   // its standard input
    int out = -1;  // its standard output (and errors)

    // Both pipes are made close-on-exec so the parent's ends never reach the child; the dup2
    // actions put the child's ends on descriptors 0, 1 and 2, and dup2 clears close-on-exec on
    // those. Afterwards the parent closes the child's ends, so the read end sees end of file once
    // the child exits.
    Child(std::vector<std::string> args, const std::string& term) {
        int toChild[2], fromChild[2];
        EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 2);
        std::vector<std::string> env;
        // rfind at position 0 matches only a prefix, so every TERM= entry is dropped and the one
        // pushed next is the only TERM the child sees.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("TERM=", 0) != 0) env.emplace_back(*e);
        env.push_back("TERM=" + term);
        std::vector<char*> argv, envp;
        // argv and envp point into the strings of args and env, which live until the constructor
        // returns and so outlive the posix_spawnp call.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    // Standard input is closed first, so a child reading it sees end of input; SIGTERM and waitpid
    // then reap it before the output pipe is closed.
    ~Child() {
        if (in >= 0) ::close(in);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
    // A short write fails the expectation; the whole string is expected to go out in one call.
    void Write(const std::string& s) const { EXPECT_EQ(::write(in, s.data(), s.size()), ssize_t(s.size())); }
    // Its output until it holds part; real time, generously bounded.
    std::string ReadUntil(const std::string& part, int ms = 20000) {
        // Returns everything read, which may run past part, or may lack it if a poll times out or
        // read reports end or error. ms bounds each wait, not the total.
        std::string seen;
        while (seen.find(part) == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) break;
            char buf[256];
            const ssize_t r = ::read(out, buf, sizeof buf);
            if (r <= 0) break;
            seen.append(buf, static_cast<size_t>(r));
        }
        return seen;
    }
};

// Waits up to 20 seconds for a pending connection; a select result other than 1 (timeout or error)
// gives INVALID_SOCKET without calling accept.
SOCKET AcceptOne(SOCKET listener) {
    WSFDSET set;
    WsFdZero(set);
    WsFdSet(listener, set);
    timeval tv{20, 0};
    if (winsock::select(0, &set, nullptr, nullptr, &tv) != 1) return INVALID_SOCKET;
    return winsock::accept(listener, nullptr, nullptr);
}

TEST(TelnetPeers, DebianTelnetClientNegotiatesAndTalksBothWays) {
    if (::access("/usr/bin/telnet", X_OK) != 0) GTEST_SKIP() << "telnet is not installed";
    SOCKET l = Listener();
    Child telnet({"telnet", "127.0.0.1", std::to_string(LocalPort(l))}, "VT100");
    ASSERT_GT(telnet.pid, 0);
    TSocket conn(AcceptOne(l));
    closesocket(l);
    ASSERT_NE(conn.GetSocket(), INVALID_SOCKET);

    CTelnetPort port(conn);
    ASSERT_TRUE(port.OpenComm());
    EXPECT_TRUE(port.IsTelnet());
    EXPECT_FALSE(port.IsRaw());
    // A list of NUL-terminated names closed by an extra NUL; the expected 1 is the index of VT100,
    // the TERM given to the client.
    char types[] = "ANSI\0VT100\0";
    EXPECT_EQ(port.SetTerminalType(types), 1);

    ASSERT_TRUE(port.PutStr("hello from the station\r\n"));
    EXPECT_NE(telnet.ReadUntil("hello from the station").find("hello from the station"), std::string::npos);

    telnet.Write("dir\n");
    CString line;
    // Up to five calls, stopping at the first that fills line; the line comes back without its
    // ending.
    for (int i = 0; i < 5 && line.IsEmpty(); ++i) port.LineInput(line, 5000, 0);
    EXPECT_EQ(line, CString(L"dir"));
}

TEST(TelnetPeers, SocatAsPlainClientIsServedRaw) {
    if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
    SOCKET l = Listener();
    Child socat({"socat", "-", "TCP:127.0.0.1:" + std::to_string(LocalPort(l))}, "dumb");
    ASSERT_GT(socat.pid, 0);
    socat.Write("plain\n");
    TSocket conn(AcceptOne(l));
    closesocket(l);
    ASSERT_NE(conn.GetSocket(), INVALID_SOCKET);
    // Polls up to 500 times until all six bytes of "plain\n" are pending, so the client has spoken
    // before OpenComm looks.
    for (int i = 0; i < 500 && conn.GetInputCount(10) < 6; ++i) {
    }

    CTelnetPort port(conn);
    ASSERT_TRUE(port.OpenComm());
    EXPECT_TRUE(port.IsRaw());
    char buf[16] = {};
    EXPECT_EQ(port.Get(buf, 6, 1000), 6);
    EXPECT_EQ(std::string(buf, 6), "plain\n");
    // socat shows the probe and then our bytes as they are, 255 not doubled.
    ASSERT_TRUE(port.PutStr("\xff" "back\n"));
    const std::string seen = socat.ReadUntil("back\n");
    // Only the three-byte offer and then the data arrive: socat sends no answer, so the port stays
    // raw.
    EXPECT_EQ(seen, std::string("\xff\xfb\x03\xff" "back\n"));
}

}  // namespace
