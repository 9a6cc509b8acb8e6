/*
 * Dials and tracks one modem connection per TRasDial object through the platform's remote-access
 * calls, and maintains the modem driver's registry entries. Dial writes a dialling location and a
 * phonebook entry named "RAS-" plus the port's first four characters in upper case. It then powers
 * the port, optionally starts a TDialMonitor to hang up after the time-out, and checks the
 * resulting state. GetRasConnectionState is the one place that updates m_bDisconnected from the
 * link, and Hangup and IsDisconnected rely on it. Link statistics are folded into a running total
 * under m_cs. The extern "C" functions wrap an object created by Ras_Open and deleted by
 * Ras_Close, and most return a neutral value for a null handle.
 */
#include "base/net/rasdial.h"

#include <cwchar>
#include <new>
#include <vector>

#include "base/services/norvoapi.h"
#include "base/services/regaccess.h"
#include "base/net/thread.h"
#include "platform/text/errors.h"
#include "platform/files/registry.h"
#include "platform/kernel/sync.h"

namespace {

constexpr DWORD kDefaultOptions = RASEO_IpHeaderCompression | RASEO_RemoteDefaultGateway | RASEO_SwCompression |
                                  RASEO_NetworkLogon;  // 8728
// 500 polls of 10 ms let a hang-up take about 5 seconds to report the link as disconnected.
constexpr int kHangupPolls = 500;
constexpr DWORD kHangupPollMs = 10;
// A modem's command must fit the registry's string buffer: "AT" + command + "<cr>".
constexpr int kMaxCommand = static_cast<int>(Registry::MAX_STRING_CHARS) - 7;

const wchar_t kUnimodem[] = L"Drivers\\Unimodem\\Settings";

// Hangs up the port's connection when the dial has not ended within its time-out.
class TDialMonitor : public TThread {
public:
    TDialMonitor(const CString& port, DWORD ms) : m_port(port), m_ms(ms) {}
    // The loop may be hanging up the port when the dial ends: it finishes before the name goes.
    ~TDialMonitor() override { Stop(); }

protected:
    // Waits for the stop event for up to the time-out. If it times out, the monitor hangs up the
    // port's entry so that the dial blocked in Dial does not wait past it.
    void ThreadLoop() override {
        if (WaitForSingleObject(m_hStopEvent, m_ms) == WAIT_TIMEOUT) TRasDial::ForceHangup(m_port);
    }

private:
    CString m_port;
    DWORD m_ms;
};

CString Upper(LPCTSTR text) {
    CString s(text ? text : L"");
    s.MakeUpper();
    return s;
}

// Example: "com2:" gives "PPP-COM2" and the key "ExtModems\PPP-COM2".
CString DeviceName(LPCTSTR port) { return L"PPP-" + Upper(port).Left(4); }
CString ModemKey(LPCTSTR port) { return L"ExtModems\\" + DeviceName(port); }
// A null command gives "AT<cr>".
CString Command(LPCTSTR cmd) { return CString(L"AT") + (cmd ? cmd : L"") + L"<cr>"; }
// A null command counts as fitting, matching Command's empty text.
bool CommandFits(LPCTSTR cmd) { return !cmd || static_cast<int>(wcslen(cmd)) <= kMaxCommand; }

// Brings the modem driver's common values in line; false at the first that is missing.
bool CommonValues(HKEY key, bool blind, bool& changed) {
    // The three arrays are parallel: entry i of names gets entry i of withBlind or of without.
    const wchar_t* const names[] = {L"Blind_Off", L"Blind_On", L"CallSetupFailTimeout", L"Reset"};
    const wchar_t* const withBlind[] = {L"X4", L"X3", L"ATS7=<#><cr>", L"ATZ<cr>"};
    const wchar_t* const without[] = {L"", L"", L"AT<cr>", L"AT<cr>"};
    for (int i = 0; i < 4; ++i) {
        // At most 512 bytes of UTF-16: 256 characters.
        wchar_t buf[257] = {};
        // One character short of the buffer, so the text read always ends in a zero.
        DWORD type = 0, size = 256 * sizeof(wchar_t);
        if (RegQueryValueEx(key, names[i], nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS)
            return false;
        const wchar_t* wanted = blind ? withBlind[i] : without[i];
        // A value of another type is rewritten even when its text matches. changed reports to the
        // caller that something was written.
        if (type == REG_SZ && wcscmp(buf, wanted) == 0) continue;
        if (!Registry::SetString(key, names[i], wanted)) return false;
        changed = true;
    }
    return true;
}

bool LineUpCommonValues(bool blind, bool& changed) {
    HKEY key = Registry::OpenKey(HKEY_LOCAL_MACHINE, kUnimodem);
    if (!key) return false;
    const bool ok = CommonValues(key, blind, changed);
    Registry::CloseKey(key);
    return ok;
}

// The platform broadcasts WM_SETTINGCHANGE to no one here: running programs read the modem
// entries when they dial.
void BroadcastSettingChange() {}

// The statistics record as its 14 counters after the size.
DWORD* Fields(RAS_STATS& s) { return &s.dwBytesXmited; }

TRasDial* Obj(void* handle) { return static_cast<TRasDial*>(handle); }

}  // namespace

TRasDial::TRasDial() {
    // Both records carry their size, as RasGetLinkStatistics expects of a RAS_STATS.
    m_total.dwSize = m_current.dwSize = sizeof(RAS_STATS);
}

TRasDial::~TRasDial() {
    // Only Dial sets this flag. Connections adopted by ManageExisting or SetConnection keep
    // running after the object goes.
    if (m_bHangupWhenDestroyed) Hangup();
}

CString TRasDial::Suffix(LPCTSTR port) { return Upper(port).Left(4); }

int TRasDial::PortNumber(LPCTSTR port) {
    // "COM" and the whole number, with or without the colon: COM10 is not COM1, and a name
    // that is no port has no number (and no power to switch).
    const CString p = Upper(port);
    // Examples: "com3:" gives 3, "COM10" gives 10, and "COM", "COM1x" and "LPT1" give 0.
    if (p.Left(3) != L"COM") return 0;
    int n = 0;
    int i = 3;
    for (; i < p.GetLength() && p.GetAt(i) >= L'0' && p.GetAt(i) <= L'9'; ++i) {
        // Checked before each new digit, so a number of more than five digits gives 0 instead of
        // overflowing.
        if (n > 9999) return 0;
        n = n * 10 + (p.GetAt(i) - L'0');
    }
    if (i == 3) return 0;
    // After the digits only a single final colon may follow.
    if (i < p.GetLength() && !(p.GetAt(i) == L':' && i + 1 == p.GetLength())) return 0;
    return n;
}

void TRasDial::TurnPortPower(bool on) {
    // Only COM1 to COM9 have a power switch. The device is 32 shifted by the port number less one,
    // so COM1 is 32 and COM3 is 128. The state is 0 to switch on and 4 to switch off.
    if (m_nPort >= 1 && m_nPort <= 9) NORVOAPI::SetDevicePower(DWORD(32) << (m_nPort - 1), on ? 0 : 4);
}

void TRasDial::ClearCurrent() {
    TCriticalLock lock(m_cs);
    // With the current reading at zero, the next UpdateStatistics adds the whole of a new
    // connection's counters to the total.
    m_current = RAS_STATS{};
    m_current.dwSize = sizeof(RAS_STATS);
}

void TRasDial::Forget() {
    // The port is powered down before m_nPort is cleared, since TurnPortPower reads it.
    TurnPortPower(false);
    m_bDisconnected = true;
    m_nPort = 0;
    m_hConn = nullptr;
}

DWORD TRasDial::Dial(LPCTSTR port, LPCTSTR phone, LPCTSTR user, LPCTSTR password, bool slip, DWORD baud,
                     bool hardwareFlow, LPCTSTR ipAddress, LPCTSTR dnsAddress, DWORD options, DWORD timeoutSeconds) {
    m_bHangupWhenDestroyed = true;
    // A connection already held is ended first, so its statistics reach the total before the
    // current reading is cleared.
    if (m_hConn) Hangup();
    m_hConn = nullptr;
    m_nPort = 0;
    m_bDisconnected = true;
    ClearCurrent();

    // A dialling location that dials the number unchanged.
    if (HKEY dial = Registry::CreateKey(HKEY_CURRENT_USER, L"ControlPanel\\Dial")) {
        Registry::SetDWORD(dial, L"CurrentLoc", 2);
        Registry::SetDWORD(dial, L"HighLocID", 3);
        Registry::CloseKey(dial);
    }
    if (HKEY loc = Registry::CreateKey(HKEY_CURRENT_USER, L"ControlPanel\\Dial\\Locations")) {
        // The commas become zero characters, so the text is a multi-string. The size counts the
        // string's own terminator too, which gives the final double zero.
        std::wstring text = L"PPP,g,g,g,703, ,1,0,";
        for (wchar_t& c : text)
            if (c == L',') c = L'\0';
        RegSetValueEx(loc, L"2", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        Registry::CloseKey(loc);
    }

    const CString entry = L"RAS-" + Suffix(port);
    RASENTRY e;
    e.phoneNumber = phone ? phone : L"";
    e.deviceType = L"modem";
    e.deviceName = DeviceName(port).c_str();
    e.options = options;
    e.framing = slip ? RASFP_Slip : RASFP_Ppp;
    e.ipAddress = ipAddress ? ipAddress : L"";
    e.dnsAddress = dnsAddress ? dnsAddress : L"";
    RASDEVCONFIG d;
    d.version = 0x30;
    d.callSetupFailTimer = timeoutSeconds;
    d.modemOptions = MDM_TONE_DIAL | MDM_BLIND_DIAL | (hardwareFlow ? MDM_FLOWCONTROL_HARD : 0);
    d.baudRate = baud;
    d.byteSize = 8;
    d.parity = 0;
    d.stopBits = 0;
    // An over-long number is refused before anything is written to the phonebook.
    if (e.phoneNumber.size() > static_cast<size_t>(MAX_PHONE) ||
        RasSetEntryProperties(entry, e, d) != ERROR_SUCCESS)
        return DIAL_ENTRY_FAILED;

    // The port is powered only after the entry is written, so a refused entry leaves the power
    // untouched.
    m_nPort = PortNumber(port);
    TurnPortPower(true);

    TDialMonitor* monitor = nullptr;
    // Without the monitor, or when its thread fails to start, the dial runs with no time-out of
    // its own.
    if (m_bMonitor) {
        monitor = new TDialMonitor(CString(port ? port : L""), timeoutSeconds * 1000);
        if (!monitor->Run()) {
            delete monitor;
            monitor = nullptr;
        }
    }
    HRASCONN conn = nullptr;
    DWORD result;
    // Credentials over MAX_CREDENTIAL are refused without dialling.
    if ((user && wcslen(user) > static_cast<size_t>(MAX_CREDENTIAL)) ||
        (password && wcslen(password) > static_cast<size_t>(MAX_CREDENTIAL)))
        result = ERROR_INVALID_PARAMETER;
    else
        result = RasDial(entry, user ? user : L"", password ? password : L"", &conn);
    // The monitor is stopped before the result is used, so it cannot hang up a connection that has
    // just succeeded.
    if (monitor) {
        monitor->Stop();
        delete monitor;
    }
    m_hConn = conn;
    if (result != ERROR_SUCCESS) {
        Hangup();
        return result;
    }
    if (!m_hConn) return DIAL_NO_CONNECTION;
    // RasDial can succeed without the link being up. The state check also sets m_bDisconnected to
    // false when it is up.
    if (GetRasConnectionState() != L"Connected") {
        Hangup();
        return DIAL_NOT_CONNECTED;
    }
    // A successful dial shows that the modem entries work, so no restart is needed any more.
    m_bNeedRestart = false;
    return ERROR_SUCCESS;
}

bool TRasDial::Hangup() {
    if (!m_hConn) return true;
    // The last statistics are read while the link still exists.
    UpdateStatistics();
    if (RasHangUp(m_hConn) != ERROR_SUCCESS) {
        Forget();
        return false;
    }
    // Each poll refreshes m_bDisconnected. After about 5 seconds the connection is forgotten
    // anyway and true is returned.
    for (int i = 0; i < kHangupPolls; ++i) {
        GetRasConnectionState();
        if (m_bDisconnected) break;
        Sleep(kHangupPollMs);
    }
    Forget();
    return true;
}

bool TRasDial::ForceHangup(LPCTSTR port) {
    const CString entry = L"RAS-" + Suffix(port);
    std::vector<RASCONN> list;
    // The first connection whose entry name matches, ignoring case, is hung up. No match, or a
    // failed enumeration, gives false.
    if (RasEnumConnections(list, 20) != ERROR_SUCCESS) return false;
    for (const RASCONN& c : list)
        if (entry.CompareNoCase(c.entryName.c_str()) == 0) return RasHangUp(c.handle) == ERROR_SUCCESS;
    return false;
}

bool TRasDial::ManageExisting(LPCTSTR port) {
    // An adopted connection is left running when the object is destroyed.
    m_bHangupWhenDestroyed = false;
    const CString entry = L"RAS-" + Suffix(port);
    std::vector<RASCONN> list;
    if (RasEnumConnections(list, 20) != ERROR_SUCCESS) return false;
    for (const RASCONN& c : list) {
        if (entry.CompareNoCase(c.entryName.c_str()) != 0) continue;
        // The current reading is cleared, so the adopted link's counters so far are counted into
        // the total.
        ClearCurrent();
        m_hConn = c.handle;
        m_nPort = PortNumber(port);
        return true;
    }
    return false;
}

void TRasDial::SetConnection(LPCTSTR entryName, HRASCONN handle) {
    m_bHangupWhenDestroyed = false;
    m_hConn = handle;
    ClearCurrent();
    const CString name(entryName ? entryName : L"");
    const wchar_t d = name.GetAt(7);
    // Only an 8-character name gives a port. For example, "RAS-COM3" gives 3, while "RAS-COM12"
    // and "PPP-COM3" give 0.
    m_nPort = name.GetLength() == 8 && name.Left(7) == L"RAS-COM" && d >= L'0' && d <= L'9' ? d - L'0' : 0;
}

CString TRasDial::GetRasConnectionState() {
    if (!m_hConn) return L"Disconnected";
    RASCONNSTATUS status;
    // A failed status query or a reported error counts as disconnected.
    if (RasGetConnectStatus(m_hConn, status) != ERROR_SUCCESS || status.error != 0) {
        m_bDisconnected = true;
        return L"Disconnected";
    }
    static const wchar_t* const kStates[] = {
        L"Opening Port", L"Device Setup", L"Connecting Device", L"Device Connected", L"All Devices Connected",
        L"Starting Authentication", L"Authentication Notify", L"Authentication Retry", L"Callback Requested",
        L"Change Password Requested", L"Projection Phase Started", L"Link Speed Calculation",
        L"Authentication Acknowledged", L"Reauthenticatation Started", L"Authenticated",
        L"Preparation For Callback", L"Waiting For Modem Reset", L"Waiting For Callback"};
    const DWORD s = status.state;
    // States 0 to 17 index the table. The remaining cases are named one by one, and only Connected
    // and Disconnected change m_bDisconnected.
    if (s < sizeof kStates / sizeof kStates[0]) return kStates[s];
    switch (s) {
    case 4096: return L"Interactive";
    case 4097: return L"Retry Authentication";
    case 4098: return L"Callback Set By Caller";
    case 4099: return L"Password Expired";
    case RASCS_Connected: m_bDisconnected = false; return L"Connected";
    case RASCS_Disconnected: m_bDisconnected = true; return L"Disconnected";
    default: return L"Unknown State";
    }
}

LPCTSTR TRasDial::GetStateText() {
    // The text is kept in a member, so the pointer stays valid until the next call.
    m_stateText = GetRasConnectionState();
    return m_stateText.c_str();
}

bool TRasDial::IsDisconnected() {
    // Once disconnected, the object stays disconnected without querying the link again.
    if (m_bDisconnected) return true;
    GetRasConnectionState();
    return m_bDisconnected;
}

void TRasDial::UpdateStatistics() {
    TCriticalLock lock(m_cs);
    if (!m_hConn) return;
    RAS_STATS now{};
    now.dwSize = sizeof(RAS_STATS);
    // A failed reading leaves the total and the current reading as they were.
    if (RasGetLinkStatistics(m_hConn, 1, &now) != ERROR_SUCCESS) return;
    DWORD* t = Fields(m_total);
    DWORD* c = Fields(m_current);
    DWORD* n = Fields(now);
    // Each of the ten counters grows by what was added since the last reading. For example, 1000
    // bytes sent before and 1500 now add 500.
    for (int i = 0; i <= 9; ++i) t[i] += n[i] - c[i];
    m_total.dwCompressionRatioIn = now.dwCompressionRatioIn;
    m_total.dwCompressionRatioOut = now.dwCompressionRatioOut;
    m_total.dwBps = now.dwBps;
    // The total keeps seconds, the current reading the platform's milliseconds.
    m_total.dwConnectDuration += now.dwConnectDuration / 1000 - m_current.dwConnectDuration / 1000;
    m_current = now;
}

void TRasDial::GetTotalStatistics(RAS_STATS& stats) {
    TCriticalLock lock(m_cs);
    UpdateStatistics();
    stats = m_total;
}

void TRasDial::GetCurrentStatistics(RAS_STATS& stats) {
    TCriticalLock lock(m_cs);
    UpdateStatistics();
    stats = m_current;
}

void TRasDial::ClearTotalStatistics() {
    TCriticalLock lock(m_cs);
    UpdateStatistics();
    // The latest reading is folded in before the total is cleared, and the current reading is
    // kept, so later counts start from here.
    m_total = RAS_STATS{};
}

// ---- the modem's registry entries ----

CString TRasDial::CreateAPNDialString(LPCTSTR apn) {
    return CString(L"+CGDCONT=1,\"IP\",\"") + (apn ? apn : L"") + L"\",\"0.0.0.0\",0,0";
}

bool TRasDial::CreateModemSettings(LPCTSTR port, LPCTSTR second, LPCTSTR first, bool blind) {
    // Both commands are checked before anything is written.
    if (!CommandFits(first) || !CommandFits(second)) return false;
    const CString key = ModemKey(port);
    bool ok = false, changed = false;
    if (HKEY k = Registry::CreateKey(HKEY_LOCAL_MACHINE, key)) {
        // The three keys are written in order, each only when the one before succeeded. The common
        // Unimodem values come last.
        ok = Registry::SetString(k, L"Port", Upper(port)) && Registry::SetString(k, L"FriendlyName", DeviceName(port)) &&
             Registry::SetDWORD(k, L"DeviceType", 1);
        Registry::CloseKey(k);
    }
    if (ok) {
        ok = false;
        if (HKEY k = Registry::CreateKey(HKEY_LOCAL_MACHINE, key + L"\\Init")) {
            ok = Registry::SetString(k, L"1", L"AT<cr>") && Registry::SetString(k, L"2", Command(first)) &&
                 Registry::SetString(k, L"3", Command(second));
            Registry::CloseKey(k);
        }
    }
    if (ok) {
        ok = false;
        if (HKEY k = Registry::CreateKey(HKEY_LOCAL_MACHINE, key + L"\\Settings")) {
            ok = Registry::SetString(k, L"Pulse", L"") && Registry::SetString(k, L"Tone", L"") &&
                 Registry::SetString(k, L"Reset", L"ATH<cr>");
            Registry::CloseKey(k);
        }
    }
    if (ok) ok = LineUpCommonValues(blind, changed);
    if (ok) BroadcastSettingChange();
    // The flush runs even after a failure, so values written before it persist.
    RegFlushKey(HKEY_LOCAL_MACHINE);
    return ok;
}

bool TRasDial::VerifyCustomDialString(LPCTSTR port, LPCTSTR second, LPCTSTR first, bool blind) {
    if (!CommandFits(first) || !CommandFits(second)) return false;
    HKEY init = Registry::OpenKey(HKEY_LOCAL_MACHINE, ModemKey(port) + L"\\Init");
    // A missing Init key is reported as needing a restart.
    if (!init) {
        m_bNeedRestart = true;
        return false;
    }
    bool ok = true, changed = false;
    const struct {
        const wchar_t* name;
        CString wanted;
    } values[] = {{L"2", Command(first)}, {L"3", Command(second)}};
    for (const auto& v : values) {
        wchar_t buf[Registry::MAX_STRING_CHARS + 1] = {};
        DWORD type = 0, size = Registry::MAX_STRING_CHARS * sizeof(wchar_t);
        if (RegQueryValueEx(init, v.name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS) {
            m_bNeedRestart = true;
            ok = false;
            continue;
        }
        // A matching value is left alone. Any other value is rewritten, and the write result is
        // not checked.
        if (type == REG_SZ && v.wanted == buf) continue;
        Registry::SetString(init, v.name, v.wanted);
        changed = true;
    }
    Registry::CloseKey(init);
    if (ok) ok = LineUpCommonValues(blind, changed);
    // The registry is flushed only when something was rewritten.
    if (ok && changed) RegFlushKey(HKEY_LOCAL_MACHINE);
    return ok;
}

DWORD TRasDial::CleanSettings(LPCTSTR port) {
    Registry::DeleteNode(HKEY_LOCAL_MACHINE, ModemKey(port));
    // The result of deleting the registry node is ignored. The caller gets RasDeleteEntry's
    // result.
    return RasDeleteEntry(L"RAS-" + Suffix(port));
}

// ---- the C interface ----

extern "C" {

// Returns null when allocation fails.
void* Ras_Open() { return new (std::nothrow) TRasDial; }

BOOL Ras_Close(void* handle) {
    delete Obj(handle);
    return TRUE;
}

DWORD Ras_Dial(void* handle, LPCTSTR port, LPCTSTR phone, LPCTSTR user, LPCTSTR password, int slip, DWORD baud,
               int hardwareFlow, LPCTSTR ipAddress, LPCTSTR dnsAddress, DWORD options, DWORD timeoutSeconds) {
    if (!handle) return ERROR_INVALID_PORT_HANDLE;
    // Zero options select the defaults.
    if (options == 0) options = kDefaultOptions;
    auto dotted = [](LPCTSTR text) {
        int a = 0, b = 0, c = 0, d = 0;
        swscanf(text, L"%d.%d.%d.%d", &a, &b, &c, &d);
        CString s;
        s.Format(L"%d.%d.%d.%d", a & 0xFF, b & 0xFF, c & 0xFF, d & 0xFF);
        return s;
    };
    CString ip, dns;
    if (ipAddress && *ipAddress) {
        ip = dotted(ipAddress);
        options |= RASEO_SpecificIpAddr;
    }
    if (dnsAddress && *dnsAddress) {
        dns = dotted(dnsAddress);
        options |= RASEO_SpecificNameServers;
    }
    // Calls through the C interface always dial with the time-out monitor.
    Obj(handle)->EnableRasMonitor();
    return Obj(handle)->Dial(port, phone, user, password, slip != 0, baud, hardwareFlow != 0, ip, dns, options,
                             timeoutSeconds);
}

BOOL Ras_Hangup(void* handle) { return handle && Obj(handle)->Hangup(); }

BOOL Ras_IsConnected(void* handle) { return handle && !Obj(handle)->IsDisconnected(); }

LPCTSTR Ras_GetState(void* handle) { return handle ? Obj(handle)->GetStateText() : nullptr; }

BOOL Ras_ManageExisting(void* handle, LPCTSTR port) { return handle && Obj(handle)->ManageExisting(port); }

BOOL Ras_NeedReboot(void* handle) { return handle && Obj(handle)->NeedRestart(); }

DWORD Ras_GetStatistic(void* handle, int index) {
    // Indexes 0 to 9 are the counters, 10 and 11 the compression ratios, 12 the speed and 13 the
    // connection seconds, all from the total.
    if (!handle || index < 0 || index > 13) return 0;
    RAS_STATS s{};
    Obj(handle)->GetTotalStatistics(s);
    return Fields(s)[index];
}

BOOL Ras_CreateModemSettings(void* handle, LPCTSTR port, LPCTSTR second, LPCTSTR first, int blind) {
    if (!handle) return FALSE;
    // Existing entries are checked and corrected first. The entries are written anew only when
    // that check fails.
    return Obj(handle)->VerifyCustomDialString(port, second, first, blind != 0) ||
           Obj(handle)->CreateModemSettings(port, second, first, blind != 0);
}

BOOL Ras_CreateAPNSettings(void* handle, LPCTSTR port, LPCTSTR apn, LPCTSTR first, int blind) {
    if (!handle) return FALSE;
    const CString second = TRasDial::CreateAPNDialString(apn);
    return Obj(handle)->VerifyCustomDialString(port, second, first, blind != 0) ||
           Obj(handle)->CreateModemSettings(port, second, first, blind != 0);
}

// A null handle gives 0.
DWORD Ras_CleanSettings(void* handle, LPCTSTR port) { return handle ? Obj(handle)->CleanSettings(port) : 0; }

}  // extern "C"
