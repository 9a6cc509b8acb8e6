// An address text as a setup gives it (a server's address, a time server's): every text reads
// as the C library's inet_aton reads it, to the same address, or is no address; names are not
// looked up (the station is kept to loopback for the run).
// fuzz-links: Platform
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzsupport.h"
#include "platform/net/net.h"
#include "platform/text/errors.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("ZAVO_NET_LOCAL_ONLY", "1", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 300) return 0;
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (name.find('\0') != std::string::npos) return 0;
    in_addr got{}, want{};
    const int r = ResolveIPv4(name.c_str(), got);
    if (name.empty() || name.size() > 255) {
        FUZZ_CHECK(r == WSAHOST_NOT_FOUND);
        return 0;
    }
    if (inet_aton(name.c_str(), &want)) {
        FUZZ_CHECK(r == 0);
        FUZZ_CHECK(got.s_addr == want.s_addr);
    }
    return 0;
}
