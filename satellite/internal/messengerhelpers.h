// What the two satellite messengers share: the older type names, and the requests of a
// settings upload (each a whole exchange through the transmitter, waiting for its reply).
#pragma once
#include <algorithm>
#include <cstdint>

#include "base/values/ttime.h"
#include "satellite/packet.h"
#include "setup/property.h"

class TCorvane;

namespace messenger {

// A message goes to the transmitter in one packet and every value takes at least one byte of it:
// lines past that count could never be sent (a damaged NumVals would read them one by one).
constexpr int kMaxLines = CPacket::kMaxData;
inline int Lines(int numVals) { return std::clamp(numVals, 0, kMaxLines); }

// A satellite tag's grid: DataTime + k x DataInterval within the day (whole seconds; any reading
// when the interval is 0). Floored, so that a reading earlier in the day than DataTime is on the
// grid too, as the values asked for by scheduled time are.
bool OnTagGrid(const TTime& stamp, int64_t dataTimeMs, int64_t intervalMs);

// "GMS" becomes "Japan MTSAT 100" only for the self-timed messenger.
void RewriteLegacyType(TProperty& type, bool selfTimed);

// Opcode 862: the byte 3, then the watts as a single-precision number, high byte first.
CPacket PowerRequest(double watts);

class Uploader {
public:
    explicit Uploader(TCorvane& transmitter) : m_Corvane(transmitter) {}
    bool Byte(uint16_t opcode, unsigned char value);
    bool Short(uint16_t opcode, uint16_t value);
    bool Long(uint16_t opcode, uint32_t value);
    bool Span(uint16_t opcode, uint32_t seconds);
    // Opcode 862: the byte 3, then the watts as a single-precision number, high byte first.
    bool Power(double watts);

private:
    bool Send(const CPacket& request);
    TCorvane& m_Corvane;
};

}  // namespace messenger
