// Reference evapotranspiration over a period (normally a day) from five other measurements'
// readings. The period's sums are mirrored into a small state file after every sample, so that
// a restart of the station or of recording inside the period loses nothing.
#include <algorithm>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/calculations/internal/derivedops.h"
#include "engine/outputs/output.h"
#include "engine/calculations/typemath.h"
#include "platform/files/files.h"
#include "setup/filesafe.h"

using namespace derived;

namespace {

// The largest state file read; a bigger one is no file of ours.
constexpr ULONGLONG kMaxStateFile = 4096;

}  // namespace

// The state is copied under m_semTimes and written outside it, so the file write does not hold up
// threads that take the lock. When the name gives no path, nothing is saved and nothing is
// reported here.
void TMeasurement::SaveETData(TTime time) {
    CString path;
    if (!ETStateFilePath(m_MeasName.AsCString(), path)) return;
    m_semTimes.Lock();
    const TETState state = m_ETState;
    m_semTimes.Unlock();
    int cause = 0;
    // The whole file content is replaced each time. A failed open only warns, while a failed write
    // is an error carrying the cause code.
    switch (ReplaceFileContents(path, FormatETState(time, state), cause)) {
        case EReplaceResult::Ok: break;
        case EReplaceResult::OpenFailed: Report.Warning(L"%s: Failed opening ET data file", GetFullName()); break;
        case EReplaceResult::WriteFailed:
            Report.Error(L"%s: Failed writing ET data file, errcode: %d", GetFullName(), cause);
            break;
    }
}

void TMeasurement::RestoreETData() {
    CString path;
    if (!ETStateFilePath(m_MeasName.AsCString(), path)) return;
    const CString name = GetFullName();
    CFile file;
    // A missing or unopenable file is silent: nothing saved is no fault.
    if (!file.Open(path, CFile::modeRead | CFile::shareDenyNone)) return;
    Report.Debug(L"%s: Attempting to restore ET values", name);
    std::string bytes;
    try {
        const ULONGLONG length = file.GetLength();
        // One byte over the limit is enough to tell an oversized file, which is then dropped
        // whole. For example, a 5000-byte file reads 4097 bytes and is cleared, while a 4096-byte
        // one is kept. The second resize trims to the bytes actually read.
        bytes.resize(static_cast<size_t>(std::min(length, kMaxStateFile + 1)));
        bytes.resize(file.Read(bytes.data(), static_cast<UINT>(bytes.size())));
    } catch (const CFileException&) {
        bytes.clear();
    }
    file.Abort();
    if (bytes.size() > kMaxStateFile) bytes.clear();

    m_semTimes.Lock();
    const TTime runStart = m_tmRunStart;
    TETState state = m_ETState;
    m_semTimes.Unlock();
    int detail = 0;
    // Parsing works on a copy, and only ok replaces the live state and sample count, so every
    // failure keeps what the measurement had. An empty buffer from an unreadable or oversized file
    // is parsed too.
    const EETRestore result = ParseETState(bytes, runStart, state, detail);
    switch (result) {
        case EETRestore::ok:
            m_semTimes.Lock();
            m_ETState = state;
            m_nSamples = state.samples;
            m_semTimes.Unlock();
            Report.Debug(L"%s: ET values restored", name);
            break;
        case EETRestore::badCount: Report.Warning(L"%s: ET restore failed: bad count %d", name, detail); break;
        case EETRestore::tooOld: Report.Debug(L"%s: ET values too old to restore", name); break;
        case EETRestore::badSamples: Report.Warning(L"%s: ET restore failed: bad sample count %d", name, detail); break;
        case EETRestore::badValue: Report.Warning(L"%s: ET restore failed: bad value", name); break;
        default: {
            // The line of each sum, in the order of the file.
            const wchar_t* const sums[] = {L"AT", L"RH", L"WS", L"BP", L"Solar"};
            // This relies on the results from badAT onward following the order of the sums array,
            // so badAT itself names AT.
            const int line = static_cast<int>(result) - static_cast<int>(EETRestore::badAT);
            Report.Warning(L"%s: ET %s restore failed: bad line param count %d", name, sums[line], detail);
            break;
        }
    }
}


namespace {

void ReportInputs(const CString& name, double maxAT, double meanAT, double minAT, double maxRH, double meanRH,
                  double minRH, double wind, double bp, double solar) {
    Report.Debug(L"%s: %8.2f %8.2f %8.2f AT", name, maxAT, meanAT, minAT);
    Report.Debug(L"%s: %8.2f %8.2f %8.2f RH", name, maxRH, meanRH, minRH);
    Report.Debug(L"%s: %8.2f WS", name, wind);
    Report.Debug(L"%s: %8.2f BP", name, bp);
    Report.Debug(L"%s: %8.2f Solar", name, solar);
}

// The result of the period into the reading; false when there is none.
bool Compute(TMeasurement& m, const TETState& state, CSensorData& reading) {
    const CString name = m.GetFullName();
    const TETSettings settings =
        TETSettings::From(m.m_TempUnits.AsCString(), m.m_BPUnits.AsCString(), m.m_SolarUnits.AsCString(),
                          m.m_WindUnits.AsCString(), m.m_ETUnits.AsCString(), m.m_ETType.AsCString(),
                          m.m_WindElevation.AsDouble());
    TETSteps st;
    const EETResult result = ComputeET(state, settings, st);
    if (result == EETResult::noSamples) return false;
    ReportInputs(name, st.maxAT, st.meanAT, st.minAT, st.maxRH, st.meanRH, st.minRH, st.wind, st.meanBP,
                 st.meanSolar);
    Report.Debug(L"%s: %8.2f Albedo", name, st.albedo);
    ReportInputs(name, st.cMaxAT, st.cMeanAT, st.cMinAT, st.maxRH, st.meanRH, st.minRH, st.cWind, st.cMeanBP,
                 st.cMeanSolar);
    Report.Debug(L"%s: %8.3f ATMedian", name, st.tm);
    Report.Debug(L"%s: %8.3f %8.3f dApMax, dApMin", name, st.pMax, st.pMin);
    Report.Debug(L"%s: %9.4f %9.4f dSVPMI, dSVPMA", name, st.eMin, st.eMax);
    Report.Debug(L"%s: %9.4f dVPSL", name, st.es);
    Report.Debug(L"%s: %9.4f %9.4f dAVPMI, dAVPMA", name, st.aMin, st.aMax);
    Report.Debug(L"%s: %9.4f dVPAL", name, st.ea);
    Report.Debug(L"%s: %9.4f dHL", name, st.latentHeat);
    Report.Debug(L"%s: %9.4f m", name, st.netRadiation);
    Report.Debug(L"%s: %12.5f dDelta", name, st.delta);
    Report.Debug(L"%s: %12.5f dGamma", name, st.gamma);
    if (result == EETResult::badElevation) {
        Report.Error(L"%s: wind sensor height %f is not above the ground, no ET", name, settings.windElevation);
        return false;
    }
    Report.Debug(L"%s: %9.4f wind height correction", name, st.heightCorrection);
    Report.Debug(L"%s: %12.5f wind run, km/day", name, st.windRun);
    Report.Debug(L"%s: %12.5f ea", name, st.aero);
    Report.Debug(L"%s: %8.3f old dET0", name, st.oldET);
    Report.Debug(L"%s: %s ETType", name, settings.etType);
    Report.Debug(L"%s: %8.2f %8.2f dCn, dCd", name, st.cn, st.cd);
    Report.Debug(L"%s: %9.4f %9.4f dNewDelta, dNewGamma", name, st.newDelta, st.newGamma);
    Report.Debug(L"%s: %9.4f %9.4f dNewSolar, dNewWind", name, st.newSolar, st.newWind);
    if (result == EETResult::notFinite) {
        Report.Error(L"%s: ET is not a number, inputs out of range", name);
        return false;
    }
    SetComputed(m, reading, st.et);
    return true;
}

}  // namespace

// Sums and both counters are cleared in one hold of m_semTimes, so no other thread sees them half
// reset.
void TMeasurement::ResetETData() {
    m_semTimes.Lock();
    m_ETState.Reset();
    m_nSamples = 0;
    m_nIterations = 0;
    m_semTimes.Unlock();
}

void ExecuteEvapotranspiration(TMeasurement& m, const TTime& time, bool live, bool simulated) {
    if (!HasIO(m, 5, 1)) return;
    const CString name = m.GetFullName();
    const TTimeSpan interval = StrToTimeSpan(m.m_SampleInterval.AsCString());

    // The name is free text: only a plain file name that is none of the station's own files
    // names a state file.
    CString path;
    // This is only reported: the run continues, while saving and restoring return early without a
    // path.
    if (!ETStateFilePath(m.m_MeasName.AsCString(), path))
        Report.Error(L"%s: measurement name is no file name for the ET data file, the ET state is not kept", name);

    m.m_semTimes.Lock();
    // The expected count is the sample duration over the interval, truncated. For example, 24 h at
    // 15 min gives 96. An interval of zero or less gives 0, so the loop ends after its first pass.
    m.m_nExpectedSamples = interval > 0 ? static_cast<int>(
                                              StrToTimeSpan(m.m_SampleDuration.AsCString()).GetTicks() / interval.GetTicks())
                                        : 0;
    // A start time after the last good sample begins a new period with cleared sums. Otherwise the
    // period continues, with both sample times set to the next boundary from now.
    if (time > m.m_tmLastSample) {
        m.m_semTimes.Unlock();
        m.ResetETData();
    } else {
        const int samples = m.m_nSamples;
        m.m_semTimes.Unlock();
        Report.Debug(L"%s: resuming ET, val = %f, count = %d", name, 0.0, samples);
        const TTime next = NextBoundary(m);
        m.m_semTimes.Lock();
        m.m_tmSample = m.m_tmNextSample = next;
        m.m_semTimes.Unlock();
    }
    // Restore follows both branches, so a saved state accepted by the parser replaces the freshly
    // cleared one. m_nIterations is not restored.
    m.RestoreETData();
    // A false wait ends the run with no output.
    if (!m.WaitForNextSample()) return;

    for (;;) {
        const TTime next = NextBoundary(m);
        m.m_semTimes.Lock();
        m.m_tmNextSample = next;
        ++m.m_nIterations;
        // Every pass of a run reads for the run's sample time; it advances after the result.
        const TTime sample = m.m_tmSample;
        m.m_semTimes.Unlock();

        CSensorData r[5];
        for (int i = 0; i < 5; ++i) r[i] = ReadInput(m, i, sample, live, simulated);
        bool good = true;
        for (const CSensorData& d : r) good = good && d.IsGood();

        m.m_semTimes.Lock();
        // A sample counts only when all five inputs are good. A skipped one still costs an
        // iteration, so the final report can show more iterations than samples. m_tmLastSample
        // takes input 0's timestamp.
        if (good) {
            m.m_ETState.Add(r[0].m_Value.AsDouble(), r[1].m_Value.AsDouble(), r[2].m_Value.AsDouble(),
                            r[3].m_Value.AsDouble(), r[4].m_Value.AsDouble());
            m.m_nSamples = m.m_ETState.samples;
            m.m_tmLastSample = r[0].m_TimeStamp;
        }
        // The loop stops at the expected count or at the period end, whichever comes first. For
        // example, with 96 expected and 95 collected when the period ends, ET is computed on 95.
        const bool more = m.m_nSamples < m.m_nExpectedSamples && TTime::GetCurrentTime() < m.m_tmPeriodEnd;
        m.m_semTimes.Unlock();
        // Saved after every pass, good or not, and stamped with the run's start time rather than
        // the sample time.
        m.SaveETData(time);
        if (!more) break;
        if (!m.WaitForNextSample()) return;
    }

    Report.Debug(L"%s: Computing ET", name);
    m.m_semTimes.Lock();
    const TETState state = m.m_ETState;
    const TTime periodEnd = m.m_tmPeriodEnd;
    m.m_semTimes.Unlock();
    // The result is stamped with the period end. When Compute fails it still goes out, as 0.0 with
    // bad quality.
    CSensorData reading = Computed(periodEnd);
    Compute(m, state, reading);
    Report.Debug(L"%s: ET = %10.4f, qual %s", name, reading.m_Value.AsDouble(), reading.GetQualStr());

    m.m_semSchedule.Lock();
    // Only output 0 gets a reading; the five input readings are not passed on.
    m.m_Outputs[0]->ProcessData(reading, live);
    m.m_semSchedule.Unlock();
    // The sample time moves to the next boundary only after the result has been delivered.
    AdvanceSample(m);
    m.m_semTimes.Lock();
    const int n = m.m_nSamples, expected = m.m_nExpectedSamples, iterations = m.m_nIterations;
    m.m_semTimes.Unlock();
    Report.Debug(L"%s: Collected %d of %d possible samples in %d iterations.", name, n, expected, iterations);
}
