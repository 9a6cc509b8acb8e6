// The INSAT message: frames of 200 bits, each an hour, three header channels, sign flags, ten
// value slots and a closing bit, written most significant bit first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/services/report.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "satellite/internal/messengerhelpers.h"
#include "satellite/selftimedmsgr.h"
#include "satellite/selftimedtag.h"

namespace {

constexpr int kFrameBytes = 25;
constexpr int kSlotsPerFrame = 10;

// Fields written from bit 7 of byte 0 on, across byte boundaries.
class BitWriter {
public:
    explicit BitWriter(std::vector<unsigned char>& bytes) : m_Bytes(bytes) {}

    // The value clamped to the field, then (when asked) its even-parity bit.
    void WriteBits(int64_t value, int bits, bool parity) {
        const int64_t top = (int64_t{1} << bits) - 1;
        const auto v = static_cast<uint32_t>(std::clamp<int64_t>(value, 0, top));
        int ones = 0;
        for (int b = bits - 1; b >= 0; --b) {
            const bool one = (v >> b) & 1u;
            ones += one;
            Put(one);
        }
        if (parity) Put(ones % 2 != 0);
    }

private:
    void Put(bool one) {
        if (m_Byte < m_Bytes.size() && one) m_Bytes[m_Byte] |= static_cast<unsigned char>(1u << m_Bit);
        if (m_Bit-- == 0) {
            m_Bit = 7;
            ++m_Byte;
        }
    }

    std::vector<unsigned char>& m_Bytes;
    size_t m_Byte = 0;
    int m_Bit = 7;
};

// A reading as a field value: half added, truncated toward zero (the field clamps it).
int64_t Rounded(double v) {
    if (!std::isfinite(v)) return 0;
    const double r = std::trunc(v + 0.5);
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int64_t>(r);
}

// Exactly "C1" to "C6": the header channels, not data.
bool IsHeaderLabel(const CString& label) {
    return label.GetLength() == 2 && label[0] == L'C' && label[1] >= L'1' && label[1] <= L'6';
}


// The sign bits of the air temperatures whose current reading is below zero.
int SignFlags() {
    static const struct {
        const wchar_t* name;
        int bit;
    } kSigns[] = {{L"AT", 0x20},    {L"AirTemp", 0x20},    {L"AirTempAvg", 0x20}, {L"ATMax", 0x40},
                  {L"AirTempMax", 0x40}, {L"ATMin", 0x80}, {L"AirTempMin", 0x80}};
    int flags = 0;
    for (TMeasurement* m : Measurements)
        for (TOutput* o : m->m_Outputs) {
            const CString name = o->GetName();
            for (const auto& s : kSigns) {
                if (name.CompareNoCase(s.name) != 0 || (flags & s.bit)) continue;
                const CSensorData r = o->GetData();
                if (r.m_Value.AsDouble() < 0) flags |= s.bit;
            }
        }
    return flags;
}

// The header channel's newest reading, or the channel's mark when it has none.
int64_t HeaderChannel(TSelfTimedMsgr& msgr, const wchar_t* label, int64_t unavailable) {
    TSelfTimedTag* tag = msgr.GetTag(msgr.FindTag(label));
    CSensorData r;
    if (!tag || !tag->IsEnabled() || !tag->GetMostRecent(r)) return unavailable;
    return Rounded(r.m_Value.AsDouble());
}

}  // namespace

bool TSelfTimedMsgr::IsInsatDataTag(TSelfTimedTag* tag) {
    return tag->IsEnabled() && !IsHeaderLabel(tag->GetLabel());
}

bool TSelfTimedMsgr::FormatINSAT(TData& message) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    const TTime now = TTime::GetCurrentTime();
    int64_t values = 0;
    for (TSelfTimedTag* tag : m_Tags)
        if (IsInsatDataTag(tag)) values += messenger::Lines(tag->GetNumVals());
    const bool two = values > kSlotsPerFrame;
    std::vector<unsigned char> bytes(two ? 2 * kFrameBytes : kFrameBytes, 0);
    BitWriter out(bytes);
    const int hour = GetScheduledTime(now).GetHour();
    const int flags = SignFlags();
    auto header = [&](int frame) {
        Report.Debug(L"Time code hour: %d", hour);
        out.WriteBits(hour, 5, false);
        out.WriteBits(HeaderChannel(*this, frame == 1 ? L"C1" : L"C4", 0), 10, true);
        out.WriteBits(HeaderChannel(*this, frame == 1 ? L"C2" : L"C5", 511), 10, true);
        out.WriteBits(HeaderChannel(*this, frame == 1 ? L"C3" : L"C6", 1023), 10, true);
        out.WriteBits(flags, 10, true);
    };
    const int slots = two ? 2 * kSlotsPerFrame : kSlotsPerFrame;
    int slot = 0;
    auto closeSlot = [&] {
        if (++slot == kSlotsPerFrame && two) {
            out.WriteBits(0, 1, false);
            header(2);
        }
    };
    header(1);
    // Tags in ascending Sequence, from 1 on; the first listed of equal sequences.
    int previous = 0;
    for (;;) {
        TSelfTimedTag* next = nullptr;
        for (TSelfTimedTag* tag : m_Tags)
            if (IsInsatDataTag(tag) && tag->GetSequence() > previous && (!next || tag->GetSequence() < next->GetSequence()))
                next = tag;
        if (!next) break;
        previous = next->GetSequence();
        const int n = messenger::Lines(next->GetNumVals());
        for (int line = 0; line < n; ++line) {
            if (slot == slots) {
                Report.Debug(L"%s: no INSAT slot left for value %d", next->GetLabel(), line);
                continue;
            }
            CSensorData r;
            int digits = 0;
            int64_t value = 0;
            if (next->GetSelfTimedData(line, r, digits, now))
                value = Rounded(r.m_Value.AsDouble());
            else
                Report.Debug(L"%s: no reading for INSAT value %d, 0 sent", next->GetLabel(), line);
            out.WriteBits(value, 10, true);
            out.WriteBits(next->GetSequence() - 1 + line, 4, false);
            closeSlot();
        }
    }
    while (slot < slots) {
        out.WriteBits(0, 10, true);
        out.WriteBits(0, 4, false);
        closeSlot();
    }
    out.WriteBits(0, 1, false);
    message.SetData(bytes.data(), static_cast<int>(bytes.size()));
    return true;
}
