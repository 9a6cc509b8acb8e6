// CSchedule: the schedule of one measurement while recording runs: a thread of its own that
// sleeps until the measurement's next time on its grid, runs the measurement for that time and
// sleeps again. It also serves live requests (RunNow), follows changes of the station clock and
// of the measurement's schedule settings (Reschedule), and ends when the engine's stop event is
// set. The engine creates one per measurement at the start of recording, starts them all, and
// deletes them after setting its stop event.
//
// The grid: time + k * interval; each start is the grid point after the reference time, plus
// add, less subtract. An interval of 0 or less never runs the measurement by itself.
#pragma once
#include <memory>

#include "base/values/ttime.h"
#include "engine_api.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"

class TMeasurement;

class ENGINE_API CSchedule {
public:
    CSchedule(const CString& time, const CString& interval, TMeasurement& measurement);
    CSchedule(const CString& time, const CString& interval, const CString& add, const CString& subtract,
              TMeasurement& measurement);
    CSchedule(TTimeSpan time, TTimeSpan interval, TMeasurement& measurement);
    CSchedule(TTimeSpan time, TTimeSpan interval, TTimeSpan add, TTimeSpan subtract, TMeasurement& measurement);
    // Waits up to 60 s for the thread. A thread that has not ended keeps what it uses.
    virtual ~CSchedule();
    CSchedule(const CSchedule&) = delete;
    CSchedule& operator=(const CSchedule&) = delete;

    // Starts the thread; false when it could not be made.
    bool Start();
    // The measurement runs live at once.
    void RunNow();
    // New spans; the thread wakes and plans afresh from the current time.
    void Reschedule(const CString& time, const CString& interval);
    void Reschedule(const CString& time, const CString& interval, const CString& add, const CString& subtract);

    TMeasurement& GetMeasurement() const;

private:
    struct TShared;
    static DWORD ThreadProc(LPVOID param);
    void SetSpans(TTimeSpan time, TTimeSpan interval, TTimeSpan add, TTimeSpan subtract);

    // Shared with the thread: a thread the destructor gave up on still owns its events and lock.
    std::shared_ptr<TShared> m_pShared;
};
