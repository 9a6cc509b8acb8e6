/*
 * Runs the front-panel calibration of an input. Measure takes one live reading before calibration,
 * and Conclude makes the result the input's value, saves the calibration and runs the measurement.
 * Calibrate computes the slope and offset from one or two points; DiffResistance inputs go to
 * CalibrateDiffResistance, which sets the Rt or R1 adjustment. Each calibration value changes only
 * between LockCalData and UnlockCalData. The vessa functions read and set single values through
 * CalMember.
 */
#include "setupmenus/calibration.h"

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/sync.h"
#include "setupmenus/editprotocol.h"

namespace {

// The item shows the live reading this long after asking for it.
constexpr DWORD kLiveSettleMs = 250;

// eCalSlope, and any value not named here, selects the slope.
double& CalMember(TInput& input, vessa::ECalValue which) {
    switch (which) {
        case vessa::eCalOffset: return input.m_dOffset;
        case vessa::eCalRtAdj: return input.m_dRtAdj;
        case vessa::eCalR1Adj: return input.m_dR1Adj;
        default: return input.m_dSlope;
    }
}

// One live reading of the input, as the calibration needs it: the value before calibration.
// False when its quality is not good.
bool Measure(TInput& input, CSensorData& reading) {
    dorsel.Write(L"Measuring input", L"Please wait...");
    input.Execute(TTime::GetCurrentTime(), true, false);
    // The value before calibration is used, so the new calibration does not build on the old one.
    reading = input.GetPreCalData();
    return reading.m_Quality == qualityGood;
}

EDisplayEvents MeasurementFailed() { return dorsel.Message(L"Cal failed due to", L"measurement failure"); }

// After a calibration: the reading stands as the input's value, the calibration is kept, and the
// measurement runs once so that its outputs show calibrated values.
void Conclude(TInput& input, const CSensorData& reading) {
    // The caller has replaced the reading's value with the entered one, so the input shows that
    // value at once.
    input.SetData(reading);
    input.SaveCalibrationData();
    input.m_pMeasurement->Execute(TTime::GetCurrentTime(), true, false);
}

EDisplayEvents CalibrateDiffResistance(TInput& input) {
    const CString path = input.GetQualifiedMoniker();
    const double s = input.GetPreCalData().m_Value.AsDouble();
    double e = s;
    const EDisplayEvents event = dorsel.EditFloat(e, L"Enter current value");
    if (event != SET) return event;
    Report.Debug(L"%s: Measuring for DR cal point", path);
    CSensorData r;
    if (!Measure(input, r)) return MeasurementFailed();

    // Null when the measurement has no inputs.
    TInput* first = input.m_pMeasurement->m_Inputs.empty() ? nullptr : input.m_pMeasurement->m_Inputs.front();
    // The measurement's first input gets the Rt adjustment; any other input gets R1.
    if (input.m_nIndex == 0) {
        input.LockCalData();
        input.m_dRtAdj = input.CalculateRtAdj(e);
        const bool passed = input.ValidateDiffResistanceCal(input.m_dRtAdj);
        // A rejected adjustment is reset to 0.0 before the lock is released.
        if (!passed) input.m_dRtAdj = 0.0;
        input.UnlockCalData();
        if (!passed) return dorsel.Message(L"R1_adj out of range", L"Cal not applied");
        r.m_Value = e;
        Report.Status(L"%s: calibrated (Rt) from %f to %f", path, s, e);
    } else {
        input.LockCalData();
        input.m_dR1Adj = input.CalculateR1Adj(e);
        // Copied under the lock so that the first input can take the same value.
        const double adjustment = input.m_dR1Adj;
        const bool passed = input.ValidateDiffResistanceCal(adjustment);
        if (!passed) input.m_dR1Adj = 0.0;
        input.UnlockCalData();
        if (!passed) return dorsel.Message(L"R1_adj out of range", L"Cal not applied");
        r.m_Value = e;
        // A first input not yet adjusted takes the same adjustment as its Rt.
        if (first && first != &input) {
            first->LockCalData();
            // Only a first input whose Rt adjustment is exactly 0.0 takes it, and only then is its
            // calibration saved.
            const bool unadjusted = first->m_dRtAdj == 0.0;
            if (unadjusted) first->m_dRtAdj = adjustment;
            first->UnlockCalData();
            if (unadjusted) first->SaveCalibrationData();
        }
        Report.Status(L"%s: calibrated from %f to %f", path, s, e);
    }
    Conclude(input, r);
    return SET;
}

}  // namespace

// ======================= TInputValueItem =======================

TInputValueItem::TInputValueItem(TInput* input) : m_pInput(input) {
    m_nRefreshPeriod = 1000;
    m_nNormalTime = 4000;
    TInputValueItem::UpdateText();
}

void TInputValueItem::UpdateText() {
    // The "*" prefix marks an input whose sensor was read.
    m_strName.Format(L"%sCur Val", m_pInput->m_bMeasured ? L"*" : L"");
    m_strValue = m_pInput->GetStatusLine();
    m_strHint = m_pInput->SupportsCalibration() ? L"RIGHT cal, SET meas" : L"Press SET to measure";
}

EDisplayEvents TInputValueItem::OnSet() {
    // The handle is closed at once; the item waits a fixed 250 ms instead of waiting on it.
    if (HANDLE h = m_pInput->RequestLiveExecute()) CloseHandle(h);
    Sleep(kLiveSettleMs);
    Refresh();
    return EVENT_REFRESH;
}

EDisplayEvents TInputValueItem::OnRight() {
    if (!m_pInput->SupportsCalibration()) return EVENT_REFRESH;
    return vessa::MenuResult(Calibrate(m_pInput));
}

// ======================= the calibration values =======================

namespace vessa {

const wchar_t* CalValueName(ECalValue which) {
    switch (which) {
        case eCalOffset: return L"Cal Offset";
        case eCalRtAdj: return L"Cal Rt_adj";
        case eCalR1Adj: return L"Cal R1_adj";
        default: return L"Cal Slope";
    }
}

double GetCalValue(TInput& input, ECalValue which) {
    input.LockCalData();
    const double value = CalMember(input, which);
    input.UnlockCalData();
    return value;
}

EDisplayEvents EditCalibrationValue(TInput& input, ECalValue which) {
    double value = GetCalValue(input, which);
    const EDisplayEvents event = dorsel.EditFloat(value, CString(CalValueName(which)) + L":");
    if (event == SET) {
        input.LockCalData();
        // Written under the lock, then saved once the lock is released.
        CalMember(input, which) = value;
        input.UnlockCalData();
        input.SaveCalibrationData();
    }
    return MenuResult(event);
}

}  // namespace vessa

// ======================= Calibrate =======================

EDisplayEvents Calibrate(TInput* input) {
    if (!input) return EVENT_REFRESH;
    if (input->GetType() == eInputDiffResistance) return CalibrateDiffResistance(*input);

    const CString path = input->GetQualifiedMoniker();
    // The entry starts at the value before calibration.
    double e1 = input->GetPreCalData().m_Value.AsDouble();
    EDisplayEvents event = dorsel.EditFloat(e1, L"Enter current value");
    if (event != SET) return event;
    Report.Debug(L"%s: Measuring for first cal point", path);
    CSensorData r;
    if (!Measure(*input, r)) return MeasurementFailed();
    const double m1 = r.m_Value.AsDouble();

    const EDisplayEvents answer = dorsel.YesNo(L"Two point cal?");
    // One point leaves slope 1 and offset e1 - m1: e1 = 20.0 with m1 = 19.5 gives offset 0.5, and
    // 19.5 + 0.5 = 20.0.
    if (answer != SET) {
        // One point (also when the question timed out): the offset alone.
        input->LockCalData();
        input->m_dSlope = 1.0;
        input->m_dOffset = e1 - m1;
        input->UnlockCalData();
        r.m_Value = e1;
        Report.Status(L"%s: calibrated from %f to %f", path, m1, e1);
        // The event returned here is the answer to the question, not SET.
        event = answer;
    } else {
        double e2 = e1;
        event = dorsel.EditFloat(e2, L"Enter second value");
        // Nothing changes; only a system event goes up.
        if (event != SET) return vessa::MenuResult(event);
        Report.Debug(L"%s: Measuring for second cal point", path);
        if (!Measure(*input, r)) return MeasurementFailed();
        const double m2 = r.m_Value.AsDouble();
        // Equal readings would make the slope's divisor zero.
        if (m2 == m1) return dorsel.Message(L"Cal failed: measured", L"value did not change");
        input->LockCalData();
        // For e1 = 0, m1 = 4, e2 = 100 and m2 = 20, the slope is 100 / 16 = 6.25 and the offset is
        // 0 - 6.25 * 4 = -25; check: 20 * 6.25 - 25 = 100.
        input->m_dSlope = (e2 - e1) / (m2 - m1);
        input->m_dOffset = e1 - input->m_dSlope * m1;
        input->UnlockCalData();
        // The second reading stands as the input's value, showing e2.
        r.m_Value = e2;
        Report.Status(L"%s: calibrated (two point) from %f to %f", path, e1, e2);
        event = SET;
    }
    Conclude(*input, r);
    return event;
}
