/*
 * A fake remote station service for tests: a loopback TCP server that reads fields (an opcode
 * byte, a 16-bit length low byte first, the data), answers them and records them. Per-opcode
 * handlers that tests set win over the built-in answers for login, version, mail, statistics and
 * the COM port commands. Every port number served is backed by a simulated serial line with a
 * scripted peer device; a reader thread splits what the port receives into whole frames and plain
 * bytes and hands them to capturing connections, while ComRequest and ComWaitMessage send frames
 * and wait for matching ones. Tests wait through WaitFor, which Notify wakes whenever fields,
 * connections or waiters change; a telnet-style command shell and a small TCP session server
 * complete the fake.
 */
#include "fake_remote.h"

#include "base/services/loginpasswords.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "platform/files/handleio.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/net/net.h"
#include "platform/serial/serial.h"
#include "testsupport/ports.h"

namespace {

// The base port that the process's offset and StationPort turn into the service's actual port.
constexpr int kRemotePort = 52733;

int BindLoopback(int port, int rcvBuf) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvBuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sets a free port offset for this process unless one is set already: one of the slots every
// test process takes its offset from, held while the process lives, so that the fake's ports
// never meet another process's.
void ChoosePortOffset() {
    // A non-zero offset means one was chosen earlier in this process, so its ports are kept.
    if (StationPortOffset() != 0) return;
    testsupport::ChoosePortOffset(kRemotePort);
}

// Reads exactly n bytes, retrying on EINTR; false on an error or when the peer closes first, with
// part of p possibly already filled.
bool ReadFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

// One accepted client. The listener, the connection's own ConnLoop thread and the line readers
// that forward port data all reach it through shared_ptr, so every socket write goes under
// writeMu.
struct FakeRemoteService::Conn {
    int fd = -1;
    int port = 0;          // the port opened on this connection
    // Set by ComCapture: the open port's received bytes and modem status changes are then
    // forwarded to this connection.
    bool capture = false;
    bool loopback = true;
    std::vector<uint8_t> request;  // a ComRequest waiting for its field 81
    int wake[2] = {-1, -1};  // wakes the connection's loop on Stop and on a change of silence
    // Numbered from 1 in accept order; port lock ownership and recorded fields refer to it, and
    // lockOwner 0 means no owner.
    int id = 0;
    platform::UniqueHandle wakeEv{CreateEvent(nullptr, FALSE, FALSE, nullptr)};  // ends a wait for a frame
    std::mutex writeMu;
    std::thread thread;
    // Set by Stop before the wakes, so the woken loop and any ComReply wait end.
    std::atomic<bool> stop{false};

    // One byte into the pipe makes a blocked poll in ConnLoop return; the loop drains it and looks
    // at stop and m_silent again.
    void Wake() const {
        const char b = 1;
        [[maybe_unused]] ssize_t r = ::write(wake[1], &b, 1);
    }
};

// m_changed is a manual-reset event, so one SetEvent wakes every WaitFor until it is reset. Each
// instance gets a number for its line port names, so two fakes in one process never share a
// simulated line; the table starts with COM1: to COM9: under numbers 1 to 9.
FakeRemoteService::FakeRemoteService() : m_changed(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {
    static std::atomic<int> instances{0};
    m_instance = ++instances;
    for (int n = 1; n <= 9; ++n) m_ports[n].name = "COM" + std::to_string(n) + ":";
}

// The service and the shell are stopped before the lines are closed, because connection threads
// can still create or write lines through EnsureLine until they are joined.
FakeRemoteService::~FakeRemoteService() {
    StopShell();
    Stop();
    CloseLines();
    if (m_changed) CloseHandle(m_changed);
}

// Does nothing while running. With no port set, it picks the process's port offset and derives the
// port from it; choose is true only when neither a port nor an offset existed before, so a port
// fixed by the caller or a shared offset is never moved.
bool FakeRemoteService::Start() {
    if (m_running) return true;
    const bool choose = m_port == 0 && StationPortOffset() == 0;
    if (m_port == 0) {
        ChoosePortOffset();
        m_port = StationPort(kRemotePort);
    }
    m_listenFd = BindLoopback(m_port, m_rcvBuf);
    // Another test process may take the port between the choice and the bind: an offset this
    // call chose is chosen again.
    for (int tries = 0; choose && m_listenFd < 0 && tries < 20; ++tries) {
        ::unsetenv("ZAVO_PORT_OFFSET");
        ChoosePortOffset();
        m_port = StationPort(kRemotePort);
        m_listenFd = BindLoopback(m_port, m_rcvBuf);
    }
    if (m_listenFd < 0) return false;
    // The wake pipe lets Stop break the listener out of its poll.
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    // Set before the thread starts, since ListenLoop returns as soon as it reads it false.
    m_running = true;
    m_listener = std::thread([this] { ListenLoop(); });
    return true;
}

// The order matters. The listener is woken and joined first, so no new connection joins m_conns;
// the list is then taken under the lock, and each connection is flagged, woken both from its poll
// and from any ComReply wait on wakeEv, and joined before its socket is closed.
void FakeRemoteService::Stop() {
    if (!m_running) return;
    m_running = false;
    const char b = 1;
    [[maybe_unused]] ssize_t r = ::write(m_wake[1], &b, 1);
    m_listener.join();
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        conns.swap(m_conns);
    }
    for (auto& c : conns) {
        c->stop = true;
        c->Wake();
        SetEvent(c->wakeEv.get());
        c->thread.join();
        {
            // The line's reader may still hold the connection: it sends nothing after this.
            std::lock_guard<std::mutex> lock(c->writeMu);
            ::close(c->fd);
            c->fd = -1;
        }
        ::close(c->wake[0]);
        ::close(c->wake[1]);
    }
    ::close(m_listenFd);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    // Reset to -1 so that a later Start opens fresh descriptors.
    m_listenFd = m_wake[0] = m_wake[1] = -1;
}

bool FakeRemoteService::IsRunning() const { return m_running; }

// A silent connection polls only its wake pipe and reads nothing, so incoming fields stay queued
// in the socket; waking every connection makes a change take effect at once rather than at the
// next wake.
void FakeRemoteService::SetSilent(bool silent) {
    m_silent = silent;
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& c : m_conns) c->Wake();
}

void FakeRemoteService::SetVersion(const std::string& fileVersion, const std::string& model) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_version = fileVersion;
    m_model = model;
}

void FakeRemoteService::SetHandler(uint8_t opcode, Handler handler) {
    std::lock_guard<std::mutex> lock(m_mu);
    // A handler replaces all built-in handling of its opcode, the port commands included; Serve
    // sends whatever it returns.
    m_handlers[opcode] = std::move(handler);
}

std::vector<FakeRemoteService::Field> FakeRemoteService::Fields() const {
    std::lock_guard<std::mutex> lock(m_mu);
    // A copy, so callers can look at it while connections keep appending.
    return m_fields;
}

std::vector<FakeRemoteService::Field> FakeRemoteService::Fields(uint8_t opcode) const {
    std::lock_guard<std::mutex> lock(m_mu);
    std::vector<Field> out;
    for (const auto& f : m_fields)
        if (f.opcode == opcode) out.push_back(f);
    return out;
}

void FakeRemoteService::ClearFields() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_fields.clear();
}

int FakeRemoteService::Connections() const {
    std::lock_guard<std::mutex> lock(m_mu);
    // The number of connections accepted so far; a connection that closes does not lower it.
    return m_accepted;
}

bool FakeRemoteService::WaitForFields(size_t count, DWORD ms) {
    return WaitFor([&] { return Fields().size() >= count; }, ms);
}

bool FakeRemoteService::WaitForOpcode(uint8_t opcode, size_t count, DWORD ms) {
    return WaitFor([&] { return Fields(opcode).size() >= count; }, ms);
}

bool FakeRemoteService::WaitForText(const std::string& part, DWORD ms) {
    return WaitFor(
        [&] {
            // Only DebugMessage fields (opcode 108) are searched, for part anywhere in their text.
            for (const auto& f : Fields(108))
                if (DebugText(f).find(part) != std::string::npos) return true;
            return false;
        },
        ms);
}

bool FakeRemoteService::WaitForConnections(int count, DWORD ms) {
    return WaitFor([&] { return Connections() >= count; }, ms);
}

// Resets m_changed before each test, so a Notify arriving between the test and the wait leaves the
// event set and the wait returns at once; no change is missed. DWORD subtraction is modular, so
// the elapsed time stays right when GetTickCount wraps; returns false once ms have passed without
// done() holding.
bool FakeRemoteService::WaitFor(const std::function<bool()>& done, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        ResetEvent(m_changed);
        if (done()) return true;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= ms) return false;
        WaitForSingleObject(m_changed, ms - elapsed);
    }
}

void FakeRemoteService::Notify() { SetEvent(m_changed); }

bool FakeRemoteService::SendToAll(const std::vector<uint8_t>& bytes) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // The list is copied and sent to outside m_mu, so a slow socket never holds up the fake's
        // other threads; returns true when at least one connection took every byte.
        conns = m_conns;
    }
    bool any = false;
    for (auto& c : conns) {
        std::lock_guard<std::mutex> lock(c->writeMu);
        any |= SendAll(c->fd, bytes);
    }
    return any;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; false on any error or a send of zero
// bytes.
bool FakeRemoteService::SendAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// The head is the opcode, then the length low byte and high byte: opcode 0 with data {35} gives 00
// 01 00 23.
std::vector<uint8_t> FakeRemoteService::MakeField(uint8_t opcode, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(3 + data.size());
    out[0] = opcode;
    out[1] = static_cast<uint8_t>(data.size() & 0xFF);
    out[2] = static_cast<uint8_t>(data.size() >> 8);
    std::copy(data.begin(), data.end(), out.begin() + 3);
    return out;
}

int FakeRemoteService::DebugLevel(const Field& f) {
    // The first four data bytes as a little-endian number; 0 when the data is shorter.
    if (f.data.size() < 4) return 0;
    return static_cast<int>(static_cast<uint32_t>(f.data[0]) | static_cast<uint32_t>(f.data[1]) << 8 |
                            static_cast<uint32_t>(f.data[2]) << 16 | static_cast<uint32_t>(f.data[3]) << 24);
}

std::string FakeRemoteService::DebugText(const Field& f) {
    // The text after the four-byte level, cut at its first zero byte; empty when there is no whole
    // level.
    if (f.data.size() < 4) return {};
    std::string text(f.data.begin() + 4, f.data.end());
    if (const size_t z = text.find('\0'); z != std::string::npos) text.resize(z);
    return text;
}

// Runs until Stop writes to the wake pipe or clears m_running. Each accepted socket gets its Conn,
// an id, its own wake pipe and its thread; the Conn is listed before its thread starts, so Stop
// always finds and joins it, and a failed accept or pipe drops only that client.
void FakeRemoteService::ListenLoop() {
    for (;;) {
        pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents || !m_running) return;
        if (!(p[0].revents & POLLIN)) continue;
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        // When getpeername fails, loopback stays true.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0)
            c->loopback = peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        if (::pipe2(c->wake, O_CLOEXEC) != 0) {
            ::close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mu);
            c->id = ++m_accepted;
            m_conns.push_back(c);
        }
        c->thread = std::thread([this, c] { ConnLoop(c); });
        Notify();
    }
}

void FakeRemoteService::ConnLoop(std::shared_ptr<Conn> c) {
    // Reads one field per pass and serves it before recording it; a wake byte only restarts the
    // pass, so stop and a change of silence take effect.
    while (!c->stop) {
        const bool silent = m_silent;
        pollfd p[2] = {{c->wake[0], POLLIN, 0}, {c->fd, POLLIN, 0}};
        // While silent, only the wake pipe is polled, and the socket is neither watched nor read.
        if (::poll(p, silent ? 1 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents) {
            char buf[64];
            [[maybe_unused]] ssize_t r = ::read(c->wake[0], buf, sizeof buf);
            continue;
        }
        if (silent || !p[1].revents) continue;
        uint8_t head[3];
        Field f;
        f.connection = c->id;
        // A head or body cut short by the peer ends the loop.
        if (!ReadFull(c->fd, head, 3)) break;
        f.opcode = head[0];
        // The length is little-endian: head bytes 05 00 mean five data bytes, and a zero length
        // skips the body read.
        f.data.resize(static_cast<size_t>(head[1]) | static_cast<size_t>(head[2]) << 8);
        if (!f.data.empty() && !ReadFull(c->fd, f.data.data(), f.data.size())) break;
        Serve(*c, f);  // answered before it is seen as received
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_fields.push_back(f);
        }
        Notify();
    }
    // The peer closed: the connection stays listed (and is closed) until Stop. Its port lock goes
    // with it, as the remote program's does: a handler replaced while it held the lock leaves
    // the port to its successor.
    Release(*c);
    ::shutdown(c->fd, SHUT_RDWR);
}

namespace {

uint32_t Le32(const std::vector<uint8_t>& d, size_t at) {
    // 0 when fewer than four bytes remain, so a missing number reads as zero.
    if (d.size() < at + 4) return 0;
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

void Put32(std::vector<uint8_t>& d, uint32_t v) {
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutText(std::vector<uint8_t>& d, const std::string& s) {
    d.insert(d.end(), s.begin(), s.end());
    d.push_back(0);
}

// The zero-terminated text at pos; pos moves past its zero.
std::string TextAt(const std::vector<uint8_t>& d, size_t& pos) {
    std::string s;
    while (pos < d.size() && d[pos]) s += static_cast<char>(d[pos++]);
    // Without a terminating zero pos stops at the end, so a further read gives an empty text.
    if (pos < d.size()) ++pos;
    return s;
}

// The reflected CRC-16 with polynomial 0xA001 and a zero start, low bit first, computed bit by
// bit; frames carry it as their checksum.
uint16_t Crc16Arc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

// A star on either side matches any name.
bool NameMatches(const std::string& want, const std::string& got) { return want == "*" || got == "*" || want == got; }

}  // namespace

// The layout: 10 01, dest/src as plain bytes, 10 02 and a zero control byte, the three flag and
// sequence bytes and the fields with every 0x10 doubled, then 10 03 and the checksum low byte
// first. The checksum covers everything after the leading 10 01, escapes included, up to and
// including the 10 03.
std::vector<uint8_t> FakeRemoteService::MakeFrame(const std::string& dest, const std::string& src, uint32_t flagSeq,
                                                  const std::vector<uint8_t>& fields) {
    std::vector<uint8_t> f = {0x10, 0x01};
    f.insert(f.end(), dest.begin(), dest.end());
    f.push_back('/');
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), {0x10, 0x02, 0});
    auto esc = [&f](uint8_t b) {
        f.push_back(b);
        if (b == 0x10) f.push_back(0x10);
    };
    // Only the low three bytes of flagSeq go out, low byte first.
    for (int i = 0; i < 3; ++i) esc(static_cast<uint8_t>(flagSeq >> (8 * i)));
    for (uint8_t b : fields) esc(b);
    f.insert(f.end(), {0x10, 0x03});
    const uint16_t crc = Crc16Arc(f.data() + 2, f.size() - 2);
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

bool FakeRemoteService::ParseFrame(const std::vector<uint8_t>& b, Frame& frame) {
    // 13 bytes is the shortest frame: 2 to start, a lone slash for empty names, 10 02 and the
    // control byte, three flag bytes, 10 03 and two checksum bytes.
    if (b.size() < 13 || b[0] != 0x10 || b[1] != 0x01) return false;
    const size_t n = b.size();
    if (b[n - 4] != 0x10 || b[n - 3] != 0x03) return false;
    // The checksum covers bytes 2 to n-3, the same span MakeFrame summed.
    if (Crc16Arc(b.data() + 2, n - 4) != (uint16_t(b[n - 2]) | uint16_t(b[n - 1]) << 8)) return false;
    size_t i = 2;
    std::string names;
    while (i + 1 < n && !(b[i] == 0x10 && b[i + 1] == 0x02)) names += static_cast<char>(b[i++]);
    if (i + 1 >= n) return false;
    // Only the first 10 02 ends the names; the control byte after it is not checked.
    i += 3;  // 10 02 and the control byte
    std::vector<uint8_t> body;
    for (; i < n - 4; ++i) {
        // A 0x10 in the body is the first of a pair, and the byte after it is the one kept.
        if (b[i] == 0x10) ++i;
        if (i < n - 4) body.push_back(b[i]);
    }
    if (body.size() < 3) return false;
    const size_t slash = names.find('/');
    frame.dest = names.substr(0, slash);
    // Without a slash the whole name is dest and src is empty.
    frame.src = slash == std::string::npos ? "" : names.substr(slash + 1);
    frame.flagSeq = uint32_t(body[0]) | uint32_t(body[1]) << 8 | uint32_t(body[2]) << 16;
    frame.fields.assign(body.begin() + 3, body.end());
    return true;
}

// Replaces the whole table, so the old entries' lock owners, options and kept frames go too; a
// line already made keeps the settings it took from its old name.
void FakeRemoteService::SetPorts(const std::vector<std::tuple<int, std::string, std::string>>& ports) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_ports.clear();
    for (const auto& [n, name, about] : ports) {
        m_ports[n].name = name;
        m_ports[n].about = about;
    }
}

uint32_t FakeRemoteService::Options(int number) {
    std::lock_guard<std::mutex> lock(m_mu);
    // operator[] adds an entry for an unknown number, which then appears in ComGetPortList.
    return m_ports[number].options;
}

void FakeRemoteService::LockByOther(int number, bool locked) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_ports[number].lockedByOther = locked;
}

void FakeRemoteService::SetBXPStats(int number, const std::array<uint32_t, 6>& counters) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stats[number] = counters;
}

std::vector<FakeRemoteService::Mail> FakeRemoteService::SentMail() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_sentMail;
}

void FakeRemoteService::SetMailBox(const std::vector<std::string>& entries) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_mail = entries;
}

void FakeRemoteService::AddUser(const std::string& name, const std::string& password) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_users[name] = password;
}

// Names and passwords compare without regard to case. Added users are accepted from any address;
// the internal accounts, recognised by name prefix and checked against GetInternalLoginPassword,
// only from loopback.
bool FakeRemoteService::CheckUser(const std::string& name, const std::string& password, bool loopback) {
    auto same = [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; };
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& [n, pw] : m_users)
            if (same(n, name) && same(pw, password)) return true;
    }
    if (!loopback) return false;
    // The internal accounts of the telemetry libraries, with the station's own passwords.
    auto begins = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (begins("IridiumSetup") || begins("IridiumData"))
        return same(password, GetInternalLoginPassword(EInternalLogin::Iridium).ToAnsi());
    if (begins("GPRSSetup") || begins("GPRSData"))
        return same(password, GetInternalLoginPassword(EInternalLogin::Cellular).ToAnsi());
    return false;
}

// ---- the simulated lines behind the ports ----

namespace {

// The scripted peer answers once the station has been quiet for 50 ms of line time (at least
// four character times): long enough that a writer of ours, refilling the UART's small FIFO in
// real time on a loaded host, never splits one write into two bursts.
constexpr int kQuietChars = 4;
constexpr sim::Nanos kQuiet = 50 * sim::kMs;
// A frame begun and not continued within this time goes out as plain bytes.
constexpr DWORD kFrameGapMs = 100;
// A frame held longer than this is given up and passed on as plain bytes, which bounds what
// FrameSplitter keeps.
constexpr size_t kMaxFrame = 70000;
// How many whole frames each port keeps for ComReply to search; the oldest go first.
constexpr size_t kKeptFrames = 64;
constexpr DWORD kAll = 0xFFFFFFFF;  // a time-out of all ones

// Line settings from a name of the port table ("COM1: 9600,N,8,1"); 115200 8N1 by default.
void SettingsFromName(const std::string& name, DCB& d) {
    d.BaudRate = 115200;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    const size_t colon = name.find(':');
    if (colon == std::string::npos) return;
    // The text after the colon, split at commas with spaces dropped: "COM1: 9600,N,8,1" gives
    // 9600, N, 8 and 1.
    std::vector<std::string> parts(1);
    for (char ch : name.substr(colon + 1)) {
        if (ch == ',') parts.emplace_back();
        else if (ch != ' ') parts.back() += ch;
    }
    auto number = [](const std::string& t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos; };
    // The baud rate must be all digits, at most seven of them, and above zero; anything else keeps
    // 115200.
    if (number(parts[0]) && parts[0].size() <= 7 && std::stoul(parts[0]) > 0) d.BaudRate = static_cast<DWORD>(std::stoul(parts[0]));
    if (parts.size() > 1 && parts[1].size() == 1) {
        const std::string letters = "NOEMS";
        // The letter's place in NOEMS is the parity code, N 0 to S 4, the values of NOPARITY to
        // SPACEPARITY; an unknown letter keeps no parity.
        const size_t at = letters.find(static_cast<char>(toupper(static_cast<unsigned char>(parts[1][0]))));
        if (at != std::string::npos) d.Parity = static_cast<BYTE>(at);
    }
    if (parts.size() > 2 && parts[2].size() == 1 && parts[2][0] >= '5' && parts[2][0] <= '8')
        d.ByteSize = static_cast<BYTE>(parts[2][0] - '0');
    // Any stop-bit text other than 2 or 1.5 means one.
    if (parts.size() > 3) d.StopBits = parts[3] == "2" ? TWOSTOPBITS : parts[3] == "1.5" ? ONE5STOPBITS : ONESTOPBIT;
}

// Splits what a port receives into whole frames and plain bytes, in the order they came.
struct FrameSplitter {
    std::vector<uint8_t> held;  // a frame begun (or a 0x10 that may begin one)
    bool dle = false;           // the last byte held is an unpaired 0x10
    int tail = -1;              // checksum bytes still to come
    std::vector<uint8_t> data;
    std::vector<std::pair<std::vector<uint8_t>, bool>> out;  // pieces, and whether a whole frame

    // A lone 0x10 is held until the next byte shows whether it begins a frame (10 01). Inside a
    // frame, 0x10 arms dle: 10 03 starts the two checksum bytes, after which the frame is parsed
    // and handed out with whether it checked out, and 10 01 starts over. Plain data is emitted
    // before each frame, so pieces keep their order.
    void Put(uint8_t b) {
        if (held.empty()) {
            if (b == 0x10) held.push_back(b);
            else data.push_back(b);
            return;
        }
        if (held.size() == 1) {
            held.clear();
            if (b == 0x01) {
                EmitData();
                held = {0x10, 0x01};
                dle = false;
                tail = -1;
                return;
            }
            data.push_back(0x10);
            // The byte after a 0x10 that began nothing is handled afresh, so 10 10 01 still starts
            // a frame with the second 0x10.
            Put(b);
            return;
        }
        held.push_back(b);
        if (tail > 0) {
            if (--tail == 0) {
                FakeRemoteService::Frame f;
                const bool whole = FakeRemoteService::ParseFrame(held, f);
                EmitData();
                out.emplace_back(std::move(held), whole);
                held.clear();
            }
            return;
        }
        if (dle) {
            dle = false;
            if (b == 0x03) {
                tail = 2;
            } else if (b == 0x01) {  // a new frame begins: the one before was not whole
                // Everything but the final 10 01 goes out as plain data; those two bytes begin the
                // new frame.
                data.insert(data.end(), held.begin(), held.end() - 2);
                held = {0x10, 0x01};
            }
            return;
        }
        // In 10 10 the second byte reaches the dle branch, which only clears dle, so an escaped
        // 0x10 never ends the frame.
        if (b == 0x10) dle = true;
        // A frame that outgrows kMaxFrame goes out as plain bytes.
        if (held.size() > kMaxFrame) Flush();
    }
    void EmitData() {
        if (data.empty()) return;
        out.emplace_back(std::move(data), false);
        data.clear();
    }
    // Hands over what is held as plain bytes.
    void Flush() {
        data.insert(data.end(), held.begin(), held.end());
        held.clear();
        dle = false;
        tail = -1;
        EmitData();
    }
};

// Whether the bytes end with a frame begun and not yet whole.
bool EndsInsideAFrame(const std::vector<uint8_t>& bytes) {
    // Replays the whole burst; more than one held byte means a frame was begun and not finished,
    // while a single held 0x10 does not count.
    FrameSplitter split;
    for (uint8_t b : bytes) split.Put(b);
    return split.held.size() > 1;
}
constexpr int kFrameWaits = 20;  // a second of line time

// A zero seq or value, or an op of 16, matches anything.
struct Pattern {
    uint32_t seq, op, value;
};

// The index of the first pattern that a received frame with these names matches, -1 for none.
int MatchFrame(const std::vector<uint8_t>& bytes, const std::string& wantDest, const std::string& wantSrc,
               const std::vector<Pattern>& patterns, FakeRemoteService::Frame& f) {
    if (!FakeRemoteService::ParseFrame(bytes, f) || !NameMatches(wantDest, f.dest) || !NameMatches(wantSrc, f.src))
        return -1;
    // Fewer than three field bytes leave no field head to match on.
    if (f.fields.size() < 3) return -1;
    for (size_t i = 0; i < patterns.size(); ++i) {
        const Pattern& pt = patterns[i];
        if (pt.seq != 0 && pt.seq != f.flagSeq) continue;
        if (pt.op != 16 && pt.op != f.fields[0]) continue;
        const size_t len = size_t(f.fields[1]) | size_t(f.fields[2]) << 8;
        // The value compared is the first field's data as a little-endian 32-bit number when it
        // has four or more bytes, else its first byte, else 0: a field 05 01 00 07 has the value
        // 7.
        const uint32_t value = len >= 4 ? Le32(f.fields, 3) : (len >= 1 && f.fields.size() > 3 ? f.fields[3] : 0);
        if (pt.value != 0 && pt.value != value) continue;
        return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// The fake's own device at the far end of a line. Its fields are guarded by the line's lock.
class FakeRemoteService::PeerDevice : public sim::Device {
public:
    // Set while the own device is attached; the fake's calls that reach the line do nothing while
    // it is null.
    sim::FarEnd* far = nullptr;
    LinePeer peer;
    std::vector<uint8_t> sent, burst;
    // Each byte pushes it to the later of four character times and 50 ms after that byte.
    sim::Nanos quietAt = sim::kNever;  // when the burst ends unless more comes
    int waits = 0;                     // quiet spells passed inside a frame

    void OnAttach(sim::FarEnd& f, sim::Nanos) override { far = &f; }
    void OnDetach(sim::Nanos) override {
        far = nullptr;
        quietAt = sim::kNever;
    }
    void OnByte(sim::FarEnd& f, BYTE b, const sim::LineSettings& s, sim::Nanos t) override {
        // Every byte heard is kept in sent for SentOnPort, and in burst until the peer answers.
        sent.push_back(b);
        waits = 0;
        burst.push_back(b);
        quietAt = t + std::max<sim::Nanos>(kQuietChars * s.CharTime(), kQuiet);
        f.WakeAt(quietAt);
    }
    void OnTimer(sim::FarEnd& f, sim::Nanos t) override {
        quietAt = sim::kNever;
        // A writer stalled in the middle of a frame is not the end of the request: wait on for
        // the rest, a while, rather than answer half a frame.
        if (waits < kFrameWaits && EndsInsideAFrame(burst)) {
            ++waits;
            quietAt = t + kQuiet;
            f.WakeAt(quietAt);
            return;
        }
        waits = 0;
        std::vector<uint8_t> bytes;
        bytes.swap(burst);
        // The burst is taken even without a peer, so bytes heard before SetPeer are never answered
        // later.
        if (bytes.empty() || !peer) return;
        const std::vector<uint8_t> answer = peer(bytes);
        if (!answer.empty()) f.Send(answer.data(), answer.size());
    }
};

// One simulated line behind a port number, made on first use by EnsureLine and kept until
// CloseLines. The fake holds the near end open as a COM port, while its own PeerDevice or a test's
// device sits at the far end.
struct FakeRemoteService::Line {
    int number = 0;
    std::wstring name;
    platform::UniqueHandle port;
    HANDLE handle = nullptr;  // the port, for the reader (it ends when the port is closed)
    PeerDevice own;
    sim::Device* attached = nullptr;       // under m_lineMu
    // The far end's lock; it guards own's fields against the line's own callbacks.
    std::recursive_mutex* lock = nullptr;  // the line's
    std::mutex writeMu;
    std::thread reader;
    std::atomic<bool> stop{false};
    bool known = false;  // under m_mu: the modem status the port has seen and passed on
    uint32_t status = 0;
};

std::wstring FakeRemoteService::LinePortName(int number) const {
    // Port 3 of the second instance is RMT3-2:.
    return L"RMT" + std::to_wstring(number) + L"-" + std::to_wstring(m_instance) + L":";
}

// Runs wholly under m_lineMu, so concurrent callers get one line per number. It maps the port name
// to a simulated line, attaches the own device, opens the port and applies the table name's
// settings; any failure returns null and leaves nothing listed, so a later call tries again. The
// line is listed only once its reader runs.
FakeRemoteService::Line* FakeRemoteService::EnsureLine(int number) {
    std::lock_guard<std::mutex> g(m_lineMu);
    if (auto it = m_lines.find(number); it != m_lines.end()) return it->second.get();
    auto line = std::make_unique<Line>();
    line->number = number;
    line->name = LinePortName(number);
    std::string tableName;
    {
        // m_mu is taken inside m_lineMu here, so no caller may hold m_mu while calling EnsureLine.
        std::lock_guard<std::mutex> lock(m_mu);
        if (auto it = m_ports.find(number); it != m_ports.end()) tableName = it->second.name;
    }
    const std::string lineName = "fakeremote" + std::to_string(m_instance) + "-" + std::to_string(number);
    if (!SetCommPortMapping(line->name.c_str(), "sim:" + lineName)) return nullptr;
    if (!sim::AttachToPort(line->name.c_str(), &line->own)) return nullptr;
    line->attached = &line->own;
    line->lock = &line->own.far->Lock();
    line->port.reset(CreateFile(line->name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!line->port) {
        sim::Detach(&line->own);
        return nullptr;
    }
    line->handle = line->port.get();
    DCB dcb{};
    GetCommState(line->handle, &dcb);
    SettingsFromName(tableName, dcb);
    // DTR and RTS are raised and hardware flow control is off, so writes never wait on the far
    // end's lines.
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    SetCommState(line->handle, &dcb);
    COMMTIMEOUTS t{kAll, 0, 0, 0, 0};  // reads take what is there; writes wait until taken
    SetCommTimeouts(line->handle, &t);
    // WaitCommEvent in LineLoop returns on a received byte or on any of these modem line changes.
    SetCommMask(line->handle, EV_RXCHAR | EV_CTS | EV_DSR | EV_RLSD | EV_RING);
    Line* raw = line.get();
    raw->reader = std::thread([this, raw] { LineLoop(raw); });
    m_lines[number] = std::move(line);
    return raw;
}

void FakeRemoteService::CloseLines() {
    // The lines are taken out under m_lineMu and closed outside it; resetting the port is what
    // lets each reader's join return.
    std::map<int, std::unique_ptr<Line>> lines;
    {
        std::lock_guard<std::mutex> g(m_lineMu);
        lines.swap(m_lines);
    }
    for (auto& [n, line] : lines) {
        line->stop = true;
        line->port.reset();  // ends the reader's read or wait
        line->reader.join();
        sim::Detach(line->attached);
    }
}

// Reads what the port receives and passes it on; watches its modem lines.
void FakeRemoteService::LineLoop(Line* line) {
    const HANDLE h = line->handle;
    FrameSplitter split;
    auto deliver = [&] {
        for (auto& [bytes, frame] : split.out) DeliverFromPort(line->number, bytes, frame);
        split.out.clear();
    };
    while (!line->stop) {
        DWORD status = 0;
        // The modem status is read on every pass; ForwardStatus sends only changes.
        if (!GetCommModemStatus(h, &status)) break;
        ForwardStatus(line, status);
        COMSTAT stat{};
        DWORD errors = 0;
        if (!ClearCommError(h, &errors, &stat)) break;
        // All that is queued is read at once, and whole frames and plain bytes go to
        // DeliverFromPort in arrival order.
        if (stat.cbInQue > 0) {
            std::vector<uint8_t> in(stat.cbInQue);
            DWORD got = 0;
            if (!ReadFile(h, in.data(), static_cast<DWORD>(in.size()), &got, nullptr)) break;
            for (DWORD i = 0; i < got; ++i) split.Put(in[i]);
            split.EmitData();
            deliver();
            continue;
        }
        if (!split.held.empty()) {
            // A frame begun: wait a little for its rest.
            COMMTIMEOUTS t{kAll, kAll, kFrameGapMs, 0, 0};
            SetCommTimeouts(h, &t);
            uint8_t b = 0;
            DWORD got = 0;
            const BOOL ok = ReadFile(h, &b, 1, &got, nullptr);
            COMMTIMEOUTS now{kAll, 0, 0, 0, 0};
            SetCommTimeouts(h, &now);
            if (!ok) break;
            if (got) split.Put(b);
            else split.Flush();
            split.EmitData();
            deliver();
            continue;
        }
        DWORD events = 0;
        // Otherwise the reader sleeps until a byte, a modem change, or the port's closing.
        if (!WaitCommEvent(h, &events, nullptr)) break;
    }
}

// Sends a changed modem status to the port's capturing connections.
void FakeRemoteService::ForwardStatus(Line* line, uint32_t status) {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        // The first status is always sent and recorded, even with no capturing connection, so
        // SetModemStatus's wait can see it.
        if (line->known && line->status == status) return;
        for (auto& c : m_conns)
            if (c->port == line->number && c->capture) conns.push_back(c);
    }
    std::vector<uint8_t> data;
    Put32(data, status);
    const std::vector<uint8_t> field = MakeField(92, data);
    for (auto& c : conns) {
        std::lock_guard<std::mutex> lock(c->writeMu);
        SendAll(c->fd, field);
    }
    {
        std::lock_guard<std::mutex> lock(m_mu);
        line->known = true;
        line->status = status;
    }
    // The status is recorded and m_statusSeen notified only after the sends, so SetModemStatus
    // returns only once the field 92 has gone out.
    m_statusSeen.notify_all();
}

bool FakeRemoteService::WriteToPort(int number, const std::vector<uint8_t>& bytes, bool wait) {
    Line* line = EnsureLine(number);
    if (!line) return false;
    // Writes go under the line's write lock, so two writers' bytes never interleave on the line.
    std::lock_guard<std::mutex> g(line->writeMu);
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(bytes.size());
    // An empty write succeeds without touching the port.
    if (n > 0 && (!WriteFile(line->handle, bytes.data(), n, &written, nullptr) || written != n)) return false;
    if (!wait) return true;
    if (!FlushFileBuffers(line->handle)) return false;
    // The bytes have left the line; the fake's scripted peer answers once it has been quiet long
    // enough: let it have its turn first, so that what it heard is known when the Ack arrives.
    for (int i = 0; i < 100; ++i) {
        sim::Nanos left = 0;
        {
            std::lock_guard<std::recursive_mutex> l(*line->lock);
            if (!line->own.far || !line->own.peer) break;
            const sim::Nanos now = line->own.far->Now();  // moves the line: a due answer is given
            if (line->own.quietAt == sim::kNever) break;
            left = line->own.quietAt - now;
        }
        // The remaining quiet time in whole ms plus one, so each pass wakes past the deadline.
        Sleep(static_cast<DWORD>(std::max<sim::Nanos>(left, 0) / sim::kMs + 1));
    }
    return true;
}

// Swaps the far end to a test's device; when that attach fails the own device is put back, and
// attached stays null if even that fails.
bool FakeRemoteService::AttachDevice(int number, sim::Device* device) {
    Line* line = EnsureLine(number);
    if (!line || !device) return false;
    std::lock_guard<std::mutex> g(m_lineMu);
    sim::Detach(line->attached);
    if (sim::AttachToPort(line->name.c_str(), device)) {
        line->attached = device;
        return true;
    }
    line->attached = sim::AttachToPort(line->name.c_str(), &line->own) ? &line->own : nullptr;
    return false;
}

void FakeRemoteService::SetPeer(int number, LinePeer peer) {
    Line* line = EnsureLine(number);
    if (!line) return;
    // Under the line's lock, because OnTimer calls the peer from the line.
    std::lock_guard<std::recursive_mutex> l(*line->lock);
    line->own.peer = std::move(peer);
}

void FakeRemoteService::ReceiveOnPort(int number, const std::vector<uint8_t>& bytes) {
    Line* line = EnsureLine(number);
    if (!line) return;
    std::lock_guard<std::recursive_mutex> l(*line->lock);
    // Bytes from the far end, as if the remote device had sent them; only while the own device is
    // attached.
    if (line->own.far) line->own.far->Send(bytes.data(), bytes.size());
}

// Maps the MS_ bits to the simulator's line bits, raises those and lowers the other device lines,
// then waits up to 10 s for the reader to have forwarded exactly that status, so a test can check
// captured fields right after. Only CTS, DSR, RING and RLSD count in that comparison.
void FakeRemoteService::SetModemStatus(int number, uint32_t status) {
    Line* line = EnsureLine(number);
    if (!line) return;
    unsigned lines = 0;
    if (status & MS_CTS_ON) lines |= sim::kCts;
    if (status & MS_DSR_ON) lines |= sim::kDsr;
    if (status & MS_RING_ON) lines |= sim::kRi;
    if (status & MS_RLSD_ON) lines |= sim::kDcd;
    {
        std::lock_guard<std::recursive_mutex> l(*line->lock);
        if (!line->own.far) return;
        line->own.far->SetLines(lines, sim::kDeviceLines & ~lines);
    }
    const uint32_t seen = status & (MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON);
    std::unique_lock<std::mutex> lock(m_mu);
    m_statusSeen.wait_for(lock, std::chrono::seconds(10), [&] { return line->known && line->status == seen; });
}

std::vector<uint8_t> FakeRemoteService::SentOnPort(int number) {
    // Never creates a line; an unknown number gives an empty result.
    Line* line = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lineMu);
        if (auto it = m_lines.find(number); it != m_lines.end()) line = it->second.get();
    }
    if (!line) return {};
    std::lock_guard<std::recursive_mutex> l(*line->lock);
    if (line->own.far) line->own.far->Now();  // what is due has arrived
    return line->own.sent;
}

int FakeRemoteService::Waiting() const {
    std::lock_guard<std::mutex> lock(m_mu);
    // How many ComReply calls are inside their wait; ComReply raises and lowers it and notifies on
    // each change.
    return m_waiting;
}

bool FakeRemoteService::WaitForWaiting(int count, DWORD ms) {
    return WaitFor([&] { return Waiting() >= count; }, ms);
}

// Whole frames are numbered and kept, at most kKeptFrames per port, whenever the port is in the
// table, whether or not a connection is attached. Capturing connections get frames as field 88 and
// plain bytes as field 86; then each connection on the port has wakeEv set, so a ComReply wait
// looks again.
void FakeRemoteService::DeliverFromPort(int number, const std::vector<uint8_t>& bytes, bool frame) {
    std::vector<std::shared_ptr<Conn>> capturing, attached;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        if (auto it = m_ports.find(number); frame && it != m_ports.end()) {
            LinePort& p = it->second;
            p.frames.push_back({p.nextSeq++, bytes});
            while (p.frames.size() > kKeptFrames) p.frames.pop_front();
        }
        for (auto& c : m_conns) {
            if (c->port != number) continue;
            attached.push_back(c);
            if (c->capture) capturing.push_back(c);
        }
    }
    const std::vector<uint8_t> field = MakeField(frame ? 88 : 86, bytes);
    for (auto& c : capturing) {
        std::lock_guard<std::mutex> lock(c->writeMu);
        SendAll(c->fd, field);
    }
    for (auto& c : attached) SetEvent(c->wakeEv.get());
}

void FakeRemoteService::Release(Conn& c) {
    std::lock_guard<std::mutex> lock(m_mu);
    // Clears the lock only when this connection holds it, so another connection's lock survives;
    // count keeps an unknown port from being added.
    if (c.port && m_ports.count(c.port) && m_ports[c.port].lockOwner == c.id) m_ports[c.port].lockOwner = 0;
}

// ComReply for a ComRequest (head and body) or a ComWaitMessage (head only).
std::vector<uint8_t> FakeRemoteService::ComReply(Conn& c, const std::vector<uint8_t>& head,
                                                 const std::vector<uint8_t>* body) {
    // The head holds dest and src texts; a request then has flag and sequence, tries and wait in
    // ms, a message only the wait; then a pattern count and 12-byte patterns. Negative tries mean
    // 3, and a negative wait means 3000 ms for a request and 10000 ms for a message.
    size_t pos = 0;
    const std::string dest = TextAt(head, pos), src = TextAt(head, pos);
    uint32_t flagSeq = 0;
    int tries = 1;
    int32_t wait = 0;
    if (body) {
        flagSeq = Le32(head, pos);
        tries = static_cast<int32_t>(Le32(head, pos + 4));
        wait = static_cast<int32_t>(Le32(head, pos + 8));
        if (tries < 0) tries = 3;
        if (wait < 0) wait = 3000;
        pos += 12;
    } else {
        wait = static_cast<int32_t>(Le32(head, pos));
        if (wait < 0) wait = 10000;
        pos += 4;
    }
    const uint32_t count = Le32(head, pos);
    pos += 4;
    std::vector<Pattern> patterns;
    // Patterns that would run past the head's bytes are dropped.
    for (uint32_t i = 0; i < count && pos + 12 <= head.size(); ++i, pos += 12)
        patterns.push_back({Le32(head, pos), Le32(head, pos + 4), Le32(head, pos + 8)});

    const int port = c.port;
    uint64_t from = 0;  // the first frame to look at
    {
        std::lock_guard<std::mutex> lock(m_mu);
        LinePort& p = m_ports[port];
        // A request looks only at frames after its own send; a message wait starts where the
        // previous one on this port stopped, so a frame that arrived between two waits is still
        // found.
        from = body ? p.nextSeq : p.waitFrom;
        ++m_waiting;
    }
    Notify();
    int status = -1;
    Frame match;
    auto look = [&] {
        std::lock_guard<std::mutex> lock(m_mu);
        for (const Received& r : m_ports[port].frames) {
            if (r.seq < from) continue;
            // from moves past every frame looked at, matched or not, so no frame is matched twice
            // in one call.
            from = r.seq + 1;
            // A reply comes from where the request went; an awaited message has the names asked for.
            status = body ? MatchFrame(r.bytes, src, dest, patterns, match) : MatchFrame(r.bytes, dest, src, patterns, match);
            if (status >= 0) return;
        }
    };
    // Each try resends the frame and waits up to wait ms; a message wait runs once. A failed write
    // ends the tries with status -1.
    for (int t = 0; t < std::max(tries, 1) && status < 0 && !c.stop; ++t) {
        if (body && !WriteToPort(port, MakeFrame(dest, src, flagSeq, *body), true)) break;
        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(wait);
        for (;;) {
            look();
            const ULONGLONG now = GetTickCount64();
            if (status >= 0 || now >= deadline || c.stop) break;
            // DeliverFromPort sets wakeEv on each new frame, and Stop sets it too.
            WaitForSingleObject(c.wakeEv.get(), static_cast<DWORD>(deadline - now));
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mu);
        LinePort& p = m_ports[port];
        // max keeps a request's position from moving the message start back.
        p.waitFrom = std::max(p.waitFrom, from);
        --m_waiting;
    }
    Notify();
    if (status < 0) match = Frame{};
    std::vector<uint8_t> data;
    // Field 120 holds the matched pattern's index, or -1 as all ones, then the matched frame's
    // names and flag, followed by its fields wrapped as field 81 when one matched.
    Put32(data, static_cast<uint32_t>(status));
    PutText(data, match.dest);
    PutText(data, match.src);
    Put32(data, match.flagSeq);
    std::vector<uint8_t> answer = MakeField(120, data);
    if (status >= 0) {
        const std::vector<uint8_t> wrapped = MakeField(81, match.fields);
        answer.insert(answer.end(), wrapped.begin(), wrapped.end());
    }
    return answer;
}
// Commands that need no open port come first. With no port open, the commands that expect an
// answer get a NAK and the rest are dropped silently. ack and nak carry the opcode they answer as
// their one data byte, under opcodes 0 and 1.
std::vector<uint8_t> FakeRemoteService::ServePort(Conn& c, const Field& f) {
    const uint8_t op = f.opcode;
    auto ack = [op] { return MakeField(0, {op}); };
    auto nak = [op] { return MakeField(1, {op}); };
    switch (op) {
    case 35: {  // Login
        size_t pos = 0;
        const std::string user = TextAt(f.data, pos), password = TextAt(f.data, pos);
        // A failed login gets field 36 with no data.
        return CheckUser(user, password, c.loopback) ? ack() : MakeField(36, {});
    }
    case 38:  // Logout
    case 83: {  // ComClose
        Release(c);
        std::lock_guard<std::mutex> lock(m_mu);
        c.port = 0;
        c.capture = false;
        return {};
    }
    case 82: {  // ComOpen
        Release(c);
        // The port number is the first data byte; any lock and capture on the previous port are
        // dropped first, so a NAK leaves no port open.
        const int n = f.data.empty() ? 0 : f.data[0];
        bool served = false;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            c.port = 0;
            c.capture = false;
            served = m_ports.count(n) != 0;
        }
        // EnsureLine runs with m_mu free, because it takes m_lineMu and then m_mu.
        if (!served || !EnsureLine(n)) return nak();
        std::lock_guard<std::mutex> lock(m_mu);
        c.port = n;
        return ack();
    }
    case 93: {  // ComCapture
        std::lock_guard<std::mutex> lock(m_mu);
        c.capture = !f.data.empty() && f.data[0] != 0;
        return {};
    }
    case 125:  // ComRestart
        return ack();
    case 94: {  // ComGetPortList
        std::vector<uint8_t> data;
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& [n, p] : m_ports) {
            PutText(data, p.name);
            PutText(data, p.about);
        }
        // A zero after the last pair ends the list.
        data.push_back(0);
        return MakeField(95, data);
    }
    case 111: {  // GetMailBox
        std::vector<uint8_t> data;
        std::lock_guard<std::mutex> lock(m_mu);
        for (const auto& m : m_mail) PutText(data, m);
        return MakeField(112, data);
    }
    case 105: {  // GetBXPStat
        const int n = f.data.empty() ? 0 : f.data[0];
        std::vector<uint8_t> data;
        std::lock_guard<std::mutex> lock(m_mu);
        const auto it = m_stats.find(n);
        // Six counters, four bytes each with the low byte first; a port with none set gets zeros.
        for (int i = 0; i < 6; ++i) {
            const uint32_t v = it == m_stats.end() ? 0 : it->second[static_cast<size_t>(i)];
            for (int b = 0; b < 4; ++b) data.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
        return MakeField(106, data);
    }
    case 107: {  // ClearBXPStat
        const int n = f.data.empty() ? 0 : f.data[0];
        std::lock_guard<std::mutex> lock(m_mu);
        m_stats.erase(n);
        return {};
    }
    case 110: {  // SendMail: port, destination, message
        Mail m;
        m.port = f.data.empty() ? 0 : f.data[0];
        size_t at = 1;
        auto text = [&](std::string& out) {
            while (at < f.data.size() && f.data[at] != 0) out += static_cast<char>(f.data[at++]);
            // The step past the zero also runs at the end of the data, which leaves the message
            // empty when the destination has no zero.
            ++at;
        };
        text(m.destination);
        text(m.text);
        std::lock_guard<std::mutex> lock(m_mu);
        m_sentMail.push_back(m);
        return m_mailRefused ? nak() : ack();
    }
    default:
        break;
    }
    if (c.port == 0) {
        switch (op) {
        case 84: case 87: case 89: case 91: case 97: case 118: case 119: case 104:
            return nak();
        default:
            return op == 85 || op == 86 || op == 88 || op == 90 || op == 99 || op == 103 || op == 81 ? std::vector<uint8_t>{}
                                                                                                      : nak();
        }
    }
    switch (op) {
    case 84: {  // ComLock
        std::lock_guard<std::mutex> lock(m_mu);
        LinePort& p = m_ports[c.port];
        // Refused when the test marked the port locked elsewhere or another connection holds it;
        // its owner may take it again.
        if (p.lockedByOther || (p.lockOwner != 0 && p.lockOwner != c.id)) return nak();
        p.lockOwner = c.id;
        return ack();
    }
    case 85:  // ComUnLock
        Release(c);
        return {};
    case 86:  // ComData
    case 88:  // ComPacket
        // These forms send no answer, even when the write fails.
        WriteToPort(c.port, f.data, false);
        return {};
    case 87:  // ComDataWait
    case 89:  // ComPacketWait
        return WriteToPort(c.port, f.data, true) ? ack() : nak();
    case 90:  // ComControl
        // The first four data bytes are the function code, 0 when they are missing.
        if (Line* line = EnsureLine(c.port)) EscapeCommFunction(line->handle, Le32(f.data, 0));
        return {};
    case 103:  // ComSetExtendedCmds
        return {};
    case 104: {  // ComRunCommand
        std::vector<uint8_t> a = ack();
        // An ACK followed by an empty field 104.
        const std::vector<uint8_t> empty = MakeField(104, {});
        a.insert(a.end(), empty.begin(), empty.end());
        return a;
    }
    case 91: {  // ComGetStatus
        Line* line = EnsureLine(c.port);
        DWORD status = 0;
        if (!line || !GetCommModemStatus(line->handle, &status)) return nak();
        std::vector<uint8_t> data;
        Put32(data, status);
        return MakeField(92, data);
    }
    case 97: {  // ComGetOptions
        std::vector<uint8_t> data;
        std::lock_guard<std::mutex> lock(m_mu);
        Put32(data, m_ports[c.port].options);
        return MakeField(98, data);
    }
    case 99: {  // ComSetOptions
        std::lock_guard<std::mutex> lock(m_mu);
        uint32_t& o = m_ports[c.port].options;
        const uint32_t value = Le32(f.data, 0), mask = Le32(f.data, 4);
        // Only bits in the mask change: options 1010, value 0101 and mask 0011 give 1001.
        o = (o & ~mask) | (value & mask);
        return {};
    }
    case 118:  // ComRequest: the packet follows as a field 81
        // The head waits for the field 81 that carries the packet; a field 81 with no request
        // waiting is ignored.
        c.request = f.data;
        return {};
    case 81: {
        if (c.request.empty()) return {};
        std::vector<uint8_t> head;
        // swap empties the stored head, so one field 81 answers one request.
        head.swap(c.request);
        return ComReply(c, head, &f.data);
    }
    case 119:  // ComWaitMessage
        return ComReply(c, f.data, nullptr);
    default:
        return nak();
    }
}

// A handler a test set for the opcode wins over everything; otherwise debug messages, version info
// and the watchdog are handled here, and all else goes to ServePort. The handler is copied under
// m_mu and called without it, so it may call back into the fake.
void FakeRemoteService::Serve(Conn& c, const Field& f) {
    std::vector<uint8_t> answer;
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        if (auto it = m_handlers.find(f.opcode); it != m_handlers.end()) handler = it->second;
    }
    if (handler) {
        answer = handler(f);
    } else {
        switch (f.opcode) {
        case 108:  // DebugMessage
            // DebugMessage is answered only when NAKs are set up for it; otherwise it gets no
            // answer.
            if (m_nakDebug) answer = MakeField(1, {108});
            break;
        case 113: {  // GetVersionInfo
            std::vector<uint8_t> data;
            std::lock_guard<std::mutex> lock(m_mu);
            // Version text, then model, each ending in a zero.
            data.insert(data.end(), m_version.begin(), m_version.end());
            data.push_back(0);
            data.insert(data.end(), m_model.begin(), m_model.end());
            data.push_back(0);
            answer = MakeField(114, data);
            break;
        }
        case 115:  // StartWatchDog
            m_watchDog = true;
            break;
        case 116:  // StopWatchDog
            m_watchDog = false;
            break;
        default:
            answer = ServePort(c, f);
            break;
        }
    }
    if (!answer.empty()) {
        std::lock_guard<std::mutex> lock(c.writeMu);
        SendAll(c.fd, answer);
    }
}

// ---- the command shell ----

struct FakeRemoteService::ShellConn {
    int fd = -1;
    int wake[2] = {-1, -1};
    bool loopback = true;
    std::thread thread;
    std::atomic<bool> stop{false};
};

// Takes the same port offset as the service, choosing it when the service has not; the shell
// listens on StationPort(24).
bool FakeRemoteService::StartShell() {
    if (m_shellRunning) return true;
    if (m_port == 0) {
        ChoosePortOffset();
        m_port = StationPort(kRemotePort);
    }
    m_shellPort = StationPort(24);
    m_shellFd = BindLoopback(m_shellPort, 0);
    if (m_shellFd < 0) return false;
    if (::pipe2(m_shellWake, O_CLOEXEC) != 0) {
        ::close(m_shellFd);
        m_shellFd = -1;
        return false;
    }
    m_shellRunning = true;
    m_shellListener = std::thread([this] { ShellListenLoop(); });
    return true;
}

// The same order as Stop: the listener is joined before the connections are taken, stopped and
// joined, and their sockets closed.
void FakeRemoteService::StopShell() {
    if (!m_shellRunning) return;
    m_shellRunning = false;
    const char b = 1;
    [[maybe_unused]] ssize_t r = ::write(m_shellWake[1], &b, 1);
    m_shellListener.join();
    std::vector<std::shared_ptr<ShellConn>> conns;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        conns.swap(m_shellConns);
    }
    for (auto& c : conns) {
        c->stop = true;
        [[maybe_unused]] ssize_t w = ::write(c->wake[1], &b, 1);
        c->thread.join();
        ::close(c->fd);
        ::close(c->wake[0]);
        ::close(c->wake[1]);
    }
    ::close(m_shellFd);
    ::close(m_shellWake[0]);
    ::close(m_shellWake[1]);
    m_shellFd = m_shellWake[0] = m_shellWake[1] = -1;
}

void FakeRemoteService::SetShellCommand(ShellCommand command) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_shellCommand = std::move(command);
}

void FakeRemoteService::SetShellPacket(ShellPacket handler) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_shellPacket = std::move(handler);
}

std::vector<std::string> FakeRemoteService::ShellLines() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_shellLines;
}

int FakeRemoteService::ShellConnections() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_shellAccepted;
}

// An exact match against a logged line; password lines are logged as (password).
bool FakeRemoteService::WaitForShellLine(const std::string& line, DWORD ms) {
    return WaitFor(
        [&] {
            for (const auto& l : ShellLines())
                if (l == line) return true;
            return false;
        },
        ms);
}

// Like ListenLoop, except that the peer address comes from accept4 itself.
void FakeRemoteService::ShellListenLoop() {
    for (;;) {
        pollfd p[2] = {{m_shellFd, POLLIN, 0}, {m_shellWake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents || !m_shellRunning) return;
        if (!(p[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        const int fd = ::accept4(m_shellFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto c = std::make_shared<ShellConn>();
        c->fd = fd;
        c->loopback = peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        if (::pipe2(c->wake, O_CLOEXEC) != 0) {
            ::close(fd);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mu);
            ++m_shellAccepted;
            m_shellConns.push_back(c);
        }
        c->thread = std::thread([this, c] { ShellLoop(c); });
        Notify();
    }
}

// Plays a login shell over TCP: it answers a telnet offer, asks for user and password, then runs
// each line as a command. Frames in the byte stream are taken out and answered as frames; lines
// end at CR, and LF and zero bytes are dropped.
void FakeRemoteService::ShellLoop(std::shared_ptr<ShellConn> c) {
    bool telnet = false;  // the peer took up telnet: our 255s go out doubled
    auto send = [&](const std::vector<uint8_t>& bytes) {
        std::vector<uint8_t> out;
        for (uint8_t b : bytes) {
            out.push_back(b);
            if (telnet && b == 255) out.push_back(255);
        }
        SendAll(c->fd, out);
    };
    auto sendText = [&](const std::string& s) { send(std::vector<uint8_t>(s.begin(), s.end())); };
    const std::string prompt = "\r\n\\Flash Disk>";
    enum { User, Password, In } state = User;
    std::string user;
    std::string line;
    std::vector<uint8_t> frame;  // a frame being received
    bool inFrame = false;
    int frameTail = -1;           // bytes of the checksum still to come
    uint8_t prev = 0;
    // A telnet client offers first: the offer is answered before the prompt goes out, so that
    // the client sees the answer within its probe. A silent client gets the prompt after 1 s.
    std::vector<uint8_t> in;
    {
        pollfd p{c->fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 1) {
            uint8_t head[3];
            const ssize_t r = ::recv(c->fd, head, 3, MSG_PEEK);
            // 255 251 3 is the telnet WILL for option 3, answered by DO (255 253 3); it is taken
            // off the socket only when it matches, so any other first bytes stay for the main
            // loop.
            if (r == 3 && head[0] == 255 && head[1] == 251 && head[2] == 3) {
                [[maybe_unused]] ssize_t d = ::recv(c->fd, head, 3, 0);
                telnet = true;
                SendAll(c->fd, {255, 253, 3});
            }
        }
    }
    sendText("\r\nLogin user: ");

    // A Login frame logs the shell in by itself; other frames before login get field 37, and
    // afterwards the packet handler or a plain ACK answers. The reply goes back as a frame
    // addressed to the sender's name from REMOTE, with the same flag and sequence.
    auto onFrame = [&](const std::vector<uint8_t>& bytes) {
        Frame f;
        if (!ParseFrame(bytes, f) || f.fields.size() < 3) return;
        std::vector<uint8_t> reply;
        if (f.fields[0] == 35) {
            // The login texts start after the three-byte field head.
            size_t pos = 3;
            const std::string u = TextAt(f.fields, pos), pw = TextAt(f.fields, pos);
            if (CheckUser(u, pw, c->loopback)) {
                state = In;
                reply = MakeField(0, {35});
            } else {
                reply = MakeField(36, {});
            }
        } else if (state != In) {
            reply = MakeField(37, {});
        } else {
            ShellPacket handler;
            {
                std::lock_guard<std::mutex> lock(m_mu);
                handler = m_shellPacket;
            }
            reply = handler ? handler(f.fields) : MakeField(0, {f.fields[0]});
        }
        send(MakeFrame(f.src, "REMOTE", f.flagSeq, reply));
    };
    // False when the connection is to close.
    auto onLine = [&](const std::string& text) -> bool {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            // The password's text is never logged.
            m_shellLines.push_back(state == Password ? std::string("(password)") : text);
        }
        Notify();
        // A line starting with ! is quiet: its output ends with 0x03 instead of the prompt, and at
        // the user prompt it gets only 0x03.
        const bool quiet = !text.empty() && text[0] == '!';
        if (state == User) {
            if (quiet) {
                sendText("\x03");
                return true;
            }
            if (text.empty()) {
                sendText("Login user: ");
                return true;
            }
            user = text;
            state = Password;
            sendText("  Password: ");
            return true;
        }
        if (state == Password) {
            // A wrong password closes the connection.
            if (!CheckUser(user, text, c->loopback)) return false;
            state = In;
            sendText(prompt);
            return true;
        }
        const std::string command = quiet ? text.substr(1) : text;
        std::string output;
        ShellCommand handler;
        {
            std::lock_guard<std::mutex> lock(m_mu);
            handler = m_shellCommand;
        }
        // echo is built in and wins over the command handler; an empty line with no handler gets
        // only the prompt.
        if (command.rfind("echo ", 0) == 0)
            output = command.substr(5) + "\r\n";
        else if (handler)
            output = handler(command);
        else if (!command.empty())
            output = "Unknown command\r\n";
        sendText(quiet ? output + "\x03" : output + prompt);
        return true;
    };

    bool open = true;
    while (open && !c->stop) {
        pollfd p[2] = {{c->wake[0], POLLIN, 0}, {c->fd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A wake byte from StopShell ends the loop.
        if (p[0].revents) break;
        uint8_t buf[1024];
        const ssize_t r = ::recv(c->fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        in.insert(in.end(), buf, buf + r);
        size_t i = 0;
        for (; i < in.size() && open; ++i) {
            uint8_t b = in[i];
            // Telnet commands are removed from the data: 255 with 251 to 254 takes three bytes,
            // any other command two, and 255 255 is one data byte 255. A command cut short stays
            // in in for the next read.
            if (b == 255) {  // telnet
                if (i + 1 >= in.size()) break;
                const uint8_t cmd = in[i + 1];
                if (cmd != 255) {
                    if (cmd >= 251 && cmd <= 254) {
                        if (i + 2 >= in.size()) break;
                        // A later WILL for option 3 from the client turns on doubling too.
                        if (cmd == 251 && in[i + 2] == 3) {
                            telnet = true;
                            SendAll(c->fd, {255, 253, 3});
                        }
                        i += 2;
                    } else {
                        i += 1;
                    }
                    continue;
                }
                ++i;  // a doubled 255 is one data byte
            }
            // Inside a frame, bytes are kept with their escapes; prev is zeroed after 10 10 and 10
            // 03, so those pairs never pair again with the next byte. Two checksum bytes follow 10
            // 03, and then the frame goes to onFrame.
            if (inFrame) {
                frame.push_back(b);
                if (frameTail > 0) {
                    if (--frameTail == 0) {
                        inFrame = false;
                        frameTail = -1;
                        onFrame(frame);
                    }
                } else if (prev == 0x10 && b == 0x03) {
                    frameTail = 2;
                    b = 0;
                } else if (prev == 0x10 && b == 0x10) {
                    b = 0;
                }
                prev = b;
                continue;
            }
            if (prev == 0x10 && b == 0x01) {
                inFrame = true;
                frame = {0x10, 0x01};
                // The 0x10 that began the frame was added to the line as text, so it is taken back
                // off.
                if (!line.empty() && line.back() == '\x10') line.pop_back();
                prev = 0;
                continue;
            }
            prev = b;
            if (b == '\r') {
                open = onLine(line);
                line.clear();
            } else if (b != '\n' && b != 0) {
                line += static_cast<char>(b);
            }
        }
        // The bytes handled are dropped; a telnet command cut short at the end is kept.
        in.erase(in.begin(), in.begin() + static_cast<long>(std::min(i, in.size())));
    }
    ::shutdown(c->fd, SHUT_RDWR);
}

// ---- a TcpSession server ----

namespace {

// Each wait for data or a client in the session server gives up after 10 s.
constexpr int kSessionWaitMs = 10000;

// Reads what comes within the wait; 0 when the connection ended or nothing came.
ssize_t RecvWithin(int fd, char* buf, size_t n) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, kSessionWaitMs)) < 0 && errno == EINTR) {
    }
    // A time-out, a poll error and a closed connection all give 0.
    if (r <= 0) return 0;
    ssize_t got;
    while ((got = ::recv(fd, buf, n, 0)) < 0 && errno == EINTR) {
    }
    return got < 0 ? 0 : got;
}

}  // namespace

// Port 0 lets the system choose; the chosen port is read back into port.
FakeSessionServer::FakeSessionServer() : m_listen(BindLoopback(0, 0)) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (m_listen && ::getsockname(m_listen.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
}

// Waits up to 10 s for a client, then reads one character at a time until three bytes have
// followed the first 0x03; the message is stored in line and added to lines. False on time-out or
// when the connection ends first.
bool FakeSessionServer::Accept() {
    pollfd p{m_listen.get(), POLLIN, 0};
    if (!m_listen || ::poll(&p, 1, kSessionWaitMs) != 1) return false;
    m_conn = platform::UniqueFd(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!m_conn) return false;
    line.clear();
    char ch;
    while (RecvWithin(m_conn.get(), &ch, 1) == 1) {
        line += ch;
        const size_t etx = line.find('\x03');
        if (etx != std::string::npos && line.size() == etx + 4) {
            lines.push_back(line);
            return true;
        }
    }
    return false;
}

void FakeSessionServer::Send(const std::string& s) {
    size_t done = 0;
    // Stops early when the connection fails, leaving the rest unsent.
    while (m_conn && done < s.size()) {
        const ssize_t r = ::send(m_conn.get(), s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        done += static_cast<size_t>(r);
    }
}

// Collects what arrives until part appears or a read waits 10 s in vain, and returns all of it,
// including part and anything that came after it.
std::string FakeSessionServer::ReadUntil(const std::string& part) {
    std::string got;
    char buf[256];
    while (m_conn && got.find(part) == std::string::npos) {
        const ssize_t r = RecvWithin(m_conn.get(), buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}
