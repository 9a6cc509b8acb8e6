// Reply bytes from the satellite transmitter, read as the link reads one reply frame, again and
// again until they run out (as the retries read what follows). A reply is accepted only when it
// starts with 0x55, carries the request's number, brings as many data bytes as it says and its
// CRC leaves the register at 0; the trace text of what was accepted stays within 255 characters.
// The first input byte is the request's sequence number, the second whether Debug is on.
// fuzz-links: Corvane Utils
#include <string>

#include "base/services/report.h"
#include "base/values/crc16.h"
#include "fuzzsupport.h"
#include "satellite/packetcomm.h"
#include "satellite/tests/replybytes.h"

namespace {

void Ignore(void*, int, LPCTSTR) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const unsigned char sequence = in.ConsumeIntegral<unsigned char>();
    const bool debug = in.ConsumeBool();
    static bool hooked = false;
    if (!hooked) {
        Report.SetBypass(true);
        Report.SetSerialDebugFilter(0);
        Report.Hook(&Ignore, nullptr);
        hooked = true;
    }
    Report.SetFilter(&Ignore, debug ? -1 : REPORT_WARNING);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    corvanetest::ReplyBytes source(bytes);
    size_t at = 0;
    while (source.Left() > 0) {
        CPacket reply(7, "old", 3);
        const bool ok = CPacketComm::ReadReply(source, 0x55, sequence, reply);
        const size_t used = bytes.size() - source.Left();
        if (ok) {
            const std::string frame = bytes.substr(at, used - at);
            FUZZ_CHECK(frame.size() == 8u + reply.GetLength());
            FUZZ_CHECK(static_cast<unsigned char>(frame[0]) == 0x55);
            FUZZ_CHECK(static_cast<unsigned char>(frame[1]) == sequence);
            FUZZ_CHECK(reply.GetOpcode() == (static_cast<unsigned char>(frame[2]) << 8 | static_cast<unsigned char>(frame[3])));
            unsigned short reg = 0;
            BlockCRC16(reinterpret_cast<const unsigned char*>(frame.data()), static_cast<int>(frame.size()), reg);
            FUZZ_CHECK(reg == 0);
            const CString text = reply.Describe();
            FUZZ_CHECK(text.GetLength() <= 255);
            FUZZ_CHECK(debug || text.IsEmpty());
        }
        FUZZ_CHECK(used > at || source.Left() == 0);
        at = used;
    }
    return 0;
}
