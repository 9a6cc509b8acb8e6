/*
 * Holds the tag-grid test, the renaming of older type names and the upload requests. Each Uploader
 * request builds one packet from an opcode and a value and sends it through the transmitter,
 * waiting without limit. The reply is dropped, and only whether the exchange succeeded is
 * returned.
 */
#include "satellite/internal/messengerhelpers.h"

#include <cstring>

#include "satellite/corvane.h"

namespace messenger {

// Example: an interval of 600000 ms gives p = 600 and a DataTime of 300000 ms gives 300 s. A stamp
// at 900 s into the day gives (900 - 300) % 600 = 0, so the reading is on the grid. An interval
// under 1000 ms gives p = 0, which accepts every reading.
bool OnTagGrid(const TTime& stamp, int64_t dataTimeMs, int64_t intervalMs) {
    const int64_t p = intervalMs / 1000;
    if (p <= 0) return true;
    return (stamp.GetSecondsIntoDay() - dataTimeMs / 1000) % p == 0;
}

void RewriteLegacyType(TProperty& type, bool selfTimed) {
    if (type == L"300 G11/12" || type == L"300 G13+" || type == L"300 bps")
        type = L"GOES 300";
    else if (type == L"1200 G11/12" || type == L"1200 G13+" || type == L"1200 bps")
        type = L"GOES 1200";
    else if (type == L"CGMS 100" || type == L"100 bps" || type == L"GOES 100" || type == L"CGMS 100 INTL")
        type = L"GOES 100";
    // These two checks run after the GOES renames, so they apply to whatever the type is by then;
    // "MSG" is renamed for both messengers.
    if (selfTimed && type == L"GMS") type = L"Japan MTSAT 100";
    if (type == L"MSG") type = L"EUMET SRDCP 100";
}

bool Uploader::Send(const CPacket& request) {
    CPacket reply;
    // The reply is thrown away; the result only tells whether the exchange went through.
    return m_Corvane.Send(request, reply, false, INFINITE);
}

bool Uploader::Byte(uint16_t opcode, unsigned char value) {
    CPacket p(opcode);
    p.SetByte(value);
    return Send(p);
}

bool Uploader::Short(uint16_t opcode, uint16_t value) {
    CPacket p(opcode);
    p.SetShort(value);
    return Send(p);
}

bool Uploader::Long(uint16_t opcode, uint32_t value) {
    CPacket p(opcode);
    p.SetLong(value);
    return Send(p);
}

bool Uploader::Span(uint16_t opcode, uint32_t seconds) {
    CPacket p(opcode);
    p.SetSpan(seconds);
    return Send(p);
}

CPacket PowerRequest(double watts) {
    const float w = static_cast<float>(watts);
    uint32_t bits = 0;
    // memcpy moves the float's bit pattern into the integer without a value conversion, so
    // AppendLong sends the single-precision encoding itself.
    std::memcpy(&bits, &w, sizeof bits);
    CPacket p(eOPCODE_SET_OUTPUT_POWER);
    p.SetByte(3);
    p.AppendLong(bits);
    return p;
}

bool Uploader::Power(double watts) { return Send(PowerRequest(watts)); }

}  // namespace messenger
