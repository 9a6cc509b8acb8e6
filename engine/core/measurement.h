// TMeasurement: the unit of work of the engine: a named, scheduled job of one of eleven built-in
// types, or a function of a Basic program, that reads its inputs, computes results and hands
// them to its outputs. The engine keeps every measurement in the global list Measurements, in
// setup order; a measurement's position there is its index (M1 is the first).
//
// The type is the text of MeasType, mapped to EMeasTypes on every question by an exact,
// case-sensitive comparison; any other text names the Basic function that does the work.
//
// Locks, always taken in this order when more than one is needed:
//   m_semExecute   held for a whole run and by whoever changes what a run depends on
//   m_semSchedule  the outputs' current data and the waiters' events (m_References)
//   m_semTimes     the run and sample times below
#pragma once
#include <atomic>
#include <memory>
#include <vector>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "engine/calculations/typemath.h"
#include "engine_api.h"
#include "platform/kernel/types.h"
#include "setup/property.h"
#include "setup/propertypaths.h"
#include "setup/sensordata.h"

class CSchedule;
class CXMLSetup;
class TInput;
class TMBClient;
class TMBSerialPort;
class TMBTcpClient;
class TOutput;

enum EInputTypes : int;

// The position of the type text in TMeasurement::m_szTypes; 11 for a Basic function.
enum EMeasTypes : int {
    eAccumulate = 0,
    eAverage = 1,
    eDewPoint = 2,
    eDiffResistance = 3,
    eEvapotranspiration = 4,
    eInclinometer = 5,
    eInstantaneous = 6,
    eMBOut = 7,
    eSendTime = 8,
    eVectorAverage = 9,
    eVibratingWire = 10,
    eBasicFunction = 11,
};

class ENGINE_API TMeasurement : public TPropertyContainer {
public:
    TMeasurement();
    explicit TMeasurement(CString type);
    ~TMeasurement() override;

    CString GetSetupTag() override { return L"Measurement"; }

    // ---- type ----
    static EMeasTypes GetType(const CString& type);
    EMeasTypes GetType() const;
    // The eleven built-in types and the Basic measurement functions, sorted without regard to case.
    static void BuildTypeList(TStringArray& list);
    void SetType(CString type);
    void SetType(EMeasTypes type);
    // The defaults of the type: name, inputs and outputs to the type's counts, their names, then
    // schedule, displays, logs and the type's own settings.
    void SetDefaults();
    void SetDefaultName();
    EInputTypes GetDefaultInputType(int position) const;
    // Creates and deletes inputs and outputs (from the end) to the type's counts; the others
    // keep every setting.
    void SetDefaultIOCounts();
    void SetDefaultInputNames();
    void SetDefaultOutputNames();
    void SetDefaultProperties();
    void SetDefaultOutputDisplays();
    void SetDefaultOutputLogs();
    int GetDefaultInputCount() const;
    int GetDefaultOutputCount() const;
    CString GetDefaultOutputName(int position) const;
    bool GetDefaultOutputDisplay(int position) const;
    bool GetDefaultOutputLog(int position) const;
    // Appends an input of the type with an empty name, which the measurement owns from then on.
    TInput* AddInput(EInputTypes type);
    // Settings of another measurement, with its type; inputs and outputs as far as both have them.
    void Copy(TMeasurement& source);
    using TPropertyContainer::Copy;

    // The one way a property changes at run time: checks of the schedule values (9, 10, 11),
    // the setup write lock (7) and, for what a run depends on, the execute lock (8), each within
    // 2000 ms. Flags: 1 a new name renames the outputs, 2 a change restarts an
    // evapotranspiration sum, 4 recording may be stopped to get the execute lock (and is started
    // again once that stop has finished); the property paths pass -1.
    ESetupPropertyError SetProperty(TProperty& property, const TValue& value, int flags);
    bool IsValidInterval(const TValue& value, bool checkDuration);
    bool IsValidSampleInterval(const TValue& value);
    bool IsValidSampleDuration(const TValue& value);
    bool ExecuteLockNeeded(const TProperty& property) const;

    // ---- setup file ----
    // Inputs, outputs and properties in any order; then the type's counts are enforced.
    bool ReadSetup(CXMLSetup& xml) override;
    bool WriteSetup(CXMLSetup& xml) override;
    void AfterReadSetup() override;

    // ---- names and texts ----
    CString GetMoniker() const;     // "M" and index + 1
    CString GetFullName() const;    // "M3: Stage"
    CString GetTitle() const;       // "M3*: Stage" while executing
    CString GetStatusLine();        // "Disabled", "Next: 10:15:00", "Executing", "Sample 3 of 900"

    // ---- queries ----
    bool IsEnabled() const;
    bool IsExecuting() const { return m_bExecuting.load(); }
    TTime GetTimeOfLastExecute();
    bool CreatesItsOwnInputs() const;
    static int GetNumberOfActiveMeasurements();
    int GetInputCount() const { return static_cast<int>(m_Inputs.size()); }
    int GetOutputCount() const { return static_cast<int>(m_Outputs.size()); }

    // ---- scheduling ----
    // Recording starts: first run marked, schedule asked of the engine by the type's rule.
    void OnRecordingStart();
    void OnRecordingStop();
    // Hands the current schedule settings to the running schedule; nothing while stopped.
    void Reschedule();
    // A live run by the schedule thread, when recording runs.
    void RunNow();
    // Repairs SampleDuration (at most Interval) and SampleInterval (not 0), with warnings.
    void ValidateSchedule();
    // -1 asks for the measurement's own sample.
    TTime GetTimeOfNextSample(int output);
    TTime GetTimeOfCurrentSample(int output);
    CString GetMeasurementInterval(int output) const;
    CString GetMeasurementTime() const;
    bool CenterTimestamp() const;

    // ---- execution ----
    void Execute(TTime time, bool live, bool simulated);
    bool SupportsLiveExecute() const;
    // Execute with the current time on a thread of its own at the highest priority; the caller
    // owns the handle (null when no thread could be started).
    HANDLE RequestAsyncExecute(bool live, bool simulated);
    HANDLE RequestLiveExecute() { return RequestAsyncExecute(true, false); }
    bool LockExecute(DWORD ms) { return m_semExecute.Lock(ms); }
    void UnlockExecute() { m_semExecute.Unlock(); }
    // For a reference input of another measurement: waits until this one has a value for the
    // desired time, at most until then plus this one's interval, less 25 ms. False on time-out.
    bool WaitExecute(TTime desired, TMeasurement& waiter, int output);
    bool SupportsKickBack() const;
    void KickBack(CSensorData& data);
    // A copy of the output's current reading; false with a report line for a wrong number.
    bool GetData(int output, CSensorData& data);
    // Appends the output, which the measurement owns from then on, and gives it its index.
    void AddOutput(TOutput* output);

    // For the type operations: sleeps until m_tmNextSample; false when recording stops or the
    // clock went back before the running period.
    bool WaitForNextSample();
    // Wakes every measurement waiting for this one (callers hold m_semSchedule).
    void SignalEvents();
    // A waiter that gave up takes its event back.
    void AbortEvent(HANDLE event);

    // ---- data ----
    int m_nIndex = -1;

    TProperty m_MeasName;
    TProperty m_Enable;
    TProperty m_Time;
    TProperty m_Interval;
    TProperty m_MeasType;
    TProperty m_WeightForTime;
    TProperty m_UseThreshold;
    TProperty m_AccumulateEvent;
    TProperty m_Threshold;
    TProperty m_SampleInterval;
    TProperty m_SampleDuration;
    TProperty m_Progressive;
    TProperty m_CenterTimestamp;
    TProperty m_NumBasicInputs;
    TProperty m_NumBasicOutputs;
    TProperty m_TempUnits;
    TProperty m_DiffResType;
    TProperty m_K, m_R0, m_F, m_B, m_Z0, m_T0;
    TProperty m_SettlingTime;
    TProperty m_BPUnits, m_SolarUnits, m_WindUnits, m_ETUnits, m_ETType;
    TProperty m_WindElevation;
    TProperty m_HasTOFF, m_TOFF;
    TProperty m_AC0, m_AC1, m_AC2, m_AC3, m_AS0, m_AS1, m_AS2, m_AF0, m_AF1;
    TProperty m_BC0, m_BC1, m_BC2, m_BC3, m_BS0, m_BS1, m_BS2, m_BF0, m_BF1;
    TProperty m_C0_A, m_C1_A, m_C2_A, m_C3_A, m_T0_A, m_T1_A;
    TProperty m_C0_B, m_C1_B, m_C2_B, m_C3_B, m_T0_B, m_T1_B;
    TDefaultProperty m_DeviceID, m_TargetRegister, m_ValueType, m_MSW, m_RegisterType, m_ExtendedWrite;
    TDefaultProperty m_LocalBaseRegister, m_NumRegisters, m_MBDeviceType, m_COMPort, m_IPAddress;
    TDefaultProperty m_EnableLAN, m_Timeout, m_Retries;
    TProperty m_PathURL, m_DevicePort, m_IPPort, m_UserName, m_Password;
    TProperty m_FreqInputUnits, m_TempCompensation, m_BPCompensation, m_CalibrationUnits;
    TProperty m_A, m_C, m_C0, m_C1, m_C2, m_C3, m_C4, m_C5, m_S0, m_PressureScale;

    std::vector<TInput*> m_Inputs;    // owned
    std::vector<TOutput*> m_Outputs;  // owned
    std::vector<HANDLE> m_References;  // events of measurements waiting for this one
    CSchedule* m_pSchedule = nullptr;  // while recording runs; the engine owns it

    // Run times (m_semTimes).
    TTime m_tmLastExecute;
    TTime m_tmRunStart;
    TTime m_tmNextRun;
    std::atomic<bool> m_bExecuting{false};
    // The clock-change event of a sampling run: registered at its first wait for a sample and
    // kept to the run's end, so that a run of many samples registers once (a registration
    // writes the station's notification table).
    std::unique_ptr<TRTCChange> m_pSampleClockChange;

    TSemaphore m_semExecute;
    TSemaphore m_semSchedule;
    TSemaphore m_semTimes;

    // Sampling state of the types that sample over a period (m_semTimes).
    TTime m_tmLastSample;
    TTime m_tmSample;
    TTime m_tmNextSample;
    TTime m_tmPeriodEnd;
    int m_nExpectedSamples = 0;
    int m_nSamples = 0;
    int m_nIterations = 0;
    // Period state of the vector average and of the evapotranspiration (typemath.h).
    TVectorSums m_VectorSums;
    TETState m_ETState;
    // The evapotranspiration period (evapotranspiration.cpp): a new one (sums, count and passes
    // cleared); its state into the state file, line 1 the run's time, through the one atomic
    // replace; the file's state taken back when it belongs to the run in progress. The file is
    // "\Flash Disk\" + MeasName + ".dat"; a name that is no safe file name keeps no file.
    void ResetETData();
    void SaveETData(TTime time);
    void RestoreETData();

    std::atomic<bool> m_bFirstRun{true};
    // The running sums of an Average period's good samples, and its results so far (kept across
    // runs, so that a resumed period goes on from them).
    double m_dSum = 0.0;
    double m_dSumSquares = 0.0;
    std::vector<CSensorData> m_PeriodResults;

    static const wchar_t* const m_szTypes[11];
    // The measurement whose schedule and log record new ones take; none when out of range.
    static int idxDefaultMeasurement;

protected:
    // The operations of the types that average, accumulate, take one reading or hand the work
    // to a Basic function (averaging.cpp); TMeasurement::Execute runs them.
    void ExecuteInstantaneous(TTime time, bool live, bool simulated);
    void ExecuteAverage(TTime time, bool live, bool simulated);
    void ExecuteAccumulate(TTime time, bool live, bool simulated);
    void ExecuteBasic(TTime time, bool live, bool simulated);
    // False, with an error, when the type's lists of inputs or outputs are short.
    bool HasInputsAndOutputs(int inputs, int outputs);
    // The first time on the sampling grid (Time + k x SampleInterval) after now.
    TTime NextSampleBoundary(const TTime& now);
    // One pass of a sampling loop: the iteration counted and input 0 read for the sample time.
    CSensorData TakeSample(const TTime& sampleTime, bool live, bool simulated);
    // The end of a pass: the next sample becomes the current one and the waiting measurements
    // hear of it, under the schedule lock.
    void StepToNextSample();
    friend struct TMeasurementOperations;

    // Writing to a Modbus device and sending the station time (mboutput.cpp).
    TMBClient* LoadMBClient();
    void UnloadMBClient();
    void ExecuteMBOut(TTime time, bool live, bool simulated);
    void ExecuteSendTime(TTime time, bool live, bool simulated);
    TMBClient* m_pMBClient = nullptr;        // a serial port's master, borrowed for one run
    TMBSerialPort* m_pMBSerialPort = nullptr; // the port it is borrowed from
    TMBTcpClient* m_pMBTcpClient = nullptr;  // owned, made on the first TCP run
    friend struct TMBOutOperations;

private:
    struct TScheduleSpans;
    TScheduleSpans GetScheduleSpans();
    TTime SampleTime(int output, bool next);
    void AddProperties(const CString& type);
    static DWORD AsyncExecuteThreadProc(LPVOID param);
};

// Every measurement of the station, in setup order.
extern ENGINE_API std::vector<TMeasurement*> Measurements;
