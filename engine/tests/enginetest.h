// Shared by the engine core's tests: the virtual clock set to a known day and time, a type
// operation that records every run, and stopping recording or deleting a schedule while virtual
// time runs.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "base/values/ttime.h"
#include "engine/core/engine.h"
#include "engine/core/measops.h"
#include "engine/core/measurement.h"
#include "engine/core/schedule.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "setup/tests/helpers.h"
#include "testsupport/vclockrun.h"

namespace enginetest {

// 2 March 2026 at the given time of day.
inline TTime At(int hour, int minute, int second, int ms = 0) { return TTime(2026, 3, 2, hour, minute, second, ms); }

inline void UseVirtualClockAt(const TTime& t) {
    ASSERT_TRUE(VirtualClock::IsSelected() || VirtualClock::Select());
    ASSERT_TRUE(SetStationLocalMs(t.GetTicks()));
}

inline TTime Now() { return TTime::GetCurrentTime(); }

struct RunRecord {
    TMeasurement* measurement;
    TTime time;  // the run's time
    bool live;
    TTime started, ended;  // station time
    TTime periodEnd;       // the measurement's period end when the run began
};

// Records every run of the types it is installed for. A run lasts `duration` ms of station time,
// or runs `body` when that is set.
class Recorder {
public:
    static Recorder& Get() {
        static Recorder r;
        return r;
    }
    void Install(EMeasTypes type) { SetMeasOperationForTest(type, &Recorder::Operation); }
    std::vector<RunRecord> Runs() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_runs;
    }
    std::vector<RunRecord> RunsOf(const TMeasurement& m) {
        std::vector<RunRecord> out;
        for (const RunRecord& r : Runs())
            if (r.measurement == &m) out.push_back(r);
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_runs.size();
    }
    DWORD duration = 0;
    std::function<void(TMeasurement&, const TTime&, bool)> body;

private:
    static void Operation(TMeasurement& m, const TTime& time, bool live, bool) {
        Recorder& r = Get();
        m.m_semTimes.Lock();
        RunRecord run{&m, time, live, Now(), TTime(), m.m_tmPeriodEnd};
        m.m_semTimes.Unlock();
        if (r.body)
            r.body(m, time, live);
        else if (r.duration)
            Sleep(r.duration);
        run.ended = Now();
        std::lock_guard<std::mutex> g(r.m_lock);
        r.m_runs.push_back(run);
    }
    std::mutex m_lock;
    std::vector<RunRecord> m_runs;
};

// Recording stopped while virtual time runs (the stop sleeps and waits for schedule threads).
inline void StopRecording() {
    testsupport::OnThread([] {
        Engine.Stop(false);
        return 0;
    });
}

// A schedule run on its own, outside recording: the engine's stop event is what ends it.
inline void BeginSchedules() { ResetEvent(Engine.m_hStopEvent); }
inline void EndSchedule(CSchedule* schedule) {
    SetEvent(Engine.m_hStopEvent);
    testsupport::OnThread([schedule] {
        delete schedule;
        return 0;
    });
}

inline std::vector<TTime> Times(const std::vector<RunRecord>& runs) {
    std::vector<TTime> out;
    for (const RunRecord& r : runs) out.push_back(r.time);
    return out;
}

}  // namespace enginetest

inline void PrintTo(const TTime& t, std::ostream* os) {
    *os << t.FormatTime().ToAnsi() << "." << t.GetMillisecond();
}
