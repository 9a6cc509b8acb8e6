// TAlarm: one alarm of an output: a high limit, a low limit or a high rate of change, with the
// output's deadband as hysteresis between entering and leaving it. The alarm keeps a state word
// with the layout of a reading's alarm word (CSensorData): the in-alarm bit (0, 1 or 8) and its
// change bit (16, 17 or 24), which marks the one evaluation at which the state flipped (set with
// the in-alarm bit when entering, alone when leaving).
//
// The output owns its alarms and hands them its good readings of scheduled runs
// (EvaluateAlarms); each evaluation is serialised by the alarm's own lock.
#pragma once
#include <vector>

#include "base/services/locks.h"
#include "engine_api.h"
#include "setup/property.h"
#include "setup/sensordata.h"

// What an alarm reads of the output that owns it.
class ENGINE_API TAlarmOwner {
public:
    virtual ~TAlarmOwner();
    // "M1.O2: Stage": the prefix of every report line of its alarms.
    virtual CString GetFullName() const = 0;
    // The hysteresis band of all its alarms.
    virtual double GetAlarmDeadband() const = 0;
    // "SinceLastTx" or "SinceLastMeasurement": when the rate-of-change reference moves.
    virtual CString GetHIROCInterval() const = 0;
};

class ENGINE_API TAlarm : public TPropertyContainer {
public:
    // The position of Type in g_siAlarmTypes.
    enum EAlarmTypes : int {
        eHiLimit = 0,
        eLowLimit = 1,
        eHiROC = 2,
    };

    explicit TAlarm(TAlarmOwner& owner);
    ~TAlarm() override;

    CString GetSetupTag() override { return L"Alarm"; }

    // Type compared case and all with g_siAlarmTypes; any other text is a high limit.
    EAlarmTypes GetType() const;

    // Evaluates the reading and updates the state word; the reading is not changed.
    void ProcessData(CSensorData& data);
    void HandleHiLimit(CSensorData& data);
    void HandleLowLimit(CSensorData& data);
    void HandleROC(CSensorData& data);

    DWORD GetState() const { return m_dwState; }
    TAlarmOwner& GetOwner() const { return m_Owner; }

    static void Test();

    TProperty m_Type;       // "HiLimit", "LowLimit" or "HiROC"
    TProperty m_Threshold;  // in the units of the output's value

private:
    TAlarmOwner& m_Owner;
    DWORD m_dwState = 0;
    TSemaphore m_semLock;
    bool m_bFirst = true;
    CSensorData m_Reference;
};

// What an output does with its alarms for a processed reading: only a good reading of a
// scheduled run is evaluated; its alarm word becomes the state words of the alarms, in list
// order, ORed together. A live run or a reading that is not good keeps the word it has.
ENGINE_API void EvaluateAlarms(const std::vector<TAlarm*>& alarms, CSensorData& reading, bool live);
