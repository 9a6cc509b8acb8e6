// The Basic manager: loads, runs, reloads and stops the station's Basic programs and keeps the
// "BasicMgr" section. One manager mutex serialises loading, running and stopping: engine start
// (its start thread), list requests (menu threads) and start-up and shut-down all come here.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/services/module.h"
#include "base/services/report.h"
#include "basic/backend/runtime.h"
#include "basic/contract/program.h"
#include "basic/frontend/compiler.h"
#include "basic/frontend/lexer.h"
#include "basic/host/basic.h"
#include "basic/host/internal/manager.h"
#include "platform/files/atomicfile.h"
#include "platform/files/fileapi.h"
#include "platform/files/module.h"
#include "platform/kernel/clock.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "setup/xmlsetup.h"

namespace {

// FindFirstFile returns bare file names, so this folder is put in front of each name to build the
// path the lexer loads.
const wchar_t kSourceFolder[] = L"\\Flash Disk\\";
const wchar_t kSourcePattern[] = L"\\Flash Disk\\*.bas";
const wchar_t kNone[] = L"<None>";

// Joins the two halves into one 64-bit count, so a source's time can be compared with a single !=
// .
uint64_t FileTime64(const FILETIME& t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

struct SourceFile {
    CString name;
    FILETIME written;
};

// Every "*.bas" of the folder, sorted by name without regard to case so that the compile order
// does not hang on the directory's.
std::vector<SourceFile> ListSources() {
    std::vector<SourceFile> files;
    WIN32_FIND_DATA data{};
    HANDLE find = FindFirstFile(kSourcePattern, &data);
    // When no file matches, or the folder cannot be searched, the list is empty.
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        files.push_back({CString(data.cFileName), data.ftLastWriteTime});
    } while (FindNextFile(find, &data));
    FindClose(find);
    // A stable sort keeps the directory order for names that are equal apart from case, such as
    // "A.bas" and "a.bas".
    std::stable_sort(files.begin(), files.end(),
                     [](const SourceFile& a, const SourceFile& b) { return a.name.CompareNoCase(b.name) < 0; });
    return files;
}

// A dot counts only after the last backslash, so "\Flash Disk\Pump.bas" gives "\Flash
// Disk\Pump.lst" and "\Dir.x\prog" gives "\Dir.x\prog.lst".
CString ListingPath(const CString& sourcePath) {
    const int dot = sourcePath.ReverseFind(L'.');
    const int slash = sourcePath.ReverseFind(L'\\');
    return (dot > slash ? sourcePath.Left(dot) : sourcePath) + L".lst";
}

// Takes every public routine of the failed program out of the tables: the symbols and their
// clones keep their numbers but lead nowhere, so nothing runs its half-built code.
void WithdrawProgram(TBasicRuntime& runtime, const TBasicProgram* program) {
    // Only symbols of the given program are touched; each one cleared counts as a link change.
    auto withdraw = [program](TSymbol* s) {
        if (!s || s->m_pProgram != program) return;
        s->m_pProgram = nullptr;
        s->m_nEntry = -1;
        s->m_pPending.reset();
        NoteBasicLinkChange();
    };
    for (TSymbolMap* map : {&runtime.m_Functions, &runtime.m_Subs})
        for (const auto& e : *map) withdraw(e.value.get());
    for (TBasicValue* array : {&runtime.m_FunctionArray, &runtime.m_SubArray}) {
        // An array that was never set up counts as empty, and any element that is not a TSymbol
        // casts to null, which the lambda skips.
        const int n = array->GetArray() ? array->GetArray()->GetCount() : 0;
        for (int i = 0; i < n; ++i) withdraw(dynamic_cast<TSymbol*>(array->Element(i)->GetObject()));
    }
}

}  // namespace

// The names are listed in index order 0 to 7, the same indexes the BASIC_FORMATTER lines pass, so
// each getter and setter reaches its own property.
TBasicMgr::TBasicMgr() {
    const wchar_t* names[] = {L"GoesSelfTimedFunction", L"GoesRandomFunction", L"GPRSSelfTimedFunction",
                              L"GPRSAlarmFunction",     L"LANSelfTimedFunction", L"LANAlarmFunction",
                              L"IridiumSelfTimedFunction", L"IridiumAlarmFunction"};
    for (int i = 0; i < kFormatters; ++i) {
        m_Formatters[i].SetName(names[i]);
        // Each formatter starts as "<None>" and is added to m_Properties, which ReadSetup fills
        // from the "Settings" tag.
        m_Formatters[i] = kNone;
        m_Properties.Add(m_Formatters[i]);
    }
    m_RunAlways.SetName(L"RunAlways");
    m_RunAlways = true;
}

TBasicMgr::~TBasicMgr() = default;

TBasicMgr& TBasicMgr::Get() { return BasicMgr; }

// Checks only that at least one "*.bas" exists, without reading or compiling it.
bool TBasicMgr::NoPrograms() {
    WIN32_FIND_DATA data{};
    HANDLE find = FindFirstFile(kSourcePattern, &data);
    if (find == INVALID_HANDLE_VALUE) return true;
    FindClose(find);
    return false;
}

// Returns true while the programs are not ready, so a load that failed is tried again on every
// check.
bool TBasicMgr::HasSourceChanged() {
    if (!m_bReady.load()) return true;
    const std::vector<SourceFile> files = ListSources();
    m_Runtime.m_ModulesLock.LockRead();
    bool changed = m_Runtime.m_Modules.GetCount() == 0;
    if (!changed) {
        for (const SourceFile& f : files) {
            const TBasicProgram* program = m_Runtime.m_Modules.Lookup(f.name);
            // A file with no loaded module, or with a write time that differs from the stored one,
            // counts as a change.
            if (!program || FileTime64(program->m_SourceTime) != FileTime64(f.written)) {
                changed = true;
                break;
            }
        }
    }
    // The count check finds deleted files: with modules A and B loaded and only A.bas left, the
    // loop sees no change but 1 != 2 does.
    if (!changed && static_cast<int>(files.size()) != m_Runtime.m_Modules.GetCount()) changed = true;
    m_Runtime.m_ModulesLock.UnLockRead();
    return changed;
}

// Each reload runs in this order under the manager mutex: stop, clear, load, run.
void TBasicMgr::CheckPrograms() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // A stop that did not finish is tried again here even when no source changed.
    if (!m_bStopPending && !HasSourceChanged()) return;
    Report.Status(L"Reloading Basic Programs");
    if (m_Runtime.IsRunning() || m_bStopPending) {
        // If the programs will not stop, nothing is cleared; m_bStopPending stays set, so the next
        // call tries the stop again.
        if (!StopLocked()) return;
    }
    m_Runtime.Clear();
    // When the load fails, m_bReady is false and RunLocked returns without running anything.
    m_bReady = LoadPrograms();
    RunLocked();
}

// Holds the modules write lock for the whole load, so readers never see a half-filled module
// table.
bool TBasicMgr::LoadPrograms() {
    const std::vector<SourceFile> files = ListSources();
    m_Runtime.m_ModulesLock.LockWrite(INFINITE);
    m_dwCompileTime = 0;
    m_Runtime.m_strLastCompileError.Empty();
    bool result = false;
    bool failed = false;
    // An empty folder leaves result false, so the programs do not count as ready.
    for (const SourceFile& f : files) {
        const CString path = CString(kSourceFolder) + f.name;
        auto lexer = std::make_unique<TBasicLexer>();
        auto program = std::make_unique<TBasicProgram>(f.name, &m_Runtime);
        if (!lexer->Load(path)) {
            // Counted as present, so the next check tries it again; the others still load.
            Report.Warning(L"Basic program %s could not be read and is skipped", path);
            continue;
        }
        // The modules lock is held: the compiler does not take it.
        TBasicCompiler compiler(&m_Runtime, lexer.get(), program.get());
        const DWORD start = GetTickCount();
        const bool compiled = compiler.CompileModule();
        // The tick counts are unsigned, so the difference stays correct when the counter wraps
        // between the two reads.
        m_dwCompileTime += GetTickCount() - start;
        if (!compiled) {
            // The unique_ptr frees the program when this loop pass ends, so its symbols are first
            // pointed away from it; any files after the failed one are not loaded.
            WithdrawProgram(m_Runtime, program.get());
            failed = true;
            break;
        }
        if (Station.DebugMode) {
            const std::string text = program->ListingText(lexer.get());
            const CString listing = ListingPath(path);
            if (!ReplaceBoardFile(listing, text.data(), text.size()))
                Report.Warning(L"Basic listing %s could not be written", listing);
        }
        // HasSourceChanged compares the stored time with the file's.
        program->m_SourceTime = f.written;
        // A second module of the same name (the folder's names differ only in case) is not added.
        if (!m_Runtime.m_Modules.Lookup(f.name)) {
            m_Runtime.m_Modules.Add(f.name, std::move(program));
        } else {
            // The duplicate is withdrawn for the same reason as a failed program: its unique_ptr
            // frees it when this pass ends.
            WithdrawProgram(m_Runtime, program.get());
        }
        result = true;
    }
    m_Runtime.m_ModulesLock.UnLockWrite();
    // True only when at least one program was added or withdrawn as a duplicate and no compile
    // failed.
    return result && !failed;
}

void TBasicMgr::RunLocked() {
    // Does nothing before a successful load, while programs still run, or while a stop is
    // unfinished.
    if (!m_bReady.load() || m_Runtime.IsRunning() || m_bStopPending) return;
    m_Runtime.PrepareRun();
    m_dwRunTime = 0;
    const DWORD start = GetTickCount();
    m_Runtime.RunAll();
    m_dwRunTime = GetTickCount() - start;
    // Also when a module's code failed: the programs count as running.
    InstallFormatHooks();
    Report.Debug(L"Basic Compile time (ms) %d, Run time (ms) %d", static_cast<int>(m_dwCompileTime),
                 static_cast<int>(m_dwRunTime));
}

void TBasicMgr::Run() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    RunLocked();
}

// The format hooks are removed before the programs are stopped.
bool TBasicMgr::StopLocked() {
    RemoveFormatHooks();
    const bool stopped = m_Runtime.StopAll();
    m_bStopPending = !stopped;
    if (!stopped) Report.Warning(L"Basic programs did not stop; they stay loaded until they do");
    std::vector<std::unique_ptr<TBasicWebServerBase>> servers;
    {
        TCriticalLock lock(m_Runtime.m_CallLock);
        // The servers are moved out while the call lock is held and are destroyed after it is
        // released.
        servers.swap(m_WebServers);
    }
    if (!servers.empty()) {
        Report.Status(L"Basic is now stopping all Web Servers");
        servers.clear();
    }
    return stopped;
}

void TBasicMgr::Stop() {
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    // When nothing is running and no stop is pending, there is nothing to stop.
    if (m_Runtime.IsRunning() || m_bStopPending) StopLocked();
}

CString TBasicMgr::GetStatus() {
    const wchar_t* state = L"Stopped";
    // IsStopping counts only while the run-time still reports running; otherwise the state is
    // "Stopped".
    if (m_Runtime.IsRunning()) state = m_Runtime.IsStopping() ? L"Stopping" : L"Running";
    CString text;
    text.Format(L"Basic Status: [%s]\r\n%s\r\n", state, m_Runtime.GetStatus());
    return text;
}

// Turns the GOES hooks off and leaves them off; every formatter goes back to "<None>".
bool TBasicMgr::InitSetup() {
    SetGoesHooks(false);
    std::lock_guard<std::mutex> lock(m_SetupMutex);
    for (TProperty& p : m_Formatters) p = kNone;
    return true;
}

bool TBasicMgr::ReadSetup(CXMLSetup& xml) {
    SetGoesHooks(false);
    CXMLToken token;
    xml.ReadNextToken(token);
    // Reads start tags until another kind of token comes; only "Settings" is read into the
    // properties, and any other start tag is passed over.
    while (token.GetKind() == CXMLToken::tokStartTag) {
        if (token.m_strText == L"Settings") {
            std::lock_guard<std::mutex> lock(m_SetupMutex);
            m_Properties.ReadSetup(xml);
        }
        xml.ReadNextToken(token);
    }
    // The GOES hooks come back only when the programs are running.
    if (m_Runtime.IsRunning()) SetGoesHooks(true);
    return true;
}

// Writes the section as <BasicMgr><Settings .../></BasicMgr>, with each formatter as an attribute
// of Settings.
bool TBasicMgr::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<BasicMgr>");
    xml.WriteStartTag(L"<Settings");
    {
        // In the order of the table, not the list's.
        std::lock_guard<std::mutex> lock(m_SetupMutex);
        m_Properties.ClearSetupChanged();
        for (TProperty& p : m_Formatters) xml.WriteProperty(&p);
    }
    xml.WriteEndTag(L"/>");
    xml.WriteEndTag(L"</BasicMgr>");
    return true;
}

CString TBasicMgr::GetFormatter(int which) {
    std::lock_guard<std::mutex> lock(m_SetupMutex);
    // Reads the name under the setup mutex, which ReadSetup, WriteSetup and SetFormatter also
    // take.
    return m_Formatters[which].AsCString();
}

void TBasicMgr::SetFormatter(int which, const CString& name) {
    // The transmitter's hooks exist only while a GOES formatter is named.
    const bool goes = which == kGoesSelfTimed || which == kGoesRandom;
    if (goes) SetGoesHooks(false);
    {
        std::lock_guard<std::mutex> lock(m_SetupMutex);
        m_Formatters[which] = name;
    }
    if (goes && m_Runtime.IsRunning()) SetGoesHooks(true);
}

// ---- TBasic ----

namespace {
// Setup.AddHandler takes plain functions, so these pass each call on to the global Basic.
TBasicMgr& Mgr() { return TBasicMgr::Get(); }
bool InitThunk() { return Basic.InitSetup(); }
bool ReadThunk(CXMLSetup& xml) { return Basic.ReadSetup(xml); }
bool WriteThunk(CXMLSetup& xml) { return Basic.WriteSetup(xml); }
}  // namespace

TBasicRuntime& TBasic::GetRuntime() { return Mgr().m_Runtime; }
CString TBasic::GetSetupTag() { return L"BasicMgr"; }

void TBasic::OnAppInit() {
    // The engine hooks are installed before any program loads, and the setup handler is added
    // last.
    InstallEngineHooks();
    Report.Status(L"Starting Basic in Run Always mode");
    Mgr().CheckPrograms();
    // After a successful CheckPrograms the programs are already running, so this Run returns at
    // once.
    Mgr().Run();
    Setup.AddHandler(&InitThunk, &ReadThunk, &WriteThunk, GetSetupTag());
}

void TBasic::OnAppExit() {
    Report.Status(L"Stopping a Run Always mode Basic Program");
    // The programs are stopped before the engine's hooks are cleared.
    Mgr().Stop();
    ClearEngineHooks();
}

void TBasic::OnEngineStart() {
    // Changed sources are reloaded before the Start_Recording subs run.
    Mgr().CheckPrograms();
    Mgr().m_Runtime.StartRecording();
}

void TBasic::OnEngineStop() { Mgr().m_Runtime.StopRecording(); }

void TBasic::RunBasic() {
    Mgr().CheckPrograms();
    Mgr().Run();
}

void TBasic::StopBasic() { Mgr().Stop(); }
void TBasic::CheckPrograms() { Mgr().CheckPrograms(); }
bool TBasic::HasSourceChanged() { return Mgr().HasSourceChanged(); }
bool TBasic::IsRunning() { return Mgr().m_Runtime.IsRunning(); }
bool TBasic::IsReadyToRun() { return Mgr().m_bReady.load(); }
bool TBasic::NoPrograms() { return Mgr().NoPrograms(); }
CString TBasic::GetLastCompilerError() {
    // LoadPrograms writes this text under the write lock, so it is copied here under the read
    // lock.
    Mgr().m_Runtime.m_ModulesLock.LockRead();
    const CString text = Mgr().m_Runtime.m_strLastCompileError;
    Mgr().m_Runtime.m_ModulesLock.UnLockRead();
    return text;
}
CString TBasic::GetStatus() { return Mgr().GetStatus(); }

bool TBasic::InitSetup() { return Mgr().InitSetup(); }

bool TBasic::ReadSetup(CXMLSetup& xml) {
    const bool ok = Mgr().ReadSetup(xml);
    if (!ok) Report.Warning(L"Error interpreting Basic configuration from setup.");
    return ok;
}

bool TBasic::WriteSetup(CXMLSetup& xml) {
    const bool ok = Mgr().WriteSetup(xml);
    if (!ok) Report.Warning(L"Error writing Basic configuration to setup.");
    return ok;
}

// Each line defines the getter and setter of one formatter, by its index into the manager's table.
#define BASIC_FORMATTER(Name, index)                                              \
    CString TBasic::Get##Name() { return Mgr().GetFormatter(index); }             \
    void TBasic::Set##Name(const CString& name) { Mgr().SetFormatter(index, name); }
BASIC_FORMATTER(GoesSelfTimedFunction, 0)
BASIC_FORMATTER(GoesRandomFunction, 1)
BASIC_FORMATTER(GPRSSelfTimedFunction, 2)
BASIC_FORMATTER(GPRSAlarmFunction, 3)
BASIC_FORMATTER(LANSelfTimedFunction, 4)
BASIC_FORMATTER(LANAlarmFunction, 5)
BASIC_FORMATTER(IridiumSelfTimedFunction, 6)
BASIC_FORMATTER(IridiumAlarmFunction, 7)
#undef BASIC_FORMATTER

// ---- C exports ----

extern "C" {
void AppInit() { Basic.OnAppInit(); }
void AppExit() { Basic.OnAppExit(); }
void OnEngineStart() { TBasic::OnEngineStart(); }
void OnEngineStop() { TBasic::OnEngineStop(); }
bool InitSetup() { return Basic.InitSetup(); }
bool ReadSetup(CXMLSetup& xml) { return Basic.ReadSetup(xml); }
bool WriteSetup(CXMLSetup& xml) { return Basic.WriteSetup(xml); }
// The same tag TBasic::GetSetupTag returns and AddHandler registers.
LPCTSTR GetSetupTag() { return L"BasicMgr"; }
LPCTSTR GetBasicPath() { return GetModulePath(GetModuleHandle(L"Basic")); }
LPCTSTR GetBasicVersion() { return GetModuleVersion(GetModuleHandle(L"Basic")); }
bool IsMainMenu() { return false; }
LPCTSTR GetMenuEntry() { return L"Edit Basic (*)"; }
// Returns true whether or not a display is given; a null display is only reported.
bool DisplayProc(void* display) {
    if (!display) {
        Report.Warning(L"Basic display procedure recieved NULL display pointer.");
        return true;
    }
    return true;
}
}
