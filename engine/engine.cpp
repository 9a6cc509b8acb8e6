/*
 * Constructs and destroys the engine object, and puts its Basic hooks back to null. Also exports
 * the library's path and version.
 */
#include "engine/engine.h"

#include "base/module.h"
#include "platform/files/module.h"

CEngine::CEngine() = default;

CEngine::~CEngine() = default;

void CEngine::ClearHooks() {
    m_lpfnOnEngineStart = nullptr;
    m_lpfnOnEngineStop = nullptr;
    m_lpfnGetInputList = nullptr;
    m_lpfnGetMeasList = nullptr;
    m_lpfnGetProcList = nullptr;
    m_lpfnGetOutputList = nullptr;
    m_lpfnCallInput = nullptr;
    m_lpfnCallMeas = nullptr;
    m_lpfnCallProc = nullptr;
    m_lpfnCallOutput = nullptr;
    m_lpfnGetIOLists = nullptr;
    m_lpfnCheckPrograms = nullptr;
    m_lpfnGetErrorString = nullptr;
}

extern "C" {

// Both find the library by the module name "Engine".
LPCTSTR GetEnginePath() { return GetModulePath(GetModuleHandle(L"Engine")); }
LPCTSTR GetEngineVersion() { return GetModuleVersion(GetModuleHandle(L"Engine")); }

}  // extern "C"
