// The IP configuration report in both layouts, and DHCP renew and release.
#include <gtest/gtest.h>

#include <string>

#include "base/net/ipconfig.h"
#include "base/services/norvoapi.h"
#include "platform/board/boardconfig.h"
#include "platform/kernel/clock.h"
#include "printers.h"

namespace {

// A failed ASSERT here only returns from this helper, so the calling test goes on with the setting
// unchanged.
void Net(const wchar_t* key, const wchar_t* value) { ASSERT_TRUE(BoardConfig::Set(L"Network", key, value)); }

// One adapter with a fixed address and two DNS servers.
void FixedAdapter() {
    Net(L"HostName", L"station1");
    Net(L"Domain", L"example.net");
    Net(L"Dhcp", L"0");
    Net(L"Address", L"10.0.0.7");
    Net(L"Mask", L"255.255.255.0");
    Net(L"Gateway", L"10.0.0.1");
    // The comma-separated list appears in the report as one value line per server.
    Net(L"DNS", L"10.0.0.53, 10.0.0.54");
    Net(L"MAC", L"00:0A:35:00:01:22");
}

// Seeds the text with "before\r\n" so a replaced string would fail the prefix check. Only the
// appended part is returned. expect is IpConfig's return value, 1 in the Ethernet-off cases below.
std::wstring Report(bool full, bool panel, int expect = 0) {
    CString text(L"before\r\n");
    EXPECT_EQ(expect, IpConfig(text, full, panel));
    const std::wstring s = text.c_str();
    EXPECT_EQ(L"before\r\n", s.substr(0, 8));  // appended, never replaced
    return s.substr(8);
}

TEST(IpConfig, EthernetOffStopsTheReport) {
    // Device 4 in power state 4 is reported as off: the report stops after the off notice in both
    // layouts and IpConfig returns 1.
    ASSERT_TRUE(NORVOAPI::SetDevicePower(4, 4));
    EXPECT_EQ(L"Network Configuration\r\n   Ethernet is turned off.\r\n", Report(false, false, 1));
    EXPECT_EQ(L"Ethernet is turned off.\r\n", Report(false, true, 1));
    // The idle state of the when-connected mode is off while no cable is connected.
    ASSERT_TRUE(NORVOAPI::SetDevicePower(4, 1));
    // Only the first 23 characters, the header line, are checked, since the rest depends on
    // adapter settings.
    EXPECT_EQ(L"Network Configuration\r\n", Report(false, false, 0).substr(0, 23));
    ASSERT_TRUE(BoardConfig::SetInt(L"Board", L"CableConnected", 0));
    EXPECT_EQ(L"Ethernet is turned off.\r\n", Report(false, true, 1));
}

TEST(IpConfig, GoldenReportForAFixedAddressInBothLayouts) {
    FixedAdapter();
    // The dotted layout aligns a second DNS server under the first value. The MAC is shown lower
    // case with dashes, though it is configured upper case with colons.
    EXPECT_EQ(L"Network Configuration\r\n"
              L"   DNS Servers . . . . . : 10.0.0.53\r\n"
              L"                         10.0.0.54\r\n"
              L"   Ethernet adapter. . . : CS8900A1\r\n"
              L"   IP Address. . . . . . : 10.0.0.7\r\n"
              L"   Subnet Mask . . . . . : 255.255.255.0\r\n"
              L"   Default Gateway . . . : 10.0.0.1\r\n"
              L"   Physical Address. . . : 00-0a-35-00-01-22\r\n"
              L"   Dhcp Enabled. . . . . : No\r\n",
              Report(false, false));
    // The panel layout puts each label with a colon on one line and its value on the next, with no
    // header.
    EXPECT_EQ(L"DNS Servers:\r\n10.0.0.53\r\n"
              L"10.0.0.54\r\n"
              L"Ethernet adapter:\r\nCS8900A1\r\n"
              L"IP Address:\r\n10.0.0.7\r\n"
              L"Subnet Mask:\r\n255.255.255.0\r\n"
              L"Default Gateway:\r\n10.0.0.1\r\n"
              L"Physical Address:\r\n00-0a-35-00-01-22\r\n"
              L"Dhcp Enabled:\r\nNo\r\n",
              Report(false, true));
}

TEST(IpConfig, FullReportWithIPv6Addresses) {
    FixedAdapter();
    Net(L"DNS", L"10.0.0.53");
    // Public, Manual, Temporary and DHCP kinds are shown in brackets, the "Other" kind shows none,
    // and an unparseable address prints as <invalid>. The zero groups of fe80:0:0:0:... are
    // compressed to fe80::.
    Net(L"IPv6", L"fe80:0:0:0:20a:35ff:fe00:122 Public, 2001:db8::7 Manual, 2001:db8::99 Temporary, 2001:db8::5 Other, "
                 L"nonsense DHCP");
    // The full report adds host, domain and node settings, moves the adapter name to its own
    // heading, and adds description and index lines.
    EXPECT_EQ(L"Network Configuration\r\n"
              L"   Host Name . . . . . . : station1\r\n"
              L"   Domain Name . . . . . : example.net\r\n"
              L"   DNS Servers . . . . . : 10.0.0.53\r\n"
              L"   Node Type . . . . . . : Hybrid\r\n"
              L"   IP Routing Enabled. . : No\r\n"
              L"   WINS Proxy Enabled. . : No\r\n"
              L"Ethernet adapter [CS8900A1]:\r\n"
              L"   IP Address. . . . . . : 10.0.0.7\r\n"
              L"   Subnet Mask . . . . . : 255.255.255.0\r\n"
              L"   IP Address. . . . . . : fe80::20a:35ff:fe00:122 [Public]\r\n"
              L"                         2001:db8::7 [Manual]\r\n"
              L"                         2001:db8::99 [Temporary]\r\n"
              L"                         2001:db8::5\r\n"
              L"                         <invalid> [DHCP]\r\n"
              L"   Default Gateway . . . : 10.0.0.1\r\n"
              L"   Description . . . . . : CS8900A Ethernet Driver\r\n"
              L"   Adapter Index . . . . : 2\r\n"
              L"   Physical Address. . . : 00-0a-35-00-01-22\r\n"
              L"   Dhcp Enabled. . . . . : No\r\n",
              Report(true, false));
}

TEST(IpConfig, DhcpLeasesInLocalTimeOrNotAvailable) {
    FixedAdapter();
    Net(L"Dhcp", L"1");
    Net(L"DhcpServer", L"10.0.0.1");
    const std::wstring tail = L"   Dhcp Enabled. . . . . : Yes\r\n"
                              L"   DHCP Server . . . . . : 10.0.0.1\r\n"
                              L"   Primary WINS Server . : \r\n"
                              L"   Secondary WINS Server : \r\n";
    // With DHCP on but no lease times configured, both lease lines read Not Available in both
    // layouts.
    std::wstring r = Report(false, false);
    EXPECT_EQ(tail + L"   Lease Obtained. . . . : Not Available\r\n   Lease Expires . . . . : Not Available\r\n",
              r.substr(r.find(L"   Dhcp Enabled")));
    r = Report(false, true);
    EXPECT_EQ(L"Lease Obtained:\r\nNot Available\r\nLease Expires:\r\nNot Available\r\n",
              r.substr(r.find(L"Lease Obtained")));

    ASSERT_TRUE(SetStationTimeZone("UTC"));
    Net(L"LeaseObtained", L"1700000000");  // 14 November 2023 22:13:20 UTC
    // 1700086400 - 1700000000 = 86400 seconds, so the expiry prints exactly one day later at the
    // same UTC time.
    Net(L"LeaseExpires", L"1700086400");
    r = Report(false, false);
    EXPECT_EQ(L"   Lease Obtained. . . . : Tuesday, November 14, 2023 22:13:20\r\n"
              L"   Lease Expires . . . . : Wednesday, November 15, 2023 22:13:20\r\n",
              r.substr(r.find(L"   Lease Obtained")));
    r = Report(false, true);
    EXPECT_EQ(L"Lease Obtained:\r\nTuesday, November 14, 2023 22:13:20\r\n"
              L"Lease Expires:\r\nWednesday, November 15, 2023 22:13:20\r\n",
              r.substr(r.find(L"Lease Obtained")));
}

TEST(IpConfig, RenewAndReleaseReportTheOutcomePerAdapter) {
    CString text;
    // Index 77 matches no adapter in either call; the two calls use differently worded messages,
    // and both are checked exactly.
    RenewAddress(text, 77);
    EXPECT_EQ(L"Adapter with given Index Number not found\r\n", text);
    text.Empty();
    ReleaseAddress(text, 77);
    EXPECT_EQ(L"Adapter with the given index Number not found\r\n", text);
    text.Empty();
    // Renew with index 0 reaches the adapter and names it as index 2; the failure reason is
    // appended on a second line.
    RenewAddress(text, 0);
    EXPECT_EQ(L"Failed to renew Adpter with Index Number 2\r\nThe request is not supported.\r\n", text);
    text.Empty();
    ReleaseAddress(text, 2);
    EXPECT_EQ(L"Failed to release Adapter with index Number 2\r\nThe request is not supported.\r\n", text);
}

}  // namespace
