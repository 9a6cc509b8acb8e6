// The arithmetic of the derived measurement types on its own: vector sums, evapotranspiration
// (against an independent transcription in Python), the state file's text and its name, dew
// point, the differential-resistance gauge, vibrating wires and inclinometers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>

#include "engine/calculations/typemath.h"
#include "setup/setup.h"

namespace {

// Each pair becomes one sample, numbered from 1; that number is passed as the fourth argument and
// also added to secondsIntoDay to give the sample's time, so three pairs from 0 get times 1, 2 and
// 3.
TVectorSums Sums(std::initializer_list<std::pair<double, double>> pairs, int secondsIntoDay = 0) {
    TVectorSums v;
    int n = 0;
    for (const auto& [s, d] : pairs) {
        ++n;
        v.AddVector(s, d, secondsIntoDay + n, n);
    }
    return v;
}

}  // namespace

// ---- wind vectors ----

TEST(VectorMath, ConstantWindFromTheEast) {
    TVectorSums v = Sums({{5, 90}, {5, 90}, {5, 90}, {5, 90}});
    // VectorResults fills fourteen slots; these checks read slots 0 to 7 and 13, and r[13] echoes
    // the count of 4 passed in.
    double r[14];
    VectorResults(v, 4, r);
    EXPECT_DOUBLE_EQ(r[0], 5.0);
    // Slots that pass through sine and cosine of the station's rounded pi are compared with a
    // tolerance; the others must match exactly.
    EXPECT_NEAR(r[1], 1.0, 1e-12);
    EXPECT_NEAR(r[2], 5.0, 1e-12);
    EXPECT_DOUBLE_EQ(r[3], 90.0);
    EXPECT_DOUBLE_EQ(r[4], 90.0);
    EXPECT_DOUBLE_EQ(r[5], 0.0);
    EXPECT_FALSE(std::isnan(r[6]));
    EXPECT_NEAR(r[6], 0.0, 1e-3);
    EXPECT_NEAR(r[7], 0.0, 1e-6);
    EXPECT_DOUBLE_EQ(r[13], 4.0);
}

// Whatever the constant direction, the deviation is a number near 0 (rounding would otherwise
// take the square root of a slightly negative number).
TEST(VectorMath, ConstantDirectionNeverNaN) {
    // About 515 directions, 0.7 degrees apart, each summed from 97 identical samples; the sums are
    // then handed straight to YamartinoDeviation with n = 97.
    for (double dir = 0.0; dir < 360.0; dir += 0.7) {
        TVectorSums v;
        for (int i = 1; i <= 97; ++i) v.AddVector(3.3, dir, 0, i);
        const double dev = YamartinoDeviation(v.sumCos, v.sumSin, 97);
        ASSERT_FALSE(std::isnan(dev)) << dir;
        ASSERT_LT(dev, 0.01) << dir;
    }
    // Exactly above 1 in the radicand's terms: held at 0.
    EXPECT_EQ(YamartinoDeviation(1.0000000001, 0.0, 1), 0.0);
    // Opposite directions: the radicand is 1, the estimate at its largest.
    EXPECT_NEAR(YamartinoDeviation(0.0, 0.0, 2), 90.0 * (1 + 0.1547), 1e-6);
}

TEST(VectorMath, NorthAveragesAcrossZero) {
    // Both speeds are 4, yet r[0] stays 4.0 rather than the 4 × cos 10° ≈ 3.94 a vector mean would
    // give, so that slot follows the plain speeds.
    TVectorSums v = Sums({{4, 350}, {4, 10}});
    double r[14];
    VectorResults(v, 2, r);
    for (int i : {3, 4}) {
        // The mean of 350° and 10° is north, which rounding can put just above 0 or just below
        // 360; either end is accepted for slots 3 and 4.
        const double d = r[i];
        EXPECT_TRUE(d < 1e-6 || d > 360.0 - 1e-6) << i << ": " << d;
    }
    EXPECT_NEAR(r[0], 4.0, 1e-12);
}

TEST(VectorMath, ZeroAndFullCircleGiveTheSameSums) {
    TVectorSums zero = Sums({{2, 0.0}, {3, 0.0}});
    TVectorSums full = Sums({{2, 360.0}, {3, 360.0}});
    // Two samples at 0° give a sumCos of exactly 2 whatever their speeds (2 and 3), so sumCos adds
    // unit vectors while the speed-weighted sums are sumSCos and sumSSin.
    EXPECT_EQ(zero.sumCos, 2.0);
    EXPECT_EQ(zero.sumSin, 0.0);
    // (The station's pi is 3.141592654: a full circle is off by about 1e-9.)
    EXPECT_NEAR(full.sumCos, zero.sumCos, 1e-8);
    EXPECT_NEAR(full.sumSin, zero.sumSin, 1e-8);
    EXPECT_NEAR(full.sumSCos, zero.sumSCos, 1e-8);
    EXPECT_NEAR(full.sumSSin, zero.sumSSin, 1e-8);
}

// Angles run from +x towards +y into [0, 360): (0, 1) is 90 and (1, −1) is 315. A vector with both
// components tiny, such as (0.0005, −0.0009), reads 0 instead of about 299°, while a tiny x beside
// a large y still gives 90 or 270.
TEST(VectorMath, Cart2Deg) {
    const struct {
        double x, y, deg;
    } cases[] = {
        {0, 0, 0},          {0.0005, -0.0009, 0}, {1, 0, 0},    {0, 1, 90},  {0, -1, 270}, {-1, 0, 180},
        {1, 1, 45},         {-1, 1, 135},         {-1, -1, 225}, {1, -1, 315}, {0.0009, 2, 90}, {0.0009, -2, 270},
    };
    for (const auto& c : cases) EXPECT_NEAR(Cart2Deg(c.x, c.y), c.deg, 1e-6) << c.x << "," << c.y;
}

// Calm: the deviation from wind vectors is 0 at or below a sum of 0.001.
TEST(VectorMath, CalmAndExtremes) {
    // Both speeds are 0, so the speed sum is 0, below the calm limit.
    TVectorSums calm = Sums({{0.0, 120}, {0.0, 200}});
    double r[14];
    VectorResults(calm, 2, r);
    EXPECT_EQ(r[7], 0.0);

    // The minimum is not followed by a look at the maximum; ties keep the first time.
    TVectorSums v;
    // Speeds 3, 5, 1, 5, 1 at times 100 to 500: the minimum 1 is first seen at 300 and the maximum
    // 5 at 200 with direction 20; the later ties at 400 and 500 replace neither.
    v.AddVector(3, 10, 100, 1);
    v.AddVector(5, 20, 200, 2);
    v.AddVector(1, 30, 300, 3);
    v.AddVector(5, 40, 400, 4);
    v.AddVector(1, 50, 500, 5);
    EXPECT_EQ(v.minS, 1);
    EXPECT_EQ(v.timeOfMin, 300);
    EXPECT_EQ(v.maxS, 5);
    EXPECT_EQ(v.timeOfMax, 200);
    EXPECT_EQ(v.dirAtMax, 20);
    // A new period keeps the times of day, clears the rest.
    v.Clear();
    EXPECT_EQ(v.sumS, 0);
    EXPECT_EQ(v.maxS, 0);
    EXPECT_EQ(v.timeOfMin, 300);
    EXPECT_EQ(v.timeOfMax, 200);
}

// ---- evapotranspiration ----

namespace {

// Sample 0 carries the maximum temperature and 90 % humidity, sample 1 the minimum, and the rest
// the midpoint with humidity 40 + i. Pressure 1013, solar 500 and wind 8 stay constant.
TETState Day(double tmax, double tmin, int n = 24) {
    TETState s;
    for (int i = 0; i < n; ++i) {
        const double t = i == 0 ? tmax : i == 1 ? tmin : (tmax + tmin) / 2;
        s.Add(t, 1013.0, i == 0 ? 90.0 : 40.0 + i, 500.0, 8.0);
    }
    return s;
}

// At a wind elevation of 2 the height factor (2 / elevation)^0.2 is 1, and km/hr is the unit with
// factor 1, so the wind reaches the equation unchanged.
TETSettings Metric(const wchar_t* type = L"ETo", const wchar_t* units = L"mm") {
    return TETSettings::From(L"Celsius", L"mb", L"Ly", L"km/hr", units, type, 2.0);
}

}  // namespace

TEST(ETMath, FirstSteps) {
    TETSteps st;
    // tm = (30 + 10) / 2 = 20; the latent heat is 595 − 0.51 × 20 = 584.8; pMax = 7.5 × 30 / (30 +
    // 237.3). ETo takes albedo 0.21 with cn 900 and cd 0.34.
    ASSERT_EQ(ComputeET(Day(30, 10), Metric(), st), EETResult::ok);
    EXPECT_DOUBLE_EQ(st.tm, 20.0);
    EXPECT_DOUBLE_EQ(st.latentHeat, 584.8);
    EXPECT_DOUBLE_EQ(st.pMax, 7.5 * 30 / 267.3);
    EXPECT_DOUBLE_EQ(st.eMax, 6.108 * std::pow(10.0, 7.5 * 30 / 267.3));
    EXPECT_EQ(st.albedo, 0.21);
    EXPECT_EQ(st.cn, 900);
    EXPECT_EQ(st.cd, 0.34);
}

TEST(ETMath, TypesUnitsAndSign) {
    TETSteps water, ref, tall;
    // ETWater keeps ETo's cn and cd but uses albedo 0.06, so more of the same sunlight counts and
    // its result is larger. ETr switches to cn 1600 and cd 0.38.
    ASSERT_EQ(ComputeET(Day(30, 10), Metric(L"ETWater"), water), EETResult::ok);
    ASSERT_EQ(ComputeET(Day(30, 10), Metric(L"ETo"), ref), EETResult::ok);
    ASSERT_EQ(ComputeET(Day(30, 10), Metric(L"ETr"), tall), EETResult::ok);
    EXPECT_EQ(water.albedo, 0.06);
    EXPECT_EQ(water.cn, 900);
    EXPECT_EQ(water.cd, 0.34);
    EXPECT_GT(water.et, ref.et);
    EXPECT_EQ(tall.cn, 1600);
    EXPECT_EQ(tall.cd, 0.38);

    // "mm" and any unknown text stay millimetres; "cm" and "in" convert.
    for (const wchar_t* units : {L"mm", L"furlongs", L""}) {
        TETSteps st;
        // Unknown unit text, including empty text, falls back to millimetres, so et equals etMM
        // exactly.
        ASSERT_EQ(ComputeET(Day(30, 10), Metric(L"ETo", units), st), EETResult::ok);
        EXPECT_EQ(st.et, st.etMM);
    }
    TETSteps cm, in;
    ComputeET(Day(30, 10), Metric(L"ETo", L"cm"), cm);
    ComputeET(Day(30, 10), Metric(L"ETo", L"in"), in);
    // cm is etMM × 0.1 and inches is etMM / 25.4; the transcription uses the same 1/25.4.
    EXPECT_DOUBLE_EQ(cm.et, cm.etMM * 0.1);
    EXPECT_DOUBLE_EQ(in.et, in.etMM / 25.4);

    // A dark, still, humid day: the net radiation is negative and so is the raw result.
    TETState dark;
    // Solar 0 gives a radiation term of (1 − 0.21) × 0 × 0.95 − 64 = −64. With 100 % humidity the
    // actual vapour pressure equals the saturation one and the wind is 0, so only the negative
    // radiation term is left, and it is clamped to 0.
    for (int i = 0; i < 24; ++i) dark.Add(i ? 10.0 : 11.0, 1013, 100, 0, 0);
    TETSteps st;
    ASSERT_EQ(ComputeET(dark, Metric(), st), EETResult::ok);
    EXPECT_LT(st.netRadiation, 0);
    EXPECT_EQ(st.et, 0.0);
}

TEST(ETMath, BadSettingsAndNoSamples) {
    TETSteps st;
    // An empty state gives noSamples. An elevation of 0, a negative one or NaN cannot feed (2 /
    // elevation)^0.2, so each is rejected as badElevation.
    EXPECT_EQ(ComputeET(TETState(), Metric(), st), EETResult::noSamples);
    for (double elevation : {0.0, -2.0, std::nan("")}) {
        TETSettings s = Metric();
        s.windElevation = elevation;
        EXPECT_EQ(ComputeET(Day(30, 10), s, st), EETResult::badElevation) << elevation;
    }
    // A reference reading at the end of the double's range gives no number: bad.
    TETState dead;
    // With both the minimum and the maximum at 1e308, (max + min) overflows to infinity before it
    // is halved, so no finite result can come out.
    for (int i = 0; i < 2; ++i) dead.Add(1e308, 1000, 50, 0, 0);
    EXPECT_EQ(ComputeET(dead, Metric(), st), EETResult::notFinite);
}

namespace {

// The steps of the standardized reference equation as the station computes them, written out
// once more by hand in Python, without looking at the C++.
const char kReference[] = R"PY(
import sys, math
a = [float(x) for x in sys.argv[1:]]
n, sat, mnat, mxat, srh, mnrh, mxrh, sws, sbp, ssol = a[:10]
fahr, inhg, wm2, wind_u, et_u, et_t, elev = a[10:]
mean_at = min(max(sat / n, -50.0), 50.0)
mean_bp = sbp / n
mean_sol = ssol / n
w = sws
alb = 0.06 if et_t == 2 else 0.21
if fahr:
    f2c = lambda t: (t - 32.0) * 0.5555555555555556
    mxat, mnat, mean_at = f2c(mxat), f2c(mnat), f2c(mean_at)
if inhg:
    mean_bp *= 33.864
if wm2:
    mean_sol *= 2.065
w *= [1.09728, 1.0, 1.852, 1.609344, 3.6][int(wind_u)]
tm = (mxat + mnat) * 0.5
pmax = 7.5 * mxat / (mxat + 237.3)
pmin = 7.5 * mnat / (mnat + 237.3)
emin = 6.108 * 10 ** pmin
emax = 6.108 * 10 ** pmax
es = (emin + emax) * 0.5
ea = (emin * mnrh * 0.01 + emax * mxrh * 0.01) * 0.5
lh = 595 - 0.51 * tm
r = (1 - alb) * mean_sol * 0.95 - 64
d = 33.8639 * (0.05904 * (0.00739 * tm + 0.8072) ** 7 - 0.0000342)
g = 0.242 * mean_bp / (0.622 * lh)
u = w * (2.0 / elev) ** 0.2
cn, cd = (1600.0, 0.38) if et_t == 1 else (900.0, 0.34)
d2, g2 = 0.1 * d, 0.1 * g
rn, u2 = r * 0.041858, u * 0.01157407
et = (0.408 * d2 * rn + g2 * cn / (mean_at + 273) * u2 * (0.1 * es - 0.1 * ea)) / (d2 + g2 * (1 + cd * u2))
if et < 0:
    et = 0.0
et *= [0.1, 0.03937007874015748, 1.0][int(et_u)]
print(repr(et))
)PY";

// The script goes into a unique temporary file and python3 runs with the state's sums and the
// settings as arguments. Their order must match the script's unpacking: samples, sumAT, minAT,
// maxAT, the three humidity values, the wind, pressure and solar sums, then the flags and indices.
// Any failure yields NaN.
double PythonET(const TETState& s, bool fahrenheit, bool inHg, bool wm2, int wind, int etUnits, int etType,
                double elevation) {
    // mkstemp overwrites the XXXXXX in place, so the template must be a writable array.
    char script[] = "/tmp/etrefXXXXXX";
    const int fd = mkstemp(script);
    if (fd < 0) return std::nan("");
    // sizeof counts the raw string's terminating zero, which is left out of the file.
    const bool written = write(fd, kReference, sizeof kReference - 1) == static_cast<ssize_t>(sizeof kReference - 1);
    close(fd);
    std::ostringstream cmd;
    // Seventeen significant digits let each double reach Python exactly; the bools print as 0 or
    // 1, which the script reads as floats and tests for truth.
    cmd.precision(17);
    cmd << "/usr/bin/python3 " << script << ' ' << s.samples << ' ' << s.sumAT << ' ' << s.minAT << ' ' << s.maxAT
        << ' ' << s.sumRH << ' ' << s.minRH << ' ' << s.maxRH << ' ' << s.sumWS << ' ' << s.sumBP << ' ' << s.sumSolar
        << ' ' << fahrenheit << ' ' << inHg << ' ' << wm2 << ' ' << wind << ' ' << etUnits << ' ' << etType << ' '
        << elevation;
    double et = std::nan("");
    if (written) {
        if (FILE* p = popen(cmd.str().c_str(), "r")) {
            // If python3 fails or prints nothing, fscanf matches no number and the result stays
            // NaN.
            if (std::fscanf(p, "%lf", &et) != 1) et = std::nan("");
            pclose(p);
        }
    }
    // Once mkstemp has succeeded, the file is removed on every path, including a failed write.
    unlink(script);
    return et;
}

}  // namespace

TEST(ETMath, AgreesWithIndependentTranscription) {
    // The index order must match the script's lists: the wind factors 1.09728, 1, 1.852, 1.609344
    // and 3.6 convert each unit to km/h, the ET factors are cm 0.1, in 1/25.4 and mm 1, and type 1
    // is the tall crop while type 2 is water.
    const wchar_t* windUnits[] = {L"ft/sec", L"km/hr", L"knot", L"mph", L"m/s"};
    const wchar_t* etUnits[] = {L"cm", L"in", L"mm"};
    const wchar_t* etTypes[] = {L"ETo", L"ETr", L"ETWater"};
    const struct {
        bool fahrenheit, inHg, wm2;
        int wind, units, type;
        double elevation, tmax, tmin, bp, rh, solar, ws;
    } cases[] = {
        // Metric, with each crop and unit.
        {false, false, false, 1, 2, 0, 2.0, 31.5, 12.25, 1008.0, 55.0, 620.0, 9.5},
        {false, false, false, 4, 0, 1, 3.0, 24.0, 3.0, 950.0, 70.0, 410.0, 2.2},
        {false, false, false, 2, 1, 2, 10.0, 38.0, 21.0, 1020.0, 20.0, 700.0, 15.0},
        // US units: Fahrenheit, inches of mercury, W/m2, mph and ft/s.
        {true, true, true, 3, 1, 0, 2.0, 95.0, 61.0, 29.92, 35.0, 310.0, 6.0},
        {true, true, true, 0, 2, 1, 1.5, 72.0, 40.0, 28.5, 80.0, 150.0, 11.0},
        {true, false, true, 3, 0, 2, 2.0, 104.0, 70.0, 1001.0, 15.0, 350.0, 4.0},
    };
    for (const auto& c : cases) {
        TETState s;
        // Over 24 samples with f running from 0 to 1, the temperature climbs from tmin to tmax,
        // humidity falls from rh + 10 to rh − 10, solar falls to 0, and the wind rises by 1 per
        // sample.
        for (int i = 0; i < 24; ++i) {
            const double f = i / 23.0;
            s.Add(c.tmin + (c.tmax - c.tmin) * f, c.bp + i * 0.01, c.rh + 20 * (0.5 - f), c.solar * (1 - f), c.ws + i);
        }
        TETSettings set = TETSettings::From(c.fahrenheit ? L"Fahrenheit" : L"Celsius", c.inHg ? L"in-Hg" : L"mb",
                                            c.wm2 ? L"W/m2" : L"Ly", windUnits[c.wind], etUnits[c.units],
                                            etTypes[c.type], c.elevation);
        TETSteps st;
        ASSERT_EQ(ComputeET(s, set, st), EETResult::ok);
        const double reference = PythonET(s, c.fahrenheit, c.inHg, c.wm2, c.wind, c.units, c.type, c.elevation);
        ASSERT_FALSE(std::isnan(reference)) << "python3 did not answer";
        // A positive reference ensures the clamp at 0 is not what makes the two sides agree; the
        // tolerance is relative, at 1e-9 of the reference.
        ASSERT_GT(reference, 0.0);
        EXPECT_NEAR(st.et, reference, std::fabs(reference) * 1e-9) << c.tmax << " " << c.tmin;
    }
}

// ---- the state file ----

TEST(ETStateFile, NameRule) {
    CString path;
    // An accepted name becomes "\Flash Disk\<name>.dat".
    ASSERT_TRUE(ETStateFilePath(L"ET", path));
    EXPECT_EQ(path, L"\\Flash Disk\\ET.dat");
    ASSERT_TRUE(ETStateFilePath(L"Farm ET 2", path));
    EXPECT_EQ(path, L"\\Flash Disk\\Farm ET 2.dat");
    // Rejected here: empty text, path separators, "..", a drive colon, wildcard and shell
    // characters, quotes, a tab, and the station's own file names in any case, including
    // "mbpentarCOM2". Each rejection must also leave the path empty.
    for (const CString& bad : {CString(L""), CString(L"..\\Windows\\naudf"), CString(L"a/b"), CString(L"a\\b"),
                               CString(L".."), CString(L"x..y"), CString(L"C:x"), CString(L"a*"), CString(L"a?"),
                               CString(L"a|b"), CString(L"<a>"), CString(L"\"q\""), CString(L"tab\there"),
                               CString(L"Station"), CString(L"STATION"), CString(L"AutoReg"), CString(L"MBPentar"),
                               CString(L"mbpentarCOM2")}) {
        EXPECT_FALSE(ETStateFilePath(bad, path)) << bad.ToAnsi();
        EXPECT_TRUE(path.IsEmpty());
    }
    // The setup file's stem names "<model>.dat", which is no file of the station.
    const CString setup = TSetup::GetFileName();
    // Dropping the last four characters removes ".dat"; the resulting stem must still be accepted.
    EXPECT_TRUE(ETStateFilePath(setup.Left(setup.GetLength() - 4), path));
}

TEST(ETStateFile, WrittenAndReadBack) {
    TETState s;
    s.Add(21.5, 1012.25, 55.5, 400.125, 7.5);
    s.Add(11.0, 1010.0, 80.0, 10.0, 3.0);
    const TTime run(2026, 7, 4, 0, 0, 0, 0);
    // The lines are the run time, the count, the temperature sum, minimum and maximum, the
    // humidity triple, then the wind, pressure and solar sums, each with six decimals and CRLF.
    // The inputs are binary fractions, so the round trip compares exactly: 21.5 + 11 = 32.5.
    const std::string text = FormatETState(run, s);
    EXPECT_EQ(text,
              "07/04/2026 00:00:00\r\n2\r\n32.500000,11.000000,21.500000\r\n135.500000,55.500000,80.000000\r\n"
              "10.500000\r\n2022.250000\r\n410.125000\r\n");
    TETState back;
    int detail = -1;
    ASSERT_EQ(ParseETState(text, run, back, detail), EETRestore::ok);
    EXPECT_EQ(back.samples, 2);
    EXPECT_EQ(back.sumAT, 32.5);
    EXPECT_EQ(back.minAT, 11.0);
    EXPECT_EQ(back.maxAT, 21.5);
    EXPECT_EQ(back.sumRH, 135.5);
    EXPECT_EQ(back.minRH, 55.5);
    EXPECT_EQ(back.maxRH, 80.0);
    EXPECT_EQ(back.sumWS, 10.5);
    EXPECT_EQ(back.sumBP, 2022.25);
    EXPECT_EQ(back.sumSolar, 410.125);
}

TEST(ETStateFile, DamagedFilesChangeNothing) {
    const TTime run(2026, 7, 4, 0, 0, 0, 0);
    const std::string good = "07/04/2026 00:00:00\r\n2\r\n1,2,3\r\n4,5,6\r\n7\r\n8\r\n9\r\n";
    const struct {
        std::string text;
        EETRestore result;
        int detail;
    } cases[] = {
        {"07/04/2026 00:00:00\r\n2\r\n1,2,3\r\n4,5,6\r\n7\r\n8\r\n", EETRestore::badCount, 6},
        {"", EETRestore::badCount, 0},
        {good + "10\r\n", EETRestore::badCount, 8},
        {"07/03/2026 23:00:00\r\n2\r\n1,2,3\r\n4,5,6\r\n7\r\n8\r\n9\r\n", EETRestore::tooOld, 0},
        {"garbage\r\n2\r\n1,2,3\r\n4,5,6\r\n7\r\n8\r\n9\r\n", EETRestore::tooOld, 0},
        {"07/04/2026 00:00:00\r\n-4\r\n1,2,3\r\n4,5,6\r\n7\r\n8\r\n9\r\n", EETRestore::badSamples, -4},
        {"07/04/2026 00:00:00\r\n2\r\n1,2\r\n4,5,6\r\n7\r\n8\r\n9\r\n", EETRestore::badAT, 2},
        {"07/04/2026 00:00:00\r\n2\r\n1,2,3\r\n4,5,6,7\r\n7\r\n8\r\n9\r\n", EETRestore::badRH, 4},
        {"07/04/2026 00:00:00\r\n2\r\n1,2,3\r\n4,5,6\r\n7,1\r\n8\r\n9\r\n", EETRestore::badWS, 2},
        {"07/04/2026 00:00:00\r\n2\r\n1,2,3\r\n4,5,6\r\n7\r\n8,8\r\n9\r\n", EETRestore::badBP, 2},
        {"07/04/2026 00:00:00\r\n2\r\n1,2,3\r\n4,5,6\r\n7\r\n8\r\n9,9\r\n", EETRestore::badSolar, 2},
        // A number beyond the double's range in a damaged file.
        {"07/04/2026 00:00:00\r\n2\r\n1,2e999,3\r\n4,5,6\r\n7\r\n8\r\n9\r\n", EETRestore::badValue, 0},
        // A zero byte ends the text where it stands.
        {std::string("07/04/2026 00:00:00\r\n2\r\n1,2,3\0\r\n4,5,6\r\n7\r\n8\r\n9\r\n", 40), EETRestore::badCount, 3},
    };
    for (const auto& c : cases) {
        TETState s;
        // The state holds one sample beforehand, and every failing case must leave its count and
        // sums as they were.
        s.Add(1, 1, 1, 1, 1);
        const TETState before = s;
        // Starting from 99 shows that every outcome writes detail.
        int detail = 99;
        EXPECT_EQ(ParseETState(c.text, run, s, detail), c.result) << c.text;
        EXPECT_EQ(detail, c.detail) << c.text;
        EXPECT_EQ(s.samples, before.samples);
        EXPECT_EQ(s.sumAT, before.sumAT);
    }
    TETState s;
    int detail = 0;
    EXPECT_EQ(ParseETState(good, run, s, detail), EETRestore::ok);
    // Bare LF line ends and a later time are read too.
    std::string lf = "07/04/2026 05:00:00\n3\n1,2,3\n4,5,6\n7\n8\n9\n";
    // A run time later in the same day is accepted, as are LF-only line ends, and the count
    // becomes 3.
    EXPECT_EQ(ParseETState(lf, run, s, detail), EETRestore::ok);
    EXPECT_EQ(s.samples, 3);
}

// ---- dew point, differential resistance, vibrating wire, inclinometer ----

TEST(DewPointMath, Magnus) {
    // At 100 % humidity the dew point equals the air temperature in either scale; 68 °F is 20 °C.
    EXPECT_NEAR(DewPoint(20.0, 100.0, false), 20.0, 1e-9);
    EXPECT_NEAR(DewPoint(68.0, 100.0, true), 68.0, 1e-9);
    // 20 °C at 50 %: about 9.3 °C.
    EXPECT_NEAR(DewPoint(20.0, 50.0, false), 9.26, 0.05);
    // A very small humidity still gives a finite dew point, far below −60, rather than minus
    // infinity.
    const double low = DewPoint(20.0, 0.01, false);
    EXPECT_TRUE(std::isfinite(low));
    EXPECT_LT(low, -60.0);
}

TEST(DiffResMath, Identity) {
    TDiffResCoefficients c;
    c.k = 1;
    c.f = 1;
    double t = 0, out = 0;
    // With k and f at 1 and the other coefficients zero, both results pass through unchanged.
    DiffResistance(123.5, 0.75, c, t, out);
    EXPECT_EQ(t, 123.5);
    EXPECT_EQ(out, 0.75);
    c = {2.0, 100.0, 3.0, 0.5, 0.25, 10.0};
    DiffResistance(110.0, 1.25, c, t, out);
    EXPECT_DOUBLE_EQ(t, 20.0);
    // The expected output adds a temperature term against 10 to a ratio term against 0.25: (20 −
    // 10) × 0.5 + (1.25 − 0.25) × 3.
    EXPECT_DOUBLE_EQ(out, (20.0 - 10.0) * 0.5 + (1.25 - 0.25) * 3.0);
}

TEST(VibratingWireMath, DigitsAndFrequency) {
    // Digits are Hz² / 1000, so 1000 Hz gives 1000 and 2500 digits give √2 500 000 ≈ 1581.14 Hz.
    // Negative digits give 0, not NaN.
    EXPECT_DOUBLE_EQ(DigitsFromHz(1000.0), 1000.0);
    EXPECT_NEAR(HzFromDigits(2500.0), 1581.1388, 1e-4);
    EXPECT_EQ(HzFromDigits(-5.0), 0.0);
    TVWCoefficients c;
    c.b = 1;
    EXPECT_EQ(VibratingWireResult(2345.5, 0, 0, true, false, c), 2345.5);
    c = TVWCoefficients{};
    c.a = 1e-6;
    c.b = 0.5;
    c.c = 3;
    c.k = 0.2;
    c.t0 = 20;
    // a·x² + b·x + c + k·(T − t0) with x = 1000 and T = 25. With the fourth flag off, x comes from
    // the second argument (800), and with the fifth flag off the temperature term is dropped.
    EXPECT_DOUBLE_EQ(VibratingWireResult(1000, 0, 25, true, true, c), 1e-6 * 1e6 + 500 + 3 + 0.2 * 5);
    EXPECT_DOUBLE_EQ(VibratingWireResult(0, 800, 25, false, false, c), 1e-6 * 640000 + 400 + 3);
    c.c0 = 1, c.c1 = 2, c.c2 = 3, c.c3 = 4, c.c4 = 5, c.c5 = 6;
    // Once c0 to c5 are set, the value holds only c0 + c1·x + c2·T + c3·x² + c4·x·T + c5·T² with x
    // = 2 and T = 3, and none of a, b, c or k.
    EXPECT_DOUBLE_EQ(VibratingWireResult(0, 2, 3, false, true, c), 1 + 4 + 9 + 16 + 30 + 54);
    c.pressureScale = 0.5;
    c.s0 = 1000;
    // 15 equals 10 + 0.5 × (1010 − 1000).
    EXPECT_DOUBLE_EQ(VibratingWirePressure(10, 1010, c), 15);
}

TEST(InclinometerMath, BothCoefficientSets) {
    TInclinometerAxisTOFF a;
    a.c1 = 1;
    a.s0 = 1;
    // With only c1 and s0 at 1 the axis returns its input, so zero coefficients remove every
    // temperature term even at dt = 7.
    EXPECT_DOUBLE_EQ(InclinometerAxis(1.234, 7.0, a), 1.234);
    a = {0.1, 2, 0.3, 0.04, 1, 0.01, 0.001, 0.5, 0.05};
    const double x = 1.5, dt = 4;
    EXPECT_DOUBLE_EQ(InclinometerAxis(x, dt, a),
                     (0.1 + 2 * x + 0.3 * x * x + 0.04 * x * x * x) * (1 + 0.01 * dt + 0.001 * dt * dt) + 0.05 * dt + 0.5);
    TInclinometerAxisPlain p;
    p.c1 = 1;
    p.t1 = 0.1;
    // The plain set's temperature term takes the second argument as it stands: 0.1 × 25 = 2.5
    // comes off 2.0.
    EXPECT_DOUBLE_EQ(InclinometerAxis(2.0, 25.0, p), 2.0 - 2.5);
}
