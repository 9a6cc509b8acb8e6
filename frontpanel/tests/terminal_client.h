// Test helpers for the terminal server: a raw TCP client on plain host sockets (independent of the
// code under test; no telnet options, whose bytes the server would take as keys), the events the
// sessions queued, and python3-pyte rendering what a terminal would show.
//
//     TFrontPanelHarness panel;
//     TTerminalClient term(panel);          // connected; the login's events drained
//     term.Send("\x16\x06\x0b");            // VT100, full screen, start
//     std::string bytes = term.Take();      // what arrived once the station settled
//     auto screen = RenderTerminal(bytes, "latin-1");   // 25 rows of 80 columns
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/net/socketserver.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "platform/files/root.h"
#include "platform/net/net.h"

// The next queued event without waiting (256 when none); a 2048 logs the panel out at once, as
// the main loop does, so that later reads are not all CANCEL.
inline EDisplayEvents NextEvent() {
    const EDisplayEvents e = dorsel.Read(0);
    if (e == EVENT_DISPLAYTAKEN) dorsel.Logout();
    return e;
}

// Every queued event, in order.
inline std::vector<unsigned> DrainEvents() {
    std::vector<unsigned> events;
    for (EDisplayEvents e; (e = NextEvent()) != TIMEOUT;) events.push_back(e);
    return events;
}

class TTerminalClient {
public:
    // Connects from the given local address (another loopback address stands for a foreign peer)
    // and lets the server log the session in; drainLogin takes the login's 2048 and SET.
    explicit TTerminalClient(TFrontPanelHarness& panel, bool drainLogin = true, const char* from = nullptr)
        : m_Panel(panel) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            EXPECT_EQ(0, ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local));
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(StationPort(FPI_PORT)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bConnected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        EXPECT_TRUE(m_bConnected);
        m_Panel.Settle();
        if (drainLogin) {
            const std::vector<unsigned> login = DrainEvents();
            EXPECT_EQ((std::vector<unsigned>{EVENT_DISPLAYTAKEN, SET}), login);
        }
    }
    ~TTerminalClient() { Close(); }
    TTerminalClient(const TTerminalClient&) = delete;
    TTerminalClient& operator=(const TTerminalClient&) = delete;

    void Send(const std::string& bytes, bool settle = true) {
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (settle) m_Panel.Settle();
    }

    // Everything that has arrived once the station has settled.
    std::string Take() {
        m_Panel.Settle();
        std::string out;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            // The station has settled: what it sent is here, or follows within moments.
            if (::poll(&p, 1, out.empty() ? 50 : 5) != 1) break;
            char buf[65536];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) {
                m_bClosed = true;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        m_All += out;
        return out;
    }

    // The server closed the connection (reads the rest first).
    bool ClosedByServer() {
        Take();
        if (m_bClosed) return true;
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) == 1) {
            char c;
            m_bClosed = ::recv(m_fd, &c, 1, 0) <= 0;
        }
        return m_bClosed;
    }

    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        m_Panel.Settle();
    }

    bool Connected() const { return m_bConnected; }
    // The connection itself, for a peer program that takes it over (lrzsz).
    int Fd() const { return m_fd; }
    // Everything that has arrived since the connection was made.
    const std::string& All() {
        Take();
        return m_All;
    }

private:
    TFrontPanelHarness& m_Panel;
    int m_fd = -1;
    bool m_bConnected = false;
    bool m_bClosed = false;
    std::string m_All;
};

struct TRenderedCell {
    std::string fg, bg;
    bool reverse = false;
};

// What a terminal of 80 columns by 25 rows shows after the bytes, by python3-pyte; the bytes are
// read as encoding ("cp437" for ANSI terminals, "latin-1" for VT100 ones). Each row comes back
// as UTF-8; cells asked for by (row, column), 0-based, come back in cells.
inline std::vector<std::string> RenderTerminal(const std::string& bytes, const char* encoding,
                                               const std::vector<std::pair<int, int>>& ask = {},
                                               std::vector<TRenderedCell>* cells = nullptr) {
    static const char kScript[] =
        "import sys, pyte\n"
        "screen = pyte.Screen(80, 25)\n"
        "stream = pyte.Stream(screen)\n"
        "stream.use_utf8 = False\n"
        "stream.feed(open(sys.argv[2], 'rb').read().decode(sys.argv[1]))\n"
        "for line in screen.display: print(line)\n"
        "for pair in sys.argv[3:]:\n"
        "    y, x = map(int, pair.split(','))\n"
        "    c = screen.buffer[y][x]\n"
        "    print('%s %s %d' % (c.fg, c.bg, c.reverse))\n";
    const std::string dir = StationStateDir();
    const std::string script = dir + "/render.py", input = dir + "/terminal.bin";
    std::ofstream(script, std::ios::binary) << kScript;
    std::ofstream(input, std::ios::binary) << bytes;
    std::string cmd = "/usr/bin/python3 '" + script + "' " + encoding + " '" + input + "'";
    for (auto [y, x] : ask) cmd += " " + std::to_string(y) + "," + std::to_string(x);
    std::vector<std::string> rows;
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) return rows;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    EXPECT_EQ(0, ::pclose(out)) << "python3-pyte renders the terminal (scripts/test installs it)";
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) rows.push_back(text.substr(at, nl - at));
    if (cells) {
        for (size_t i = 25; i < rows.size(); ++i) {
            TRenderedCell c;
            char fg[32] = {}, bg[32] = {};
            int reverse = 0;
            std::sscanf(rows[i].c_str(), "%31s %31s %d", fg, bg, &reverse);
            c.fg = fg;
            c.bg = bg;
            c.reverse = reverse;
            cells->push_back(c);
        }
    }
    if (rows.size() > 25) rows.resize(25);
    return rows;
}

// Columns of a rendered row (UTF-8) from column x, 0-based, n of them.
inline std::string Columns(const std::string& row, int x, int n) {
    std::string out;
    int column = 0;
    for (size_t i = 0; i < row.size();) {
        const unsigned char c = static_cast<unsigned char>(row[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (column >= x && column < x + n) out += row.substr(i, len);
        ++column;
        i += len;
    }
    return out;
}
