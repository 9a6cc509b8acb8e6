// The dew point of air temperature and humidity, and the differential-resistance gauge: two
// readings taken once, one value derived.
#include "base/services/report.h"
#include "engine/inputs/input.h"
#include "engine/calculations/internal/derivedops.h"
#include "engine/calculations/typemath.h"

using namespace derived;

// Input 0 is the air temperature and input 1 the humidity. All three readings reach outputs 0 to 2
// even when the inputs are bad, and the humidity reading carries any clamping done below.
void ExecuteDewPoint(TMeasurement& m, const TTime& time, bool live, bool simulated) {
    if (!HasIO(m, 2, 3)) return;
    CSensorData r[3] = {ReadInput(m, 0, time, live, simulated), ReadInput(m, 1, time, live, simulated),
                        Computed(time)};
    CSensorData& at = r[0];
    CSensorData& rh = r[1];
    if (!at.IsGood() || !rh.IsGood()) {
        Report.Warning(L"%s: Can't compute due to bad quality inputs", m.GetFullName());
    } else {
        double humidity = rh.m_Value.AsDouble();
        // For example, 104.3 becomes 100.0 and -2 becomes 0.01, and the clamped value also
        // replaces what output 1 receives.
        if (humidity < 0.01) {
            Report.Warning(L"%s: bounding RH to 0.01 from %f", m.GetFullName(), humidity);
            humidity = 0.01;
            rh.m_Value = humidity;
        } else if (humidity > 100.0) {
            Report.Warning(L"%s: bounding RH to 100.0 from %f", m.GetFullName(), humidity);
            humidity = 100.0;
            rh.m_Value = humidity;
        }
        // The range applies to the temperature as read, in its own units.
        const double t = at.m_Value.AsDouble();
        // Outside -60 to 80, r[2] keeps the bad 0.0 from Computed. The unit flag is true for any
        // units text other than Celsius.
        if (t >= -60.0 && t <= 80.0) {
            Report.Debug(L"%s: AT input = %f, RH input = %f", m.GetFullName(), t, humidity);
            SetComputed(m, r[2], DewPoint(t, humidity, m.m_TempUnits.AsCString() != L"Celsius"));
        } else {
            Report.Warning(L"%s: Incoming temperature out-of-range", m.GetFullName());
        }
    }
    ProcessOutputs(m, r, 3, live);
}

void ExecuteDiffResistance(TMeasurement& m, const TTime& time, bool live, bool simulated) {
    if (!HasIO(m, 2, 4)) return;
    // Slots 0 and 1 are the two results, started bad; slots 2 and 3 take the raw readings, so
    // outputs 2 and 3 get the inputs as read.
    CSensorData r[4] = {Computed(time), Computed(time)};
    // The measurement's settling time rules the warm-up of both readings.
    for (int i = 0; i < 2; ++i) {
        m.m_Inputs[static_cast<size_t>(i)]->m_SettlingTime.Update(m.m_SettlingTime);
        r[2 + i] = ReadInput(m, i, time, live, simulated);
    }
    const CSensorData& rt = r[2];
    const CSensorData& z = r[3];
    if (!rt.IsGood() || !z.IsGood()) {
        Report.Warning(L"%s: Can't compute due to bad quality inputs", m.GetFullName());
    } else {
        TDiffResCoefficients c;
        c.k = m.m_K.AsDouble();
        c.r0 = m.m_R0.AsDouble();
        c.f = m.m_F.AsDouble();
        c.b = m.m_B.AsDouble();
        c.z0 = m.m_Z0.AsDouble();
        c.t0 = m.m_T0.AsDouble();
        const double rtv = rt.m_Value.AsDouble(), zv = z.m_Value.AsDouble();
        Report.Debug(L"%s: Rt=%f, Z=%f, K=%f, R0=%f", m.GetFullName(), rtv, zv, c.k, c.r0);
        Report.Debug(L"%s: F=%f, B=%f, Z0=%f, T0=%f", m.GetFullName(), c.f, c.b, c.z0, c.t0);
        double t = 0, out = 0;
        // DiffResistance fills t and out; t goes to output 1 and out to output 0, and each slot
        // stays bad when its value is not finite.
        DiffResistance(rtv, zv, c, t, out);
        SetComputed(m, r[1], t);
        SetComputed(m, r[0], out);
    }
    ProcessOutputs(m, r, 4, live);
}
