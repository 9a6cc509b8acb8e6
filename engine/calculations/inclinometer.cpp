// Geotechnical sensors: the biaxial inclinometer with its temperature compensation, and the
// vibrating wire read as a frequency or as digits.
#include "base/services/report.h"
#include "engine/inputs/input.h"
#include "engine/calculations/internal/derivedops.h"
#include "engine/calculations/typemath.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"

using namespace derived;

// Reads three inputs, checks all three are good, turns the first two into axis results with one of
// two temperature corrections, and hands all three readings on. The third output gets the
// temperature reading as read. Returns early, with only the error line from HasIO, when there are
// fewer than three inputs or outputs.
void ExecuteInclinometer(TMeasurement& m, const TTime& time, bool live, bool simulated) {
    (void)time;
    if (!HasIO(m, 3, 3)) return;
    // The three read at once, each on a thread of its own; one whose thread could not be
    // started is read here, after the others have started.
    platform::UniqueHandle threads[3];
    // StartInputRead answers null when no thread could start, so an empty handle marks an input
    // that the next loop must read itself. Every thread is started before any wait, so the started
    // reads overlap.
    for (int i = 0; i < 3; ++i) threads[i].reset(StartInputRead(m, i, live, simulated));
    CSensorData r[3];
    for (int i = 0; i < 3; ++i) {
        // Waiting before GetData means the input has finished writing its reading. Inputs without
        // a thread are read here, one at a time and at the current time, after all the started
        // threads are already running.
        if (threads[i])
            WaitForSingleObject(threads[i].get(), INFINITE);
        else
            (void)ReadInput(m, i, TTime::GetCurrentTime(), live, simulated);
        r[i] = m.m_Inputs[static_cast<size_t>(i)]->GetData();
    }
    // If any of the three readings is bad, they go to the outputs as read and nothing is computed,
    // so the axis outputs carry the raw input values.
    if (!r[0].IsGood() || !r[1].IsGood() || !r[2].IsGood()) {
        Report.Warning(L"%s: input quality bad", m.GetFullName());
        ProcessOutputs(m, r, 3, live);
        return;
    }
    const CString name = m.GetFullName();
    // The debug labels place axis A in input 0, axis B in input 1 and the temperature in input 2.
    const double x = r[0].m_Value.AsDouble(), y = r[1].m_Value.AsDouble(), tc = r[2].m_Value.AsDouble();
    Report.Debug(L"%s: AxisA=%f, AxisB=%f, TempC=%f", name, x, y, tc);
    double a = 0, b = 0;
    // A nonzero HasTOFF selects the form that works on dT = Tc - TOFF. For example, Tc = 25 and
    // TOFF = 20 give dt = 5, and the axis polynomial is scaled by s0 + 5 s1 + 25 s2.
    if (m.m_HasTOFF.AsInteger() != 0) {
        const double dt = tc - m.m_TOFF.AsDouble();
        Report.Debug(L"%s: TOFF=%f, DeltaT=%f", name, m.m_TOFF.AsDouble(), dt);
        const TInclinometerAxisTOFF ca{m.m_AC0.AsDouble(), m.m_AC1.AsDouble(), m.m_AC2.AsDouble(), m.m_AC3.AsDouble(),
                                       m.m_AS0.AsDouble(), m.m_AS1.AsDouble(), m.m_AS2.AsDouble(), m.m_AF0.AsDouble(),
                                       m.m_AF1.AsDouble()};
        const TInclinometerAxisTOFF cb{m.m_BC0.AsDouble(), m.m_BC1.AsDouble(), m.m_BC2.AsDouble(), m.m_BC3.AsDouble(),
                                       m.m_BS0.AsDouble(), m.m_BS1.AsDouble(), m.m_BS2.AsDouble(), m.m_BF0.AsDouble(),
                                       m.m_BF1.AsDouble()};
        Report.Debug(L"%s: AC0=%f, AC1=%f, AC2=%f, AC3=%f", name, ca.c0, ca.c1, ca.c2, ca.c3);
        Report.Debug(L"%s: AS0=%f, AS1=%f, AS2=%f, AF0=%f, AF1=%f", name, ca.s0, ca.s1, ca.s2, ca.f0, ca.f1);
        Report.Debug(L"%s: BC0=%f, BC1=%f, BC2=%f, BC3=%f", name, cb.c0, cb.c1, cb.c2, cb.c3);
        Report.Debug(L"%s: BS0=%f, BS1=%f, BS2=%f, BF0=%f, BF1=%f", name, cb.s0, cb.s1, cb.s2, cb.f0, cb.f1);
        // With c1 = 1, s0 = 1 and every other coefficient 0, the axis result equals the reading x.
        a = InclinometerAxis(x, dt, ca);
        b = InclinometerAxis(y, dt, cb);
    } else {
        const TInclinometerAxisPlain ca{m.m_C0_A.AsDouble(), m.m_C1_A.AsDouble(), m.m_C2_A.AsDouble(),
                                        m.m_C3_A.AsDouble(), m.m_T0_A.AsDouble(), m.m_T1_A.AsDouble()};
        const TInclinometerAxisPlain cb{m.m_C0_B.AsDouble(), m.m_C1_B.AsDouble(), m.m_C2_B.AsDouble(),
                                        m.m_C3_B.AsDouble(), m.m_T0_B.AsDouble(), m.m_T1_B.AsDouble()};
        Report.Debug(L"%s: C0_A=%f, C1_A=%f, C2_A=%f, C3_A=%f", name, ca.c0, ca.c1, ca.c2, ca.c3);
        Report.Debug(L"%s: T0_A=%f, T1_A=%f", name, ca.t0, ca.t1);
        Report.Debug(L"%s: C0_B=%f, C1_B=%f, C2_B=%f, C3_B=%f", name, cb.c0, cb.c1, cb.c2, cb.c3);
        Report.Debug(L"%s: T0_B=%f, T1_B=%f", name, cb.t0, cb.t1);
        // The plain form takes the raw temperature and subtracts t0 + t1 Tc. For example, c1 = 1,
        // t1 = 0.1 and Tc = 20 give x - 2.
        a = InclinometerAxis(x, tc, ca);
        b = InclinometerAxis(y, tc, cb);
    }
    // SetComputed replaces the raw axis values in r[0] and r[1] and marks them good. A result that
    // is not a number leaves the reading at 0.0 and bad, with a warning.
    SetComputed(m, r[0], a);
    SetComputed(m, r[1], b);
    ProcessOutputs(m, r, 3, live);
}

// Input 0 holds either frequency or digits, and the other is derived from it. Temperature (input
// 1) and barometric pressure (input 2) are read only when their compensation is on. Any bad input
// that is needed leaves the result at 0.0 and bad.
void ExecuteVibratingWire(TMeasurement& m, const TTime& time, bool live, bool simulated) {
    if (!HasIO(m, 3, 4)) return;
    const CString name = m.GetFullName();
    // 0 result, 1 digits, 2 temperature, 3 frequency.
    CSensorData r[4];
    // The result starts as a bad 0.0, so every early failure below still sends a defined reading.
    // When temperature compensation is off, r[2] keeps that same bad 0.0.
    r[0] = Computed(time);
    r[2] = r[0];
    // One reading fills both the digits and frequency slots, so they share its time and quality.
    // The branch below then overwrites the converted slot. For example, 1000 Hz gives 1000 digits,
    // and 2500 digits give about 1581.1 Hz.
    r[1] = r[3] = ReadInput(m, 0, time, live, simulated);
    double d = 0, f = 0;
    // Only the exact text "Hz" means frequency; any other unit text reads the input as digits.
    if (m.m_FreqInputUnits.AsCString() == L"Hz") {
        f = r[1].m_Value.AsDouble();
        d = DigitsFromHz(f);
        r[1].m_Value = d;
    } else {
        d = r[1].m_Value.AsDouble();
        f = HzFromDigits(d);
        r[3].m_Value = f;
    }
    const bool tempComp = m.m_TempCompensation.AsInteger() != 0;
    const bool bpComp = m.m_BPCompensation.AsInteger() != 0;
    double t = 0;
    if (tempComp) {
        r[2] = ReadInput(m, 1, time, live, simulated);
        t = r[2].m_Value.AsDouble();
    }
    CSensorData bp;
    if (bpComp) bp = ReadInput(m, 2, time, live, simulated);

    // Each nested check stops at the first bad input it needs, with a warning. The outputs are
    // still processed at the end with r[0] left bad.
    if (!r[1].IsGood()) {
        Report.Warning(L"%s: Digits/Freq input quality bad", name);
    } else {
        Report.Debug(L"%s: Digits=%f, Freq=%f", name, d, f);
        if (tempComp && !r[2].IsGood()) {
            Report.Warning(L"%s: TempC input quality bad", name);
        } else {
            TVWCoefficients c;
            c.a = m.m_A.AsDouble();
            c.b = m.m_B.AsDouble();
            c.c = m.m_C.AsDouble();
            c.k = m.m_K.AsDouble();
            c.t0 = m.m_T0.AsDouble();
            c.c0 = m.m_C0.AsDouble();
            c.c1 = m.m_C1.AsDouble();
            c.c2 = m.m_C2.AsDouble();
            c.c3 = m.m_C3.AsDouble();
            c.c4 = m.m_C4.AsDouble();
            c.c5 = m.m_C5.AsDouble();
            c.pressureScale = m.m_PressureScale.AsDouble();
            c.s0 = m.m_S0.AsDouble();
            // Only the exact text "Digits" selects the digits quadratic; anything else uses
            // frequency.
            const bool digits = m.m_CalibrationUnits.AsCString() == L"Digits";
            if (digits && tempComp)
                Report.Debug(L"%s: A=%f, B=%f, C=%f, K=%f, T=%f, T0=%f", name, c.a, c.b, c.c, c.k, t, c.t0);
            else if (!digits && tempComp)
                Report.Debug(L"%s: C0=%f, C1=%f, C2=%f, C3=%f, C4=%f, C5=%f", name, c.c0, c.c1, c.c2, c.c3, c.c4,
                             c.c5);
            else
                Report.Debug(L"%s: A=%f, B=%f, C=%f", name, c.a, c.b, c.c);
            // t stays 0 when compensation is off, but VibratingWireResult only uses it when
            // tempComp is true.
            double out = VibratingWireResult(d, f, t, digits, tempComp, c);
            if (bpComp && !bp.IsGood()) {
                Report.Warning(L"%s: BP input quality bad", name);
            } else {
                if (bpComp) {
                    const double p = bp.m_Value.AsDouble();
                    Report.Debug(L"%s: PrePS=%f, PS=%f, S=%f, S0=%f", name, out, c.pressureScale, p, c.s0);
                    // Adds pressureScale times (p - s0). For example, out 10, scale 0.5, p 1013
                    // and s0 1000 give 16.5. In the debug line above, PS is the scale and S is the
                    // measured pressure.
                    out = VibratingWirePressure(out, p, c);
                }
                Report.Debug(L"%s: Out=%f", name, out);
                SetComputed(m, r[0], out);
            }
        }
    }
    // Runs on every path past HasIO, so all four outputs get a reading even when the computation
    // was skipped.
    ProcessOutputs(m, r, 4, live);
}
