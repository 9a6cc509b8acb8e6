// TBasic: the station's entry to Basic, with the one global instance Basic. It loads every
// "\Flash Disk\*.bas" into the one run-time context at start-up and runs them ("Run Always"),
// compiles them again when a source changed, stops them at exit, keeps the setup section
// "BasicMgr" (the names of the telemetry formatters) and hands the engine its thirteen hooks,
// through which the engine finds and calls Basic inputs, processing steps and measurement types
// by the names of public routines.
//
// TBasic holds no data: every member works on the manager, which lives as long as the library.
#pragma once
#include "basic_api.h"
#include "base/values/data.h"
#include "platform/kernel/types.h"
#include "platform/net/net.h"
#include "platform/text/strings.h"

class CXMLSetup;
class CSensorData;
class TMeasurement;
class TBasicRuntime;

class BASIC_API TBasic {
public:
    TBasic& operator=(const TBasic&) { return *this; }

    static CString GetSetupTag();
    // Start-up (after the engine, before the setup is read) and shut-down (after the engine).
    void OnAppInit();
    void OnAppExit();
    // Engine start and stop: reload changed sources, then the Start_Recording subs; the
    // Stop_Recording subs (the programs keep running).
    static void OnEngineStart();
    static void OnEngineStop();
    void RunBasic();
    void StopBasic();
    // Reloads and restarts the programs when a source changed.
    static void CheckPrograms();
    bool HasSourceChanged();
    bool IsRunning();
    bool IsReadyToRun();
    bool NoPrograms();
    CString GetLastCompilerError();
    CString GetStatus();

    // The "BasicMgr" section.
    bool InitSetup();
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);

    // "<None>", then the names (after the prefix, as stored) of the public functions RANDOM_,
    // SELFTIMED_ or ALARM_ that take at most two arguments.
    static void GetRandomFunctionList(TStringArray& names);
    static void GetSelfTimedFunctionList(TStringArray& names);
    static void GetAlarmFunctionList(TStringArray& names);

    CString GetGoesSelfTimedFunction();
    void SetGoesSelfTimedFunction(const CString& name);
    CString GetGoesRandomFunction();
    void SetGoesRandomFunction(const CString& name);
    CString GetGPRSSelfTimedFunction();
    void SetGPRSSelfTimedFunction(const CString& name);
    CString GetGPRSAlarmFunction();
    void SetGPRSAlarmFunction(const CString& name);
    CString GetLANSelfTimedFunction();
    void SetLANSelfTimedFunction(const CString& name);
    CString GetLANAlarmFunction();
    void SetLANAlarmFunction(const CString& name);
    CString GetIridiumSelfTimedFunction();
    void SetIridiumSelfTimedFunction(const CString& name);
    CString GetIridiumAlarmFunction();
    void SetIridiumAlarmFunction(const CString& name);

    // ---- the engine's blocks ----
    // Names of public FUNCTIONs INPUT_x and PROC_x of one parameter, SUBs MEAS_x without and
    // OUTPUT_x with one: x in lower case with its first letter in upper case, appended.
    static void GetInputList(TStringArray& names);
    static void GetMeasList(TStringArray& names);
    static void GetProcList(TStringArray& names);
    static void GetOutputList(TStringArray& names);
    static void CallInput(unsigned long& error, CString name, CSensorData& in, CSensorData& out);
    static void CallProc(unsigned long& error, CString name, CSensorData& in, CSensorData& out);
    static void CallOutput(unsigned long& error, CString name, CSensorData& reading);
    static void CallMeas(unsigned long& error, CString name, TMeasurement& measurement);
    // True when a public SUB without parameters starts with MEAS_ + name; the lists stay as
    // they are.
    static bool GetIOLists(CString name, TStringArray& inputs, TStringArray& outputs);
    static CString GetErrorString(unsigned long error);

    // A request of the station's web server: WEB_MANAGER's reply, else the reply of the CGI
    // function the request names; empty when Basic has none (the socket stays open).
    TData HandleWebPage(SOCKET socket, const CString& peer, const TData& method, const CString& path, const TData& request);

    // The programs' run-time context.
    static TBasicRuntime& GetRuntime();

private:
    static void Call(unsigned long& error, const CString& name, CSensorData* in, CSensorData* out);
};

extern BASIC_API TBasic Basic;

extern "C" {
BASIC_API void AppInit();
BASIC_API void AppExit();
BASIC_API void OnEngineStart();
BASIC_API void OnEngineStop();
BASIC_API bool InitSetup();
BASIC_API bool ReadSetup(CXMLSetup& xml);
BASIC_API bool WriteSetup(CXMLSetup& xml);
BASIC_API LPCTSTR GetSetupTag();
BASIC_API LPCTSTR GetBasicPath();
BASIC_API LPCTSTR GetBasicVersion();
BASIC_API bool IsMainMenu();
BASIC_API LPCTSTR GetMenuEntry();
BASIC_API bool DisplayProc(void* display);
}
