// BXP fields, the readable text report, ASCII columns and CSV lines.
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "setup/station.h"
#include "telemetry/formats.h"
#include "telemetry/internal/formatcommon.h"

using namespace telemetryformat;

namespace {

// Value-type codes of the station protocol's items.
constexpr unsigned char kChar = 1, kReal = 8, kString = 9, kAlarm = 11, kNil = 12;

// The sequence is the tie-break key when readings are ordered.
struct Collected {
    CSensorData reading;
    int sequence;
};

// Only good-quality readings carry a number: the real code plus the double. Any other quality
// writes the nil code alone.
void WriteValue(TBXPData& d, const CSensorData& r) {
    if (r.m_Quality == qualityGood) {
        d.Write(kReal);
        d.Write(r.m_Value.AsDouble());
    } else {
        d.Write(kNil);
    }
}

// True when a sorts after b: by later time stamp when byTime is set and the stamps differ,
// otherwise by the higher sequence.
bool Later(const Collected& a, const Collected& b, bool byTime) {
    if (byTime && a.reading.m_TimeStamp != b.reading.m_TimeStamp) return a.reading.m_TimeStamp > b.reading.m_TimeStamp;
    return a.sequence > b.sequence;
}

// The alarm bits that put a sensor's line at the top of the report.
bool AlarmLine(DWORD bits) { return (bits & (alarmHi | alarmLow | alarmHiROC)) != 0; }

// Label, value, quality text and alarm text, separated by single spaces and ended by CRLF.
CString SensorLine(const TTelemetryTag* tag, const CSensorData& r) {
    CString line;
    line.Format(L"%s %s %s %s\r\n", tag->GetLabel(), r.m_Value.AsCString(), CSensorData::QualityToStr(r.m_Quality),
                CSensorData::AlarmToStr(r.m_AlarmBits));
    return line;
}

// The report from its first line's time and the lines of the tags taken.
template <class Take>
void WriteReport(TData& msg, TTelemetryTags& tags, const TTime& time, const wchar_t* none, Take take) {
    // Alarm lines are inserted at the front, so they come out in reverse tag order, ahead of the
    // normal lines in tag order. For tags A (normal), B (alarm) and C (alarm), the order is C, B,
    // A.
    std::vector<CString> lines;
    for (TTelemetryTag* tag : tags) {
        if (!take(tag)) continue;
        const CSensorData r = tag->GetOutput().GetData();
        if (AlarmLine(r.m_AlarmBits)) {
            lines.insert(lines.begin(), SensorLine(tag, r));
        } else {
            lines.push_back(SensorLine(tag, r));
        }
    }
    CString text;
    // The first line holds the station name and the time of `time` as HH:MM.
    text.Format(L"%s %02d:%02d\r\n", Station.GetStationName(), time.GetHour(), time.GetMinute());
    for (const CString& l : lines) text += l;
    // The `none` text replaces the sensor lines only when no tag was taken.
    if (lines.empty()) text += none;
    Store(msg, text);
}

// "date,time," of each time stamp met, made once: the tags of a message share their stamps.
class StampTexts {
public:
    // Keyed by ticks, so equal stamps share one text. References stay valid across later inserts,
    // because an unordered_map does not move its elements when it rehashes.
    const CString& Of(const TTime& t) {
        auto it = m_Texts.find(t.GetTicks());
        if (it == m_Texts.end()) it = m_Texts.emplace(t.GetTicks(), t.FormatDate() + L"," + t.FormatTime() + L",").first;
        return it->second;
    }

private:
    std::unordered_map<int64_t, CString> m_Texts;
};

// Writes one "date,time,label,value,units,quality" line ending in CRLF.
void AppendCSVLine(CString& text, StampTexts& stamps, const CString& label, const CSensorData& r) {
    text += stamps.Of(r.m_TimeStamp);
    text += label;
    text += L',';
    text += r.m_Value.AsCString();
    text += L',';
    text += r.m_Units;
    text += L',';
    text += r.GetQualStr();
    text += L"\r\n";
}

}  // namespace

// The TimeTag opcode collects every line of each tag and groups the readings under time headers.
// Any other opcode collects one reading per tag. In alarm mode, tags lacking every `select` bit
// are skipped, and the rest are marked with `mark` before they are read.
bool FormatBXP(TData& msg, TProtoOpcode opcode, TTelemetryTags& tags, TTime time, bool alarmMode, uint32_t select,
               uint32_t mark) {
    const bool byTime = opcode == TProtoOpcode::TimeTag;
    std::vector<Collected> list, nil;
    // The readings are copied only once each: room for all of them from the start.
    size_t room = 0;
    // In TimeTag mode a tag counts for its line count, with negative counts taken as 0. In every
    // other mode it counts once.
    for (TTelemetryTag* tag : tags) room += byTime ? static_cast<size_t>(std::max(tag->GetNumVals(), 0)) : 1;
    list.reserve(room);
    for (TTelemetryTag* tag : tags) {
        if (!Eligible(tag)) continue;
        if (alarmMode) {
            if (!(tag->GetState() & select)) continue;
            tag->SetStateBits(mark);
        }
        bool any = false;
        const CString label = tag->GetLabel();
        const int sequence = tag->GetSequence();
        const int n = tag->GetNumVals();
        for (int line = 0; line < n; ++line) {
            Collected c{CSensorData(), sequence};
            if (opcode == TProtoOpcode::Alarm) {
                // The Alarm opcode takes the tag's current output, and the loop ends after it
                // because that mode is not byTime.
                c.reading = tag->GetOutput().GetData();
            } else {
                int digits = 0;
                // A line without data is skipped. In single-reading mode, the loop goes on to the
                // next line until one yields a reading.
                if (!tag->GetData(line, c.reading, digits, time)) continue;
            }
            c.reading.SetID(label);
            list.push_back(std::move(c));
            any = true;
            if (!byTime) break;
        }
        // A tag with no reading is still listed by name, as a bad-quality item, after every sorted
        // reading.
        if (!byTime && !any) {
            Collected c{CSensorData(), sequence};
            c.reading.SetID(label);
            c.reading.m_Quality = qualityBad;
            c.reading.m_AlarmBits = 0;
            nil.push_back(c);
        }
    }
    // Each reading goes before the first one with a greater key; equal keys keep the order in
    // which they were collected: a stable sort, on indexes so that no reading is copied.
    std::vector<size_t> order(list.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Later(b, a) as the less-than test puts readings in ascending order of stamp, then of
    // sequence.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return Later(list[b], list[a], byTime); });
    std::vector<const Collected*> sorted;
    for (size_t i : order) sorted.push_back(&list[i]);
    // The pointers into `nil` hold because `nil` is not changed after this point.
    for (const Collected& c : nil) sorted.push_back(&c);

    TBXPData d;
    // The opcode is written once. Then each item gives its ID, the bytes 2 and 0, the value, the
    // byte 1, the alarm code and the 32-bit alarm bits.
    if (!byTime) {
        d.Write(opcode);
        for (const Collected* p : sorted) {
            const Collected& c = *p;
            d.Write(c.reading.GetID().GetString());
            d.Write(static_cast<unsigned char>(2));
            d.Write(static_cast<unsigned char>(0));
            WriteValue(d, c.reading);
            d.Write(static_cast<unsigned char>(1));
            d.Write(kAlarm);
            d.Write(static_cast<DWORD>(c.reading.m_AlarmBits));
        }
    } else {
        for (size_t i = 0; i < sorted.size(); ++i) {
            const CSensorData& r = sorted[i]->reading;
            // The sort makes equal stamps adjacent, so each distinct stamp gets exactly one header
            // followed by its readings.
            if (i == 0 || r.m_TimeStamp != sorted[i - 1]->reading.m_TimeStamp) {
                d.Write(TProtoOpcode::TimeTag);
                const TTime& t = r.m_TimeStamp;
                const unsigned char stamp[6] = {
                    static_cast<unsigned char>(t.GetYear() - 1900), static_cast<unsigned char>(t.GetMonth()),
                    static_cast<unsigned char>(t.GetDay()),         static_cast<unsigned char>(t.GetHour()),
                    static_cast<unsigned char>(t.GetMinute()),      static_cast<unsigned char>(t.GetSecond())};
                // Six bytes: the year less 1900, month, day, hour, minute and second.
                d.Write(stamp, 6);
                d.Write(kChar);
                d.Write(':');
            }
            d.Write(kString);
            d.Write(r.GetID().GetString());
            WriteValue(d, r);
        }
        // The end marker is written even when no reading was collected.
        d.Write(TProtoOpcode::TimeTagEnd);
    }
    msg = d.Get();
    return true;
}

bool FormatBXPAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark) {
    // The time is unused here, because the Alarm opcode reads each tag's current output.
    return FormatBXP(msg, TProtoOpcode::Alarm, tags, TTime(), true, select, mark);
}

bool FormatText(TData& msg, TTelemetryTags& tags, TTime time) {
    WriteReport(msg, tags, time, L"No selftimed sensor data was available.\r\n",
           [](TTelemetryTag* tag) { return Eligible(tag); });
    return true;
}

bool FormatTextAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark) {
    // Uses the current time for the heading, and marks each selected tag as it is taken.
    WriteReport(msg, tags, TTime::GetCurrentTime(), L"Station is in alarm, but there is no sensor data.\r\n",
           [&](TTelemetryTag* tag) {
               if (!Selected(tag, select)) return false;
               tag->SetStateBits(mark);
               return true;
           });
    return true;
}

// Writes `numVals` rows, each holding one value per eligible tag separated by spaces, with "//"
// where a value is missing. When no tag is eligible, only the leading CRLF remains.
bool FormatASCIIColumn(TData& msg, TTelemetryTags& tags, int numVals, TTime time) {
    CString text = L"\r\n";
    bool any = false;
    for (TTelemetryTag* tag : tags) any = any || Eligible(tag);
    if (any) {
        for (int line = 0; line < numVals; ++line) {
            for (TTelemetryTag* tag : tags) {
                if (!Eligible(tag)) continue;
                CSensorData r;
                int digits = 0;
                if (tag->GetData(line, r, digits, time) && Representable(r))
                    text += r.m_Value.AsCString() + L" ";
                else
                    text += L"// ";
            }
            // Drops the space left after the row's last value.
            text.TrimRight();
            text += L"\r\n";
        }
    }
    Store(msg, text);
    return true;
}

// A single row holding the current output of each selected tag, with every selected tag marked.
bool FormatASCIIColumnAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark) {
    CString text = L"\r\n";
    int count = 0;
    for (TTelemetryTag* tag : tags)
        if (Selected(tag, select)) ++count;
    if (count) {
        for (TTelemetryTag* tag : tags) {
            if (!Selected(tag, select)) continue;
            tag->SetStateBits(mark);
            const CSensorData r = tag->GetOutput().GetData();
            text += (Representable(r) ? r.m_Value.AsCString() : CString(L"//")) + L" ";
        }
        text.TrimRight();
        text += L"\r\n";
    }
    Store(msg, text);
    return true;
}

// One line for each line of data found on each eligible tag. Lines without data are left out, so
// with no data at all the message is empty.
bool FormatCSV(TData& msg, TTelemetryTags& tags, TTime time) {
    CString text;
    StampTexts stamps;
    for (TTelemetryTag* tag : tags) {
        if (!Eligible(tag)) continue;
        const CString label = tag->GetLabel();
        const int n = tag->GetNumVals();
        for (int line = 0; line < n; ++line) {
            CSensorData r;
            int digits = 0;
            if (tag->GetData(line, r, digits, time)) AppendCSVLine(text, stamps, label, r);
        }
    }
    Store(msg, text);
    return true;
}

bool FormatCSVAlarmTriggers(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark) {
    CString text;
    StampTexts stamps;
    for (TTelemetryTag* tag : tags) {
        if (!Selected(tag, select)) continue;
        tag->SetStateBits(mark);
        // Each selected tag is marked before its current output becomes one CSV line.
        AppendCSVLine(text, stamps, tag->GetLabel(), tag->GetOutput().GetData());
    }
    Store(msg, text);
    return true;
}
