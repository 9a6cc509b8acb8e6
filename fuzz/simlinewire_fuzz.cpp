// The frames a far end sends to the station over a simulated line's socket, as the station reads
// them: on a line whose port is open, played on one connection (after a good Hello when the
// first byte is odd, as they come otherwise). Whatever they are, the station keeps running and
// the line afterwards reads as if no far end had been attached. The far end's own reader takes
// the same bytes as station frames and must stop at the first bad one.
// fuzz-links: Platform
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "platform/files/handleio.h"
#include "platform/kernel/sync.h"
#include "platform/serial/serial.h"
#include "platform/serial/simwire.h"

namespace {

HANDLE Port() {
    static HANDLE port = [] {
        FUZZ_CHECK(SetCommPortMapping(L"COM5:", "sim:fuzzwire"));
        HANDLE h = CreateFile(L"COM5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        FUZZ_CHECK(h != INVALID_HANDLE_VALUE);
        COMMTIMEOUTS t{0xFFFFFFFF, 0, 0, 0, 0};  // reads answer at once
        FUZZ_CHECK(SetCommTimeouts(h, &t));
        return h;
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) return -1;
    HANDLE port = Port();
    std::vector<BYTE> bytes;
    if (data[0] & 1) {
        sim::wire::Message hello;
        hello.type = sim::wire::kHello;
        sim::wire::Encode(bytes, hello);
    }
    bytes.insert(bytes.end(), data + 1, data + size);
    (void)sim::PlayFarEndBytes("fuzzwire", bytes.data(), bytes.size());

    // Gone: the lines read low again, and the port still works.
    DWORD status = 0xFFFF;
    FUZZ_CHECK(GetCommModemStatus(port, &status));
    FUZZ_CHECK(status == 0);
    DWORD n = 0;
    BYTE buf[64];
    FUZZ_CHECK(PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR));
    FUZZ_CHECK(ReadFile(port, buf, sizeof buf, &n, nullptr));
    DWORD errors = 0;
    FUZZ_CHECK(ClearCommError(port, &errors, nullptr));

    // The other direction: the far end's reader.
    sim::wire::Reader reader(true);
    reader.Feed(data + 1, size - 1);
    sim::wire::Message m;
    size_t frames = 0;
    sim::wire::Reader::Result r;
    while ((r = reader.Next(m)) == sim::wire::Reader::kMessage) {
        FUZZ_CHECK(++frames <= size / sim::wire::kHeaderSize);
        if (m.type == sim::wire::kByte || m.type == sim::wire::kSettings || m.type == sim::wire::kWelcome)
            FUZZ_CHECK(sim::wire::ValidSettings(m.settings));
        // What was read encodes back to a frame that reads the same.
        std::vector<BYTE> again;
        sim::wire::Encode(again, m);
        sim::wire::Reader check(true);
        check.Feed(again.data(), again.size());
        sim::wire::Message m2;
        FUZZ_CHECK(check.Next(m2) == sim::wire::Reader::kMessage);
        FUZZ_CHECK(m2.type == m.type && m2.t == m.t && m2.byte == m.byte && m2.lines == m.lines && m2.on == m.on);
    }
    if (r == sim::wire::Reader::kBad) FUZZ_CHECK(reader.Next(m) == sim::wire::Reader::kBad);
    return 0;
}
