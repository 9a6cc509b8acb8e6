/*
 * Carries one scheduled measurement: its constructor registers every setup property, and its type
 * comes from the MeasType text. OnRecordingStart makes an engine schedule from the type's time
 * spans, and Execute runs the type's entry in an atomic operation table, which tests can replace.
 * m_semSchedule guards the schedule pointer, the waiter events and output data; m_semTimes guards
 * the run and sample times; m_semExecute lets only one run proceed at a time. Other measurements
 * use WaitExecute to block until this one reaches a sample time, and SignalEvents releases them.
 */
#include "engine/core/measurement.h"

#include <algorithm>
#include <limits>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/internal/measops.h"
#include "engine/outputs/output.h"
#include "modbus/mbclient.h"
#include "engine/core/schedule.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"
#include "setup/selection.h"
#include "setup/setup.h"

// GetType and SetType index this by the enum value, so entry i names type i; the names are in
// alphabetical order.
const wchar_t* const TMeasurement::m_szTypes[11] = {
    L"Accumulate", L"Average", L"DewPoint", L"DiffResistance", L"Evapotranspiration", L"Inclinometer",
    L"Instantaneous", L"MBOut", L"SendTime", L"VectorAverage", L"VibratingWire",
};

int TMeasurement::idxDefaultMeasurement = -1;

// ---- the type operations ----

namespace {

// One slot for each type from eAccumulate through eBasicFunction. An empty slot is null and runs
// nothing; the slots are atomic so tests can swap operations while the engine runs.
std::atomic<TMeasOperation> g_Operations[eBasicFunction + 1] = {};
// Null means StartEngineThread uses StartWorkerThread.
std::atomic<TEngineThreadStarter> g_ThreadStarter{nullptr};

}  // namespace

TMeasOperation GetMeasOperation(EMeasTypes type) {
    // Out-of-range types get null, which Execute treats as nothing to run.
    if (type < eAccumulate || type > eBasicFunction) return nullptr;
    return g_Operations[type].load();
}

void RegisterMeasOperation(EMeasTypes type, TMeasOperation operation) {
    if (type >= eAccumulate && type <= eBasicFunction) g_Operations[type] = operation;
}

TMeasOperation SetMeasOperationForTest(EMeasTypes type, TMeasOperation operation) {
    if (type < eAccumulate || type > eBasicFunction) return nullptr;
    // Swaps atomically and returns the previous operation. An out-of-range type stores nothing and
    // returns null.
    return g_Operations[type].exchange(operation);
}

void SetEngineThreadStarterForTest(TEngineThreadStarter starter) { g_ThreadStarter = starter; }

HANDLE StartEngineThread(LPTHREAD_START_ROUTINE start, LPVOID param, int priority, DWORD flags) {
    if (TEngineThreadStarter starter = g_ThreadStarter.load()) return starter(start, param, priority, flags);
    return StartWorkerThread(start, param, priority, flags);
}

// ---- construction ----

TMeasurement::TMeasurement() : TMeasurement(L"Instantaneous") {}

TMeasurement::TMeasurement(CString type) {
    // Properties are added before SetDefaults, which then works on the full set.
    AddProperties(type);
    m_Inputs.reserve(2);
    m_Outputs.reserve(10);
    SetDefaults();
}

void TMeasurement::AddProperties(const CString& type) {
    using P = TProperty;
    // Each helper initialises a property with its name and default, then registers it with its
    // meta type and, if given, its option list.
    auto text = [this](TProperty& p, const wchar_t* name, const wchar_t* value, TSelectionInfo* options = nullptr,
                       P::EMetaType meta = P::metaDefault) {
        p.Init(value, name, meta);
        AddProperty(p, meta, options);
    };
    auto yesNo = [this](TProperty& p, const wchar_t* name, bool value) {
        p.Init(value, name);
        AddProperty(p, P::metaYesNo);
    };
    auto real = [this](TProperty& p, const wchar_t* name, double value) {
        p.Init(value, name);
        AddProperty(p);
    };
    auto integer = [this](TProperty& p, const wchar_t* name, int value, TSelectionInfo* options = nullptr) {
        p.Init(value, name);
        AddProperty(p, P::metaDefault, options);
    };
    // Empty text when the list has no entries; the list is read when the measurement is built.
    auto firstOf = [](const TSelectionInfo& list) { return list.GetCount() > 0 ? list.GetAt(0) : CString(); };

    // A type text that names no built-in type becomes the default MeasName itself; built-in types
    // get "Stage".
    const bool basic = GetType(type) == eBasicFunction;
    text(m_MeasName, L"MeasName", basic ? type.c_str() : L"Stage", &g_siNames);
    yesNo(m_Enable, L"Enable", true);
    text(m_MeasType, L"MeasType", type);
    text(m_Time, L"Time", L"00:00:00", &g_siTimes, P::metaTimeSpan);
    text(m_Interval, L"Interval", L"00:15:00", &g_siIntervals, P::metaTimeSpan);
    yesNo(m_WeightForTime, L"WeightForTime", false);
    yesNo(m_UseThreshold, L"UseThreshold", false);
    yesNo(m_AccumulateEvent, L"AccumulateEvent", false);
    real(m_Threshold, L"Threshold", 0.0);
    text(m_SampleInterval, L"SampleInterval", L"00:00:01", &g_siIntervals, P::metaTimeSpan);
    text(m_SampleDuration, L"SampleDuration", L"00:15:00", &g_siDurations, P::metaTimeSpan);
    yesNo(m_Progressive, L"Progressive", false);
    yesNo(m_CenterTimestamp, L"CenterTimestamp", false);
    integer(m_NumBasicInputs, L"NumBasicInputs", 0);
    integer(m_NumBasicOutputs, L"NumBasicOutputs", 0);
    text(m_TempUnits, L"TempUnits", L"Celsius", &g_siTempUnits);
    text(m_DiffResType, L"DiffResType", L"4-wire", &g_siDiffResTypes);
    for (auto [p, name] : {std::pair<TProperty*, const wchar_t*>{&m_K, L"K"}, {&m_R0, L"R0"}, {&m_F, L"F"},
                           {&m_B, L"B"}, {&m_Z0, L"Z0"}, {&m_T0, L"T0"}})
        real(*p, name, 0.0);
    integer(m_SettlingTime, L"SettlingTime", 20);
    text(m_BPUnits, L"BPUnits", L"mb", &g_siBPUnits);
    text(m_SolarUnits, L"SolarUnits", L"Ly", &g_siSolarUnits);
    text(m_WindUnits, L"WindUnits", L"km/hr", &g_siWindUnits);
    text(m_ETUnits, L"ETUnits", L"cm", &g_siETUnits);
    text(m_ETType, L"ETType", L"ETo", &g_siETType);
    real(m_WindElevation, L"WindElevation", 2.0);
    yesNo(m_HasTOFF, L"HasTOFF", true);
    real(m_TOFF, L"TOFF", 0.0);
    for (auto [p, name] : {std::pair<TProperty*, const wchar_t*>{&m_AC0, L"AC0"}, {&m_AC1, L"AC1"}, {&m_AC2, L"AC2"},
                           {&m_AC3, L"AC3"}, {&m_AS0, L"AS0"}, {&m_AS1, L"AS1"}, {&m_AS2, L"AS2"}, {&m_AF0, L"AF0"},
                           {&m_AF1, L"AF1"}, {&m_BC0, L"BC0"}, {&m_BC1, L"BC1"}, {&m_BC2, L"BC2"}, {&m_BC3, L"BC3"},
                           {&m_BS0, L"BS0"}, {&m_BS1, L"BS1"}, {&m_BS2, L"BS2"}, {&m_BF0, L"BF0"}, {&m_BF1, L"BF1"},
                           {&m_C0_A, L"C0_A"}, {&m_C1_A, L"C1_A"}, {&m_C2_A, L"C2_A"}, {&m_C3_A, L"C3_A"},
                           {&m_T0_A, L"T0_A"}, {&m_T1_A, L"T1_A"}, {&m_C0_B, L"C0_B"}, {&m_C1_B, L"C1_B"},
                           {&m_C2_B, L"C2_B"}, {&m_C3_B, L"C3_B"}, {&m_T0_B, L"T0_B"}, {&m_T1_B, L"T1_B"}})
        real(*p, name, 0.0);
    // The Modbus output's settings stay out of the setup file while they keep their defaults.
    // Their option lists belong to the Modbus manager.
    integer(m_DeviceID, L"DeviceID", 1);
    integer(m_TargetRegister, L"TargetRegister", 1);
    integer(m_ValueType, L"ValueType", 4);  // "float"
    integer(m_MSW, L"MSW", 0);              // "Low Reg"
    text(m_RegisterType, L"RegisterType", L"Holding Register");
    yesNo(m_ExtendedWrite, L"ExtendedWrite", false);
    integer(m_LocalBaseRegister, L"LocalBaseRegister", 1);
    integer(m_NumRegisters, L"NumRegisters", 2);
    text(m_MBDeviceType, L"MBDeviceType", L"Serial");
    text(m_COMPort, L"COMPort", L"COM4:");
    text(m_IPAddress, L"IPAddress", L"127.0.0.1", nullptr, P::metaIPAddress);
    yesNo(m_EnableLAN, L"EnableLAN", true);
    integer(m_Timeout, L"Timeout", 1000);
    integer(m_Retries, L"Retries", 1);
    text(m_PathURL, L"PathURL", L"*");
    // The default is the list's first entry at construction time, or empty when the list is empty.
    text(m_DevicePort, L"DevicePort", firstOf(g_siDevicePort), &g_siDevicePort);
    integer(m_IPPort, L"IPPort", 23);
    text(m_UserName, L"UserName", L"");
    text(m_Password, L"Password", L"");
    text(m_FreqInputUnits, L"FreqInputUnits", firstOf(g_siVWCalUnits), &g_siVWCalUnits);
    yesNo(m_TempCompensation, L"TempCompensation", true);
    yesNo(m_BPCompensation, L"BPCompensation", false);
    text(m_CalibrationUnits, L"CalibrationUnits", firstOf(g_siVWCalUnits), &g_siVWCalUnits);
    for (auto [p, name] : {std::pair<TProperty*, const wchar_t*>{&m_A, L"A"}, {&m_C, L"C"}, {&m_C0, L"C0"},
                           {&m_C1, L"C1"}, {&m_C2, L"C2"}, {&m_C3, L"C3"}, {&m_C4, L"C4"}, {&m_C5, L"C5"},
                           {&m_S0, L"S0"}, {&m_PressureScale, L"PressureScale"}})
        real(*p, name, 0.0);
}

TMeasurement::~TMeasurement() {
    // Outputs go first. Then, under the schedule lock, every waiter registered through WaitExecute
    // is signalled so none waits on a deleted measurement; only then are the inputs freed.
    for (TOutput* output : m_Outputs) delete output;
    m_semSchedule.Lock();
    SignalEvents();
    m_semSchedule.Unlock();
    for (TInput* input : m_Inputs) delete input;
    m_Inputs.clear();
    m_Outputs.clear();
    delete m_pMBTcpClient;
}

// ---- type ----

EMeasTypes TMeasurement::GetType(const CString& type) {
    // Only exact matches via Compare count. Any other text, including empty text, yields
    // eBasicFunction; for example "Average" gives eAverage, but an unlisted name gives
    // eBasicFunction.
    for (int i = 0; i < eBasicFunction; ++i)
        if (type.Compare(m_szTypes[i]) == 0) return static_cast<EMeasTypes>(i);
    return eBasicFunction;
}

EMeasTypes TMeasurement::GetType() const { return GetType(CString(m_MeasType.AsCString())); }

// The built-in names are joined by any names the engine callback adds. The combined list is sorted
// without regard to case and appended to the caller's list, which is not cleared first.
void TMeasurement::BuildTypeList(TStringArray& list) {
    TStringArray types(std::begin(m_szTypes), std::end(m_szTypes));
    if (Engine.m_lpfnCheckPrograms) Engine.m_lpfnCheckPrograms();
    if (Engine.m_lpfnGetMeasList) Engine.m_lpfnGetMeasList(types);
    // Neighbours swap only when the first is greater: equal names keep their order.
    std::stable_sort(types.begin(), types.end(),
                     [](const CString& a, const CString& b) { return a.CompareNoCase(b) < 0; });
    list.insert(list.end(), types.begin(), types.end());
}

void TMeasurement::SetType(CString type) {
    m_MeasType = type;
    // Every type change resets the properties to that type's defaults.
    SetDefaults();
}

void TMeasurement::SetType(EMeasTypes type) {
    // eBasicFunction and out-of-range values are ignored, since they have no entry to name them.
    if (type >= eAccumulate && type < eBasicFunction) SetType(CString(m_szTypes[type]));
}

void TMeasurement::Copy(TMeasurement& source) {
    // The type is set first because that resets defaults; the property copy that follows then
    // overwrites them with the source's values.
    SetType(CString(source.m_MeasType.AsCString()));
    TPropertyContainer::Copy(source);
    // Pair by pair, as far as both measurements have them.
    for (size_t i = 0; i < m_Inputs.size() && i < source.m_Inputs.size(); ++i) m_Inputs[i]->Copy(*source.m_Inputs[i]);
    for (size_t j = 0; j < m_Outputs.size() && j < source.m_Outputs.size(); ++j)
        m_Outputs[j]->Copy(*source.m_Outputs[j]);
}

// ---- names and texts ----

CString TMeasurement::GetMoniker() const {
    CString s;
    // Index 0 gives "M1".
    s.Format(L"M%d", m_nIndex + 1);
    return s;
}

CString TMeasurement::GetFullName() const { return GetMoniker() + L": " + m_MeasName.AsCString(); }

CString TMeasurement::GetTitle() const {
    CString s;
    // An asterisk marks a running measurement, as in "M3*: Stage".
    s.Format(L"%s%s: %s", GetMoniker(), IsExecuting() ? L"*" : L"", m_MeasName.AsCString());
    return s;
}

CString TMeasurement::GetStatusLine() {
    if (!IsEnabled()) return L"Disabled";
    if (!Engine.IsRunning()) return L"Next: --:--:--";
    CString s;
    if (IsExecuting()) {
        const EMeasTypes type = GetType();
        // These types sample repeatedly during a run, so their status shows progress; Accumulate
        // counts only with a nonzero interval.
        const bool sampling = type == eAverage || type == eEvapotranspiration || type == eVectorAverage ||
                              (type == eAccumulate && StrToMS(m_Interval.AsCString()) != 0);
        if (!sampling) return L"Executing";
        m_semTimes.Lock();
        s.Format(L"Sample %d of %d", m_nIterations, m_nExpectedSamples);
        m_semTimes.Unlock();
        return s;
    }
    m_semTimes.Lock();
    // Copied under the lock so the time can't change partway through formatting.
    const TTime next = m_tmNextRun;
    m_semTimes.Unlock();
    s.Format(L"Next: %02d:%02d:%02d", next.GetHour(), next.GetMinute(), next.GetSecond());
    return s;
}

// ---- queries ----

bool TMeasurement::IsEnabled() const { return m_Enable.AsInteger() != 0; }

TTime TMeasurement::GetTimeOfLastExecute() {
    m_semTimes.Lock();
    const TTime t = m_tmLastExecute;
    m_semTimes.Unlock();
    return t;
}

bool TMeasurement::CreatesItsOwnInputs() const {
    const EMeasTypes type = GetType();
    return type == eDiffResistance || type == eInclinometer || type == eMBOut || type == eVibratingWire;
}

int TMeasurement::GetNumberOfActiveMeasurements() {
    // Null entries are not counted.
    return static_cast<int>(std::count_if(Measurements.begin(), Measurements.end(),
                                          [](TMeasurement* m) { return m && m->IsEnabled(); }));
}

// ---- scheduling ----

struct TMeasurement::TScheduleSpans {
    CString time, interval, add, subtract;
    bool withWindow = false;  // add and subtract given
};

// Average, Evapotranspiration and VectorAverage first clamp their settings and then use a window
// of sample interval and sample duration. With defaults, that is interval 00:15:00, add 00:00:01
// and subtract 00:15:00. Accumulate with a nonzero interval uses a window of sample interval and
// interval. With a zero interval it uses a plain schedule that repeats at the sample interval.
TMeasurement::TScheduleSpans TMeasurement::GetScheduleSpans() {
    TScheduleSpans s;
    s.time = m_Time.AsCString();
    s.interval = m_Interval.AsCString();
    switch (GetType()) {
        case eAverage:
        case eEvapotranspiration:
        case eVectorAverage:
            ValidateSchedule();
            s.add = m_SampleInterval.AsCString();
            s.subtract = m_SampleDuration.AsCString();
            s.withWindow = true;
            break;
        case eAccumulate:
            if (StrToMS(s.interval) != 0) {
                s.add = m_SampleInterval.AsCString();
                s.subtract = s.interval;
                s.withWindow = true;
            } else {
                s.interval = m_SampleInterval.AsCString();
            }
            break;
        default: break;
    }
    return s;
}

void TMeasurement::OnRecordingStart() {
    // Reset on each recording start; Execute clears it only after a run that completes.
    m_bFirstRun = true;
    for (TOutput* output : m_Outputs) output->OnRecordingStart();
    const TScheduleSpans s = GetScheduleSpans();
    CSchedule* schedule = s.withWindow ? Engine.AddSchedule(s.time, s.interval, s.add, s.subtract, *this)
                                       : Engine.AddSchedule(s.time, s.interval, *this);
    m_semSchedule.Lock();
    // Stored under the lock so that Reschedule, RunNow and WaitExecute see either no schedule or
    // the finished one.
    m_pSchedule = schedule;
    m_semSchedule.Unlock();
}

void TMeasurement::OnRecordingStop() {
    for (TOutput* output : m_Outputs) output->OnRecordingStop();
    m_semSchedule.Lock();
    // The pointer is only dropped here, not deleted.
    m_pSchedule = nullptr;
    m_semSchedule.Unlock();
}

void TMeasurement::Reschedule() {
    // The engine takes the schedule away under this lock before it deletes it.
    TSingleLock lock(m_semSchedule, true);
    lock.Lock();
    // Does nothing while the measurement is not recording.
    if (!m_pSchedule) return;
    Report.Debug(L"%s, rescheduling", GetFullName());
    const TScheduleSpans s = GetScheduleSpans();
    if (s.withWindow)
        m_pSchedule->Reschedule(s.time, s.interval, s.add, s.subtract);
    else
        m_pSchedule->Reschedule(s.time, s.interval);
}

void TMeasurement::RunNow() {
    TSingleLock lock(m_semSchedule, true);
    lock.Lock();
    // Does nothing when no schedule is set.
    if (m_pSchedule) m_pSchedule->RunNow();
}

void TMeasurement::ValidateSchedule() {
    // For example, a duration of 00:20:00 with an interval of 00:15:00 is cut to 00:15:00; these
    // changes alter the stored properties.
    if (StrToMS(m_SampleDuration.AsCString()) > StrToMS(m_Interval.AsCString())) {
        m_SampleDuration = CString(m_Interval.AsCString());
        Report.Warning(L"%s, duration exceeds schedule interval. Setting duration to schedule interval.", GetFullName());
    }
    if (StrToMS(m_SampleInterval.AsCString()) == 0) {
        m_SampleInterval = L"00:00:01";
        Report.Warning(L"%s, sample interval can't be 0. Setting to 1s.", GetFullName());
    }
}

namespace {

// Which time an output's value belongs to.
enum class TWhich { sample, run, periodEnd };

// For Average, output 5, -1, or any output in progressive mode takes the sample time; the others
// take the end of the period. For VectorAverage the same holds for outputs 14 and 15. Accumulate
// output 2 takes the period end, and all other types take the run time.
TWhich WhichTime(EMeasTypes type, int output, bool progressive) {
    switch (type) {
        case eAccumulate: return output == 2 ? TWhich::periodEnd : TWhich::sample;
        case eAverage:
            return output == 5 || output == -1 || progressive ? TWhich::sample : TWhich::periodEnd;
        case eEvapotranspiration: return TWhich::periodEnd;
        case eVectorAverage:
            return output == 14 || output == 15 || output == -1 || progressive ? TWhich::sample : TWhich::periodEnd;
        default: return TWhich::run;
    }
}

}  // namespace

TTime TMeasurement::SampleTime(int output, bool next) {
    // The choice is made before the lock is taken, because GetType reads properties, not times.
    const TWhich which = WhichTime(GetType(), output, m_Progressive.AsInteger() != 0);
    TSingleLock lock(m_semTimes, true);
    lock.Lock();
    switch (which) {
        case TWhich::sample: return next ? m_tmNextSample : m_tmSample;
        case TWhich::periodEnd: return m_tmPeriodEnd;
        case TWhich::run: break;
    }
    return next ? m_tmNextRun : m_tmRunStart;
}

TTime TMeasurement::GetTimeOfNextSample(int output) { return SampleTime(output, true); }

TTime TMeasurement::GetTimeOfCurrentSample(int output) { return SampleTime(output, false); }

CString TMeasurement::GetMeasurementInterval(int output) const {
    const CString interval = m_Interval.AsCString();
    switch (GetType()) {
        case eAccumulate:
            // The interval is compared as text, so only the exact string "00:00:00" counts as zero
            // here.
            if (output != 0 || interval == L"00:00:00") return m_SampleInterval.AsCString();
            break;
        case eAverage:
            if (output == 5) return m_SampleInterval.AsCString();
            break;
        case eVectorAverage:
            if (output == 14 || output == 15) return m_SampleInterval.AsCString();
            break;
        default: break;
    }
    return interval;
}

CString TMeasurement::GetMeasurementTime() const { return m_Time.AsCString(); }

bool TMeasurement::CenterTimestamp() const {
    const EMeasTypes type = GetType();
    // The setting applies only to Average and VectorAverage.
    return m_CenterTimestamp.AsInteger() != 0 && (type == eAverage || type == eVectorAverage);
}

// ---- execution ----

bool TMeasurement::SupportsLiveExecute() const {
    switch (GetType()) {
        case eDewPoint:
        case eDiffResistance:
        case eInclinometer:
        case eInstantaneous:
        case eVibratingWire:
        case eBasicFunction: return true;
        default: return false;
    }
}

void TMeasurement::Execute(TTime time, bool live, bool simulated) {
    // Live requests are dropped for types without live support, and any request is dropped when
    // the measurement is disabled.
    if (live && !SupportsLiveExecute()) {
        Report.Debug(L"%s: Inhibiting execute (no live support)", GetFullName());
        return;
    }
    if (!IsEnabled()) {
        Report.Debug(L"%s: Inhibiting execute (disabled)", GetFullName());
        return;
    }
    Report.Debug(L"Executing %s, %s", GetFullName(), live ? L"live" : L"scheduled");

    // Waits while a menu or a property change holds the lock; a run that meets another run of
    // this measurement waits for it to end and then drops out.
    while (!m_semExecute.Lock(25)) {
        // Tries every 25 ms. If another run of this measurement is executing, it blocks until that
        // run releases the lock, then returns without running.
        if (m_bExecuting) {
            m_semExecute.Lock();
            m_semExecute.Unlock();
            return;
        }
    }
    m_semTimes.Lock();
    // A second request for the same time as the last completed run is ignored.
    const bool done = time == m_tmLastExecute;
    m_semTimes.Unlock();
    if (done) {
        m_semExecute.Unlock();
        return;
    }

    m_bExecuting = true;
    if (TMeasOperation operation = GetMeasOperation(GetType())) operation(*this, time, live, simulated);
    // Drops the clock-change watcher so the next WaitForNextSample creates a fresh one.
    m_pSampleClockChange.reset();
    m_bExecuting = false;

    // A run cut short by the end of recording is not taken as done.
    if (WaitForSingleObject(Engine.m_hStopEvent, 0) == WAIT_TIMEOUT) {
        m_semTimes.Lock();
        m_tmLastExecute = time;
        m_semTimes.Unlock();
        // Cleared only for runs that end while recording is still on.
        m_bFirstRun = false;
    }
    m_semExecute.Unlock();
}

namespace {

struct AsyncExecuteRequest {
    TMeasurement* measurement;
    bool live;
    bool simulated;
};

}  // namespace

HANDLE TMeasurement::RequestAsyncExecute(bool live, bool simulated) {
    // The thread owns the request; it is freed here only when the thread could not be started.
    auto* request = new AsyncExecuteRequest{this, live, simulated};
    HANDLE h = StartEngineThread(&TMeasurement::AsyncExecuteThreadProc, request, THREAD_PRIORITY_TIME_CRITICAL);
    if (!h) delete request;
    return h;
}

DWORD TMeasurement::AsyncExecuteThreadProc(LPVOID param) {
    // Frees the request whatever path the thread takes.
    std::unique_ptr<AsyncExecuteRequest> request(static_cast<AsyncExecuteRequest*>(param));
    PlatformSrand(static_cast<unsigned int>(TTime::GetCurrentTime().GetTicks()));
    TMeasurement* m = request->measurement;
    // Checks live support again; Execute repeats the check.
    if (m && m->SupportsLiveExecute()) {
        Report.Debug(L"%s: Requesting async execute", m->GetFullName());
        m->Execute(TTime::GetCurrentTime(), request->live, request->simulated);
    }
    return 0;
}

// True when the next sample time comes; false when the stop event fires. A clock change loops back
// and rereads the time, unless the new time is before the current period's start. For example,
// with next run 12:15 and interval 00:15:00, the start is 12:00, so setting the clock to 11:58
// aborts.
bool TMeasurement::WaitForNextSample() {
    if (!m_pSampleClockChange) m_pSampleClockChange = std::make_unique<TRTCChange>();
    const HANDLE handles[2] = {Engine.m_hStopEvent, m_pSampleClockChange->GetHandle()};
    for (;;) {
        m_semTimes.Lock();
        const TTime next = m_tmNextSample;
        m_semTimes.Unlock();
        const DWORD wait = WaitForTime(next, handles, 2);
        if (wait == WAIT_TIMEOUT) return true;
        if (wait != WAIT_OBJECT_0 + 1) return false;
        m_semTimes.Lock();
        const TTime periodStart = m_tmNextRun - StrToTimeSpan(m_Interval.AsCString());
        m_semTimes.Unlock();
        if (TTime::GetCurrentTime() < periodStart) {
            Report.Debug(L"%s: measurement abort due to clock change", GetFullName());
            return false;
        }
    }
}

bool TMeasurement::WaitExecute(TTime desired, TMeasurement& waiter, int output) {
    if (!Engine.IsRunning()) return true;
    m_semSchedule.Lock();
    // Checked under the schedule lock, so a SignalEvents after this point must see the event added
    // below.
    const TTime cur = GetTimeOfCurrentSample(output);
    if (cur > desired) {
        m_semSchedule.Unlock();
        return true;
    }
    // Given up 25 ms short of an interval after the desired time (after now, when that has
    // passed): a time on the station clock.
    const TTime now = TTime::GetCurrentTime();
    const uint64_t ahead =
        desired > now ? static_cast<uint64_t>(desired.GetTicks()) - static_cast<uint64_t>(now.GetTicks()) : 0;
    // For example, desired 10 s ahead with a 15-minute interval gives 10000 + 900000 = 910000 ms,
    // and 909975 ms after the deduction. Both parts are capped below INFINITE, so the sum can
    // neither wrap nor wait forever.
    const uint64_t limit = std::min<uint64_t>(ahead, 0xFFFFFFFEu) + StrToMS(GetMeasurementInterval(output));
    DWORD timeout = static_cast<DWORD>(std::min<uint64_t>(limit, 0xFFFFFFFEu));
    if (timeout > 25) timeout -= 25;
    const TTime until = now + static_cast<int64_t>(timeout);
    // The handle is closed when this function returns on any path.
    platform::UniqueHandle owner(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    HANDLE event = owner.get();
    if (!event) {
        m_semSchedule.Unlock();
        return false;
    }
    m_References.push_back(event);
    m_semSchedule.Unlock();

    // True when signalled; only a time-out reaches the removal below.
    if (WaitForTime(until, event) != WAIT_TIMEOUT) return true;
    // Taken back under the lock, so SignalEvents is done with it before it is closed.
    AbortEvent(event);
    // The message is built only when debug reports are enabled.
    if (Report.GetFilter() & REPORT_DEBUG)
        Report.Debug(L"%s time-out (%ums) waiting for %s, cur=%02d:%02d:%02d, des=%02d:%02d:%02d", waiter.GetFullName(),
                     timeout, GetFullName(), cur.GetHour(), cur.GetMinute(), cur.GetSecond(), desired.GetHour(),
                     desired.GetMinute(), desired.GetSecond());
    return false;
}

void TMeasurement::SignalEvents() {
    // Callers hold m_semSchedule, as the destructor does. Each registered waiter is signalled
    // once, and the list is emptied.
    if (m_References.empty()) return;
    Report.Debug(L"%s: signaling references (%d)", GetFullName(), static_cast<int>(m_References.size()));
    for (HANDLE event : m_References) SetEvent(event);
    m_References.clear();
}

void TMeasurement::AbortEvent(HANDLE event) {
    m_semSchedule.Lock();
    // Removes every copy of the handle; a handle that is absent leaves the list unchanged.
    m_References.erase(std::remove(m_References.begin(), m_References.end(), event), m_References.end());
    m_semSchedule.Unlock();
}

bool TMeasurement::SupportsKickBack() const {
    const EMeasTypes type = GetType();
    // Only Instantaneous measurements and basic functions with exactly one input qualify.
    if (type != eInstantaneous && !(type == eBasicFunction && m_NumBasicInputs.AsInteger() == 1)) return false;
    // Only an input 0 that writes back to its source takes the value.
    return !m_Inputs.empty() && m_Inputs[0] && m_Inputs[0]->SupportsKickBack();
}

void TMeasurement::KickBack(CSensorData& data) {
    if (!SupportsKickBack()) return;
    // The data goes only to input 0.
    m_Inputs[0]->KickBack(data);
}

bool TMeasurement::GetData(int output, CSensorData& data) {
    // Out-of-range indices are reported and leave data untouched.
    if (output < 0 || output >= GetOutputCount()) {
        Report.Error(L"GetData() %s: idx %d out of range", GetFullName(), output);
        return false;
    }
    m_semSchedule.Lock();
    // Copied under the schedule lock.
    data = m_Outputs[static_cast<size_t>(output)]->GetData();
    m_semSchedule.Unlock();
    return true;
}

void TMeasurement::AddOutput(TOutput* output) {
    if (!output) return;
    // The index is the position before the push, so the first output gets 0.
    output->m_nIndex = GetOutputCount();
    m_Outputs.push_back(output);
}
