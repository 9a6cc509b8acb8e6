// TRandomTag: one output's part in a transmitter's random message. It decides whether the
// output's values go into the message (TxContent), keeps the readings the message needs, and,
// as a trigger (TxAlarmMode "TxIn"), turns the alarm bits of the output's readings (set by the
// engine's alarms on the output) into alarms of the random messenger: once when the output
// enters any alarm, once more when it is out of all of them.
//
// The tag joins its transmitter's random messenger when made and leaves it when deleted. The
// buffer lock guards the readings: the engine's threads add, the messenger's thread reads.
#pragma once
#include <atomic>
#include <deque>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "corvane_api.h"
#include "engine/outputs/outputtag.h"
#include "platform/text/strings.h"
#include "satellite/corvanelists.h"
#include "setup/property.h"
#include "setup/sensordata.h"

class TCorvane;

class CORVANE_API TRandomTag : public TOutputTag {
public:
    enum enumAlarmTypes { eHiLimitAlarm = 0, eLowLimitAlarm = 1, eHiROCAlarm = 2 };
    static const LPCTSTR m_szAlarmTypes[3];

    // The int is not used.
    TRandomTag(TOutput& output, TCorvane& transmitter, int);
    ~TRandomTag() override;

    CString GetSetupTag() override { return L"RandomTag"; }
    // Settings of older versions (group membership, group trigger and its limits) become the
    // tag's content and mode, and alarms of the output.
    void AfterReadSetup() override;
    void OnRecordingStart() override;
    void ProcessData(CSensorData& data, bool live) override;
    // A TRandomTagMenu.
    void* CreateMenu() override;
    void SetDefaultProperties() override;

    bool IsEnabled() const { return GetDataContent() != eExcludeRT; }
    bool IsTrigger() const { return TxAlarmMode.AsCString() != CString(L"Off"); }
    // 2 for a text in no entry of the list.
    ERTTxContent GetDataContent() const;
    // The messenger's NumVals while its format is "Bin Int".
    int GetNumVals();
    int GetSequence() const { return Sequence.AsInteger(); }
    // Whole minutes since the newest buffered reading; 0 without one.
    int GetOffset();
    // The line-th value back on the tag's grid at the current time (by position when DataInterval
    // is zero); false when there is none or it is not good.
    bool GetRandomData(int line, CSensorData& reading, int& rightDigits);
    // Without the lock: the caller holds it.
    bool GetDataAtTimestampFromBuffer(const TTime& t, CSensorData& reading);
    bool GetDataAtIndexFromBuffer(int index, CSensorData& reading, const TTime& tRef);

    void UpdateAlarmStatus(enumAlarmTypes kind);
    void HandleHiLimitAlarm(const CSensorData& reading);
    void HandleLowLimitAlarm(const CSensorData& reading);
    void HandleROCAlarm(const CSensorData& reading);
    bool InAlarm() const { return m_bInAlarm.load(); }

    void SetDefaultFilterProperties();
    void SetDefaultNumValues();
    static void ResetSequenceCounter() { m_iNextSeqNo = 0; }

    TCorvane& GetTransmitter() const { return m_Corvane; }
    // The readings held (a copy), oldest first.
    std::deque<CSensorData> GetBuffer();

    TProperty TxContent;
    TProperty Sequence;
    TProperty NumVals;
    TProperty TxAlarmMode;
    TProperty DataInterval;
    TProperty DataTime;

private:
    bool OnGrid(const CSensorData& data) const;
    // DataInterval in ms; 0 (no grid) for zero or less.
    int64_t GridInterval() const;
    void ConvertOlderSettings();

    static int m_iNextSeqNo;
    std::deque<CSensorData> m_Buffer;
    TSemaphore m_Lock;
    std::atomic<bool> m_bInAlarm{false};
    std::atomic<bool> m_bAlarms[3] = {false, false, false};
    TCorvane& m_Corvane;
};
