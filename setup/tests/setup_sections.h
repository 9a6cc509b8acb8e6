// Sections of a test setup: property containers registered with a TSetup through plain functions.
#pragma once
#include <mutex>
#include <vector>

#include "platform/kernel/clock.h"
#include "setup/property.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

// TSetup with its own steps open to the tests.
class TTestSetup : public TSetup {
public:
    using TSetup::InitSetup;
    using TSetup::Load;
    using TSetup::ReadSetup;
    using TSetup::Save;
    using TSetup::Start;
    using TSetup::Stop;
    using TSetup::ValidateFile;
    using TSetup::WriteSetup;
};

class TEngineSection : public TPropertyContainer {
public:
    // Defaults runs both here and in EngineInit, so each handler start begins from the same
    // values.
    TEngineSection() {
        AddProperty(L"Value", m_Value);
        AddProperty(L"Count", m_Count);
        AddProperty(L"Interval", m_Interval, TProperty::metaTimeSpan);
        Defaults();
    }
    void Defaults() {
        m_Value = L"default";
        m_Count = 0;
        m_Interval = L"00:15:00";
    }
    CString GetSetupTag() override { return L"Engine"; }
    TProperty m_Value, m_Count;
    // A time-span property, registered with metaTimeSpan.
    TDefaultProperty m_Interval;
};

// The lock guards both vectors: Add takes it for calls, and EngineWrite takes it directly for
// saves.
struct TSectionLog {
    std::mutex lock;
    std::vector<std::wstring> calls;
    std::vector<ULONGLONG> saves;  // tick of each write of the engine section
    void Add(const wchar_t* what) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(what);
    }
};

// These are inline variables, so every test that includes this header shares one engine, one log
// and one failure flag.
inline TEngineSection g_Engine;
inline TSectionLog g_Log;
inline bool g_bFailRead = false;

inline bool EngineInit() {
    g_Log.Add(L"init");
    g_Engine.Defaults();
    return true;
}
// The section is read before the flag is checked, so its values load even when the read is made to
// fail.
inline bool EngineRead(CXMLSetup& xml) {
    g_Log.Add(L"read");
    const bool ok = g_Engine.ReadSetup(xml);
    return ok && !g_bFailRead;
}
// The write's tick is recorded before the section is written, and it goes into saves, not into
// calls.
inline bool EngineWrite(CXMLSetup& xml) {
    {
        std::lock_guard<std::mutex> g(g_Log.lock);
        g_Log.saves.push_back(GetTickCount64());
    }
    return g_Engine.WriteSetup(xml);
}
inline void EngineAfterRead() { g_Log.Add(L"after"); }
inline void EngineBeforeWrite() { g_Log.Add(L"before"); }

inline void AddEngine(TSetup& setup) {
    setup.AddHandler(EngineInit, EngineRead, EngineWrite, L"Engine", EngineAfterRead, EngineBeforeWrite);
}
