// An input's calibration applied to its readings, and the computations of the DiffResistance
// calibration menu. The values themselves are stored with the input (see input.cpp).
#include <cmath>

#include "base/services/report.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"

namespace {

// Adjustments smaller than this are taken as none.
constexpr double kMinAdjustment = 0.0001;

// A reading as its formatted data followed by its units, for the debug lines before and after
// calibration.
CString Formatted(const CSensorData& reading) { return reading.FormatData() + L" " + reading.m_Units; }

}  // namespace

// The id becomes one registry subkey name, so it must be non-empty, at most 255 characters long
// and free of slashes and backslashes.
bool TInput::IsValidCalID(const CString& id) {
    return !id.IsEmpty() && id.GetLength() <= 255 && id.Find(L'\\') < 0 && id.Find(L'/') < 0;
}

// For a 4-wire DiffResistance input, index 0 yields Rt and index 1 yields Z from the stored
// voltages and Ir1r2, each only when its adjustment is at least kMinAdjustment in size. Any other
// input with an integer or real value gets value*slope+offset; e.g. slope 2, offset 1 and value 3
// give 7.
void TInput::ApplyCalibration(CSensorData& reading) {
    const CSensorData before = reading;
    const bool fourWire = GetType() == eInputDiffResistance && m_pMeasurement->m_DiffResType.AsCString() == L"4-wire";
    m_csCalData.Lock();
    if (fourWire && (m_nIndex == 0 || m_nIndex == 1)) {
        // Shared by both formulas; e.g. VSingle 5, VDiff 1 and VDiffNext 0.5 give z 3 and f 1.
        const double z = m_dVSingle - 2 * m_dVDiff;
        const double f = 2 * m_dVDiffNext;
        if (m_nIndex == 0 && std::fabs(m_dRtAdj) >= kMinAdjustment) {
            if (m_dIr1r2 == 0.0)
                Report.Warning(L"%s: div by zero during cal; Rt remains uncalibrated", GetFullName());
            else
                reading.m_Value = z / m_dIr1r2 - m_dRtAdj;
        } else if (m_nIndex == 1 && std::fabs(m_dR1Adj) >= kMinAdjustment) {
            if (z + f == 0.0)
                Report.Warning(L"%s: div by zero during cal; Z remains uncalibrated", GetFullName());
            else
                reading.m_Value = (z - f - 2 * m_dIr1r2 * m_dR1Adj) / (z + f);
        }
    } else if ((reading.m_Value.GetType() & (TValue::TypeInt | TValue::TypeDouble)) != 0) {
        // Only numeric values are scaled; any other value passes through unchanged.
        reading.m_Value = reading.m_Value.AsDouble() * m_dSlope + m_dOffset;
    }
    m_csCalData.Unlock();
    // The before and after lines are logged only when calibration changed the value or its type.
    if (!(reading.m_Value == before.m_Value) || reading.m_Value.GetType() != before.m_Value.GetType()) {
        Report.Debug(L"%s: before cal: %s", GetFullName(), Formatted(before));
        Report.Debug(L"%s: after cal: %s", GetFullName(), Formatted(reading));
    }
}

// The reading is copied out under the data lock, calibrated, and stored back, so the data lock and
// the cal lock are never held together.
void TInput::ApplyCalibration() {
    CSensorData data = GetData();
    ApplyCalibration(data);
    SetData(data);
}

// The offset of the uncalibrated reading from the true value; e.g. 101.5 read against a true value
// of 100 gives 1.5.
double TInput::CalculateRtAdj(double trueValue) { return GetPreCalData().m_Value.AsDouble() - trueValue; }

// Solves ApplyCalibration's Z formula for R1Adj so that the calibrated Z equals trueValue.
// Example: z 3, f 1, Ir1r2 0.5 and true value 0.4 give (2-1.6)/1 = 0.4, and putting that back
// gives (3-1-0.4)/4 = 0.4.
double TInput::CalculateR1Adj(double trueValue) {
    m_csCalData.Lock();
    const double z = m_dVSingle - 2 * m_dVDiff;
    const double f = 2 * m_dVDiffNext;
    const double ir = m_dIr1r2;
    m_csCalData.Unlock();
    if (ir == 0.0) {
        Report.Warning(L"%s: div by zero, Ir1r2=%f", GetFullName(), ir);
        return 0.0;
    }
    return ((z - f) - (z + f) * trueValue) / (2 * ir);
}

// A value passes if its magnitude is below 1, or below VDiff/Ir1r2 when Ir1r2 is not zero; e.g.
// VDiff 2 and Ir1r2 0.5 accept magnitudes just under 4.
bool TInput::ValidateDiffResistanceCal(double value) {
    if (std::fabs(value) < 1.0) return true;
    if (m_dIr1r2 != 0.0 && std::fabs(value) < m_dVDiff / m_dIr1r2) return true;
    Report.Debug(L"%s: DR cal value fails limit test, %f", GetFullName(), value);
    return false;
}
