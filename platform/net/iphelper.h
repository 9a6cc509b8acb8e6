// The IP Helper as the station reads it: one Ethernet adapter, read-only. What the adapter
// reports comes from the board configuration's [Network] section, each key falling back to the
// host (its first non-loopback IPv4 interface and /etc/resolv.conf):
//   HostName, Domain, Adapter (name, "CS8900A1"), Description, Index (2), MAC ("00-..."),
//   Dhcp (1), Address, Mask, Gateway, DNS (comma-separated), DhcpServer, PrimaryWins,
//   SecondaryWins, LeaseObtained and LeaseExpires (Unix seconds, 0: not available),
//   IPv6 (comma-separated "address origin", origin Manual, Public, Temporary, DHCP or Other;
//   none: IPv6 off), IPv6DNS, Interface (the host interface whose counters the adapter shows:
//   the first non-loopback one by default).
// While the board has Ethernet powered off, the adapter calls fail with 232 (ERROR_NO_DATA).
// DHCP renew and release are not available here and fail with 50.
#pragma once
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/kernel/types.h"

namespace iphelper {

// Adapter types of the information list.
constexpr DWORD kTypeOther = 1;
constexpr DWORD kTypeEthernet = 6;
constexpr DWORD kTypeTokenRing = 9;
constexpr DWORD kTypeFddi = 15;
constexpr DWORD kTypePpp = 23;
constexpr DWORD kTypeLoopback = 24;
constexpr DWORD kTypeSlip = 28;

struct IPv4Address {
    std::string address;
    std::string mask;
};

struct AdapterInfo {
    std::string name;
    std::string description;
    DWORD index = 0;
    DWORD type = kTypeEthernet;
    std::vector<BYTE> physical;
    bool dhcpEnabled = false;
    std::vector<IPv4Address> addresses;  // at least one entry, "0.0.0.0" when none
    std::vector<std::string> gateways;
    std::vector<std::string> dhcpServers;
    std::vector<std::string> primaryWins;
    std::vector<std::string> secondaryWins;
    int64_t leaseObtained = 0;  // Unix seconds, 0 when not available
    int64_t leaseExpires = 0;
};

// Where an IPv6 unicast address's prefix and suffix came from.
enum class Origin { Other, Manual, WellKnown, Dhcp, RouterAdvertisement, LinkLayer, Random };

struct IPv6Address {
    std::string text;  // empty: the address could not be converted
    Origin prefix = Origin::Other;
    Origin suffix = Origin::Other;
};

struct AdapterAddresses {
    DWORD index = 0;
    bool ipv6Enabled = false;
    DWORD operStatus = 0;  // bit 0: up
    std::vector<IPv6Address> ipv6;
    std::vector<std::string> ipv6Dns;
};

struct NetworkParams {
    std::string hostName;
    std::string domainName;
    std::vector<std::string> dnsServers;  // at least one entry, "" when none
    UINT nodeType = 1;                    // 1 broadcast, 2 peer to peer, 4 mixed, 8 hybrid
    bool routing = false;
    bool winsProxy = false;
};

// The adapter's row of the interface table: the counters of the host interface behind it, cut
// to 32 bits (they wrap as the station's own do).
struct MIB_IFROW {
    DWORD dwIndex = 0;
    DWORD dwInOctets = 0;
    DWORD dwInUcastPkts = 0;
    DWORD dwInErrors = 0;
    DWORD dwOutOctets = 0;
    DWORD dwOutUcastPkts = 0;
    DWORD dwOutErrors = 0;
};

struct InterfaceEntry {
    DWORD index = 0;
    std::wstring name;
};

// Each answers 0 or an error code (232 while Ethernet is off).
PLATFORM_API DWORD GetAdaptersInfo(std::vector<AdapterInfo>& adapters);
PLATFORM_API DWORD GetAdaptersAddresses(std::vector<AdapterAddresses>& adapters);
PLATFORM_API DWORD GetNetworkParams(NetworkParams& params);
PLATFORM_API DWORD GetInterfaceInfo(std::vector<InterfaceEntry>& interfaces);
// The row whose dwIndex the caller set: 87 for an index that is not the adapter's, 2 when the
// host interface has no counters.
PLATFORM_API DWORD GetIfEntry(MIB_IFROW& row);
// 50: DHCP is not run by the station here.
PLATFORM_API DWORD IpRenewAddress(DWORD index);
PLATFORM_API DWORD IpReleaseAddress(DWORD index);

}  // namespace iphelper
