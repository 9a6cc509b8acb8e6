// SDI-12 sensors: one measurement command gives all of a sensor's values at once. The reading
// is a composite value "n,v1,...,vn" that the inputs with the same address and command share;
// each takes the value its SDIParam names.
#include <cmath>

#include "base/services/report.h"
#include "buses/sdi/sdi.h"
#include "engine/inputs/input.h"

namespace {

constexpr int kMaxValues = 99;
// Above the 999 s a sensor can announce: a slow sensor is waited for, never timed out.
constexpr unsigned long kLongestWaitMs = 999001;

}  // namespace

void TInput::ExecuteSDI(CSensorData& sample) {
    CString command = m_SDIAddress.AsCString() + m_SDICommand.AsCString();
    if (command.Find(L'!') < 0) command += L"!";
    Report.Debug(L"%s: SDI command = %s.", GetFullName(), command);

    double values[kMaxValues] = {};
    unsigned long count = 0;
    const SDIerror result = CollectData(command, values, sizeof values, &count, kLongestWaitMs, 0);
    sample.m_Value = L"0.0";
    if (result != SDI_NONE) {
        const int code = static_cast<int>(result);
        const wchar_t* text = (code >= 0 && code < 12) ? szSDIError[code] : szSDIError[SDI_UNKNOWN_ERROR];
        Report.Error(L"%s: SDI error, %s", GetFullName(), text);
    } else {
        if (count > static_cast<unsigned long>(kMaxValues)) count = kMaxValues;
        CString text;
        text.Format(L"%d", static_cast<int>(count));
        sample.m_Value.SetArray(0, text);
        for (unsigned long i = 1; i <= count; ++i) {
            text.Format(L"%f", values[i - 1]);
            sample.m_Value.SetArray(static_cast<int>(i), text);
            Report.Debug(L"%s: storing %s in cache idx %d", GetFullName(), text, static_cast<int>(i));
        }
        sample.m_Quality = qualityGood;
    }
    Report.Debug(L"%s: CollectData() code = %x.", GetFullName(), static_cast<unsigned>(result));
}

void TInput::ExtractSDIParam(CSensorData& sample) {
    const int n = m_SDIParam.AsInteger();
    const int count = sample.m_Value.GetArray(0).AsInteger();
    if (n < 1 || n > count || n > kMaxValues) {
        Report.Error(L"%s: SDIParam %d not found", GetFullName(), n);
        sample.m_Value = 0.0;
        sample.m_Quality = qualityBad;
        return;
    }
    const double value = sample.m_Value.GetArray(n).AsDouble();
    sample.m_Value = std::isfinite(value) ? value : 0.0;
    if (!std::isfinite(value)) sample.m_Quality = qualityBad;
}
