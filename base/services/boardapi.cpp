/*
 * Serves the board calls declared in boardapi.h over the NORVOAPI board library, the registry and
 * the platform. The board record from GetBoardRecord gives the type code, which the type tests and
 * the model name use, and the serial number; the model is read once with retries and then cached.
 * Device power, the CPLD version and the error LED go through register and device-power calls,
 * with the LED state kept in an atomic flag. A reboot request arms a watchdog held in a
 * process-wide list before it sets the named shut-down event.
 */
#include "base/services/boardapi.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/services/norvoapi.h"
#include "base/services/report.h"
#include "platform/kernel/appwindow.h"
#include "platform/board/board.h"
#include "platform/text/errors.h"
#include "platform/files/registry.h"
#include "platform/kernel/sync.h"

namespace {

// Board type codes of the board record.
constexpr BYTE kTypeNorvo = 0;
constexpr BYTE kTypePexo = 1;
constexpr BYTE kTypeZavo = 3;
constexpr BYTE kTypeVelk = 5;

// The record is 24 bytes long: the type byte is at offset 4, and the 16 serial bytes run from 5 to
// 20.
constexpr size_t kRecordSize = 24;
constexpr size_t kRecordType = 4;
constexpr size_t kRecordSerial = 5;
constexpr size_t kSerialLength = 16;

// The model is read once; a board that does not answer at once gets a few more tries.
constexpr int kModelReadTries = 5;
// Five tries with four 50 ms sleeps between them, so at most 200 ms of waiting.
constexpr DWORD kModelRetryMs = 50;

constexpr DWORD kCpldVersionRegister = 0x14800000;
constexpr DWORD kCpldExtraRegister = 0x14900000;
constexpr DWORD kErrorLedOnRegister = 0x14A00000;
constexpr DWORD kErrorLedOffRegister = 0x14B00000;
constexpr DWORD kErrorLedValue = 0x20;
constexpr DWORD kEthernetPowerRegister = 0x21C324;
constexpr DWORD kEthernetPowerBit = 0x80000;
constexpr int kCpldReads = 100;

// Boot-flash addresses of the monitor and loader version texts.
constexpr DWORD kMonitorShort = 0x80100020;
constexpr DWORD kLoaderShort = 0x80100038;
constexpr DWORD kVersionTag = 0x80100054;
constexpr DWORD kMonitorLong = 0x80100060;
constexpr DWORD kLoaderLong = 0x801000A0;
constexpr DWORD kShortText = 24;
constexpr DWORD kLongText = 64;

const wchar_t kBootCountKey[] = L"Comm";
const wchar_t kBootCountValue[] = L"BootCount";

std::atomic<bool> g_errorLed{false};

bool ReadBoardType(BYTE& type) {
    BYTE record[kRecordSize] = {};
    if (!NORVOAPI::GetBoardRecord(record)) return false;
    type = record[kRecordType];
    return true;
}

// The board type test: true when the record says so, and when it cannot be read.
bool IsBoardType(BYTE code) {
    BYTE type = code;
    if (!ReadBoardType(type)) Report.Warning(L"Failed retrieving board type.");
    return type == code;
}

// Any other code, 3 included, gives "Zavo".
const wchar_t* ModelOfType(BYTE type) {
    switch (type) {
    case kTypeNorvo: return L"Norvo";
    case kTypePexo: return L"Pexo";
    case kTypeVelk: return L"Velk";
    default: return L"Zavo";
    }
}

CString ReadModel() {
    for (int attempt = 0; attempt < kModelReadTries; ++attempt) {
        if (attempt > 0) Sleep(kModelRetryMs);
        BYTE type = 0;
        if (ReadBoardType(type)) return ModelOfType(type);
    }
    Report.Warning(L"Failed retrieving board type.");
    return ModelOfType(kTypeNorvo);
}

// 8-bit text of a buffer up to its first zero byte, never beyond its length.
CString TextOf(const BYTE* bytes, size_t length) {
    // memchr is bounded by length, so a buffer without a zero byte converts whole and is never
    // overrun.
    const void* zero = std::memchr(bytes, 0, length);
    const size_t n = zero ? static_cast<size_t>(static_cast<const BYTE*>(zero) - bytes) : length;
    return CString(AnsiToWide(reinterpret_cast<const char*>(bytes), n));
}

// Watchdogs armed by a reboot request. They are never stopped from here: if the reboot does not
// come, they reset the board.
std::vector<THardwareWatchdog*>& ArmedWatchdogs() {
    // The list and lock are heap objects that are never destroyed, so they stay usable during
    // process exit. Armed watchdogs are never deleted.
    static auto* armed = new std::vector<THardwareWatchdog*>;
    return *armed;
}
std::mutex& ArmedLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

}  // namespace

// ---- device power ----

bool API_GetDevicePwr(DWORD device, DWORD& state) {
    // On false the state stays 0. The COM loop builds "comN:" only when device equals one single
    // COM bit, so a mask that combines bits matches nothing.
    state = API_POWER_ON;
    if (device == API_DEVICE_ETHERNET) {
        state = (NORVOAPI::ReadRegister(kEthernetPowerRegister) & kEthernetPowerBit) ? API_POWER_ON : API_POWER_OFF;
        return true;
    }
    if (device == API_DEVICE_LED1) return board::GetDevicePowerByName(L"led1:", state);
    for (int n = 1; n <= 9; ++n) {
        if (device != API_DeviceCom(n)) continue;
        const wchar_t name[] = {L'c', L'o', L'm', static_cast<wchar_t>(L'0' + n), L':', L'\0'};
        return board::GetDevicePowerByName(name, state);
    }
    return false;
}

bool API_SetDevicePwr(DWORD device, DWORD state) { return NORVOAPI::SetDevicePower(device, state) != FALSE; }

bool API_SetEthernetPower(int mode) {
    // Board states: mode 0 gives 4, 1 gives 0, 2 gives 1 and any other mode gives 3. USB has no
    // low-power case, so its mode 2 gives 3.
    const DWORD state = mode == 0 ? 4 : mode == 1 ? 0 : mode == 2 ? 1 : 3;
    return API_SetDevicePwr(API_DEVICE_ETHERNET, state);
}

bool API_SetUSBPower(int mode) {
    const DWORD state = mode == 0 ? 4 : mode == 1 ? 0 : 3;
    return API_SetDevicePwr(API_DEVICE_USB, state);
}

// ---- boot count ----

DWORD API_ReadResetCount() {
    HKEY key = nullptr;
    DWORD count = 0;
    bool ok = false;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kBootCountKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = REG_NONE;
        DWORD size = sizeof(count);
        // Only a REG_DWORD of exactly 4 bytes counts. A failed read returns 0, the same value as a
        // stored count of 0.
        ok = RegQueryValueEx(key, kBootCountValue, nullptr, &type, reinterpret_cast<LPBYTE>(&count), &size) ==
                 ERROR_SUCCESS &&
             type == REG_DWORD && size == sizeof(count);
        RegCloseKey(key);
    }
    if (!ok) {
        Report.Warning(L"Failed reading bootcount registry item.");
        return 0;
    }
    return count;
}

void API_WriteResetCount(DWORD count) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kBootCountKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) {
        Report.Warning(L"Failed writing bootcount registry item.");
        return;
    }
    const LONG written =
        RegSetValueEx(key, kBootCountValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof(count));
    RegCloseKey(key);
    // RegFlushKey writes the hive out at once, so a reset right after keeps the new count.
    RegFlushKey(HKEY_LOCAL_MACHINE);
    if (written != ERROR_SUCCESS) Report.Warning(L"Failed writing bootcount registry item.");
}

// ---- board type and model ----

bool API_IsNorvo() { return IsBoardType(kTypeNorvo); }
bool API_IsPexo() { return IsBoardType(kTypePexo); }
bool API_IsZavo() { return IsBoardType(kTypeZavo); }
bool API_IsVelk() { return IsBoardType(kTypeVelk); }

CString API_GetApp() {
    // The static is initialised once, even with concurrent first calls; later calls return a copy
    // of it.
    static const CString model = ReadModel();
    return model;
}

void API_GetSerialNum(CString& serial) {
    BYTE record[kRecordSize] = {};
    if (!NORVOAPI::GetBoardRecord(record)) {
        serial = L"Error!";
        Report.Warning(L"Failed retrieving system serial number.");
        return;
    }
    serial = TextOf(record + kRecordSerial, kSerialLength);
    // The text stops at the first zero byte, so a record whose serial starts with 0 gives "Empty".
    if (serial.IsEmpty()) serial = L"Empty";
}

bool API_GetLoaderAndMonitorVersion(CString& loader, CString& monitor) {
    BYTE monitorText[kLongText];
    BYTE loaderText[kLongText];
    BYTE tag[8] = {};
    DWORD length = kShortText;
    if (!NORVOAPI::ReadBootFlash(kMonitorShort, monitorText, kShortText) ||
        !NORVOAPI::ReadBootFlash(kLoaderShort, loaderText, kShortText))
        return false;
    // The 8-byte compare includes the terminator. With the tag present, the 64-byte texts at the
    // long addresses replace the 24-byte ones and are read at that length.
    if (NORVOAPI::ReadBootFlash(kVersionTag, tag, sizeof(tag)) && std::memcmp(tag, "VERSION", 8) == 0) {
        if (!NORVOAPI::ReadBootFlash(kMonitorLong, monitorText, kLongText) ||
            !NORVOAPI::ReadBootFlash(kLoaderLong, loaderText, kLongText))
            return false;
        length = kLongText;
    }
    // An erased first byte returns false before either output is touched.
    if (monitorText[0] == 0xFF) return false;  // erased flash
    monitor = TextOf(monitorText, length);
    loader = TextOf(loaderText, length);
    return true;
}

HWND API_GetMainWnd() { return GetApplicationMainWindow(); }

bool API_CE6() {
    static const bool ce6 = [] {
        DWORD major = 0, minor = 0;
        board::OsVersion(major, minor);
        return major >= 6;
    }();
    return ce6;
}

// ---- reboot and shut-down ----

void API_Reboot() { board::Reset(L"Reboot requested"); }

void API_Shutdown(LPCTSTR requester, bool reboot) {
    if (reboot) {
        // If the allocation fails, the shut-down is still signalled, only without a watchdog.
        auto* watchdog = new (std::nothrow) THardwareWatchdog(requester);
        if (watchdog) {
            watchdog->Start();
            std::lock_guard<std::mutex> hold(ArmedLock());
            ArmedWatchdogs().push_back(watchdog);
        }
    }
    // The station's named objects are private to the station's user.
    HANDLE event = CreateEvent(nullptr, TRUE, FALSE, reboot ? L"ShutdownSignal" : L"ShutdownNoRebootSignal");
    // The event is manual-reset, so it stays set for any waiter that already holds it.
    if (event) {
        SetEvent(event);
        CloseHandle(event);
    }
}

// ---- CPLD and the error LED ----

BYTE API_GetCPLDXtraRegister() { return static_cast<BYTE>(NORVOAPI::ReadRegister(kCpldExtraRegister) & 0xFF); }

int API_GetCPLDVersion() {
    // Up to 100 passes compare the low nibbles of the extra and version registers. Complementary
    // nibbles give the version register's high nibble, read again; anything else reads again.
    // Extra 0x5 with version 0x3A gives 5 ^ 0xA = 0xF and so version 3.
    for (int i = 0; i < kCpldReads; ++i) {
        const DWORD extra = NORVOAPI::ReadRegister(kCpldExtraRegister) & 0x0F;
        const DWORD version = NORVOAPI::ReadRegister(kCpldVersionRegister) & 0x0F;
        if (extra == version) return -1;  // no CPLD answers
        if ((extra ^ version) == 0x0F) return static_cast<int>((NORVOAPI::ReadRegister(kCpldVersionRegister) >> 4) & 0x0F);
    }
    return -1;
}

CString API_GetCPLDVersionStr() {
    const int version = API_GetCPLDVersion();
    CString text;
    // Version 0 gives "Zavo, ver A" and 15 gives "Zavo, ver P".
    if (version < 0)
        text.Format(L"%s, ver %c", L"Norvo", L'A');
    else
        text.Format(L"%s, ver %c", L"Zavo", static_cast<wchar_t>(L'A' + version));
    return text;
}

bool API_SetErrorLED(bool on) {
    // exchange stores the new state and returns the old one in one atomic step. The register write
    // goes to one of two addresses, picked by on.
    const bool previous = g_errorLed.exchange(on);
    NORVOAPI::WriteRegister(on ? kErrorLedOnRegister : kErrorLedOffRegister, kErrorLedValue);
    return previous;
}

bool API_GetErrorLED() { return g_errorLed.load(); }

// ---- the I2C port ----

HANDLE API_OpenI2C(int, int mode) { return NORVOAPI::OpenI2C(4, static_cast<DWORD>(mode)); }

bool API_CloseI2C(HANDLE port) { return CloseHandle(port) != FALSE; }

DWORD API_ReadI2CMessage(HANDLE port, BYTE* buffer, DWORD size, DWORD timeoutMs) {
    NORVOAPI::SetI2CReadTimeout(port, timeoutMs);
    return NORVOAPI::ReadI2CMessage(port, buffer, size);
}

DWORD API_WriteI2CMessage(HANDLE port, const BYTE* frame, DWORD timeoutMs) {
    NORVOAPI::SetI2CWriteTimeout(port, timeoutMs);
    return NORVOAPI::WriteI2CMessage(port, frame);
}

DWORD API_GetI2CBusState(HANDLE port) { return NORVOAPI::GetI2CBusState(port); }

BOOL API_SetI2CPower(HANDLE port, bool on) { return NORVOAPI::SetI2CPower(port, on ? TRUE : FALSE); }
