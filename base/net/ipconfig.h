// The station's IP configuration as a readable report: adapters, addresses, gateways, DNS and
// WINS servers, DHCP leases, IPv6 addresses and the dial-up connections. The normal layout has
// one line per item with a dotted label; the panel layout puts each label on a line of its own
// and the value on the next, for the two-line front-panel display. The text is appended to the
// caller's string.
#pragma once
#include "utils_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// 0 when the report was written, 1 when it stopped at an error (its text appended). "full" adds
// host and domain name, node type, routing, WINS proxy, description and adapter index.
UTILS_API int IpConfig(CString& text, bool full, bool panel);
// Renews or releases the DHCP lease of the adapter with that index (0: every adapter) and
// appends the outcome.
UTILS_API void RenewAddress(CString& text, DWORD index);
UTILS_API void ReleaseAddress(CString& text, DWORD index);
