// TBasicProgram: one compiled Basic module (one *.bas file): its byte code, constant pool, line
// table, module variables and the entries of its four event subs; and TBasicRunState, the
// record by which a running call shows itself in the status report.
//
// The code starts at offset 0 with the module code: FrameSize (the number of module variables)
// ... Stop. Each SUB and FUNCTION lies inside it behind a Jmp around it, opened by FrameSize and
// closed by Ret. The module code runs with the module variables as its locals, so there a local
// slot and the module variable of the same number are one cell.
//
// Entry L of the line table is the code offset of the first statement that starts on source
// line L or later (entries 0 and 1 are 0; lines without a statement share the next statement's
// entry). Once a program is in the runtime's module map, its code, constants and line table are
// only read, by any number of threads; its module variables are shared without a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "basic_api.h"
#include "base/values/data.h"
#include "base/values/ttime.h"
#include "basic/backend/value.h"
#include "basic/contract/opcodes.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"

class TBasicRuntime;
class TDCTag;
class TBasicLexer;
class TBasicRunState;
class TBasicStack;
struct TBasicFastCode;
struct TBasicResume;

// The event subs a module may define, by their number in TBasicProgram::m_EventSubs.
enum EBasicEventSubs : int {
    EVENT_START_RECORDING = 0,
    EVENT_STOP_RECORDING = 1,
    EVENT_START_PROGRAM = 2,
    EVENT_STOP_PROGRAM = 3,
};
// Their names ("Start_Recording", ...), by the same numbers.
extern BASIC_API const wchar_t* const g_szBasicEventSubs[4];

// Counts the changes of what a call across modules finds by its routine's number: the public
// routines' symbols (made, changed or deleted) and the programs they name. What a call found
// stays good while the count stands.
extern BASIC_API std::atomic<uint64_t> g_nBasicLinkChanges;
inline void NoteBasicLinkChange() { g_nBasicLinkChanges.fetch_add(1, std::memory_order_acq_rel); }

class BASIC_API TBasicProgram {
public:
    TBasicProgram(const CString& moduleName, TBasicRuntime* runtime);
    TBasicProgram(const TBasicProgram&) = delete;
    TBasicProgram& operator=(const TBasicProgram&) = delete;
    virtual ~TBasicProgram();

    // Writes "BASIC RUN-TIME ERROR %d (%s) IN %s LINE %d" to the report log at level Error.
    virtual void ReportError(int error, int pc, int line);

    // ---- running (with the interpreter) ----
    // One call from the start address with the locals, for the scheduled time; error receives
    // the final error code, reported whether it was already reported.
    void Execute(const CString& name, int& error, bool& reported, int start, TBasicValue& locals,
                 const TTime& scheduled);
    // The module code ("Main", from 0, on the module variables); a STOP is no error here.
    void RunMain(int& error, const TTime& time);
    // The interpreter: runs one call of this program's code from the start address on the
    // locals, showing itself in the run state. Calls across modules nest it on the same run
    // state, error and reported flag.
    // resume: a call across modules whose first decoded entries ran already (the interpreter's
    // own; start is then ignored).
    void Interpret(int& error, bool& reported, int start, TBasicRunState& runState, TBasicValue& locals,
                   const TTime& scheduled, TBasicResume* resume = nullptr);
    // Runs a built-in of opcodes 109..204 on the evaluation stack: takes its arguments from the
    // top, leaves its result there and moves top; false, with nothing done, for any other opcode.
    bool ExecuteBuiltin(int& error, TBasicRunState& runState, int opcode, TBasicStack& stack, int& top,
                        const TTime& scheduled);

    // ---- operands (pos stands after the opcode and is moved past the operand) ----
    // Bytes past the end of the code read as 0.
    uint32_t ReadCount(int& pos) const {
        uint32_t n = 0;
        for (;;) {
            const uint8_t b = Byte(pos++);
            n += b;
            if (b != 0xFF) return n;
        }
    }
    uint16_t ReadWord(int& pos) const {
        const uint16_t w = static_cast<uint16_t>(Byte(pos) | (Byte(pos + 1) << 8));
        pos += 2;
        return w;
    }
    // The absolute target.
    int ReadJump(int& pos) const {
        const int16_t d = static_cast<int16_t>(ReadWord(pos));
        return pos + d;
    }
    uint8_t Byte(int pos) const {
        return pos >= 0 && pos < m_Code.GetLength() ? static_cast<uint8_t>(m_Code()[pos]) : 0;
    }

    // ---- source lines of code offsets ----
    // The line of the code offset p: for the first k from 1 up whose entry is at least p, k - 1
    // (so the first instruction of a line gives the line before it). False when no entry is at
    // least p (TRACE and the watch then print nothing, the status report says it is unknown).
    bool LookupLine(int pc, int& line) const;
    // The line for the error report and ERL: as LookupLine, else the last line (0 for a table
    // of at most one entry).
    int ErrorLine(int pc) const;

    // ---- the listing (path.lst beside the source) ----
    // The byte code instruction by instruction with the source lines between as comments (the
    // text of each line from the lexer that read the source, or "; Line %d" without one). False
    // when the file cannot be written.
    bool WriteListing(const CString& path, const TBasicLexer* lexer) const;
    // The same text as bytes.
    std::string ListingText(const TBasicLexer* lexer) const;

    int32_t m_nWatchIndex = -1;  // the module variable TRON watches, -1 for none
    TBasicValue m_WatchValue;    // its value when last seen
    CString m_strModuleName;     // the source's file name with its extension
    FILETIME m_SourceTime{};     // the source's last write when it was compiled
    TBasicRuntime* m_pRuntime;
    TBasicValue m_Variables;     // Array: the module variables
    TBasicValue m_Constants;     // Array: the constant pool
    TData m_Code;
    std::vector<int32_t> m_LineTable;
    std::vector<std::unique_ptr<TBasicObject>> m_OwnedObjects;  // made by the compiler for it
    int32_t m_EventSubs[4] = {-1, -1, -1, -1};  // code addresses, -1 when absent
    // The current-data tags its DECLARE TAGs made; deleted with it under the tag list's write
    // lock, so that no reader of current data holds one.
    std::vector<std::unique_ptr<TDCTag>> m_Tags;
    TBasicValue m_Zero;          // Integer 0: what a FOR step is compared with
    // The interpreter's decoded form of the code, made at the first call.
    std::atomic<TBasicFastCode*> m_pFastCode{nullptr};
};

// One running call of a program: made when the call starts and kept in the runtime's run list
// while it runs. The status report reads it from another thread while the call writes it, so
// its changing fields are atomic (written relaxed: a plain store on the station's processors).
// A call across modules shows the callee's program and pc while it runs.
class BASIC_API TBasicRunState {
public:
    enum EWaitStates : int32_t { Running = 0, Sleeping = 1, Waiting = 2, PerformingIO = 3 };

    TBasicRunState(TBasicProgram* program, const CString& functionName)
        : m_pProgram(program), m_strFunctionName(functionName) {}

    std::atomic<TBasicProgram*> m_pProgram;
    const CString m_strFunctionName;
    std::atomic<int32_t> m_nCurrentPC{-1};  // the instruction about to run; -1 before the first
    std::atomic<int32_t> m_nWaitState{Running};

    void SetWaitState(int32_t state) { m_nWaitState.store(state, std::memory_order_relaxed); }
};
