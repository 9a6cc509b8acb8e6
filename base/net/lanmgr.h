// TLanMgr: Ethernet is powered only while a registered user asks for it, or always, or while a
// cable is connected, as the station's start-up mode says. The mode survives restarts as a
// marker file on the flash disk ("\Flash Disk\ethernet.on", "\Flash Disk\ethernet.auto"), which
// the remote communications program reads at boot too. The manager also reads and writes the
// Ethernet adapter's TCP/IP settings in the registry.
//
// A handle is a slot number 0 to 31 carried in a HANDLE; INVALID_HANDLE_VALUE (-1) is none.
#pragma once
#include "utils_api.h"
#include "base/services/locks.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class UTILS_API TLanMgr {
public:
    static constexpr int MAX_HANDLES = 32;
    // Ethernet power states of the board.
    static constexpr DWORD LAN_ON = 0;
    static constexpr DWORD LAN_WHEN_CONNECTED = 1;
    static constexpr DWORD LAN_OFF = 4;
    // Each value's strings, terminators included, must fit in this many characters.
    static constexpr int MAX_SETTING_CHARS = 256;

    // Reads the start-up mode from the marker files; does not switch the power.
    TLanMgr();
    virtual ~TLanMgr();
    TLanMgr(const TLanMgr&) = delete;
    TLanMgr& operator=(const TLanMgr&) = delete;

    // INVALID_HANDLE_VALUE for an empty name, or with a warning when all 32 are taken.
    virtual HANDLE CreateHandle(LPCTSTR name);
    virtual void CloseHandle(HANDLE handle);
    virtual bool TurnLanOn(HANDLE handle);
    virtual bool TurnLanOff(HANDLE handle);
    virtual bool ChangeName(HANDLE handle, LPCTSTR name);
    virtual CString GetUserName(HANDLE handle);
    // "User" first when a start-up mode keeps Ethernet on, then every user asking for it.
    virtual void GetUserNames(TStringArray& names);
    virtual CString GetUserList();
    virtual void TurnLanOnAtBoot();
    virtual void TurnLanOnWhenConnect();
    virtual void TurnLanOffAtBoot();
    virtual bool GetBootSetting();
    virtual bool GetConnectSetting();

    // The adapter's TCP/IP settings (HKEY_LOCAL_MACHINE\Comm\CS8900A1\Parms\TcpIp).
    static bool GetLanSettings(bool& dhcp, CString& ip, CString& mask, CString& gateway, CString& dns1,
                               CString& dns2, CString& wins1, CString& wins2);
    // False, and nothing written, when a value does not fit.
    static bool SetLanSettings(bool dhcp, CString ip, CString mask, CString gateway, CString dns1, CString dns2,
                               CString wins1, CString wins2);
    // The first and second strings of a string or multi-string value; empty otherwise.
    static void GetMultiSZAddr(HKEY key, LPCTSTR name, CString& first, CString& second);

private:
    static int Slot(HANDLE handle);
    bool Registered(int slot) const { return slot >= 0 && !m_names[slot].IsEmpty(); }
    bool SwitchPower(DWORD state);

    TCriticalSection m_cs;
    int m_nHandles = 0;
    DWORD m_requests = 0;
    CString m_names[MAX_HANDLES];
    bool m_bAlwaysOn = false;
    bool m_bWhenConnected = false;
};

extern UTILS_API TLanMgr LanMgr;
