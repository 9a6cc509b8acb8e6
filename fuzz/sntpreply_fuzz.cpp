// The time service's check of a datagram from an SNTP server, over any bytes: the first eight
// bytes are the transmit timestamp of the request, the rest the datagram. A datagram passes only
// as a whole server answer to that request, and its times convert and convert back.
// fuzz-links: Platform
#include <cstdint>
#include <cstring>

#include "fuzzsupport.h"
#include "platform/net/timesvc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint64_t sent = 0;
    for (int i = 0; i < 8; ++i) sent = (sent << 8) | data[i];
    const uint8_t* reply = data + 8;
    const size_t n = size - 8;
    timesvc::ServerTimes times;
    const timesvc::Reply r = timesvc::CheckReply(reply, n, sent, &times);
    if (r == timesvc::Reply::Good) {
        FUZZ_CHECK(n >= timesvc::kPacketSize);
        FUZZ_CHECK((reply[0] & 7) == 4);
        FUZZ_CHECK(reply[1] >= 1 && reply[1] <= 15);
        uint64_t origin = 0;
        for (int i = 24; i < 32; ++i) origin = (origin << 8) | reply[i];
        FUZZ_CHECK(origin == sent);
        // Milliseconds lose sub-millisecond fractions only (rounded to the nearest).
        const uint64_t again = timesvc::MsToNtp(times.transmitMs);
        uint64_t transmit = 0;
        for (int i = 40; i < 48; ++i) transmit = (transmit << 8) | reply[i];
        // Timestamps count modulo 2^32 seconds: past the end of an era the seconds start again.
        const uint64_t up = again - transmit, down = transmit - again;
        const uint64_t diff = up < down ? up : down;
        FUZZ_CHECK(diff < (uint64_t{1} << 32) / 1000 + 2);
    } else {
        FUZZ_CHECK(r == timesvc::CheckReply(reply, n, sent, nullptr));
    }
    return 0;
}
