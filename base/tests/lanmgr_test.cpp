// Ethernet power by users and start-up mode, and the adapter's TCP/IP settings in the registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net/lanmgr.h"
#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/registry.h"
#include "printers.h"
#include "testsupport/reportlines.h"

namespace {

DWORD EthernetState() {
    // Starts at 99 so a read that leaves the value unfilled shows up as a mismatch. In these tests
    // state 0 is on, 1 is when-connected and 4 is off.
    DWORD s = 99;
    EXPECT_TRUE(board::GetDevicePower(4, s));
    return s;
}

// CreateHandle hands out slot numbers as handles, so H(i) builds the handle for slot i.
HANDLE H(int slot) { return reinterpret_cast<HANDLE>(intptr_t(slot)); }

bool Exists(const wchar_t* path) { return GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

void Touch(const wchar_t* path) { CFile f(path, CFile::modeCreate | CFile::modeWrite); }

// Marker files for the always-on and when-connected start-up modes.
const wchar_t kOn[] = L"\\Flash Disk\\ethernet.on";
const wchar_t kAuto[] = L"\\Flash Disk\\ethernet.auto";

TEST(LanMgr, LastUserOffSwitchesEthernetOffOrToWhenConnected) {
    // Each pass builds a fresh manager. In when-connected mode the list gains "User", and the last
    // user's off leaves state 1 instead of 4.
    for (bool whenConnected : {false, true}) {
        SCOPED_TRACE(whenConnected);
        TLanMgr m;
        if (whenConnected) m.TurnLanOnWhenConnect();
        HANDLE a = m.CreateHandle(L"Modbus"), b = m.CreateHandle(L"Telemetry");
        ASSERT_TRUE(m.TurnLanOn(a));
        ASSERT_TRUE(m.TurnLanOn(b));
        EXPECT_EQ(0u, EthernetState());
        EXPECT_EQ(whenConnected ? L"User, Modbus, Telemetry" : L"Modbus, Telemetry", m.GetUserList());
        EXPECT_TRUE(m.TurnLanOff(a));
        EXPECT_EQ(0u, EthernetState());
        EXPECT_TRUE(m.TurnLanOff(b));
        EXPECT_EQ(whenConnected ? 1u : 4u, EthernetState());
        // Removes the marker file written by TurnLanOnWhenConnect, as the start-up mode test
        // shows.
        m.TurnLanOffAtBoot();
    }
}

TEST(LanMgr, UserListNamesOnlyThoseAskingAndUserForAStartUpMode) {
    TLanMgr m;
    HANDLE a = m.CreateHandle(L"Modbus"), b = m.CreateHandle(L"Telemetry");
    // Handles that never called TurnLanOn are not listed, so two open handles still give an empty
    // list.
    EXPECT_EQ(L"", m.GetUserList());
    m.TurnLanOn(b);
    EXPECT_EQ(L"Telemetry", m.GetUserList());
    m.TurnLanOnAtBoot();
    EXPECT_EQ(L"User, Telemetry", m.GetUserList());
    // ChangeName refuses an empty name and an unknown handle, and GetUserName answers "" for an
    // unknown handle.
    EXPECT_TRUE(m.ChangeName(b, L"LAN"));
    EXPECT_FALSE(m.ChangeName(b, L""));
    EXPECT_FALSE(m.ChangeName(H(7), L"X"));
    EXPECT_EQ(L"LAN", m.GetUserName(b));
    EXPECT_EQ(L"", m.GetUserName(H(40)));
    EXPECT_FALSE(m.TurnLanOn(H(9)));
    EXPECT_FALSE(m.TurnLanOff(INVALID_HANDLE_VALUE));
    m.CloseHandle(a);
    m.CloseHandle(b);
}

TEST(LanMgr, OffThenCloseLeavesNoRequestBehind) {
    TLanMgr m;
    HANDLE a = m.CreateHandle(L"A"), b = m.CreateHandle(L"B"), c = m.CreateHandle(L"C");
    m.TurnLanOn(a);
    m.TurnLanOn(b);
    m.TurnLanOff(a);
    // Closing a handle after its off changes nothing while b still asks.
    m.CloseHandle(a);
    EXPECT_EQ(0u, EthernetState());
    m.TurnLanOff(b);
    EXPECT_EQ(4u, EthernetState());
    // A user that never asked, while nobody asks, switches off too.
    ASSERT_TRUE(board::SetDevicePower(4, 0));
    EXPECT_TRUE(m.TurnLanOff(c));
    EXPECT_EQ(4u, EthernetState());
}

TEST(LanMgr, ThirtyThirdHandleWarnsAndAFreedSlotIsReused) {
    testsupport::ReportLines lines(REPORT_STATUS | REPORT_WARNING | REPORT_ERROR, testsupport::Network::Bypass);
    TLanMgr m;
    // Exactly 32 slots, 0 to 31, are handed out in order.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(H(i), m.CreateHandle(L"User"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, m.CreateHandle(L"Late"));
    // The 33rd request fails and reports one warning naming the requesting user. An empty name is
    // refused as well.
    EXPECT_EQ(1, lines.Count(L"LanMgr: out of handles. Request by \"Late\" failed."));
    EXPECT_EQ(INVALID_HANDLE_VALUE, m.CreateHandle(L""));
    m.CloseHandle(H(5));
    // The lowest freed slot is reused, and it carries the new name.
    EXPECT_EQ(H(5), m.CreateHandle(L"Again"));
    EXPECT_EQ(L"Again", m.GetUserName(H(5)));
}

TEST(LanMgr, AlwaysOnMarkerAtConstructionKeepsEthernetOn) {
    // The marker exists before construction, so the manager starts in always-on mode; the last off
    // keeps Ethernet on, and "User" stays listed.
    Touch(kOn);
    TLanMgr m;
    EXPECT_TRUE(m.GetBootSetting());
    EXPECT_FALSE(m.GetConnectSetting());
    HANDLE h = m.CreateHandle(L"Modbus");
    m.TurnLanOn(h);
    EXPECT_EQ(L"User, Modbus", m.GetUserList());
    EXPECT_TRUE(m.TurnLanOff(h));
    EXPECT_EQ(0u, EthernetState());
    EXPECT_EQ(L"User", m.GetUserList());
}

TEST(LanMgr, StartUpModesKeepOneMarkerFile) {
    TLanMgr m;
    // Each mode leaves at most one marker file and sets the matching power state at once: on makes
    // 0, when-connected makes 1, and off makes 4 with both markers gone.
    m.TurnLanOnAtBoot();
    EXPECT_TRUE(Exists(kOn));
    EXPECT_EQ(0u, EthernetState());
    m.TurnLanOnWhenConnect();
    EXPECT_FALSE(Exists(kOn));
    EXPECT_TRUE(Exists(kAuto));
    EXPECT_EQ(1u, EthernetState());
    EXPECT_TRUE(m.GetConnectSetting());
    m.TurnLanOffAtBoot();
    EXPECT_FALSE(Exists(kOn));
    EXPECT_FALSE(Exists(kAuto));
    EXPECT_EQ(4u, EthernetState());
    // Another program chose always-on meanwhile: the last user's off keeps Ethernet on.
    HANDLE h = m.CreateHandle(L"Basic");
    m.TurnLanOn(h);
    // The marker is written after the manager switched modes, yet the last off honours it, so the
    // file is looked at when the last user leaves.
    Touch(kOn);
    EXPECT_TRUE(m.TurnLanOff(h));
    EXPECT_EQ(0u, EthernetState());
    EXPECT_TRUE(m.GetBootSetting());
}

TEST(LanMgr, FailedPowerSwitchIsAnswered) {
    TLanMgr m;
    HANDLE h = m.CreateHandle(L"Modbus");
    // This board fault makes switching device 4 fail.
    ASSERT_TRUE(BoardConfig::Set(L"Faults", L"4", L"0"));
    EXPECT_FALSE(m.TurnLanOn(h));
    // The failed first call still recorded the request, so a second on succeeds without switching;
    // the off must switch and fails.
    EXPECT_TRUE(m.TurnLanOn(h));  // already asked: no switch
    EXPECT_FALSE(m.TurnLanOff(h));
}

const wchar_t kTcpIp[] = L"Comm\\CS8900A1\\Parms\\TcpIp";

// The first query only learns the size in bytes; the vector is sized in wchar_t from it, then
// filled by the second query. The value must be REG_MULTI_SZ.
std::vector<wchar_t> RawValue(const wchar_t* name) {
    HKEY key = Registry::OpenKey(HKEY_LOCAL_MACHINE, kTcpIp);
    EXPECT_NE(nullptr, key);
    DWORD type = 0, size = 0;
    RegQueryValueEx(key, name, nullptr, &type, nullptr, &size);
    std::vector<wchar_t> v(size / sizeof(wchar_t));
    RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &size);
    EXPECT_EQ(REG_MULTI_SZ, type);
    Registry::CloseKey(key);
    return v;
}

TEST(LanSettings, RoundTripAndEmptyDnsStoresAnEmptyMultiString) {
    ASSERT_TRUE(TLanMgr::SetLanSettings(false, L"10.1.2.3", L"255.255.255.0", L"10.1.2.1", L"", L"", L"10.1.2.9", L""));
    // An empty DNS is stored as a single terminator. A one-entry WINS list is its text, its
    // terminator, and the list's closing terminator.
    EXPECT_EQ(std::vector<wchar_t>{L'\0'}, RawValue(L"DNS"));
    EXPECT_EQ((std::vector<wchar_t>{L'1', L'0', L'.', L'1', L'.', L'2', L'.', L'9', L'\0', L'\0'}), RawValue(L"WINS"));
    bool dhcp = true;
    CString ip, mask, gw, d1, d2, w1, w2;
    ASSERT_TRUE(TLanMgr::GetLanSettings(dhcp, ip, mask, gw, d1, d2, w1, w2));
    EXPECT_FALSE(dhcp);
    EXPECT_EQ(L"10.1.2.3", ip);
    EXPECT_EQ(L"255.255.255.0", mask);
    EXPECT_EQ(L"10.1.2.1", gw);
    EXPECT_EQ(L"", d1);
    EXPECT_EQ(L"10.1.2.9", w1);
    EXPECT_EQ(L"", w2);

    // With DHCP on, the address fields read empty; a second DNS alone is first.
    ASSERT_TRUE(TLanMgr::SetLanSettings(true, L"10.1.2.3", L"", L"", L"", L"8.8.4.4", L"", L""));
    ASSERT_TRUE(TLanMgr::GetLanSettings(dhcp, ip, mask, gw, d1, d2, w1, w2));
    EXPECT_TRUE(dhcp);
    EXPECT_EQ(L"", ip);
    EXPECT_EQ(L"8.8.4.4", d1);
    EXPECT_EQ(L"", d2);
}

TEST(LanSettings, OverLongValuesAreRefusedAndChangeNothing) {
    ASSERT_TRUE(TLanMgr::SetLanSettings(false, L"10.0.0.2", L"", L"", L"1.1.1.1", L"", L"", L""));
    // 254 characters are accepted and 255 refused. Two 127-character DNS entries are refused too,
    // because the 257-character multi-string is measured as a whole.
    const CString fits(L'a', 254), tooLong(L'a', 255), half(L'b', 127);
    EXPECT_TRUE(TLanMgr::SetLanSettings(false, fits, L"", L"", L"1.1.1.1", L"", L"", L""));
    EXPECT_FALSE(TLanMgr::SetLanSettings(true, tooLong, L"", L"", L"", L"", L"", L""));
    EXPECT_FALSE(TLanMgr::SetLanSettings(true, L"", L"", L"", half, half, L"", L""));  // 127+1+127+1+1
    bool dhcp = true;
    CString ip, mask, gw, d1, d2, w1, w2;
    // Refused calls stored nothing: the values from the accepted call, DHCP off included, read
    // back.
    ASSERT_TRUE(TLanMgr::GetLanSettings(dhcp, ip, mask, gw, d1, d2, w1, w2));
    EXPECT_FALSE(dhcp);
    EXPECT_EQ(fits, ip);
    EXPECT_EQ(L"1.1.1.1", d1);
}

TEST(LanSettings, ReadingTakesOnlyTextValues) {
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, kTcpIp, L"EnableDHCP", 0));
    ASSERT_TRUE(Registry::SetString(HKEY_LOCAL_MACHINE, kTcpIp, L"IpAddress", L"192.168.5.5"));
    // A DWORD under DNS reads as an empty d1, while a plain string under WINS is read as w1.
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, kTcpIp, L"DNS", 7));
    ASSERT_TRUE(Registry::SetString(HKEY_LOCAL_MACHINE, kTcpIp, L"WINS", L"1.2.3.4"));
    bool dhcp = true;
    CString ip, mask, gw, d1, d2, w1, w2;
    ASSERT_TRUE(TLanMgr::GetLanSettings(dhcp, ip, mask, gw, d1, d2, w1, w2));
    EXPECT_EQ(L"192.168.5.5", ip);
    EXPECT_EQ(L"", d1);
    EXPECT_EQ(L"1.2.3.4", w1);
    EXPECT_EQ(L"", w2);
    ASSERT_TRUE(Registry::DeleteNode(HKEY_LOCAL_MACHINE, L"Comm\\CS8900A1"));
    // Once the adapter's key is deleted, reading fails and writing does not recreate it.
    EXPECT_FALSE(TLanMgr::GetLanSettings(dhcp, ip, mask, gw, d1, d2, w1, w2));
    EXPECT_FALSE(TLanMgr::SetLanSettings(true, L"", L"", L"", L"", L"", L"", L""));
}

}  // namespace
