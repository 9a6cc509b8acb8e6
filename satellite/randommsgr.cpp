/*
 * Runs the random-transmission messenger of one transmitter. Its thread waits out a rate interval
 * with a random spread, then formats the tags' values, inserts them and asks the transmitter to
 * send them. An alarm from a tag can cut the wait short. m_TimesLock guards the last and next
 * times, which both the thread and callers read. m_TagsLock guards the tag list, which the tags
 * change from their own threads. The burst flag and burst count are atomics that the tags set, the
 * thread reads, and Send advances.
 */
#include "satellite/randommsgr.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/values/sixbit.h"
#include "base/values/timetext.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "satellite/randomtag.h"

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "platform/kernel/sync.h"
#include "satellite/corvane.h"
#include "satellite/corvanelists.h"
#include "satellite/internal/messengerhelpers.h"
#include "setup/selection.h"

namespace {

// The rate code of each random type: first generation, and models 2 and 3.
constexpr uint16_t kTypeCodes[8][2] = {{100, 100}, {300, 301}, {1200, 1201}, {101, 101},
                                       {102, 102}, {103, 103}, {303, 303},   {304, 304}};

}  // namespace

// The alarm event is manual-reset and starts unsignalled, so WaitForNext must reset it after each
// wake.
TRandomMsgr::TRandomMsgr(TCorvane* transmitter)
    : m_pCorvane(transmitter), m_hAlarmEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {
    Enabled.Init(false, L"Enabled");
    NormalRate.Init(L"12:00:00", L"NormalRate", TProperty::metaTimeSpan);
    AlarmRate.Init(L"01:00:00", L"AlarmRate", TProperty::metaTimeSpan);
    BurstRate.Init(L"00:01:00", L"BurstRate", TProperty::metaTimeSpan);
    NumAttempts.Init(3, L"NumAttempts");
    Channel.Init(151, L"Channel");
    Type.Init(L"GOES 300", L"Type");
    Format.Init(L"Bin Int", L"Format");
    NumVals.Init(1, L"NumVals");
    GroupLabel.Init(L"B2", L"GroupLabel");
    AppendLatLon.Init(false, L"AppendLatLon");
    AddProperty(Enabled, TProperty::metaYesNo);
    AddProperty(NormalRate, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(AlarmRate, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(BurstRate, TProperty::metaTimeSpan, &g_siIntervals);
    AddProperty(NumAttempts, TProperty::metaDefault);
    AddProperty(Channel, TProperty::metaDefault);
    AddProperty(Type, TProperty::metaDefault, &g_siRandomTypes);
    AddProperty(Format, TProperty::metaDefault, &g_siRandomFormats);
    AddProperty(NumVals, TProperty::metaDefault);
    AddProperty(GroupLabel, TProperty::metaDefault);
    AddProperty(AppendLatLon, TProperty::metaYesNo);
}

// Stops the thread before the members it uses are destroyed.
TRandomMsgr::~TRandomMsgr() { m_Thread.Stop(); }

void TRandomMsgr::AfterReadSetup() { messenger::RewriteLegacyType(Type, false); }

bool TRandomMsgr::Start() {
    return m_Thread.Start([this] { Run(); });
}

bool TRandomMsgr::Stop() { return m_Thread.Stop(); }

bool TRandomMsgr::IsRunning() { return m_Thread.IsRunning(); }

void TRandomMsgr::Run() {
    // Seeds the generator with the low 32 bits of the current ticks, so each run draws different
    // spreads and delays.
    PlatformSrand(static_cast<unsigned int>(TTime::GetCurrentTime().GetTicks() & 0xFFFFFFFF));
    Report.Debug(L"Random messenger thread starting");
    // The burst state is cleared directly rather than through ResetAlarm, so a thread restart
    // always begins at NormalRate.
    m_bBurst = false;
    m_nBurstCount = 0;
    {
        std::lock_guard<std::mutex> g(m_TimesLock);
        // Making both times "now" means the first interval counts from the thread's start.
        m_LastTx = m_NextTx = TTime::GetCurrentTime();
    }
    // Sorting happens only here, so a tag added while the thread runs keeps its place at the end
    // until the next start.
    SortTags();
    // The stop event is polled with no wait; the blocking happens inside WaitForNext.
    while (WaitForSingleObject(GetStopEvent(), 0) != WAIT_OBJECT_0)
        if (WaitForNext()) Send();
    Report.Debug(L"Random messenger thread exiting");
}

TTime TRandomMsgr::GetLastTx() {
    std::lock_guard<std::mutex> g(m_TimesLock);
    return m_LastTx;
}

TTime TRandomMsgr::GetNextTx() {
    std::lock_guard<std::mutex> g(m_TimesLock);
    return m_NextTx;
}

void TRandomMsgr::SignalAlarm() {
    bool clear = false;
    // Only the false-to-true change sets the event, so repeated alarms during a burst do not
    // restart the alarm delay.
    if (m_bBurst.compare_exchange_strong(clear, true)) SetEvent(m_hAlarmEvent.get());
}

void TRandomMsgr::ResetAlarm() {
    bool set = true;
    // Only the true-to-false change zeroes the count, so the next alarm starts a fresh burst.
    if (m_bBurst.compare_exchange_strong(set, false)) m_nBurstCount = 0;
}

int TRandomMsgr::DrawSpread() {
    const int r1 = PlatformRand();
    const int r2 = PlatformRand();
    // r1 % 120 gives 0 to 119, and halving it gives 0 to 59; r2's low bit picks the sign. For
    // example, r1 = 75 gives 37, and an odd r2 makes it -37.
    const int spread = (r1 % 120) / 2;
    return r2 % 2 != 0 ? -spread : spread;
}

int TRandomMsgr::DrawCatchUp() { return PlatformRand() % 60; }

// At most 32.767 s: the generator's range is below the 60 s of the modulus.
DWORD TRandomMsgr::DrawAlarmDelay() { return static_cast<DWORD>(PlatformRand() % 60000); }

bool TRandomMsgr::WaitForNext() {
    bool anyTrigger = false;
    {
        std::lock_guard<std::recursive_mutex> g(m_TagsLock);
        // Without a trigger tag no alarm can start a burst, so the thread only warns and waits on
        // the events without a time-out.
        for (TRandomTag* tag : m_Tags) anyTrigger = anyTrigger || tag->IsTrigger();
    }
    DWORD wait = INFINITE;
    if (!anyTrigger) {
        Report.Warning(L"Random txs enabled, but no triggers defined");
    } else {
        // While in a burst, the first NumAttempts sends use BurstRate and the later ones use
        // AlarmRate. With NumAttempts 3, counts 0, 1 and 2 pick BurstRate and count 3 picks
        // AlarmRate.
        const TProperty& rate = m_bBurst ? (m_nBurstCount < NumAttempts.AsInteger() ? BurstRate : AlarmRate) : NormalRate;
        const int64_t rateMs = StrToMS(rate.AsCString().GetString());
        // A zero or unparsable interval leaves the wait INFINITE, so only a stop or an alarm ends
        // it.
        if (rateMs <= 0) {
            Report.Debug(L"RT WaitForNext: no tx, since selected interval 0");
        } else {
            const int spread = DrawSpread();
            const TTime now = TTime::GetCurrentTime();
            std::lock_guard<std::mutex> g(m_TimesLock);
            // The next time counts from the last successful send, not from now. For example,
            // NormalRate 12:00:00 is 43,200,000 ms; with a spread of -20 the next time is the last
            // time plus 43,180,000 ms.
            m_NextTx = TTime(m_LastTx.GetTicks() + rateMs + spread * 1000LL);
            // A time already past, for example after failed sends or a long alarm burst, is moved
            // 0 to 59 s ahead instead of being sent at once.
            if (m_NextTx <= now) m_NextTx = TTime(now.GetTicks() + DrawCatchUp() * 1000LL);
            // Whole seconds truncate the wait, so the wait can end up to 999 ms before m_NextTx.
            const int64_t seconds = (m_NextTx.GetTicks() - now.GetTicks()) / 1000;
            Report.Debug(L"RT WaitForNext: Tx in %d secs.", static_cast<int>(seconds));
            wait = static_cast<DWORD>(seconds * 1000);
        }
    }
    const HANDLE events[2] = {GetStopEvent(), m_hAlarmEvent.get()};
    for (;;) {
        const DWORD r = WaitForMultipleObjects(2, events, FALSE, wait);
        if (r == WAIT_TIMEOUT) return true;
        if (r == WAIT_OBJECT_0) {
            Report.Debug(L"RT WaitForNext: Received stop signal.");
            return false;
        }
        // Any result other than a time-out or the stop event is taken as the alarm. The wait
        // restarts with the random alarm delay, and the loop runs again rather than sending at
        // once.
        wait = DrawAlarmDelay();
        Report.Debug(L"RT WaitForNext: Alarm interrupt! tx in %d seconds.", static_cast<int>(wait / 1000));
        // The event is manual-reset and would otherwise end every later wait immediately.
        ResetEvent(m_hAlarmEvent.get());
        std::lock_guard<std::mutex> g(m_TimesLock);
        m_NextTx = TTime(TTime::GetCurrentTime().GetTicks() + wait);
    }
}

// Stops at the first failed step. m_LastTx and the burst count change only after the transmitter
// accepted the send command, so a failure leaves the next interval based on the previous success.
bool TRandomMsgr::Send() {
    Report.Debug(L"Formatting and sending random tx data.");
    CString text;
    if (!FormatMessage(text)) {
        Report.Warning(L"Failed formatting random tx data.");
        return false;
    }
    if (!m_pCorvane->Insert(text, TCorvane::eRandomThread, true)) {
        Report.Warning(L"Failed sending random tx data to Corvane.");
        return false;
    }
    CPacket request, reply;
    request.SetOpcode(eOPCODE_SET_ENABLE_RANDOM_TX);
    request.SetByte(1);
    if (!m_pCorvane->Send(request, reply, true)) {
        Report.Warning(L"Failed sending random tx command to Corvane.");
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_TimesLock);
        m_LastTx = TTime::GetCurrentTime();
    }
    // The count stops at NumAttempts; from then on WaitForNext picks AlarmRate until ResetAlarm
    // clears the burst.
    if (m_bBurst && m_nBurstCount < NumAttempts.AsInteger()) ++m_nBurstCount;
    return true;
}

// Fills text with a placeholder, not the message, when formatting fails or yields nothing, and
// then returns false.
bool TRandomMsgr::BuildMessageText(CString& text) {
    CString message;
    if (!FormatMessage(message)) {
        text = L"<Formatting error>";
        return false;
    }
    if (message.IsEmpty()) {
        text = L"<No message defined>";
        return false;
    }
    text = message;
    return true;
}

bool TRandomMsgr::TransmitNow(const CString& text) {
    if (!m_pCorvane) return false;
    // When InitCorvane is set, the common settings and these random settings are uploaded first,
    // and a failed upload ends the test before anything is inserted.
    if (m_pCorvane->InitCorvane && (!m_pCorvane->SendCommonSettings() || !SendSettings())) return false;
    // The insert's own result does not count: the test transmission's answer says it all.
    m_pCorvane->Insert(text, TCorvane::eRandomThread, false);
    CPacket request, reply;
    request.SetOpcode(eOPCODE_RANDOM_TEST_TX);
    return m_pCorvane->Send(request, reply, false);
}

// ---- formats ----

bool TRandomMsgr::FormatMessage(CString& text) {
    // The message always begins with GroupLabel; the format methods append after it.
    text = GroupLabel.AsCString();
    // Format index 1 is the tag-by-tag layout; index 0, or any unknown text (GetFormat falls back
    // to 0), is interleaved.
    bool ok = GetFormat() == 1 ? FormatBinNonInt(text) : FormatBinInt(text);
    // A hook replaces the text with its output, widening each byte to one character. If the hook
    // fails, the formatted text stays in place but the result is false.
    if (const TFormatHook hook = m_pFormatHook.load()) {
        TData message(text);
        ok = hook(message, 2, m_pCorvane ? m_pCorvane->GetPort() : 0);
        if (ok) {
            const auto* bytes = static_cast<const unsigned char*>(static_cast<const void*>(message));
            text.Empty();
            for (int i = 0; i < message.GetLength(); ++i) text += static_cast<wchar_t>(bytes[i]);
        }
    }
    return ok;
}

// After the GroupLabel already in text: the age character, then three characters a value, index by
// index across the tags (interleaved, the messenger's NumVals) or tag by tag (each its own NumVals).
bool TRandomMsgr::FormatBin(CString& text, bool interleaved) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    int taking = 0;
    for (TRandomTag* tag : m_Tags) taking += tag->IsEnabled() ? 1 : 0;
    // With no enabled tag, the message is GroupLabel alone and still counts as formatted.
    if (taking == 0) return true;
    int age = 0;
    // The age is the first trigger tag's minutes since its newest reading when interleaved (0 when
    // there is no trigger), otherwise the first tag's minutes.
    if (interleaved) {
        for (TRandomTag* tag : m_Tags)
            if (tag->IsTrigger()) {
                age = tag->GetOffset();
                break;
            }
    } else if (!m_Tags.empty()) {
        age = m_Tags.front()->GetOffset();
    }
    std::string out;
    char c;
    ConvertTo6BitBinary(age, 1, 0, false, &c);
    out += c;
    auto value = [&out](TRandomTag* tag, int line) {
        CSensorData r;
        int digits = 0;
        // A missing reading or a NaN or infinite value takes the three-slash placeholder, so every
        // position still has three characters.
        if (tag->GetRandomData(line, r, digits) && std::isfinite(r.m_Value.AsDouble())) {
            char buf[3];
            ConvertTo6BitBinary(r.m_Value.AsDouble(), 3, digits, true, buf);
            out.append(buf, 3);
        } else {
            out += "///";
        }
    };
    // This is stricter than the count above: a tag also needs its output's measurement enabled to
    // add values.
    auto sends = [](TRandomTag* tag) { return tag->IsEnabled() && tag->GetOutput().GetMeasurement().IsEnabled(); };
    // For tags A and B with two lines each, interleaved gives A0 B0 A1 B1 and tag by tag gives A0
    // A1 B0 B1. In the tag-by-tag layout each tag uses its own line count.
    if (interleaved) {
        const int rows = messenger::Lines(NumVals.AsInteger());
        for (int line = 0; line < rows; ++line)
            for (TRandomTag* tag : m_Tags)
                if (sends(tag)) value(tag, line);
    } else {
        for (TRandomTag* tag : m_Tags) {
            if (!sends(tag)) continue;
            const int n = messenger::Lines(tag->GetNumVals());
            for (int line = 0; line < n; ++line) value(tag, line);
        }
    }
    // Going through unsigned char keeps bytes above 127 from being sign-extended into wide
    // characters.
    for (char ch : out) text += static_cast<wchar_t>(static_cast<unsigned char>(ch));
    return true;
}

bool TRandomMsgr::FormatBinInt(CString& text) { return FormatBin(text, true); }
bool TRandomMsgr::FormatBinNonInt(CString& text) { return FormatBin(text, false); }

// ---- tags ----

void TRandomMsgr::AddTag(TRandomTag* tag) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    // The list does not check for duplicates, so the same tag added twice appears twice.
    m_Tags.push_back(tag);
}

void TRandomMsgr::RemoveTag(TRandomTag* tag) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    // Removes only the first occurrence.
    auto it = std::find(m_Tags.begin(), m_Tags.end(), tag);
    if (it != m_Tags.end()) m_Tags.erase(it);
}

int TRandomMsgr::GetTagCount() {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    return static_cast<int>(m_Tags.size());
}

TRandomTag* TRandomMsgr::GetTag(int index) {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    // Returns null for an index out of range instead of throwing.
    return index >= 0 && index < static_cast<int>(m_Tags.size()) ? m_Tags[static_cast<size_t>(index)] : nullptr;
}

void TRandomMsgr::SortTags() {
    std::lock_guard<std::recursive_mutex> g(m_TagsLock);
    std::stable_sort(m_Tags.begin(), m_Tags.end(),
                     [](TRandomTag* a, TRandomTag* b) { return a->GetSequence() < b->GetSequence(); });
}

// The position of Format in g_siRandomFormats; an unknown text warns and returns 0.
int TRandomMsgr::GetFormat() {
    const CString text = Format.AsCString();
    for (int i = 0; i < g_siRandomFormats.GetCount(); ++i)
        if (text == g_siRandomFormats.GetAt(i)) return i;
    Report.Warning(L"Bad random format in setup! Defaulting...");
    return 0;
}

// An index outside the list is only logged, and Format is left unchanged.
void TRandomMsgr::SetFormat(int index) {
    if (index < 0 || index >= g_siRandomFormats.GetCount()) {
        Report.Debug(L"SetFormat fmt (%d) out of bounds", index);
        return;
    }
    Format = g_siRandomFormats.GetAt(index);
}

int TRandomMsgr::GetSatType() {
    const CString text = Type.AsCString();
    for (int i = 0; i < g_siRandomTypes.GetCount(); ++i)
        if (text == g_siRandomTypes.GetAt(i)) return i;
    Report.Warning(L"Bad random sat type in setup! Defaulting...");
    // The fallback is 1, not 0, matching the default column used by GetTypeCode's fallback.
    return 1;
}

uint16_t TRandomMsgr::GetTypeCode() {
    const CString text = Type.AsCString();
    const bool v2 = m_pCorvane && m_pCorvane->IsV2();
    // Rows of kTypeCodes follow the order of g_siRandomTypes, and only the first eight entries
    // have codes. The column is 1 when the transmitter reports IsV2.
    for (int i = 0; i < g_siRandomTypes.GetCount() && i < 8; ++i)
        if (text == g_siRandomTypes.GetAt(i)) return kTypeCodes[i][v2 ? 1 : 0];
    Report.Debug(L"Unknown satellite type %s. Returning 300 G13+", text);
    return 301;
}

bool TRandomMsgr::SendSettings() {
    if (!m_pCorvane) return false;
    messenger::Uploader up(*m_pCorvane);
    // Each upload ends the sequence on failure, so later settings keep whatever the transmitter
    // held before.
    if (!up.Short(eOPCODE_SET_RANDOM_CHANNEL, static_cast<uint16_t>(Channel.AsInteger()))) return false;
    if (!up.Short(eOPCODE_SET_RANDOM_BAUD_RATE, GetTypeCode())) return false;
    // Output power is sent only to an IsV2 transmitter, and only while random transmissions are
    // enabled.
    if (m_pCorvane->IsV2() && Enabled && !up.Power(m_pCorvane->GetOutputPower(Type.AsCString()))) return false;
    if (!up.Byte(eOPCODE_SET_RANDOM_APPEND_LAT_LON, AppendLatLon ? 1 : 0)) return false;
    if (!up.Span(eOPCODE_SET_RANDOM_INTERVAL, 0)) return false;
    if (!up.Byte(eOPCODE_SET_NUMBER_OF_RANDOM_TXS, 1)) return false;
    return true;
}
