// TOutput: one result of a measurement (an average, a maximum, a stage reading). It names each
// reading, runs its processing steps, checks its alarms, logs the reading into a data log or as
// a field of a log record, and hands it to every output tag (ProcessData). Its measurement
// creates, owns and destroys it.
//
// Locks, taken in this order when more than one is needed:
//   Setup's write lock  SetProperty only
//   m_semExecute        a reading being processed; changes of steps, tags, log membership
//   LogRecs' lock       logging through a record, changing the record
//   m_csData            the current and raw readings; held only to copy them in or out
#pragma once
#include <vector>

#include "base/services/dctag.h"
#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "engine/outputs/alarm.h"
#include "engine_api.h"
#include "setup/property.h"
#include "setup/propertypaths.h"
#include "setup/sensordata.h"

class CXMLSetup;
class TLogField;
class TMeasurement;
class TOutputTag;
class TProcStep;

class ENGINE_API TOutput : public TPropertyContainer, public TAlarmOwner {
public:
    TOutput(TMeasurement& owner, const CString& name);
    // Steps, alarms, tags, log field, current-data tag, in that order.
    ~TOutput() override;

    CString GetSetupTag() override { return L"Output"; }

    // ---- names ----
    CString GetMoniker() const;           // "O2"
    CString GetQualifiedMoniker() const;  // "M1.O2"
    CString GetFullName() const override; // "M1.O2: Stage"
    CString GetTitle() const;             // "M1.O2*: Stage" while the measurement executes
    CString GetStatusLine();              // "4.25 ft G", "!" appended in alarm
    // Through the current-data tag, which may append a number to keep the name unique.
    void SetName(const CString& name);
    CString GetName() const { return m_Name.AsCString(); }
    TMeasurement& GetMeasurement() const { return m_Measurement; }

    // ---- readings ----
    CSensorData GetData();
    // The current reading's value alone, without a copy of the reading.
    double GetValue();
    // Moves on every change of the current reading's value (without the lock).
    uint32_t GetValueChangeCount() const { return m_CurrentData.m_Value.GetChangeCount(); }
    CSensorData GetRawData();
    void SetData(const CSensorData& data);
    void SetRawData(const CSensorData& data);
    void ClearAlarmStatus();
    TDCTag* GetDCTag() const { return m_pDCTag; }
    bool LockExecute(DWORD ms) { return m_semExecute.Lock(ms); }
    void UnlockExecute() { m_semExecute.Unlock(); }

    // One reading of its measurement: named, processed, checked, logged and handed to the tags.
    void ProcessData(CSensorData& data, bool live);
    // The current reading's time stamp lies on the logging grid.
    bool OnLoggingInterval();

    // ---- processing steps (owned) ----
    void AddProcStep(TProcStep* step);
    bool DeleteProcStep(int index);

    // ---- log records and logs ----
    bool AddToLogRecord(const CString& record, const CString& format);
    // After RecordID changed: leaves the old record, joins the one named, if any.
    void OnChangeRecordID();
    void RemoveFromLogRecord();
    CString GetLogFile();
    bool IsLogged();
    TLogField* GetLogField() const { return m_pLogField; }
    // The choices of LoggingInterval: every multiple of the measurement's interval that divides
    // a day, after "00:00:00".
    void PopulateLoggingIntervalList();
    // False, and LoggingInterval back to "00:00:00", when it is no longer a choice.
    bool ValidateLoggingInterval();

    // ---- recording ----
    void OnRecordingStart();
    void OnRecordingStop();

    // ---- setup ----
    bool ReadSetup(CXMLSetup& xml) override;
    void AfterReadSetup() override;
    bool WriteSetup(CXMLSetup& xml) override;
    // Settings, steps, alarms and tag settings of another output; takes none of the locks.
    void Copy(TOutput& other);
    using TPropertyContainer::Copy;
    // Under the setup's write lock and the execute lock (2000 ms each, else 7 or 8).
    ESetupPropertyError SetProperty(TProperty& property, const TValue& value);
    // By name, for the setup property paths; SPE_PropertyNotFound for a name it lacks.
    ESetupPropertyError SetProperty(const CString& name, const TValue& value);

    // ---- alarm owner ----
    double GetAlarmDeadband() const override { return m_AlarmDeadband.AsDouble(); }
    CString GetHIROCInterval() const override { return m_HIROCInterval.AsCString(); }

    // ---- data ----
    int m_nIndex = -1;

    TProperty m_Name;
    TProperty m_RightDigits;
    TProperty m_Units;
    TProperty m_Display;
    TProperty m_Log;
    TProperty m_LogScheduledTime;
    TProperty m_LoggingInterval;
    TProperty m_RecordID;
    TProperty m_Sequence;
    TProperty m_Format;
    TProperty m_IsBXPCurData;
    TProperty m_WebDisplay;

    std::vector<TAlarm*> m_Alarms;  // owned

    TProperty m_HIROCInterval;
    TProperty m_AlarmDeadband;
    TProperty m_AlarmLogging;

    std::vector<TOutputTag*> m_OutputTags;  // owned, one per provider at most
    std::vector<TProcStep*> m_ProcSteps;    // owned, applied in this order

private:
    bool OnLoggingInterval(const TTime& stamp) const;
    void LogReading(CSensorData& reading);
    void DeleteLogField();
    void ImportBXPSettings();

    TMeasurement& m_Measurement;
    TSemaphore m_semExecute;
    CSensorData m_CurrentData;
    CSensorData m_RawData;
    TCriticalSection m_csData;
    TLogField* m_pLogField = nullptr;  // owned, while the output is in a record
    TDCTag* m_pDCTag = nullptr;        // owned
};

// An output of any measurement has this Name (without regard to case).
ENGINE_API bool IsOutput(const CString& name);
