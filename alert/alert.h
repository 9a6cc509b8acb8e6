// TALERT: one ALERT radio transmitter on one com port. ALERT is the flood-warning reporting
// protocol: each report is 4 bytes, a 13-bit sensor ID and an 11-bit value, each a 16-bit
// little-endian word, written to a radio modem that keys itself on the data.
//
// The transmitter gives every measurement output a TALERTTag (the output's ALERT settings, its
// event rules and its next and last report), and its worker thread runs the schedule over them:
// plan the earliest report (or the daily maintenance), wait for it or for one of the events that
// change the plan, do it. Reports go out only while the transmitter is enabled and the engine
// records.
//
// Threads: the worker; the engine's threads hand readings to the tags, which may ask for an event
// report at once; the front panel sends reports of its own and changes settings; the setup thread
// runs Init. The tags' run state and the transmitter's plan are guarded by the state lock (held
// briefly, never across a wait); the tag list by the list lock, under which a report is made (so
// that its tag cannot go meanwhile) but not sent; the port lock keeps every report whole on the
// line. Lock order: an output's execute lock, the list lock, the state lock; the port lock alone.
#pragma once
#include <atomic>
#include <mutex>
#include <vector>

#include "alert_api.h"
#include "base/services/locks.h"
#include "base/values/atomictime.h"
#include "base/values/data.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"
#include "setup/selection.h"
#include "telemetry/comsdevice.h"

class TALERTTag;

// "300", "1200", "2400".
extern ALERT_API TSelectionInfo g_siALERTBaudRates;

// The transmitter's tags in creation order, with the lock that keeps the list whole.
class ALERT_API TALERTTags {
public:
    TALERTTags() = default;
    TALERTTags(const TALERTTags&) = delete;
    TALERTTags& operator=(const TALERTTags&) = delete;

    // Walk the list under Lock.
    void Lock() { m_cs.lock(); }
    void Unlock() { m_cs.unlock(); }
    int GetSize() const { return static_cast<int>(m_Tags.size()); }
    TALERTTag* GetAt(int index) const;
    bool Contains(const TALERTTag* tag) const;
    std::vector<TALERTTag*>::const_iterator begin() const { return m_Tags.begin(); }
    std::vector<TALERTTag*>::const_iterator end() const { return m_Tags.end(); }

private:
    friend class TALERTTag;
    std::vector<TALERTTag*> m_Tags;
    std::recursive_mutex m_cs;
};

class ALERT_API TALERT : public TComsDevice {
public:
    enum ETasks : int {
        taskNothing = 0,
        taskTransmit = 1,
        taskDailyMaint = 2,
        taskReschedule = 3,
        taskAppStop = 4,
    };
    // What ended a wait of the scheduler.
    enum EEvents : int {
        evTimeout = 0,
        evReschedule = 1,
        evOffsetChange = 2,
        evEventTx = 3,
        evRecording = 4,
        evClockChange = 5,
        evAppStop = 6,
    };
    static constexpr int kMaxID = 8191;
    static constexpr int kMaxValue = 2047;

    explicit TALERT(int port = 2);
    // After the worker thread has ended (the manager waits for it).
    ~TALERT() override;

    static CString GetDeviceName() { return L"ALERT"; }
    CString GetAbbrev() override { return L"AL"; }
    CString GetName() override { return GetDeviceName(); }
    TOutputTag* CreateTag(TOutput& output) override;

    // The 4-byte report of a reading: the ID clipped to 0..8191 (and kept as the last ALERT ID),
    // the value scaled from min..max to 0..2047 when min < max, then clamped (limit) or wrapped
    // modulo 2047, rounded half up. A value that is not a number or is infinite makes no report:
    // an empty result, with a warning.
    TData FormatBinary(double value, int id, double min, double max, bool limit, unsigned short& encoded);
    // Writes the report on the port (opened, written, drained and closed under the port lock);
    // true when written. Counts it, or counts the error with a warning.
    bool Tx(const TData& report);
    // Reports the totals at status level and clears them.
    void ClearCounts();
    void SignalOffsetChange() { SetEvent(m_hOffsetChange.get()); }
    void SignalReschedule() { SetEvent(m_hReschedule.get()); }
    void SignalEventTx() { SetEvent(m_hEventTx.get()); }
    static CString TaskToStr(ETasks task);
    // Every tag's run state cleared and its next report planned; the next maintenance at the
    // next midnight.
    void Init();

    // ---- for the menus and the status pages ----
    ETasks GetTask() const { return m_eTask.load(); }
    TTime GetTaskTime() const { return m_tTask.Get(); }
    TTime GetNextTx() const { return m_tNextTx.Get(); }
    TTime GetLastTx() const { return m_tLastTx.Get(); }
    TTime GetNextMaint() const { return m_tNextMaint.Get(); }
    int GetLastALERTID() const { return m_nLastID.load(); }
    int GetTxCount() const { return m_nTxCount.load(); }
    int GetByteCount() const { return m_nByteCount.load(); }
    int GetErrorCount() const { return m_nErrorCount.load(); }
    TALERTTags& GetTags() { return m_AlertTags; }
    HANDLE GetRescheduleEvent() const { return m_hReschedule.get(); }

    TProperty TxTime;
    TProperty BaudRate;

    // The lock of the tags' run state and the plan (see above).
    std::recursive_mutex& StateLock() { return m_csState; }

protected:
    friend class TALERTSetupMenu;
    void AddCustomProperties() override;
    EDisplayEvents OnPostChangeProperty(TProperty& changed) override;
    void OnRun() override;

    void ComputeNextTask();
    void WaitForNextTask();
    EEvents CheckForEvent(DWORD ms);
    void DoNextTask();
    void TxTags();
    bool TxTag(TALERTTag& tag);
    void DoDailyMaint();
    void OnClockChange();
    void OnRecordingStart();
    void OnOffsetChange();

    std::atomic<ETasks> m_eTask{taskNothing};
    TAtomicTime m_tTask;
    TAtomicTime m_tNextTx;
    TAtomicTime m_tNextMaint;
    TAtomicTime m_tLastTx;
    std::atomic<int> m_nLastID{0};
    std::atomic<int> m_nTxCount{0};
    std::atomic<int> m_nByteCount{0};
    std::atomic<int> m_nErrorCount{0};
    std::atomic<bool> m_bRecording{false};
    TRTCChange m_RTCChange;
    platform::UniqueHandle m_hOffsetChange;
    platform::UniqueHandle m_hReschedule;
    platform::UniqueHandle m_hEventTx;

private:
    static TTime NextMidnight();

    TALERTTags m_AlertTags;
    std::recursive_mutex m_csState;
    // A platform mutex: a thread that waits for another's report waits as the clock sees it.
    TSemaphore m_PortLock;
};
