// TBasicMgr: the manager behind TBasic, one for the library's life, and the engine hooks.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "basic_api.h"
#include "basic/backend/runtime.h"
#include "platform/kernel/types.h"
#include "setup/property.h"

class CXMLSetup;

// What the manager knows of a running web server of a program: deleting it stops it.
class TBasicWebServerBase {
public:
    virtual ~TBasicWebServerBase() = default;
};

class BASIC_API TBasicMgr {
public:
    static constexpr int kFormatters = 8;
    // The GOES formatters among them.
    static constexpr int kGoesSelfTimed = 0;
    static constexpr int kGoesRandom = 1;

    static TBasicMgr& Get();
    virtual ~TBasicMgr();

    bool NoPrograms();
    bool HasSourceChanged();
    void CheckPrograms();
    void Run();
    void Stop();
    CString GetStatus();

    bool InitSetup();
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);
    CString GetFormatter(int which);
    void SetFormatter(int which, const CString& name);

    // Rewrites the message with the formatter the setup names for the medium ("CORVANE" is
    // "GOES") and the type: false when the programs are not ready or none is named (result
    // untouched); otherwise result tells whether the formatter ran, whose result replaced the
    // message. Its parameters are second, then first.
    bool FormatMessage(bool& result, const CString& medium, const CString& type, TData& message, int first,
                       int second);
    // The first satellite transmitter's self-timed and random hooks: set when install is true
    // and its formatter is named, else null. Nothing without a transmitter.
    void SetGoesHooks(bool install);
    // g_PerformBasicFormat and the GOES hooks, while the programs run.
    void InstallFormatHooks();
    void RemoveFormatHooks();

    TBasicRuntime m_Runtime;
    DWORD m_dwCompileTime = 0;
    DWORD m_dwRunTime = 0;
    // The web servers programs started; deleting one stops it.
    std::vector<std::unique_ptr<TBasicWebServerBase>> m_WebServers;
    TPropertyList m_Properties;
    TProperty m_Formatters[kFormatters];
    TProperty m_RunAlways;
    // True when the last load compiled every program.
    std::atomic<bool> m_bReady{false};

    TBasicMgr();

private:
    bool LoadPrograms();
    void RunLocked();
    // False when the calls did not leave in time: the modules stay, the next check tries again.
    bool StopLocked();

    // Load, run and stop; never held while waiting for the engine.
    std::recursive_mutex m_Mutex;
    std::mutex m_SetupMutex;
    // The last stop did not finish: nothing is unloaded or started until one does.
    bool m_bStopPending = false;
};

// Built when the library loads, before Basic.
extern BASIC_API TBasicMgr BasicMgr;

// Writes the thirteen hooks into Engine; clears them.
void InstallEngineHooks();
void ClearEngineHooks();
