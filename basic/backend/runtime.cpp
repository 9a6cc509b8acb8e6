/*
 * Implements the runtime that runs Basic programs on the callers' threads. Each call is counted in
 * m_nActiveCalls under m_CallLock. The idle event is set whenever that count is zero, and the
 * abort event is mirrored in m_bAbort. StopAll uses both: it waits for idle, sets abort, and waits
 * again. Abort stays set after StopAll, so EnterRun refuses calls until PrepareRun clears it; a
 * run therefore goes PrepareRun, RunAll, then StopAll. GetStatus reads the run list that Execute
 * keeps through AddRunState and RemoveRunState, together with the task map.
 */
#include "basic/backend/runtime.h"

#include <memory>
#include <vector>

#include "base/net/lanmgr.h"
#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/contract/program.h"
#include "buses/i2c/iomodlist.h"
#include "platform/files/module.h"
#include "platform/kernel/sync.h"

namespace {

// How long StopAll lets running calls end by themselves, then how long after the abort event.
constexpr DWORD kStopGraceMs = 5000;
constexpr DWORD kStopAbortMs = 60000;
// How long the status report waits for the run list and the tasks.
constexpr DWORD kStatusLockMs = 1000;

// Any state other than the three named ones, including the plain running state, reads as
// "running".
const wchar_t* WaitStateText(int state) {
    switch (state) {
    case TBasicRunState::Sleeping: return L"sleeping";
    case TBasicRunState::Waiting: return L"waiting";
    case TBasicRunState::PerformingIO: return L"performing I/O";
    default: return L"running";
    }
}

}  // namespace

// A library built without a module handle has nothing to release.
TBasicLibrary::~TBasicLibrary() {
    if (m_hModule) FreeLibrary(m_hModule);
}

// GetProcAddress takes a narrow export name, hence the ANSI conversion; without a module every
// name gives null.
void* TBasicLibrary::Find(const CString& exportName) const {
    return m_hModule ? GetProcAddress(m_hModule, exportName.ToAnsi().c_str()) : nullptr;
}


// Initial event states: abort clear, idle set because no call is active yet, tasks-empty and
// task-ended clear. The three tables start as empty Arrays so the compiler can add elements to
// them, and the file table exists from the start.
TBasicRuntime::TBasicRuntime()
    : m_hAbortEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hIdleEvent(CreateEvent(nullptr, TRUE, TRUE, nullptr)),
      m_hTasksEmptyEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hTaskEndedEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hLan(LanMgr.CreateHandle(L"Basic")) {
    m_FunctionArray.SetArray();
    m_SubArray.SetArray();
    m_VariableArray.SetArray();
    GetFileTable();
}

// StopAll comes first so that calls have ended, or at least been aborted, before the file table,
// modules and tables they use are deleted; the LAN handle is closed last.
TBasicRuntime::~TBasicRuntime() {
    StopAll();
    {
        std::lock_guard<std::mutex> g(m_FileTableLock);
        m_pFileTable.reset();
    }
    Clear();
    if (m_hLan != INVALID_HANDLE_VALUE) LanMgr.CloseHandle(m_hLan);
}

bool TBasicRuntime::AddModule(TBasicProgram* program) {
    if (!program) return false;
    m_ModulesLock.LockWrite(INFINITE);
    // The lookup and the add happen under one write lock, so two programs with the same module
    // name cannot both be added.
    const bool added = !m_Modules.Lookup(program->m_strModuleName);
    if (added) m_Modules.Add(program->m_strModuleName, std::unique_ptr<TBasicProgram>(program));
    m_ModulesLock.UnLockWrite();
    return added;
}

TBasicProgram* TBasicRuntime::FindModule(const CString& name) {
    m_ModulesLock.LockRead();
    TBasicProgram* p = m_Modules.Lookup(name);
    m_ModulesLock.UnLockRead();
    return p;
}

void TBasicRuntime::Clear() {
    m_TasksLock.LockWrite(INFINITE);
    m_Tasks.RemoveAll();
    // Waiters on the tasks-empty event are released only after the map is really empty.
    SetEvent(m_hTasksEmptyEvent.get());
    m_TasksLock.UnLockWrite();

    m_ModulesLock.LockWrite(INFINITE);
    // The arrays hold clones that point at programs: they go first, the programs last.
    m_FunctionArray.SetArray();
    m_SubArray.SetArray();
    m_VariableArray.SetArray();
    m_Functions.RemoveAll();
    m_Subs.RemoveAll();
    m_Variables.RemoveAll();
    m_Libraries.RemoveAll();
    m_Modules.RemoveAll();
    m_ModulesLock.UnLockWrite();
}

// ---- calls ----

bool TBasicRuntime::EnterRun() {
    // The abort test and the count change share the lock that SetAbort takes. A call is therefore
    // either refused, or counted before abort is set, so StopAll's waits on the idle event cannot
    // miss it. Only the change from 0 to 1 clears the idle event; 1 to 2 leaves it alone.
    TCriticalLock lock(m_CallLock);
    if (IsStopping()) return false;
    if (m_nActiveCalls++ == 0) ResetEvent(m_hIdleEvent.get());
    return true;
}

void TBasicRuntime::LeaveRun() {
    TCriticalLock lock(m_CallLock);
    // Only the change from 1 to 0 sets the idle event, which releases StopAll's waits.
    if (--m_nActiveCalls == 0) SetEvent(m_hIdleEvent.get());
}

int TBasicRuntime::GetActiveCalls() {
    TCriticalLock lock(m_CallLock);
    return m_nActiveCalls;
}

void TBasicRuntime::SetAbort(bool set) {
    // The mirror follows the event under the call lock, so that EnterRun sees both alike.
    // Set before the event: a call that the event wakes from a wait sees the abort at once.
    TCriticalLock lock(m_CallLock);
    if (set) {
        m_bAbort.store(true, std::memory_order_release);
        SetEvent(m_hAbortEvent.get());
    } else {
        ResetEvent(m_hAbortEvent.get());
        m_bAbort.store(false, std::memory_order_release);
    }
}

void TBasicRuntime::AddRunState(TBasicRunState* state) {
    m_RunLock.LockWrite(INFINITE);
    m_RunList.push_back(state);
    m_RunLock.UnLockWrite();
}

void TBasicRuntime::RemoveRunState(TBasicRunState* state) {
    m_RunLock.LockWrite(INFINITE);
    m_RunList.remove(state);
    m_RunLock.UnLockWrite();
}

// The table is made lazily, also after StopAll dropped it. The returned reference keeps it alive
// for a statement still using it after m_pFileTable is reset.
std::shared_ptr<TBasicFileTable> TBasicRuntime::GetFileTable() {
    std::lock_guard<std::mutex> g(m_FileTableLock);
    if (!m_pFileTable) m_pFileTable = std::make_shared<TBasicFileTable>();
    return m_pFileTable;
}

// Clearing abort here is what lets EnterRun admit calls again after a StopAll. The file table is
// remade in case StopAll released it.
void TBasicRuntime::PrepareRun() {
    GetFileTable();
    m_ModulesLock.LockWrite(INFINITE);
    for (const auto& e : m_Modules) {
        e.value->m_nWatchIndex = -1;
        e.value->m_WatchValue.Clear();
    }
    m_ModulesLock.UnLockWrite();
    SetAbort(false);
    m_bAbortFlag.store(false, std::memory_order_relaxed);
}

// m_bRunning becomes true even when a module fails, and only StopAll clears it. Because of the &&
// short-circuit, the Start_Program subs run only when every module's code ended with error 0. For
// example, with three modules and an error in the second, the third module's code and all
// Start_Program subs are skipped.
bool TBasicRuntime::RunAll() {
    m_bRunning.store(true, std::memory_order_relaxed);
    bool ok = true;
    m_ModulesLock.LockRead();
    for (const auto& e : m_Modules) {
        int error = 0;
        e.value->RunMain(error, TTime::GetCurrentTime());
        if (error != BASIC_ERR_OK) {
            ok = false;
            break;
        }
    }
    m_ModulesLock.UnLockRead();
    return ok && StartProgram();
}

// Unlike RunAll, a failing event sub does not stop the loop: every module with the sub gets its
// call, each with fresh empty locals. An address below 0 means the module has no such sub.
bool TBasicRuntime::RunEventSub(int which) {
    bool ok = true;
    m_ModulesLock.LockRead();
    for (const auto& e : m_Modules) {
        const int address = e.value->m_EventSubs[which];
        if (address < 0) continue;
        int error = 0;
        bool reported = false;
        TBasicValue locals;
        e.value->Execute(g_szBasicEventSubs[which], error, reported, address, locals, TTime::GetCurrentTime());
        if (error != BASIC_ERR_OK) ok = false;
    }
    m_ModulesLock.UnLockRead();
    return ok;
}

bool TBasicRuntime::StartRecording() { return RunEventSub(EVENT_START_RECORDING); }
bool TBasicRuntime::StopRecording() { return RunEventSub(EVENT_STOP_RECORDING); }
bool TBasicRuntime::StartProgram() { return RunEventSub(EVENT_START_PROGRAM); }
bool TBasicRuntime::StopProgram() { return RunEventSub(EVENT_STOP_PROGRAM); }

// Names are looked up in upper case, and the symbol must be of the requested kind. So CallSub with
// a FUNCTION's name reports the subroutine as not found, as does a symbol without a program or
// with a negative entry. Execute still gets the name as written.
void TBasicRuntime::Call(int& error, const CString& name, TBasicValue& locals, const TTime& time, bool function) {
    if (IsStopping()) {
        error = BASIC_ERR_ABORT;
        return;
    }
    CString upper(name);
    upper.MakeUpper();
    const TSymbol* symbol = (function ? m_Functions : m_Subs).Lookup(upper);
    const int kind = function ? SYMBOL_PUBLIC_FUNCTION : SYMBOL_PUBLIC_SUB;
    if (!symbol || symbol->m_nKind != kind || !symbol->m_pProgram || symbol->m_nEntry < 0) {
        error = function ? BASIC_ERR_FUNCTION_NOT_FOUND : BASIC_ERR_SUBROUTINE_NOT_FOUND;
        return;
    }
    bool reported = false;
    symbol->m_pProgram->Execute(name, error, reported, symbol->m_nEntry, locals, time);
    if (error == BASIC_ERR_STOP) error = BASIC_ERR_OK;
}

void TBasicRuntime::CallFunction(int& error, const CString& name, TBasicValue& locals, const TTime& time) {
    Call(error, name, locals, time, true);
}

void TBasicRuntime::CallSub(int& error, const CString& name, TBasicValue& locals, const TTime& time) {
    Call(error, name, locals, time, false);
}

// ---- tasks and stopping ----

void TBasicRuntime::ReapTasks() {
    // A zero-time poll, so nothing happens until some task has signalled its end. The event is
    // reset before the sweep: a task that ends during the sweep sets it again and is reaped next
    // time, rather than being lost.
    if (WaitForSingleObject(m_hTaskEndedEvent.get(), 0) != WAIT_OBJECT_0) return;
    ResetEvent(m_hTaskEndedEvent.get());
    m_TasksLock.LockWrite(INFINITE);
    m_Tasks.RemoveIf([](const TBasicTask& t) { return t.HasEnded(); });
    if (m_Tasks.IsEmpty()) SetEvent(m_hTasksEmptyEvent.get());
    m_TasksLock.UnLockWrite();
}

// The abort flag comes first so ABORT reads true at once. Tasks are told to stop and Stop_Program
// subs run before the abort event is set, while calls are still admitted. When the second wait
// times out, tasks, files and the LAN stay as they are, but the I/O-module request is stopped and
// m_bRunning cleared in every case.
bool TBasicRuntime::StopAll() {
    m_bAbortFlag.store(true, std::memory_order_relaxed);

    m_TasksLock.LockWrite(INFINITE);
    for (const auto& e : m_Tasks) e.value->Stop(0);
    m_TasksLock.UnLockWrite();

    StopProgram();

    // The result does not matter: whether the calls ended or the grace time ran out, abort is set
    // next.
    WaitForSingleObject(m_hIdleEvent.get(), kStopGraceMs);
    SetAbort(true);
    // Again also when the first wait saw no call: one may have started since.
    const bool idle = WaitForSingleObject(m_hIdleEvent.get(), kStopAbortMs) == WAIT_OBJECT_0;
    if (idle) {
        m_TasksLock.LockWrite(INFINITE);
        m_Tasks.RemoveAll();
        SetEvent(m_hTasksEmptyEvent.get());
        m_TasksLock.UnLockWrite();

        m_ModulesLock.LockWrite(INFINITE);
        {
            // Every file, port and socket the programs left open closes with the table.
            std::lock_guard<std::mutex> g(m_FileTableLock);
            m_pFileTable.reset();
        }
        {
            TCriticalLock lock(m_CallLock);
            // However many times programs turned the LAN on, it is turned off once and the count
            // restarts at 0.
            if (m_nLanRequests > 0) {
                LanMgr.TurnLanOff(m_hLan);
                m_nLanRequests = 0;
            }
        }
        m_ModulesLock.UnLockWrite();
    }
    IOModList.StopRequestBasic();
    m_bRunning.store(false, std::memory_order_relaxed);
    return idle;
}

// ---- status ----

CString TBasicRuntime::GetStatus() {
    CString text;

    // The run list is copied under the run lock alone and read under the modules lock
    // afterwards: holding the run lock while waiting for the modules lock would stand against
    // RunAll, which holds the modules lock while its calls take the run lock.
    struct Call {
        TBasicProgram* program;
        CString name;
        int pc;
        int wait;
    };
    std::vector<Call> calls;
    // The lock is tried for at most kStatusLockMs. On failure the program part reads as not
    // available, but the task part is still attempted.
    if (!m_RunLock.LockWrite(kStatusLockMs)) {
        text += L"  Program Status Not Currently Available\r\n";
    } else {
        for (const TBasicRunState* s : m_RunList)
            calls.push_back({s->m_pProgram.load(std::memory_order_relaxed), s->m_strFunctionName,
                             s->m_nCurrentPC.load(std::memory_order_relaxed),
                             s->m_nWaitState.load(std::memory_order_relaxed)});
        m_RunLock.UnLockWrite();

        m_ModulesLock.LockRead();
        for (const auto& e : m_Modules) {
            CString lines;
            for (const Call& c : calls) {
                if (c.program != e.value.get()) continue;
                CString line;
                int sourceLine = 0;
                // A pc of -1 marks a call that is listed but has not reached an instruction yet; a
                // pc that LookupLine cannot map gives "unknown".
                if (c.pc == -1) {
                    line.Format(L"    %s is ready to run\r\n", c.name);
                } else if (c.program->LookupLine(c.pc, sourceLine)) {
                    line.Format(L"    %s is %s at line %d\r\n", c.name, WaitStateText(c.wait), sourceLine);
                } else {
                    line.Format(L"    %s status is unknown\r\n", c.name);
                }
                lines += line;
            }
            // A module appears in the report only when at least one listed call belongs to it.
            if (!lines.IsEmpty()) text += CString(L"  Program ") + e.name + L":\r\n" + lines;
        }
        m_ModulesLock.UnLockRead();
    }

    if (!m_TasksLock.LockWrite(kStatusLockMs)) {
        text += L"  Task Status Not Currently Available\r\n";
        return text;
    }
    ReapTasks();
    if (m_Tasks.IsEmpty()) {
        text += L"   No Tasks Are Scheduled\r\n";
    } else {
        text += L"   Task Status:\r\n";
        for (const auto& e : m_Tasks) {
            const TBasicTask& t = *e.value;
            // Hours are not wrapped: 3725 s prints 01:02:05, and 90000 s prints 25:00:00. The last
            // word prefers Triggered over Running over Waiting.
            const int64_t seconds = t.GetInterval().GetTicks() / 1000;
            const TTime next = t.GetNextRun();
            CString line;
            line.Format(L"      %s runs every %02d:%02d:%02d, runs next at %02d:%02d:%02d, %s\r\n", t.GetName(),
                        static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                        static_cast<int>(seconds % 60), next.GetHour(), next.GetMinute(), next.GetSecond(),
                        t.IsTriggered() ? L"Triggered" : t.IsCalling() ? L"Running" : L"Waiting");
            text += line;
        }
    }
    m_TasksLock.UnLockWrite();
    return text;
}
