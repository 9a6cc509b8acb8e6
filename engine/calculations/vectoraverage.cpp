// The vector average of wind speed and direction over a sampled period: scalar and vector
// means, their deviations, the extremes of the speed and the count.
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/calculations/internal/derivedops.h"
#include "engine/outputs/output.h"
#include "engine/calculations/typemath.h"

using namespace derived;

// Runs one vector-average period for a measurement that HasIO accepts with two inputs and sixteen
// outputs; otherwise it returns at once. On each pass it reads input 0 and input 1 at the sample
// time and adds each good pair to the shared sums. It then publishes results 0 to 13 from
// VectorResults, with result 13 replaced by the count, and passes both raw readings to outputs 14
// and 15. Counts, sample times and sums are touched only under m_semTimes, and outputs only under
// m_semSchedule. The loop ends when the period completes or WaitForNextSample fails.
void ExecuteVectorAverage(TMeasurement& m, const TTime& time, bool live, bool simulated) {
    if (!HasIO(m, 2, 16)) return;
    const CString name = m.GetFullName();
    const TTimeSpan interval = StrToTimeSpan(m.m_SampleInterval.AsCString());
    const CString duration = m.m_SampleDuration.AsCString();
    const bool progressive = m.m_Progressive.AsInteger() != 0;
    const bool center = m.m_CenterTimestamp.AsInteger() != 0;

    m.m_semTimes.Lock();
    // The expected count is the duration divided by the interval, in ticks: a duration of 00:10:00
    // with an interval of 00:01:00 gives 10. A zero interval gives 0, so the first pass already
    // counts as complete.
    m.m_nExpectedSamples =
        interval > 0 ? static_cast<int>(StrToTimeSpan(duration).GetTicks() / interval.GetTicks()) : 0;
    // A time after the last good sample starts a fresh period. An earlier one resumes the current
    // period, keeping its count and sums and moving both sample times to the next boundary.
    if (time > m.m_tmLastSample) {
        m.m_nSamples = 0;
        m.m_nIterations = 0;
        m.m_VectorSums.Clear();
        m.m_semTimes.Unlock();
    } else {
        const int samples = m.m_nSamples;
        m.m_semTimes.Unlock();
        Report.Debug(L"%s: resuming vector average, count = %d", name, samples);
        const TTime next = NextBoundary(m);
        m.m_semTimes.Lock();
        m.m_tmSample = m.m_tmNextSample = next;
        m.m_semTimes.Unlock();
    }
    if (!m.WaitForNextSample()) return;

    for (;;) {
        TTime next = NextBoundary(m);
        m.m_semTimes.Lock();
        // A boundary past the period end is replaced by the next run, so the following wait goes
        // there.
        if (next > m.m_tmPeriodEnd) next = m.m_tmNextRun;
        m.m_tmNextSample = next;
        ++m.m_nIterations;
        const TTime sample = m.m_tmSample;
        m.m_semTimes.Unlock();

        // 14 results, then the two samples.
        CSensorData r[16];
        r[14] = ReadInput(m, 0, sample, live, simulated);
        r[15] = ReadInput(m, 1, sample, live, simulated);

        m.m_semTimes.Lock();
        // A pair counts only when both readings are good. m_tmLastSample then decides whether a
        // later call resumes this period.
        if (r[14].IsGood() && r[15].IsGood()) {
            ++m.m_nSamples;
            m.m_VectorSums.AddVector(r[14].m_Value.AsDouble(), r[15].m_Value.AsDouble(), sample.GetSecondsIntoDay(),
                                     m.m_nSamples);
            m.m_tmLastSample = sample;
        }
        const int n = m.m_nSamples, expected = m.m_nExpectedSamples, iterations = m.m_nIterations;
        // Copies are taken under the lock, so the results below are computed without holding it.
        const TVectorSums sums = m.m_VectorSums;
        const TTime periodEnd = m.m_tmPeriodEnd;
        m.m_semTimes.Unlock();

        const TTime now = TTime::GetCurrentTime();
        const bool complete = n >= expected || now >= periodEnd;
        TTime stamp = complete ? periodEnd : sample;
        // The stamp moves back by half the duration, truncated to whole seconds, times 1000. For
        // 00:10:00, StrToMS gives 600000, which becomes 300 and then 300000.
        if (complete && center) stamp -= static_cast<int64_t>(StrToMS(duration) / 2000) * 1000;

        double values[14] = {};
        // With fewer than two samples every value stays 0 and is marked bad, except the count.
        if (n >= 2) VectorResults(sums, n, values);
        for (int i = 0; i < 14; ++i) {
            r[i] = Computed(stamp);
            r[i].m_TimeTaken = now;
            r[i].m_Value = values[i];
            r[i].m_Quality = n < 2 ? qualityBad : qualityGood;
        }
        r[13].m_Value = static_cast<double>(n);
        r[13].m_Quality = qualityGood;
        r[14].m_TimeStamp = r[15].m_TimeStamp = stamp;

        // Results 0 to 13 go out as final when complete, as interim when progressive, and not at
        // all otherwise.
        if (complete)
            ProcessOutputs(m, r, 14, false);
        else if (progressive)
            ProcessOutputs(m, r, 14, true);
        m.m_semSchedule.Lock();
        m.m_Outputs[14]->ProcessData(r[14], false);
        m.m_Outputs[15]->ProcessData(r[15], false);
        m.m_semSchedule.Unlock();
        AdvanceSample(m);

        if (complete) {
            Report.Debug(L"%s: Collected %d of %d possible samples in %d iterations.", name, n, expected, iterations);
            return;
        }
        if (!m.WaitForNextSample()) return;
    }
}
