/*
 * Runs one measurement on a thread of its own. Start hands the thread a share of TShared. The
 * thread loops: it plans the next start, writes it into the measurement's times, and sleeps until
 * then, or until RunNow, a span change or the engine's stop event, then runs the measurement.
 * SetSpans changes the spans under TShared's lock and triggers the thread's clock-change object so
 * it plans again. The done event joins the two ends: Start resets it, the thread sets it last, and
 * the destructor waits on it.
 */
#include "engine/core/schedule.h"

#include "base/services/locks.h"
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"

// What the thread uses. The schedule and its thread each hold a share, so a destructor that
// gives up on its thread frees nothing under it.
struct CSchedule::TShared {
    explicit TShared(TMeasurement& m) : measurement(m) { InitializeCriticalSection(&lock); }
    ~TShared() { DeleteCriticalSection(&lock); }
    TShared(const TShared&) = delete;
    TShared& operator=(const TShared&) = delete;

    // Plans under the lock, so a SetSpans on another thread cannot change the spans between their
    // reads.
    TTime Next(const TTime& from) {
        EnterCriticalSection(&lock);
        const TTime next = NextScheduledTime(from, interval, time, add, subtract);
        LeaveCriticalSection(&lock);
        return next;
    }

    TMeasurement& measurement;
    CRITICAL_SECTION lock;  // the spans and the clock-change object
    TTimeSpan interval, time, add, subtract;
    // Created signalled, so deleting a schedule that was never started returns at once.
    platform::UniqueHandle done{CreateEvent(nullptr, TRUE, TRUE, nullptr)};      // signalled while no thread runs
    platform::UniqueHandle runNow{CreateEvent(nullptr, FALSE, FALSE, nullptr)};  // auto reset
    TRTCChange* pClockChange = nullptr;  // while the thread runs
};

CSchedule::CSchedule(const CString& time, const CString& interval, TMeasurement& measurement)
    : CSchedule(StrToTimeSpan(time), StrToTimeSpan(interval), 0, 0, measurement) {}

CSchedule::CSchedule(const CString& time, const CString& interval, const CString& add, const CString& subtract,
                     TMeasurement& measurement)
    : CSchedule(StrToTimeSpan(time), StrToTimeSpan(interval), StrToTimeSpan(add), StrToTimeSpan(subtract),
                measurement) {}

CSchedule::CSchedule(TTimeSpan time, TTimeSpan interval, TMeasurement& measurement)
    : CSchedule(time, interval, 0, 0, measurement) {}

CSchedule::CSchedule(TTimeSpan time, TTimeSpan interval, TTimeSpan add, TTimeSpan subtract,
                     TMeasurement& measurement)
    : m_pShared(std::make_shared<TShared>(measurement)) {
    m_pShared->time = time;
    m_pShared->interval = interval;
    m_pShared->add = add;
    m_pShared->subtract = subtract;
}

// The wait is 60000 ms. On timeout m_pShared is still released here, but the thread's own share
// keeps TShared alive.
CSchedule::~CSchedule() {
    if (WaitForSingleObject(m_pShared->done.get(), 60000) != WAIT_OBJECT_0)
        Report.Error(L"Schedule %s did not shutdown. System may be unstable.", m_pShared->measurement.m_MeasName.AsCString());
}

bool CSchedule::Start() {
    // The finished event is reset here rather than by the thread, so that a destructor right
    // after Start waits for the thread.
    ResetEvent(m_pShared->done.get());
    // The thread function takes one pointer, so a heap copy of the shared_ptr carries the thread's
    // share. The thread moves it out and deletes the holder; on failure it is deleted here
    // instead.
    auto* share = new std::shared_ptr<TShared>(m_pShared);
    if (HANDLE h = StartWorkerThread(&CSchedule::ThreadProc, share, THREAD_PRIORITY_NORMAL)) {
        // The handle is not kept, because the thread's end is seen through the done event.
        CloseHandle(h);
        return true;
    }
    delete share;
    // Signalled again so the destructor does not wait 60 s for a thread that never ran.
    SetEvent(m_pShared->done.get());
    Report.Error(L"Schedule %s: failed creating its thread", m_pShared->measurement.m_MeasName.AsCString());
    return false;
}

// Auto reset: several calls before the thread next waits give a single live run.
void CSchedule::RunNow() { SetEvent(m_pShared->runNow.get()); }

void CSchedule::SetSpans(TTimeSpan time, TTimeSpan interval, TTimeSpan add, TTimeSpan subtract) {
    TShared& s = *m_pShared;
    EnterCriticalSection(&s.lock);
    s.time = time;
    s.interval = interval;
    s.add = add;
    s.subtract = subtract;
    // Null while no thread runs, and set and cleared under this same lock, so Trigger never
    // reaches a deleted object. Triggering wakes the thread through its second wait handle.
    if (s.pClockChange) s.pClockChange->Trigger();
    LeaveCriticalSection(&s.lock);
}

void CSchedule::Reschedule(const CString& time, const CString& interval) {
    SetSpans(StrToTimeSpan(time), StrToTimeSpan(interval), 0, 0);
}

void CSchedule::Reschedule(const CString& time, const CString& interval, const CString& add, const CString& subtract) {
    SetSpans(StrToTimeSpan(time), StrToTimeSpan(interval), StrToTimeSpan(add), StrToTimeSpan(subtract));
}

TMeasurement& CSchedule::GetMeasurement() const { return m_pShared->measurement; }

namespace {

void ReportAt(LPCTSTR format, const CString& name, const TTime& now, const TTime& scheduled) {
    Report.Debug(format, name, now.GetHour(), now.GetMinute(), now.GetSecond(), now.GetMillisecond(),
                 scheduled.GetHour(), scheduled.GetMinute(), scheduled.GetSecond(), scheduled.GetMillisecond());
}

}  // namespace

DWORD CSchedule::ThreadProc(LPVOID param) {
    std::shared_ptr<TShared> share = std::move(*static_cast<std::shared_ptr<TShared>*>(param));
    delete static_cast<std::shared_ptr<TShared>*>(param);
    TShared& s = *share;
    TMeasurement& m = s.measurement;
    PlatformSrand(static_cast<unsigned int>(TTime::GetCurrentTime().GetTicks()));

    // The clock-change object is published before the first plan, so a Reschedule is never lost.
    auto* clockChange = new TRTCChange;
    EnterCriticalSection(&s.lock);
    s.pClockChange = clockChange;
    TTime next = NextScheduledTime(TTime::GetCurrentTime(), s.interval, s.time, s.add, s.subtract);
    LeaveCriticalSection(&s.lock);

    // The order is fixed: 0 RunNow, 1 clock change, 2 stop. The wait results below are tested by
    // these positions.
    const HANDLE handles[3] = {s.runNow.get(), clockChange->GetHandle(), Engine.m_hStopEvent};
    for (;;) {
        const TTime scheduled = next;
        EnterCriticalSection(&s.lock);
        // A snapshot for this pass, taken under the lock. It picks the kind of wait and the period
        // end.
        const TTimeSpan interval = s.interval, time = s.time, add = s.add;
        LeaveCriticalSection(&s.lock);

        m.m_semSchedule.Lock();
        m.m_semTimes.Lock();
        // All times start as the planned start. With add > 0 the period ends at a plan made
        // without add and subtract.
        m.m_tmNextRun = m.m_tmRunStart = m.m_tmPeriodEnd = m.m_tmNextSample = m.m_tmSample = next;
        if (add > 0) m.m_tmPeriodEnd = NextScheduledTime(next, interval, time, 0, 0);
        m.m_semTimes.Unlock();
        m.SignalEvents();
        m.m_semSchedule.Unlock();

        // With an interval of 0 or less there is no timed wake, so only RunNow, a clock change or
        // stop ends the wait.
        const DWORD wait =
            interval > 0 ? WaitForTime(next, handles, 3) : WaitForMultipleObjects(3, handles, FALSE, INFINITE);
        // A clock change or new spans: plan from now, clear the last execute and sample times, and
        // go round without running.
        if (wait == WAIT_OBJECT_0 + 1) {
            next = s.Next(TTime::GetCurrentTime());
            m.m_semTimes.Lock();
            m.m_tmLastExecute = 0;
            m.m_tmLastSample = 0;
            m.m_semTimes.Unlock();
            Report.Debug(L"Rescheduling %s.", m.m_MeasName.AsCString());
            continue;
        }
        // The stop event or a failed wait ends the loop.
        if (wait != WAIT_OBJECT_0 && wait != WAIT_TIMEOUT) break;

        const TTime now = TTime::GetCurrentTime();
        EnterCriticalSection(&s.lock);
        // The following start is planned before the run, so m_tmNextRun shows it during the run
        // and the overrun check below has it to compare with.
        next = NextScheduledTime(now + s.subtract, s.interval, s.time, s.add, s.subtract);
        LeaveCriticalSection(&s.lock);
        m.m_semTimes.Lock();
        m.m_tmNextRun = next;
        m.m_semTimes.Unlock();

        if (wait == WAIT_OBJECT_0) {
            // A live run, stamped with the wake time rather than the planned start.
            m.Execute(now, true, false);
        } else if (now < scheduled) {
            // Woke before the planned start: keep that start so the next pass sleeps until it
            // again.
            next = scheduled;
            ReportAt(L"Schedule %s woke early. Going back to sleep. Current = %02d:%02d:%02d:%03d, Scheduled = "
                     L"%02d:%02d:%02d:%03d.",
                     m.m_MeasName.AsCString(), now, scheduled);
        } else {
            if (now - scheduled > 1000)
                ReportAt(L"Schedule %s starting late. Current = %02d:%02d:%02d:%03d, Scheduled = %02d:%02d:%02d:%03d.",
                         m.m_MeasName.AsCString(), now, scheduled);
            // Runs for the planned time, so a late start is still recorded under its grid point.
            m.Execute(scheduled, false, false);
            if (TTime::GetCurrentTime() > next)
                Report.Debug(L"Schedule %s finished beyond next start time", m.m_MeasName.AsCString());
        }
    }

    m.m_semSchedule.Lock();
    m.SignalEvents();
    m.m_semSchedule.Unlock();
    EnterCriticalSection(&s.lock);
    // Cleared under the lock before the delete, so a SetSpans racing the exit triggers nothing
    // freed.
    s.pClockChange = nullptr;
    LeaveCriticalSection(&s.lock);
    delete clockChange;
    // Set last, because once the destructor sees it, the thread no longer touches the measurement.
    // TShared lives on until share is destroyed on return.
    SetEvent(s.done.get());
    return 0;
}
