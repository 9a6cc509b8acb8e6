// The protocol of the simulated line's socket: frames, their checks, and the socket's address.
#include "platform/serial/simwire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files/root.h"

namespace sim::wire {

namespace {

// The four bytes that open every Hello payload. Encode writes them in this order, and Decode fails
// the frame if any of them differs.
constexpr char kMagic[4] = {'Z', 'S', 'L', 'W'};

void Put8(std::vector<BYTE>& o, unsigned v) { o.push_back(static_cast<BYTE>(v)); }
// Values are written little-endian, low byte first: 0x1234 becomes 0x34, 0x12.
void Put16(std::vector<BYTE>& o, unsigned v) {
    Put8(o, v & 0xFF);
    Put8(o, (v >> 8) & 0xFF);
}
void Put32(std::vector<BYTE>& o, uint32_t v) {
    for (int i = 0; i < 4; ++i) Put8(o, (v >> (8 * i)) & 0xFF);
}
void Put64(std::vector<BYTE>& o, int64_t v) {
    // Converting to unsigned before shifting writes a negative value as its two's-complement
    // bytes; In::I64 casts back the same way.
    const uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) Put8(o, static_cast<unsigned>((u >> (8 * i)) & 0xFF));
}
// Seven bytes, in the order In::Settings reads them: baud in four bytes, then data bits, parity
// and stop bits in one byte each.
void PutSettings(std::vector<BYTE>& o, const LineSettings& s) {
    Put32(o, s.baud);
    Put8(o, s.dataBits);
    Put8(o, s.parity);
    Put8(o, s.stopBits);
}

// A bounds-checked view of one payload.
class In {
public:
    // Reads from p[0..n) in place; the view neither owns nor copies the bytes.
    In(const BYTE* p, size_t n) : m_p(p), m_n(n) {}
    bool ok() const { return m_ok; }
    // True only if every read succeeded and the payload was used up exactly, so Decode's final
    // check rejects trailing bytes.
    bool done() const { return m_ok && m_at == m_n; }
    unsigned U8() {
        // Reading past the end fails the view and returns 0; every later read also returns 0,
        // because Fail moves the cursor to the end.
        if (m_at + 1 > m_n) return Fail();
        return m_p[m_at++];
    }
    unsigned U16() {
        const unsigned lo = U8();
        // The low byte is read into its own variable first, which fixes the read order; two U8
        // calls in one expression would be unsequenced.
        return lo | (U8() << 8);
    }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(U8()) << (8 * i);
        return v;
    }
    int64_t I64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(U8()) << (8 * i);
        return static_cast<int64_t>(v);
    }
    bool Bool() {
        const unsigned v = U8();
        // Only 0 and 1 are valid; any other byte fails the view, and the returned value is then
        // false.
        if (v > 1) Fail();
        return v == 1;
    }
    Nanos Time() {
        const int64_t t = I64();
        // Line times are never negative on the wire, so a negative value fails the frame.
        if (t < 0) Fail();
        return t;
    }
    LineSettings Settings() {
        LineSettings s;
        s.baud = U32();
        s.dataBits = static_cast<BYTE>(U8());
        s.parity = static_cast<BYTE>(U8());
        s.stopBits = static_cast<BYTE>(U8());
        // The whole frame fails when ValidSettings refuses the settings, for example 9 data bits.
        if (!ValidSettings(s)) Fail();
        return s;
    }
    unsigned Lines(unsigned allowed) {
        const unsigned v = U8();
        // Any bit outside allowed fails the frame: a far end's SetLines may set only kDeviceLines,
        // so kDtr there is refused.
        if (v & ~allowed) Fail();
        return v;
    }
    // Returns the remaining bytes in place and marks them used, so done() is true afterwards; the
    // pointer is valid only while the underlying buffer is.
    const BYTE* Rest(size_t& n) {
        n = m_n - m_at;
        const BYTE* p = m_p + m_at;
        m_at = m_n;
        return p;
    }
    // The failure is permanent: ok() stays false, and the cursor stays at the end so no later read
    // reaches the data.
    unsigned Fail() {
        m_ok = false;
        m_at = m_n;
        return 0;
    }

private:
    const BYTE* m_p;
    size_t m_n;
    // The next unread index, which never exceeds m_n.
    size_t m_at = 0;
    bool m_ok = true;
};

// Every line bit a station message may carry: the station's DTR and RTS plus the device's own
// lines.
constexpr unsigned kAllLines = kDtr | kRts | kDeviceLines;

// Decodes one payload of a frame of the given type; false for anything out of bounds.
bool Decode(bool fromStation, Type type, const BYTE* p, size_t n, Message& m) {
    In in(p, n);
    // The message is reset first, so fields that the type does not carry hold defaults rather than
    // values left from an earlier message.
    m = Message();
    m.type = type;
    // The reader's direction picks which types are valid; a type from the other side falls to
    // default and is refused.
    if (!fromStation) {
        switch (type) {
            case kHello:
                // Each magic byte is compared in turn; after a mismatch the loop keeps going, but
                // Fail has already made every read return zero.
                for (char c : kMagic)
                    if (in.U8() != static_cast<BYTE>(c)) in.Fail();
                m.version = static_cast<uint16_t>(in.U16());
                break;
            case kSend:
                m.errors = in.U8();
                // Only the three injectable error bits are allowed: kFramingError alone passes,
                // and any other bit fails the frame.
                if (m.errors & ~(kParityError | kFramingError | kOverrunError)) in.Fail();
                // The rest of the payload is the data, at most kMaxPayload - 1 = 1024 bytes; an
                // empty Send is refused.
                m.data = in.Rest(m.size);
                if (m.size == 0 || m.size > kMaxSendBytes) in.Fail();
                break;
            case kSendBreak:
                m.length = in.I64();
                // A break must last at least 1 ns and no longer than kMaxBreak.
                if (m.length <= 0 || m.length > kMaxBreak) in.Fail();
                break;
            case kDropPending:
            case kFollow:
                break;
            case kSetLines:
                m.set = in.Lines(kDeviceLines);
                m.clear = in.Lines(kDeviceLines);
                break;
            case kSetSettings:
                m.settings = in.Settings();
                break;
            default:
                // An unknown type is refused at once, without reaching the done() check.
                return false;
        }
    } else {
        switch (type) {
            case kWelcome:
                m.version = static_cast<uint16_t>(in.U16());
                m.t = in.Time();
                m.lines = in.Lines(kAllLines);
                m.on = in.Bool();
                m.settings = in.Settings();
                m.mode = static_cast<int>(in.U8());
                m.portOpen = in.Bool();
                break;
            case kRefused:
                m.reason = static_cast<uint8_t>(in.U8());
                m.version = static_cast<uint16_t>(in.U16());
                // Only the two known refusal reasons are accepted.
                if (m.reason != kRefusedVersion && m.reason != kRefusedBusy) in.Fail();
                break;
            case kByte:
                m.t = in.Time();
                m.byte = static_cast<BYTE>(in.U8());
                m.settings = in.Settings();
                break;
            case kLines:
                m.t = in.Time();
                m.lines = in.Lines(kAllLines);
                m.changed = in.Lines(kAllLines);
                break;
            case kBreak:
                m.t = in.Time();
                m.on = in.Bool();
                break;
            case kSettings:
                m.t = in.Time();
                m.settings = in.Settings();
                break;
            case kUartMode:
                m.t = in.Time();
                m.mode = static_cast<int>(in.U8());
                break;
            case kPortOpen:
                m.t = in.Time();
                m.on = in.Bool();
                break;
            default:
                return false;
        }
    }
    // Success needs both no failed check and a payload of exactly the type's fields, so a short or
    // long payload is refused.
    return in.done();
}

}  // namespace

bool ValidSettings(const LineSettings& s) {
    // For example 9600 baud, 8 data bits, parity 0 and stop-bit code 0 pass; 0 baud, 4 or 9 data
    // bits, parity 5 or stop-bit code 3 do not.
    return s.baud >= 1 && s.baud <= 4000000 && s.dataBits >= 5 && s.dataBits <= 8 && s.parity <= 4 && s.stopBits <= 2;
}

void Encode(std::vector<BYTE>& out, const Message& m) {
    // The payload is built apart from the frame, because the header carries its length ahead of
    // it.
    std::vector<BYTE> p;
    switch (m.type) {
        case kHello:
            for (char c : kMagic) Put8(p, static_cast<BYTE>(c));
            Put16(p, m.version);
            break;
        case kSend:
            Put8(p, m.errors);
            // The caller must keep m.data valid for this call; Decode on the other side refuses
            // more than kMaxSendBytes of data.
            p.insert(p.end(), m.data, m.data + m.size);
            break;
        case kSendBreak:
            Put64(p, m.length);
            break;
        case kDropPending:
        case kFollow:
            break;
        case kSetLines:
            Put8(p, m.set);
            Put8(p, m.clear);
            break;
        case kSetSettings:
            PutSettings(p, m.settings);
            break;
        case kWelcome:
            Put16(p, m.version);
            Put64(p, m.t);
            Put8(p, m.lines);
            Put8(p, m.on ? 1 : 0);
            PutSettings(p, m.settings);
            // Only the low byte of mode goes out, so the reader gets 0..255 back.
            Put8(p, static_cast<unsigned>(m.mode) & 0xFF);
            Put8(p, m.portOpen ? 1 : 0);
            break;
        case kRefused:
            Put8(p, m.reason);
            Put16(p, m.version);
            break;
        case kByte:
            Put64(p, m.t);
            Put8(p, m.byte);
            PutSettings(p, m.settings);
            break;
        case kLines:
            Put64(p, m.t);
            Put8(p, m.lines);
            Put8(p, m.changed);
            break;
        case kBreak:
        // Break and PortOpen share one layout: the time, then a 0 or 1 byte.
        case kPortOpen:
            Put64(p, m.t);
            Put8(p, m.on ? 1 : 0);
            break;
        case kSettings:
            Put64(p, m.t);
            PutSettings(p, m.settings);
            break;
        case kUartMode:
            Put64(p, m.t);
            Put8(p, static_cast<unsigned>(m.mode) & 0xFF);
            break;
    }
    // Header: a Hello gives 01 00 06 00 followed by its six payload bytes, the four magic bytes
    // and the version.
    Put8(out, m.type);
    Put8(out, 0);
    Put16(out, static_cast<unsigned>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
}

void Reader::Feed(const void* data, size_t n) {
    // Once bad, the reader drops all input and never recovers.
    if (m_bad || n == 0) return;
    // If everything has been taken, the buffer is simply emptied; otherwise used bytes are erased
    // only after more than 4096 pile up, so small Feeds do not shift the buffer each time.
    if (m_pos > 0 && m_pos == m_buf.size()) {
        m_buf.clear();
        m_pos = 0;
    } else if (m_pos > 4096) {
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
        m_pos = 0;
    }
    const BYTE* p = static_cast<const BYTE*>(data);
    // New bytes go after any partial frame, so a frame split across several Feeds is joined here.
    m_buf.insert(m_buf.end(), p, p + n);
}

Reader::Result Reader::Next(Message& m) {
    if (m_bad) return kBad;
    const size_t held = m_buf.size() - m_pos;
    // Fewer than four bytes do not hold the length yet, so the caller must wait for more.
    if (held < kHeaderSize) return kNone;
    const BYTE* h = m_buf.data() + m_pos;
    // The length is little-endian: the header 05 00 02 00 means type 5 with a 2-byte payload.
    const size_t length = h[2] | (static_cast<size_t>(h[3]) << 8);
    // The header is checked as soon as its four bytes arrive: a nonzero second byte or a length
    // above kMaxPayload (1025) makes the reader bad without waiting for the payload.
    if (h[1] != 0 || length > kMaxPayload) {
        m_bad = true;
        return kBad;
    }
    if (held < kHeaderSize + length) return kNone;
    // A Send's data points into m_buf, so it stays valid only until the next Feed erases or grows
    // the buffer.
    if (!Decode(m_fromStation, static_cast<Type>(h[0]), h + kHeaderSize, length, m)) {
        m_bad = true;
        return kBad;
    }
    // The cursor moves only after a successful decode, so on kNone nothing is used up and the same
    // frame is tried again later.
    m_pos += kHeaderSize + length;
    return kMessage;
}

// ---- the socket's address ----

std::string SocketName(const std::string& line) {
    std::string out;
    // For example "a/b" becomes "a%2F" followed by "b"; each escaped byte takes three characters
    // of the 64 allowed.
    for (unsigned char c : line) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            // %% prints a literal percent, so each byte fills hex[4] exactly with three characters
            // and the terminator; the unsigned char keeps high bytes at two hex digits.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    // An empty line name, or one whose escaped form is longer than 64 characters, yields "", which
    // every caller treats as failure.
    if (out.empty() || out.size() > 64) return std::string();
    return out;
}

std::string SocketPath(const std::string& line) {
    const std::string name = SocketName(line);
    return name.empty() ? std::string() : StatePath("sim/") + "/" + name;
}

namespace {

// The address of the line's socket through a descriptor of its folder, which the caller keeps
// open while it binds or connects.
bool Address(const std::string& line, platform::UniqueFd& folder, sockaddr_un& a) {
    const std::string name = SocketName(line);
    if (name.empty()) {
        // errno is set here because no system call failed; Listen and Connect report it to their
        // own callers.
        errno = ENAMETOOLONG;
        return false;
    }
    // O_PATH opens the folder only as a handle for the *at calls and for the /proc path below.
    folder.reset(::open(StatePath("sim/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // The address goes through the open descriptor, as in /proc/self/fd/7/<name>, so its length
    // does not depend on the root's path.
    const int n = std::snprintf(a.sun_path, sizeof a.sun_path, "/proc/self/fd/%d/%s", folder.get(), name.c_str());
    // A negative or truncated result is refused, because a shortened path would name a different
    // socket.
    if (n < 0 || static_cast<size_t>(n) >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

}  // namespace

platform::UniqueFd Listen(const std::string& line, uint64_t* inode) {
    platform::UniqueFd folder;
    sockaddr_un a;
    // folder must stay open through bind, because the address names its descriptor number.
    if (!Address(line, folder, a)) return platform::UniqueFd();
    const std::string name = SocketName(line);
    // Non-blocking, so accept returns at once when no peer is waiting.
    platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) return s;
    ::unlinkat(folder.get(), name.c_str(), 0);  // a socket left by a process that died
    // The folder is the owner's alone (0700), so nobody else reaches the socket before its mode
    // is set.
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s.get(), 8) != 0)
        return platform::UniqueFd();
    ::fchmodat(folder.get(), name.c_str(), 0600, 0);
    struct stat st;
    // The inode marks this socket file, so Unlink later removes only the file this call made; it
    // is 0 if the stat fails.
    if (inode) *inode = ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
    return s;
}

void Unlink(const std::string& line, uint64_t inode) {
    const std::string name = SocketName(line);
    if (name.empty()) return;
    platform::UniqueFd folder(::open(StatePath("sim/").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return;
    struct stat st;
    // Comparing inodes leaves alone a socket file that another Listen bound later under the same
    // name.
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == inode)
        ::unlinkat(folder.get(), name.c_str(), 0);
}

bool SendQueued(int fd, std::vector<BYTE>& out) {
    while (!out.empty()) {
        const ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A full socket or an interrupt keeps the rest queued and reports the peer as present; any
        // other error reports it gone. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        // A partial send drops only the bytes taken and keeps the rest in order for the next call.
        out.erase(out.begin(), out.begin() + n);
    }
    return true;
}

platform::UniqueFd Connect(const std::string& line) {
    platform::UniqueFd folder;
    sockaddr_un a;
    if (!Address(line, folder, a)) return platform::UniqueFd();
    // The socket is made blocking, so connect finishes or fails before it returns; the descriptor
    // is made non-blocking only afterwards.
    platform::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return s;
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return platform::UniqueFd();
    const int flags = ::fcntl(s.get(), F_GETFL);
    ::fcntl(s.get(), F_SETFL, flags | O_NONBLOCK);
    return s;
}

}  // namespace sim::wire
