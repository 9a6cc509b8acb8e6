// TBasicRuntime: the one run-time context of all loaded Basic programs. It holds the tables
// that the compiler fills and the listing and the interpreter read: the public FUNCTION, SUB and
// variable maps with their arrays (the operands of Gfunc, Gcall and Gpush), the libraries that
// programs declared, the module map, the largest frame size and the text of the last compile
// error. Every map owns its entries and walks them in the order they were added.
//
// It also runs them: Basic has no thread of its own, every call runs the interpreter on the
// caller's thread through here. The runtime counts the active calls, lists them in its run list
// for the status report, runs the module code and the event subs, calls public routines by name
// and stops everything: once its abort event is set no call starts and every running call ends
// with ABORT after its current instruction.
//
// Locks, always taken in this order when two are held: the modules lock (module map, symbol
// tables), then the run lock (run list). The tasks lock is never held together with another.
// The critical section guards the active-call count.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "basic_api.h"
#include "base/services/locks.h"
#include "basic/backend/namemap.h"
#include "basic/backend/task.h"
#include "basic/backend/value.h"
#include "basic/frontend/symbols.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/types.h"

class TBasicFileTable;
class TBasicProgram;
class TBasicRunState;

// A library that a program declared (DECLARE ... LIB), loaded once per name; deleting it
// releases the library.
class BASIC_API TBasicLibrary {
public:
    explicit TBasicLibrary(HMODULE module = nullptr) : m_hModule(module) {}
    TBasicLibrary(const TBasicLibrary&) = delete;
    TBasicLibrary& operator=(const TBasicLibrary&) = delete;
    virtual ~TBasicLibrary();

    // The export's address, or null.
    void* Find(const CString& exportName) const;

private:
    HMODULE m_hModule;
};

class BASIC_API TBasicRuntime {
public:
    TBasicRuntime();
    TBasicRuntime(const TBasicRuntime&) = delete;
    TBasicRuntime& operator=(const TBasicRuntime&) = delete;
    virtual ~TBasicRuntime();

    // Under the modules lock: adds the program under its module name and owns it from then on;
    // false, with nothing added and the program still the caller's, when the name is taken.
    bool AddModule(TBasicProgram* program);
    // The program of that name (without regard to case), or null.
    TBasicProgram* FindModule(const CString& name);
    // Under the tasks lock deletes every task (and sets the tasks-empty event); under the modules
    // lock deletes every module, the public functions, subs and variables and the libraries, and
    // empties the three arrays.
    void Clear();

    // ---- running ----
    // A call starts: false (and nothing counted) once the abort event is set; otherwise the
    // count goes up and the idle event is cleared.
    bool EnterRun();
    // A call ended: the count goes down; the last one sets the idle event.
    void LeaveRun();
    // True while the abort event is set.
    bool IsStopping() const { return m_bAbort.load(std::memory_order_relaxed); }
    // What the interpreter reads after every instruction: the abort event's state, without a
    // system call.
    const std::atomic<bool>& AbortMirror() const { return m_bAbort; }
    // True from the start of StopAll until the next PrepareRun (ABORT's value).
    bool IsAbortFlagSet() const { return m_bAbortFlag.load(std::memory_order_relaxed); }
    bool IsRunning() const { return m_bRunning.load(std::memory_order_relaxed); }
    int GetActiveCalls();

    // Before a run: every program's watch ends, the abort event and flag are cleared.
    void PrepareRun();
    // Runs the module code of every module in map order until one fails; when none failed, the
    // Start_Program subs. True when nothing failed.
    bool RunAll();
    // The event subs of every module that has one; true when every call ended with error 0.
    bool StartRecording();
    bool StopRecording();
    bool StartProgram();
    bool StopProgram();
    // Calls a public FUNCTION by name (arguments in slots 1..n of the locals, the result in slot
    // 0) or SUB (arguments in slots 0..n-1) on the caller's thread. error: 2 while stopping, 16
    // or 17 for a missing routine, else the call's own (STOP as 0).
    void CallFunction(int& error, const CString& name, TBasicValue& locals, const TTime& time);
    void CallSub(int& error, const CString& name, TBasicValue& locals, const TTime& time);
    // Removes the tasks whose thread ended, once a task said it ended.
    void ReapTasks();
    // Stops every program: tasks told to stop, Stop_Program subs, 5000 ms for the calls to end,
    // then the abort event and 60000 ms more. True when every call ended (tasks and the LAN are
    // then released); false leaves them as they are.
    bool StopAll();
    // The status report, lines ended by CR LF.
    CString GetStatus();

    // The run list (Execute adds and removes its call's state under the run lock).
    void AddRunState(TBasicRunState* state);
    void RemoveRunState(TBasicRunState* state);

    // The file-number table, made (with the current directory at "\Flash Disk\") when there
    // is none. A statement keeps its own reference while it works.
    std::shared_ptr<TBasicFileTable> GetFileTable();

    HANDLE GetAbortEvent() const { return m_hAbortEvent.get(); }
    HANDLE GetIdleEvent() const { return m_hIdleEvent.get(); }
    HANDLE GetTasksEmptyEvent() const { return m_hTasksEmptyEvent.get(); }
    HANDLE GetTaskEndedEvent() const { return m_hTaskEndedEvent.get(); }
    HANDLE GetLanHandle() const { return m_hLan; }

    // Raised by the compiler to the largest frame of any scope it compiled.
    void RaiseFrameSize(int slots) {
        if (slots > m_nLargestFrame) m_nLargestFrame = slots;
    }
    int GetLargestFrame() const { return m_nLargestFrame; }

    // The name under which a public variable, function or sub has the number, or "???".
    CString VariableName(int index) const { return SymbolNameByIndex(m_Variables, index); }
    CString FunctionName(int index) const { return SymbolNameByIndex(m_Functions, index); }
    CString SubName(int index) const { return SymbolNameByIndex(m_Subs, index); }

    // Public FUNCTIONs (and library functions) by name; element i of the array an Object value
    // holding a clone of symbol i.
    TSymbolMap m_Functions;
    TBasicValue m_FunctionArray;
    // Public SUBs (and library subs), the same way.
    TSymbolMap m_Subs;
    TBasicValue m_SubArray;
    // STATIC variables and constants by name; element i of the array the variable's cell.
    TSymbolMap m_Variables;
    TBasicValue m_VariableArray;
    TBasicNameMap<TBasicLibrary> m_Libraries;
    TBasicNameMap<TBasicProgram> m_Modules;
    TSemaphore m_RuntimeSemaphore;  // LOCK and UNLOCK without a variable
    int32_t m_nLargestFrame = 0;
    TBasicNameMap<TBasicTask> m_Tasks;
    TLock m_RunLock;
    TLock m_ModulesLock;
    TLock m_TasksLock;
    // Guards the active-call count (and, for the built-ins, their list of socket servers and
    // the LAN request count).
    TCriticalSection m_CallLock;
    int32_t m_nLanRequests = 0;  // how often programs turned the LAN on
    bool m_bFlag = true;         // read by the built-ins
    CString m_strLastCompileError;

private:
    bool RunEventSub(int which);
    void Call(int& error, const CString& name, TBasicValue& locals, const TTime& time, bool function);
    void SetAbort(bool set);

    std::list<TBasicRunState*> m_RunList;
    std::mutex m_FileTableLock;
    std::shared_ptr<TBasicFileTable> m_pFileTable;
    // Each owned here and closed with the runtime.
    platform::UniqueHandle m_hAbortEvent;      // manual reset, clear
    platform::UniqueHandle m_hIdleEvent;       // manual reset, set while no call is active
    platform::UniqueHandle m_hTasksEmptyEvent; // manual reset
    platform::UniqueHandle m_hTaskEndedEvent;  // manual reset; a task's thread sets it at its end
    std::atomic<bool> m_bAbort{false};         // mirror of the abort event
    std::atomic<bool> m_bAbortFlag{false};
    std::atomic<bool> m_bRunning{false};
    int32_t m_nActiveCalls = 0;
    HANDLE m_hLan;
};
