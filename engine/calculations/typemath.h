// The arithmetic of the measurement types that derive more than a mean or a total: wind vector
// sums and their results, reference evapotranspiration, dew point, the differential-resistance
// gauge, vibrating wires and inclinometers. Plain functions and small state records, without
// inputs, outputs or locks: the type operations (vectoraverage.cpp, evapotranspiration.cpp,
// dewpoint.cpp, inclinometer.cpp) read the inputs and hand the results on.
#pragma once
#include <string>

#include "base/values/ttime.h"
#include "engine_api.h"
#include "platform/text/strings.h"

// ---- wind vectors ----

// The sums of one vector-average period. The times of day of the extremes (seconds since
// midnight) survive Clear: a period without samples shows those of the last one.
struct ENGINE_API TVectorSums {
    double sumCos = 0, sumSin = 0;    // unit vectors
    double sumSCos = 0, sumSSin = 0;  // wind vectors (speed times unit vector)
    double sumS = 0, sumS2 = 0;
    double minS = 0, maxS = 0, dirAtMax = 0;
    double timeOfMin = 0, timeOfMax = 0;

    void Clear();
    // One counted pair; sampleNumber is the pair's number in the period (1 for the first).
    void AddVector(double speed, double direction, int secondsIntoDay, int sampleNumber);
};

// The angle in degrees, in [0, 360), of the vector (x, y) = (cos part, sin part); 0 when both
// parts are within 0.001 of 0.
ENGINE_API double Cart2Deg(double x, double y);

// The Yamartino estimate of the direction's deviation from the sums of N unit vectors. The
// radicand is held to 0 .. 1, so a constant direction gives 0 and never NaN.
ENGINE_API double YamartinoDeviation(double sumCos, double sumSin, int n);

// Results 0 to 13 of a period of n counted pairs (n >= 2): scalar speed, unit and wind vector
// magnitudes and directions, the three deviations, the extremes with their times of day, the
// direction at the maximum and the count.
ENGINE_API void VectorResults(const TVectorSums& sums, int n, double results[14]);

// ---- evapotranspiration ----

// The state of one evapotranspiration period, as its state file keeps it.
struct ENGINE_API TETState {
    int samples = 0;
    double sumAT = 0, minAT = 10000, maxAT = -10000;
    double sumRH = 0, minRH = 200, maxRH = -200;
    double sumWS = 0, sumBP = 0, sumSolar = 0;

    void Reset() { *this = TETState(); }
    // One counted sample of the five inputs.
    void Add(double at, double bp, double rh, double solar, double ws);
};

// The settings that change the computation, from the measurement's texts.
struct TETSettings {
    bool fahrenheit = false;   // TempUnits other than "Celsius"
    double bpFactor = 1.0;     // to millibars
    double solarFactor = 1.0;  // to langleys per day
    double windFactor = 1.0;   // to km/h
    double etFactor = 0.1;     // from millimetres
    CString etType = L"ETo";
    double windElevation = 2.0;  // metres

    ENGINE_API static TETSettings From(const CString& tempUnits, const CString& bpUnits, const CString& solarUnits,
                                       const CString& windUnits, const CString& etUnits, const CString& etType,
                                       double windElevation);
};

// Every step of the computation, for the debug lines and the tests.
struct TETSteps {
    // Means and extremes as gathered, then after the conversion of units.
    double maxAT = 0, meanAT = 0, minAT = 0, maxRH = 0, meanRH = 0, minRH = 0;
    double wind = 0, meanBP = 0, meanSolar = 0, albedo = 0;
    double cMaxAT = 0, cMeanAT = 0, cMinAT = 0, cWind = 0, cMeanBP = 0, cMeanSolar = 0;
    double tm = 0, pMax = 0, pMin = 0, eMin = 0, eMax = 0, es = 0;
    double aMin = 0, aMax = 0, ea = 0, latentHeat = 0, netRadiation = 0;
    double delta = 0, gamma = 0, heightCorrection = 0, windRun = 0, aero = 0, oldET = 0;
    double cn = 0, cd = 0, newDelta = 0, newGamma = 0, newSolar = 0, newWind = 0;
    double etMM = 0;  // before the conversion to the units
    double et = 0;    // the result, in the units
};

enum class EETResult {
    ok,
    noSamples,      // no counted sample: 0.0, bad
    badElevation,   // WindElevation not above 0
    notFinite,      // the computation gave no number
};

// The evapotranspiration of the period; the steps are filled as far as they got.
ENGINE_API EETResult ComputeET(const TETState& state, const TETSettings& settings, TETSteps& steps);

// ---- the evapotranspiration state file ----

// "\Flash Disk\" + name + ".dat", when the name is a plain file name (characters a file name may
// hold, no separator, no "..") and the file is not one of the station's own; false otherwise.
ENGINE_API bool ETStateFilePath(const CString& measName, CString& path);

// The seven lines of the file (8-bit text, CR LF after each).
ENGINE_API std::string FormatETState(const TTime& time, const TETState& state);

enum class EETRestore {
    ok,
    badCount,     // not seven lines; detail = the lines found
    tooOld,       // the file's time lies before the run's start
    badSamples,   // the sample count is not a count of samples; detail = the count
    badAT,        // line 3 without three values; detail = the values found
    badRH,        // line 4
    badWS,        // line 5 without one value
    badBP,        // line 6
    badSolar,     // line 7
    badValue,     // a value beyond the range of numbers
};

// Reads the file's bytes; state changes only when the answer is ok.
ENGINE_API EETRestore ParseETState(const std::string& bytes, const TTime& runStart, TETState& state, int& detail);

// ---- dew point ----

// The dew point of temperature t (Celsius, or Fahrenheit when fahrenheit) and relative humidity
// rh (percent, already bounded to 0.01 .. 100), in the temperature's units.
ENGINE_API double DewPoint(double t, double rh, bool fahrenheit);

// ---- differential resistance ----

struct TDiffResCoefficients {
    double k = 0, r0 = 0, f = 0, b = 0, z0 = 0, t0 = 0;
};
// t = (Rt - R0) K; the output = (t - T0) B + (Z - Z0) F.
ENGINE_API void DiffResistance(double rt, double z, const TDiffResCoefficients& c, double& t, double& output);

// ---- vibrating wire ----

// Digits are the frequency squared / 1000; negative digits have frequency 0.
ENGINE_API double DigitsFromHz(double hz);
ENGINE_API double HzFromDigits(double digits);

struct TVWCoefficients {
    double a = 0, b = 0, c = 0, k = 0, t0 = 0;
    double c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0, c5 = 0;
    double pressureScale = 0, s0 = 0;
};
// The result before the pressure: a quadratic in digits (digitsCalibration) or in frequency, with
// or without the temperature.
ENGINE_API double VibratingWireResult(double digits, double hz, double t, bool digitsCalibration, bool tempCompensation,
                                      const TVWCoefficients& c);
// The pressure correction added to a result.
inline double VibratingWirePressure(double out, double p, const TVWCoefficients& c) {
    return out + c.pressureScale * (p - c.s0);
}

// ---- inclinometer ----

// One axis with the TOFF set: cubic in the reading times a quadratic in dT = Tc - TOFF, plus
// F1 dT + F0.
struct TInclinometerAxisTOFF {
    double c0 = 0, c1 = 0, c2 = 0, c3 = 0, s0 = 0, s1 = 0, s2 = 0, f0 = 0, f1 = 0;
};
ENGINE_API double InclinometerAxis(double x, double deltaT, const TInclinometerAxisTOFF& c);
// One axis without it: cubic in the reading less T0 + T1 Tc.
struct TInclinometerAxisPlain {
    double c0 = 0, c1 = 0, c2 = 0, c3 = 0, t0 = 0, t1 = 0;
};
ENGINE_API double InclinometerAxis(double x, double tc, const TInclinometerAxisPlain& c);
