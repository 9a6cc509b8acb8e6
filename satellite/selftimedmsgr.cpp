/*
 * Runs a transmitter's scheduled transmissions: it holds the schedule settings, uploads them, and
 * on its own thread waits for each window, then formats and inserts the message. Run seeds the
 * random generator and checks the tags' sequences, logging any problems and carrying on. It then
 * sorts the tags by Sequence and loops WaitForNext, FormatAndSend and WaitForTransmission until
 * the stop event is set. WaitForNext asks the transmitter how long until the window stops taking
 * data, and for its present time, and sleeps until 20 s before that close. The tag list is shared
 * with tags that join and leave from other threads, and a recursive mutex guards it.
 */
#include "satellite/selftimedmsgr.h"

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "base/services/locks.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "base/values/ttime.h"
#include "platform/kernel/sync.h"
#include "satellite/corvane.h"
#include "satellite/corvanelists.h"
#include "satellite/internal/messengerhelpers.h"
#include "satellite/selftimedtag.h"
#include "setup/selection.h"

namespace {

// The rate code of each self-timed type: first generation, and models 2 and 3.
constexpr uint16_t kTypeCodes[13][2] = {{100, 100},   {300, 301},   {1200, 1201}, {101, 101}, {4800, 4800},
                                        {102, 102},   {103, 103},   {400, 400},   {401, 401}, {402, 402},
                                        {303, 303},   {4801, 4801}, {304, 304}};
// Positions in the type list that IsInsat compares against.
constexpr int kInsat = 4;
constexpr int kInsatTdma = 11;
// One minute: the pause before asking the transmitter again, and after a clock synchronisation.
constexpr DWORD kRetryWait = 60000;
// The message goes in this long before the transmitter stops taking data for the window.
constexpr int64_t kInsertAhead = 20000;

// Hours are not wrapped at 24; e.g. 3725 gives 1, 2 and 5.
void SplitSeconds(int64_t seconds, int& h, int& m, int& s) {
    h = static_cast<int>(seconds / 3600);
    m = static_cast<int>(seconds / 60 % 60);
    s = static_cast<int>(seconds % 60);
}

}  // namespace

// Each property gets its default and its setup name, then is registered with its display meta and,
// for some, the list of allowed choices.
TSelfTimedMsgr::TSelfTimedMsgr(TCorvane* transmitter) : m_pCorvane(transmitter) {
    Enabled.Init(false, L"Enabled");
    Time.Init(L"00:00:00", L"Time", TProperty::metaTimeSpan);
    Interval.Init(L"01:00:00", L"Interval", TProperty::metaTimeSpan);
    Channel.Init(151, L"Channel");
    CenterWindow.Init(true, L"CenterWindow");
    WindowLength.Init(L"00:00:10", L"WindowLength", TProperty::metaTimeSpan);
    Type.Init(L"GOES 300", L"Type");
    Format.Init(L"SHEF", L"Format");
    NumVals.Init(8, L"NumVals");
    AppendLatLon.Init(false, L"AppendLatLon");
    AppendBattery.Init(false, L"AppendBattery");
    EnableSatID2.Init(false, L"EnableSatID2");
    SatID2.Init(L"00000000", L"SatID2", TProperty::metaHex);
    SCDChannel.Init(1, L"SCDChannel");
    AddProperty(Enabled, TProperty::metaYesNo);
    AddProperty(Time, TProperty::metaTimeSpan, &g_siTimes);
    AddProperty(Interval, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(Channel, TProperty::metaDefault);
    AddProperty(CenterWindow, TProperty::metaYesNo);
    AddProperty(WindowLength, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(Type, TProperty::metaDefault, &g_siSelfTimedTypes);
    AddProperty(Format, TProperty::metaDefault, &g_siSelfTimedFormats);
    AddProperty(NumVals, TProperty::metaDefault);
    AddProperty(AppendLatLon, TProperty::metaYesNo);
    AddProperty(AppendBattery, TProperty::metaYesNo);
    AddProperty(EnableSatID2, TProperty::metaYesNo);
    AddProperty(SatID2, TProperty::metaHex);
    AddProperty(SCDChannel, TProperty::metaDefault);
}

// The thread is stopped here, before the members it uses are destroyed.
TSelfTimedMsgr::~TSelfTimedMsgr() { m_Thread.Stop(); }

void TSelfTimedMsgr::AfterReadSetup() {
    messenger::RewriteLegacyType(Type, true);
}

bool TSelfTimedMsgr::Start() {
    return m_Thread.Start([this] { Run(); });
}

bool TSelfTimedMsgr::Stop() { return m_Thread.Stop(); }

bool TSelfTimedMsgr::IsRunning() { return m_Thread.IsRunning(); }

void TSelfTimedMsgr::Run() {
    // Seeds with the low 32 bits of the current time's ticks.
    PlatformSrand(static_cast<unsigned int>(TTime::GetCurrentTime().GetTicks() & 0xFFFFFFFF));
    Report.Debug(L"Self-timed messenger thread starting");
    std::vector<CString> messages;
    // Sequence problems only produce warnings; the thread still runs.
    if (!ValidateSequences(messages))
        for (const CString& m : messages) Report.Warning(L"%s", m);
    // Sorted once per thread start; AddTag appends, so tags added while the thread runs stay at
    // the end until the next start.
    SortTags();
    while (WaitForSingleObject(GetStopEvent(), 0) != WAIT_OBJECT_0) {
        // A false return goes back to the while test, which ends the loop once stop is set and
        // otherwise measures again.
        if (!WaitForNext()) continue;
        // A failed message is logged; the transmission's wait and the clock follow all the same.
        FormatAndSend();
        WaitForTransmission();
    }
    Report.Debug(L"Self-timed messenger thread exiting");
}

// A linear match against the format list; a mismatch is logged and treated as position 0.
int TSelfTimedMsgr::GetFormat() {
    const CString text = Format.AsCString();
    for (int i = 0; i < g_siSelfTimedFormats.GetCount(); ++i)
        if (text == g_siSelfTimedFormats.GetAt(i)) return i;
    Report.Debug(L"Bad self timed format in setup! Defaulting...");
    return 0;
}

void TSelfTimedMsgr::SetFormat(int index) {
    if (index < 0 || index >= g_siSelfTimedFormats.GetCount()) {
        Report.Debug(L"SetFormat fmt (%d) out of bounds", index);
        return;
    }
    Format = g_siSelfTimedFormats.GetAt(index);
}

int TSelfTimedMsgr::GetSatType() {
    const CString text = Type.AsCString();
    for (int i = 0; i < g_siSelfTimedTypes.GetCount(); ++i)
        if (text == GetSelfTimedTypeAt(i)) return i;
    Report.Debug(L"Bad self timed sat type in setup! Defaulting...");
    return 1;
}

uint16_t TSelfTimedMsgr::GetTypeCode() { return GetTypeCode(CString(Type.AsCString())); }

uint16_t TSelfTimedMsgr::GetTypeCode(const CString& text) {
    // Without a transmitter, the first-generation column is used.
    const bool v2 = m_pCorvane && m_pCorvane->IsV2();
    // The i < 13 bound keeps the lookup inside kTypeCodes. Example: position 1 gives 300 on a
    // first-generation transmitter and 301 on model 2 or 3.
    for (int i = 0; i < g_siSelfTimedTypes.GetCount() && i < 13; ++i)
        if (text == GetSelfTimedTypeAt(i)) return kTypeCodes[i][v2 ? 1 : 0];
    Report.Debug(L"Unknown satellite type %s. Returning 300 G13+", text);
    // An unmatched text returns 301 whatever the transmitter's generation.
    return 301;
}

bool TSelfTimedMsgr::IsNumValsShared() { return Format == L"Bin Int" || Format == L"ASCII Column"; }

bool TSelfTimedMsgr::IsInsat() {
    const CString text = Type.AsCString();
    return text == GetSelfTimedTypeAt(kInsat) || text == GetSelfTimedTypeAt(kInsatTdma);
}

// Settings go up in a fixed order through one Uploader, and the first failed request returns
// false, so the later settings are not sent.
bool TSelfTimedMsgr::SendSettings() {
    if (!m_pCorvane) return false;
    messenger::Uploader up(*m_pCorvane);
    if (!up.Short(eOPCODE_SET_SCHED_CHANNEL, static_cast<uint16_t>(Channel.AsInteger()))) return false;
    // Time, Interval and WindowLength go in whole seconds; e.g. "01:00:00" is 3600000 ms and is
    // sent as 3600.
    if (!up.Span(eOPCODE_SET_SCHED_OFFSET, StrToMS(Time.AsCString().GetString()) / 1000)) return false;
    if (!up.Span(eOPCODE_SET_SCHED_INTERVAL, StrToMS(Interval.AsCString().GetString()) / 1000)) return false;
    if (!up.Short(eOPCODE_SET_SCHED_BAUD_RATE, GetTypeCode())) return false;
    if (!up.Span(eOPCODE_SET_SCHED_WINDOW, StrToMS(WindowLength.AsCString().GetString()) / 1000)) return false;
    if (!up.Byte(eOPCODE_SET_ENABLE_SCHED_WINDOW_CENTERING, CenterWindow ? 1 : 0)) return false;
    if (!up.Byte(eOPCODE_SET_SCHED_APPEND_QUALITY, AppendBattery ? 1 : 0)) return false;
    if (!up.Byte(eOPCODE_SET_SCHED_APPEND_LAT_LON, AppendLatLon ? 1 : 0)) return false;
    // The second ID is taken from SatID2 only for an INSAT type with EnableSatID2 on; otherwise
    // "FFFFFFFF" is sent. The text is parsed as base 16.
    const CString secondId = EnableSatID2 && IsInsat() ? SatID2.AsCString() : CString(L"FFFFFFFF");
    if (!up.Long(eOPCODE_SET_INSAT_2ND_ID, static_cast<uint32_t>(std::wcstoul(secondId.GetString(), nullptr, 16))))
        return false;
    // The second channel is sent only for the ARGOS/SCD type.
    if (Type == L"ARGOS/SCD" &&
        !up.Short(eOPCODE_SET_SCHED_SECOND_CHANNEL, static_cast<uint16_t>(SCDChannel.AsInteger())))
        return false;
    // Output power is set only on V2 transmitters, using the power the transmitter gives for this
    // type.
    if (m_pCorvane->IsV2() && !up.Power(m_pCorvane->GetOutputPower(Type.AsCString()))) return false;
    const int format = GetFormat();
    // Only formats 0 to 3 set the data format mode: 0 and 1 send 0, and 2 and 3 send 2.
    if (format <= 3 && !up.Byte(eOPCODE_SET_SCHED_DATA_FORMAT_MODE, format <= 1 ? 0 : 2)) return false;
    return true;
}

TTime TSelfTimedMsgr::GetScheduledTime(const TTime& ref) {
    // While the front panel formats a preview, the message is dated now rather than at the next
    // window.
    if (m_bDisplay) return TTime::GetCurrentTime();
    return NextScheduledTime(ref, StrToTimeSpan(Interval.AsCString().GetString()),
                             StrToTimeSpan(Time.AsCString().GetString()), TTimeSpan(0), TTimeSpan(0));
}

bool TSelfTimedMsgr::WaitForNext() {
    TRTCChange rtc;
    // Every wait in this method ends on either the stop event (result 0) or a change of the
    // station clock (result 1).
    const HANDLE both[2] = {GetStopEvent(), rtc.GetHandle()};
    // The interval in seconds; a close further away than this is not accepted.
    const int64_t interval = StrToMS(Interval.AsCString().GetString()) / 1000;
    for (;;) {
        CPacket request, reply;
        request.SetOpcode(eOPCODE_GET_SCHED_TIME_TILL_DATA_IS_ACCEPTED);
        // A failed send returns false, and Run loops back to ask again at once.
        if (!m_pCorvane->Send(request, reply, true)) return false;
        const TTime close = reply.GetTime();
        request.SetOpcode(eOPCODE_GET_PRESENT_TIME);
        reply.Clear();
        if (!m_pCorvane->Send(request, reply, true)) return false;
        const TTime now = reply.GetTime();
        // A reply without the seven time bytes is a failed request.
        if (close.GetTicks() == 0 || now.GetTicks() == 0) return false;
        // d is the time in ms until the window stops taking data; e.g. a close 1000 s after now
        // gives d = 1000000 and s = 1000.
        const int64_t d = close.GetTicks() - now.GetTicks();
        const int64_t s = d / 1000;
        int h, m, sec;
        // Accepted only from 21 s up to one second below the interval; with Interval 01:00:00, s =
        // 20 or s = 3600 waits a minute and asks again.
        if (s > 20 && s < interval) {
            SplitSeconds(s, h, m, sec);
            Report.Debug(L"ST WaitForNext: Corvane reported window closes in %d hours, %d minutes, %d seconds.", h, m, sec);
        } else {
            // Too close, past, or further than one interval: ask again after a minute.
            Report.Debug(L"ST WaitForNext: Waiting for valid time...");
            const DWORD r = WaitForMultipleObjects(2, both, FALSE, kRetryWait);
            if (r == WAIT_OBJECT_0) {
                Report.Debug(L"ST WaitForNext: Received stop signal.");
                return false;
            }
            if (r == WAIT_OBJECT_0 + 1) {
                Report.Debug(L"ST WaitForNext: Rescheduling due to RTC change.");
                return false;
            }
            continue;
        }
        // With more than 10 minutes to spare and the transmitter's clock not synchronised, the
        // clock is synchronised and a minute passes (or stop ends it); then false makes Run
        // measure again.
        if (s > 600 && !m_pCorvane->IsTimeSynchronized()) {
            m_pCorvane->SynchronizeClock();
            if (WaitForSingleObject(GetStopEvent(), kRetryWait) == WAIT_OBJECT_0)
                Report.Debug(L"ST WaitForNext: Received stop signal.");
            return false;
        }
        // Since s is over 20, w is at least 1000 ms; e.g. d = 1000000 gives w = 980000, which is
        // 16 minutes 20 seconds.
        const int64_t w = d - kInsertAhead;
        SplitSeconds(w / 1000, h, m, sec);
        Report.Debug(L"ST WaitForNext: Next insertion in %d hours, %d minutes, %d seconds, %d milliseconds.", h, m, sec,
                     static_cast<int>(w % 1000));
        const DWORD r = WaitForMultipleObjects(2, both, FALSE, static_cast<DWORD>(w));
        // Only a wait that runs its full length returns true.
        if (r == WAIT_TIMEOUT) return true;
        if (r == WAIT_OBJECT_0)
            Report.Debug(L"ST WaitForNext: Received stop signal.");
        else
            Report.Debug(L"ST WaitForNext: Rescheduling due to RTC change.");
        return false;
    }
}

void TSelfTimedMsgr::WaitForTransmission() {
    // Fixed waits: 620 s for INSAT types and 80 s otherwise; the log shows hours wrapped at 24.
    const int64_t wait = IsInsat() ? 620000 : 80000;
    int h, m, s;
    SplitSeconds(wait / 1000, h, m, s);
    Report.Debug(L"Waiting for self-timed tx to complete: %d hours, %d minutes, %d seconds.", h % 24, m, s);
    // A stop ends the wait without syncing; only a full wait synchronises the clock.
    if (WaitForSingleObject(GetStopEvent(), static_cast<DWORD>(wait / 1000 * 1000)) == WAIT_TIMEOUT)
        m_pCorvane->SynchronizeClock();
}

bool TSelfTimedMsgr::TransmitNow(const CString& text) {
    if (!m_pCorvane) return false;
    // With InitCorvane on, the common settings and the self-timed settings are uploaded first;
    // either failing ends the test.
    if (m_pCorvane->InitCorvane && (!m_pCorvane->SendCommonSettings() || !SendSettings())) return false;
    CPacket request, reply;
    request.SetOpcode(eOPCODE_SET_SCHED_SKIP_NEXT_GPS_SYNC);
    if (!m_pCorvane->Send(request, reply, false)) return false;
    // The insert's own result does not count: the test transmission's answer says it all.
    m_pCorvane->Insert(text, TCorvane::eSelfTimedThread, false);
    request.SetOpcode(eOPCODE_SCHED_TEST_TX);
    reply.Clear();
    return m_pCorvane->Send(request, reply, false);
}

// ---- tags ----

void TSelfTimedMsgr::AddTag(TSelfTimedTag* tag) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    // Starting at 0 means an empty list gives Sequence 1, and the new Sequence is never below 1.
    int highest = 0;
    for (TSelfTimedTag* t : m_Tags) highest = std::max(highest, t->GetSequence());
    tag->SetSequence(highest + 1);
    m_Tags.push_back(tag);
}

void TSelfTimedMsgr::RemoveTag(TSelfTimedTag* tag) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    // Only the first occurrence is removed; a tag that is not listed is ignored.
    auto it = std::find(m_Tags.begin(), m_Tags.end(), tag);
    if (it != m_Tags.end()) m_Tags.erase(it);
}

int TSelfTimedMsgr::FindTag(const CString& label) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    for (size_t i = 0; i < m_Tags.size(); ++i)
        if (m_Tags[i]->GetLabel().CompareNoCase(label) == 0) return static_cast<int>(i);
    return -1;
}

int TSelfTimedMsgr::GetTagCount() {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    return static_cast<int>(m_Tags.size());
}

TSelfTimedTag* TSelfTimedMsgr::GetTag(int index) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    // An index out of range gives nullptr.
    return index >= 0 && index < static_cast<int>(m_Tags.size()) ? m_Tags[static_cast<size_t>(index)] : nullptr;
}

void TSelfTimedMsgr::SortTags() {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    // stable_sort keeps equal sequences in the order they were added.
    std::stable_sort(m_Tags.begin(), m_Tags.end(),
                     [](TSelfTimedTag* a, TSelfTimedTag* b) { return a->GetSequence() < b->GetSequence(); });
}

bool TSelfTimedMsgr::ValidateSequences(std::vector<CString>& messages) {
    const bool insat = IsInsat();
    const int format = GetFormat();
    // NIFC and NFDRS place values by label; INSAT ignores the format and packs by Sequence.
    if (!insat && (format == 4 || format == 5)) return true;
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    bool ok = true;
    // The header channels of INSAT go by label.
    auto counts = [insat](TSelfTimedTag* tag) { return insat ? IsInsatDataTag(tag) : tag->IsEnabled(); };
    // Only INSAT reports sequences of zero or below; every such tag is listed, and the overlap
    // test still runs.
    if (insat)
        for (TSelfTimedTag* tag : m_Tags)
            if (counts(tag) && tag->GetSequence() <= 0) {
                CString m;
                m.Format(L"%s: SelfTimed sequence %d is never sent", tag->GetLabel(), tag->GetSequence());
                messages.push_back(m);
                ok = false;
            }
    // Pairwise comparison of counted tags. The first shared Sequence adds one message and returns
    // false, so later overlaps go unreported; e.g. sequences 1, 2, 2 fail at the pair of 2s.
    for (size_t i = 0; i < m_Tags.size(); ++i) {
        if (!counts(m_Tags[i])) continue;
        for (size_t j = i + 1; j < m_Tags.size(); ++j) {
            if (counts(m_Tags[j]) && m_Tags[j]->GetSequence() == m_Tags[i]->GetSequence()) {
                messages.push_back(L"SelfTimed sequences overlap");
                return false;
            }
        }
    }
    return ok;
}
