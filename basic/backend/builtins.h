// The built-in executor's frame: the 96 built-in statements and functions of opcodes 109
// (Chdir) to 204 (WriteB), their forms, and how each finds its arguments, leaves its result,
// shows that it waits and reports its errors. TBasicProgram::ExecuteBuiltin runs them.
//
// Stack rules (the compiler pushes in this order; built-ins have no operand bytes):
//   - arguments are pushed left to right, the last on top; a built-in whose argument count
//     varies (minimum and maximum differ) finds the count pushed last, on top;
//   - a statement removes its arguments (and the count) and leaves nothing; a function leaves
//     one result in the slot of its first argument (a new slot when it has none). Ptab is the
//     one exception: it leaves the text below its column argument and puts its spaces in place of
//     the column, so the top does not move;
//   - this holds also when the built-in fails: the stack stays balanced whatever the outcome.
// Error word: a built-in that can fail sets it to 0 when it starts or succeeds and to its code
// when it fails; the others leave it alone (an earlier error stays visible to ERR).
// Wait state: a built-in that blocks shows 3 (I/O), 1 (sleeping) or 2 (waiting) in the run state
// while it blocks (TBasicWaitState), 0 otherwise.
// Time-outs and sleeps are seconds, fractions allowed: BasicSecondsToMs.
//
// Each family of built-ins fills its entries of the dispatch table; until a family is there,
// its built-ins remove their arguments, leave their result slot (0) and set 18
// "UNSUPPORTED OPERATION".
#pragma once
#include <cstdint>

#include "basic_api.h"
#include "base/values/ttime.h"
#include "basic/backend/stack.h"
#include "basic/backend/value.h"
#include "basic/contract/opcodes.h"
#include "basic/contract/program.h"

class TBasicRuntime;

enum class EBasicBuiltinForm : uint8_t { Statement, Function };

// The form of one built-in: what the compiler pushes for it.
struct TBasicBuiltinInfo {
    EBasicOpcodes op;
    EBasicBuiltinForm form;
    int minArgs;
    int maxArgs;  // -1: any number
    bool CountPushed() const { return minArgs != maxArgs; }
};

constexpr int BASIC_BUILTIN_COUNT = 96;

// The forms of opcodes 109..204, in opcode order.
extern BASIC_API const TBasicBuiltinInfo g_BasicBuiltins[BASIC_BUILTIN_COUNT];
// The form of an opcode, or null outside 109..204.
BASIC_API const TBasicBuiltinInfo* BasicBuiltinInfo(int opcode);

// Whether the built-in's family is there (a body in the dispatch table).
BASIC_API bool BasicBuiltinIsBuilt(int opcode);

// Seconds (ArgDouble, fractions allowed) to whole milliseconds: times 1000.0, truncated to 32
// bits (saturating). 0.5 is 500, 0.0004 is 0.
BASIC_API int32_t BasicSecondsToMs(const TBasicValue& seconds);

// What a built-in is given: its arguments, its result, the call's error word, run state and
// scheduled time, and through the program the runtime.
class BASIC_API TBasicBuiltinFrame {
public:
    TBasicBuiltinFrame(TBasicProgram& program, int& error, TBasicRunState& runState, TBasicStack& stack, int first,
                       int count, const TTime& scheduled)
        : m_Program(program), m_Error(error), m_RunState(runState), m_Stack(stack), m_nFirst(first), m_nCount(count),
          m_Scheduled(scheduled) {}

    TBasicProgram& GetProgram() const { return m_Program; }
    TBasicRuntime& GetRuntime() const { return *m_Program.m_pRuntime; }
    TBasicRunState& GetRunState() const { return m_RunState; }
    const TTime& GetScheduledTime() const { return m_Scheduled; }

    // The number of arguments (the count, when one was pushed, is not among them).
    int GetCount() const { return m_nCount; }
    // Argument i (0 the first), dereferenced.
    const TBasicValue& Arg(int i) const { return m_Stack[m_nFirst + i].Deref(); }
    int ArgInteger(int i) const { return Arg(i).ArgInteger(); }
    double ArgDouble(int i) const { return Arg(i).ArgDouble(); }
    bool IsTrue(int i) const { return Arg(i).IsTrue(); }
    CString ArgText(int i) const { return Arg(i).ToText(); }
    int32_t ArgMilliseconds(int i) const { return BasicSecondsToMs(Arg(i)); }
    // Writes back through argument i: the variable it refers to receives the value. An
    // argument that is no reference (an expression) receives nothing.
    void WriteBack(int i, const TBasicValue& value);

    // A function's result (Integer 0 until set).
    TBasicValue& Result() { return m_Result; }
    void SetResult(TBasicValue value) { m_Result = std::move(value); }
    void SetBoolean(bool b) { m_Result.SetBoolean(b); }

    int& Error() { return m_Error; }
    void SetError(int code) { m_Error = code; }

private:
    TBasicProgram& m_Program;
    int& m_Error;
    TBasicRunState& m_RunState;
    TBasicStack& m_Stack;
    int m_nFirst;
    int m_nCount;
    const TTime& m_Scheduled;
    TBasicValue m_Result;
};

// Shows a wait state in the run state from construction to destruction.
class TBasicWaitState {
public:
    TBasicWaitState(TBasicRunState& runState, int32_t state) : m_RunState(runState) { runState.SetWaitState(state); }
    ~TBasicWaitState() { m_RunState.SetWaitState(TBasicRunState::Running); }
    TBasicWaitState(const TBasicWaitState&) = delete;
    TBasicWaitState& operator=(const TBasicWaitState&) = delete;

private:
    TBasicRunState& m_RunState;
};

// The body of one built-in.
using TBasicBuiltinBody = void (*)(TBasicBuiltinFrame& frame);
