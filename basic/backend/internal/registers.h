// The registers of one invocation of the interpreter, and the steps of the error rules, TRACE
// and the watch that work on them (errorrules.cpp).
#pragma once
#include <cstdint>

class TBasicProgram;
class TBasicStack;

struct TBasicRegisters {
    int pc = 0;           // the next instruction
    int sp = 0;           // the top of the evaluation stack (0: empty)
    int base = 0;         // the current frame's first slot in the locals
    int frame = 0;        // its number of slots
    int gaps = 0;         // the locals skipped below base (the limits count without them)
    int params = -1;      // set by Lfunc and Lcall for the FrameSize that follows
    int marker = 0;       // the stack index of the current frame marker (0: top level)
    int onError = 0;      // 0 none, -1 resume next, else the handler's address
    int resume = -1;      // the pc after the failing instruction while a handler runs, else -1
    int trace = 0;        // 0 off, else the line TRACE printed last (-1 right after TRON)
};

// What the error rules decided after an instruction that set an error.
enum class EBasicErrorStep { Continue, End };

// The rules after an instruction whose error is not 0: in a handler or under ON ERROR RESUME
// NEXT execution goes on; with a handler it jumps there; with none the error is reported (the
// line of the pc after the failing instruction) and the call ends. STOP, ABORT and ILLEGAL
// OPCODE end the call at once without a report.
EBasicErrorStep ApplyBasicErrorRules(TBasicProgram& program, TBasicRegisters& r, int error, bool& reported);
// TRACE lines and the watch, before the instruction at r.pc.
void RunBasicTrace(TBasicProgram& program, TBasicRegisters& r);
// TRON and TROFF: the operand count on top, then the operands.
void RunBasicTron(TBasicProgram& program, TBasicRegisters& r, TBasicStack& stack, int& error);
void RunBasicTroff(TBasicProgram& program, TBasicRegisters& r, TBasicStack& stack);
// The line ERL gives: 0 outside a handler.
int BasicErl(const TBasicProgram& program, const TBasicRegisters& r);
