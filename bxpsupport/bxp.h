// The BXP support object: the station's meeting point for engine and alarm events. The global
// BXP keeps the alarm observers, a mask of 32 alerts, the cached station-in-alarm state, the
// alarms-enabled flag and the master ID, and broadcasts engine start and stop, alarm changes,
// alerts and alarm enabling to every observer. It also owns the one encoder and decoder of BXP
// typed values (WriteValue, ReadValue) and builds the current-data tag list (BuildTagList).
//
// Observers derive from TAlarmMgr: they join the list when constructed and leave it when
// destroyed. Broadcasts hold the observer lock for reading while they call the observers, so
// callbacks of several broadcasts may run at once on different threads, and an observer must
// not be constructed or destroyed inside a callback. Lock order: the observer lock, then
// DCTagLock.
//
// A typed value in a BXP field is one type byte and its data, numbers low byte first:
//     0 Boolean, 1 Char    1 byte            8 Real      4-byte short real
//     2 Cardinal           2 bytes unsigned  9 String    zero-terminated 8-bit text
//     3 Integer            2 bytes signed    11 Alarm    4 bytes (an alarm word)
//     4 Long, 5 Address    4 bytes           12 Nil      nothing
//     14 LongStr           zero-terminated 8-bit text
//     6 Schedule, 7 Time, 10 Pointer, 13 LogPtr are not supported.
#pragma once
#include <atomic>
#include <vector>

#include "ulvik_api.h"
#include "base/values/bxpdata.h"
#include "base/services/locks.h"
#include "platform/text/strings.h"

class TValue;

// The type codes of BXP typed values.
enum EBXPValueTypes : int {
    bxpBoolean = 0,
    bxpChar = 1,
    bxpCardinal = 2,
    bxpInteger = 3,
    bxpLong = 4,
    bxpAddress = 5,
    bxpSchedule = 6,
    bxpTime = 7,
    bxpReal = 8,
    bxpString = 9,
    bxpPointer = 10,
    bxpAlarm = 11,
    bxpNil = 12,
    bxpLogPtr = 13,
    bxpLongStr = 14,
};

// An observer of BXP's events. Every operation does nothing unless overridden.
class ULVIK_API TAlarmMgr {
public:
    // Joins the end of BXP's observer list.
    TAlarmMgr();
    // Leaves the list (nothing happens when it is not in it).
    virtual ~TAlarmMgr();
    TAlarmMgr(const TAlarmMgr&) = delete;
    TAlarmMgr& operator=(const TAlarmMgr&) = delete;

    // Alert number 1 to 32, or 0 for all (other numbers reach observers unchanged).
    virtual void OnRaiseAlert(int alert);
    virtual void OnClearAlert(int alert);
    // The station's alarm state may have changed.
    virtual void OnChangeAlarm();
    virtual void OnEnableAlarm();
    virtual void OnDisableAlarm();
    virtual void OnEngineStart();
    virtual void OnEngineStop();
    // The observer's part of the station status text.
    virtual CString GetStatus();
};

class ULVIK_API TBXP {
public:
    TBXP();
    ~TBXP();
    TBXP(const TBXP&) = delete;
    TBXP& operator=(const TBXP&) = delete;

    // Start-up and shut-down of the main program: nothing to do.
    void OnAppInit();
    void OnAppExit();

    // Observers, then alarms enabled, then StartTag on every tag.
    void OnEngineStart();
    // StopTag on every tag, then alarms disabled, then the observers.
    void OnEngineStop();

    // The station went into alarm (true: known without looking at the tags) or may have left
    // it (false: the next InAlarm looks); the observers hear of it.
    void ChangeAlarm(bool inAlarm);
    // Whether any current-data tag is in alarm; answered from the cache while it is valid.
    bool InAlarm();
    // Clears the alarm word of every tag in alarm; the observers hear of it once.
    void ClearAlarm();

    // Alert n (1 to 32) or all (0); other numbers change no bit but still reach the observers.
    // Clearing any alert also clears the transition marks of every tag.
    void RaiseAlert(int alert);
    void ClearAlert(int alert);
    // 0: whether any alert is raised.
    bool InAlert(int alert);

    // The observers hear only of a change.
    void EnableAlarm();
    void DisableAlarm();
    bool AlarmsEnabled();

    // The observers' status texts, joined in list order.
    CString GetAlarmStatus();

    // In memory only, "BASE" at first; the serial-line protocol sets it from its setup.
    CString GetMasterID();
    void SetMasterID(const CString& id);

    // Empties data and fills one field of the opcode with the current-data tag list: for each
    // current-data tag its name, the count 2, and its values 0 and 1 with their indexes (Nil
    // for a value whose quality is not good).
    bool BuildTagList(TBXPData& data, TProtoOpcode opcode);

    // Appends the type byte and the value's data. Long narrows to the smallest type that holds
    // the number. False for a type without an encoding: its type byte is written alone.
    static bool WriteValue(TBXPData& data, int type, const TValue& value);
    // Integer as Long, string as String, double as Real, no value as Nil.
    static bool WriteValue(TBXPData& data, const TValue& value);
    // Reads a type byte and its data, never past the current field. False, with a null value,
    // for an unsupported type or a value cut short by the end of the field (type Nil when not
    // even the type byte is there).
    static bool ReadValue(TBXPData& data, int& type, TValue& value);

#if ZAVO_TEST_HOOKS
    // Takes an observer out of the list without destroying it.
    void TestRemoveObserver(TAlarmMgr* observer) { Leave(observer); }
#endif

private:
    friend class TAlarmMgr;
    void Join(TAlarmMgr* observer);
    void Leave(TAlarmMgr* observer);
    // Calls the operation on each observer; the caller holds the observer lock for reading.
    template <class F>
    void Broadcast(F call);
    template <class F>
    void LockedBroadcast(F call);

    std::vector<TAlarmMgr*> m_Observers;  // in order of joining; not owned
    TRWLock m_ObserverLock;
    TRWLock m_MasterIDLock;
    CString m_strMasterID;
    std::atomic<DWORD> m_dwAlerts;  // alert n is bit n-1
    std::atomic<bool> m_bAlarmsEnabled;
    std::atomic<int> m_nAlarmChange;   // counts ChangeAlarm(false)
    std::atomic<int> m_nCachedChange;  // the cache is valid while it equals m_nAlarmChange
    std::atomic<bool> m_bCachedInAlarm;
};

extern ULVIK_API TBXP BXP;

// This library's file and version.
ULVIK_API LPCTSTR GetUlvikPath();
ULVIK_API LPCTSTR GetUlvikVersion();
