// What follows an instruction that set an error, and the two debugging aids: TRACE (a line for
// every change of source line) and the watch of one module variable.
#include "base/services/report.h"
#include "basic/backend/errors.h"
#include "basic/backend/internal/registers.h"
#include "basic/backend/stack.h"
#include "basic/contract/program.h"

EBasicErrorStep ApplyBasicErrorRules(TBasicProgram& program, TBasicRegisters& r, int error, bool& reported) {
    if (error == BASIC_ERR_STOP || error == BASIC_ERR_ABORT || error == BASIC_ERR_ILLEGAL_OPCODE)
        return EBasicErrorStep::End;
    if (r.resume != -1) return EBasicErrorStep::Continue;  // a second error in a handler does not jump
    if (r.onError == 0) {
        program.ReportError(error, r.pc, program.ErrorLine(r.pc));
        reported = true;
        return EBasicErrorStep::End;
    }
    if (r.onError == -1) return EBasicErrorStep::Continue;
    r.resume = r.pc;
    r.pc = r.onError;
    return EBasicErrorStep::Continue;
}

void RunBasicTrace(TBasicProgram& program, TBasicRegisters& r) {
    if (r.trace != 0) {
        int line = 0;
        if (program.LookupLine(r.pc, line) && line != r.trace) {
            Report.Status(L"TRACE %s [%d]", program.m_strModuleName, line);
            r.trace = line;
        }
    }
    const int watched = program.m_nWatchIndex;
    if (watched >= 0) {
        const TBasicValue& now = program.m_Variables.ElementRef(watched);
        if (TBasicValue::NotEqual(now, program.m_WatchValue)) {
            int line = 0;
            // Without a line the change is reported at a later instruction.
            if (program.LookupLine(r.pc, line)) {
                Report.Status(L"TRACE %s [%d] \"%s\" => \"%s\"", program.m_strModuleName, line,
                              program.m_WatchValue.ToText(), now.ToText());
                program.m_WatchValue.Assign(now);
            }
        }
    }
}

namespace {

// The operand count on top, clamped to what the stack holds; the count is popped.
int PopCount(TBasicStack& stack, int& sp) {
    int n = stack[sp].ArgInteger();
    --sp;
    if (n < 0) n = 0;
    if (n > sp) n = sp;
    return n;
}

}  // namespace

void RunBasicTron(TBasicProgram& program, TBasicRegisters& r, TBasicStack& stack, int& error) {
    const int n = PopCount(stack, r.sp);
    if (n == 0) {
        r.trace = -1;
        return;
    }
    // The first operand's final cell, looked for among the module variables by identity.
    const TBasicValue* cell = &stack[r.sp - n + 1];
    while (cell->IsReference() && cell->GetReference()) cell = cell->GetReference();
    r.sp -= n;
    error = BASIC_ERR_OK;
    program.m_nWatchIndex = -1;
    const TBasicArray* variables = program.m_Variables.GetArray();
    int count = variables ? variables->GetCount() : 0;
    // The module code runs on these cells, so the frames of the routines it calls lie above
    // its own variables in them: only the cells its FrameSize makes are module variables.
    if (program.Byte(0) == static_cast<uint8_t>(EBasicOpcodes::FrameSize)) {
        int pos = 1;
        const int own = program.ReadWord(pos);  // a word, not a count: 256 and more
        if (own < count) count = own;
    }
    for (int i = 0; i < count; ++i) {
        if (variables->At(i) == cell) {
            program.m_WatchValue.Assign(*cell);
            program.m_nWatchIndex = i;
            return;
        }
    }
    error = BASIC_ERR_UNSUPPORTED_OPERATION;  // a local, a public variable or an element
}

void RunBasicTroff(TBasicProgram& program, TBasicRegisters& r, TBasicStack& stack) {
    const int n = PopCount(stack, r.sp);
    if (n == 0) {
        r.trace = 0;
        return;
    }
    r.sp -= n;
    program.m_nWatchIndex = -1;
    program.m_WatchValue.Clear();
}

int BasicErl(const TBasicProgram& program, const TBasicRegisters& r) {
    return r.resume == -1 ? 0 : program.ErrorLine(r.resume);
}
