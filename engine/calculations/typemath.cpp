/*
 * Holds the arithmetic of the derived measurement types as plain functions over small records,
 * with only constants at file scope. Wind samples build up in TVectorSums through AddVector, and
 * VectorResults reduces them to fourteen results. Evapotranspiration samples build up in TETState
 * through Add, or come back from the state file through ParseETState. ComputeET turns that state
 * into the period's result and records each step in TETSteps. FormatETState writes the same seven
 * lines ParseETState reads, in the same order of fields.
 */
#include "engine/calculations/typemath.h"

#include <algorithm>
#include <cmath>

#include "base/services/boardapi.h"
#include "base/values/timetext.h"
#include "base/values/tokenizer.h"
#include "platform/text/format.h"
#include "setup/setup.h"

namespace {

// The station's own value of pi, in both directions of the angle conversion.
constexpr double kPi = 3.141592654;
constexpr double kToRadians = kPi / 180.0;
constexpr double kToDegrees = 180.0 / kPi;
// This is the near-zero threshold for vector parts in Cart2Deg and for the scalar speed sum in
// VectorResults.
constexpr double kTolerance = 0.001;

}  // namespace

// ---- wind vectors ----

void TVectorSums::Clear() {
    // All sums return to their defaults except the two times of the extremes, which are saved and
    // put back.
    const double keepMin = timeOfMin, keepMax = timeOfMax;
    *this = TVectorSums();
    timeOfMin = keepMin;
    timeOfMax = keepMax;
}

void TVectorSums::AddVector(double speed, double direction, int secondsIntoDay, int sampleNumber) {
    const double d = secondsIntoDay;
    sumS += speed;
    sumS2 += speed * speed;
    double cx = 1.0, cy = 0.0;
    // A direction of exactly 0 takes the unit vector (1, 0) directly, without rounding through the
    // conversion to radians.
    if (direction != 0.0) {
        const double r = direction * kToRadians;
        cx = std::cos(r);
        cy = std::sin(r);
    }
    sumCos += cx;
    sumSin += cy;
    sumSCos += cx * speed;
    sumSSin += cy * speed;
    // The first pair of a period sets both extremes. Later ties keep the earlier time, because the
    // comparisons are strict. One speed cannot lower the minimum and raise the maximum at once.
    if (sampleNumber == 1) {
        minS = maxS = speed;
        dirAtMax = direction;
        timeOfMin = timeOfMax = d;
    } else if (speed < minS) {
        minS = speed;
        timeOfMin = d;
    } else if (speed > maxS) {
        maxS = speed;
        dirAtMax = direction;
        timeOfMax = d;
    }
}

// For example, (-1, 1) gives atan(-1) = -45, plus 180 = 135, and (1, -1) gives -45 + 360 = 315.
// Near x = 0, the sign of y alone picks 90 or 270.
double Cart2Deg(double x, double y) {
    if (std::fabs(x) <= kTolerance && std::fabs(y) <= kTolerance) return 0.0;
    double a;
    if (std::fabs(x) > kTolerance) {
        a = std::atan(y / x) * kToDegrees;
        if (x < 0) a += 180.0;
        if (a < 0) a += 360.0;
    } else {
        return y > 0 ? 90.0 : 270.0;
    }
    while (a >= 360.0) a -= 360.0;
    // Adding 360 to a tiny negative angle can round to exactly 360; the loop takes that back to 0.
    return a;
}

// c and s are the components of the mean unit vector. For example, a constant direction gives e =
// 0 and a deviation of 0. Two opposite directions give c = s = 0, so e = 1 and the result is 90 ×
// 1.1547 ≈ 103.9 degrees.
double YamartinoDeviation(double sumCos, double sumSin, int n) {
    if (n <= 0) return 0.0;
    const double c = sumCos / n, s = sumSin / n;
    // Rounding takes 1 - (c² + s²) a little below 0 for a constant direction.
    const double e = std::sqrt(std::clamp(1.0 - (c * c + s * s), 0.0, 1.0));
    return std::asin(e) * (1.0 + 0.1547 * e * e * e) * kToDegrees;
}

// Each mean divides by n, which the header requires to be at least 2.
void VectorResults(const TVectorSums& v, int n, double r[14]) {
    const double nn = n;
    r[0] = v.sumS / nn;
    r[1] = std::sqrt(v.sumCos * v.sumCos + v.sumSin * v.sumSin) / nn;
    const double wind = std::sqrt(v.sumSCos * v.sumSCos + v.sumSSin * v.sumSSin);
    r[2] = wind / nn;
    r[3] = Cart2Deg(v.sumCos, v.sumSin);
    r[4] = Cart2Deg(v.sumSCos, v.sumSSin);
    // This is the population standard deviation of speed; fabs keeps rounding from giving a
    // negative radicand. For example, speeds 2 and 4 give sqrt(2 × 20 - 36) / 2 = 1.
    r[5] = std::sqrt(std::fabs(nn * v.sumS2 - v.sumS * v.sumS)) / nn;
    r[6] = YamartinoDeviation(v.sumCos, v.sumSin, n);
    // Equals 0 when the wind vector magnitude equals the scalar sum, that is, every sample blows
    // the same way. A scalar sum within 0.001 of 0 gives 0.
    r[7] = v.sumS > kTolerance ? 81.0 * std::sqrt(std::fabs(1.0 - wind / v.sumS)) : 0.0;
    r[8] = v.minS;
    r[9] = v.timeOfMin;
    r[10] = v.maxS;
    r[11] = v.timeOfMax;
    r[12] = v.dirAtMax;
    r[13] = nn;
}

// ---- evapotranspiration ----

void TETState::Add(double at, double bp, double rh, double solar, double ws) {
    // The starting extremes of 10000 and -10000 ensure the first sample replaces both minimum and
    // maximum.
    ++samples;
    sumAT += at;
    sumBP += bp;
    sumRH += rh;
    sumSolar += solar;
    sumWS += ws;
    maxAT = std::max(maxAT, at);
    minAT = std::min(minAT, at);
    maxRH = std::max(maxRH, rh);
    minRH = std::min(minRH, rh);
}

// Each unit text is compared exactly. Any temperature unit other than "Celsius" is taken as
// Fahrenheit, and any unit text not listed gets the factor 1.0.
TETSettings TETSettings::From(const CString& tempUnits, const CString& bpUnits, const CString& solarUnits,
                              const CString& windUnits, const CString& etUnits, const CString& etType,
                              double windElevation) {
    TETSettings s;
    s.fahrenheit = tempUnits != L"Celsius";
    s.bpFactor = bpUnits == L"in-Hg" ? 33.864 : 1.0;
    s.solarFactor = solarUnits == L"W/m2" ? 2.065 : 1.0;
    if (windUnits == L"ft/sec")
        s.windFactor = 1.09728;
    else if (windUnits == L"knot")
        s.windFactor = 1.852;
    else if (windUnits == L"mph")
        s.windFactor = 1.609344;
    else if (windUnits == L"m/s")
        s.windFactor = 3.6;
    else
        s.windFactor = 1.0;
    if (etUnits == L"cm")
        s.etFactor = 0.1;
    else if (etUnits == L"in")
        s.etFactor = 0.03937007874015748;
    else
        s.etFactor = 1.0;
    s.etType = etType;
    s.windElevation = windElevation;
    return s;
}

// The steps are filled in order, so an early return leaves the later fields at whatever the caller
// passed in. The mean temperature is clamped to -50 .. 50, but the extremes used below are not.
// The wind term is the period's sum of speeds, not a mean.
EETResult ComputeET(const TETState& state, const TETSettings& settings, TETSteps& st) {
    if (state.samples <= 0) return EETResult::noSamples;
    const double n = state.samples;
    st.meanAT = std::clamp(state.sumAT / n, -50.0, 50.0);
    st.meanBP = state.sumBP / n;
    st.meanRH = std::clamp(state.sumRH / n, 0.0, 100.0);
    st.meanSolar = state.sumSolar / n;
    st.maxAT = state.maxAT;
    st.minAT = state.minAT;
    st.maxRH = state.maxRH;
    st.minRH = state.minRH;
    st.wind = state.sumWS;
    st.albedo = settings.etType == L"ETWater" ? 0.06 : 0.21;

    // For example, 68 °F gives (68 - 32) × 5/9 = 20 °C.
    auto celsius = [&](double t) { return settings.fahrenheit ? (t - 32.0) * 0.5555555555555556 : t; };
    st.cMaxAT = celsius(st.maxAT);
    st.cMinAT = celsius(st.minAT);
    st.cMeanAT = celsius(st.meanAT);
    st.cMeanBP = st.meanBP * settings.bpFactor;
    st.cMeanSolar = st.meanSolar * settings.solarFactor;
    st.cWind = st.wind * settings.windFactor;

    st.tm = (st.cMaxAT + st.cMinAT) * 0.5;
    // For example, at 20 °C the exponent is 7.5 × 20 / 257.3 ≈ 0.583, so eMax ≈ 6.108 × 3.83 ≈
    // 23.4 millibars.
    st.pMax = 7.5 * st.cMaxAT / (st.cMaxAT + 237.3);
    st.pMin = 7.5 * st.cMinAT / (st.cMinAT + 237.3);
    st.eMin = 6.108 * std::pow(10.0, st.pMin);
    st.eMax = 6.108 * std::pow(10.0, st.pMax);
    st.es = (st.eMin + st.eMax) * 0.5;
    // The daily minimum humidity pairs with the minimum temperature's pressure, and the maximum
    // with the maximum's.
    st.aMin = st.eMin * st.minRH * 0.01;
    st.aMax = st.eMax * st.maxRH * 0.01;
    st.ea = (st.aMin + st.aMax) * 0.5;
    st.latentHeat = 595.0 - 0.51 * st.tm;
    st.netRadiation = (1.0 - st.albedo) * st.cMeanSolar * 0.95 - 64.0;
    st.delta = 33.8639 * (0.05904 * std::pow(0.00739 * st.tm + 0.8072, 7.0) - 0.0000342);
    st.gamma = 0.242 * st.cMeanBP / (0.622 * st.latentHeat);
    // A sensor at or below the ground has no height correction.
    if (!(settings.windElevation > 0.0)) return EETResult::badElevation;
    // For example, an elevation of 2 m gives a correction of 1, and 10 m gives 0.2^0.2 ≈ 0.725.
    st.heightCorrection = std::pow(2.0 / settings.windElevation, 0.2);
    st.windRun = st.cWind * st.heightCorrection;
    st.aero = (1.0 + 0.0062 * st.windRun) * (st.es - st.ea) * 15.36;
    const double dg = st.delta + st.gamma;
    // This is kept in the steps only; the result comes from etMM below.
    st.oldET = (st.delta / dg * st.netRadiation + st.gamma / dg * st.aero) / st.latentHeat;
    // Only the exact text "ETr" takes 1600 and 0.38; "ETo", "ETWater" and any other type take 900
    // and 0.34.
    if (settings.etType == L"ETr") {
        st.cn = 1600.0;
        st.cd = 0.38;
    } else {
        st.cn = 900.0;
        st.cd = 0.34;
    }
    // The factor 0.1 takes delta, gamma and the vapour pressures from millibars to kilopascals.
    st.newDelta = 0.1 * st.delta;
    st.newGamma = 0.1 * st.gamma;
    st.newSolar = st.netRadiation * 0.041858;
    st.newWind = st.windRun * 0.01157407;
    const double es = 0.1 * st.es, ea = 0.1 * st.ea;
    st.etMM = (0.408 * st.newDelta * st.newSolar +
               st.newGamma * st.cn / (st.cMeanAT + 273.0) * st.newWind * (es - ea)) /
              (st.newDelta + st.newGamma * (1.0 + st.cd * st.newWind));
    // A NaN would pass the test for a negative result.
    if (!std::isfinite(st.etMM)) return EETResult::notFinite;
    // Negative results are set to 0 only after the finiteness test.
    if (st.etMM < 0) st.etMM = 0.0;
    st.et = st.etMM * settings.etFactor;
    if (!std::isfinite(st.et)) return EETResult::notFinite;
    return EETResult::ok;
}

// ---- the evapotranspiration state file ----

namespace {

bool IsPlainFileName(const CString& name) {
    if (name.IsEmpty() || name.Find(L"..") >= 0) return false;
    for (int i = 0; i < name.GetLength(); ++i) {
        const wchar_t c = name[i];
        if (c < 0x20 || c == 0x7F) return false;
        if (wcschr(L"\\/:*?\"<>|", c)) return false;
    }
    return true;
}

// The last component of a board path.
CString FileNameOf(const CString& path) {
    // ReverseFind answers -1 when there is no separator, so Mid(0) returns the whole path.
    const int slash = std::max(path.ReverseFind(L'\\'), path.ReverseFind(L'/'));
    return path.Mid(slash + 1);
}

// Files of the station in the flash disk's folder that a measurement's name must not replace.
bool IsStationFile(const CString& fileName) {
    // The setup file's own name and its .new, .bak and .import names come from the current setup
    // path, and every comparison ignores case.
    const CString setup = FileNameOf(TSetup::GetFilePath());
    const CString own[] = {
        L"Station.dat",  L"AutoReg.dat",           L"MBPentar.dat",           L"Resistors.txt",
        L"SettlingTime.txt", L"DigitalFilterValue.txt", L"CountsPerTurn.txt", setup,
        setup + L".new", setup + L".bak",            setup + L".import",
    };
    for (const CString& f : own)
        if (fileName.CompareNoCase(f) == 0) return true;
    // The Modbus log-access state of each port: "MBPentar" + the port + ".dat".
    CString upper = fileName;
    upper.MakeUpper();
    // For example, "mbpentar2.dat" becomes "MBPENTAR2.DAT" and matches.
    return upper.Left(8) == L"MBPENTAR" && upper.Right(4) == L".DAT";
}

}  // namespace

// The path is emptied first, so a false answer always leaves it empty. For example, "Pan ET" gives
// "\Flash Disk\Pan ET.dat".
bool ETStateFilePath(const CString& measName, CString& path) {
    path.Empty();
    if (!IsPlainFileName(measName)) return false;
    const CString fileName = measName + L".dat";
    if (IsStationFile(fileName)) return false;
    path = L"\\Flash Disk\\" + fileName;
    return true;
}

std::string FormatETState(const TTime& t, const TETState& s) {
    CString text;
    // The date is month/day/year. %f writes six decimals, so restored sums keep only that
    // precision.
    text.Format(L"%02d/%02d/%04d %02d:%02d:%02d\r\n%d\r\n%f,%f,%f\r\n%f,%f,%f\r\n%f\r\n%f\r\n%f\r\n", t.GetMonth(),
                t.GetDay(), t.GetYear(), t.GetHour(), t.GetMinute(), t.GetSecond(), s.samples, s.sumAT, s.minAT,
                s.maxAT, s.sumRH, s.minRH, s.maxRH, s.sumWS, s.sumBP, s.sumSolar);
    return text.ToAnsi();
}

namespace {

// The values of a line split at ","; false unless there are exactly count of them.
bool Values(const wchar_t* line, int count, double* out, int& found) {
    CTokenizer values(line, L",");
    found = values.NumberOfTokens();
    if (found != count) return false;
    for (int i = 0; i < count; ++i) out[i] = WcsToD(values[i], nullptr);
    return true;
}

// Every value a number (the station never writes one beyond the double's range).
bool Finite(const double* v, int count) {
    for (int i = 0; i < count; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

}  // namespace

// Parsing fills a local record and assigns it at the end, so any failure leaves state as it was.
// The checks run in line order and stop at the first failure. _wtoi gives 0 for text that is no
// number, which passes as zero samples.
EETRestore ParseETState(const std::string& bytes, const TTime& runStart, TETState& state, int& detail) {
    detail = 0;
    const std::wstring text = AnsiToWide(bytes);
    // A zero byte in a damaged file ends the text there, as for every text the station reads.
    CTokenizer lines(std::wstring(text.c_str()).c_str(), L"\r\n");
    if (lines.NumberOfTokens() != 7) {
        detail = lines.NumberOfTokens();
        return EETRestore::badCount;
    }
    if (StrToTime(lines[0]) < runStart) return EETRestore::tooOld;
    TETState s;
    s.samples = _wtoi(lines[1]);
    if (s.samples < 0) {
        detail = s.samples;
        return EETRestore::badSamples;
    }
    double at[3], rh[3], one = 0;
    if (!Values(lines[2], 3, at, detail)) return EETRestore::badAT;
    if (!Values(lines[3], 3, rh, detail)) return EETRestore::badRH;
    if (!Values(lines[4], 1, &one, detail)) return EETRestore::badWS;
    s.sumWS = one;
    if (!Values(lines[5], 1, &one, detail)) return EETRestore::badBP;
    s.sumBP = one;
    if (!Values(lines[6], 1, &one, detail)) return EETRestore::badSolar;
    s.sumSolar = one;
    if (!Finite(at, 3) || !Finite(rh, 3) || !std::isfinite(s.sumWS) || !std::isfinite(s.sumBP) ||
        !std::isfinite(s.sumSolar)) {
        // Values may have left detail holding a count of values, so it is cleared here.
        detail = 0;
        return EETRestore::badValue;
    }
    s.sumAT = at[0];
    s.minAT = at[1];
    s.maxAT = at[2];
    s.sumRH = rh[0];
    s.minRH = rh[1];
    s.maxRH = rh[2];
    detail = 0;
    state = s;
    return EETRestore::ok;
}

// ---- dew point ----

double DewPoint(double t, double rh, bool fahrenheit) {
    if (fahrenheit) t = (t - 32.0) * 0.5555555555555556;
    // For example, t = 20 and rh = 100 make the logarithm 0, so m = 20 / 263.12 ≈ 0.0760 and td =
    // 243.12 × 0.0760 / 0.924 ≈ 20, the temperature itself.
    const double m = t / (t + 243.12) + std::log(rh * 0.01) * 0.056753688989784334;
    double td = 243.12 * m / (1.0 - m);
    if (fahrenheit) td = td * 1.8 + 32.0;
    return td;
}

// ---- differential resistance ----

void DiffResistance(double rt, double z, const TDiffResCoefficients& c, double& t, double& output) {
    t = (rt - c.r0) * c.k;
    output = (t - c.t0) * c.b + (z - c.z0) * c.f;
}

// ---- vibrating wire ----

double DigitsFromHz(double hz) { return hz * hz * 0.001; }

// Negative digits answer 0 rather than the square root of a negative. For example, 2500 digits
// give sqrt(2,500,000) ≈ 1581.1 Hz.
double HzFromDigits(double digits) { return digits >= 0 ? std::sqrt(digits * 1000.0) : 0.0; }

double VibratingWireResult(double d, double f, double t, bool digitsCalibration, bool tempCompensation,
                           const TVWCoefficients& c) {
    if (digitsCalibration) {
        const double out = c.a * d * d + c.b * d + c.c;
        return tempCompensation ? out + c.k * (t - c.t0) : out;
    }
    // With the frequency calibration, temperature compensation switches to the separate c0 .. c5
    // surface. Without it, the a, b, c quadratic is applied to frequency.
    if (tempCompensation) return c.c0 + c.c1 * f + c.c2 * t + c.c3 * f * f + c.c4 * f * t + c.c5 * t * t;
    return c.a * f * f + c.b * f + c.c;
}

// ---- inclinometer ----

double InclinometerAxis(double x, double dt, const TInclinometerAxisTOFF& c) {
    // For example, c1 = 1 and s0 = 1 with the rest 0 give x. Adding s1 = 0.01 with dt = 5 gives
    // 1.05 x.
    return (c.c0 + c.c1 * x + c.c2 * std::pow(x, 2.0) + c.c3 * std::pow(x, 3.0)) *
               (c.s0 + c.s1 * dt + c.s2 * std::pow(dt, 2.0)) +
           c.f1 * dt + c.f0;
}

double InclinometerAxis(double x, double tc, const TInclinometerAxisPlain& c) {
    return (c.c0 + c.c1 * x + c.c2 * std::pow(x, 2.0) + c.c3 * std::pow(x, 3.0)) - (c.t0 + c.t1 * tc);
}
