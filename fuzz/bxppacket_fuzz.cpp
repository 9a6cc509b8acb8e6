// BXP packets: a frame as it comes off a line, with its checksum put right so that the input
// reaches the parser behind it. A frame that reads must write and read back to the same parts.
// fuzz-links: Utils
#include <cstring>

#include "base/values/bxppacket.h"
#include "fuzzsupport.h"

namespace {

bool SameData(const TBXPData& a, const TBXPData& b) {
    const TData x = a.Get(), y = b.Get();
    return x.GetLength() == y.GetLength() && std::memcmp(x(), y(), size_t(x.GetLength())) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4 * MaxBXPPacketSize) return -1;
    // The input is the frame up to its checksum, which the harness adds.
    TData frame(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (size >= 2) {
        const unsigned short crc = DoCRC16(data + 2, static_cast<int>(size) - 2);
        frame += static_cast<char>(crc & 0xFF);
        frame += static_cast<char>(crc >> 8);
    }
    TBXPPacket packet;
    packet.Set(frame);
    (void)TBXPPacket::IsMine(frame, L"STATION");
    CString dest, src;
    unsigned int seq = 0;
    TBXPData body;
    if (!packet.Read(dest, src, seq, body)) {
        FUZZ_CHECK(!TBXPPacket::IsValid(frame));
        return 0;
    }
    FUZZ_CHECK(seq <= 0xFFFFFF);
    // Route names of every kind the station meets.
    (void)TBXPPacket::RepeatMessage(dest, L"STATION");
    (void)TBXPPacket::GetUnitID(dest);
    (void)TBXPPacket::GetRepeatToPath(dest);
    (void)TBXPPacket::GetRepeatToPort(dest);
    (void)TBXPPacket::GetRepeatFromPath(dest, src, L"P");

    TBXPPacket again;
    FUZZ_CHECK(again.Write(dest, src, seq, body));
    FUZZ_CHECK(TBXPPacket::IsValid(again.Get()));
    CString dest2, src2;
    unsigned int seq2 = 0;
    TBXPData body2;
    FUZZ_CHECK(again.Read(dest2, src2, seq2, body2));
    FUZZ_CHECK(dest2 == dest);
    FUZZ_CHECK(src2 == src);
    FUZZ_CHECK(seq2 == seq);
    FUZZ_CHECK(SameData(body, body2));
    return 0;
}
