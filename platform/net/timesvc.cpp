/*
 * Sets the station clock from SNTP servers listed under the service's registry key, and runs the
 * thread that does so on a schedule. Refresh reads the settings and the server list, then tries
 * each server through Query. Query parses the entry, opens a connected UDP socket, sends one
 * client request stamped with the station time, waits for one reply, checks it with CheckReply and
 * turns the server's two timestamps into an offset. The first server whose offset is applied ends
 * the refresh. The device object sends its one control code to that same Refresh, and
 * TimeServiceSchedule runs Loop on its own thread, rereading the settings each round and counting
 * refreshes and failures in atomics.
 */
#include "platform/net/timesvc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwctype>

#include "platform/files/internal/ioobject.h"
#include "platform/files/registry.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/internal/waitable.h"
#include "platform/kernel/sync.h"
#include "platform/text/errors.h"

namespace timesvc {
namespace {

// The last error Query sets when a datagram fails CheckReply.
constexpr DWORD ERROR_INVALID_DATA = 13;
// The seed's intervals, for values missing from the registry.
constexpr DWORD kSeedRefreshMs = 1209600000;
constexpr DWORD kSeedRecoveryMs = 3600000;

// Reads four bytes as a big-endian (network order) unsigned value, the byte order of every NTP
// field.
uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t Be64(const uint8_t* p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }
// Writes v big-endian: the loop fills p[7] with the lowest byte and shifts v right by 8 for each
// earlier byte, so p[0] gets the highest.
void PutBe64(uint8_t* p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v & 0xFF);
}

// Keeps only ASCII: code points 1 to 127 pass, and any other character, an embedded zero included,
// becomes '?', so such a name reaches the resolver with '?' in its place.
std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c > 0 && c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// The object behind an "NTP0:" handle: reads, writes and flushes fail with ERROR_NOT_SUPPORTED,
// and one control code runs a refresh with the input and output buffers ignored.
class TimeServiceDevice : public platform::IoObject {
public:
    bool IoRead(void*, DWORD, DWORD*) override { return Unsupported(); }
    bool IoWrite(const void*, DWORD, DWORD*) override { return Unsupported(); }
    bool IoFlush() override { return Unsupported(); }
    bool IoControl(DWORD code, const void*, DWORD, DWORD* returned) override {
        if (returned) *returned = 0;
        // The refresh runs timesvc::Refresh on the caller's thread, so the call can block for the
        // reply wait of each server tried.
        if (code != IOCTL_SERVICE_REFRESH) return Unsupported();
        return Refresh();
    }

private:
    static bool Unsupported() {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
};

// A connected UDP socket to the server, or -1 with the last error set.
int Connect(const std::string& host, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // The name localhost maps to the loopback address without a lookup, a dotted address is taken
    // as it is by inet_pton, and only other names go to getaddrinfo, limited to IPv4.
    if (host == "localhost") {
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            SetLastError(static_cast<DWORD>(WSAHOST_NOT_FOUND));
            return -1;
        }
        // Only the first result is used; its address is copied out before the list is freed.
        to.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    // Non-blocking so recv never waits past the poll deadline; close-on-exec keeps the socket out
    // of child processes.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetLastError(static_cast<DWORD>(ErrnoToWSA(errno)));
        return -1;
    }
    // Connecting a datagram socket fixes the peer, so send needs no address and the kernel drops
    // datagrams from any other source.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        SetLastError(static_cast<DWORD>(ErrnoToWSA(errno)));
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns the stored DWORD, or def when the value is missing, unreadable or of a type other than
// REG_DWORD; found, when given, tells which case applied.
DWORD ReadDword(HKEY key, const wchar_t* name, DWORD def, bool* found = nullptr) {
    DWORD type = 0, value = 0, size = sizeof value;
    const bool ok = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) ==
                        ERROR_SUCCESS &&
                    type == REG_DWORD;
    if (found) *found = ok;
    return ok ? value : def;
}

// Reads the server value as a list of zero-terminated strings, a plain REG_SZ yielding one entry;
// an empty string ends the list, and a missing key or value gives an empty list.
std::vector<std::string> ReadServers() {
    std::vector<std::string> servers;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return servers;
    std::vector<wchar_t> buffer(4096, L'\0');
    DWORD type = 0, size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegQueryValueEx(key, L"server", nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()), &size) ==
            ERROR_SUCCESS &&
        (type == REG_MULTI_SZ || type == REG_SZ)) {
        // size is the byte count the registry reports; capping it at the buffer keeps both scans
        // within its 4096 characters, so a last string without a terminator still ends at chars.
        const size_t chars = std::min<size_t>(size / sizeof(wchar_t), buffer.size());
        size_t at = 0;
        while (at < chars && buffer[at] != L'\0') {
            size_t end = at;
            while (end < chars && buffer[end] != L'\0') ++end;
            servers.push_back(Narrow(std::wstring(buffer.data() + at, end - at)));
            // Steps past the terminator; a second terminator right after it then stops the outer
            // loop.
            at = end + 1;
        }
    }
    RegCloseKey(key);
    return servers;
}

}  // namespace

// Whole seconds rebased to 1900 go in the high word and the leftover milliseconds become a
// fraction of 2^32: 500 ms gives (500 << 32) / 1000 = 0x80000000, half a second.
uint64_t MsToNtp(int64_t ms1601) {
    const int64_t seconds = ms1601 / 1000 - kNtpEpochFrom1601;
    const uint64_t fraction = (static_cast<uint64_t>(ms1601 % 1000) << 32) / 1000;
    return (static_cast<uint64_t>(seconds) << 32) | fraction;
}

int64_t NtpToMs(uint64_t ntp) {
    int64_t seconds = static_cast<int64_t>(ntp >> 32);
    // Example: a seconds field of 16 has the high bit clear and becomes 4294967312 seconds after
    // 1900.
    if (!(seconds & 0x80000000LL)) seconds += int64_t{1} << 32;  // era 1: from 2036 on
    // Adding 2^31 before the shift rounds instead of truncating: a fraction of 0x80000000 gives
    // (2^31 * 1000 + 2^31) >> 32 = 500.
    const int64_t ms = static_cast<int64_t>(((ntp & 0xFFFFFFFFu) * 1000 + (uint64_t{1} << 31)) >> 32);
    return (seconds + kNtpEpochFrom1601) * 1000 + ms;
}

std::vector<uint8_t> MakeRequest(uint64_t transmit) {
    std::vector<uint8_t> packet(kPacketSize, 0);
    // Byte 0 packs the leap indicator (top two bits), version (next three) and mode (low three):
    // 0, 4 and 3 give 0x23. All other bytes stay zero except the transmit timestamp at offset 40,
    // which the server returns as its originate timestamp.
    packet[0] = (0 << 6) | (4 << 3) | 3;
    PutBe64(packet.data() + 40, transmit);
    return packet;
}

Reply CheckReply(const uint8_t* data, size_t size, uint64_t sentTransmit, ServerTimes* times) {
    if (!data || size < kPacketSize) return Reply::Short;
    // The checks run in a fixed order (mode, version, leap, stratum, originate, transmit), so a
    // datagram failing several is reported by the first.
    const int leap = data[0] >> 6, version = (data[0] >> 3) & 7, mode = data[0] & 7;
    if (mode != 4) return Reply::NotServer;
    if (version != 3 && version != 4) return Reply::Version;
    if (leap == 3) return Reply::Unsynchronised;
    if (data[1] == 0 || data[1] > 15) return Reply::Stratum;
    // Offset 24 is the originate timestamp; requiring it to equal the request's transmit value
    // refuses a stale or unrelated reply.
    if (Be64(data + 24) != sentTransmit) return Reply::Origin;
    // Offsets 32 and 40 hold the server's receive and transmit timestamps.
    const uint64_t receive = Be64(data + 32), transmit = Be64(data + 40);
    if (transmit == 0) return Reply::NoTime;
    if (times) {
        times->receiveMs = NtpToMs(receive);
        times->transmitMs = NtpToMs(transmit);
    }
    return Reply::Good;
}

bool ParseServer(const std::string& text, std::string& host, int& port) {
    host = text;
    port = kDefaultPort;
    // The port follows the last colon and must be one to five digits with a value from 1 to 65535:
    // "ntp:", "ntp:0" and "ntp:123456" fail, "ntp:00123" gives 123. Without a colon the port is
    // kDefaultPort. Spaces and tabs around the host are trimmed afterwards, and a host that trims
    // to nothing fails.
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return false;
        port = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535) return false;
    }
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.pop_back();
    while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.erase(0, 1);
    return !host.empty();
}

bool Query(const std::string& server, DWORD waitMs, int64_t& offsetMs) {
    std::string host;
    int port = 0;
    if (!ParseServer(server, host, port)) {
        SetLastError(static_cast<DWORD>(WSAHOST_NOT_FOUND));
        return false;
    }
    const int fd = Connect(host, port);
    if (fd < 0) return false;
    // One reading serves both as the request's identity, through its timestamp, and as the send
    // time in the offset.
    const int64_t sentMs = StationUtcMs();
    const uint64_t transmit = MsToNtp(sentMs);
    const std::vector<uint8_t> request = MakeRequest(transmit);
    bool ok = false;
    DWORD error = ERROR_TIMEOUT;
    // One deadline covers the whole exchange, so retries after EAGAIN or EINTR do not extend the
    // wait.
    const int64_t deadline = platform::DeadlineAfterMs(waitMs);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        error = static_cast<DWORD>(ErrnoToWSA(errno));
    } else {
        // The socket is connected: whatever comes is the server's, and an answer that fails the
        // check ends the exchange with this server.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int n = platform::PollUntil(&p, 1, deadline);
            // A result of zero or less ends the wait with the error still ERROR_TIMEOUT.
            if (n <= 0) break;
            uint8_t reply[512];
            const ssize_t got = ::recv(fd, reply, sizeof reply, 0);
            if (got < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                error = static_cast<DWORD>(ErrnoToWSA(errno));
                break;
            }
            ServerTimes times;
            // CheckReply reads only the first 48 bytes, so a longer datagram passes when those are
            // right.
            if (CheckReply(reply, static_cast<size_t>(got), transmit, &times) != Reply::Good) {
                error = ERROR_INVALID_DATA;
                break;
            }
            const int64_t receivedMs = StationUtcMs();
            // Half the sum of (server receive minus local send) and (server transmit minus local
            // receive). Example: sent at 1000, received by the server at 1100, sent back at 1102,
            // here at 1010: (100 + 92) / 2 = 96 ms to add.
            offsetMs = ((times.receiveMs - sentMs) + (times.transmitMs - receivedMs)) / 2;
            ok = true;
            break;
        }
    }
    ::close(fd);
    // The last error is set only on failure; on success it stays as the calls above left it.
    if (!ok) SetLastError(error);
    return ok;
}

bool Refresh() {
    // With synchronisation off the service only takes its settings again.
    if (!ReadSettings().autoUpdate) {
        SetLastError(ERROR_SUCCESS);
        return true;
    }
    const std::vector<std::string> servers = ReadServers();
    // Stays the result when the registry lists no server.
    DWORD error = ERROR_INVALID_PARAMETER;
    for (const std::string& server : servers) {
        int64_t offset = 0;
        if (Query(server, kReplyWaitMs, offset)) {
            // The offset is added to a fresh reading, so the time spent since the exchange is
            // kept. When setting the clock fails, its last error is taken below and the next
            // server is tried.
            if (SetStationUtcMs(StationUtcMs() + offset)) return true;
        }
        // Each failed server replaces the error, so the caller sees the last one.
        error = GetLastError();
    }
    SetLastError(error);
    return false;
}

Settings ReadSettings() {
    Settings s;
    s.refreshMs = kSeedRefreshMs;
    s.recoveryMs = kSeedRecoveryMs;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return s;
    // Without the key, autoUpdate stays false and both intervals keep the seed's values; with it,
    // each missing or non-DWORD value falls back the same way.
    s.autoUpdate = ReadDword(key, L"AutoUpdate", 0) != 0;
    s.refreshMs = ReadDword(key, L"refresh", kSeedRefreshMs);
    s.recoveryMs = ReadDword(key, L"recoveryrefresh", kSeedRecoveryMs);
    RegCloseKey(key);
    return s;
}

HANDLE OpenDevice() {
    // Each call makes a new device object; the last error is cleared before the handle is made.
    SetLastError(ERROR_SUCCESS);
    return platform::InsertHandle(std::make_shared<TimeServiceDevice>());
}

}  // namespace timesvc


// ---- the launcher's schedule ----

struct TimeServiceSchedule::Counts {
    // Atomic because Loop updates them on the schedule thread while Refreshes and Failures may be
    // read from any other.
    std::atomic<int> refreshes{0};
    std::atomic<int> failures{0};
};

TimeServiceSchedule::TimeServiceSchedule() : counts_(new Counts) {}

// Stop joins the thread before counts_ is freed, since Loop writes to it until it returns.
TimeServiceSchedule::~TimeServiceSchedule() {
    Stop();
    delete counts_;
}

bool TimeServiceSchedule::Start() {
    // A second Start while the thread exists does nothing and reports success.
    if (thread_) return true;
    // Manual-reset and unsignalled at first, so once Stop sets it every later wait in Loop returns
    // at once.
    stop_ = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!stop_) return false;
    thread_ = CreateThread(nullptr, 0, &TimeServiceSchedule::Main, this, 0, nullptr);
    return thread_ != nullptr;
}

void TimeServiceSchedule::Stop() {
    if (thread_) {
        // Setting the event ends Loop's current or next wait; the join then waits out any refresh
        // already running.
        SetEvent(stop_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    if (stop_) {
        CloseHandle(stop_);
        stop_ = nullptr;
    }
}

int TimeServiceSchedule::Refreshes() const { return counts_->refreshes.load(); }
int TimeServiceSchedule::Failures() const { return counts_->failures.load(); }

// Thread entry: self is the schedule that Start passed.
DWORD TimeServiceSchedule::Main(void* self) {
    static_cast<TimeServiceSchedule*>(self)->Loop();
    return 0;
}

void TimeServiceSchedule::Loop() {
    // Only the last refresh counts here: a failure switches the next wait to the recovery interval
    // and a success switches back.
    bool lastFailed = false;
    for (;;) {
        const timesvc::Settings s = timesvc::ReadSettings();
        DWORD wait = kIdleLookMs;
        if (s.autoUpdate) wait = lastFailed ? s.recoveryMs : s.refreshMs;
        // An interval of 0 would ask the servers without pause.
        if (wait == 0) wait = kIdleLookMs;
        // Any result other than a timeout, either the stop signal or a failed wait, ends the
        // thread.
        if (WaitForSingleObject(stop_, wait) != WAIT_TIMEOUT) return;
        // AutoUpdate is read again after the wait so that turning it off during a long interval
        // skips the refresh; a skipped round is not counted.
        if (!s.autoUpdate || !timesvc::ReadSettings().autoUpdate) continue;
        const bool ok = timesvc::Refresh();
        lastFailed = !ok;
        // Every attempted refresh is counted, and a failed one in both counters.
        counts_->refreshes.fetch_add(1);
        if (!ok) counts_->failures.fetch_add(1);
    }
}
