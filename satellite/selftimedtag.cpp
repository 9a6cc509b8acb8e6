/*
 * Ties one output to a transmitter's self-timed messenger: it buffers the output's readings that
 * the scheduled message carries and answers the formatter's requests for them. The tag registers
 * with the messenger when made and leaves when deleted. ProcessData filters non-live readings by
 * Content and, for individual content, by the tag's own time grid, keeping only as many of the
 * newest readings as NumVals needs. Buffer access goes through Lock and Unlock, so readers see a
 * consistent buffer while readings are added. The default setters derive DataInterval, DataTime
 * and NumVals from the measurement's schedule and the messenger's settings.
 */
#include "satellite/selftimedtag.h"

#include <algorithm>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "logs/logmanager/pentar.h"
#include "satellite/corvane.h"
#include "satellite/internal/messengerhelpers.h"
#include "satellite/selftimedtagmenu.h"

namespace {

// The time-span text parsed to ticks, which the minute arithmetic below treats as milliseconds.
int64_t SpanOf(const TProperty& p) { return StrToTimeSpan(CString(p.AsCString())).GetTicks(); }

}  // namespace

// The log lookups that ReadLine is given for every self-timed tag.
TSelfTimedLogLookups g_SelfTimedLogLookups{&GetDataAtTimestampFromLog, &GetDataAtIndexFromLog};

// Shared by all self-timed tags; the constructor takes the next number, but AddTag then gives
// Sequence one more than the highest listed.
int TSelfTimedTag::m_iNextSeqNo = 1;

TSelfTimedTag::TSelfTimedTag(TOutput& output, TCorvane& transmitter, int numVals)
    : TOutputTag(output, transmitter), m_Corvane(transmitter) {
    Content.Init(g_siCorvaneDataContent.GetAt(eExclude), L"Content");
    DataInterval.Init(L"00:15:00", L"DataInterval", TProperty::metaTimeSpan);
    DataTime.Init(L"00:00:00", L"DataTime", TProperty::metaTimeSpan);
    NumVals.Init(numVals, L"NumVals");
    Sequence.Init(0, L"Sequence");
    AddProperty(Content, TProperty::metaDefault, &g_siCorvaneDataContent);
    AddProperty(DataInterval, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(DataTime, TProperty::metaTimeSpan, &g_siTimes);
    AddProperty(NumVals, TProperty::metaDefault);
    AddProperty(Sequence, TProperty::metaDefault);
    Sequence = m_iNextSeqNo++;
    // Registration comes after the properties are set up, because AddTag sets this tag's Sequence.
    m_Corvane.m_SelfTimed.AddTag(this);
}

TSelfTimedTag::~TSelfTimedTag() { m_Corvane.m_SelfTimed.RemoveTag(this); }

void* TSelfTimedTag::CreateMenu() { return static_cast<TDisplayItem*>(new TSelfTimedTagMenu(*this)); }

CString TSelfTimedTag::GetLabel() const { return m_Output.GetName(); }

EDataContents TSelfTimedTag::GetDataContent() const { return GetDataContent(CString(Content.AsCString())); }

EDataContents TSelfTimedTag::GetDataContent(const CString& text) {
    for (int i = 0; i < kContentCount; ++i)
        if (g_siCorvaneDataContent.GetAt(i) == text) return static_cast<EDataContents>(i);
    // A text outside the list maps to kContentCount, one past the last content, which ProcessData
    // does not buffer.
    return static_cast<EDataContents>(kContentCount);
}

int TSelfTimedTag::GetNumVals() {
    // For shared formats the messenger's NumVals is copied into the tag before it is read.
    if (m_Corvane.m_SelfTimed.IsNumValsShared()) NumVals = m_Corvane.m_SelfTimed.NumVals.AsInteger();
    return NumVals.AsInteger();
}

std::deque<CSensorData> TSelfTimedTag::GetBuffer() {
    Lock();
    std::deque<CSensorData> out = m_Buffer;
    Unlock();
    return out;
}

int64_t TSelfTimedTag::GridInterval() const { return std::max<int64_t>(SpanOf(DataInterval), 0); }

// ---- readings ----

bool TSelfTimedTag::OnGrid(const CSensorData& data) const {
    return messenger::OnTagGrid(data.m_TimeStamp, SpanOf(DataTime), GridInterval());
}

void TSelfTimedTag::ProcessData(CSensorData& data, bool live) {
    if (m_Corvane.m_SelfTimed.IsNumValsShared()) NumVals = m_Corvane.m_SelfTimed.NumVals.AsInteger();
    // Live readings only refresh NumVals; only non-live readings are buffered.
    if (live) return;
    switch (GetDataContent()) {
        case eAll: break;
        case eIndividual:
            // Individual content keeps only readings that messenger::OnTagGrid places on the tag's
            // DataTime and interval.
            if (OnGrid(data)) break;
            Report.Debug(L"%s: skipping self-timed data add based on timestamp", GetFullName());
            return;
        default: return;
    }
    Lock();
    m_Buffer.push_back(data);
    // The buffer is trimmed from the front to messenger::Lines(NumVals) readings, so the newest
    // are kept.
    const int keep = messenger::Lines(NumVals.AsInteger());
    while (static_cast<int>(m_Buffer.size()) > keep) m_Buffer.pop_front();
    Unlock();
}

bool TSelfTimedTag::GetDataAtTimestampFromBuffer(const TTime& t, CSensorData& reading) {
    return FindReadingAt(m_Buffer, t, reading);
}

bool TSelfTimedTag::GetDataAtIndexFromBuffer(int index, CSensorData& reading, const TTime& tRef) {
    return FindReadingBack(m_Buffer, index, reading, tRef);
}

bool TSelfTimedTag::GetSelfTimedData(int line, CSensorData& reading, int& rightDigits, const TTime& tRef) {
    Lock();
    // A zero DataInterval has no grid: the readings are taken by position.
    const bool good = ReadLine(m_Output, m_Buffer, m_Output.m_LogScheduledTime.AsInteger() != 0, SpanOf(DataTime),
                               GridInterval(), line, tRef, reading, rightDigits, [this] { return GetFullName(); },
                               g_SelfTimedLogLookups);
    Unlock();
    ReportLineRead(GetLabel(), line, good, reading, tRef);
    return good;
}

int TSelfTimedTag::GetOffset(int index, const TTime& tRef) {
    Lock();
    // Offsets count from the messenger's next scheduled time after now.
    const TTime sched = m_Corvane.m_SelfTimed.GetScheduledTime(TTime::GetCurrentTime());
    const int64_t interval = GridInterval();
    int result = 0;
    // With scheduled logging and a grid, the offset counts from the grid slot k = (tRef −
    // DataTime) / interval. Example: DataTime 0, a 15-minute interval and tRef 10:20 give the
    // 10:15 slot; a scheduled time of 11:00 then gives 45.
    if (m_Output.m_LogScheduledTime.AsInteger() != 0 && interval > 0) {
        const int64_t offset = SpanOf(DataTime);
        const int64_t k = (tRef.GetTicks() - offset) / interval;
        result = static_cast<int>((sched.GetTicks() - (offset + k * interval)) / 60000);
    } else if (index >= 0 && index < static_cast<int>(m_Buffer.size())) {
        const CSensorData& r = m_Buffer[m_Buffer.size() - 1 - static_cast<size_t>(index)];
        if (r.IsGood()) result = static_cast<int>((sched.GetTicks() - r.m_TimeStamp.GetTicks()) / 60000);
    }
    Unlock();
    return result;
}

bool TSelfTimedTag::GetMostRecent(CSensorData& reading) {
    Lock();
    const bool any = !m_Buffer.empty();
    if (any) reading = m_Buffer.back();
    Unlock();
    return any;
}

// ---- defaults ----

void TSelfTimedTag::SetDefaultProperties() {
    // Only the output at index 0 defaults to all content; the others keep their Content.
    if (m_Output.m_nIndex == 0) Content = g_siCorvaneDataContent.GetAt(eAll);
    SetDefaultFilterProperties();
    SetDefaultNumValues();
}

void TSelfTimedTag::SetDefaultFilterProperties() {
    TMeasurement& m = m_Output.GetMeasurement();
    // Copies the measurement's interval for this output and the measurement's time.
    DataInterval = m.GetMeasurementInterval(m_Output.m_nIndex);
    DataTime = m.GetMeasurementTime();
}

void TSelfTimedTag::SetDefaultNumValues() {
    TSelfTimedMsgr& msgr = m_Corvane.m_SelfTimed;
    if (msgr.IsNumValsShared()) {
        NumVals = msgr.NumVals.AsInteger();
        return;
    }
    const int64_t interval = SpanOf(DataInterval);
    // Values per message are the message interval divided by the data interval, at least 1. E.g.
    // 01:00:00 over 00:15:00 gives 4; a zero data interval gives 1.
    const int64_t n = interval == 0 ? 1 : SpanOf(msgr.Interval) / interval;
    NumVals = static_cast<int>(std::clamp<int64_t>(n, 1, INT32_MAX));
}

void TSelfTimedTag::OnScheduleChange() {
    // Tags with individual content keep their own schedule when the measurement's schedule
    // changes; the others follow it.
    if (GetDataContent() == eIndividual) return;
    SetDefaultFilterProperties();
    SetDefaultNumValues();
}
