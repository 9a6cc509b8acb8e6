/*
 * Base of the telemetry devices. Each instance owns its transmission settings and its list of tags
 * under m_csTags, and it is registered in a process-wide list under TelemetryDeviceLock for the
 * exported functions to walk. A walk pairs HoldForWalk with ReleaseWalk, and leaving the list
 * waits until no walk remains. Alarm state is a flag plus two manual-reset events. Formatting
 * sorts the tags, passes the chosen format to the writer table g_TelemetryWriters, then hands the
 * result to the optional Basic hook.
 */
#include "telemetry/telemetrydevice.h"

#include <algorithm>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "telemetry/telemetryapi.h"

namespace {

// Format enum values are used as positions in this list: GetFormat returns a position and
// SetFormat indexes by one.
const LPCTSTR kFormats[] = {
    L"Pseudobinary-B", L"Pseudobinary-B Non-Int", L"Pseudobinary-C", L"Pseudobinary-D", L"SHEF", L"SHEFFIX", L"NIFC",
    L"NFRDS",          L"Handar",                 L"BXP",            L"Text",           L"ASCIIColumn", L"CSV",
};
const LPCTSTR kAlarmDataSelection[] = {L"SensorsInAlarm", L"AllSensors"};

// The position of the text among the list's entries, exactly as written; the count when none.
int Position(const TSelectionInfo& list, int count, const CString& text) {
    // The match is exact. Text that differs in any way gives `count`, which is fmtNone or adNone,
    // and the formatting switches treat that as unrecognized.
    for (int i = 0; i < count; ++i)
        if (list.GetAt(i) == text) return i;
    return count;
}

}  // namespace

TSelectionInfo TTelemetryDevice::siFormats(kFormats, 13, L"", false, false, false, false);
TSelectionInfo TTelemetryDevice::siAlarmDataSelection(kAlarmDataSelection, 2, L"", false, false, false, false);

std::vector<TTelemetryDevice*> TelemetryDeviceList;
TRWLock TelemetryDeviceLock;
// A null hook means no Basic formatting step runs.
std::atomic<TPerformBasicFormat> g_PerformBasicFormat{nullptr};
TTelemetryWriters g_TelemetryWriters;

TTelemetryDevice::TTelemetryDevice(int port) : TComsDevice(port) {
    // Defaults: offset 00:00:00, hourly interval, retransmit on, Pseudobinary-C, four values, all
    // sensors on alarm.
    TxTime.Init(L"00:00:00", L"TxTime", TProperty::metaTimeSpan);
    TxInterval.Init(L"01:00:00", L"TxInterval", TProperty::metaTimeSpan);
    TxRetransmit.Init(true, L"TxRetransmit");
    TxFormat.Init(siFormats.GetAt(fmtPseudobinaryC), L"TxFormat");
    NumVals.Init(4, L"NumVals");
    AlarmData.Init(siAlarmDataSelection.GetAt(adAllSensors), L"AlarmData");
    TelemetryDeviceLock.LockWrite(INFINITE);
    // From here on, the device is visible to every walk of the list.
    TelemetryDeviceList.push_back(this);
    TelemetryDeviceLock.UnlockWrite();
}

// Calling LeaveList again after Destroy is harmless: find no longer matches, and the wait ends
// once the walk count is zero.
TTelemetryDevice::~TTelemetryDevice() { LeaveList(); }

void TTelemetryDevice::LeaveList() {
    TelemetryDeviceLock.LockWrite(INFINITE);
    auto it = std::find(TelemetryDeviceList.begin(), TelemetryDeviceList.end(), this);
    if (it != TelemetryDeviceList.end()) TelemetryDeviceList.erase(it);
    TelemetryDeviceLock.UnlockWrite();
    // A walk that took the device before it left the list finishes with it first.
    std::unique_lock<std::mutex> g(m_csWalkers);
    // A thread that holds a walk on this device must release it before getting here, or the wait
    // never ends.
    m_cvWalkers.wait(g, [this] { return m_nWalkers == 0; });
}

void TTelemetryDevice::HoldForWalk() {
    std::lock_guard<std::mutex> g(m_csWalkers);
    // Every call must be matched by one ReleaseWalk.
    ++m_nWalkers;
}

void TTelemetryDevice::ReleaseWalk() {
    std::lock_guard<std::mutex> g(m_csWalkers);
    // Waiters are woken only when the last walk ends.
    if (--m_nWalkers == 0) m_cvWalkers.notify_all();
}

void TTelemetryDevice::Create() {
    TComsDevice::Create();
    // Manual-reset events, created unsignalled.
    m_hAlarmEvent.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    m_hAlarmClearedEvent.reset(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    m_bEnteringAlarm = true;
}

void TTelemetryDevice::AddCommonProperties() {
    TComsDevice::AddCommonProperties();
    AddProperty(TxInterval, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(TxTime, TProperty::metaTimeSpan, &g_siTimes);
    AddProperty(TxRetransmit, TProperty::metaYesNo);
    AddProperty(TxFormat, TProperty::metaDefault, &siFormats);
    AddProperty(NumVals, TProperty::metaDefault);
    AddProperty(AlarmData, TProperty::metaDefault, &siAlarmDataSelection);
}

void TTelemetryDevice::Destroy() {
    // Out of the list first, so that no walk of the C functions reaches a device on its way out.
    LeaveList();
    // The events are released only after the device has left the list.
    m_hAlarmEvent.reset();
    m_hAlarmClearedEvent.reset();
    TComsDevice::Destroy();
}

// ---- alarm state ----

void TTelemetryDevice::SignalAlarm(bool entering) {
    // A device with Enabled at 0 ignores alarm signals.
    if (Enabled.AsInteger() == 0) return;
    m_bEnteringAlarm = entering;
    m_bInAlarm = true;
    // The cleared event is reset before the alarm event is set, and ResetAlarm reverses that
    // order, so these two calls never leave both events set.
    if (m_hAlarmClearedEvent) ResetEvent(m_hAlarmClearedEvent.get());
    if (m_hAlarmEvent) SetEvent(m_hAlarmEvent.get());
}

void TTelemetryDevice::ResetAlarm() {
    if (m_hAlarmEvent) ResetEvent(m_hAlarmEvent.get());
    if (m_hAlarmClearedEvent) SetEvent(m_hAlarmClearedEvent.get());
    m_bInAlarm = false;
}

bool TTelemetryDevice::InAlarm() { return m_bInAlarm.load(); }

void TTelemetryDevice::ClearTransmittedTagFlags() {
    TCriticalLock g(m_csTags);
    // Unlike EnableAlarm and DisableAlarm, which clear both bits unconditionally, this goes
    // through ClearStateBitsIfAll.
    for (TTelemetryTag* tag : m_Tags) tag->ClearStateBitsIfAll(tsTriggered | tsSentInAlarm);
}

void TTelemetryDevice::EnableAlarm() {
    // Both events end reset, whereas ResetAlarm leaves the cleared event set.
    m_bInAlarm = false;
    if (m_hAlarmEvent) ResetEvent(m_hAlarmEvent.get());
    if (m_hAlarmClearedEvent) ResetEvent(m_hAlarmClearedEvent.get());
    TCriticalLock g(m_csTags);
    for (TTelemetryTag* tag : m_Tags) tag->ClearStateBits(tsTriggered | tsSentInAlarm);
}

void TTelemetryDevice::DisableAlarm() {
    ResetAlarm();
    TCriticalLock g(m_csTags);
    for (TTelemetryTag* tag : m_Tags) tag->ClearStateBits(tsTriggered | tsSentInAlarm);
}

// The process-wide switch, not a per-device setting.
bool TTelemetryDevice::IsAlarmEnabled() { return IsTelemetryAlarmEnabled(); }

// ---- tags ----

void TTelemetryDevice::AddTag(TTelemetryTag* tag) {
    if (!tag) return;
    TCriticalLock g(m_csTags);
    int largest = 0;
    for (TTelemetryTag* t : m_Tags) largest = std::max(largest, t->GetSequence());
    // Numbers run one above the largest in use: with tags 1 and 4, the new tag gets 5, and the
    // first tag gets 1. Gaps left by removals are not filled.
    tag->Sequence = largest + 1;
    m_Tags.Add(tag);
}

void TTelemetryDevice::RemoveTag(TTelemetryTag* tag) {
    TCriticalLock g(m_csTags);
    for (int i = 0; i < m_Tags.GetSize(); ++i) {
        if (m_Tags[i] == tag) {
            // Only the first match is removed.
            m_Tags.RemoveAt(i);
            return;
        }
    }
}

void TTelemetryDevice::SortTags() {
    TCriticalLock g(m_csTags);
    m_Tags.SortTags();
}

// ---- format and schedule ----

TTelemetryDevice::EFormats TTelemetryDevice::GetFormat() {
    return static_cast<EFormats>(Position(siFormats, fmtNone, CString(TxFormat.AsCString())));
}

void TTelemetryDevice::SetFormat(int format) {
    // An out-of-range value is logged and leaves TxFormat unchanged.
    if (format < 0 || format >= fmtNone) {
        Report.Debug(L"%s SetFormat fmt (%d) out of bounds", GetFullName(), format);
        return;
    }
    TxFormat = siFormats.GetAt(format);
}

TTelemetryDevice::EAlarmDataSelection TTelemetryDevice::GetAlarmDataSelection() {
    return static_cast<EAlarmDataSelection>(Position(siAlarmDataSelection, adNone, CString(AlarmData.AsCString())));
}

void TTelemetryDevice::SetAlarmDataSelection(int selection) {
    if (selection < 0 || selection >= adNone) {
        Report.Debug(L"%s SetAlarmDataSelection sel (%d) out of bounds", GetFullName(), selection);
        return;
    }
    AlarmData = siAlarmDataSelection.GetAt(selection);
}

bool TTelemetryDevice::IsFormatInterleaved() { return IsFormatInterleaved(GetFormat()); }

bool TTelemetryDevice::IsFormatInterleaved(int format) {
    // Only Pseudobinary-B and ASCIIColumn write rows across tags.
    return format == fmtPseudobinaryB || format == fmtASCIIColumn;
}

int TTelemetryDevice::Random(int range, bool halfAndSign) {
    if (range <= 0) return 0;
    // The result is in [0, range). With halfAndSign it is halved and given a random sign: range 10
    // and a raw 7 give 3 or -3.
    int r = PlatformRand() % range;
    if (halfAndSign) {
        r /= 2;
        if (PlatformRand() & 1) r = -r;
    }
    return r;
}

TTimeSpan TTelemetryDevice::SettingSpan(const TProperty& p) { return StrToTimeSpan(CString(p.AsCString()).c_str()); }

bool TTelemetryDevice::ListeningWindow(const TTime& now, const TTimeSpan& interval, const TTimeSpan& offset,
                                       const TTimeSpan& duration, TTime& on, TTime& off) {
    // `on` is the next scheduled time. `off` is the end of the window that opened one interval
    // earlier, or, once now is past that, the end of the window at `on`.
    on = NextScheduledTime(now, interval, offset, TTimeSpan(0), TTimeSpan(0));
    off = on - interval + duration;
    if (now > off) off = on + duration;
    // With a duration shorter than the interval, true means now lies inside the previous window.
    // For an hourly interval, 10 minutes and times on the hour: at 12:05, on is 13:00 and off is
    // 12:10, so the result is true. At 12:20, off becomes 13:10, so the result is false.
    return off <= on;
}

TTime TTelemetryDevice::NextDailyMaint(const TTime& last, const TTime& now) {
    constexpr int64_t kDayMs = 86400000;
    const TTime maint = NextScheduledTime(last, TTimeSpan(kDayMs), TTimeSpan(0), TTimeSpan(0), TTimeSpan(0));
    // A daily maintenance time already in the past yields now, so it runs at once.
    return maint < now ? now : maint;
}

void TTelemetryDevice::ReportNextTask(bool nothing, const CString& task, const TTime& at) {
    if (nothing)
        Report.Debug(L"%s nothing to do", GetFullName());
    else
        Report.Debug(L"%s next task %s at %02d:%02d:%02d", GetFullName(), task, at.GetHour(), at.GetMinute(),
                     at.GetSecond());
}

TTime TTelemetryDevice::NextScheduledTxTime(const TTime& t) {
    // Both settings are parsed at every call, so a change applies at the next computation.
    return NextScheduledTime(t, StrToTimeSpan(CString(TxInterval.AsCString())),
                             StrToTimeSpan(CString(TxTime.AsCString())), TTimeSpan(0), TTimeSpan(0));
}

TTime TTelemetryDevice::GetBufferStartTime() {
    // The validity range is computed and then discarded.
    int64_t from = 0;
    int64_t to = 0;
    return GetBufferStartTime(TTime::GetCurrentTime(), from, to);
}

// `from` and `to` give the tick range [from, to) over which the returned start stays the same. For
// an hourly interval, no missed time and now at 12:20, the next time is 13:00, the start is 11:00,
// and the range is [12:00, 13:00), unless the check at its ends finds a different start.
TTime TTelemetryDevice::GetBufferStartTime(const TTime& now, int64_t& from, int64_t& to) {
    const TTimeSpan interval = StrToTimeSpan(CString(TxInterval.AsCString()));
    const TTimeSpan offset = StrToTimeSpan(CString(TxTime.AsCString()));
    const TTime oldest = OldestStoredMissedTxTime();
    const int64_t i = interval.GetTicks();
    // The start at the current time t: the oldest missed transmission (kept within seven days),
    // else the next scheduled one, less two intervals. It never falls as t grows.
    const auto startAt = [&](int64_t t) {
        TTime base = WithinSevenDays(oldest, TTime(t), i);
        if (base.GetTicks() == 0) base = NextScheduledTime(TTime(t), interval, offset, TTimeSpan(0), TTimeSpan(0));
        return base - interval - interval;
    };
    const int64_t n = now.GetTicks();
    const TTime start = startAt(n);

    // The times it holds for: the next transmission stays the same up to itself, and a missed
    // time moved into the last seven days stays where it is for one interval (one left where it
    // is, until it becomes seven days old). Not further than a year either way.
    constexpr __int128 kDay = 86400000;
    constexpr __int128 kReach = 366 * kDay;
    // 128-bit arithmetic keeps now plus or minus a year and the seven-day bounds from overflowing
    // int64.
    __int128 lo = __int128(n) - kReach;
    __int128 hi = __int128(n) + kReach;
    const auto within = [&](__int128 a, __int128 b) {
        lo = std::max(lo, a);
        hi = std::min(hi, b);
    };
    if (i > 0) {
        const __int128 next = NextScheduledTime(now, interval, offset, TTimeSpan(0), TTimeSpan(0)).GetTicks();
        within(next - i, next);
        if (oldest.GetTicks() != 0) {
            const __int128 moved = WithinSevenDays(oldest, now, i).GetTicks();
            // An oldest time that WithinSevenDays left unmoved holds until one tick past seven
            // days after it. A moved time holds for one interval before that point.
            if (moved == oldest.GetTicks())
                within(lo, moved + 7 * kDay + 1);
            else
                within(moved - i + 7 * kDay + 1, moved + 7 * kDay + 1);
        }
    } else {
        // With no positive interval, the start holds only for this instant.
        within(n, __int128(n) + 1);
    }
    // The start only grows with the time, so the same start at both ends is the same throughout;
    // anything else holds for this instant alone.
    if (lo > n || hi <= n || startAt(static_cast<int64_t>(lo)) != start ||
        startAt(static_cast<int64_t>(hi - 1)) != start) {
        lo = n;
        hi = __int128(n) + 1;
    }
    from = static_cast<int64_t>(lo);
    // The upper end is capped to fit int64.
    to = static_cast<int64_t>(std::min<__int128>(hi, INT64_MAX));
    return start;
}

bool TTelemetryDevice::AllContentIs(ETxContent content) {
    TCriticalLock g(m_csTags);
    for (TTelemetryTag* tag : m_Tags) {
        const ETxContent c = tag->GetDataContent();
        // Excluded tags are ignored, so a device with no tags, or only excluded ones, gives true.
        if (c != TxContentExclude && c != content) return false;
    }
    return true;
}

// ---- messages ----

bool TTelemetryDevice::Unrecognized(TData& message) {
    // The message carries this text, and false reports the failure.
    message = "unrecognized format";
    Report.Debug(L"%s unrecognized format", GetFullName());
    return false;
}

namespace {

// A writer the table does not have yet formats nothing.
template <class W, class... A>
bool Write(TTelemetryDevice& device, W writer, TData& message, A&&... args) {
    // A null table entry empties the message and returns false, so the caller's fallbacks then
    // apply.
    if (!writer) {
        Report.Debug(L"%s has no writer for format %s", device.GetFullName(), CString(device.TxFormat.AsCString()));
        message.Empty();
        return false;
    }
    return writer(message, std::forward<A>(args)...);
}

}  // namespace

bool TTelemetryDevice::FormatAllSensors(TData& message, int group, const TTime& time) {
    Report.Debug(L"%s formatting all sensors, group %d", GetFullName(), group);
    TCriticalLock g(m_csTags);
    // Tags are sorted under the lock before any writer runs, so every format sees them in SortTags
    // order.
    SortTags();
    const TTelemetryWriters& w = g_TelemetryWriters;
    TTelemetryTags& tags = m_Tags;
    switch (GetFormat()) {
        // Pseudobinary-B and ASCIIColumn take the device's NumVals as their row count, while the
        // other formats use each tag's own count.
        case fmtPseudobinaryB: return Write(*this, w.FormatPseudoBinaryB, message, tags, group, GetNumVals(), time);
        case fmtPseudobinaryBNonInt: return Write(*this, w.FormatPseudoBinaryBNonInt, message, tags, group, time);
        case fmtPseudobinaryC: return Write(*this, w.FormatPseudoBinaryC, message, tags, group, time);
        case fmtPseudobinaryD: return Write(*this, w.FormatPseudoBinaryD, message, tags, group, time);
        case fmtSHEF: return Write(*this, w.FormatSHEF, message, tags, false, time);
        case fmtSHEFFIX: return Write(*this, w.FormatSHEF, message, tags, true, time);
        case fmtNIFC: return Write(*this, w.BuildFireWXMsg, message, tags, false, time);
        case fmtNFDRS: return Write(*this, w.BuildFireWXMsg, message, tags, true, time);
        case fmtHandar: return Write(*this, w.FormatHandar, message, tags, time);
        case fmtBXP:
            // For BXP, the group carries the opcode. Alarm mode is off, so the select and mark
            // bits have no effect here.
            return Write(*this, w.FormatBXP, message, static_cast<TProtoOpcode>(group), tags, time, false,
                         uint32_t(tsTriggered), uint32_t(tsSentInAlarm));
        case fmtText: return Write(*this, w.FormatText, message, tags, time);
        case fmtASCIIColumn: return Write(*this, w.FormatASCIIColumn, message, tags, GetNumVals(), time);
        case fmtCSV: return Write(*this, w.FormatCSV, message, tags, time);
        default: return Unrecognized(message);
    }
}

bool TTelemetryDevice::FormatAlarmTriggers(TData& message, int group, uint32_t select, uint32_t mark) {
    Report.Debug(L"%s formatting sensors in alarm, group %d", GetFullName(), group);
    TCriticalLock g(m_csTags);
    SortTags();
    const TTelemetryWriters& w = g_TelemetryWriters;
    TTelemetryTags& tags = m_Tags;
    switch (GetFormat()) {
        case fmtPseudobinaryB:
        case fmtPseudobinaryBNonInt:
            // Both B variants use the interleaved writer over all sensors at the current time,
            // with no selection or marking.
            return Write(*this, w.FormatPseudoBinaryB, message, tags, group, GetNumVals(), TTime::GetCurrentTime());
        case fmtPseudobinaryC: return Write(*this, w.FormatPseudoBinaryCAlarmTriggers, message, tags, group, select, mark);
        case fmtPseudobinaryD: return Write(*this, w.FormatPseudoBinaryDAlarmTriggers, message, tags, group, select, mark);
        case fmtSHEF: return Write(*this, w.FormatSHEFAlarmTriggers, message, tags, false, select, mark);
        case fmtSHEFFIX: return Write(*this, w.FormatSHEFAlarmTriggers, message, tags, true, select, mark);
        // NIFC and NFDRS have no trigger variant, so they write every tag at the current time.
        case fmtNIFC: return Write(*this, w.BuildFireWXMsg, message, tags, false, TTime::GetCurrentTime());
        case fmtNFDRS: return Write(*this, w.BuildFireWXMsg, message, tags, true, TTime::GetCurrentTime());
        case fmtHandar: return Write(*this, w.FormatHandarAlarmTriggers, message, tags, select, mark);
        case fmtBXP: return Write(*this, w.FormatBXPAlarmTriggers, message, tags, select, mark);
        case fmtText: return Write(*this, w.FormatTextAlarmTriggers, message, tags, select, mark);
        case fmtASCIIColumn: return Write(*this, w.FormatASCIIColumnAlarmTriggers, message, tags, select, mark);
        case fmtCSV: return Write(*this, w.FormatCSVAlarmTriggers, message, tags, select, mark);
        default: return Unrecognized(message);
    }
}

void TTelemetryDevice::CallBasicHook(bool& result, LPCTSTR kind, TData& message) {
    // The hook is loaded once, so the test and the call use the same pointer even if another
    // thread changes it.
    const TPerformBasicFormat hook = g_PerformBasicFormat.load();
    // The result is passed by address, so whatever the hook leaves in it is what the caller
    // returns.
    if (hook) hook(&result, GetName(), CString(kind), message, Port.AsInteger(), 0);
}

bool TTelemetryDevice::FormatSelfTimed(TData& message, const TTime& time, int group) {
    const bool bxp = GetFormat() == fmtBXP;
    // For BXP, the group argument is replaced: Curdata when every included tag sends its last
    // value, otherwise TimeTag.
    if (bxp) group = AllContentIs(TxContentLast) ? int(TProtoOpcode::Curdata) : int(TProtoOpcode::TimeTag);
    bool result = FormatAllSensors(message, group, time);
    // Only a non-BXP message that comes back empty becomes "no data". A BXP message keeps what its
    // writer produced.
    if (message.IsEmpty() && !bxp) message = "no data";
    CallBasicHook(result, L"SELFTIMED", message);
    return result;
}

bool TTelemetryDevice::FormatAlarm(TData& message, const TTime& time, uint32_t select, uint32_t mark) {
    // Non-BXP formats get group 2.
    const int group = GetFormat() == fmtBXP ? int(TProtoOpcode::Alarm) : 2;
    bool result;
    // Only an exact AllSensors text sends every sensor. Any other text, including text not in the
    // list, sends the triggered sensors.
    if (CString(AlarmData.AsCString()) == siAlarmDataSelection.GetAt(adAllSensors))
        result = FormatAllSensors(message, group, time);
    else
        result = FormatAlarmTriggers(message, group, select, mark);
    // An empty message becomes a placeholder naming the direction of the last SignalAlarm.
    if (message.IsEmpty()) message = m_bEnteringAlarm ? "entering alarm" : "exiting alarm";
    CallBasicHook(result, L"ALARM", message);
    return result;
}

// Formats like a self-timed message at the current time, but the Basic hook is not called.
bool TTelemetryDevice::FormatForcedTx(TData& message) {
    int group = int(TProtoOpcode::Curdata);
    const bool bxp = GetFormat() == fmtBXP;
    if (bxp) group = AllContentIs(TxContentLast) ? int(TProtoOpcode::Curdata) : int(TProtoOpcode::TimeTag);
    const bool result = FormatAllSensors(message, group, TTime::GetCurrentTime());
    if (message.IsEmpty() && !bxp) message = "no data";
    return result;
}

bool TTelemetryDevice::WaitForRecStop(DWORD ms) {
    // After the base wait, the flag is polled every 10 ms. The limit `ms` counts from here, and
    // INFINITE never gives up. Unsigned subtraction keeps the elapsed time right across a
    // tick-count wrap.
    TComsDevice::WaitForRecStop(ms);
    const DWORD start = GetTickCount();
    while (m_bRecordingActive) {
        if (ms != INFINITE && GetTickCount() - start >= ms) {
            Report.Debug(L"%s: Aborting WaitForRecStop()", GetFullName());
            break;
        }
        Sleep(10);
    }
    return !m_bRecordingActive;
}
