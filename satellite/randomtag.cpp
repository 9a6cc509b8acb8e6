/*
 * Adapts one output to the random messenger. A tag registers itself with the transmitter's
 * messenger when built and leaves when destroyed. ProcessData keeps a bounded buffer of on-grid
 * readings that FormatBin reads through GetRandomData and GetOffset, and m_Lock guards that buffer
 * against the messenger thread. Trigger tags fold three alarm kinds into one state and tell the
 * messenger only when that state changes. After a setup read, older per-tag settings become output
 * alarms and the new properties, and are then removed.
 */
#include "satellite/randomtag.h"

#include <algorithm>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/measurement.h"
#include "engine/core/selections.h"
#include "engine/outputs/alarm.h"
#include "engine/outputs/linereading.h"
#include "engine/outputs/output.h"
#include "satellite/corvane.h"
#include "satellite/internal/messengerhelpers.h"
#include "satellite/randomtagmenu.h"
#include "satellite/selftimedtag.h"

namespace {

// The property's time-span text in ticks; the messenger treats ticks as milliseconds.
int64_t SpanOf(const TProperty& p) { return StrToTimeSpan(CString(p.AsCString())).GetTicks(); }

// A yes/no of an older version: "True" or "Yes" in text, or a number other than 0.
bool OldFlag(TPropertyContainer& c, const CString& name) {
    // A missing property counts as "no".
    TProperty* p = nullptr;
    if (!c.GetProperty(name, p) || !p) return false;
    const CString text = p->AsCString();
    return text.CompareNoCase(L"True") == 0 || text.CompareNoCase(L"Yes") == 0 || p->AsInteger() != 0;
}

TProperty* OldValue(TPropertyContainer& c, const CString& name) {
    TProperty* p = nullptr;
    return c.GetProperty(name, p) ? p : nullptr;
}

}  // namespace

// Indexed by the alarm kind passed to UpdateAlarmStatus, and used only for log text.
const LPCTSTR TRandomTag::m_szAlarmTypes[3] = {L"hi limit", L"low limit", L"hi ROC"};

// Shared by all tags: each new tag takes the next number as its default Sequence.
int TRandomTag::m_iNextSeqNo = 1;

TRandomTag::TRandomTag(TOutput& output, TCorvane& transmitter, int)
    : TOutputTag(output, transmitter), m_Corvane(transmitter) {
    TxContent.Init(g_siRandomTxContent.GetAt(eExcludeRT), L"TxContent");
    Sequence.Init(m_iNextSeqNo++, L"Sequence");
    NumVals.Init(1, L"NumVals");
    TxAlarmMode.Init(L"Off", L"TxAlarmMode");
    DataInterval.Init(L"00:15:00", L"DataInterval", TProperty::metaTimeSpan);
    DataTime.Init(L"00:00:00", L"DataTime", TProperty::metaTimeSpan);
    AddProperty(TxContent, TProperty::metaDefault, &g_siRandomTxContent);
    AddProperty(Sequence, TProperty::metaDefault);
    AddProperty(NumVals, TProperty::metaDefault);
    AddProperty(TxAlarmMode, TProperty::metaDefault, &g_siTxAlarmModes);
    AddProperty(DataInterval, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(DataTime, TProperty::metaTimeSpan, &g_siTimes);
    // Registration happens in the constructor and removal in the destructor, so the messenger's
    // list holds only live tags.
    m_Corvane.m_Random.AddTag(this);
}

TRandomTag::~TRandomTag() { m_Corvane.m_Random.RemoveTag(this); }

void* TRandomTag::CreateMenu() { return static_cast<TDisplayItem*>(new TRandomTagMenu(*this)); }

// The first two entries of g_siRandomTxContent map to their positions; any other text gives 2.
ERTTxContent TRandomTag::GetDataContent() const {
    const CString text = TxContent.AsCString();
    for (int i = 0; i < 2; ++i)
        if (g_siRandomTxContent.GetAt(i) == text) return static_cast<ERTTxContent>(i);
    return static_cast<ERTTxContent>(2);
}

int TRandomTag::GetNumVals() {
    // In the interleaved format (0) the messenger's NumVals overrides the tag's own, and is
    // written back into the tag.
    if (m_Corvane.m_Random.GetFormat() == 0) NumVals = m_Corvane.m_Random.NumVals.AsInteger();
    return NumVals.AsInteger();
}

// Returns a copy taken under the lock, so the caller may walk it while readings arrive.
std::deque<CSensorData> TRandomTag::GetBuffer() {
    m_Lock.Lock();
    std::deque<CSensorData> out = m_Buffer;
    m_Lock.Unlock();
    return out;
}

// A negative span is clamped to 0, which ReadLine and OnTagGrid treat as "no grid".
int64_t TRandomTag::GridInterval() const { return std::max<int64_t>(SpanOf(DataInterval), 0); }

// ---- readings ----

bool TRandomTag::OnGrid(const CSensorData& data) const {
    return messenger::OnTagGrid(data.m_TimeStamp, SpanOf(DataTime), GridInterval());
}

// Buffering and alarm checks are independent: an off-grid reading is not stored but can still
// raise or clear an alarm.
void TRandomTag::ProcessData(CSensorData& data, bool) {
    TRandomMsgr& msgr = m_Corvane.m_Random;
    if (msgr.GetFormat() == 0) NumVals = msgr.NumVals.AsInteger();
    if (GetDataContent() == eInclude) {
        if (OnGrid(data)) {
            // Enough readings for every tag's lines. For example, if Lines gives 3 and there are
            // two tags, the six newest readings are kept.
            const int64_t keep = static_cast<int64_t>(messenger::Lines(NumVals.AsInteger())) * msgr.GetTagCount();
            m_Lock.Lock();
            m_Buffer.push_back(data);
            while (static_cast<int64_t>(m_Buffer.size()) > keep) m_Buffer.pop_front();
            m_Lock.Unlock();
        } else {
            Report.Debug(L"%s: skipping random data add based on timestamp", GetFullName());
        }
    }
    // Alarm states change only on good-quality readings of trigger tags, so bad readings leave an
    // alarm as it was.
    if (IsTrigger() && data.m_Quality == qualityGood) {
        HandleHiLimitAlarm(data);
        HandleLowLimitAlarm(data);
        HandleROCAlarm(data);
    }
}

void TRandomTag::HandleHiLimitAlarm(const CSensorData& reading) {
    m_bAlarms[eHiLimitAlarm] = reading.InHiAlarm();
    UpdateAlarmStatus(eHiLimitAlarm);
}

void TRandomTag::HandleLowLimitAlarm(const CSensorData& reading) {
    m_bAlarms[eLowLimitAlarm] = reading.InLowAlarm();
    UpdateAlarmStatus(eLowLimitAlarm);
}

void TRandomTag::HandleROCAlarm(const CSensorData& reading) {
    m_bAlarms[eHiROCAlarm] = reading.InHiROCAlarm();
    UpdateAlarmStatus(eHiROCAlarm);
}

// m_bInAlarm is the OR of the three kinds, and only its changes reach the messenger. For example,
// hi set signals; then low set does nothing; hi cleared while low holds does nothing; low cleared
// resets.
void TRandomTag::UpdateAlarmStatus(enumAlarmTypes kind) {
    const bool any = m_bAlarms[0] || m_bAlarms[1] || m_bAlarms[2];
    if (any && !m_bInAlarm) {
        m_bInAlarm = true;
        Report.Debug(L"%s: Alarm %s signaled.", GetFullName(), m_szAlarmTypes[kind]);
        m_Corvane.m_Random.SignalAlarm();
    } else if (!any && m_bInAlarm) {
        m_bInAlarm = false;
        Report.Debug(L"%s: Alarm %s reset.", GetFullName(), m_szAlarmTypes[kind]);
        m_Corvane.m_Random.ResetAlarm();
    }
}

// Clears only the tag's own flags; the messenger's burst state is left as it was.
void TRandomTag::OnRecordingStart() {
    m_bInAlarm = false;
    for (auto& a : m_bAlarms) a = false;
}

bool TRandomTag::GetDataAtTimestampFromBuffer(const TTime& t, CSensorData& reading) {
    return FindReadingAt(m_Buffer, t, reading);
}

bool TRandomTag::GetDataAtIndexFromBuffer(int index, CSensorData& reading, const TTime& tRef) {
    return FindReadingBack(m_Buffer, index, reading, tRef);
}

bool TRandomTag::GetRandomData(int line, CSensorData& reading, int& rightDigits) {
    const TTime now = TTime::GetCurrentTime();
    const int64_t interval = GridInterval();
    const int64_t offset = SpanOf(DataTime);
    // The measurement threads append while the messenger reads; a zero DataInterval (only from a
    // setup file) has no grid and reads by position.
    m_Lock.Lock();
    const bool good = ReadLine(m_Output, m_Buffer, true, offset, interval, line, now, reading, rightDigits,
                               [this] { return GetFullName(); }, g_SelfTimedLogLookups);
    m_Lock.Unlock();
    if (Report.GetFilter() & REPORT_DEBUG) {
        if (good) {
            Report.Debug(L"GRD found: seq %d, line %d, val %s, tm %02d:%02d:%02d", GetSequence(), line,
                         reading.FormatData(), reading.m_TimeStamp.GetHour(), reading.m_TimeStamp.GetMinute(),
                         reading.m_TimeStamp.GetSecond());
        } else {
            const TTime t = interval > 0 ? TTime(offset + ((now.GetTicks() - offset) / interval - line) * interval) : now;
            Report.Debug(L"GRD NOT found: seq %d, line %d, tmreq %02d:%02d:%02d", GetSequence(), line, t.GetHour(),
                         t.GetMinute(), t.GetSecond());
        }
    }
    return good;
}

// Whole minutes since the newest buffered reading, truncated; 0 when the buffer is empty. A
// reading at 10:00:00 read at 10:02:59 gives 2.
int TRandomTag::GetOffset() {
    m_Lock.Lock();
    int result = 0;
    if (!m_Buffer.empty())
        result = static_cast<int>((TTime::GetCurrentTime().GetTicks() - m_Buffer.back().m_TimeStamp.GetTicks()) / 60000);
    m_Lock.Unlock();
    return result;
}

// ---- defaults ----

void TRandomTag::SetDefaultProperties() {
    SetDefaultFilterProperties();
    SetDefaultNumValues();
}

// Copies the output's measurement interval and time, so the grid matches when the output is
// actually measured.
void TRandomTag::SetDefaultFilterProperties() {
    TMeasurement& m = m_Output.GetMeasurement();
    DataInterval = m.GetMeasurementInterval(m_Output.m_nIndex);
    DataTime = m.GetMeasurementTime();
}

// In the tag-by-tag format the default is how many data intervals fit in AlarmRate, kept within 1
// to 3. For example, AlarmRate 01:00:00 with a 15-minute interval gives 4, clamped to 3.
void TRandomTag::SetDefaultNumValues() {
    TRandomMsgr& msgr = m_Corvane.m_Random;
    if (msgr.GetFormat() == 0) {
        NumVals = msgr.NumVals.AsInteger();
        return;
    }
    const int64_t interval = SpanOf(DataInterval);
    // A zero interval gives 1 instead of dividing by zero; a negative result is clamped up to 1.
    const int64_t n = interval == 0 ? 1 : SpanOf(msgr.AlarmRate) / interval;
    NumVals = static_cast<int>(std::clamp<int64_t>(n, 1, 3));
}

// ---- older settings ----

void TRandomTag::AfterReadSetup() { ConvertOlderSettings(); }

void TRandomTag::ConvertOlderSettings() {
    CString name;
    bool member = false;
    // Membership in any of the old groups 2 to 9 makes the tag include its data.
    for (int g = 2; g <= 9; ++g) {
        name.Format(L"MemberGroup%d", g);
        member = member || OldFlag(*this, name);
    }
    if (member) {
        TxContent = g_siRandomTxContent.GetAt(eInclude);
        SetDefaultFilterProperties();
    }
    // An old group trigger becomes TxIn, and its limits become alarms on the output itself.
    if (OldFlag(*this, L"GroupTrigger")) {
        TxAlarmMode = L"TxIn";
        if (TProperty* deadband = OldValue(*this, L"Deadband"))
            if (deadband->AsDouble() < m_Output.m_AlarmDeadband.AsDouble())
                m_Output.m_AlarmDeadband = deadband->AsDouble();
        // The alarms are appended to the output's list and do not replace existing ones.
        auto addAlarm = [this](int type, double threshold) {
            auto* alarm = new TAlarm(m_Output);
            alarm->m_Type = g_siAlarmTypes.GetAt(type);
            alarm->m_Threshold = threshold;
            m_Output.m_Alarms.push_back(alarm);
        };
        TProperty* hi = OldValue(*this, L"HiLimit");
        // Needs both the flag and the limit; for example, HiAlarm "Yes" with HiLimit 25 adds a
        // hi-limit alarm at 25.
        if (OldFlag(*this, L"HiAlarm") && hi) addAlarm(TAlarm::eHiLimit, hi->AsDouble());
        TProperty* low = OldValue(*this, L"LowLimit");
        if (OldFlag(*this, L"LowAlarm") && low) addAlarm(TAlarm::eLowLimit, low->AsDouble());
        TProperty* mode = OldValue(*this, L"ROCMode");
        TProperty* mag = OldValue(*this, L"ROCMag");
        TProperty* fixed = OldValue(*this, L"ROCFixed");
        // ROCFixed must exist to qualify, and its flag value then picks entry 1 or 0 of
        // g_siROCSpans as the output's ROC interval.
        if (mode && mode->AsCString() == CString(L"Hi") && mag && fixed) {
            addAlarm(TAlarm::eHiROC, mag->AsDouble());
            m_Output.m_HIROCInterval = g_siROCSpans.GetAt(OldFlag(*this, L"ROCFixed") ? 1 : 0);
        }
    }
    // Converted once: the older settings leave the tag (they were never written back anyway).
    static const LPCTSTR kOlder[] = {L"GroupTrigger", L"Deadband", L"HiAlarm", L"HiLimit", L"LowAlarm",
                                     L"LowLimit",     L"ROCMode",  L"ROCMag",  L"ROCFixed"};
    // Removes a property if present and deletes it only when the container owns it.
    auto drop = [this](const CString& n) {
        TProperty* p = nullptr;
        if (!GetProperty(n, p) || !p) return;
        const bool owned = (p->GetAttributes() & TProperty::attrOwned) != 0;
        RemoveProperty(n);
        if (owned) delete p;
    };
    for (int g = 2; g <= 9; ++g) {
        name.Format(L"MemberGroup%d", g);
        drop(name);
    }
    for (LPCTSTR n : kOlder) drop(n);
}
