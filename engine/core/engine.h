// CEngine: the measurement engine's one manager object, the global Engine. It owns recording:
// a four-state machine whose start and stop sequences bring every measurement, its schedule
// thread and the engine's partners up and down in a fixed order, and three events through which
// other libraries learn that recording runs, that it stopped and that the program is exiting:
//   m_hRunningEvent  signalled exactly while recording runs (set last in a start, reset first
//                    in a stop)
//   m_hStopEvent     signalled while recording is stopped or stopping; schedule threads and
//                    runs end when it is set
//   m_hExitEvent     set once, by OnAppExit
// Recording starts and stops only through Start and Stop, in the caller or on a short-lived
// thread of its own.
//
// It also holds the hooks through which the engine reaches the Basic language; Basic fills them
// while it starts and every one stays null until then, so each caller tests its hook first.
//
// The library's path and version functions are here too, for the main program's module table.
#pragma once
#include <atomic>
#include <vector>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "engine/core/propertyproviders.h"
#include "engine_api.h"
#include "platform/kernel/handles.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"
#include "setup/samplecache.h"

class CSchedule;
class CSensorData;
class CXMLSetup;
class TMeasurement;

// The hook types, by the Basic functions installed in them.
using TEngineEventHook = void (*)();
using TEngineListHook = void (*)(TStringArray& names);
using TEngineCallIOHook = void (*)(unsigned long& error, CString name, CSensorData& in, CSensorData& out);
using TEngineCallMeasHook = void (*)(unsigned long& error, CString name, TMeasurement& measurement);
using TEngineCallOutputHook = void (*)(unsigned long& error, CString name, CSensorData& reading);
using TEngineGetIOListsHook = bool (*)(CString name, TStringArray& inputs, TStringArray& outputs);
using TEngineCheckProgramsHook = void (*)();
using TEngineErrorStringHook = CString (*)(unsigned long error);

class ENGINE_API CEngine {
    // The owners of the three events; the public handles below are their values.
    platform::UniqueHandle m_RunningEvent, m_StopEvent, m_ExitEvent;

public:
    enum ERecordingState : int {
        eStopped = 0,
        eStarting = 1,
        eRunning = 2,
        eStopping = 3,
    };

    CEngine();
    virtual ~CEngine();
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    // Start-up of the main program: hands the recording functions below to the Modbus manager,
    // whose reserved registers start, stop and report recording through them.
    bool OnAppInit();
    // Waits (at most 60 s) for a start or stop in progress, stops recording, then sets the exit
    // event.
    void OnAppExit();

    // Start only from stopped, Stop only from running; otherwise nothing happens.
    void Start(bool asynchronous);
    void Stop(bool asynchronous);
    ERecordingState GetRecState();

    // The current data, one line per reading ("MM/DD/YYYY,HH:MM:SS,name,value,units,quality"):
    // of every output that is part of the current data, and of every input.
    CString GetCurData();
    CString GetSensorsData();
    // Starting or running.
    bool IsRunning();
    TTime GetLastRunTime() const { return m_tLastRunTime; }
    // Since the latest start while starting or running; 0 otherwise.
    TTimeSpan GetRunningTime();

    // A schedule for a measurement, kept until recording stops; its thread starts with the
    // others at the end of the start. Only measurements call these, while recording starts.
    CSchedule* AddSchedule(const CString& time, const CString& interval, TMeasurement& measurement);
    CSchedule* AddSchedule(const CString& time, const CString& interval, const CString& add, const CString& subtract,
                           TMeasurement& measurement);
    CSchedule* AddSchedule(TTimeSpan time, TTimeSpan interval, TMeasurement& measurement);
    CSchedule* AddSchedule(TTimeSpan time, TTimeSpan interval, TTimeSpan add, TTimeSpan subtract,
                           TMeasurement& measurement);

    // Every hook back to null (Basic stopping, tests).
    void ClearHooks();
    // Waits at most ms until recording has come to rest; true when it is stopped then.
    bool WaitForStopped(DWORD ms);

    // ---- the "Engine" section of the setup file: measurements, muxes, log records ----
    // Deletes every measurement, mux and log record; recording that uses them is stopped first.
    bool InitSetup();
    // The section's children in any order (the framework has read its start tag); unknown ones
    // are reported and skipped. Then every input's calibration is restored.
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);
    void AfterReadSetup();
    void BeforeWriteSetup();
    CString GetSetupTag() const { return L"Engine"; }

    // ---- calibration store ----
    void RestoreCalibrationData();
    // Deletes the stored calibrations that no input names in its CalID.
    void DeleteUnusedCalibrationData();

    HANDLE m_hRunningEvent;  // manual reset, not signalled at first
    HANDLE m_hStopEvent;     // manual reset, signalled at first
    HANDLE m_hExitEvent;     // manual reset, not signalled at first
    TSampleCache m_SampleCache;

    // The hook table, in its fixed order. Read and set directly by Basic and the engine.
    TEngineEventHook m_lpfnOnEngineStart = nullptr;
    TEngineEventHook m_lpfnOnEngineStop = nullptr;
    TEngineListHook m_lpfnGetInputList = nullptr;
    TEngineListHook m_lpfnGetMeasList = nullptr;
    TEngineListHook m_lpfnGetProcList = nullptr;
    TEngineListHook m_lpfnGetOutputList = nullptr;
    TEngineCallIOHook m_lpfnCallInput = nullptr;
    TEngineCallMeasHook m_lpfnCallMeas = nullptr;
    TEngineCallIOHook m_lpfnCallProc = nullptr;
    TEngineCallOutputHook m_lpfnCallOutput = nullptr;
    TEngineGetIOListsHook m_lpfnGetIOLists = nullptr;
    TEngineCheckProgramsHook m_lpfnCheckPrograms = nullptr;
    TEngineErrorStringHook m_lpfnGetErrorString = nullptr;

    TTime m_tLastRunTime;  // construction, then the beginning of the latest start

    // The property paths "M<m>...".
    TMeasurementPropertyProvider m_PropertyProvider;

protected:
    void StartRecording();
    void StopRecording();

private:
    static DWORD RecordingThreadProc(LPVOID param);
    // Moves the state on under m_csRecState; the settled event follows it.
    void SetRecState(ERecordingState state);
    bool BeginTransition(ERecordingState from, ERecordingState to);
    // Start and Stop: from one state to the next, the sequence in the caller or on a thread.
    void Change(ERecordingState from, ERecordingState to, bool asynchronous);
    // Under the setup's write lock, before the measurements go: recording that has taken them
    // is brought to a stop; a start that has not yet waits for the lock and takes the new ones.
    void StopForNewSetup();

    ERecordingState m_eRecState = eStopped;
    TCriticalSection m_csRecState;
    platform::UniqueHandle m_hSettled;  // signalled while stopped or running
    std::atomic<int64_t> m_nStartTicks{0};
    std::vector<CSchedule*> m_Schedules;  // owned, while recording runs
    // A start has built its schedules from the measurements; false again once stopped.
    std::atomic<bool> m_bMeasurementsTaken{false};
};

extern ENGINE_API CEngine Engine;

// The engine's section as the setup framework calls it (registered by CEngine::OnAppInit).
ENGINE_API bool EngineInitSetup();
ENGINE_API bool EngineReadSetup(CXMLSetup& xml);
ENGINE_API bool EngineWriteSetup(CXMLSetup& xml);
ENGINE_API void EngineAfterReadSetup();
ENGINE_API void EngineBeforeWriteSetup();

// Set by the station protocol library when it loads; null until then, so callers test them.
// A tag of this or another station: reading, port, path, tag name, IP port, user, password.
using TGetTagFunc = bool (*)(CSensorData& reading, int port, CString path, CString tag, int ipPort, CString user,
                             CString password);
// The station time sent to another station: port, address, IP port, user, password.
using TSendTimeFunc = bool (*)(int port, CString address, int ipPort, CString user, CString password);
extern ENGINE_API TGetTagFunc g_lpfnGetTag;
extern ENGINE_API TSendTimeFunc g_lpfnSendTime;

extern "C" {
// The library file's full path and its version text.
ENGINE_API LPCTSTR GetEnginePath();
ENGINE_API LPCTSTR GetEngineVersion();
// Recording of the global Engine, for the Modbus manager.
ENGINE_API bool IsRecording();
ENGINE_API void StartRecording(bool asynchronous);
ENGINE_API void StopRecording(bool asynchronous);
}
// The engine's current-data texts, for the Modbus manager.
ENGINE_API CString GetCurData();
ENGINE_API CString GetSensorsData();
