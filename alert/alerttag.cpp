/*
 * Holds one output's ALERT settings as properties, assigns each new tag an ID among its
 * transmitter's tags, and keeps the run state that decides when the output reports. The run state
 * is the reference value, the first-reading flag, the pending and override flags, and the next and
 * last report. ProcessData tests each good reading against the event rule and calls SignalEventTx,
 * which makes a report due now, moves it back for the hold-off and wakes the transmitter.
 * UpdateNextTimedTxLocked puts the output on its timed grid. Recording start, clock changes,
 * offset changes and Init reset or replan the run state.
 */
#include "alert/alerttag.h"

#include <cmath>

#include "alert/alert.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/selections.h"
#include "engine/outputs/output.h"

namespace {

// The order must match ETxEvent, because GetTxEvent returns the index of the matching text.
const LPCTSTR kTxEvents[] = {L"Off", L"HiLimit", L"LowLimit", L"HiROC", L"Always"};

}  // namespace

// The 5 is the length of kTxEvents.
TSelectionInfo g_siALERTTxEvents(kTxEvents, 5, L"", false, false, false, false);

CString TALERTTag::strDefaultTxInterval = L"00:00:00";
bool TALERTTag::bDefaultTxLimit = true;
double TALERTTag::dDefaultHoldOffSec = 20.0;

std::mutex& TALERTTag::DefaultsLock() {
    static std::mutex lock;
    return lock;
}

// New tags start from the process-wide defaults, which menu edits in this run may have changed.
TALERTTag::TALERTTag(TOutput& output, TALERT& transmitter) : TOutputTag(output, transmitter), m_Transmitter(transmitter) {
    CString interval;
    bool limit = true;
    double holdOff = 20.0;
    {
        // The three defaults are copied under their lock so that an edit from a menu on another
        // thread cannot tear the CString.
        std::lock_guard<std::mutex> g(DefaultsLock());
        interval = strDefaultTxInterval;
        limit = bDefaultTxLimit;
        holdOff = dDefaultHoldOffSec;
    }
    ALERT_ID.Init(1, L"ALERT_ID");
    TxInterval.Init(interval.GetString(), L"TxInterval", TProperty::metaTimeSpan);
    TxEvent.Init(g_siALERTTxEvents.GetAt(txOff).GetString(), L"TxEvent");
    HIROCInterval.Init(g_siROCSpans.GetAt(0).GetString(), L"HIROCInterval");
    Threshold.Init(0.0, L"Threshold");
    Override.Init(0.0, L"Override");
    Min.Init(0.0, L"Min");
    Max.Init(2047.0, L"Max");
    TxLimit.Init(limit, L"TxLimit");
    HoldOffSec.Init(holdOff, L"HoldOffSec");
    AddProperty(ALERT_ID, TProperty::metaDefault);
    AddProperty(TxInterval, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(TxEvent, TProperty::metaDefault, &g_siALERTTxEvents);
    AddProperty(HIROCInterval, TProperty::metaDefault, &g_siROCSpans);
    AddProperty(Threshold, TProperty::metaDefault);
    AddProperty(Override, TProperty::metaDefault);
    AddProperty(Min, TProperty::metaDefault);
    AddProperty(Max, TProperty::metaDefault);
    AddProperty(TxLimit, TProperty::metaYesNo);
    AddProperty(HoldOffSec, TProperty::metaDefault);

    // The next free ID after the first tag's, counting up past the IDs taken in list order.
    TALERTTags& tags = m_Transmitter.GetTags();
    // The list lock is held from the push to the end of the scan, so two tags built at once cannot
    // see the same IDs. The new tag is already in the list with ID 1 while the scan runs.
    tags.Lock();
    tags.m_Tags.push_back(this);
    bool first = true;
    int candidate = 0;
    // The first tag's ID plus one is the candidate, and each later tag whose ID equals the
    // candidate pushes it up by one. A lone tag sees only itself (1) and gets 2; with tags 2 and 3
    // listed, the new tag's 1 comes last and leaves 4.
    for (TALERTTag* tag : tags) {
        const int id = tag->ALERT_ID.AsInteger();
        if (first) {
            candidate = id + 1;
            first = false;
        } else if (candidate == id) {
            ++candidate;
        }
    }
    ALERT_ID = candidate;
    tags.Unlock();
}

TALERTTag::~TALERTTag() {
    TALERTTags& tags = m_Transmitter.GetTags();
    tags.Lock();
    // Only the first entry equal to this is removed, under the same lock used by the constructor.
    for (auto it = tags.m_Tags.begin(); it != tags.m_Tags.end(); ++it) {
        if (*it == this) {
            tags.m_Tags.erase(it);
            break;
        }
    }
    tags.Unlock();
}

CString TALERTTag::GetSetupTag() {
    CString s;
    s.Format(L"ALERT%s", m_Transmitter.Port.AsCString().GetString());
    return s;
}

TALERTTag::ETxEvent TALERTTag::GetTxEvent(const CString& text) {
    // The built-in texts: a reading must not copy the list's.
    for (int i = 0; i < txNone; ++i)
        if (text == kTxEvents[i]) return static_cast<ETxEvent>(i);
    // Any text outside the five built-in ones, including an empty one, yields txNone.
    return txNone;
}

TALERTTag::ETxEvent TALERTTag::GetTxEvent() const {
    TxEvent.Lock();
    const ETxEvent e = GetTxEvent(TxEvent.AsCString());
    TxEvent.Unlock();
    return e;
}

bool TALERTTag::TimedTxEnabled() const {
    TxInterval.Lock();
    // An interval of "00:00:00" is zero, so the output gets no timed reports.
    const bool on = StrToTimeSpan(TxInterval.AsCString()) > 0;
    TxInterval.Unlock();
    return on;
}

void TALERTTag::ProcessData(CSensorData& data, bool) {
    // Readings that are not good quality change neither the reference nor the flags.
    if (!data.IsGood()) return;
    const ETxEvent rule = GetTxEvent();
    // Off and unknown rules return before the state lock is taken.
    if (rule == txOff || rule == txNone) return;
    const double v = data.m_Value.AsDouble();
    bool event = false, override = false;
    // The lock stays held through SignalEventTx, which locks again; the mutex is recursive, so
    // this does not deadlock.
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    switch (rule) {
        case txHiLimit:
            // The event and override tests are separate: with Threshold 10 and Override 20, a
            // reading of 15 signals an event without override, and 25 signals both.
            event = v > Threshold.AsDouble();
            override = v > Override.AsDouble();
            break;
        case txLowLimit:
            event = v < Threshold.AsDouble();
            override = v < Override.AsDouble();
            break;
        case txHiROC: {
            // The first reading after a reset only sets the reference, so a rise cannot be
            // measured from 0.
            if (m_bFirstReading) {
                m_bFirstReading = false;
                m_dReference = v;
                return;
            }
            const double d = v - m_dReference;
            event = d > Threshold.AsDouble();
            override = d > Override.AsDouble();
            HIROCInterval.Lock();
            const bool sinceMeasurement = HIROCInterval.AsCString() == L"SinceLastMeasurement";
            HIROCInterval.Unlock();
            // With "SinceLastMeasurement" the reference follows every reading; otherwise it moves
            // only when a report fires, so the rise adds up. With reference 5, threshold 3 and
            // readings 6, 7, 9, the first mode sees rises of 1, 1 and 2 and never fires; the
            // second sees 1, 2 and 4, fires at 9 and moves the reference to 9.
            if (sinceMeasurement || event || override) m_dReference = v;
            break;
        }
        case txAlways:
            // Every good reading is an event; Always never sets the override flag.
            event = true;
            break;
        default:
            break;
    }
    if (event || override) SignalEventTx(override);
}

void TALERTTag::SignalEventTx(bool override) {
    {
        std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
        m_bEventPending = true;
        // The override flag stays set until ResetRunState, so later hold-offs are skipped as well.
        if (override) m_bOverride = true;
        m_tNextTx = TTime::GetCurrentTime();
        AdjustForHoldOff();
    }
    // The transmitter is woken after this function's own lock is released.
    m_Transmitter.SignalEventTx();
}

TTime TALERTTag::UpdateNextTimedTx() {
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    return UpdateNextTimedTxLocked();
}

TTime TALERTTag::UpdateNextTimedTxLocked() {
    const TTimeSpan offset = StrToTimeSpan(m_Transmitter.TxTime.AsCString());
    const TTimeSpan interval = StrToTimeSpan(TxInterval.AsCString());
    const TTime now = TTime::GetCurrentTime();
    // A zero interval means no timed report (an empty TTime). Otherwise the next grid point after
    // now counts from the transmitter's TxTime: with offset 0 and a 15-minute interval at 12:00,
    // this gives 12:15.
    m_tNextTx = interval > 0 ? NextScheduledTime(now, interval, offset, TTimeSpan(0), TTimeSpan(0)) : TTime();
    Report.Debug(L"pre now=%s, time=%s, interval=%s, next=%s", now.FormatDateTime(), offset.FormatTime(),
                 interval.FormatTime(), m_tNextTx.FormatDateTime());
    AdjustForHoldOff();
    Report.Debug(L"post next=%s", m_tNextTx.FormatDateTime());
    return m_tNextTx;
}

void TALERTTag::AdjustForHoldOff() {
    // There is nothing to hold back when no report is planned or none has been sent yet.
    if (m_tNextTx.GetTicks() == 0 || m_tLastTx.GetTicks() == 0) return;
    // Whole seconds, truncated toward zero; a hold-off that is not a number holds nothing back.
    const double seconds = HoldOffSec.AsDouble();
    // NaN, infinity and values of 1e12 or more fall to 0 before the cast, so the cast cannot
    // overflow. 20.7 becomes 20 and -3.5 becomes -3.
    const int64_t whole = std::isfinite(seconds) && std::fabs(seconds) < 1e12 ? static_cast<int64_t>(seconds) : 0;
    // Ticks are milliseconds: with the last report at 12:00:00 and a hold-off of 20, the earliest
    // next report is 12:00:20.
    const TTime earliest = m_tLastTx + whole * 1000;
    if (m_tNextTx < earliest && !m_bOverride) {
        Report.Debug(L"%s: hold-off adjust from %s to %s", GetFullName(), m_tNextTx.FormatDateTime(),
                     earliest.FormatDateTime());
        m_tNextTx = earliest;
    }
}

void TALERTTag::ResetRunState() {
    // The next and last report times are kept; only Init clears them.
    m_bFirstReading = true;
    m_dReference = 0.0;
    m_bEventPending = false;
    m_bOverride = false;
}

void TALERTTag::OnRecordingStart() {
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    ResetRunState();
    UpdateNextTimedTxLocked();
}

void TALERTTag::OnClockChange() {
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    const TTime now = TTime::GetCurrentTime();
    // The clock was set back: a report "after now" is forgotten.
    if (m_tLastTx > now) m_tLastTx = TTime();
    // A pending event stays due now, subject to the hold-off. With no pending event the output
    // goes back to its grid.
    if (!m_bEventPending) {
        UpdateNextTimedTxLocked();
    } else {
        m_tNextTx = now;
        AdjustForHoldOff();
    }
}

void TALERTTag::OnOffsetChange() {
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    // A pending event keeps its time; only the grid depends on the offset.
    if (!m_bEventPending) UpdateNextTimedTxLocked();
}

void TALERTTag::Init() {
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    ResetRunState();
    m_tNextTx = TTime();
    m_tLastTx = TTime();
}

TTime TALERTTag::GetNextTx() const {
    // Each getter takes the state lock so that it never reads a value while another thread is
    // changing it.
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    return m_tNextTx;
}

TTime TALERTTag::GetLastTx() const {
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    return m_tLastTx;
}

bool TALERTTag::IsEventPending() const {
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    return m_bEventPending;
}

bool TALERTTag::IsOverride() const {
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    return m_bOverride;
}

double TALERTTag::GetReference() const {
    std::lock_guard<std::recursive_mutex> g(m_Transmitter.StateLock());
    return m_dReference;
}
