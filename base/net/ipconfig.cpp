/*
 * Builds an ipconfig-style network report into a CString, in one of two layouts. The panel layout
 * puts each label on its own line with the value below it; the console layout uses dotted,
 * indented labels. The full flag adds host, domain, node type and adapter descriptions. IpConfig
 * runs three queries and stops at the first failure with a message; otherwise it writes DNS
 * servers, each adapter paired by index with its IPv6 record, and any RAS connections.
 * RenewAddress and ReleaseAddress act on one interface index or on all of them.
 */
#include "base/net/ipconfig.h"

#include <string>
#include <vector>

#include "base/services/module.h"
#include "base/net/rasdial.h"
#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/net/iphelper.h"

namespace {

const wchar_t* const kDays[] = {L"Sunday", L"Monday", L"Tuesday", L"Wednesday", L"Thursday", L"Friday", L"Saturday"};
const wchar_t* const kMonths[] = {L"January", L"February", L"March",     L"April",   L"May",      L"June",
                                  L"July",    L"August",   L"September", L"October", L"November", L"December"};
// The 255-character cut applies to the whole formatted line, including its trailing line end.
constexpr int kMaxLine = 255;
// For example, a lease time of 1 Unix second becomes 1000 + 11644473600000 ms, the count since
// 1601 that MsToSystemTime takes.
constexpr int64_t kUnixEpochMs = 11644473600000LL;  // 1970 in ms since 1601

// Every line goes through one formatter and is cut to the line buffer's size.
template <class... A>
void Line(CString& text, const wchar_t* fmt, const A&... a) {
    CString line;
    line.Format(fmt, a...);
    line.Truncate(kMaxLine);
    text += line;
}

// The thread's last error is overwritten so that GetLastErrorMsg formats this code.
void AppendError(CString& text, DWORD code) {
    SetLastError(code);
    text += GetLastErrorMsg();
}

// "Label:\r\nvalue\r\n" on the panel, "   Label. . . : value\r\n" otherwise.
void Item(CString& text, bool panel, const wchar_t* panelLabel, const wchar_t* label, const std::string& value) {
    if (panel)
        Line(text, L"%s:\r\n%hs\r\n", panelLabel, value.c_str());
    else
        Line(text, L"   %s : %hs\r\n", label, value.c_str());
}

void LeaseLine(CString& text, bool panel, const wchar_t* panelLabel, const wchar_t* label, int64_t unixSeconds) {
    SYSTEMTIME st{};
    // A zero lease time, or one that fails to convert to local time, prints "Not Available".
    if (unixSeconds == 0 || !MsToSystemTime(UtcMsToLocalMs(unixSeconds * 1000 + kUnixEpochMs), &st)) {
        if (panel)
            Line(text, L"%s:\r\nNot Available\r\n", panelLabel);
        else
            Line(text, L"   %s : Not Available\r\n", label);
        return;
    }
    const wchar_t* day = kDays[st.wDayOfWeek % 7];
    // The 1-based month maps to a 0-based index: month 1 gives 0 (January) and month 12 gives 11
    // (December). Both the day and month indices are kept in range by the modulo.
    const wchar_t* month = kMonths[(st.wMonth + 11) % 12];
    const DWORD d = st.wDay, y = st.wYear, h = st.wHour, m = st.wMinute, s = st.wSecond;
    if (panel)
        Line(text, L"%s:\r\n%s, %s %lu, %lu %lu:%02lu:%02lu\r\n", panelLabel, day, month, d, y, h, m, s);
    else
        Line(text, L"   %s : %s, %s %lu, %lu %lu:%02lu:%02lu\r\n", label, day, month, d, y, h, m, s);
}

// Only the four listed prefix and suffix pairs get a tag; any other pair prints the address with
// no tag.
const wchar_t* OriginTag(const iphelper::IPv6Address& a) {
    using iphelper::Origin;
    if (a.prefix == Origin::Manual && a.suffix == Origin::Manual) return L"[Manual]";
    if (a.prefix == Origin::RouterAdvertisement && a.suffix == Origin::LinkLayer) return L"[Public]";
    if (a.prefix == Origin::RouterAdvertisement && a.suffix == Origin::Random) return L"[Temporary]";
    if (a.prefix == Origin::Dhcp && a.suffix == Origin::Dhcp) return L"[DHCP]";
    return nullptr;
}

// A labelled first line and indented further lines.
void LabelledList(CString& text, const wchar_t* label, const std::vector<std::wstring>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i == 0)
            Line(text, L"   %s %s\r\n", label, values[i].c_str());
        else
            Line(text, L"                         %s\r\n", values[i].c_str());
    }
}

// Takes the first record with the adapter's index, IPv6 enabled and bit 0 of operStatus set. A
// null result leaves out both the adapter's IPv6 address lines and its IPv6 DNS lines.
const iphelper::AdapterAddresses* WithIPv6(const std::vector<iphelper::AdapterAddresses>& list, DWORD index) {
    for (const auto& a : list)
        if (a.index == index && a.ipv6Enabled && (a.operStatus & 1)) return &a;
    return nullptr;
}

// Each byte becomes one wide character, with no decoding.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

void Adapter(CString& text, const iphelper::AdapterInfo& a, const iphelper::AdapterAddresses* six, bool full,
             bool panel) {
    using namespace iphelper;
    // Ethernet has three heading forms (full, panel and console); PPP and the listed kinds have
    // one each; any other type gets no heading.
    switch (a.type) {
    case kTypeEthernet:
        if (full)
            Line(text, L"Ethernet adapter [%hs]:\r\n", a.name.c_str());
        else if (panel)
            Line(text, L"Ethernet adapter:\r\n%hs\r\n", a.name.c_str());
        else
            Line(text, L"   Ethernet adapter. . . : %hs\r\n", a.name.c_str());
        break;
    case kTypePpp:
        Line(text, L"PPP Adapter [%hs]:\r\n", a.name.c_str());
        break;
    case kTypeOther:
    case kTypeTokenRing:
    case kTypeFddi:
    case kTypeLoopback:
    case kTypeSlip:
        Line(text, L"IP connection:\r\n");
        break;
    default:
        break;
    }
    for (const IPv4Address& ip : a.addresses) {
        Item(text, panel, L"IP Address", L"IP Address. . . . . .", ip.address);
        Item(text, panel, L"Subnet Mask", L"Subnet Mask . . . . .", ip.mask);
    }
    if (six) {
        std::vector<std::wstring> lines;
        for (const IPv6Address& addr : six->ipv6) {
            std::wstring line = addr.text.empty() ? L"<invalid>" : Wide(addr.text);
            if (const wchar_t* tag = OriginTag(addr)) line += std::wstring(L" ") + tag;
            lines.push_back(line);
        }
        LabelledList(text, L"IP Address. . . . . . :", lines);
    }
    // Gateways are listed only when the first one is non-empty.
    if (!a.gateways.empty() && !a.gateways[0].empty())
        for (const std::string& g : a.gateways) Item(text, panel, L"Default Gateway", L"Default Gateway . . .", g);
    if (full) {
        Line(text, L"   Description . . . . . : %hs\r\n", a.description.c_str());
        Line(text, L"   Adapter Index . . . . : %lu\r\n", a.index);
    }
    CString mac;
    // Bytes appear as two-digit lowercase hex joined by dashes: {0x00, 0x1a, 0xff} gives
    // "00-1a-ff", and no bytes give an empty value.
    for (size_t i = 0; i < a.physical.size(); ++i) mac.AppendFormat(i ? L"-%02x" : L"%02x", a.physical[i]);
    if (panel)
        Line(text, L"Physical Address:\r\n%s\r\n", mac.c_str());
    else
        Line(text, L"   Physical Address. . . : %s\r\n", mac.c_str());
    const wchar_t* dhcp = a.dhcpEnabled ? L"Yes" : L"No";
    if (panel)
        Line(text, L"Dhcp Enabled:\r\n%s\r\n", dhcp);
    else
        Line(text, L"   Dhcp Enabled. . . . . : %s\r\n", dhcp);
    // Non-DHCP adapters stop after the DHCP line, with no server, DNS or lease lines.
    if (!a.dhcpEnabled) return;
    auto each = [&](const std::vector<std::string>& list, const wchar_t* panelLabel, const wchar_t* label) {
        // An empty list still prints its label with an empty value.
        if (list.empty())
            Item(text, panel, panelLabel, label, "");
        else
            for (const std::string& v : list) Item(text, panel, panelLabel, label, v);
    };
    each(a.dhcpServers, L"DHCP Server", L"DHCP Server . . . . .");
    each(a.primaryWins, L"Primary WINS Server", L"Primary WINS Server .");
    each(a.secondaryWins, L"Secondary WINS Server", L"Secondary WINS Server");
    if (six) {
        std::vector<std::wstring> dns;
        for (const std::string& d : six->ipv6Dns) dns.push_back(Wide(d));
        LabelledList(text, L"DNS Servers . . . . . :", dns);
    }
    LeaseLine(text, panel, L"Lease Obtained", L"Lease Obtained. . . .", a.leaseObtained);
    LeaseLine(text, panel, L"Lease Expires", L"Lease Expires . . . .", a.leaseExpires);
}

// Answers true when the report may go on.
bool Check(CString& text, DWORD code, bool panel) {
    // Out-of-memory and no-data codes get their own wording; other codes get the system message.
    if (code == ERROR_SUCCESS) return true;
    if (code == ERROR_NOT_ENOUGH_MEMORY)
        Line(text, L"Insufficient Memory\r\n");
    else if (code == ERROR_NO_DATA)
        Line(text, panel ? L"Ethernet is turned off.\r\n" : L"   Ethernet is turned off.\r\n");
    else
        AppendError(text, code);
    return false;
}

void RenewOrRelease(CString& text, DWORD index, bool renew) {
    std::vector<iphelper::InterfaceEntry> interfaces;
    const DWORD code = iphelper::GetInterfaceInfo(interfaces);
    if (code != ERROR_SUCCESS) {
        AppendError(text, code);
        return;
    }
    // Index 0 selects every interface. A failure on one interface does not stop the others, and
    // the not-found line appears only when no interface was selected.
    bool matched = false;
    for (const auto& e : interfaces) {
        if (index != 0 && e.index != index) continue;
        matched = true;
        const DWORD r = renew ? iphelper::IpRenewAddress(e.index) : iphelper::IpReleaseAddress(e.index);
        if (r == ERROR_SUCCESS) {
            Line(text, renew ? L"Successfully Renewed Adapter with Index Number %lu\r\n"
                             : L"Successfully Released adapter with index Number %lu\r\n",
                 e.index);
        } else {
            Line(text, renew ? L"Failed to renew Adpter with Index Number %lu\r\n"
                             : L"Failed to release Adapter with index Number %lu\r\n",
                 e.index);
            AppendError(text, r);
        }
    }
    if (!matched)
        Line(text, renew ? L"Adapter with given Index Number not found\r\n"
                         : L"Adapter with the given index Number not found\r\n");
}

}  // namespace

// Returns 1 when any of the three queries fails, keeping the text written so far, and 0 otherwise.
// Addresses are read first because each adapter is paired with its IPv6 record.
int IpConfig(CString& text, bool full, bool panel) {
    if (!panel) Line(text, L"Network Configuration\r\n");
    std::vector<iphelper::AdapterAddresses> addresses;
    std::vector<iphelper::AdapterInfo> adapters;
    if (!Check(text, iphelper::GetAdaptersAddresses(addresses), panel)) return 1;
    if (!Check(text, iphelper::GetAdaptersInfo(adapters), panel)) return 1;
    iphelper::NetworkParams params;
    if (!Check(text, iphelper::GetNetworkParams(params), panel)) return 1;
    if (full) {
        Line(text, L"   Host Name . . . . . . : %hs\r\n", params.hostName.c_str());
        Line(text, L"   Domain Name . . . . . : %hs\r\n", params.domainName.c_str());
    }
    if (!params.dnsServers.empty() && !params.dnsServers[0].empty()) {
        for (size_t i = 0; i < params.dnsServers.size(); ++i) {
            const char* dns = params.dnsServers[i].c_str();
            if (i == 0)
                Line(text, panel ? L"DNS Servers:\r\n%hs\r\n" : L"   DNS Servers . . . . . : %hs\r\n", dns);
            else
                Line(text, panel ? L"%hs\r\n" : L"                         %hs\r\n", dns);
        }
    }
    if (full) {
        CString node;
        switch (params.nodeType) {
        case 1: node = L"Broadcast"; break;
        case 2: node = L"Peer to Peer"; break;
        case 4: node = L"Mixed"; break;
        case 8: node = L"Hybrid"; break;
        // Node types other than the four named values are printed in decimal.
        default: node.Format(L"%u", params.nodeType); break;
        }
        Line(text, L"   Node Type . . . . . . : %s\r\n", node.c_str());
        Line(text, L"   IP Routing Enabled. . : %s\r\n", params.routing ? L"Yes" : L"No");
        Line(text, L"   WINS Proxy Enabled. . : %s\r\n", params.winsProxy ? L"Yes" : L"No");
    }
    // An empty adapter list still goes on to the RAS section.
    if (adapters.empty()) Line(text, L"No Interfaces Present.\r\n");
    for (const auto& a : adapters) Adapter(text, a, WithIPv6(addresses, a.index), full, panel);
    std::vector<RASCONN> connections;
    // A failed enumeration, or one that finds no connections, leaves the RAS section out.
    if (RasEnumConnections(connections, 20) == ERROR_SUCCESS && !connections.empty()) {
        Line(text, L"RAS/PPP/GPRS Connections:\r\n");
        int n = 1;
        for (const RASCONN& c : connections) {
            // Takes the connection over only to read its state, and leaves it up.
            TRasDial reader;
            reader.SetConnection(c.entryName.c_str(), c.handle);
            Line(text, L"   %d: %s (%s)\r\n", n++, c.entryName.c_str(), reader.GetRasConnectionState().c_str());
        }
    }
    return 0;
}

// Both functions share RenewOrRelease and differ only in the call made and the wording.
void RenewAddress(CString& text, DWORD index) { RenewOrRelease(text, index, true); }
void ReleaseAddress(CString& text, DWORD index) { RenewOrRelease(text, index, false); }
