/*
 * Implements the ALERT transmitter. FormatBinary turns a reading into a 4-byte report, and Tx
 * writes it on the serial port under the port lock. OnRun loops ComputeNextTask, WaitForNextTask
 * and DoNextTask on the worker thread. ComputeNextTask publishes the plan in atomics that the
 * status pages read; WaitForNextTask either lets that plan stand or replaces it with a reschedule
 * or a stop; DoNextTask carries out whatever it holds. Wherever both locks are held, the list lock
 * is taken before the state lock, and reports are built under the list lock but sent after
 * releasing it.
 */
#include "alert/alert.h"

#include <cmath>
#include <new>

#include "alert/alerttag.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "engine/outputs/output.h"
#include "platform/kernel/sync.h"

namespace {

// The BaudRate choices; the count 3 passed to g_siALERTBaudRates below must match this array.
const LPCTSTR kBaudRates[] = {L"300", L"1200", L"2400"};

// Manual-reset (TRUE) and initially unsignalled, so each event stays set until WaitForNextTask
// calls ResetEvent on it.
platform::UniqueHandle NewEvent() { return platform::UniqueHandle(CreateEvent(nullptr, TRUE, FALSE, nullptr)); }

// One day in milliseconds, the period NextMidnight passes to NextScheduledTime.
constexpr int64_t kDayMs = 86400000;

}  // namespace

TSelectionInfo g_siALERTBaudRates(kBaudRates, 3, L"", false, false, false, false);

bool TALERTTags::Contains(const TALERTTag* tag) const {
    // Compares pointers in a linear scan; callers hold the list lock so the list cannot change
    // during the walk.
    for (TALERTTag* t : m_Tags)
        if (t == tag) return true;
    return false;
}

TALERTTag* TALERTTags::GetAt(int index) const {
    // Any index out of 0..size-1 gives nullptr, which OpenTag in the menus treats as "nothing to
    // open".
    return index >= 0 && index < GetSize() ? m_Tags[static_cast<size_t>(index)] : nullptr;
}

TALERT::TALERT(int port) : TComsDevice(port) {
    m_hOffsetChange = NewEvent();
    m_hReschedule = NewEvent();
    m_hEventTx = NewEvent();
    Create();
}

TALERT::~TALERT() {
    // The manager deletes a transmitter once its thread has ended; one that still runs ends first.
    if (IsThreadRunning()) {
        TComsDevice::SignalStop();
        // No timeout: the destructor blocks until OnRun has returned, so Destroy never runs under
        // a live worker.
        WaitForStop(INFINITE);
    }
    Destroy();
}

void TALERT::AddCustomProperties() {
    // TxTime starts at zero and BaudRate at 1200, one of the listed rates.
    TxTime.Init(L"00:00:00", L"TxTime", TProperty::metaTimeSpan);
    BaudRate.Init(1200, L"BaudRate");
    AddProperty(TxTime, TProperty::metaTimeSpan, &g_siTimes);
    AddProperty(BaudRate, TProperty::metaDefault, &g_siALERTBaudRates);
}

// With nothrow, a failed allocation returns nullptr instead of throwing.
TOutputTag* TALERT::CreateTag(TOutput& output) { return new (std::nothrow) TALERTTag(output, *this); }

// Enabling or disabling only needs a fresh plan; a TxTime change goes through the offset event so
// WaitForNextTask calls OnOffsetChange on every tag. The base class still handles the change
// afterwards.
EDisplayEvents TALERT::OnPostChangeProperty(TProperty& p) {
    if (&p == &Enabled) SignalReschedule();
    if (&p == &TxTime) SignalOffsetChange();
    return TComsDevice::OnPostChangeProperty(p);
}

CString TALERT::TaskToStr(ETasks task) {
    // Indexed by ETasks value, so this order must follow the enum (0 Nothing to 4 AppStop).
    static const wchar_t* const names[] = {L"Nothing", L"Transmit", L"DailyMaint", L"Reschedule", L"AppStop"};
    const int i = static_cast<int>(task);
    if (i < 0 || i >= static_cast<int>(sizeof(names) / sizeof(names[0]))) return L"UNDEFINED TASK!";
    return names[i];
}

TTime TALERT::NextMidnight() {
    // A one-day period with all offsets zero, taken from the current clock.
    return NextScheduledTime(TTime::GetCurrentTime(), TTimeSpan(kDayMs), TTimeSpan(0), TTimeSpan(0), TTimeSpan(0));
}

// ---- the report ----

TData TALERT::FormatBinary(double value, int id, double min, double max, bool limit, unsigned short& encoded) {
    if (id > kMaxID) id = kMaxID;
    // A negative ID would go out as the high bits of its two's complement.
    if (id < 0) id = 0;
    // Kept after clipping and before the finite check, so it records the ID even when no report is
    // made; SendTest offers it as its default.
    m_nLastID = id;
    // Non-finite input gives encoded 0 and an empty TData; TxTag and TxNow test IsEmpty and send
    // nothing.
    if (!std::isfinite(value)) {
        Report.Warning(L"%s reading %s not sent (ALERT ID %d)", GetFullName(), std::isnan(value) ? L"NaN" : L"infinite",
                       id);
        encoded = 0;
        return TData();
    }
    // With min >= max the value is used unscaled. Example: min 0, max 10, value 5 gives 5 * 204.7
    // = 1023.5.
    if (min < max) value = (value - min) * (kMaxValue / (max - min));
    if (value > kMaxValue) {
        if (limit) {
            value = kMaxValue;
        } else {
            // The wrap by repeated subtraction, in closed form (it ends on any value).
            const double r = std::fmod(value, kMaxValue);
            // A multiple of 2047 maps to 2047, not 0: 4094 gives r 0, so 2047; 3000 gives 953.
            value = r == 0.0 ? kMaxValue : r;
        }
    } else if (value < 0) {
        if (limit) {
            value = 0;
        } else {
            const double r = std::fmod(value, kMaxValue);
            // fmod keeps the sign, so -10 gives r -10 and then 2037.
            value = r < 0 ? r + kMaxValue : r;
        }
    }
    // A scaled value that overflowed to infinity was clamped or wrapped above; NaN cannot remain.
    if (!std::isfinite(value)) value = limit ? kMaxValue : 0;
    // Adding 0.5 before truncation rounds half up (1023.5 becomes 1024); value is within 0..2047
    // here, so it fits in 16 bits.
    encoded = static_cast<unsigned short>(static_cast<unsigned int>(value + 0.5));
    // Two little-endian words, ID then value. Example: ID 300 (0x012C) gives bytes 0x2C, 0x01.
    const unsigned char bytes[4] = {static_cast<unsigned char>(id & 0xFF), static_cast<unsigned char>((id >> 8) & 0xFF),
                                    static_cast<unsigned char>(encoded & 0xFF),
                                    static_cast<unsigned char>((encoded >> 8) & 0xFF)};
    return TData(bytes, 4);
}

bool TALERT::Tx(const TData& report) {
    bool written = false;
    {
        TSingleLock port(m_PortLock, true);
        port.Lock(INFINITE);
        CString name;
        // The device name is "COM" followed by the Port property's text and a colon.
        name.Format(L"COM%s:", Port.AsCString().GetString());
        m_SerialPort.SetCommPort(name);
        m_SerialPort.SetConfiguration(static_cast<ULONG>(BaudRate.AsInteger()), 8, 0, 0, 0);
        // Win32 field order: read interval 200, read multiplier 10, read constant 1000, write
        // multiplier 10, write constant 1000. A 4-byte write may therefore take 10 * 4 + 1000 =
        // 1040 ms.
        COMMTIMEOUTS timeouts{200, 10, 1000, 10, 1000};
        m_SerialPort.SetTimeouts(timeouts);
        // The port is opened for each report and closed right after, all inside the port lock, so
        // a scheduled report and a menu report never interleave on the line.
        if (m_SerialPort.OpenComm()) {
            // An empty report counts as a failure even when the port opened.
            written = !report.IsEmpty() && m_SerialPort.PutAndWait(report(), report.GetLength());
            m_SerialPort.CloseComm();
        }
    }
    if (written) {
        // The last-transmit time is the planned time from m_tNextTx, not the clock at the moment
        // of writing.
        m_tLastTx = m_tNextTx.Get();
        m_nTxCount.fetch_add(1);
        m_nByteCount.fetch_add(report.GetLength());
    } else {
        m_nErrorCount.fetch_add(1);
        Report.Warning(L"%s: failed opening ALERT port!", GetFullName());
    }
    return written;
}

void TALERT::ClearCounts() {
    // Each exchange reads and zeroes its counter in one step, so no increment is lost. The three
    // values are not one snapshot, though.
    const int tx = m_nTxCount.exchange(0), bytes = m_nByteCount.exchange(0), errors = m_nErrorCount.exchange(0);
    Report.Status(L"%s Totals: Tx=%d, BytesTx=%d, TxErr=%d", GetFullName(), tx, bytes, errors);
}

// ---- the schedule ----

void TALERT::Init() {
    // List lock before state lock, as everywhere both are held.
    m_AlertTags.Lock();
    {
        std::lock_guard<std::recursive_mutex> g(m_csState);
        for (TALERTTag* tag : m_AlertTags) {
            tag->Init();
            // Called with the state lock held, after the tag's run state is cleared so the plan
            // starts from the new state.
            tag->UpdateNextTimedTxLocked();
        }
    }
    m_AlertTags.Unlock();
    m_tNextMaint = NextMidnight();
}

void TALERT::OnRun() {
    Init();
    // Cleared so that a taskAppStop left from an earlier run does not end the loop at once; the
    // loop ends only when WaitForNextTask sets taskAppStop.
    m_eTask = taskNothing;
    while (GetTask() != taskAppStop) {
        ComputeNextTask();
        WaitForNextTask();
        DoNextTask();
    }
}

void TALERT::ComputeNextTask() {
    const CEngine::ERecordingState rec = Engine.GetRecState();
    const bool recording = rec == CEngine::eStarting || rec == CEngine::eRunning;
    // Cached for CheckForEvent, which picks the engine event to wait on from this flag.
    m_bRecording = recording;
    ETasks task = taskNothing;
    TTime next, at;
    if (Enabled.AsInteger() != 0) {
        m_AlertTags.Lock();
        {
            std::lock_guard<std::recursive_mutex> g(m_csState);
            for (TALERTTag* tag : m_AlertTags) {
                const TTime t = tag->m_tNextTx;
                // Ticks of 0 mean the tag has nothing planned. Nothing is planned while not
                // recording. The strict < keeps the first tag in list order on a tie.
                if (t.GetTicks() > 0 && recording && (next.GetTicks() == 0 || t < next)) {
                    next = t;
                    at = t;
                    task = taskTransmit;
                }
            }
        }
        m_AlertTags.Unlock();
        // Only while a report is planned after it: an idle transmitter does not wake for it, and
        // the first plan after an idle spell finds it overdue.
        const TTime maint = m_tNextMaint.Get();
        // The maintenance replaces the report only when it is strictly earlier; m_tNextTx still
        // holds the report's time.
        if (task != taskNothing && maint < at) {
            task = taskDailyMaint;
            at = maint;
        }
    }
    // With nothing planned, next and at stay zero; the status pages show these values.
    m_tNextTx = next;
    m_tTask = at;
    m_eTask = task;
    if (task == taskNothing)
        Report.Debug(L"%s nothing to do", GetFullName());
    else
        Report.Debug(L"%s next task %s at %02d:%02d:%02d", GetFullName(), TaskToStr(task), at.GetHour(), at.GetMinute(),
                     at.GetSecond());
}

TALERT::EEvents TALERT::CheckForEvent(DWORD ms) {
    // Handle index i maps to event 6 - i: stop gives evAppStop (6), index 2 gives evRecording (4),
    // the last gives evReschedule (1). Reordering this array breaks the mapping. When several
    // handles are set, the lowest index is reported, so a stop wins.
    HANDLE handles[6] = {GetStopEvent(),
                         m_RTCChange.GetHandle(),
                         m_bRecording ? Engine.m_hStopEvent : Engine.m_hRunningEvent,
                         m_hEventTx.get(),
                         m_hOffsetChange.get(),
                         m_hReschedule.get()};
    const DWORD r = WaitForMultipleObjects(6, handles, FALSE, ms);
    if (r == WAIT_TIMEOUT) return evTimeout;
    if (r < WAIT_OBJECT_0 + 6) return static_cast<EEvents>(6 - static_cast<int>(r - WAIT_OBJECT_0));
    // Any other result is treated as a timeout, so the planned task is carried out.
    Report.Debug(L"%s Unexpected result %d in CheckForEvent()!", GetFullName(), static_cast<int>(r));
    return evTimeout;
}

void TALERT::WaitForNextTask() {
    SetState(m_SerialPort.IsOpen() ? L"Standby-On" : L"Standby-Off");
    // With nothing planned it waits only for an event.
    const DWORD ms = GetTask() != taskNothing ? MSTil(m_tTask.Get()) : INFINITE;
    const EEvents event = CheckForEvent(ms);
    // A timeout means the planned task is due, so m_eTask keeps the value ComputeNextTask chose.
    if (event == evTimeout) return;
    const CString name = GetFullName();
    m_tTask = TTime::GetCurrentTime();
    // Any event turns the plan into a reschedule at the current time; DoNextTask then does nothing
    // but set the state, and the next loop replans.
    m_eTask = taskReschedule;
    switch (event) {
        case evReschedule:
            // These events are manual-reset; left set, the next wait would return at once.
            ResetEvent(m_hReschedule.get());
            Report.Debug(L"%s task change to reschedule", name);
            break;
        case evOffsetChange:
            ResetEvent(m_hOffsetChange.get());
            OnOffsetChange();
            Report.Debug(L"%s task change to reschedule (TxOffset change)", name);
            break;
        case evEventTx:
            ResetEvent(m_hEventTx.get());
            Report.Debug(L"%s task change to reschedule (event tx)", name);
            break;
        case evRecording:
            // m_bRecording still holds the state from before the event, so false means recording
            // has just started. A stop needs no action here: the next ComputeNextTask sees it,
            // plans no report, and flips the engine event being waited on.
            if (!m_bRecording) OnRecordingStart();
            Report.Debug(L"%s task change to reschedule (recording change)", name);
            break;
        case evClockChange:
            OnClockChange();
            Report.Debug(L"%s task change to reschedule (clock change)", name);
            break;
        case evAppStop:
            m_eTask = taskAppStop;
            Report.Debug(L"%s task change to app stop", name);
            break;
        case evTimeout:
            break;
    }
}

void TALERT::DoNextTask() {
    const ETasks task = GetTask();
    Report.Debug(L"%s DoNextTask() performing %s", GetFullName(), TaskToStr(task));
    switch (task) {
        case taskTransmit:
            // Sets the state shown on the diagnostic page before the work starts.
            SetState(L"Transmit");
            TxTags();
            break;
        case taskDailyMaint:
            SetState(L"DailyMaint");
            DoDailyMaint();
            break;
        case taskReschedule:
            SetState(L"Reschedule");
            break;
        case taskNothing:
        case taskAppStop:
            break;
    }
}

void TALERT::TxTags() {
    // The planned time. Every tag due at or before it goes in this pass.
    const TTime at = m_tTask.Get();
    std::vector<TALERTTag*> due;
    m_AlertTags.Lock();
    {
        std::lock_guard<std::recursive_mutex> g(m_csState);
        for (TALERTTag* tag : m_AlertTags)
            if (tag->m_tNextTx.GetTicks() > 0 && tag->m_tNextTx <= at) due.push_back(tag);
    }
    m_AlertTags.Unlock();
    for (TALERTTag* tag : due) {
        // Sent without any lock held. Success or failure, the tag's last and next times move on
        // below.
        TxTag(*tag);
        // A tag whose output went meanwhile is gone from the list.
        m_AlertTags.Lock();
        if (m_AlertTags.Contains(tag)) {
            std::lock_guard<std::recursive_mutex> g(m_csState);
            // Every tag sent in this pass gets the same planned time. Clearing override and
            // pending event lets the event rules start afresh.
            tag->m_tLastTx = m_tNextTx.Get();
            tag->m_bOverride = false;
            tag->m_bEventPending = false;
            tag->UpdateNextTimedTxLocked();
        }
        m_AlertTags.Unlock();
    }
}

bool TALERT::TxTag(TALERTTag& tag) {
    TData report;
    // The report is made under the list lock (the tag cannot go meanwhile) and sent outside it,
    // so that nobody waits for the list while the line is busy.
    m_AlertTags.Lock();
    // The tag may have been removed since TxTags collected it.
    if (m_AlertTags.Contains(&tag)) {
        const CSensorData reading = tag.GetOutput().GetData();
        const int id = tag.ALERT_ID.AsInteger();
        unsigned short encoded = 0;
        report = FormatBinary(reading.m_Value.AsDouble(), id, tag.Min.AsDouble(), tag.Max.AsDouble(),
                              tag.TxLimit.AsInteger() != 0, encoded);
        if (!report.IsEmpty())
            Report.Debug(L"%s tx tag %s, id=%d, val=%d", GetFullName(), tag.GetOutput().GetName(), id,
                         static_cast<int>(encoded));
    }
    m_AlertTags.Unlock();
    // A reading that is not a number makes no report; the tag moves on as after a failure.
    if (report.IsEmpty()) return false;
    return Tx(report);
}

void TALERT::DoDailyMaint() {
    // Reports and zeroes the counters, then plans the next maintenance a day on.
    ClearCounts();
    m_tNextMaint = NextMidnight();
}

void TALERT::OnClockChange() {
    m_AlertTags.Lock();
    {
        std::lock_guard<std::recursive_mutex> g(m_csState);
        // Each tag replans against the new clock under the state lock, and the maintenance is
        // recomputed from it.
        for (TALERTTag* tag : m_AlertTags) tag->OnClockChange();
    }
    m_AlertTags.Unlock();
    m_tNextMaint = NextMidnight();
}

void TALERT::OnRecordingStart() {
    m_AlertTags.Lock();
    for (TALERTTag* tag : m_AlertTags) tag->OnRecordingStart();
    m_AlertTags.Unlock();
    m_tNextMaint = NextMidnight();
}

void TALERT::OnOffsetChange() {
    m_AlertTags.Lock();
    for (TALERTTag* tag : m_AlertTags) tag->OnOffsetChange();
    m_AlertTags.Unlock();
}
