#include "base/ports/telnetport.h"

#include <algorithm>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/text/strings.h"

namespace {

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr unsigned char OPT_BINARY = 0, OPT_ECHO = 1, OPT_SGA = 3, OPT_TTYPE = 24;
constexpr unsigned char TT_SEND = 1;
constexpr ULONG kAnswerLimit = 1000;
// Clean and pending bytes together above which nothing more is taken in until some is read.
constexpr int kHalf = CTelnetPort::BufferSize / 2;

bool Printable(unsigned char c) { return c >= 32 && c <= 126; }

}  // namespace

CTelnetPort::CTelnetPort(TSocket& socket) : CTcpPort(socket) {}

void CTelnetPort::SetTelnetMode() {
    m_telnet = true;
    m_raw = false;
}

void CTelnetPort::SetRawMode() {
    m_telnet = false;
    m_raw = true;
}

void CTelnetPort::EmptyBuffer() {
    m_end = m_read = m_pending = 0;
    m_rescan = false;
}

void CTelnetPort::Answer(unsigned char command, unsigned char option) {
    const unsigned char a[3] = {IAC, command, option};
    CTcpPort::Put(a, 3, kAnswerLimit);
}

void CTelnetPort::SendNegotiation() {
    static const unsigned char offer[12] = {IAC, DO, OPT_SGA, IAC, WILL, OPT_ECHO, IAC, DO, OPT_BINARY, IAC, WILL, OPT_BINARY};
    CTcpPort::Put(offer, sizeof offer, kAnswerLimit);
}

bool CTelnetPort::OpenComm() {
    EmptyBuffer();
    m_current[0] = 0;
    std::memset(m_types, 0, sizeof m_types);
    m_index = -1;
    CTcpPort::OpenComm();
    if (m_negotiate) {
        m_telnet = false;
        m_raw = false;
        static const unsigned char will[3] = {IAC, WILL, OPT_SGA};
        CTcpPort::Put(will, 3, kAnswerLimit);
        ProcessBuffer(3, 100, false);
        if (m_telnet)
            SendNegotiation();
        else
            m_raw = true;  // what came meanwhile stays as data
    } else if (m_telnet && !m_raw) {
        SendNegotiation();
        // The offer the probe makes on a detecting port, made here after the twelve bytes: a
        // peer told only that this side echoes stays in its line-by-line mode, typing blind
        // and ending lines with whatever its terminal gives (a lone LF from Debian's telnet).
        static const unsigned char will[3] = {IAC, WILL, OPT_SGA};
        CTcpPort::Put(will, 3, kAnswerLimit);
    }
    return true;
}

bool CTelnetPort::CloseComm() {
    EmptyBuffer();
    return true;
}

void CTelnetPort::ProcessBuffer(int want, ULONG ms, bool discard) {
    if (m_rescan) {
        // Bytes left unscanned when an agreement ended the last processing.
        m_rescan = false;
        if (!Scan(0, discard)) return;
    }
    if (Clean() > want) return;
    const DWORD start = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - start;
        if (Clean() + m_pending < kHalf) {
            if (m_read >= kHalf) {
                std::memmove(m_buffer, m_buffer + m_read, static_cast<size_t>(Clean() + m_pending));
                m_end -= m_read;
                m_read = 0;
            }
            int waiting = m_socket.GetInputCount(0);
            if (waiting < 0) {
                m_open = false;
                waiting = 0;
            }
            const int room = BufferSize - m_end - m_pending;
            int take = std::min(waiting, room);
            ULONG wait = 0;
            if (Clean() + take < want) {
                take = std::min(want - Clean(), room);
                wait = elapsed < ms ? ms - elapsed : 0;
            } else if (take == 0) {
                return;
            }
            if (take < 1) return;
            const int got = CTcpPort::Get(m_buffer + m_end + m_pending, take, wait);
            m_bytesRead -= static_cast<ULONG>(got);  // counted when handed out
            if (got < 1) return;
            if (!Scan(got, discard)) return;
        }
        if (ms == 0 || want < 1 || Clean() >= want || !IsOpen()) return;
        if (GetTickCount() - start >= ms) return;
    }
}

bool CTelnetPort::Scan(int count, bool discard) {
    unsigned char* b = m_buffer;
    const int n = m_end + m_pending + count;
    int i = m_end;
    int out = m_end;
    bool go = true;
    // Where an unfinished sequence begins, and how much of it is kept for the next scan.
    int pendFrom = n;
    std::vector<unsigned char> keep;
    bool keepSet = false;

    while (i < n) {
        const unsigned char c = b[i];
        if (c != IAC) {
            if (!discard) b[out++] = c;
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            pendFrom = i;
            break;
        }
        const unsigned char cmd = b[i + 1];
        if (cmd == IAC) {  // an escaped 0xFF: plain data, dropped with the rest while discarding
            if (!discard) b[out++] = IAC;
            i += 2;
            continue;
        }
        if (cmd < SE) {  // not a command: IAC then a data byte; the IAC is dropped
            ++i;
            continue;
        }
        if (cmd >= SE && cmd < SB) {  // commands of two bytes (SE, NOP, DM, BRK, IP, AO, AYT, EC, EL, GA)
            i += 2;
            continue;
        }
        if (i + 2 >= n) {
            pendFrom = i;
            break;
        }
        const unsigned char opt = b[i + 2];
        if (cmd == SB && opt == OPT_TTYPE) {
            // IAC SB 24 IS name IAC SE
            if (i + 3 >= n) {
                pendFrom = i;
                break;
            }
            int j = i + 4;
            char name[MaxTypeName + 1] = {};
            int len = 0;
            while (j < n && Printable(b[j])) {
                if (len < MaxTypeName) name[len++] = static_cast<char>(b[j]);
                ++j;
            }
            if (j >= n || (b[j] == IAC && j + 1 >= n)) {
                // Unfinished: keep the head and the first characters of the name (and a last
                // IAC); the rest of an over-long name is dropped here and never reaches the data.
                pendFrom = i;
                keep.assign(b + i, b + i + 4);
                keep.insert(keep.end(), name, name + len);
                if (j < n) keep.push_back(IAC);
                keepSet = true;
                break;
            }
            if (b[j] == IAC && b[j + 1] == SE) {
                i = j + 2;
                if (!TerminalTypeReport(name, discard)) {
                    pendFrom = i;  // the rest waits for the next processing
                    m_rescan = true;
                    go = false;
                    break;
                }
                continue;
            }
            // Another byte ends the name: the sequence is dropped and scanning goes on with that
            // byte (after an IAC, with the byte that follows it).
            i = b[j] == IAC ? j + 1 : j;
            continue;
        }
        switch (cmd) {
        case DO:
            m_telnet = true;
            if (opt != OPT_BINARY && opt != OPT_ECHO && opt != OPT_SGA) Answer(WONT, opt);
            break;
        case WILL:
            m_telnet = true;
            if (opt != OPT_BINARY && opt != OPT_ECHO && opt != OPT_SGA && opt != OPT_TTYPE) Answer(DONT, opt);
            break;
        case DONT:
            m_telnet = true;
            if (opt == OPT_BINARY || opt == OPT_ECHO || opt == OPT_SGA) Answer(WONT, opt);
            break;
        default:  // WONT, SB of another option, SE
            break;
        }
        i += 3;
    }

    if (!keepSet && pendFrom < n) keep.assign(b + pendFrom, b + n);
    if (!keep.empty()) std::memcpy(b + out, keep.data(), keep.size());
    m_end = out;
    m_pending = static_cast<int>(keep.size());
    return go;
}

bool CTelnetPort::TerminalTypeReport(const char* name, bool discard) {
    int index = -1;
    int pos = 0;
    for (const char* t = m_types; *t && t < m_types + sizeof m_types; t += std::strlen(t) + 1, ++pos) {
        if (strcasecmp(t, name) == 0) {
            index = pos;
            break;
        }
    }
    m_index = index;
    if (index >= 0) {
        std::snprintf(m_current, sizeof m_current, "%s", name);
        return !discard;
    }
    if (strcasecmp(m_current, name) != 0) {
        static const unsigned char send[6] = {IAC, SB, OPT_TTYPE, TT_SEND, IAC, SE};
        CTcpPort::Put(send, 6, kAnswerLimit);
        std::snprintf(m_current, sizeof m_current, "%s", name);
        return true;
    }
    return !discard;  // the peer has gone through its list
}

int CTelnetPort::Get(void* buf, int n, ULONG ms) {
    if (n < 1) return 0;
    auto* out = static_cast<unsigned char*>(buf);
    if (m_raw) {
        const int k = std::min(n, Clean());
        std::memcpy(out, m_buffer + m_read, static_cast<size_t>(k));
        m_read += k;
        if (m_read == m_end && m_pending == 0) m_read = m_end = 0;
        m_bytesRead += static_cast<ULONG>(k);
        if (k == n) return k;
        return k + CTcpPort::Get(out + k, n - k, ms);
    }
    ProcessBuffer(n, ms, false);
    const int k = std::min(n, Clean());
    std::memcpy(out, m_buffer + m_read, static_cast<size_t>(k));
    m_read += k;
    if (m_read == m_end && m_pending == 0) m_read = m_end = 0;
    m_bytesRead += static_cast<ULONG>(k);
    return k;
}

bool CTelnetPort::Put(const void* buf, int n, ULONG ms) {
    if (n < 1) return true;
    const auto* p = static_cast<const unsigned char*>(buf);
    if (m_raw || !std::memchr(p, IAC, static_cast<size_t>(n))) return CTcpPort::Put(buf, n, ms);
    std::vector<unsigned char> doubled;
    doubled.reserve(static_cast<size_t>(n) + 16);
    for (int i = 0; i < n; ++i) {
        doubled.push_back(p[i]);
        if (p[i] == IAC) doubled.push_back(IAC);
    }
    return CTcpPort::Put(doubled.data(), static_cast<int>(doubled.size()), ms);
}

int CTelnetPort::NumberBytesInputBuffer() {
    if (m_raw) return Clean() + CTcpPort::NumberBytesInputBuffer();
    ProcessBuffer(BufferSize, 0, false);
    return Clean();
}

void CTelnetPort::FlushInput() {
    m_socket.FlushInput();
    EmptyBuffer();
}

int CTelnetPort::WaitCommEvent(ULONG* events) {
    if (m_raw || !(m_mask & EV_RXCHAR)) return CTcpPort::WaitCommEvent(events);
    for (;;) {
        ProcessBuffer(BufferSize, 0, false);
        if (Clean() > 0) {
            if (events) *events |= EV_RXCHAR;
            return 1;
        }
        ULONG ev = 0;
        const int r = CTcpPort::WaitCommEvent(&ev);
        if (events) *events = ev;
        if (r == 0 || !(ev & EV_RXCHAR)) return r;
        if (events) *events = ev & ~EV_RXCHAR;  // perhaps telnet commands only: look again
    }
}

int CTelnetPort::SetTerminalType(char* types) {
    m_index = -1;
    if (!m_telnet || m_raw || !types) return -1;
    // Copy the list up to its empty name, within the 80 bytes.
    std::memset(m_types, 0, sizeof m_types);
    size_t at = 0;
    while (at < sizeof m_types - 1 && types[at]) {
        const size_t len = strnlen(types + at, sizeof m_types - 1 - at);
        std::memcpy(m_types + at, types + at, len);
        at += len + 1;
    }
    m_current[0] = 0;
    static const unsigned char ask[9] = {IAC, DO, OPT_TTYPE, IAC, SB, OPT_TTYPE, TT_SEND, IAC, SE};
    CTcpPort::Put(ask, sizeof ask, kAnswerLimit);
    ProcessBuffer(1, 5000, true);
    return m_index;
}
