// The remote access service as the station uses it: PPP dial-up over a modem on a serial port.
//
// Phone-book entries are kept in the registry (HKEY_CURRENT_USER\Comm\RasBook\<entry>), so
// every program of the station sees them. Connections belong to the process that dialled
// them: the port stays open in that process for the connection's life.
//
// RasDial opens the port of the entry's modem (ExtModems\<device>\"Port", else the port named
// in the device name, PPP-COM3 -> COM3:) through the port map, raises DTR and RTS, sends the
// modem's init strings (ExtModems\<device>\Init, values "1", "2", ... in order; "<cr>" and
// "<lf>" stand for CR and LF), each answered OK, then "ATD" + the number, and is connected on
// CONNECT. It passes the states 0 to 17 on the way and ends in RASCS_Connected. The modem
// has the entry's call set-up time plus one second to report; a modem that reports nothing
// in that time gives 678. No IP link is made: the station's traffic uses the host network.
// Once connected, a DCD drop ends the connection (RASCS_Disconnected); RasHangUp drops DTR,
// closes the port and forgets the connection.
//
// Statistics count the bytes through the port (modem dialogue included) and the connect time.
// The stand-in keeps no password: it is handed to the dial and forgotten.
#pragma once
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/kernel/types.h"

using HRASCONN = HANDLE;

// Connection states.
constexpr DWORD RASCS_OpenPort = 0;
constexpr DWORD RASCS_PortOpened = 1;
constexpr DWORD RASCS_ConnectDevice = 2;
constexpr DWORD RASCS_DeviceConnected = 3;
constexpr DWORD RASCS_AllDevicesConnected = 4;
constexpr DWORD RASCS_Authenticated = 14;
constexpr DWORD RASCS_WaitForCallback = 17;
constexpr DWORD RASCS_Connected = 0x2000;
constexpr DWORD RASCS_Disconnected = 0x2001;

// Error codes.
constexpr DWORD ERROR_INVALID_PORT_HANDLE = 601;
constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
constexpr DWORD ERROR_USER_DISCONNECTION = 631;
constexpr DWORD ERROR_PORT_NOT_AVAILABLE = 633;
constexpr DWORD ERROR_FROM_DEVICE = 651;
constexpr DWORD ERROR_LINE_BUSY = 676;
constexpr DWORD ERROR_NO_ANSWER = 678;
constexpr DWORD ERROR_NO_CARRIER = 679;
constexpr DWORD ERROR_NO_DIALTONE = 680;

// Entry options, framing and modem options.
constexpr DWORD RASEO_SpecificIpAddr = 0x2;
constexpr DWORD RASEO_SpecificNameServers = 0x4;
constexpr DWORD RASEO_IpHeaderCompression = 0x8;
constexpr DWORD RASEO_RemoteDefaultGateway = 0x10;
constexpr DWORD RASEO_SwCompression = 0x200;
constexpr DWORD RASEO_NetworkLogon = 0x2000;
constexpr DWORD RASFP_Ppp = 1;
constexpr DWORD RASFP_Slip = 2;
constexpr DWORD MDM_FLOWCONTROL_HARD = 0x10;
constexpr DWORD MDM_BLIND_DIAL = 0x200;
constexpr DWORD MDM_TONE_DIAL = 0x8000;

// The limits of the entry's fields.
constexpr size_t RAS_MaxPhoneNumber = 128;
constexpr size_t RAS_MaxDeviceName = 128;
constexpr size_t UNLEN = 256;
constexpr size_t PWLEN = 256;

struct RASENTRY {
    std::wstring phoneNumber;
    std::wstring areaCode;
    std::wstring deviceType;  // "modem"
    std::wstring deviceName;  // "PPP-COM1"
    DWORD options = 0;
    DWORD framing = RASFP_Ppp;
    std::wstring ipAddress;   // dotted, with RASEO_SpecificIpAddr
    std::wstring dnsAddress;  // dotted, with RASEO_SpecificNameServers
};

// The modem's settings for the entry.
struct RASDEVCONFIG {
    DWORD version = 0x30;
    DWORD callSetupFailTimer = 0;  // seconds
    DWORD modemOptions = 0;
    DWORD baudRate = 0;
    BYTE byteSize = 8;
    BYTE parity = 0;
    BYTE stopBits = 0;
};

struct RASCONN {
    HRASCONN handle = nullptr;
    std::wstring entryName;
    std::wstring deviceName;
};

struct RASCONNSTATUS {
    DWORD state = RASCS_Disconnected;
    DWORD error = 0;
    std::wstring deviceType;
    std::wstring deviceName;
};

// The link statistics: the size, then 14 counters.
struct RAS_STATS {
    DWORD dwSize;
    DWORD dwBytesXmited;
    DWORD dwBytesRcved;
    DWORD dwFramesXmited;
    DWORD dwFramesRcved;
    DWORD dwCrcErr;
    DWORD dwTimeoutErr;
    DWORD dwAlignmentErr;
    DWORD dwHardwareOverrunErr;
    DWORD dwFramingErr;
    DWORD dwBufferOverrunErr;
    DWORD dwCompressionRatioIn;
    DWORD dwCompressionRatioOut;
    DWORD dwBps;
    DWORD dwConnectDuration;  // ms
};
static_assert(sizeof(RAS_STATS) == 60);

// 87 for a field over its limit or an empty entry name.
PLATFORM_API DWORD RasSetEntryProperties(LPCWSTR entry, const RASENTRY& properties, const RASDEVCONFIG& device);
PLATFORM_API DWORD RasGetEntryProperties(LPCWSTR entry, RASENTRY& properties, RASDEVCONFIG& device);
// 623 when there is no such entry.
PLATFORM_API DWORD RasDeleteEntry(LPCWSTR entry);

// Dials synchronously. *conn is set as soon as the connection exists (another thread may hang
// it up meanwhile: the dial then answers 631); it stays set on failure, for RasHangUp.
PLATFORM_API DWORD RasDial(LPCWSTR entry, LPCWSTR user, LPCWSTR password, HRASCONN* conn);
// 6 for a handle that is no (longer a) connection.
PLATFORM_API DWORD RasHangUp(HRASCONN conn);
PLATFORM_API DWORD RasGetConnectStatus(HRASCONN conn, RASCONNSTATUS& status);
// At most `max` connections of this process, oldest first.
PLATFORM_API DWORD RasEnumConnections(std::vector<RASCONN>& connections, size_t max = 20);
// dwSize must be sizeof(RAS_STATS).
PLATFORM_API DWORD RasGetLinkStatistics(HRASCONN conn, DWORD subEntry, RAS_STATS* stats);
