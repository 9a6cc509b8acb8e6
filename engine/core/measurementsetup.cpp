// A measurement in the setup file, and the changes of its properties at run time.
//
// The element:
//   <Measurement>
//       <Inputs> one "Input" element per input </Inputs>
//       <Outputs> one "Output" element per output </Outputs>
//       <Measurement  the properties  />
//   </Measurement>
#include <algorithm>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/internal/measops.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "platform/kernel/sync.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

// Each of the two locks in SetProperty waits up to this long on its own, so a change that stops
// recording can wait 2000 ms for the setup write lock, 2000 ms for the execute lock, and another
// 2000 ms after the stop.
constexpr DWORD kPropertyLockWait = 2000;

// A stop of recording waits up to a minute for each measurement still executing.
constexpr DWORD kStopWaitPerExecutingMs = 60000;

// The checks parse the new value with the same text parsers they use on the stored SampleDuration,
// Interval and SampleInterval, so both sides of each comparison use one format.
TTimeSpan SpanOf(const TValue& value) { return StrToTimeSpan(CString(value.AsCString())); }
DWORD MsOf(const TValue& value) { return StrToMS(CString(value.AsCString())); }

// The wait in ms travels in the thread's parameter pointer itself, so nothing needs freeing;
// recording starts again only if the stop finished within that wait.
DWORD RestartThreadProc(LPVOID param) {
    const auto waitMs = static_cast<DWORD>(reinterpret_cast<uintptr_t>(param));
    if (!Engine.WaitForStopped(waitMs)) {
        Report.Warning(L"Recording did not stop in time; not started again");
        return 0;
    }
    // The program is going down: recording stays off.
    if (WaitForSingleObject(Engine.m_hExitEvent, 0) == WAIT_OBJECT_0) return 0;
    Engine.Start(false);
    return 0;
}

}  // namespace

// ---- setup file ----

bool TMeasurement::ReadSetup(CXMLSetup& xml) {
    // A read replaces the lists instead of adding to them, so reading a measurement a second time
    // does not keep its old inputs and outputs.
    for (TInput* input : m_Inputs) delete input;
    m_Inputs.clear();
    for (TOutput* output : m_Outputs) delete output;
    m_Outputs.clear();

    CXMLToken token;
    xml.ReadNextToken(token);
    // Start tags of child elements keep the loop going; the next token of any other kind ends it,
    // and the inner loops end the same way at the closing tags of Inputs and Outputs.
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString tag = token.m_strText;
        if (tag == L"Inputs") {
            xml.ReadNextToken(token);
            while (token.GetKind() == CXMLToken::tokStartTag) {
                // Each input starts as a voltage input with an empty name, and its own ReadSetup
                // then reads its settings; the index is set before push_back, so it equals its
                // 0-based position.
                auto* input = new TInput(*this, TInput::m_szTypes[eInputVoltage], L"");
                input->m_nIndex = GetInputCount();
                m_Inputs.push_back(input);
                input->ReadSetup(xml);
                xml.ReadNextToken(token);
            }
        } else if (tag == L"Outputs") {
            xml.ReadNextToken(token);
            while (token.GetKind() == CXMLToken::tokStartTag) {
                auto* output = new TOutput(*this, L"");
                AddOutput(output);
                output->ReadSetup(xml);
                xml.ReadNextToken(token);
            }
        } else if (tag == GetSetupTag()) {
            TPropertyContainer::ReadSetup(xml);
        } else {
            // An unknown element is skipped, not treated as an error, so the rest of the
            // measurement still loads.
            Report.Debug(L"%s: Unexpected meas tag \"%s\". Skipping.", GetFullName(), tag);
            xml.SkipToNextStart();
        }
        xml.ReadNextToken(token);
    }
    // Elements may come in any order and in any number, so the counts are enforced only after all
    // of them are read: a file with 3 outputs for a type that has 2 loses the last one, and the
    // other two keep their settings.
    SetDefaultIOCounts();
    return true;
}

// The element order written here is inputs, outputs, then properties; ReadSetup accepts any order.
bool TMeasurement::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<" + GetSetupTag() + L">");
    xml.WriteStartTag(L"<Inputs>");
    for (TInput* input : m_Inputs) input->WriteSetup(xml);
    xml.WriteEndTag(L"</Inputs>");
    xml.WriteStartTag(L"<Outputs>");
    for (TOutput* output : m_Outputs) output->WriteSetup(xml);
    xml.WriteEndTag(L"</Outputs>");
    TPropertyContainer::WriteSetup(xml);
    xml.WriteEndTag(L"</" + GetSetupTag() + L">");
    return true;
}

void TMeasurement::AfterReadSetup() {
    for (TInput* input : m_Inputs) input->AfterReadSetup();
    for (TOutput* output : m_Outputs) output->AfterReadSetup();
}

// ---- checks of the schedule values ----

bool TMeasurement::IsValidInterval(const TValue& value, bool checkDuration) {
    // Accumulate accepts any interval, zero included. With checkDuration, Average and
    // VectorAverage also reject an interval shorter than the stored SampleDuration: 00:05:00
    // against a duration of 00:10:00 fails. Every other case only needs the interval to be nonzero
    // in ms.
    const EMeasTypes type = GetType();
    if (type == eAccumulate) return true;
    if (checkDuration && (type == eAverage || type == eVectorAverage) &&
        SpanOf(value) < StrToTimeSpan(m_SampleDuration.AsCString()))
        return false;
    return MsOf(value) != 0;
}

// Example for a type other than Accumulate, with a SampleDuration of 00:01:00: a sample interval
// of 00:00:10 passes and 00:02:00 fails. Accumulate only needs it to be nonzero.
bool TMeasurement::IsValidSampleInterval(const TValue& value) {
    if (MsOf(value) == 0) return false;
    if (GetType() == eAccumulate) return true;
    return SpanOf(value) <= StrToTimeSpan(m_SampleDuration.AsCString());
}

// The duration must lie between the stored SampleInterval and Interval, both ends included, and be
// nonzero: with an Interval of 15 min and a SampleInterval of 10 s, 30 s passes while 20 min and 5
// s fail.
bool TMeasurement::IsValidSampleDuration(const TValue& value) {
    const TTimeSpan span = SpanOf(value);
    if (span > StrToTimeSpan(m_Interval.AsCString())) return false;
    if (span < StrToTimeSpan(m_SampleInterval.AsCString())) return false;
    return MsOf(value) != 0;
}

// Changing one of these nine takes m_semExecute, so a run that is in progress never sees them
// change partway through.
bool TMeasurement::ExecuteLockNeeded(const TProperty& property) const {
    for (const TProperty* p : {&m_MeasName, &m_Enable, &m_Time, &m_Interval, &m_MeasType, &m_SampleInterval,
                               &m_SampleDuration, &m_NumBasicInputs, &m_NumBasicOutputs})
        if (p == &property) return true;
    return false;
}

// ---- property changes ----

ESetupPropertyError TMeasurement::SetProperty(TProperty& property, const TValue& value, int flags) {
    // These checks run before any lock is taken, so a rejected value changes nothing and needs no
    // unlock.
    if (&property == &m_Interval && !IsValidInterval(value, true)) return SPE_InvalidInterval;
    if (&property == &m_SampleInterval && !IsValidSampleInterval(value)) return SPE_InvalidSampleInterval;
    if (&property == &m_SampleDuration && !IsValidSampleDuration(value)) return SPE_InvalidDuration;

    // The setup write lock comes before the execute lock and is released after it, so the two are
    // taken in one order.
    if (!Setup.LockWrite(kPropertyLockWait)) return SPE_SetupLocked;
    ESetupPropertyError result = SPE_OK;
    bool restart = false;
    DWORD stopWaitMs = 0;
    if (!ExecuteLockNeeded(property)) {
        // A new setting of a running evapotranspiration starts its sums afresh.
        if ((flags & 2) != 0 && GetType() == eEvapotranspiration && Engine.IsRunning() && !(property == value))
            ResetETData();
        property.Update(value);
    } else {
        bool locked = m_semExecute.Lock(kPropertyLockWait);
        // Example: with 3 measurements executing, the restart thread waits up to 3 x 60000 + 1000
        // = 181000 ms; with none executing it still waits 61000 ms. After the stop is requested,
        // the lock is tried for another 2000 ms.
        if (!locked && (flags & 4) != 0 && Engine.GetRecState() == CEngine::eRunning) {
            const auto executing = std::count_if(Measurements.begin(), Measurements.end(),
                                                 [](TMeasurement* m) { return m && m->IsExecuting(); });
            stopWaitMs = kStopWaitPerExecutingMs * static_cast<DWORD>(std::max<std::ptrdiff_t>(1, executing)) + 1000;
            Engine.Stop(true);
            restart = true;
            locked = m_semExecute.Lock(kPropertyLockWait);
        }
        if (!locked) {
            result = SPE_CannotLockExecution;
        } else {
            // When Enable turns on, the value is stored before the inputs start their I/O, so they
            // see the measurement as enabled. When it turns off, their I/O stops while the old
            // value is still stored. The Update below stores the same value again.
            if (&property == &m_Enable) {
                const bool wasOn = m_Enable.AsInteger() != 0;
                const bool on = value.AsInteger() != 0;
                if (on && !wasOn) {
                    property.Update(value);
                    for (TInput* input : m_Inputs) input->StartIO();
                } else if (!on && wasOn) {
                    for (TInput* input : m_Inputs) input->StopIO();
                }
            }
            property.Update(value);
            // Flag 1 makes a new measurement name rename the outputs after their defaults.
            if (&property == &m_MeasName && (flags & 1) != 0) SetDefaultOutputNames();
            if (&property == &m_Time || &property == &m_Interval || &property == &m_SampleInterval ||
                &property == &m_SampleDuration) {
                // A schedule that a stop is taking down is left alone: the next start builds a
                // new one from these values.
                if (Engine.GetRecState() == CEngine::eRunning) Reschedule();
                // The last sample time is cleared under the times lock, and every output tag then
                // hears of the new schedule.
                m_semTimes.Lock();
                m_tmLastSample = TTime();
                m_semTimes.Unlock();
                for (TOutput* output : m_Outputs)
                    for (TOutputTag* tag : output->m_OutputTags) tag->OnScheduleChange();
            }
            m_semExecute.Unlock();
        }
    }
    Setup.UnlockWrite();
    // The restart thread is started only after both locks are released. Its handle is closed at
    // once because nothing waits on it; if it cannot start, recording stays stopped.
    if (restart) {
        // The stop runs on its own thread; recording starts again once it has finished.
        if (HANDLE h = StartEngineThread(&RestartThreadProc, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(stopWaitMs)),
                                         THREAD_PRIORITY_NORMAL))
            CloseHandle(h);
        else
            Report.Error(L"%s: failed creating the thread that starts recording again", GetFullName());
    }
    return result;
}
