/*
 * Buffers one output's non-live readings on the tag's data schedule, answers the format writers
 * line by line, raises the device's alarm, and derives the tag's defaults from the output's
 * measurement and the device's settings. ProcessData fills m_Buffer under the recursive tag lock,
 * and GetData, GetTimeStamp and GetAgeInMinutes read it under that same lock; they nest, so one
 * thread takes the lock more than once. The parsed TxContent, TxAlarmMode, DataTime and
 * DataInterval are cached against each property's change count and parsed again only after a
 * change.
 */
#include "telemetry/telemetrytag.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "logs/logmanager/pentar.h"
#include "telemetry/internal/loglookups.h"
#include "telemetry/telemetrydevice.h"

namespace {

// The order must match ETxContent and ETxAlarmMode, since the getters turn a text's list position
// straight into the enum value.
const LPCTSTR kDataContent[] = {L"All", L"Individual", L"Last", L"Exclude"};
const LPCTSTR kTxAlarmMode[] = {L"Off", L"TxIn", L"TxInAndOut"};

int64_t SpanOf(const TProperty& p) { return StrToTimeSpan(CString(p.AsCString())).GetTicks(); }

}  // namespace

TSelectionInfo g_siDataContent(kDataContent, 4, L"", false, false, false, false);
TSelectionInfo g_siTxAlarmMode(kTxAlarmMode, 3, L"", false, false, false, false);
// Used by ReadLine in GetData to look readings up in the log.
TTelemetryLogLookups g_TelemetryLogLookups{&GetDataAtTimestampFromLog, &GetDataAtIndexFromLog};

TTelemetryTag::TTelemetryTag(TOutput& output, TTelemetryDevice& device, int numValues)
    : TOutputTag(output, device), m_Device(device) {
    // Exclude is the starting content. So unless the format is interleaved, SetDefaultNumValues
    // below gives NumVals 0 until the stored setup sets another content.
    TxContent.Init(g_siDataContent.GetAt(TxContentExclude), L"TxContent");
    DataInterval.Init(L"00:15:00", L"DataInterval", TProperty::metaTimeSpan);
    DataTime.Init(L"00:00:00", L"DataTime", TProperty::metaTimeSpan);
    NumVals.Init(numValues, L"NumVals");
    Sequence.Init(0, L"Sequence");
    TxAlarmMode.Init(g_siTxAlarmMode.GetAt(TxAlarmOff), L"TxAlarmMode");
    AddProperty(TxContent, TProperty::metaDefault, &g_siDataContent);
    AddProperty(DataInterval, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(DataTime, TProperty::metaTimeSpan, &g_siTimes);
    AddProperty(NumVals, TProperty::metaDefault);
    AddProperty(Sequence, TProperty::metaDefault);
    AddProperty(TxAlarmMode, TProperty::metaDefault, &g_siTxAlarmMode);
    m_Device.AddTag(this);
    SetDefaultFilterProperties();
    SetDefaultNumValues();
}

TTelemetryTag::~TTelemetryTag() { m_Device.RemoveTag(this); }

CString TTelemetryTag::GetLabel() const { return m_Output.GetName(); }

namespace {

// The list position a counted property's text was last found at, read again after a change.
template <class E, class Find>
E ReadPosition(const TCountedProperty& p, std::atomic<uint64_t>& read, Find find) {
    const uint64_t changes = p.GetChangeCount();
    const uint64_t seen = read.load(std::memory_order_acquire);
    // The cache packs the change count above a 3-bit position, and every position (0 to 4) fits in
    // 3 bits. Example: count 5 and position 2 are stored as 42; while the count stays 5, 42 >> 3
    // == 5 and 42 & 7 gives 2 without parsing the text. kNotRead is excluded so a never-read cache
    // can't match. It is atomic so const getters on any thread can share it; racing threads just
    // store the same value.
    if (seen >> 3 == changes && seen != ~uint64_t(0)) return static_cast<E>(seen & 7);
    const E found = find(CString(p.AsCString()));
    read.store(changes << 3 | static_cast<uint64_t>(found), std::memory_order_release);
    return found;
}

}  // namespace

ETxContent TTelemetryTag::GetDataContent() const {
    return ReadPosition<ETxContent>(TxContent, m_nContentRead,
                                    [](const CString& text) { return GetDataContent(text); });
}

// TxContentNone is also the number of entries, so it is both the loop bound and the no-match
// result.
ETxContent TTelemetryTag::GetDataContent(const CString& text) {
    for (int i = 0; i < TxContentNone; ++i)
        if (g_siDataContent.GetAt(i) == text) return static_cast<ETxContent>(i);
    return TxContentNone;
}

ETxAlarmMode TTelemetryTag::GetTxAlarmMode() const {
    return ReadPosition<ETxAlarmMode>(TxAlarmMode, m_nAlarmModeRead,
                                      [](const CString& text) { return GetTxAlarmMode(text); });
}

bool TTelemetryTag::Lock(DWORD ms) {
    if (ms == INFINITE) {
        m_mxTag.lock();
        return true;
    }
    // Returns false when the lock isn't free within ms.
    return m_mxTag.try_lock_for(std::chrono::milliseconds(ms));
}

ETxAlarmMode TTelemetryTag::GetTxAlarmMode(const CString& text) {
    for (int i = 0; i < TxAlarmNone; ++i)
        if (g_siTxAlarmMode.GetAt(i) == text) return static_cast<ETxAlarmMode>(i);
    return TxAlarmNone;
}

bool TTelemetryTag::ClearStateBitsIfAll(uint32_t bits) {
    uint32_t s = m_nState.load();
    while ((s & bits) == bits) {
        // On failure, compare_exchange_weak reloads s, so the loop checks again that every bit is
        // still set. Example: with bits 3, state 3 becomes 0 and returns true; state 1 returns
        // false.
        if (m_nState.compare_exchange_weak(s, s & ~bits)) return true;
    }
    return false;
}

std::vector<CSensorData> TTelemetryTag::GetBuffer() {
    Lock();
    // Copied under the lock so the caller can walk the readings without holding it.
    std::vector<CSensorData> out(m_Buffer.begin(), m_Buffer.end());
    Unlock();
    return out;
}

// ---- readings ----

int64_t TTelemetryTag::Span(const TCountedProperty& p, TSpanRead& read) {
    const uint64_t changes = p.GetChangeCount();
    // kNotRead as the first count forces a parse on the first call.
    if (changes != read.changes) {
        read.ms = SpanOf(p);
        read.changes = changes;
    }
    return read.ms;
}

bool TTelemetryTag::StoresReading(const CSensorData& data) {
    switch (GetDataContent()) {
        case TxContentAll:
        case TxContentLast: return true;
        case TxContentIndividual: {
            // In seconds. Example: with interval 00:15:00 (900 s) and offset 0, a reading at
            // 08:30:00 (30600 s) is kept because 30600 % 900 == 0; one at 08:31:00 gives 60 and is
            // dropped.
            const int64_t interval = Span(DataInterval, m_DataIntervalRead) / 1000;
            // Interval 0 keeps every reading and avoids a division by zero.
            if (interval == 0) return true;
            const int64_t offset = Span(DataTime, m_DataTimeRead) / 1000;
            return (data.m_TimeStamp.GetSecondsIntoDay() - offset) % interval == 0;
        }
        // Exclude and unknown texts store nothing.
        default: return false;
    }
}

void TTelemetryTag::ProcessData(CSensorData& data, bool live) {
    if (live) return;
    Lock();
    if (StoresReading(data)) {
        m_Buffer.push_back(data);
        // Drops readings older than the device's buffer start, stopping at the first reading that
        // is not older.
        const TTime start = BufferStart(TTime::GetCurrentTime());
        while (!m_Buffer.empty() && m_Buffer.front().m_TimeStamp < start) m_Buffer.pop_front();
    }
    Unlock();
    // The alarm check runs after Unlock, so the device's SignalAlarm is never called while the tag
    // lock is held.
    const ETxAlarmMode mode = GetTxAlarmMode();
    if (mode != TxAlarmIn && mode != TxAlarmInAndOut) return;
    const bool entering = (data.HiAlarmChange() && data.InHiAlarm()) || (data.LowAlarmChange() && data.InLowAlarm()) ||
                          (data.HiROCAlarmChange() && data.InHiROCAlarm());
    const bool leaving = (data.HiAlarmChange() && !data.InHiAlarm()) ||
                         (data.LowAlarmChange() && !data.InLowAlarm()) ||
                         (data.HiROCAlarmChange() && !data.InHiROCAlarm());
    // When one reading enters one alarm and leaves another, it signals as entering.
    if (entering || (mode == TxAlarmInAndOut && leaving)) {
        SetStateBits(tsTriggered);
        m_Device.SignalAlarm(entering);
    }
}

TTime TTelemetryTag::BufferStart(const TTime& now) {
    const uint64_t changes = m_Device.GetWindowChanges();
    const int64_t t = now.GetTicks();
    // GetBufferStartTime also fills from and to, the span of current times that start stays valid
    // for.
    if (changes != m_Window.changes || t < m_Window.from || t >= m_Window.to) {
        m_Window.start = m_Device.GetBufferStartTime(now, m_Window.from, m_Window.to);
        m_Window.changes = changes;
    }
    return m_Window.start;
}

bool TTelemetryTag::GetDataAtTimestampFromBuffer(const TTime& t, CSensorData& reading) {
    return FindReadingAt(m_Buffer, t, reading);
}

bool TTelemetryTag::GetDataAtIndexFromBuffer(int index, CSensorData& reading, const TTime& tRef) {
    return FindReadingBack(m_Buffer, index, reading, tRef);
}

bool TTelemetryTag::GetData(int line, CSensorData& reading, const TTime& tRef) {
    int digits = 0;
    return GetData(line, reading, digits, tRef);
}

bool TTelemetryTag::GetData(int line, CSensorData& reading, int& rightDigits, const TTime& tRef) {
    const ETxContent content = GetDataContent();
    // Excluded outputs return at once, without the lock.
    if (content == TxContentExclude) return false;
    Lock();
    const bool good = ReadLine(m_Output, m_Buffer, content != TxContentLast, Span(DataTime, m_DataTimeRead),
                               Span(DataInterval, m_DataIntervalRead), line, tRef, reading, rightDigits,
                               [this] { return GetFullName(); }, g_TelemetryLogLookups);
    Unlock();
    // Logged after Unlock; GetFullName and the label don't need the buffer.
    if (Report.GetFilter() & REPORT_DEBUG) ReportLineRead(GetLabel(), line, good, reading, tRef);
    return good;
}

TTime TTelemetryTag::GetTimeStamp(int line, const TTime& tRef) {
    Lock();
    TTime result = tRef;
    const int64_t interval = Span(DataInterval, m_DataIntervalRead);
    if (interval > 0) {
        const int64_t offset = Span(DataTime, m_DataTimeRead);
        const int64_t k = (tRef.GetTicks() - offset) / interval;
        result = TTime(offset + (k - line) * interval);
    } else {
        CSensorData reading;
        // Seeded with tRef; with no fixed interval the time comes from the reading GetData finds.
        reading.m_TimeStamp = tRef;
        GetData(line, reading, tRef);
        result = reading.m_TimeStamp;
    }
    Unlock();
    return result;
}

int TTelemetryTag::GetAgeInMinutes(int line, const TTime& tRef) {
    Lock();
    // Ticks are ms, so dividing by 60000 gives whole minutes. GetTimeStamp takes the lock again,
    // which works only because it is recursive.
    const int64_t age = (TTime::GetCurrentTime() - GetTimeStamp(line, tRef)).GetTicks() / 60000;
    Unlock();
    return static_cast<int>(age);
}

// ---- defaults ----

void TTelemetryTag::SetDefaultFilterProperties() {
    TMeasurement& m = m_Output.GetMeasurement();
    DataInterval = m.GetMeasurementInterval(m_Output.m_nIndex);
    DataTime = m.GetMeasurementTime();
}

void TTelemetryTag::SetDefaultNumValues() {
    // An interleaved format uses the device's single shared count.
    if (m_Device.IsFormatInterleaved()) {
        NumVals = m_Device.GetNumVals();
        return;
    }
    const ETxContent content = GetDataContent();
    if (content == TxContentExclude) {
        NumVals = 0;
    } else if (content == TxContentLast) {
        NumVals = 1;
    } else if (const int64_t interval = SpanOf(DataInterval); interval != 0) {
        // Example: TxInterval 01:00:00 over DataInterval 00:15:00 gives 4. A TxInterval shorter
        // than the data interval gives 0, which becomes 1. The clamp keeps the cast to int in
        // range.
        const int64_t n = SpanOf(m_Device.TxInterval) / interval;
        NumVals = static_cast<int>(n == 0 ? 1 : std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
    } else {
        // With no data interval the count can't be derived, so it falls back to 3.
        NumVals = 3;
    }
}

void TTelemetryTag::SetDefaultProperties() {
    SetDefaultFilterProperties();
    if (m_Device.Enabled.AsInteger() != 0) {
        TxContent = g_siDataContent.GetAt(TxContentAll);
        SetDefaultNumValues();
        // Example: TxInterval 04:00:00 with 00:15:00 data gives 16, more than 12, so the tag
        // switches to Last and the count is derived again.
        if (GetNumVals() > 12) {
            TxContent = g_siDataContent.GetAt(TxContentLast);
            SetDefaultNumValues();
        }
    } else {
        SetDefaultNumValues();
    }
}

void TTelemetryTag::OnScheduleChange() {
    // An Individual tag keeps its own schedule.
    if (GetDataContent() == TxContentIndividual) return;
    SetDefaultFilterProperties();
    SetDefaultNumValues();
}

void TTelemetryTag::OnDevicePropertyChange(TProperty& property) {
    const bool interval = &property == &m_Device.TxInterval;
    const bool time = &property == &m_Device.TxTime;
    const bool format = &property == &m_Device.TxFormat;
    const bool numVals = &property == &m_Device.NumVals;
    if ((interval || time || format) && GetDataContent() != TxContentIndividual) {
        SetDefaultFilterProperties();
        SetDefaultNumValues();
    }
    // Runs even after the branch above, because a change of device NumVals or a switch to
    // interleaved changes the count for Individual tags too.
    if ((format && m_Device.IsFormatInterleaved()) || numVals) SetDefaultNumValues();
}

// ---- the list ----

int TTelemetryTags::FindTag(const CString& label) const {
    for (size_t i = 0; i < m_Tags.size(); ++i)
        if (m_Tags[i]->GetLabel().CompareNoCase(label) == 0) return static_cast<int>(i);
    return -1;
}

void TTelemetryTags::SortTags() {
    std::vector<std::pair<int, TTelemetryTag*>> keyed;
    keyed.reserve(m_Tags.size());
    // Each tag's sequence is read once, before sorting.
    for (TTelemetryTag* t : m_Tags) keyed.emplace_back(t->GetSequence(), t);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < keyed.size(); ++i) m_Tags[i] = keyed[i].second;
}
