/*
 * Registers the derived measurement types' executors in the engine's table of operations and gives
 * them shared helpers: a check of a measurement's input and output counts, a synchronous or
 * started asynchronous input read, a placeholder reading that starts bad, storing a computed value
 * with its quality, the next sample boundary, delivery of readings to outputs, and advancing the
 * sample time. The executors shown call HasIO first, read with ReadInput beside Computed
 * placeholders, call SetComputed when inputs are good, then ProcessOutputs. m_semSchedule guards
 * output delivery and the advance; m_semTimes guards the sample times.
 */
#include "engine/calculations/internal/derivedops.h"

#include <cmath>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/inputs/input.h"
#include "engine/core/internal/measops.h"
#include "engine/outputs/output.h"

namespace {

// The derived types in the engine's table of operations.
const bool g_bRegistered = [] {
    // The lambda runs once during this file's static initialisation; the bool only gives it a
    // place to run.
    RegisterMeasOperation(eVectorAverage, &ExecuteVectorAverage);
    RegisterMeasOperation(eEvapotranspiration, &ExecuteEvapotranspiration);
    RegisterMeasOperation(eDewPoint, &ExecuteDewPoint);
    RegisterMeasOperation(eDiffResistance, &ExecuteDiffResistance);
    RegisterMeasOperation(eInclinometer, &ExecuteInclinometer);
    RegisterMeasOperation(eVibratingWire, &ExecuteVibratingWire);
    return true;
}();

}  // namespace

namespace derived {

// Counts at or above the minimum pass. When either count is short, an error names both needs and
// both counts, and the callers shown return without reading or writing anything.
bool HasIO(TMeasurement& m, int inputs, int outputs) {
    if (m.GetInputCount() >= inputs && m.GetOutputCount() >= outputs) return true;
    Report.Error(L"%s: needs %d inputs and %d outputs, has %d and %d", m.GetFullName(), inputs, outputs,
                 m.GetInputCount(), m.GetOutputCount());
    return false;
}

// The index is not checked here, so callers check with HasIO first.
CSensorData ReadInput(TMeasurement& m, int i, const TTime& time, bool live, bool simulated) {
    TInput& input = *m.m_Inputs[static_cast<size_t>(i)];
    input.Execute(time, live, simulated);
    return input.GetData();
}

HANDLE StartInputRead(TMeasurement& m, int i, bool live, bool simulated) {
    return m.m_Inputs[static_cast<size_t>(i)]->RequestAsyncExecute(live, simulated);
}

// A failed or skipped computation leaves this 0.0 with bad quality, so the outputs still get a
// reading stamped with the sample time.
CSensorData Computed(const TTime& stamp) {
    CSensorData d;
    d.m_Value = 0.0;
    d.m_TimeStamp = stamp;
    d.m_TimeTaken = TTime::GetCurrentTime();
    d.m_Quality = qualityBad;
    return d;
}

bool SetComputed(TMeasurement& m, CSensorData& reading, double value) {
    reading.m_TimeTaken = TTime::GetCurrentTime();
    // Readings out of every range can give no number; that is no good result.
    if (!std::isfinite(value)) {
        Report.Warning(L"%s: result is not a number, set to 0.0", m.GetFullName());
        reading.m_Value = 0.0;
        reading.m_Quality = qualityBad;
        return false;
    }
    reading.m_Value = value;
    reading.m_Quality = qualityGood;
    return true;
}

TTime NextBoundary(TMeasurement& m) {
    return NextScheduledTime(TTime::GetCurrentTime(), StrToTimeSpan(m.m_SampleInterval.AsCString()),
                             StrToTimeSpan(m.m_Time.AsCString()), TTimeSpan(0), TTimeSpan(0));
}

// readings[i] goes to output i, so count must exceed neither array, and all of them are delivered
// under one hold of m_semSchedule.
void ProcessOutputs(TMeasurement& m, CSensorData* readings, int count, bool live) {
    m.m_semSchedule.Lock();
    for (int i = 0; i < count; ++i) m.m_Outputs[static_cast<size_t>(i)]->ProcessData(readings[i], live);
    m.m_semSchedule.Unlock();
}

void AdvanceSample(TMeasurement& m) {
    m.m_semSchedule.Lock();
    m.m_semTimes.Lock();
    // m_semTimes is taken inside m_semSchedule, and the sample time is already the next one when
    // the events are signalled.
    m.m_tmSample = m.m_tmNextSample;
    m.m_semTimes.Unlock();
    m.SignalEvents();
    m.m_semSchedule.Unlock();
}

}  // namespace derived
