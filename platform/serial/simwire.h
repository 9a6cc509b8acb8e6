// The simulated line's far end over a Unix socket: the socket's address under the root and the
// small binary protocol spoken on it.
//
// The process that has a port on a simulated line open serves the line's socket,
// <root>/.station/sim/<line> (folder 0700, socket 0600, peers of another user refused). A far
// end (a device simulator in another process) connects and says Hello; the station attaches it
// to the line and answers Welcome with the line's state, or Refused. From then on the station
// sends what the device would see in-process (each character with its line time and settings,
// DTR/RTS, breaks, settings, UART mode, the port opening and closing), and the far end sends
// what a device does (characters with injected errors, breaks, CTS/DSR/DCD/RI, its own
// settings). The station times every character on the line, as for a device in-process.
//
// Frames: type (1 byte), 0 (1 byte), payload length (2 bytes, little-endian), payload; all
// numbers little-endian. Each type has a fixed payload size (Send: 1 + 1..kMaxSendBytes) and
// every field is checked: a frame that is unknown, too long, of the wrong size or out of range
// is a protocol error, and the peer that sent it is cut off.
//
// Addressing: the socket is reached through a descriptor of its folder (/proc/self/fd/N/<name>),
// so a root of any length stays within sun_path's 108 bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/kernel/handles.h"
#include "platform/serial/simline.h"

namespace sim::wire {

constexpr uint16_t kVersion = 1;
constexpr size_t kHeaderSize = 4;
constexpr size_t kMaxSendBytes = 1024;
constexpr size_t kMaxPayload = 1 + kMaxSendBytes;
// The longest break a far end may ask for.
constexpr Nanos kMaxBreak = 60000 * kMs;

enum Type : uint8_t {
    // Far end to station.
    kHello = 0x01,        // "ZSLW", version u16
    kSend = 0x02,         // errors u8 (kParityError...), bytes
    kSendBreak = 0x03,    // length i64 (ns)
    kDropPending = 0x04,  // -
    kSetLines = 0x05,     // set u8, clear u8 (kCts, kDsr, kDcd, kRi)
    kSetSettings = 0x06,  // settings
    kFollow = 0x07,       // - (transmit with the station's settings again)
    // Station to far end; t is the event's line time (ns, CLOCK_MONOTONIC).
    kWelcome = 0x81,      // version u16, now i64, lines u8 (kDtr, kRts), break u8, settings,
                          // UART mode u8, port open u8
    kRefused = 0x82,      // reason u8, version u16
    kByte = 0x83,         // t, byte u8, settings as sent
    kLines = 0x84,        // t, lines u8 (kDtr, kRts and the device's own), changed u8
    kBreak = 0x85,        // t, on u8
    kSettings = 0x86,     // t, settings
    kUartMode = 0x87,     // t, mode u8
    kPortOpen = 0x88,     // t, open u8
};
// Settings on the wire: baud u32, data bits u8, parity u8, stop bits u8.

enum Refusal : uint8_t {
    kRefusedVersion = 1,  // the station speaks another version (in the frame)
    kRefusedBusy = 2,     // the line has a far end already, or is a cross-wired pair
};

// One message, either way. Only the fields of its type are meaningful.
struct Message {
    Type type = kHello;
    uint16_t version = kVersion;
    Nanos t = 0;                 // station messages; Welcome: the line's present time
    BYTE byte = 0;
    LineSettings settings;
    unsigned lines = 0;          // kLines, kWelcome: the lines the device sees
    unsigned changed = 0;
    unsigned set = 0, clear = 0;
    unsigned errors = 0;
    Nanos length = 0;
    bool on = false;             // kBreak, kPortOpen, kWelcome: the station's break
    bool portOpen = false;       // kWelcome
    int mode = 1;
    uint8_t reason = 0;
    const BYTE* data = nullptr;  // kSend: the bytes, in the reader's buffer (valid until the
    size_t size = 0;             // reader's next call) or the caller's when encoding
};

// Whether settings are ones a line can carry.
PLATFORM_API bool ValidSettings(const LineSettings& s);

// Appends the message's frame to out.
PLATFORM_API void Encode(std::vector<BYTE>& out, const Message& m);

// Takes the bytes of a stream and gives its messages one by one. Holds at most one frame and
// what a single Feed brings.
class PLATFORM_API Reader {
public:
    // fromStation: the reader of a far end (it takes station messages); otherwise the
    // station's (it takes far-end messages).
    explicit Reader(bool fromStation) : m_fromStation(fromStation) {}
    void Feed(const void* data, size_t n);
    enum Result { kNone, kMessage, kBad };
    // The next whole message; kNone until more bytes come; kBad for a protocol error (the
    // reader stays bad).
    Result Next(Message& m);
    // Bytes held and not yet taken.
    size_t Held() const { return m_buf.size() - m_pos; }

private:
    bool m_fromStation;
    bool m_bad = false;
    std::vector<BYTE> m_buf;
    size_t m_pos = 0;
};

// The socket's file name for a line ("" when the line's name cannot make one: empty or too
// long). Letters, digits, '-' and '_' stand; every other byte becomes %XX.
PLATFORM_API std::string SocketName(const std::string& line);
// The socket's path under this process's root.
PLATFORM_API std::string SocketPath(const std::string& line);

// Binds and listens on the line's socket (replacing a stale one), owner-only; `inode` gets the
// socket file's inode. Invalid with errno set on failure.
PLATFORM_API platform::UniqueFd Listen(const std::string& line, uint64_t* inode);
// Removes the line's socket file if it is still the one with this inode.
PLATFORM_API void Unlink(const std::string& line, uint64_t inode);
// Sends what the socket takes now of `out` (non-blocking) and drops it from `out`; false when
// the peer is gone.
PLATFORM_API bool SendQueued(int fd, std::vector<BYTE>& out);

// Connects to the line's socket (non-blocking descriptor); invalid with errno set when nobody
// serves it.
PLATFORM_API platform::UniqueFd Connect(const std::string& line);

}  // namespace sim::wire

namespace sim {

// Test hook: plays bytes to the station's side of the line's socket as if a far end had sent
// them on one connection (Hello first), then hangs up. Answers whether the station kept the
// connection to the end (false: it cut the peer off for a protocol error or an overflow).
PLATFORM_API bool PlayFarEndBytes(const std::string& line, const void* data, size_t n);

}  // namespace sim
