/*
 * Builds the one adapter these calls report, taking each field from the board configuration's
 * Network section when its key is present and otherwise from the host. Host values come from
 * getifaddrs (the first non-loopback IPv4 interface), /proc/net/route (its default gateway),
 * /etc/resolv.conf (name servers) and /sys/class/net (MAC and counters). Config is the single
 * gate: a key that is present, even with an empty value, wins over the host. Every call except
 * GetInterfaceInfo and the two DHCP calls first reads the board's Ethernet power bit and answers
 * ERROR_NO_DATA while it is clear.
 */
#include "platform/net/iphelper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/text/errors.h"

namespace iphelper {
namespace {

// Characters outside 1..127 become '?': L"eth0" stays "eth0", while an accented letter or a NUL
// becomes "?".
std::string Narrow(const std::wstring& w) {
    std::string s;
    s.reserve(w.size());
    for (wchar_t c : w) s += c > 0 && c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

// Only spaces and tabs are stripped; an all-blank string gives "".
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<std::string> List(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ','))
        if (!(item = Trim(item)).empty()) out.push_back(item);
    return out;
}

// The configured value, when the key is there (an empty value counts: it pins "none").
bool Config(const wchar_t* key, std::string& value) {
    // Has separates an absent key from an empty value; only absence lets the caller fall back.
    if (!BoardConfig::Has(L"Network", key)) return false;
    value = Trim(Narrow(BoardConfig::GetString(L"Network", key)));
    return true;
}

// The host's first non-loopback IPv4 interface.
struct HostInterface {
    std::string name, address, mask;
};

// All fields stay empty when getifaddrs fails or no interface qualifies; the mask stays empty when
// the interface has no netmask.
HostInterface FirstHostInterface() {
    HostInterface h;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return h;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char buf[INET_ADDRSTRLEN];
        h.name = a->ifa_name;
        // buf is reused for the mask, which is safe because the address has already been copied
        // into the string.
        h.address = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        if (a->ifa_netmask)
            h.mask = ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, buf, sizeof buf);
        break;
    }
    ::freeifaddrs(list);
    return h;
}

std::string HostGateway(const std::string& iface) {
    std::ifstream f("/proc/net/route");
    std::string line;
    // Drops the column heading line; an unreadable file makes the loop end at once and the result
    // is "".
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string name, dest, gw;
        // Takes the first route on the interface whose destination is 00000000, the default route.
        if (!(ls >> name >> dest >> gw) || name != iface || dest != "00000000") continue;
        in_addr a{};
        // The hexadecimal field goes into s_addr unchanged, with no byte-order swap.
        a.s_addr = static_cast<in_addr_t>(std::strtoul(gw.c_str(), nullptr, 16));
        char buf[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    }
    return "";
}

// Only "nameserver" lines holding an IPv4 address are kept; a missing file gives an empty list.
std::vector<std::string> HostDns() {
    std::vector<std::string> out;
    std::ifstream f("/etc/resolv.conf");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream ls(line);
        std::string word, addr;
        in_addr a{};
        if (ls >> word >> addr && word == "nameserver" && ::inet_pton(AF_INET, addr.c_str(), &a) == 1)
            out.push_back(addr);
    }
    return out;
}

// Hex digits are paired regardless of separators: "0A-1B" gives {0x0A, 0x1B}; a trailing single
// digit is dropped.
std::vector<BYTE> ParseMac(const std::string& text) {
    std::vector<BYTE> mac;
    std::string hex;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
        if (hex.size() == 2) {
            mac.push_back(static_cast<BYTE>(std::strtoul(hex.c_str(), nullptr, 16)));
            hex.clear();
        }
    }
    return mac;
}

std::vector<BYTE> HostMac(const std::string& iface) {
    // With no host interface found the name is empty and no MAC is reported.
    if (iface.empty() || iface.find('/') != std::string::npos) return {};
    std::ifstream f("/sys/class/net/" + iface + "/address");
    std::string text;
    std::getline(f, text);
    return ParseMac(text);
}

// prefix picks the prefix's origin: "Public" is RouterAdvertisement for the prefix and LinkLayer
// for the suffix; an unknown or missing word is Other.
Origin OriginNamed(const std::string& name, bool prefix) {
    if (name == "Manual") return Origin::Manual;
    if (name == "Public") return prefix ? Origin::RouterAdvertisement : Origin::LinkLayer;
    if (name == "Temporary") return prefix ? Origin::RouterAdvertisement : Origin::Random;
    if (name == "DHCP") return Origin::Dhcp;
    return Origin::Other;
}

bool EthernetOn() {
    // Read on every call, so a change of the bit takes effect on the next call.
    return (board::ReadRegister32(board::kEthernetPowerRegister) & board::kEthernetPowerBit) != 0;
}

DWORD AdapterIndex() {
    std::string v;
    // An absent or empty key gives 2; non-numeric text gives 0 through strtoul.
    return Config(L"Index", v) && !v.empty() ? static_cast<DWORD>(std::strtoul(v.c_str(), nullptr, 10)) : 2;
}

std::string AdapterName() {
    std::string v;
    return Config(L"Adapter", v) && !v.empty() ? v : "CS8900A1";
}

}  // namespace

DWORD GetAdaptersInfo(std::vector<AdapterInfo>& adapters) {
    adapters.clear();
    if (!EthernetOn()) return ERROR_NO_DATA;
    AdapterInfo a;
    std::string v;
    const HostInterface host = FirstHostInterface();
    a.name = AdapterName();
    // Unlike Adapter, an empty Description is kept as empty.
    a.description = Config(L"Description", v) ? v : "CS8900A Ethernet Driver";
    a.index = AdapterIndex();
    a.type = kTypeEthernet;
    // A configured MAC with no hex pairs yields an empty physical address.
    a.physical = Config(L"MAC", v) ? ParseMac(v) : HostMac(host.name);
    // Absent means enabled; "0" or non-numeric text such as "yes" gives false through atoi.
    a.dhcpEnabled = Config(L"Dhcp", v) ? std::atoi(v.c_str()) != 0 : true;
    IPv4Address ip;
    ip.address = Config(L"Address", v) ? v : host.address;
    ip.mask = Config(L"Mask", v) ? v : host.mask;
    if (ip.address.empty()) ip.address = "0.0.0.0";
    if (ip.mask.empty()) ip.mask = "0.0.0.0";
    a.addresses.push_back(ip);
    // An empty Gateway value lists nothing, which the next line turns into one "".
    a.gateways = Config(L"Gateway", v) ? List(v) : List(HostGateway(host.name));
    if (a.gateways.empty()) a.gateways.push_back("");
    // These keys have no host fallback; absent or empty gives one "". The lambda writes the shared
    // v.
    auto listOrEmpty = [&](const wchar_t* key) {
        std::vector<std::string> l = Config(key, v) ? List(v) : std::vector<std::string>{};
        if (l.empty()) l.push_back("");
        return l;
    };
    a.dhcpServers = listOrEmpty(L"DhcpServer");
    a.primaryWins = listOrEmpty(L"PrimaryWins");
    a.secondaryWins = listOrEmpty(L"SecondaryWins");
    // Non-numeric text gives 0, the "not available" value.
    a.leaseObtained = Config(L"LeaseObtained", v) ? std::atoll(v.c_str()) : 0;
    a.leaseExpires = Config(L"LeaseExpires", v) ? std::atoll(v.c_str()) : 0;
    adapters.push_back(a);
    return ERROR_SUCCESS;
}

DWORD GetAdaptersAddresses(std::vector<AdapterAddresses>& adapters) {
    adapters.clear();
    if (!EthernetOn()) return ERROR_NO_DATA;
    AdapterAddresses a;
    a.index = AdapterIndex();
    // Reported as up whenever Ethernet is powered.
    a.operStatus = 1;
    std::string v;
    if (Config(L"IPv6", v)) {
        for (const std::string& item : List(v)) {
            std::istringstream is(item);
            std::string addr, origin;
            is >> addr >> origin;
            IPv6Address six;
            in6_addr bin{};
            if (::inet_pton(AF_INET6, addr.c_str(), &bin) == 1) {
                char buf[INET6_ADDRSTRLEN];
                // inet_ntop gives the canonical form, so "FE80:0:0::1" reads "fe80::1"; an
                // unparsable address stays in the list with empty text.
                six.text = ::inet_ntop(AF_INET6, &bin, buf, sizeof buf);
            }
            six.prefix = OriginNamed(origin, true);
            six.suffix = OriginNamed(origin, false);
            a.ipv6.push_back(six);
        }
        // A present but empty IPv6 value leaves IPv6 off.
        a.ipv6Enabled = !a.ipv6.empty();
    }
    if (Config(L"IPv6DNS", v)) a.ipv6Dns = List(v);
    adapters.push_back(a);
    return ERROR_SUCCESS;
}

DWORD GetNetworkParams(NetworkParams& params) {
    // Reset first, so the ERROR_NO_DATA return leaves only the defaults.
    params = NetworkParams{};
    if (!EthernetOn()) return ERROR_NO_DATA;
    std::string v;
    if (Config(L"HostName", v) && !v.empty()) {
        params.hostName = v;
    } else {
        char host[256] = {};
        // The zeroed buffer and the size minus one keep a truncated name terminated; a failure
        // leaves hostName empty.
        if (::gethostname(host, sizeof host - 1) == 0) params.hostName = host;
    }
    params.domainName = Config(L"Domain", v) ? v : "";
    params.dnsServers = Config(L"DNS", v) ? List(v) : HostDns();
    if (params.dnsServers.empty()) params.dnsServers.push_back("");
    params.nodeType = 8;
    return ERROR_SUCCESS;
}

DWORD GetInterfaceInfo(std::vector<InterfaceEntry>& interfaces) {
    interfaces.clear();
    InterfaceEntry e;
    e.index = AdapterIndex();
    const std::string name = AdapterName();
    // Widened byte by byte, which suits the ASCII-only names.
    e.name.assign(name.begin(), name.end());
    interfaces.push_back(e);
    return ERROR_SUCCESS;
}

DWORD GetIfEntry(MIB_IFROW& row) {
    if (!EthernetOn()) return ERROR_NO_DATA;
    // The index must equal the one AdapterIndex reports, configured or the default.
    if (row.dwIndex != AdapterIndex()) return ERROR_INVALID_PARAMETER;
    std::string iface;
    if (!Config(L"Interface", iface) || iface.empty()) iface = FirstHostInterface().name;
    // A name with '/' or a leading '.' is refused, keeping the path one entry under
    // /sys/class/net.
    if (iface.empty() || iface.find('/') != std::string::npos || iface[0] == '.') return ERROR_FILE_NOT_FOUND;
    const std::string dir = "/sys/class/net/" + iface + "/statistics/";
    bool ok = true;
    auto counter = [&](const char* name) {
        std::ifstream f(dir + name);
        unsigned long long v = 0;
        if (!(f >> v)) ok = false;
        // Only the low 32 bits are kept: 4294967301 becomes 5.
        return static_cast<DWORD>(v & 0xFFFFFFFFull);
    };
    MIB_IFROW r;
    r.dwIndex = row.dwIndex;
    r.dwInOctets = counter("rx_bytes");
    r.dwInUcastPkts = counter("rx_packets");
    r.dwInErrors = counter("rx_errors");
    r.dwOutOctets = counter("tx_bytes");
    r.dwOutUcastPkts = counter("tx_packets");
    r.dwOutErrors = counter("tx_errors");
    // If any counter is missing, row is left unchanged.
    if (!ok) return ERROR_FILE_NOT_FOUND;
    row = r;
    return ERROR_SUCCESS;
}

// Both always answer ERROR_NOT_SUPPORTED, whatever the index.
DWORD IpRenewAddress(DWORD) { return ERROR_NOT_SUPPORTED; }
DWORD IpReleaseAddress(DWORD) { return ERROR_NOT_SUPPORTED; }

}  // namespace iphelper
