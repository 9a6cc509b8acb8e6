// Test support: the test suite's PC-side client (testsupport/bxpclient.py) as a process that runs
// a test's Python statements step by step against a station port, and the same script as a peer
// station that the station sends to. Header only; include it as "testsupport/bxpclient.h".
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/buildtree.h"

extern char** environ;

namespace testsupport {

inline std::string ClientScript() { return (SourceDir() / "testsupport" / "bxpclient.py").string(); }

// python3 bxpclient.py --run PORT [BIND], with pipes both ways; the client connects from the
// address bind when one is given.
class ClientProcess {
public:
    explicit ClientProcess(int port, const std::string& bind = std::string()) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const std::string script = ClientScript(), portText = std::to_string(port);
        const char* argv[] = {"python3", "-u", script.c_str(), "--run", portText.c_str(),
                              bind.empty() ? nullptr : bind.c_str(), nullptr};
        if (posix_spawnp(&m_pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_to = ::fdopen(in[1], "w");
        m_from = ::fdopen(out[0], "r");
    }
    ~ClientProcess() {
        if (m_to) std::fclose(m_to);
        if (m_from) std::fclose(m_from);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    ClientProcess(const ClientProcess&) = delete;
    ClientProcess& operator=(const ClientProcess&) = delete;

    // "" when the statements ran; otherwise what went wrong.
    std::string Run(const std::string& code) {
        if (m_pid <= 0 || !m_to || !m_from) return "no client process";
        std::fprintf(m_to, "%zu\n", code.size());
        std::fwrite(code.data(), 1, code.size(), m_to);
        std::fflush(m_to);
        char line[64] = {};
        if (!std::fgets(line, sizeof line, m_from)) return "the client ended";
        if (std::string(line) == "OK\n") return "";
        size_t n = 0;
        std::sscanf(line, "ERR %zu", &n);
        std::string err(n, '\0');
        if (n) err.resize(std::fread(err.data(), 1, n, m_from));
        return err.empty() ? std::string(line) : err;
    }

private:
    pid_t m_pid = -1;
    FILE* m_to = nullptr;
    FILE* m_from = nullptr;
};

// python3 bxpclient.py --peer ARGS...: a peer station's telnet port on a loopback port (see Peer in
// the script for the arguments: the answer per packet, ValueReq values, a login). It ends with
// the object.
class PeerProcess {
public:
    struct Packet {
        int connection = 0;
        std::string dest, src;
        unsigned seq = 0;
        std::string fields;  // the packet's fields as bytes
    };

    explicit PeerProcess(const std::vector<std::string>& args = {}) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string script = ClientScript();
        std::vector<const char*> argv = {"python3", "-u", script.c_str(), "--peer"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        if (posix_spawnp(&m_pid, "python3", &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_fd = out[0];
        std::string line;
        if (ReadLine(line, 20000) && line.rfind("PORT ", 0) == 0) m_port = std::stoi(line.substr(5));
    }
    ~PeerProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_fd >= 0) ::close(m_fd);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // 0 when the peer did not start.
    int Port() const { return m_port; }
    // The packets received so far, after waiting up to ms (real time) for at least count.
    std::vector<Packet> Packets(size_t count = 0, int ms = 20000) {
        std::string line;
        while (m_packets.size() < count && ReadLine(line, ms)) Take(line);
        while (ReadLine(line, 0)) Take(line);
        return m_packets;
    }

private:
    bool ReadLine(std::string& line, int ms) {
        for (;;) {
            const size_t nl = m_buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return true;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (m_fd < 0 || ::poll(&p, 1, ms) != 1) return false;
            char buf[4096];
            const ssize_t r = ::read(m_fd, buf, sizeof buf);
            if (r <= 0) return false;
            m_buffer.append(buf, static_cast<size_t>(r));
        }
    }
    void Take(const std::string& line) {
        std::istringstream in(line);
        std::string word, hex;
        Packet p;
        if (!(in >> word >> p.connection >> p.dest >> p.src >> p.seq >> hex) || word != "PACKET") return;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) p.fields += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        m_packets.push_back(p);
    }

    pid_t m_pid = -1;
    int m_fd = -1;
    int m_port = 0;
    std::string m_buffer;
    std::vector<Packet> m_packets;
};

}  // namespace testsupport
