// Packet trace and reply matching over any packet bytes: the rendering of every field stays
// within the data and leaves it rewound; the waiters' test reads the first field's value only
// from the bytes that are there.
// fuzz-links: RemoteCore
#include <cstring>

#include "base/values/bxpdata.h"
#include "base/values/bxppacket.h"
#include "fuzzsupport.h"
#include "remote/link/packetlink.h"
#include "remote/link/packettrace.h"

namespace {

class TNoPortLink : public TPacketLink {
public:
    bool OpenPort() override { return false; }
    void ClosePort() override {}
};

void Check(const TBXPData& bytes, size_t size, const uint8_t* data) {
    TBXPData d = bytes;
    const CString text = DecodePacketBody(d);
    FUZZ_CHECK(size < 3 || !text.IsEmpty());
    TProtoOpcode op;
    int len = 0;
    if (size >= 3) {
        FUZZ_CHECK(d.Read(op, len));  // rewound
        FUZZ_CHECK(static_cast<uint8_t>(op) == data[0]);
    }

    unsigned int opcode = 0;
    DWORD value = 0;
    const bool header = GetFirstFieldValue(bytes, opcode, value);
    FUZZ_CHECK(header == (size >= 3));
    if (header) {
        FUZZ_CHECK(opcode == data[0]);
        const int stated = data[1] | (data[2] << 8);
        const size_t body = size - 3;
        DWORD expected = 0;
        if (stated >= 4 && body >= 4)
            std::memcpy(&expected, data + 3, 4);
        else if (stated < 4 && stated >= 1 && body >= 1)
            expected = data[3];
        FUZZ_CHECK(value == expected);
    }

    // Entries drawn from the bytes themselves; any outcome, but never a read past the data.
    TPacketMatch matches[3];
    for (int i = 0; i < 2; ++i) {
        matches[i].FlagSeq = size > 4 ? data[4] : 0;
        matches[i].Opcode = size > static_cast<size_t>(i) ? data[i] : 16;
        matches[i].Value = value;
    }
    matches[2] = {0, size > 0 ? data[0] : 16u, 0};
    TPacketRecord record(L"A", L"B", size > 4 ? data[4] : 0);
    record.Data = bytes;
    TPacketWaiter waiter(nullptr, L"*", L"B", 3, matches);
    const bool passed = waiter.Test(record);
    FUZZ_CHECK(passed == (waiter.MatchedIndex >= 0));
    if (header) FUZZ_CHECK(passed);  // entry 2 takes the first field's opcode with any value

    TNoPortLink link;
    TValueReplyWaiter valueWaiter(&link, L"*", L"*", 3, matches, L"TEMP");
    valueWaiter.Offer(record);
    FUZZ_CHECK(record.Taken == (valueWaiter.MatchedIndex >= 0));
    if (record.Taken) FUZZ_CHECK(valueWaiter.Reply.MatchedIndex == valueWaiter.MatchedIndex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TData raw;
    raw.SetLength(static_cast<int>(size));
    if (size) std::memcpy(raw(), data, size);
    TBXPData bytes;
    bytes.Set(raw);
    Check(bytes, size, data);

    // The same bytes as a frame: one that decodes is rendered too.
    TBXPPacket frame;
    frame.Set(raw);
    CString destination, source;
    unsigned int flagSeq = 0;
    TBXPData fields;
    if (frame.Read(destination, source, flagSeq, fields)) DecodePacketBody(fields);
    return 0;
}
