// CEngine: the measurement engine's one manager object, the global Engine. It holds the hooks
// through which the engine reaches the Basic language; Basic fills them while it starts and
// every one stays null until then, so each caller tests its hook before calling it.
//
// The library's path and version functions are here too, for the main program's module table.
#pragma once
#include "engine_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class CSensorData;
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
public:
    CEngine();
    virtual ~CEngine();
    CEngine(const CEngine&) = delete;
    CEngine& operator=(const CEngine&) = delete;

    // Every hook back to null (Basic stopping, tests).
    void ClearHooks();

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
};

extern ENGINE_API CEngine Engine;

extern "C" {
// The library file's full path and its version text.
ENGINE_API LPCTSTR GetEnginePath();
ENGINE_API LPCTSTR GetEngineVersion();
}
