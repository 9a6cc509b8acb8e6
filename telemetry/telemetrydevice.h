// TTelemetryDevice: the TComsDevice of every device that sends scheduled ("self-timed") and alarm
// messages made from the station's outputs. It adds the transmission schedule, the message
// format, the alarm content, retransmission of missed transmissions (with their store), the
// alarm state and its two events, its list of telemetry tags, and the entry points that format a
// message in the device's format through the library's table of format writers. After formatting,
// a running Basic program may rewrite the message (g_PerformBasicFormat).
//
// Every telemetry device is in TelemetryDeviceList, guarded by the write side of
// TelemetryDeviceLock; the library's C functions (telemetry/telemetryapi.h) walk it.
//
// Lock order: TelemetryDeviceLock, then a device's tag-list lock, then a tag's lock.
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/values/bxpdata.h"
#include "base/values/data.h"
#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "setup/selection.h"
#include "telemetry/comsdevice.h"
#include "telemetry/countedproperty.h"
#include "telemetry/telemetrytag.h"
#include "telemetry_api.h"

class TELEMETRY_API TTelemetryDevice : public TComsDevice {
public:
    enum EFormats : int {
        fmtPseudobinaryB = 0,
        fmtPseudobinaryBNonInt = 1,
        fmtPseudobinaryC = 2,
        fmtPseudobinaryD = 3,
        fmtSHEF = 4,
        fmtSHEFFIX = 5,
        fmtNIFC = 6,
        fmtNFDRS = 7,
        fmtHandar = 8,
        fmtBXP = 9,
        fmtText = 10,
        fmtASCIIColumn = 11,
        fmtCSV = 12,
        fmtNone = 13,  // a text in no entry
    };
    enum EAlarmDataSelection : int {
        adSensorsInAlarm = 0,
        adAllSensors = 1,
        adNone = 2,
    };

    static TSelectionInfo siFormats;
    static TSelectionInfo siAlarmDataSelection;

    // Joins TelemetryDeviceList; the most-derived constructor ends with Create.
    explicit TTelemetryDevice(int port = 2);
    // Leaves the list (if Destroy has not already taken it out).
    ~TTelemetryDevice() override;

    // ---- alarm state ----
    // On an enabled device: records the direction, marks the device in alarm, resets the
    // alarm-cleared event and sets the alarm event.
    virtual void SignalAlarm(bool entering);
    virtual void ResetAlarm();
    virtual bool InAlarm();
    // Clears bits 1 and 2 of every tag that has both (after a successful alarm transmission).
    virtual void ClearTransmittedTagFlags();
    virtual void EnableAlarm();
    virtual void DisableAlarm();
    // The library's telemetry-alarm switch, read without a lock.
    virtual bool IsAlarmEnabled();

    // ---- tags ----
    // Gives the tag the sequence after the largest listed one and appends it.
    virtual void AddTag(TTelemetryTag* tag);
    virtual void RemoveTag(TTelemetryTag* tag);
    virtual void SortTags();

    // ---- format and schedule ----
    EFormats GetFormat();
    void SetFormat(int format);
    EAlarmDataSelection GetAlarmDataSelection();
    void SetAlarmDataSelection(int selection);
    bool IsFormatInterleaved();
    static bool IsFormatInterleaved(int format);
    int GetNumVals() { return NumVals.AsInteger(); }
    // The first time strictly after t on the grid TxTime + k * TxInterval; t with no interval.
    TTime NextScheduledTxTime(const TTime& t);
    // The oldest time whose readings the tags keep.
    TTime GetBufferStartTime();
    // The same at the current time now, with the current times [from, to) over which it stays
    // as it is while the settings and the store stay as they are (see GetWindowChanges).
    TTime GetBufferStartTime(const TTime& now, int64_t& from, int64_t& to);
    // Changes so far of what the buffer start is made of besides the time: TxInterval, TxTime
    // and the missed-transmission store. Each change adds to it, so the same count means the same
    // start at the same current time. Read it before GetBufferStartTime.
    uint64_t GetWindowChanges() const {
        return TxInterval.GetChangeCount() + TxTime.GetChangeCount() + m_nMissedChanges.load(std::memory_order_acquire);
    }
    // Every tag that is not excluded has this content (true with none).
    bool AllContentIs(ETxContent content);

    // ---- messages ----
    // group: 1 a scheduled message, 4 a retransmission (the BXP format picks 3 or 5 itself).
    bool FormatSelfTimed(TData& message, const TTime& time, int group);
    bool FormatAlarm(TData& message, const TTime& time, uint32_t select, uint32_t mark);
    bool FormatForcedTx(TData& message);

    // Waits up to ms for recording to stop (or the device to be stopped), then up to ms more
    // for the device to see it; true when the device no longer records.
    bool WaitForRecStop(DWORD ms);

    // ---- missed transmissions (kept in the registry under "System\Brenik\Retransmit\<name>") ----
    void LoadMissedTxTimes();
    void SetMissedTxTime(const TTime& time, int index);
    TTime GetMissedTxTime(int index);
    TTime GetOldestMissedTxTime();
    void ClearMissedTxTimes();
    void CheckClearMissedTxTimes();
    // The stored entries as they are (without the seven-day rule).
    std::vector<TTime> GetMissedTxTimes();
    CString GetRetransmitKey();

    // The tags (not owned). Walk them under LockTags.
    TTelemetryTags& GetTags() { return m_Tags; }
    void LockTags() { m_csTags.Lock(); }
    void UnlockTags() { m_csTags.Unlock(); }

    // A walk over a snapshot of the list holds each device from the snapshot (taken under
    // TelemetryDeviceLock) until it has passed it; Destroy waits for the last holder.
    void HoldForWalk();
    void ReleaseWalk();

    HANDLE GetAlarmEvent() const { return m_hAlarmEvent.get(); }
    HANDLE GetAlarmClearedEvent() const { return m_hAlarmClearedEvent.get(); }
    bool IsEnteringAlarm() const { return m_bEnteringAlarm.load(); }

    TCountedProperty TxTime;
    TCountedProperty TxInterval;
    TProperty TxRetransmit;
    TProperty TxFormat;
    TProperty NumVals;
    TProperty AlarmData;

    // Set by the derived device each time it plans its next task: recording is starting or
    // running. Read by WaitForRecStop.
    std::atomic<bool> m_bRecordingActive{false};

protected:
    void Create() override;
    void AddCommonProperties() override;

    // ---- for the schedulers of the derived devices ----
    // A pseudo-random whole number below range (0 without a range) from the C library's
    // generator; halved and given a random sign on request.
    int Random(int range, bool halfAndSign);
    // A time-span setting ("hh:mm:ss") as a span.
    static TTimeSpan SettingSpan(const TProperty& p);
    // The listening window of a power schedule at now: on is the next grid point of interval and
    // offset; off the end of the window that began one interval earlier or, once that has passed,
    // of the next one. True inside a window (on not earlier than off).
    static bool ListeningWindow(const TTime& now, const TTimeSpan& interval, const TTimeSpan& offset,
                                const TTimeSpan& duration, TTime& on, TTime& off);
    // The daily maintenance: the first midnight after the last one, or now once that has passed.
    static TTime NextDailyMaint(const TTime& last, const TTime& now);
    // The plan's debug line: "nothing to do" without a task, else the task's name and time.
    void ReportNextTask(bool nothing, const CString& task, const TTime& at);
    void Destroy() override;

    virtual bool FormatAllSensors(TData& message, int group, const TTime& time);
    virtual bool FormatAlarmTriggers(TData& message, int group, uint32_t select, uint32_t mark);

    TTelemetryTags m_Tags;
    TCriticalSection m_csTags;
    platform::UniqueHandle m_hAlarmEvent;
    platform::UniqueHandle m_hAlarmClearedEvent;
    std::atomic<bool> m_bEnteringAlarm{true};
    std::atomic<bool> m_bInAlarm{false};

private:
    bool Unrecognized(TData& message);
    void CallBasicHook(bool& result, LPCTSTR kind, TData& message);
    TTime WithinSevenDays(const TTime& t);
    static TTime WithinSevenDays(const TTime& t, const TTime& now, int64_t interval);
    // The smallest stored entry that is not zero (zero with none), as stored.
    TTime OldestStoredMissedTxTime();
    void LeaveList();

    std::vector<TTime> m_MissedTxTimes;
    std::mutex m_csMissed;
    // Bumped under m_csMissed by every change of the entries.
    std::atomic<uint64_t> m_nMissedChanges{0};
    // Walks of the C functions that hold this device outside the list lock: the device does
    // not go while one still has it.
    int m_nWalkers = 0;
    std::mutex m_csWalkers;
    std::condition_variable m_cvWalkers;
};

extern TELEMETRY_API std::vector<TTelemetryDevice*> TelemetryDeviceList;
extern TELEMETRY_API TRWLock TelemetryDeviceLock;

// Basic's rewrite of a formatted message: (result in and out, device name, "SELFTIMED" or
// "ALARM", message in and out, port, 0). Set while Basic programs run; null otherwise.
using TPerformBasicFormat = bool (*)(bool* result, const CString& device, const CString& kind, TData& message, int port,
                                     int reserved);
extern TELEMETRY_API std::atomic<TPerformBasicFormat> g_PerformBasicFormat;

// The format writers, one entry per writer with its own arguments. The message formats fill
// the table when the library loads; an entry left null formats nothing and answers false.
struct TELEMETRY_API TTelemetryWriters {
    bool (*FormatPseudoBinaryB)(TData& msg, TTelemetryTags& tags, int group, int numVals, TTime time) = nullptr;
    bool (*FormatPseudoBinaryBNonInt)(TData& msg, TTelemetryTags& tags, int group, TTime time) = nullptr;
    bool (*FormatPseudoBinaryC)(TData& msg, TTelemetryTags& tags, int group, TTime time) = nullptr;
    bool (*FormatPseudoBinaryD)(TData& msg, TTelemetryTags& tags, int group, TTime time) = nullptr;
    bool (*FormatSHEF)(TData& msg, TTelemetryTags& tags, bool fixed, TTime time) = nullptr;
    bool (*BuildFireWXMsg)(TData& msg, TTelemetryTags& tags, bool nfdrs, TTime time) = nullptr;
    bool (*FormatHandar)(TData& msg, TTelemetryTags& tags, TTime time) = nullptr;
    bool (*FormatBXP)(TData& msg, TProtoOpcode opcode, TTelemetryTags& tags, TTime time, bool alarmMode,
                      uint32_t select, uint32_t mark) = nullptr;
    bool (*FormatText)(TData& msg, TTelemetryTags& tags, TTime time) = nullptr;
    bool (*FormatASCIIColumn)(TData& msg, TTelemetryTags& tags, int numVals, TTime time) = nullptr;
    bool (*FormatCSV)(TData& msg, TTelemetryTags& tags, TTime time) = nullptr;

    bool (*FormatPseudoBinaryCAlarmTriggers)(TData& msg, TTelemetryTags& tags, int group, uint32_t select,
                                             uint32_t mark) = nullptr;
    bool (*FormatPseudoBinaryDAlarmTriggers)(TData& msg, TTelemetryTags& tags, int group, uint32_t select,
                                             uint32_t mark) = nullptr;
    bool (*FormatSHEFAlarmTriggers)(TData& msg, TTelemetryTags& tags, bool fixed, uint32_t select,
                                    uint32_t mark) = nullptr;
    bool (*FormatHandarAlarmTriggers)(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark) = nullptr;
    bool (*FormatBXPAlarmTriggers)(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark) = nullptr;
    bool (*FormatTextAlarmTriggers)(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark) = nullptr;
    bool (*FormatASCIIColumnAlarmTriggers)(TData& msg, TTelemetryTags& tags, uint32_t select,
                                           uint32_t mark) = nullptr;
    bool (*FormatCSVAlarmTriggers)(TData& msg, TTelemetryTags& tags, uint32_t select, uint32_t mark) = nullptr;
};
extern TELEMETRY_API TTelemetryWriters g_TelemetryWriters;
