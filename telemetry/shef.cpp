// SHEF and SHEFFIX: each sensor under its label, its age and interval, then its values.
#include <algorithm>

#include "telemetry/formats.h"
#include "telemetry/internal/formatcommon.h"

using namespace telemetryformat;

namespace {

// A missing or unrepresentable value is written as "M". In fixed mode it is padded to the same
// seven columns as a value.
void AppendValue(CString& text, bool found, const CSensorData& r, bool fixed) {
    if (!found || !Representable(r)) {
        text += fixed ? L"      M " : L"M ";
        return;
    }
    const CString& value = r.m_Value.AsCString();
    if (fixed) {
        // Seven columns, right-aligned: cut, not rounded.
        const int length = std::min(value.GetLength(), 7);
        // "3.2" becomes four spaces then "3.2", and "12345.678" is cut to "12345.6".
        for (int pad = length; pad < 7; ++pad) text += L' ';
        text.Append(value.GetString(), length);
    } else {
        text += value;
    }
    text += L' ';
}

void AppendHeader(CString& text, const TTelemetryTag* tag, int age) {
    // Each header has the form ":label age #interval " followed by a space.
    text.AppendFormat(L":%s %d #%u ", tag->GetLabel(), age, IntervalMinutes(tag));
}

}  // namespace

bool FormatSHEF(TData& msg, TTelemetryTags& tags, bool fixed, TTime time) {
    CString text;
    for (TTelemetryTag* tag : tags) {
        if (!Eligible(tag)) continue;
        AppendHeader(text, tag, tag->GetAgeInMinutes(0, time));
        const int n = tag->GetNumVals();
        for (int line = 0; line < n; ++line) {
            CSensorData r;
            int digits = 0;
            const bool found = tag->GetData(line, r, digits, time);
            AppendValue(text, found, r, fixed);
        }
    }
    // Removes the space that follows the last value.
    text.Trim();
    Store(msg, text);
    return true;
}

bool FormatSHEFAlarmTriggers(TData& msg, TTelemetryTags& tags, bool fixed, uint32_t select, uint32_t mark) {
    CString text;
    for (TTelemetryTag* tag : tags) {
        if (!Selected(tag, select)) continue;
        tag->SetStateBits(mark);
        const CSensorData r = tag->GetOutput().GetData();
        // Ticks are milliseconds, so 150000 ms since the reading's stamp gives an age of 2
        // minutes.
        const int64_t age = (TTime::GetCurrentTime() - r.m_TimeStamp).GetTicks() / 60000;
        AppendHeader(text, tag, static_cast<int>(age));
        AppendValue(text, true, r, fixed);
    }
    text.Trim();
    Store(msg, text);
    return true;
}
