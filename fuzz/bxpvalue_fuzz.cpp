// BXP typed values: a field of a peer's bytes read value by value until ReadValue refuses; the
// reads never pass the field (the field after it is read intact), each value read is written
// again with its type and reads back the same, and the field's bytes are consumed exactly.
// fuzz-links: Ulvik Utils
#include <vector>

#include "base/values/bxpdata.h"
#include "base/values/value.h"
#include "bxpsupport/bxp.h"
#include "fuzzsupport.h"

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char kAfter[] = {0xA5, 0x5A, 0x00, 0x42};

bool SameValue(int type, const TValue& a, const TValue& b) {
    if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
    if (type == bxpReal) {
        // Both through the short real; NaNs compare by their bits.
        return TBXPData::ShortR(a.AsDouble()) == TBXPData::ShortR(b.AsDouble());
    }
    return a.AsCString() == b.AsCString();
}

// The type and value read back from what WriteValue makes of them.
void RoundTrip(int type, const TValue& value) {
    TBXPData out;
    out.Write(TProtoOpcode::Value);
    FUZZ_CHECK(TBXP::WriteValue(out, type, value));
    TBXPData in;
    in.Set(out.Get());
    TProtoOpcode op;
    int len = 0;
    FUZZ_CHECK(in.Read(op, len));
    int type2 = -1;
    TValue value2;
    FUZZ_CHECK(TBXP::ReadValue(in, type2, value2));
    // Long narrows to the smallest type that holds the number; the number stays.
    if (type != bxpLong) FUZZ_CHECK(type2 == type);
    FUZZ_CHECK(SameValue(type, value, value2));
    FUZZ_CHECK(!TBXP::ReadValue(in, type2, value2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFF) return 0;
    // The value field, then a field that must come out untouched.
    TBXPData message;
    message.Write(TProtoOpcode::Value);
    message.Write(data, static_cast<int>(size));
    message.Write(TProtoOpcode::Ack);
    message.Write(kAfter, static_cast<int>(sizeof kAfter));

    TBXPData in;
    in.Set(message.Get());
    TProtoOpcode op;
    int len = 0;
    FUZZ_CHECK(in.Read(op, len) && len == static_cast<int>(size));
    int count = 0;
    for (;;) {
        int type = -1;
        TValue value(L"stale");
        const bool ok = TBXP::ReadValue(in, type, value);
        if (!ok) {
            FUZZ_CHECK(value.IsNull());
            break;
        }
        FUZZ_CHECK(type >= 0 && type <= 14);
        RoundTrip(type, value);
        FUZZ_CHECK(++count <= static_cast<int>(size));
    }

    // Whatever ReadValue did, the next field is where it belongs, whole.
    FUZZ_CHECK(in.Read(op, len));
    FUZZ_CHECK(op == TProtoOpcode::Ack && len == static_cast<int>(sizeof kAfter));
    unsigned char after[sizeof kAfter] = {};
    FUZZ_CHECK(in.Read(after, len));
    for (size_t i = 0; i < sizeof kAfter; ++i) FUZZ_CHECK(after[i] == kAfter[i]);
    return 0;
}
