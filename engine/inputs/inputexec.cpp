// How an input produces a reading: the sample cache shared by inputs that read the same sensor
// for the same time, the mux channel and the switched sensor power around the read, the type's
// reader, then the processing step and the calibration, with the raw, pre-calibration and final
// copies kept. Also simulation, kick-back, asynchronous runs and the digital module's events.
#include <cmath>
#include <memory>

#include "base/services/report.h"
#include "buses/i2c/digitalio.h"
#include "buses/i2c/iomodlist.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/inputs/internal/digitalmodule.h"
#include "engine/core/internal/measops.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "platform/kernel/sync.h"
#include "setup/samplecache.h"
#include "setup/setup.h"

namespace {

// How long Execute and Simulate wait for this input's execute semaphore before giving up with a
// warning (30000 ms is 30 s).
constexpr DWORD kExecuteWaitMs = 30000;
// How long an input waits for the reading another input is making of the same sensor.
constexpr DWORD kSampleWaitMs = 1000000;

// The multiplexer an input names: null for "None" (nothing to select), and null with a warning
// when no multiplexer has that name (`named` then false).
TMux* InputMux(const TInput& input, const CString& muxName, bool& named) {
    named = true;
    if (muxName == L"None") return nullptr;
    TMux* mux = muxMgr.GetMuxByName(muxName);
    if (!mux) {
        Report.Warning(L"%s: mux %s not found", input.GetFullName(), muxName);
        // A null result with `named` still true stands for "None"; SelectMuxChannel and
        // ReleaseMuxChannel return `named` in that case, so "None" counts as success and an
        // unknown name as failure.
        named = false;
    }
    return mux;
}

// The digital module that switches an input's power: null when the input has no switched power
// (`found` true) and null with an error when the module is missing (`found` false).
DigitalIO* SwitchedPowerModule(const TInput& input, const TSwitchedPower& power, bool& found) {
    if (power.GetSource() == eSwPwrNone) {
        found = true;
        return nullptr;
    }
    // InputDigitalModule reports the missing module itself, so here only the flag is set.
    DigitalIO* dio = InputDigitalModule(input, power.m_Module.AsInteger());
    found = dio != nullptr;
    return dio;
}

}  // namespace

// ---- sample keys ----

CString TInput::MakeSampleKey(bool forReport) const {
    // The key holds the type and the settings that change what this type reads, so inputs with
    // equal keys share one read. Types not listed get an empty key and skip the cache, and
    // `forReport` changes only the GetTag password.
    const CString type = m_InputType.AsCString();
    CString key;
    switch (GetType()) {
        case eInput420ma:
        case eInputResistance:
            key = TSampleCache::MakeKey(type, m_Module, m_Channel, m_Differential, m_FullScale, m_Resistor,
                                        m_SettlingTime, m_FilterNotch);
            break;
        case eInputVoltage:
            key = TSampleCache::MakeKey(type, m_Module, m_Channel, m_Differential, m_FullScale, m_SettlingTime,
                                        m_FilterNotch);
            break;
        case eInputBridge:
            key = TSampleCache::MakeKey(type, m_Module, m_Channel, m_Differential, m_FullScale, m_SettlingTime,
                                        m_FilterNotch, m_HasVexciteSense, m_SenseChannel);
            break;
        case eInputPR: key = TSampleCache::MakeKey(type, m_Module, m_Channel, m_SettlingTime, m_FilterNotch); break;
        case eInputPT:
            key = TSampleCache::MakeKey(type, m_Module, m_Channel, m_SettlingTime, m_FilterNotch, m_SenseChannel);
            break;
        case eInputDiffResistance:
            key = TSampleCache::MakeKey(type, m_Module, m_Channel, m_SettlingTime, m_FilterNotch, m_Rn, m_Rs);
            break;
        case eInputFrequency: key = TSampleCache::MakeKey(type, m_Module, m_Channel, m_PeriodMS); break;
        case eInputGetTag:
            // The password is part of the key but never of a report line.
            key = TSampleCache::MakeKey(type, m_TagName, m_PathURL, m_DevicePort, m_IPPort, m_UserName,
                                        forReport ? TValue(L"") : static_cast<const TValue&>(m_Password));
            break;
        case eInputMBSensor: {
            const bool serial = m_MBDeviceType.AsCString() == L"Serial";
            // A serial device is located by its COM port and a TCP one by its IP address; only the
            // TCP key also carries the IP port.
            const TValue& where = serial ? static_cast<const TValue&>(m_COMPort) : m_IPAddress;
            if (serial)
                key = TSampleCache::MakeKey(type, m_DeviceID, m_RegisterType, m_ExtendedRead, m_BaseRegister,
                                            m_NumRegisters, m_MBDeviceType, where, m_Timeout, m_Retries);
            else
                key = TSampleCache::MakeKey(type, m_DeviceID, m_RegisterType, m_ExtendedRead, m_BaseRegister,
                                            m_NumRegisters, m_MBDeviceType, where, m_IPPort, m_Timeout, m_Retries);
            // With ExtendedRead 0 the target register joins the key, so inputs that differ only in
            // target register don't share a sample; otherwise they do.
            if (m_ExtendedRead.AsInteger() == 0) key = TSampleCache::MakeKey(key, m_TargetRegister);
            break;
        }
        case eInputPB200: key = TSampleCache::MakeKey(type, m_COMPort, m_RS485); break;
        case eInputSDI: key = TSampleCache::MakeKey(type, m_SDIAddress, m_SDICommand); break;
        case eInputBasicFunction: key = TSampleCache::MakeKey(type); break;
        default: return CString();  // read every time
    }
    // Inputs on the same module channel behind different mux channels get different keys and so
    // never share a reading.
    if (m_Mux.AsCString() != L"None") key = TSampleCache::MakeKey(key, m_Mux, m_MuxChannel);
    return key;
}

bool TInput::GetSampleFromCache(CSensorData& sample) {
    if (m_strSampleKey.IsEmpty()) {
        // The key is built once and kept; a type that yields an empty key keeps it empty, so
        // MakeSampleKey runs again on each call and the call returns false each time.
        m_strSampleKey = MakeSampleKey();
        if (m_strSampleKey.IsEmpty()) return false;
        if (Report.GetFilter() & REPORT_DEBUG)
            Report.Debug(L"%s: generated sample key: %s", GetFullName(), MakeSampleKey(true));
    }
    const CString key = m_strSampleKey;
    HANDLE event = nullptr;
    // GetSample has three outcomes: a stored sample (hit), no sample and no event (this input has
    // claimed the read and must store it through SetSampleInCache), or no sample with an event to
    // wait on while another input reads.
    if (Engine.m_SampleCache.GetSample(key, sample, event)) {
        Report.Debug(L"%s: sample cache HIT", GetFullName());
        ExtractSampleFromCache(sample);
        return true;
    }
    if (!event) return false;  // claimed: this input reads the sensor

    // The time this input asked for is kept before the sample is touched, for the timestamp check
    // after the wait.
    const TTime wanted = sample.m_TimeStamp;
    Report.Debug(L"%s: sample cache WAIT", GetFullName());
    // On a timeout or a failed wait the pending sample is aborted, but the function still returns
    // true, so Execute never reads the sensor itself here.
    if (WaitForSingleObject(event, kSampleWaitMs) != WAIT_OBJECT_0) {
        Engine.m_SampleCache.AbortSample(key, event);
        Report.Debug(L"%s: sample cache ABORT", GetFullName());
    }
    // The event handle came back to this caller from GetSample and is closed on both paths.
    CloseHandle(event);
    Report.Debug(L"%s: sample cache HIT", GetFullName());
    ExtractSampleFromCache(sample);
    Engine.m_SampleCache.CheckAndUpdateSampleTimestamp(key, wanted);
    return true;
}

void TInput::SetSampleInCache(CSensorData& sample) {
    // Only inputs that built a key store their reading; the rest read every time.
    if (m_strSampleKey.IsEmpty()) return;
    Engine.m_SampleCache.SetSample(m_strSampleKey, sample);
    // The reader runs the same extraction as an input served from the cache, so every sharing
    // input takes its own values from the stored sample in the same way.
    ExtractSampleFromCache(sample);
}

void TInput::ExtractSampleFromCache(CSensorData& sample) {
    // Only these four types take values of their own from a shared sample; all others use the
    // sample as it stands.
    switch (GetType()) {
        case eInputDiffResistance: ExtractDiffResistanceParam(sample); break;
        case eInputSDI: ExtractSDIParam(sample); break;
        case eInputPB200: ExtractPB200Param(sample); break;
        case eInputMBSensor: ExtractMBSensorParam(sample); break;
        default: break;
    }
}

// ---- execution ----

void TInput::Execute(TTime time, bool live, bool simulated) {
    // A simulated run takes no lock and leaves every stored copy untouched; Simulate handles those
    // values.
    if (simulated) return;
    // The semaphore keeps one Execute or Simulate at a time per input; SwitchPowerOff also probes
    // it on other inputs with a zero wait.
    if (!m_semExecute.Lock(kExecuteWaitMs)) {
        Report.Warning(L"Failed %s execution due to lock failure", GetFullName());
        return;
    }
    Report.Debug(L"Executing %s (%s), %s", GetFullName(), m_InputType.AsCString(), live ? L"live" : L"scheduled");
    m_bExecuting = true;

    // The sample starts at 0.0 with bad quality, so a reader that fails without setting it leaves
    // a bad reading.
    CSensorData sample;
    sample.m_TimeStamp = time;
    sample.m_TimeTaken = TTime::GetCurrentTime();
    sample.m_ID = GetFullName();
    sample.m_Value = 0.0;
    sample.m_Quality = qualityBad;

    // A cache hit skips the I/O update, mux, power and reader below.
    if (!GetSampleFromCache(sample)) {
        // All three steps run before the reader even if an earlier one failed; any failure marks
        // the result bad further down.
        const bool io = UpdateIO();
        const bool mux = SelectMuxChannel();
        const bool power = SwitchPowerOn();
        switch (GetType()) {
            case eInput420ma:
            case eInputBridge:
            case eInputResistance:
            case eInputVoltage: ExecuteAnalog(sample); break;
            case eInputBattery: ExecuteBattery(sample); break;
            case eInputInternalTemp: ExecuteIntTemp(sample); break;
            case eInputPR: ExecutePR(sample); break;
            case eInputPT: ExecutePT(sample); break;
            case eInputSolar: ExecuteSolar(sample); break;
            case eInputDiffResistance: ExecuteDiffResistance(sample); break;
            case eInputBinIn: ExecuteBinIn(sample); break;
            case eInputCounter: ExecuteCounter(sample, live); break;
            case eInputFrequency: ExecuteFrequency(sample); break;
            case eInputQuadSE: ExecuteQuadSE(sample); break;
            case eInputSDI: ExecuteSDI(sample); break;
            case eInputPB200: ExecutePB200(sample); break;
            case eInputMBSensor: ExecuteMBSensor(sample); break;
            case eInputGetTag: ExecuteGetTag(sample); break;
            case eInputConstant: ExecuteConst(sample); break;
            case eInputReference: ExecuteReference(sample); break;
            case eInputBasicFunction: ExecuteBasic(sample); break;
            default: break;
        }
        // A division the sensor's values left without a divisor gives no number: never a good one.
        if (sample.m_Value.IsDouble() && !std::isfinite(sample.m_Value.AsDouble())) {
            Report.Warning(L"%s: reading is not a number, set to 0.0", GetFullName());
            sample.m_Value = 0.0;
            sample.m_Quality = qualityBad;
        }
        // This comes after the reader, so a failed I/O, mux or power step turns even a
        // good-looking reading bad.
        if (!io || !mux || !power) sample.m_Quality = qualityBad;
        // Power is always handed back, even when switching on failed, while the mux is released
        // only after a successful select: a failed SelectChannel holds no mux lock.
        SwitchPowerOff();
        if (mux) ReleaseMuxChannel();
        // The sample is stored after the finiteness and quality checks, so inputs that share it
        // get the corrected value and quality.
        SetSampleInCache(sample);
    } else if (GetType() == eInputDiffResistance && m_nIndex == 1 && !m_pMeasurement->m_Inputs.empty()) {
        // The reading came from the first input: so do the quantities its calibration needs.
        TInput* first = m_pMeasurement->m_Inputs.front();
        // Only a different first input is copied from; the second input of a DiffResistance
        // measurement served from the cache needs these intermediate voltages and current for its
        // calibration.
        if (first && first != this) {
            m_dVSingle = first->m_dVSingle;
            m_dVDiff = first->m_dVDiff;
            m_dVDiffNext = first->m_dVDiffNext;
            m_dIr1r2 = first->m_dIr1r2;
        }
    }

    // Each copy is written under m_csData so readers see a whole sample: raw before processing,
    // pre-calibration after processing, and final after calibration.
    m_csData.Lock();
    m_RawData = sample;
    m_csData.Unlock();
    ApplyProcessing(sample);
    m_csData.Lock();
    m_PreCalData = sample;
    m_csData.Unlock();
    ApplyCalibration(sample);
    m_csData.Lock();
    m_Data = sample;
    m_csData.Unlock();
    // m_bMeasured is set even when the reading is bad.
    m_bMeasured = true;
    m_bExecuting = false;
    m_semExecute.Unlock();
}

void TInput::ApplyProcessing(CSensorData& data) { m_ProcStep.Execute(data); }

// Processing and calibration are applied in place to the caller's data, with no read, no cache and
// no stored copies.
void TInput::Simulate(CSensorData& data) {
    if (!m_semExecute.Lock(kExecuteWaitMs)) {
        Report.Warning(L"Failed %s simulate due to lock failure", GetFullName());
        return;
    }
    Report.Debug(L"Simulating %s (%s)", GetFullName(), m_InputType.AsCString());
    m_bExecuting = true;
    ApplyProcessing(data);
    ApplyCalibration(data);
    m_bExecuting = false;
    m_semExecute.Unlock();
}

// Only a constant input that isn't marked read-only accepts a value pushed back into it.
bool TInput::SupportsKickBack() { return GetType() == eInputConstant && m_ReadOnly.AsInteger() == 0; }

void TInput::KickBack(CSensorData& data) {
    if (!SupportsKickBack()) return;
    // The pushed value becomes the constant's setting and the input's current data; the setup is
    // saved in the background only when AutoSaveSetup is nonzero.
    m_ConstValue.Update(data.m_Value);
    SetData(data);
    if (m_AutoSaveSetup.AsInteger() != 0) Setup.SaveAsync();
}

// ---- mux ----

bool TInput::SelectMuxChannel() {
    bool named = true;
    TMux* mux = InputMux(*this, m_Mux.AsCString(), named);
    // With a mux found, the result is the mux's own select; otherwise it is `named`, true for
    // "None" and false for an unknown name.
    return mux ? mux->SelectChannel(m_MuxChannel.AsInteger()) : named;
}

bool TInput::ReleaseMuxChannel() {
    bool named = true;
    TMux* mux = InputMux(*this, m_Mux.AsCString(), named);
    return mux ? mux->ReleaseChannel(m_MuxChannel.AsInteger()) : named;
}

// ---- switched power ----

bool TInput::SwitchPowerOn() {
    bool found = true;
    DigitalIO* dio = SwitchedPowerModule(*this, m_SwitchedPower, found);
    // No switched power counts as success; a missing module counts as failure.
    if (!dio) return found;
    const ESwitchedPowerSources source = m_SwitchedPower.GetSource();
    Report.Debug(L"%s: turning on switched power", GetFullName());
    bool ok = true;
    // How long the line has already been on, as the module reports it; it stays 0 when the request
    // fails or the source is unknown.
    int64_t onFor = 0;
    const CDigitalChannel line(m_SwitchedPower.m_Channel.AsInteger());
    switch (source) {
        case eSwPwrSW5:
            ok = dio->SW5OnRequest();
            if (ok) onFor = dio->GetSW5OnTime();
            break;
        case eSwPwrSW12:
            ok = dio->AuxOnRequest();
            if (ok) onFor = dio->GetAuxOnTime();
            break;
        case eSwPwrDigOut:
            ok = dio->DigOutOnRequest(line);
            if (ok) onFor = dio->GetDigOutOnTime(line);
            break;
        default: break;
    }
    // The sensor warms up from the moment its power came on, whoever switched it.
    const int64_t warmup = m_SwitchedPower.m_WarmupMS.AsInteger();
    // With a warm-up of 500 ms and power already on for 200 ms, this sleeps 300 ms; with power on
    // for 600 ms it doesn't sleep. A failed request still waits the full warm-up before the error.
    if (warmup > onFor) Sleep(static_cast<DWORD>(warmup - onFor));
    if (!ok) {
        Report.Error(L"%s: failed turning on switched power", GetFullName());
        return false;
    }
    return true;
}

bool TInput::SwitchPowerOff() {
    // Without switched power there is nothing to request.
    if (m_SwitchedPower.GetSource() == eSwPwrNone) return true;
    // While the engine runs, power is kept on if any input on the same source belongs to a
    // measurement due to sample again sooner than that input's warm-up. With a next sample 300 ms
    // away and a 1000 ms warm-up, the request is withdrawn instead of switched off; a sample
    // already overdue gives a negative time and also withdraws.
    if (Engine.IsRunning()) {
        const TTime now = TTime::GetCurrentTime();
        for (TMeasurement* m : Measurements) {
            if (!m) continue;
            for (TInput* input : m->m_Inputs) {
                // An input reading on another thread is skipped; this one's lock is ours already.
                if (!input || !input->m_semExecute.Lock(0)) continue;
                if (input->m_SwitchedPower.SameSource(m_SwitchedPower)) {
                    const int64_t until = (m->GetTimeOfNextSample(-1) - now).GetTotalMilliseconds();
                    if (until < input->m_SwitchedPower.m_WarmupMS.AsInteger()) {
                        const bool result = RequestPowerOff(true);
                        // The other input's lock is released before returning, as on the loop's
                        // normal path.
                        input->m_semExecute.Unlock();
                        return result;
                    }
                }
                input->m_semExecute.Unlock();
            }
        }
    }
    // A stopped engine, or no input needing the power soon, gives a plain off request.
    return RequestPowerOff(false);
}

// `withdraw` is passed through to the module's off request for the configured source; no switched
// power or a missing module returns as SwitchPowerOn does.
bool TInput::RequestPowerOff(bool withdraw) {
    bool found = true;
    DigitalIO* dio = SwitchedPowerModule(*this, m_SwitchedPower, found);
    if (!dio) return found;
    const ESwitchedPowerSources source = m_SwitchedPower.GetSource();
    Report.Debug(withdraw ? L"%s: withdrawing request for switched power on" : L"%s: requesting switched power off",
                 GetFullName());
    bool ok = true;
    switch (source) {
        case eSwPwrSW5: ok = dio->SW5OffRequest(withdraw); break;
        case eSwPwrSW12: ok = dio->AuxOffRequest(withdraw); break;
        case eSwPwrDigOut: ok = dio->DigOutOffRequest(CDigitalChannel(m_SwitchedPower.m_Channel.AsInteger()), withdraw); break;
        default: break;
    }
    if (!ok) Report.Error(L"%s: failed switched power off request", GetFullName());
    return ok;
}

// ---- asynchronous runs ----

namespace {

struct InputExecuteRequest {
    TInput* input;
    bool live;
    bool simulated;
};

DWORD InputExecuteThreadProc(LPVOID param) {
    // The thread owns the request and deletes it when this function returns.
    std::unique_ptr<InputExecuteRequest> request(static_cast<InputExecuteRequest*>(param));
    // Each run thread seeds the platform random generator from the current ticks.
    PlatformSrand(static_cast<unsigned int>(TTime::GetCurrentTime().GetTicks()));
    Report.Debug(L"%s: Requesting async execute", request->input->GetFullName());
    // The run is stamped with the time the thread starts, not the time it was requested.
    request->input->Execute(TTime::GetCurrentTime(), request->live, request->simulated);
    return 0;
}

}  // namespace

HANDLE TInput::RequestAsyncExecute(bool live, bool simulated) {
    auto* request = new InputExecuteRequest{this, live, simulated};
    // The thread runs at time-critical priority.
    HANDLE h = StartEngineThread(&InputExecuteThreadProc, request, THREAD_PRIORITY_TIME_CRITICAL);
    // If no thread started, the procedure never takes the request, so it is deleted here; a
    // returned handle belongs to the caller to close.
    if (!h) delete request;
    return h;
}

// ---- I/O configuration ----

bool TInput::ConfigureIO(EIOConfigOp op) {
    // Only these four types own digital lines to configure; all other types succeed at once.
    switch (GetType()) {
        case eInputBinIn: return ConfigBinIn(op);
        case eInputCounter: return ConfigCounter(op);
        case eInputFrequency: return ConfigFrequency(op);
        case eInputQuadSE: return ConfigQuadSE(op);
        default: return true;  // no lines of its own
    }
}

void TInput::DropEventHandler() {
    if (!m_pEventHandler) return;
    // Cleared under the module's handler lock: no event is being handed to it once this returns.
    if (m_pEventModule) m_pEventModule->ClearEventHandler(*m_pEventHandler);
    // The handler is deleted only after the module has let go of it; both pointers are cleared, so
    // a second call does nothing.
    delete m_pEventHandler;
    m_pEventHandler = nullptr;
    m_pEventModule = nullptr;
}

// Called by each Execute that reads the sensor, before the mux and power steps.
bool TInput::UpdateIO() { return ConfigureIO(eIOUpdate); }

// `user` is the input the handler was registered with.
void TInput::EventHandler(unsigned char events, unsigned int /*moduleTime*/, void* user) {
    auto* input = static_cast<TInput*>(user);
    if (!input) {
        Report.Error(L"Call to EventHandler() with NULL handle");
        return;
    }
    const int module = input->m_Module.AsInteger();
    const int channel = input->m_Channel.AsInteger();
    // Bit 0 (alarm) starts an asynchronous run of the input's measurement, and bit 1 (overspeed)
    // is only logged; when both are set, only the alarm is handled.
    if (events & 1) {
        Report.Debug(L"ALARM event on DIO%d:%d.", module, channel);
        // The run counts as live whenever the engine isn't recording.
        const bool live = Engine.GetRecState() != CEngine::eRunning;
        // Runs on the module's event thread: it only starts the run.
        if (HANDLE h = input->m_pMeasurement->RequestAsyncExecute(live, false)) CloseHandle(h);
    } else if (events & 2) {
        Report.Debug(L"OVERSPEED event on DIO%d:%d.", module, channel);
    }
}
