// The discovery request on UDP 52733: any datagram is a request only when it is one GetStatus
// field whose data begins with a reply port from 1 to 65535 and the request tag; the answer built
// for it is one SystemStatus field of five texts.
// fuzz-links: RemoteCore
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/values/bxpdata.h"
#include "fuzzsupport.h"
#include "remote/discovery/discoveryserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TData bytes;
    bytes.SetLength(static_cast<int>(size));
    if (size) std::memcpy(bytes(), data, size);
    TBXPData message;
    message.Set(bytes);
    DWORD port = 0;
    if (CheckDiscoveryRequest(message, port)) {
        FUZZ_CHECK(size >= 11 && data[0] == 9);
        FUZZ_CHECK(port >= 1 && port <= 65535);
        FUZZ_CHECK(port == (data[3] | (data[4] << 8) | (DWORD(data[5]) << 16) | (DWORD(data[6]) << 24)));
        DWORD tag = 0;
        std::memcpy(&tag, data + 7, 4);
        FUZZ_CHECK(tag == DISCOVERY_REQUEST_TAG);
    } else {
        FUZZ_CHECK(port == 0);
    }
    // The rate of answers, on a tick count that only moves forward: never more than 20 in a
    // second, never two to one address within a second.
    TDiscoveryRateLimit limit;
    std::vector<std::pair<DWORD, uint8_t>> admitted;
    DWORD now = 0;
    for (size_t i = 0; i + 1 < size && i < 512; i += 2) {
        now += data[i + 1];
        const uint8_t address = data[i] & 0x3F;
        if (!limit.Admit(address, now)) continue;
        int inSecond = 0;
        for (const auto& [t, a] : admitted) {
            if (now - t < 1000) {
                ++inSecond;
                FUZZ_CHECK(a != address);
            }
        }
        FUZZ_CHECK(inSecond < 20);
        admitted.emplace_back(now, address);
    }
    return 0;
}
