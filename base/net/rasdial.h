// TRasDial: one PPP (or SLIP) dial-up connection of the remote access service over a modem on
// a serial port: dialling with an optional monitor that hangs up a dial that takes too long,
// hang-up, the state as text and the link statistics, totalled over connections. Its members
// also create, check and remove the modem's registry entries (ExtModems\PPP-COMn) and build
// the APN command of a cellular modem. A connection on COMn: uses the phone-book entry
// "RAS-COMn" and the modem device "PPP-COMn" (the first four characters of the port name).
// The Ras_ functions offer the same to C callers over an opaque handle.
#pragma once
#include <atomic>

#include "utils_api.h"
#include "base/services/locks.h"
#include "platform/net/ras.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class UTILS_API TRasDial {
public:
    // Dial's own results beside the platform's codes.
    static constexpr DWORD DIAL_ENTRY_FAILED = 501;
    static constexpr DWORD DIAL_NO_CONNECTION = 502;
    static constexpr DWORD DIAL_NOT_CONNECTED = 503;
    static constexpr int MAX_PHONE = 128;
    static constexpr int MAX_CREDENTIAL = 256;

    TRasDial();
    // Hangs up, unless the object took over a connection it did not dial.
    virtual ~TRasDial();
    TRasDial(const TRasDial&) = delete;
    TRasDial& operator=(const TRasDial&) = delete;

    // 0 when connected; else the platform's code, 501 (the entry could not be stored), 502 or 503.
    DWORD Dial(LPCTSTR port, LPCTSTR phone, LPCTSTR user, LPCTSTR password, bool slip, DWORD baud, bool hardwareFlow,
               LPCTSTR ipAddress, LPCTSTR dnsAddress, DWORD options, DWORD timeoutSeconds);
    bool Hangup();
    // Hangs up the connection of the port's entry, whoever holds it.
    static bool ForceHangup(LPCTSTR port);
    bool IsDisconnected();
    CString GetRasConnectionState();
    // The same, kept in the object until the next call (for the C interface).
    LPCTSTR GetStateText();
    // Takes over a connection (an empty name and no handle: none); it is not hung up later.
    void SetConnection(LPCTSTR entryName, HRASCONN handle);
    bool ManageExisting(LPCTSTR port);
    void EnableRasMonitor() { m_bMonitor = true; }

    void GetTotalStatistics(RAS_STATS& stats);
    void GetCurrentStatistics(RAS_STATS& stats);
    void ClearTotalStatistics();

    // ---- the modem's registry entries ----
    static CString CreateAPNDialString(LPCTSTR apn);
    bool CreateModemSettings(LPCTSTR port, LPCTSTR second, LPCTSTR first, bool blind);
    bool VerifyCustomDialString(LPCTSTR port, LPCTSTR second, LPCTSTR first, bool blind);
    // The platform's result of deleting the phone-book entry (623 when there was none).
    DWORD CleanSettings(LPCTSTR port);

    bool NeedRestart() const { return m_bNeedRestart; }
    int GetPort() const { return m_nPort; }
    // The number of a port name "COMn" or "COMn:" (any case); 0 for any other name.
    static int PortNumber(LPCTSTR port);
    HRASCONN GetConnection() const { return m_hConn; }

protected:
    void TurnPortPower(bool on);

private:
    void UpdateStatistics();
    void ClearCurrent();
    void Forget();
    static CString Suffix(LPCTSTR port);

    std::atomic<bool> m_bNeedRestart{false};
    // Read by a link monitor and the status pages while the owner dials and hangs up.
    std::atomic<bool> m_bDisconnected{true};
    bool m_bMonitor = false;
    bool m_bHangupWhenDestroyed = true;
    std::atomic<HRASCONN> m_hConn{nullptr};
    int m_nPort = 0;
    TCriticalSection m_cs;
    RAS_STATS m_total{};
    RAS_STATS m_current{};

    CString m_stateText;
};

extern "C" {
UTILS_API void* Ras_Open();
UTILS_API BOOL Ras_Close(void* handle);
UTILS_API DWORD Ras_Dial(void* handle, LPCTSTR port, LPCTSTR phone, LPCTSTR user, LPCTSTR password, int slip, DWORD baud,
               int hardwareFlow, LPCTSTR ipAddress, LPCTSTR dnsAddress, DWORD options, DWORD timeoutSeconds);
UTILS_API BOOL Ras_Hangup(void* handle);
UTILS_API BOOL Ras_IsConnected(void* handle);
// The state text, kept in the object until its next call; null for a null handle.
UTILS_API LPCTSTR Ras_GetState(void* handle);
UTILS_API BOOL Ras_ManageExisting(void* handle, LPCTSTR port);
UTILS_API BOOL Ras_NeedReboot(void* handle);
UTILS_API DWORD Ras_GetStatistic(void* handle, int index);
UTILS_API BOOL Ras_CreateModemSettings(void* handle, LPCTSTR port, LPCTSTR second, LPCTSTR first, int blind);
UTILS_API BOOL Ras_CreateAPNSettings(void* handle, LPCTSTR port, LPCTSTR apn, LPCTSTR first, int blind);
UTILS_API DWORD Ras_CleanSettings(void* handle, LPCTSTR port);
}
