/*
 * Implements the remote-access calls over a modem on a serial port, with phone-book entries kept
 * as registry values under HKEY_CURRENT_USER. RasDial registers a Conn in a process-wide table and
 * runs DialSteps on the calling thread: it opens and configures the port, then talks to the modem
 * through Dialogue, one line at a time. Once connected, a Watch thread polls the carrier and marks
 * the connection ended when it drops. RasHangUp removes the Conn from the table, stops the watcher
 * and closes the port. Status and statistics calls read the Conn's atomic fields without taking
 * its lock.
 */
#include "platform/net/ras.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/files/handleio.h"
#include "platform/files/registry.h"
#include "platform/serial/serial.h"
#include "platform/kernel/sync.h"

namespace {

// Prefix of each entry's key path; the entry name is appended directly, which is why
// ValidEntryName rejects path separators.
const wchar_t kBook[] = L"Comm\\RasBook\\";
constexpr DWORD kPollMs = 100;        // the connection watcher's DCD poll
constexpr DWORD kReadSliceMs = 50;    // one read of the modem dialogue
constexpr DWORD kInitReplyMs = 3000;  // an init string's OK
// Added to the entry's call set-up time, so that with 60 s the modem has 61000 ms to report.
constexpr DWORD kReportGraceMs = 1000;
// Used when the entry's CallSetupFailTimer is 0.
constexpr DWORD kDefaultSetupSeconds = 60;

// One dialled connection, shared between the dialling thread, the watcher thread and any caller of
// the status calls. The plain fields are guarded by mu; the atomics are read without it.
// connectedAt and endedAt are tick counts in ms, with -1 meaning not yet.
struct Conn {
    std::mutex mu;
    HRASCONN handle = nullptr;
    std::wstring entry, device;
    std::atomic<DWORD> state{RASCS_OpenPort};
    std::atomic<DWORD> error{0};
    std::atomic<bool> hangup{false};
    HANDLE port = nullptr;     // guarded by mu
    HANDLE watcher = nullptr;  // guarded by mu
    HANDLE stop = nullptr;     // ends the watcher; set before it starts, closed after it ended
    std::atomic<uint32_t> sent{0}, received{0};
    std::atomic<int64_t> connectedAt{-1}, endedAt{-1};
    std::atomic<DWORD> baud{0};
};

// The process's connections in dial order, which is why RasEnumConnections lists the oldest first.
// next supplies handle values, one per dial and counted upward, so a handle is not reissued while
// the counter runs.
struct Table {
    std::mutex mu;
    std::vector<std::shared_ptr<Conn>> conns;
    uintptr_t next = 0x7A5C0001;
};

// Built on first use and never destroyed: connections may be hung up from exit work.
Table& Connections() {
    static Table* t = new Table;
    return *t;
}

// Linear search under the table lock. With remove set, the entry is erased, so a second RasHangUp
// on the same handle finds nothing and gets ERROR_INVALID_HANDLE.
std::shared_ptr<Conn> Find(HRASCONN h, bool remove = false) {
    Table& t = Connections();
    std::lock_guard<std::mutex> g(t.mu);
    for (auto it = t.conns.begin(); it != t.conns.end(); ++it) {
        if ((*it)->handle != h) continue;
        std::shared_ptr<Conn> c = *it;
        if (remove) t.conns.erase(it);
        return c;
    }
    return nullptr;
}

int64_t NowMs() { return static_cast<int64_t>(GetTickCount64()); }

// Rejects null, empty, longer than 256 characters, and any '\\' or '/', which would reach into
// another registry key.
bool ValidEntryName(LPCWSTR entry) {
    if (!entry || !*entry) return false;
    const std::wstring e(entry);
    return e.size() <= 256 && e.find_first_of(L"\\/") == std::wstring::npos;
}

// ---- registry helpers ----

bool SetSz(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool SetDw(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
           ERROR_SUCCESS;
}

std::wstring GetSz(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return L"";
    // Allocates one character beyond the reported byte size, so a value stored without a
    // terminator still ends in one. The resize trims at the first NUL: a 12-byte "COM3:" becomes 7
    // characters, then 5.
    std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(v.size() * sizeof(wchar_t));
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size) != ERROR_SUCCESS)
        return L"";
    v.resize(wcsnlen(v.c_str(), v.size()));
    return v;
}

// The default covers both a missing value and one of another type.
DWORD GetDw(HKEY key, const wchar_t* name, DWORD def) {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return def;
    return value;
}

// The modem's port: its ExtModems entry's "Port", else the port in the device name.
std::wstring ModemPort(const std::wstring& device) {
    HKEY key = nullptr;
    std::wstring port;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (L"ExtModems\\" + device).c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
        port = GetSz(key, L"Port");
        RegCloseKey(key);
    }
    // "PPP-COM3" gives "COM3:". A bare "PPP-" is not longer than 4, so it gives an empty port and
    // the dial fails with 633.
    if (port.empty() && device.size() > 4 && device.compare(0, 4, L"PPP-") == 0) port = device.substr(4) + L":";
    return port;
}

// Only the exact lower-case tags expand: "AT&D2<cr>" becomes "AT&D2\r". Characters above 0xFF
// become '?'.
std::string Expand(const std::wstring& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 4, L"<cr>") == 0) {
            out += '\r';
            i += 3;
        } else if (text.compare(i, 4, L"<lf>") == 0) {
            out += '\n';
            i += 3;
        } else {
            out += static_cast<char>(text[i] < 0x100 ? text[i] : L'?');
        }
    }
    return out;
}

// The modem's init strings in the order of their numbers.
std::vector<std::string> InitStrings(const std::wstring& device) {
    std::vector<std::pair<long, std::wstring>> items;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (L"ExtModems\\" + device + L"\\Init").c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return {};
    for (DWORD i = 0;; ++i) {
        wchar_t name[64];
        DWORD nameLen = 64, type = 0;
        if (RegEnumValue(key, i, name, &nameLen, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) break;
        // A value name that is not a number parses as 0 and sorts first. Values of other types are
        // skipped.
        if (type == REG_SZ) items.emplace_back(std::wcstol(name, nullptr, 10), GetSz(key, name));
    }
    RegCloseKey(key);
    // stable_sort keeps the registry's enumeration order among equal numbers.
    std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& it : items) out.push_back(Expand(it.second));
    return out;
}

// ---- the modem dialogue ----

enum class Got { Line, Timeout, Stopped };

class Dialogue {
public:
    Dialogue(Conn& c, HANDLE port) : c_(c), port_(port) {}

    bool Send(const std::string& text) {
        DWORD written = 0;
        const BOOL ok = WriteFile(port_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        c_.sent += written;
        // A partial write still counts in sent, but Send reports failure.
        return ok && written == text.size();
    }

    // The next non-empty line that is not the echo of a command.
    Got ReadLine(int64_t deadline, std::string& line) {
        for (;;) {
            if (c_.hangup) return Got::Stopped;
            const size_t end = buf_.find_first_of("\r\n");
            if (end != std::string::npos) {
                line = buf_.substr(0, end);
                buf_.erase(0, end + 1);
                // Skips the blank line left between CR and LF, and the modem's echo of any line
                // starting with "AT" in either case.
                if (line.empty() || (line.size() >= 2 && (line[0] == 'A' || line[0] == 'a') &&
                                     (line[1] == 'T' || line[1] == 't')))
                    continue;
                return Got::Line;
            }
            // The deadline is checked only when no whole line is buffered. Each ReadFile returns
            // within the 50 ms read time-out, so hangup and the deadline are seen at that pace.
            if (NowMs() >= deadline) return Got::Timeout;
            char b[64];
            DWORD got = 0;
            // A failed read, as when RasHangUp has closed the port, is reported as Stopped.
            if (!ReadFile(port_, b, sizeof b, &got, nullptr)) return Got::Stopped;
            c_.received += got;
            buf_.append(b, got);
        }
    }

private:
    Conn& c_;
    HANDLE port_;
    std::string buf_;
};

DWORD Watch(LPVOID param) {
    // Takes ownership of the heap shared_ptr from DialSteps. The Conn stays alive until this
    // thread returns, even after RasHangUp has removed it from the table.
    std::unique_ptr<std::shared_ptr<Conn>> box(static_cast<std::shared_ptr<Conn>*>(param));
    Conn& c = **box;
    for (;;) {
        // Returns when stop is set or the wait fails; otherwise polls every 100 ms.
        if (WaitForSingleObject(c.stop, kPollMs) != WAIT_TIMEOUT) return 0;
        HANDLE port;
        {
            std::lock_guard<std::mutex> g(c.mu);
            port = c.port;
        }
        if (c.hangup || !port) return 0;
        COMSTAT st{};
        DWORD errors = 0, lines = 0;
        // Received data is read off and discarded, only to be counted in received.
        if (ClearCommError(port, &errors, &st) && st.cbInQue > 0) {
            std::string sink(st.cbInQue, '\0');
            DWORD got = 0;
            if (ReadFile(port, sink.data(), st.cbInQue, &got, nullptr)) c.received += got;
        }
        if (!GetCommModemStatus(port, &lines)) return 0;
        // MS_RLSD_ON is the carrier (DCD) line; while it stays up, polling goes on.
        if (lines & MS_RLSD_ON) continue;
        // The carrier is gone: the call has ended at the far side.
        std::lock_guard<std::mutex> g(c.mu);
        // Checked again under the lock, since RasHangUp may have closed the port after it was
        // copied above. The connection stays in the table, disconnected, until RasHangUp.
        if (c.hangup || !c.port) return 0;
        c.endedAt = NowMs();
        c.state = RASCS_Disconnected;
        CloseHandle(c.port);
        c.port = nullptr;
        return 0;
    }
}

DWORD DialSteps(const std::shared_ptr<Conn>& cp, const RASENTRY& e, const RASDEVCONFIG& d) {
    Conn& c = *cp;
    const std::wstring portName = ModemPort(e.deviceName);
    if (portName.empty()) return ERROR_PORT_NOT_AVAILABLE;
    // Share mode 0 opens the port exclusively.
    HANDLE port = CreateFile(portName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return ERROR_PORT_NOT_AVAILABLE;
    {
        std::lock_guard<std::mutex> g(c.mu);
        // A hang-up that came before the port was stored could not have closed it, so it is closed
        // here. From the next line on, RasHangUp closes it instead.
        if (c.hangup) {
            CloseHandle(port);
            return ERROR_USER_DISCONNECTION;
        }
        c.port = port;
    }
    const bool hardFlow = (d.modemOptions & MDM_FLOWCONTROL_HARD) != 0;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(port, &dcb);
    // A baud rate of 0 means 19200.
    dcb.BaudRate = d.baudRate ? d.baudRate : 19200;
    dcb.ByteSize = d.byteSize;
    dcb.Parity = d.parity;
    dcb.StopBits = d.stopBits;
    dcb.fBinary = 1;
    dcb.fOutxCtsFlow = hardFlow;
    // With hardware flow control, RTS follows the input buffer; otherwise RTS is simply raised.
    dcb.fRtsControl = hardFlow ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    // Reads return after at most 50 ms, with whatever has arrived; writes give up after 2000 ms.
    COMMTIMEOUTS to{0, 0, kReadSliceMs, 0, 2000};
    if (!SetCommState(port, &dcb) || !SetCommTimeouts(port, &to)) return ERROR_PORT_NOT_AVAILABLE;
    c.baud = dcb.BaudRate;
    EscapeCommFunction(port, SETDTR);
    c.state = RASCS_PortOpened;

    // Overwrites PortOpened at once, so a status poll can hardly see state 1.
    c.state = RASCS_ConnectDevice;
    Dialogue modem(c, port);
    std::string line;
    for (const std::string& init : InitStrings(e.deviceName)) {
        if (!modem.Send(init)) return c.hangup ? ERROR_USER_DISCONNECTION : ERROR_FROM_DEVICE;
        const Got got = modem.ReadLine(NowMs() + kInitReplyMs, line);
        if (got == Got::Stopped) return c.hangup ? ERROR_USER_DISCONNECTION : ERROR_FROM_DEVICE;
        // Any reply other than exactly "OK", such as "ERROR", fails the dial with 651.
        if (got == Got::Timeout || line != "OK") return ERROR_FROM_DEVICE;
    }
    std::string dial = "ATD";
    for (wchar_t ch : e.phoneNumber) dial += static_cast<char>(ch < 0x100 ? ch : L'?');
    if (!modem.Send(dial + "\r")) return c.hangup ? ERROR_USER_DISCONNECTION : ERROR_FROM_DEVICE;
    const DWORD seconds = d.callSetupFailTimer ? d.callSetupFailTimer : kDefaultSetupSeconds;
    const int64_t deadline = NowMs() + int64_t(seconds) * 1000 + kReportGraceMs;
    for (;;) {
        const Got got = modem.ReadLine(deadline, line);
        if (got == Got::Stopped) return c.hangup ? ERROR_USER_DISCONNECTION : ERROR_FROM_DEVICE;
        if (got == Got::Timeout) return ERROR_NO_ANSWER;
        // Matches "CONNECT" with any suffix, such as "CONNECT 9600". Lines not named below, such
        // as "RING", are ignored until the deadline.
        if (line.compare(0, 7, "CONNECT") == 0) break;
        if (line == "BUSY") return ERROR_LINE_BUSY;
        if (line == "NO ANSWER") return ERROR_NO_ANSWER;
        if (line == "NO CARRIER") return ERROR_NO_CARRIER;
        if (line == "NO DIALTONE" || line == "NO DIAL TONE") return ERROR_NO_DIALTONE;
        if (line == "ERROR") return ERROR_FROM_DEVICE;
    }
    // Device connected; authentication and projection pass at once: no IP link is made.
    for (DWORD s = RASCS_DeviceConnected; s <= RASCS_WaitForCallback; ++s) c.state = s;
    std::lock_guard<std::mutex> g(c.mu);
    // A hang-up after CONNECT still fails the dial with 631; RasDial then records the error.
    if (c.hangup) return ERROR_USER_DISCONNECTION;
    c.connectedAt = NowMs();
    c.state = RASCS_Connected;
    c.stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    auto* box = new std::shared_ptr<Conn>(cp);
    // Without a stop event no watcher starts; the connection then lasts until RasHangUp, whatever
    // the carrier does.
    c.watcher = c.stop ? CreateThread(nullptr, 0, Watch, box, 0, nullptr) : nullptr;
    // If the thread did not start, the box is freed here; otherwise Watch frees it.
    if (!c.watcher) delete box;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD RasSetEntryProperties(LPCWSTR entry, const RASENTRY& p, const RASDEVCONFIG& d) {
    // Any field over its limit gives ERROR_INVALID_PARAMETER (87) before the registry is touched.
    if (!ValidEntryName(entry) || p.phoneNumber.size() > RAS_MaxPhoneNumber ||
        p.deviceName.size() > RAS_MaxDeviceName || p.areaCode.size() > 10 || p.ipAddress.size() > 15 ||
        p.dnsAddress.size() > 15)
        return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_CURRENT_USER, (std::wstring(kBook) + entry).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                       nullptr, &key, nullptr) != ERROR_SUCCESS)
        return ERROR_ACCESS_DENIED;
    // The && chain stops at the first failed write; values written before it stay in the registry.
    const bool ok = SetSz(key, L"Phone", p.phoneNumber) && SetSz(key, L"AreaCode", p.areaCode) &&
                    SetSz(key, L"DeviceType", p.deviceType) && SetSz(key, L"DeviceName", p.deviceName) &&
                    SetDw(key, L"Options", p.options) && SetDw(key, L"Framing", p.framing) &&
                    SetSz(key, L"IpAddress", p.ipAddress) && SetSz(key, L"DnsAddress", p.dnsAddress) &&
                    SetDw(key, L"DevVersion", d.version) && SetDw(key, L"CallSetupFailTimer", d.callSetupFailTimer) &&
                    SetDw(key, L"ModemOptions", d.modemOptions) && SetDw(key, L"BaudRate", d.baudRate) &&
                    SetDw(key, L"ByteSize", d.byteSize) && SetDw(key, L"Parity", d.parity) &&
                    SetDw(key, L"StopBits", d.stopBits);
    RegCloseKey(key);
    return ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD RasGetEntryProperties(LPCWSTR entry, RASENTRY& p, RASDEVCONFIG& d) {
    if (!ValidEntryName(entry)) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, (std::wstring(kBook) + entry).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    // Values stored longer than the limits are cut on reading.
    p.phoneNumber = GetSz(key, L"Phone").substr(0, RAS_MaxPhoneNumber);
    p.areaCode = GetSz(key, L"AreaCode");
    p.deviceType = GetSz(key, L"DeviceType");
    p.deviceName = GetSz(key, L"DeviceName").substr(0, RAS_MaxDeviceName);
    p.options = GetDw(key, L"Options", 0);
    p.framing = GetDw(key, L"Framing", RASFP_Ppp);
    p.ipAddress = GetSz(key, L"IpAddress");
    p.dnsAddress = GetSz(key, L"DnsAddress");
    d.version = GetDw(key, L"DevVersion", 0x30);
    d.callSetupFailTimer = GetDw(key, L"CallSetupFailTimer", 0);
    d.modemOptions = GetDw(key, L"ModemOptions", 0);
    d.baudRate = GetDw(key, L"BaudRate", 0);
    d.byteSize = static_cast<BYTE>(GetDw(key, L"ByteSize", 8));
    d.parity = static_cast<BYTE>(GetDw(key, L"Parity", 0));
    d.stopBits = static_cast<BYTE>(GetDw(key, L"StopBits", 0));
    RegCloseKey(key);
    return ERROR_SUCCESS;
}

DWORD RasDeleteEntry(LPCWSTR entry) {
    if (!ValidEntryName(entry)) return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kBook) + entry;
    if (RegOpenKeyEx(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    // Opened only to learn whether the entry exists, so that a missing entry gives 623 rather than
    // 5.
    RegCloseKey(key);
    return RegDeleteKey(HKEY_CURRENT_USER, path.c_str()) == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD RasDial(LPCWSTR entry, LPCWSTR user, LPCWSTR password, HRASCONN* conn) {
    if (!conn) return ERROR_INVALID_PARAMETER;
    *conn = nullptr;
    // The user name and password are only checked against their limits, then not used.
    if ((user && wcslen(user) > UNLEN) || (password && wcslen(password) > PWLEN)) return ERROR_INVALID_PARAMETER;
    RASENTRY e;
    RASDEVCONFIG d;
    // Fails with 623 when the entry is missing or its name is invalid.
    if (const DWORD r = RasGetEntryProperties(entry, e, d)) return r;
    auto c = std::make_shared<Conn>();
    c->entry = entry;
    c->device = e.deviceName;
    {
        Table& t = Connections();
        std::lock_guard<std::mutex> g(t.mu);
        c->handle = reinterpret_cast<HRASCONN>(t.next++);
        t.conns.push_back(c);
    }
    *conn = c->handle;
    // Runs on the caller's thread; *conn is already set, so another thread can hang up meanwhile.
    const DWORD r = DialSteps(c, e, d);
    // On failure the connection stays in the table, disconnected and carrying its error, until
    // RasHangUp.
    if (r != ERROR_SUCCESS) {
        std::lock_guard<std::mutex> g(c->mu);
        c->error = r;
        c->state = RASCS_Disconnected;
        if (c->port) {
            EscapeCommFunction(c->port, CLRDTR);
            CloseHandle(c->port);
            c->port = nullptr;
        }
    }
    return r;
}

DWORD RasHangUp(HRASCONN conn) {
    // Removed from the table first, so no other caller can look it up while it is torn down.
    std::shared_ptr<Conn> c = Find(conn, true);
    if (!c) return ERROR_INVALID_HANDLE;
    HANDLE watcher, stop;
    {
        std::lock_guard<std::mutex> g(c->mu);
        c->hangup = true;
        stop = c->stop;
        // Setting stop ends the watcher's wait; closing the port makes a dialogue read on the
        // dialling thread fail.
        if (stop) SetEvent(stop);
        if (c->port) {
            // With &D2 the modem hangs up on the DTR drop.
            EscapeCommFunction(c->port, CLRDTR);
            CloseHandle(c->port);
            c->port = nullptr;
        }
        // The watcher is joined outside the lock, because Watch takes c->mu and would otherwise
        // never finish.
        watcher = c->watcher;
        c->watcher = nullptr;
        // Sets endedAt only for a connection that reached RASCS_Connected and whose carrier drop
        // has not already set it.
        if (c->connectedAt >= 0 && c->endedAt < 0) c->endedAt = NowMs();
        c->state = RASCS_Disconnected;
    }
    if (watcher) {
        WaitForSingleObject(watcher, INFINITE);
        CloseHandle(watcher);
    }
    // Closed only after the watcher has ended, since the watcher waits on it.
    if (stop) CloseHandle(stop);
    return ERROR_SUCCESS;
}

DWORD RasGetConnectStatus(HRASCONN conn, RASCONNSTATUS& status) {
    std::shared_ptr<Conn> c = Find(conn);
    if (!c) return ERROR_INVALID_HANDLE;
    status.state = c->state;
    status.error = c->error;
    // Always reported as "modem".
    status.deviceType = L"modem";
    status.deviceName = c->device;
    return ERROR_SUCCESS;
}

DWORD RasEnumConnections(std::vector<RASCONN>& connections, size_t max) {
    connections.clear();
    Table& t = Connections();
    std::lock_guard<std::mutex> g(t.mu);
    for (const auto& c : t.conns) {
        // A max of 0 gives an empty list.
        if (connections.size() >= max) break;
        connections.push_back(RASCONN{c->handle, c->entry, c->device});
    }
    return ERROR_SUCCESS;
}

DWORD RasGetLinkStatistics(HRASCONN conn, DWORD, RAS_STATS* stats) {
    if (!stats || stats->dwSize != sizeof(RAS_STATS)) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Conn> c = Find(conn);
    if (!c) return ERROR_INVALID_HANDLE;
    *stats = RAS_STATS{};
    stats->dwSize = sizeof(RAS_STATS);
    stats->dwBytesXmited = c->sent;
    stats->dwBytesRcved = c->received;
    stats->dwBps = c->baud;
    const int64_t from = c->connectedAt, to = c->endedAt;
    // Connected at tick 10000 and ended at 25000 gives 15000 ms. A live connection measures to
    // now, and one never connected keeps 0.
    if (from >= 0) stats->dwConnectDuration = static_cast<DWORD>((to >= 0 ? to : NowMs()) - from);
    return ERROR_SUCCESS;
}
