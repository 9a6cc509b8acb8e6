// Inputs that read no sensor: a constant kept in the setup (or a test pattern), the current
// reading of a measurement's output, and a function of the station's Basic program.
#include <algorithm>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

namespace {

// With TestMode on, ConstValue picks one of these patterns instead of being the reading.
enum ETestPattern : int { eTickCount = 1, eRandom = 2, eCount = 3, eSlowCount = 4 };
// Pause after each slow-count reading; it holds up whatever runs the reading for half a second.
constexpr DWORD kSlowCountMs = 500;

}  // namespace

// With TestMode off, ConstValue itself is the reading. In both modes the quality comes out good,
// even when an unknown pattern number leaves the value unchanged.
void TInput::ExecuteConst(CSensorData& sample) {
    if (m_TestMode.AsInteger() != 0) {
        switch (m_ConstValue.AsInteger()) {
            case eTickCount: sample.m_Value = static_cast<double>(GetTickCount()); break;
            case eRandom: sample.m_Value = PlatformRand() * (1.0 / 32767.0); break;
            // m_nTestCount lives on the input, so it goes up by one per reading across runs.
            case eCount: sample.m_Value = static_cast<double>(m_nTestCount++); break;
            case eSlowCount:
                sample.m_Value = static_cast<double>(m_nTestCount++);
                Sleep(kSlowCountMs);
                break;
            default: break;  // the prepared 0.0 stays
        }
    } else {
        // The cast hands over the TValue held by the property, keeping its type.
        sample.m_Value = static_cast<const TValue&>(m_ConstValue);
    }
    Report.Debug(L"%s: constant reading %s %s", GetFullName(), sample.m_Value.AsCString(), sample.m_Units);
    sample.m_Quality = qualityGood;
}

void TInput::ExecuteReference(CSensorData& sample) {
    // Measurement and Output are 1-based. A measurement with a single output uses it whatever
    // Output says; e.g. Measurement 2 and Output 3 read Measurements[1]->m_Outputs[2].
    const int m = m_Measurement.AsInteger() - 1;
    TMeasurement* target = (m >= 0 && m < static_cast<int>(Measurements.size())) ? Measurements[m] : nullptr;
    int o = -1;
    if (target) o = target->GetOutputCount() == 1 ? 0 : m_Output.AsInteger() - 1;
    if (!target || o < 0 || o >= target->GetOutputCount()) {
        Report.Error(L"%s: Reference input not defined", GetFullName());
        return;
    }
    // A reference to its own measurement takes the output's data as it stands, without calling
    // WaitExecute.
    if (target == m_pMeasurement) {
        Report.Debug(L"%s: retrieving reference from self", GetFullName());
        sample = target->m_Outputs[o]->GetData();
        // Its own output has not been computed for this run yet: what it holds is current.
        if (sample.m_Quality == qualityUndefined) sample.m_Quality = qualityGood;
        return;
    }
    Report.Debug(L"%s: retrieving reference from %s", GetFullName(), target->GetFullName());
    // The other measurement's WaitExecute, given this sample's time stamp, is called before its
    // output is copied, and the copy replaces the whole sample.
    target->WaitExecute(sample.m_TimeStamp, *m_pMeasurement, o);
    sample = target->m_Outputs[o]->GetData();
}

void TInput::ExecuteBasic(CSensorData& sample) {
    // The input type's name is the Basic function's name, matched against Basic's list without
    // regard to case.
    const CString function = m_InputType.AsCString();
    TStringArray list;
    if (Engine.m_lpfnGetInputList) Engine.m_lpfnGetInputList(list);
    const bool found = std::any_of(list.begin(), list.end(),
                                   [&](const CString& name) { return name.CompareNoCase(function) == 0; });
    // Without Basic's hooks no function exists.
    if (!found || !Engine.m_lpfnCallInput) {
        sample.m_Quality = qualityBad;
        Report.Error(L"%s: Basic input does not exist: %s", GetFullName(), function);
        return;
    }
    // During the call the sample's id is the measurement-style name; the full name is put back
    // afterwards.
    sample.m_ID = GetMeasName();
    unsigned long error = 0;
    // The same sample is both the input and the result of the call.
    Engine.m_lpfnCallInput(error, function, sample, sample);
    sample.m_ID = GetFullName();
    if (error != 0) {
        // With no error-text hook, the logged text is empty.
        const CString text = Engine.m_lpfnGetErrorString ? Engine.m_lpfnGetErrorString(error) : CString();
        Report.Error(L"%s: Basic input %s returned error: %s", GetFullName(), function, text);
        sample.m_Quality = qualityBad;
    }
}
