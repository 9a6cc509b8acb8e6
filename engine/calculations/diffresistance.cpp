// The differential-resistance gauge: two resistances R1 and R2 fed through a series resistor
// Rs and network resistors Rn, wired 4-wire or 5-wire as the measurement says. One reading
// gives both R1+R2 and R1/R2 as a composite value "R1+R2,quality,R1/R2,quality"; each of the
// measurement's two inputs takes the part its DiffResParam names. The voltages and the current
// of the last reading stay in the input for its calibration.
#include <cmath>

#include "base/services/report.h"
#include "buses/i2c/analogio.h"
#include "buses/i2c/iomodlist.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/core/selections.h"

namespace {

constexpr int kSupplyChannel = 11;
constexpr double kGainSwitch = 0.078;  // V: above it the next lower gain
constexpr double kLowThreshold = 1.24; // V: below it, back up to gain 4
constexpr int kDefaultRs = 350, kDefaultRn = 1000;
constexpr int kFirstMuxBank = 7;       // mux channels below it have the shorter leads

CString Exp(double v) {
    CString s;
    s.Format(L"%e", v);
    return s;
}

}  // namespace

bool TInput::MeasureVoltage(int channel, double& volts, int warmupMs, bool singleEnded, int gain, int module) {
    AnalogIO* aio = IOModList.GetAnalogIO(module);
    if (!aio) {
        Report.Error(L"%s: AIO:%d not found", GetFullName(), module);
        return false;
    }
    const CAnalogChannel ch(channel);
    I2CCODE code = I2C_OK;
    aio->LockConfig();
    if (singleEnded)
        aio->SetConfigurationSingleEnded(ch);
    else
        aio->SetConfigurationDifferential(ch);
    aio->SetConfigurationGain(ch, gain);
    aio->SetSamples(ch, 1);
    aio->SetWarmUpDelay(ch, static_cast<unsigned short>(warmupMs));
    aio->SetFilterNotch(ch, static_cast<unsigned short>(m_FilterNotch.AsInteger()));
    aio->SetPolyAdjust(ch, 1);
    code = aio->SingleVoltageReading(ch, volts);
    aio->FreeConfig();
    if (code != I2C_OK) {
        Report.Error(L"%s: failed voltage reading", GetFullName());
        return false;
    }
    Report.Debug(L"%s: chan=%d, volts=%f, warmupMS=%d", GetFullName(), channel, volts, warmupMs);
    return true;
}

void TInput::ExecuteDiffResistance(CSensorData& sample) {
    const int module = m_Module.AsInteger();
    const int channel = m_Channel.AsInteger();
    const int warmup = m_SettlingTime.AsInteger();
    m_dVSingle = m_dVDiff = m_dVDiffNext = 0.0;
    sample.m_Quality = qualityGood;
    sample.m_Value = L"0.0,B,0.0,B";

    double v0 = 0.0, v3 = 0.0;
    if (!MeasureVoltage(kSupplyChannel, v0, warmup, true, 1, module)) return;
    if (!MeasureVoltage(channel, m_dVSingle, warmup, true, 4, module)) return;
    bool ok = MeasureVoltage(channel, m_dVDiff, warmup, false, 16, module);
    if (ok && std::fabs(m_dVDiff) > kGainSwitch) ok = MeasureVoltage(channel, m_dVDiff, warmup, false, 4, module);
    const bool fiveWire = m_pMeasurement->m_DiffResType.AsCString() == L"5-wire";
    if (fiveWire) {
        ok = MeasureVoltage(channel - 2, v3, warmup, false, 16, module);
        if (ok && std::fabs(v3) > kGainSwitch) ok = MeasureVoltage(channel - 2, v3, warmup, false, 4, module);
    }
    if (!ok) return;
    if (!MeasureVoltage(channel + 2, m_dVDiffNext, warmup, false, 16, module)) return;
    if (std::fabs(m_dVDiffNext) > kGainSwitch) {
        if (!MeasureVoltage(channel + 2, m_dVDiffNext, warmup, false, 1, module)) return;
        if (std::fabs(m_dVDiffNext) < kLowThreshold &&
            !MeasureVoltage(channel + 2, m_dVDiffNext, warmup, false, 4, module))
            return;
    }

    if (m_Rs.AsInteger() == 0) {
        m_Rs = kDefaultRs;
        Report.Warning(L"%s: Rs cannot be 0! Using 350", GetFullName());
    }
    if (m_Rn.AsInteger() == 0) {
        m_Rn = kDefaultRn;
        Report.Warning(L"%s: Rn cannot be 0! Using 1000", GetFullName());
    }
    const double rs = m_Rs.AsDouble();
    const double rn = m_Rn.AsDouble();
    const double vrs = v0 - m_dVSingle;
    const double irs = vrs / rs;
    const double irn = m_dVSingle / (2 * rn);
    m_dIr1r2 = irs - irn;
    const double vr2 = m_dVSingle / 2 + m_dVDiffNext - m_dVDiff;
    const double vr1 = m_dVSingle / 2 - m_dVDiffNext - v3;
    Report.Debug(L"%s: Vrs=%f, Irs=%f, Irn=%f, Ir1r2=%f, Vr2=%f, Vr1=%f", GetFullName(), vrs, irs, irn, m_dIr1r2, vr2,
                 vr1);

    // The multiplexer's leads add to R1+R2 and to R1 in a 4-wire hook-up ("None" counts too).
    const bool muxCorrection = !CString(m_Mux.AsCString()).IsEmpty() && !fiveWire;
    const bool firstBank = m_MuxChannel.AsInteger() < kFirstMuxBank;
    double s0 = 0.0;
    if (m_dIr1r2 != 0.0) {
        s0 = (m_dVSingle - m_dVDiff - v3) / m_dIr1r2;
        double s = s0;
        if (muxCorrection) s -= firstBank ? 0.011 : -0.005;
        if (std::isfinite(s)) {
            sample.m_Value.SetArray(0, Exp(s));
            sample.m_Value.SetArray(1, L"G");
        } else {
            Report.Warning(L"%s: R1+R2 is not a number, set to 0.0", GetFullName());
        }
    } else {
        Report.Warning(L"%s: div by zero, Ir1r2=%f", GetFullName(), m_dIr1r2);
    }
    if (vr2 != 0.0) {
        double q = vr1 / vr2;
        if (muxCorrection) {
            const double r2 = s0 / (q + 1);
            const double r1 = s0 - r2;
            q = (r1 - (firstBank ? 0.00051 : -0.01425)) / r2;
        }
        // Without R1+R2 the correction has nothing to divide: no ratio rather than a wrong one.
        if (std::isfinite(q)) {
            sample.m_Value.SetArray(2, Exp(q));
            sample.m_Value.SetArray(3, L"G");
        } else {
            Report.Warning(L"%s: R1/R2 is not a number, set to 0.0", GetFullName());
        }
    } else {
        Report.Warning(L"%s: div by zero, Vr2=%f", GetFullName(), vr2);
    }
    Report.Debug(L"%s: R1PlusR2=%s, Qual=%s, R1DivR2=%s, Qual=%s", GetFullName(), sample.m_Value.GetArray(0).AsCString(),
                 sample.m_Value.GetArray(1).AsCString(), sample.m_Value.GetArray(2).AsCString(),
                 sample.m_Value.GetArray(3).AsCString());
}

void TInput::ExtractDiffResistanceParam(CSensorData& sample) {
    const bool ratio = g_siDiffResistanceParam.GetCount() > 1 &&
                       CString(m_DiffResParam.AsCString()) == g_siDiffResistanceParam.GetAt(1);
    const TValue text = sample.m_Value.GetArray(ratio ? 2 : 0);
    const TValue quality = sample.m_Value.GetArray(ratio ? 3 : 1);
    const double value = std::wcstod(text.AsCString().c_str(), nullptr);
    sample.m_Value = std::isfinite(value) ? value : 0.0;
    if (sample.m_Quality == qualityGood) sample.m_Quality = CSensorData::StrToQuality(quality.AsCString());
    Report.Debug(L"%s: extracted and converted %s with %s qual, to %f from diffres cache", GetFullName(),
                 text.AsCString(), quality.AsCString(), sample.m_Value.AsDouble());
}
