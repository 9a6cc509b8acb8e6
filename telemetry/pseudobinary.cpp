// Pseudobinary B, B non-interleaved, C and D: every number in one to three six-bit characters.
#include <climits>
#include <string>

#include "base/values/sixbit.h"
#include "telemetry/formats.h"
#include "telemetry/internal/formatcommon.h"

using namespace telemetryformat;

namespace {

// ConvertTo6BitBinary writes exactly `characters` bytes with no terminator, so the three-byte
// buffer allows one to three characters and only that many are appended.
void Six(std::string& out, double value, int characters, int decimals, bool isSigned) {
    char buf[3];
    ConvertTo6BitBinary(value, characters, decimals, isSigned, buf);
    out.append(buf, static_cast<size_t>(characters));
}

// A sensor value in three signed characters; "///" when it is missing or no number.
void Value(std::string& out, bool found, const CSensorData& r, int digits) {
    if (found && Representable(r))
        Six(out, r.m_Value.AsDouble(), 3, digits, true);
    else
        out += "///";
}

// GetData fills the reading and its digit count for this line at `time`; the digit count becomes
// the number of decimals of the three-character value.
void LineValue(std::string& out, TTelemetryTag* tag, int line, const TTime& time) {
    CSensorData r;
    int digits = 0;
    const bool found = tag->GetData(line, r, digits, time);
    Value(out, found, r, digits);
}

void Battery(std::string& out) {
    char c;
    PseudoBinaryBattery(&c);
    out += c;
}

// The day of the year goes in two characters, then the minute of the day in two more, with no
// separator.
void DayMinute(std::string& out, const TTime& t) {
    char d[2], m[2];
    PseudoBinaryDay(t, d);
    PseudoBinaryMinute(t, m);
    out.append(d, 2);
    out.append(m, 2);
}

// Assigns rather than appends, so it must come first; letter 'B' with group 1 gives "B1".
void Header(std::string& out, char letter, int group) { out = letter + std::to_string(group); }

// Copies the string's bytes into the message with no terminating zero.
void Put(TData& msg, const std::string& s) { msg.SetData(s.data(), static_cast<int>(s.size())); }

// "+", block id, day, minute, interval.
void BlockHeader(std::string& out, TTelemetryTag* tag, const TTime& stamp) {
    out += '+';
    // The tag's sequence as one unsigned character identifies the block.
    Six(out, tag->GetSequence(), 1, 0, false);
    DayMinute(out, stamp);
    // The tag's interval in minutes, as two unsigned characters.
    Six(out, IntervalMinutes(tag), 2, 0, false);
}

}  // namespace

// With no battery hook set, 0 V is used. The reading is shifted and scaled before it becomes one
// signed character with no decimals; for 12.0 V, (12.0 - 10.6) x 4.2735 is about 5.98 before
// conversion.
void PseudoBinaryBattery(char out[1]) {
    bool ok = false;
    const double volts = g_TelemetryBattery ? g_TelemetryBattery(&ok) : 0.0;
    ConvertTo6BitBinary((volts - 10.6) * 4.273504273504273, 1, 0, true, out);
}

void PseudoBinaryAge(int minutes, char out[1]) { ConvertTo6BitBinary(minutes, 1, 0, false, out); }
void PseudoBinaryDay(const TTime& t, char out[2]) { ConvertTo6BitBinary(t.GetDayOfYear(), 2, 0, false, out); }
// Minutes since midnight; at 13:30 the seconds into the day are 48600, and 48600 / 60 = 810.
void PseudoBinaryMinute(const TTime& t, char out[2]) {
    ConvertTo6BitBinary(t.GetSecondsIntoDay() / 60, 2, 0, false, out);
}

// Interleaved: row by row, every eligible tag gives its value for that row. The body is built
// before the header because the age character needs the smallest line-0 age of those tags. It
// stays INT_MAX when no tag is eligible.
bool FormatPseudoBinaryB(TData& msg, TTelemetryTags& tags, int group, int numVals, TTime time) {
    std::string body;
    int age = INT_MAX;
    for (int line = 0; line < numVals; ++line)
        for (TTelemetryTag* tag : tags) {
            if (!Eligible(tag)) continue;
            // Age is taken only on the first row, so each tag counts once.
            if (line == 0) age = std::min(age, tag->GetAgeInMinutes(0, time));
            LineValue(body, tag, line, time);
        }
    std::string out;
    Header(out, 'B', group);
    char a;
    PseudoBinaryAge(age, &a);
    out += a;
    out += body;
    Battery(out);
    Put(msg, out);
    return true;
}

// Each eligible tag's own GetNumVals lines are written together, instead of `numVals` rows across
// tags.
bool FormatPseudoBinaryBNonInt(TData& msg, TTelemetryTags& tags, int group, TTime time) {
    std::string body;
    int age = INT_MAX;
    for (TTelemetryTag* tag : tags) {
        if (!Eligible(tag)) continue;
        age = std::min(age, tag->GetAgeInMinutes(0, time));
        const int n = tag->GetNumVals();
        for (int line = 0; line < n; ++line) LineValue(body, tag, line, time);
    }
    std::string out;
    Header(out, 'B', group);
    char a;
    PseudoBinaryAge(age, &a);
    out += a;
    out += body;
    Battery(out);
    Put(msg, out);
    return true;
}

// Every eligible tag opens a block stamped with its own line-0 time. The '.' closes the list of
// blocks before the battery character.
bool FormatPseudoBinaryC(TData& msg, TTelemetryTags& tags, int group, TTime time) {
    std::string out;
    Header(out, 'C', group);
    for (TTelemetryTag* tag : tags) {
        if (!Eligible(tag)) continue;
        BlockHeader(out, tag, tag->GetTimeStamp(0, time));
        const int n = tag->GetNumVals();
        for (int line = 0; line < n; ++line) LineValue(out, tag, line, time);
    }
    out += '.';
    Battery(out);
    Put(msg, out);
    return true;
}

// One day and minute, that of `time`, heads the whole message, and the values of all eligible tags
// follow.
bool FormatPseudoBinaryD(TData& msg, TTelemetryTags& tags, int group, TTime time) {
    std::string out;
    Header(out, 'D', group);
    DayMinute(out, time);
    for (TTelemetryTag* tag : tags) {
        if (!Eligible(tag)) continue;
        const int n = tag->GetNumVals();
        for (int line = 0; line < n; ++line) LineValue(out, tag, line, time);
    }
    Battery(out);
    Put(msg, out);
    return true;
}

// Only tags that Selected accepts are written. Each of them is marked with `mark` first. Each
// block carries one value, the tag's current output, stamped with that reading's time. No '.' or
// battery character follows.
bool FormatPseudoBinaryCAlarmTriggers(TData& msg, TTelemetryTags& tags, int group, uint32_t select, uint32_t mark) {
    std::string out;
    Header(out, 'C', group);
    for (TTelemetryTag* tag : tags) {
        if (!Selected(tag, select)) continue;
        tag->SetStateBits(mark);
        const CSensorData r = tag->GetOutput().GetData();
        BlockHeader(out, tag, r.m_TimeStamp);
        // Passing found as true still yields "///" when Representable rejects the output.
        Value(out, true, r, r.GetRightDigits());
    }
    Put(msg, out);
    return true;
}

bool FormatPseudoBinaryDAlarmTriggers(TData& msg, TTelemetryTags& tags, int group, uint32_t select, uint32_t mark) {
    std::string out;
    Header(out, 'D', group);
    // The stamp is the current time, not any reading's time.
    DayMinute(out, TTime::GetCurrentTime());
    for (TTelemetryTag* tag : tags) {
        if (!Selected(tag, select)) continue;
        tag->SetStateBits(mark);
        const CSensorData r = tag->GetOutput().GetData();
        Value(out, true, r, r.GetRightDigits());
    }
    Put(msg, out);
    return true;
}
