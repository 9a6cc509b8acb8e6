// The measurement types that take one reading (Instantaneous), sample over a period (Average,
// Accumulate) or hand the work to a Basic function. Average and Accumulate share the sample
// loop: a period's sums and counts survive the end of a run, so that a run started again inside
// the same period (after a restart of recording) resumes it.
#include <cmath>
#include <iterator>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/internal/measops.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"

// Static adapters with the signature RegisterMeasOperation takes; each one only forwards to the
// TMeasurement member that does the work.
struct TMeasurementOperations {
    static void Instantaneous(TMeasurement& m, const TTime& t, bool live, bool simulated) {
        m.ExecuteInstantaneous(t, live, simulated);
    }
    static void Average(TMeasurement& m, const TTime& t, bool live, bool simulated) {
        m.ExecuteAverage(t, live, simulated);
    }
    static void Accumulate(TMeasurement& m, const TTime& t, bool live, bool simulated) {
        m.ExecuteAccumulate(t, live, simulated);
    }
    static void Basic(TMeasurement& m, const TTime& t, bool live, bool simulated) { m.ExecuteBasic(t, live, simulated); }
};

namespace {

// The lambda runs once, while this file's statics are initialised, and registers all four
// measurement types; the bool only holds the result of that call.
const bool g_bRegistered = [] {
    RegisterMeasOperation(eInstantaneous, &TMeasurementOperations::Instantaneous);
    RegisterMeasOperation(eAverage, &TMeasurementOperations::Average);
    RegisterMeasOperation(eAccumulate, &TMeasurementOperations::Accumulate);
    RegisterMeasOperation(eBasicFunction, &TMeasurementOperations::Basic);
    return true;
}();

// A reading made bad and 0.0 when the arithmetic gave no number.
void Finite(CSensorData& data, const CString& who, const wchar_t* what) {
    // Only a double can be NaN or infinite, so ints and text pass unchanged. If a running sum
    // overflows to infinity, the reading becomes 0.0 and is marked bad, and a warning names the
    // result.
    if (data.m_Value.IsDouble() && !std::isfinite(data.m_Value.AsDouble())) {
        Report.Warning(L"%s: %s is not a number, set to 0.0", who, what);
        data.m_Value = 0.0;
        data.m_Quality = qualityBad;
    }
}

// A period's result before its first good sample.
void Clear(CSensorData& data, const TTime& stamp, int quality) {
    data.m_Value = 0.0;
    data.m_TimeStamp = stamp;
    data.m_Quality = quality;
}

}  // namespace

// The counts are minimums, so extra inputs or outputs are allowed. On a shortfall the error is
// reported, and each caller returns before it reads or writes any output.
bool TMeasurement::HasInputsAndOutputs(int inputs, int outputs) {
    if (GetInputCount() >= inputs && GetOutputCount() >= outputs) return true;
    Report.Error(L"%s: needs %d inputs and %d outputs, has %d and %d", GetFullName(), inputs, outputs, GetInputCount(),
                 GetOutputCount());
    return false;
}

// Returns the next boundary on the sample grid: steps of SampleInterval aligned by Time, with no
// extra offsets.
TTime TMeasurement::NextSampleBoundary(const TTime& now) {
    return NextScheduledTime(now, StrToTimeSpan(m_SampleInterval.AsCString()), StrToTimeSpan(m_Time.AsCString()),
                             TTimeSpan(0), TTimeSpan(0));
}

// m_nIterations counts every attempt, good or bad, under m_semTimes because other threads read it.
// The input is executed for the scheduled sampleTime, not for the current time.
CSensorData TMeasurement::TakeSample(const TTime& sampleTime, bool live, bool simulated) {
    m_semTimes.Lock();
    ++m_nIterations;
    m_semTimes.Unlock();
    m_Inputs[0]->Execute(sampleTime, live, simulated);
    return m_Inputs[0]->GetData();
}

// Makes the next sample time the current one. m_semSchedule is taken before m_semTimes, and
// waiters are signalled while the schedule lock is still held.
void TMeasurement::StepToNextSample() {
    m_semSchedule.Lock();
    m_semTimes.Lock();
    m_tmSample = m_tmNextSample;
    m_semTimes.Unlock();
    SignalEvents();
    m_semSchedule.Unlock();
}

// ---- Instantaneous ----

void TMeasurement::ExecuteInstantaneous(TTime time, bool live, bool simulated) {
    // One reading goes from the first input to the first output, with no sample loop; live is
    // passed through unchanged.
    if (!HasInputsAndOutputs(1, 1)) return;
    m_Inputs[0]->Execute(time, live, simulated);
    CSensorData data = m_Inputs[0]->GetData();
    m_Outputs[0]->ProcessData(data, live);
}

// ---- Average ----

void TMeasurement::ExecuteAverage(TTime time, bool live, bool simulated) {
    // The enum fixes the output order: output i of the measurement receives out[i], so at least
    // eight outputs are needed.
    enum { kAvg, kMin, kMax, kCount, kStdDev, kSample, kMinTime, kMaxTime, kOutputs };
    if (!HasInputsAndOutputs(1, kOutputs)) return;
    CSensorData out[kOutputs];
    // Starts from each output's last reading, so any field not rewritten below keeps what the
    // output already had.
    for (int i = 0; i < kOutputs; ++i) out[i] = m_Outputs[static_cast<size_t>(i)]->GetData();
    const int64_t sampleMs = StrToTimeSpan(m_SampleInterval.AsCString()).GetTotalMilliseconds();
    const int64_t durationMs = StrToTimeSpan(m_SampleDuration.AsCString()).GetTotalMilliseconds();
    const bool progressive = m_Progressive.AsInteger() != 0;
    const bool center = m_CenterTimestamp.AsInteger() != 0;
    m_semTimes.Lock();
    // Integer division gives the expected count: a 15 min duration with 1 min samples gives 15,
    // and 10 min with 3 min gives 3. A zero or negative interval gives 0.
    m_nExpectedSamples = sampleMs > 0 ? static_cast<int>(durationMs / sampleMs) : 0;
    // A start later than the last sample's stamp opens a new period; a start at or before it
    // resumes the current period.
    const bool newPeriod = time > m_tmLastSample;
    m_semTimes.Unlock();

    // Between the results handed out, the period's extremes live only here: a resumed period
    // takes them back rather than the outputs' older readings.
    if (!newPeriod && m_PeriodResults.size() == kOutputs)
        for (int i = 0; i < kOutputs; ++i) out[i] = m_PeriodResults[static_cast<size_t>(i)];
    // For a new period, the sums and counts are zeroed and every result is cleared to 0.0 and bad,
    // stamped at the period start. Only the count starts out good, because a count of 0 is a true
    // value.
    if (newPeriod) {
        m_dSum = m_dSumSquares = 0.0;
        m_semTimes.Lock();
        m_nSamples = m_nIterations = 0;
        m_semTimes.Unlock();
        for (int i : {kAvg, kMin, kMax, kStdDev, kMinTime, kMaxTime}) Clear(out[i], time, qualityBad);
        Clear(out[kCount], time, qualityGood);
    } else {
        Report.Debug(L"%s: resuming average, val = %f, count = %d", GetFullName(), out[kAvg].m_Value.AsDouble(),
                     m_nSamples);
        // Samples missed while the measurement did not run are skipped.
        const TTime next = NextSampleBoundary(TTime::GetCurrentTime());
        m_semTimes.Lock();
        m_tmSample = m_tmNextSample = next;
        m_semTimes.Unlock();
    }
    // A false return ends the run without handing out any result.
    if (!WaitForNextSample()) return;

    for (;;) {
        m_semTimes.Lock();
        // The boundary is taken from the current time, so a sample that runs late by more than an
        // interval skips the boundaries it missed. A boundary past the period end is replaced by
        // the next run's time.
        TTime next = NextSampleBoundary(TTime::GetCurrentTime());
        if (next > m_tmPeriodEnd) next = m_tmNextRun;
        m_tmNextSample = next;
        const TTime sampleTime = m_tmSample;
        const TTime periodEnd = m_tmPeriodEnd;
        m_semTimes.Unlock();

        // The input runs outside m_semTimes, so readers of the times are not blocked while the
        // sample is taken.
        const CSensorData in = TakeSample(sampleTime, live, simulated);
        if (in.m_Quality == qualityGood) {
            const double v = in.m_Value.AsDouble();
            m_dSum += v;
            m_dSumSquares += v * v;
            m_semTimes.Lock();
            ++m_nSamples;
            m_semTimes.Unlock();
            // The first good sample of a period sets the minimum and maximum, whatever the cleared
            // 0.0 values were.
            const bool first = m_nSamples == 1;
            // Ties keep the earlier extreme.
            if (first || v < out[kMin].m_Value.AsDouble()) {
                out[kMin].m_Value = v;
                out[kMin].m_TimeTaken = in.m_TimeStamp;
                out[kMinTime].m_Value = in.m_TimeStamp.GetSecondsIntoDay();
            }
            if (first || v > out[kMax].m_Value.AsDouble()) {
                out[kMax].m_Value = v;
                out[kMax].m_TimeTaken = in.m_TimeStamp;
                out[kMaxTime].m_Value = in.m_TimeStamp.GetSecondsIntoDay();
            }
            // After any good sample the extremes and their times are good; until then they stay
            // bad from Clear.
            for (int i : {kMin, kMax, kMinTime, kMaxTime}) out[i].m_Quality = qualityGood;
        }
        const TTime now = TTime::GetCurrentTime();
        // No good sample yet: the average has nothing to divide by and stays 0.0 (and bad).
        out[kAvg].m_Value = m_nSamples > 0 ? m_dSum / m_nSamples : 0.0;
        out[kAvg].m_TimeTaken = now;
        // Quality needs more than half of n samples. Progressive mode compares against the
        // iterations so far, otherwise against the expected count. With 15 expected, 7 good
        // samples give 7 > 7.5, which is false (bad); 8 give good.
        const int n = progressive ? m_nIterations : m_nExpectedSamples;
        out[kAvg].m_Quality = m_nSamples > 0.5 * n ? qualityGood : qualityBad;
        Finite(out[kAvg], GetFullName(), L"average");
        out[kCount].m_Value = m_nSamples;
        out[kCount].m_TimeTaken = now;
        // Sample standard deviation sqrt((N·Σv² − (Σv)²)/(N(N−1))); fabs absorbs a small negative
        // result from rounding. For values 1 and 3: (2·10 − 16)/2 = 2, so the result is √2. With
        // one sample the previous value stays.
        if (m_nSamples > 1) {
            const double N = m_nSamples;
            out[kStdDev].m_Value = std::sqrt(std::fabs((N * m_dSumSquares - m_dSum * m_dSum) / (N * (N - 1))));
        }
        out[kStdDev].m_TimeTaken = now;
        out[kStdDev].m_Quality = out[kAvg].m_Quality;
        Finite(out[kStdDev], GetFullName(), L"standard deviation");
        m_semTimes.Lock();
        // Set even when the sample was bad. The next run compares its start time against this to
        // choose between a new period and a resumed one.
        m_tmLastSample = in.m_TimeStamp;
        m_semTimes.Unlock();

        // If the expected count is 0, the first sample already completes the period, because
        // m_nSamples >= 0.
        const bool complete = m_nSamples >= m_nExpectedSamples || now >= periodEnd;
        const TTime stamp = complete ? periodEnd : sampleTime;
        out[kSample] = in;
        out[kSample].m_TimeStamp = stamp;
        if (complete || progressive) {
            TTime resultStamp = stamp;
            // Moves the stamp back by half the duration, rounded down to whole seconds: 15 min
            // moves it back 450000, 5 s moves it 2000, and 1 s does not move it.
            if (complete && center && !progressive) resultStamp -= (durationMs / 2000) * 1000;
            for (int i : {kAvg, kMin, kMax, kCount, kStdDev, kMinTime, kMaxTime}) out[i].m_TimeStamp = resultStamp;
        }

        // Snapshot of all eight results, which a resumed period restores in place of the outputs'
        // older readings.
        m_PeriodResults.assign(std::begin(out), std::end(out));

        m_semSchedule.Lock();
        // Results go out only when the period is complete or the mode is progressive. The second
        // argument is true for a progressive result that is not yet final.
        if (complete || progressive) {
            for (int i : {kAvg, kMin, kMax, kCount, kStdDev, kMinTime, kMaxTime}) {
                CSensorData copy = out[i];
                m_Outputs[static_cast<size_t>(i)]->ProcessData(copy, !complete);
            }
        }
        CSensorData sample = out[kSample];
        // The sample output receives every sample, good or bad, always with false.
        m_Outputs[kSample]->ProcessData(sample, false);
        m_semSchedule.Unlock();
        // Called after releasing m_semSchedule, because StepToNextSample takes that lock itself.
        StepToNextSample();

        if (complete) {
            Report.Debug(L"%s: Collected %d of %d possible samples in %d iterations.", GetFullName(), m_nSamples,
                         m_nExpectedSamples, m_nIterations);
            // The first period after recording starts is usually partial: no warning for it.
            if (out[kAvg].m_Quality == qualityBad && !m_bFirstRun) Report.Warning(L"%s, not enough samples", GetFullName());
            return;
        }
        if (!WaitForNextSample()) return;
    }
}

// ---- Accumulate ----

void TMeasurement::ExecuteAccumulate(TTime time, bool live, bool simulated) {
    // The three outputs are the running total, the latest sample, and the total of the period
    // before.
    enum { kAccum, kSample, kPrevious, kOutputs };
    if (!HasInputsAndOutputs(1, kOutputs)) return;
    CSensorData accum = m_Outputs[kAccum]->GetData();
    CSensorData previous = m_Outputs[kPrevious]->GetData();
    const int64_t sampleMs = StrToTimeSpan(m_SampleInterval.AsCString()).GetTotalMilliseconds();
    const int64_t intervalMs = StrToTimeSpan(m_Interval.AsCString()).GetTotalMilliseconds();
    const bool threshold = m_UseThreshold.AsInteger() != 0;
    const bool event = m_AccumulateEvent.AsInteger() != 0;
    const bool weight = m_WeightForTime.AsInteger() != 0;
    const double level = m_Threshold.AsDouble();

    const TTime now = TTime::GetCurrentTime();
    m_semTimes.Lock();
    // The expected count comes from Interval, not from SampleDuration as in Average.
    m_nExpectedSamples = sampleMs > 0 ? static_cast<int>(intervalMs / sampleMs) : 0;
    // Started late by more than a sample: the samples missed are skipped.
    if (now > time + sampleMs) m_tmSample = m_tmNextSample = NextSampleBoundary(now);
    const bool newPeriod = time > m_tmLastSample;
    // Endless means no Interval and a sample already recorded. The very first run, with
    // m_tmLastSample still 0, resets the total all the same.
    const bool endless = intervalMs == 0 && m_tmLastSample != TTime(0);
    m_semTimes.Unlock();

    if (newPeriod) {
        // previous takes the total that just ended, before that total is zeroed.
        previous = accum;
        m_semTimes.Lock();
        m_nSamples = m_nIterations = 0;
        m_semTimes.Unlock();
        // Without an interval the total runs on across runs and restarts.
        if (!endless) {
            accum.m_Value = 0.0;
            // Both the data and the raw data are reset, because the loop reads the running total
            // back from the raw data.
            m_Outputs[kAccum]->SetData(accum);
            m_Outputs[kAccum]->SetRawData(accum);
        }
        m_semTimes.Lock();
        // Marks the period as started one interval before its current sample; good samples move
        // this time forward below.
        m_tmLastSample = m_tmSample - sampleMs;
        m_semTimes.Unlock();
    } else {
        Report.Debug(L"%s: resuming accumulate, val = %f, count = %d", GetFullName(), accum.m_Value.AsDouble(),
                     m_nSamples);
    }
    if (!WaitForNextSample()) return;

    for (;;) {
        m_semTimes.Lock();
        // Unlike Average, the boundary is not clamped to the period end; completion is tested
        // against it further down.
        m_tmNextSample = NextSampleBoundary(TTime::GetCurrentTime());
        const TTime sampleTime = m_tmSample;
        const TTime nextSample = m_tmNextSample;
        const TTime periodEnd = m_tmPeriodEnd;
        m_semTimes.Unlock();

        const CSensorData in = TakeSample(sampleTime, live, simulated);
        // The output's steps act on the total, never on its parts: the total comes from the raw data.
        accum.m_Value = m_Outputs[kAccum]->GetRawData().m_Value.AsDouble();
        if (in.m_Quality != qualityGood) {
            Report.Debug(L"%s: skipping accum input due to bad quality", GetFullName());
        } else {
            m_semTimes.Lock();
            ++m_nSamples;
            m_semTimes.Unlock();
            double v = in.m_Value.AsDouble();
            Report.Debug(L"%s: input value %f", GetFullName(), v);
            bool add = true;
            // With a threshold of level 5, event mode turns 7 into 1 and 3 into 0. Plain threshold
            // mode adds 7 and drops 3, but the dropped sample still counts in m_nSamples.
            if (threshold) {
                if (event) {
                    v = v >= level ? 1.0 : 0.0;
                } else if (v < level) {
                    Report.Debug(L"%s: sample less than threshold %f", GetFullName(), level);
                    add = false;
                }
            }
            if (add) {
                if (weight) {
                    // Weighting turns a per-minute rate into an amount: with 10 s samples v is
                    // scaled by 10000/60000, so a rate of 12 adds 2.
                    v *= static_cast<double>(sampleMs) / 60000.0;
                    Report.Debug(L"%s: weighted sample %f", GetFullName(), v);
                }
                accum.m_Value = accum.m_Value.AsDouble() + v;
            }
            m_semTimes.Lock();
            // The last-sample time advances only on good samples.
            m_tmLastSample = sampleTime;
            m_semTimes.Unlock();
        }
        Finite(accum, GetFullName(), L"accumulation");

        const TTime now2 = TTime::GetCurrentTime();
        // A zero Interval never completes: the loop runs until WaitForNextSample returns false.
        const bool complete = intervalMs != 0 && nextSample > periodEnd;
        accum.m_TimeStamp = complete ? periodEnd : sampleTime;
        accum.m_TimeTaken = now2;
        CSensorData sample = in;
        sample.m_TimeStamp = sampleTime;
        previous.m_TimeStamp = sampleTime;
        previous.m_TimeTaken = now2;

        // An endless total is handed out with false, and only the total of a period still open
        // gets true.
        const bool partial = intervalMs != 0 && !complete;
        m_semSchedule.Lock();
        CSensorData copy = accum;
        m_Outputs[kAccum]->ProcessData(copy, partial);
        m_Outputs[kSample]->ProcessData(sample, false);
        // previous is restamped on every sample, although its value changes only when a new period
        // starts.
        copy = previous;
        m_Outputs[kPrevious]->ProcessData(copy, partial);
        m_semSchedule.Unlock();
        StepToNextSample();

        if (complete) {
            Report.Debug(L"%s: Accumulated %d of %d total samples, in %d iterations.", GetFullName(), m_nSamples,
                         m_nExpectedSamples, m_nIterations);
            return;
        }
        if (!WaitForNextSample()) return;
    }
}

// ---- Basic function ----

void TMeasurement::ExecuteBasic(TTime /*time*/, bool /*live*/, bool /*simulated*/) {
    // MeasType holds the name of the Basic function to call.
    const CString name = m_MeasType.AsCString();
    // Without a running Basic program there is no function to call.
    TStringArray functions;
    if (Engine.m_lpfnGetMeasList) Engine.m_lpfnGetMeasList(functions);
    bool found = false;
    // Case-insensitive match; the list stays empty when no list callback is set.
    for (const CString& f : functions) found = found || f.CompareNoCase(name) == 0;
    if (!found || !Engine.m_lpfnCallMeas) {
        Report.Error(L"%s: Basic input does not exist: %s", GetFullName(), name);
        return;
    }
    unsigned long error = 0;
    // error is an out-parameter. A nonzero value is turned into text when a lookup callback
    // exists; otherwise the text is empty.
    Engine.m_lpfnCallMeas(error, name, *this);
    if (error != 0) {
        const CString text = Engine.m_lpfnGetErrorString ? Engine.m_lpfnGetErrorString(error) : CString();
        Report.Error(L"%s: Basic measurment %s returned error: %s", GetFullName(), name, text);
    }
}
