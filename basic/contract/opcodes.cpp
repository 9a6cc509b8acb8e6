/*
 * Holds the name of each opcode and the operand kind each one carries, and writes and reads those
 * operands. The writers append to a TData or patch bytes already written. The readers work on a
 * raw byte pointer with an explicit length, advance pos and report an operand cut off by the end.
 * A jump is stored as a 16-bit displacement from the end of its 3-byte instruction, and readers
 * turn it back into an absolute offset.
 */
#include "basic/contract/opcodes.h"

// Indexed by opcode number, so this order must follow the EBasicOpcodes values one for one.
const wchar_t* const g_szBasicOpcodes[BASIC_OPCODE_COUNT] = {
    L"Nop", L"Lpush", L"Ppush", L"Gpush", L"Const", L"Pop", L"Index", L"Dup", L"Drop", L"FrameSize",
    L"Gfunc", L"Lfunc", L"Gcall", L"Lcall", L"Ret", L"Return", L"Neg", L"Not", L"Abs", L"Int",
    L"And", L"Or", L"Xor", L"Eqv", L"Add", L"Sub", L"Mult", L"Shl", L"Shr", L"Div", L"Idiv",
    L"Concat", L"Mod", L"Sin", L"Cos", L"Tan", L"Ln", L"Sqr", L"Exp", L"Raise", L"Lt", L"Eq", L"Le",
    L"Gt", L"Ne", L"Ge", L"Gosub", L"Jmp", L"JmpTrue", L"JmpFalse", L"Bound", L"SetMid", L"Close",
    L"Stop", L"Tron", L"Troff", L"OnErrJmp", L"OnErrResume", L"OnErrOff", L"Resume", L"Asc", L"Atn",
    L"Chr", L"CurDir", L"Date", L"DateSerial", L"Day", L"Eof", L"FileLen", L"FreeFile", L"Hex",
    L"Hour", L"Instr", L"Left", L"Len", L"Loc", L"Mid", L"Minute", L"Month", L"Now", L"Right",
    L"Second", L"Seek", L"SeekPos", L"Sgn", L"Space", L"Str", L"StrComp", L"String", L"Time",
    L"TimeSerial", L"Timer", L"Ubound", L"Ucase", L"Val", L"Year", L"Abort", L"Bin", L"Bin6",
    L"BitConvert", L"Cd", L"Cts", L"Digital", L"Dsr", L"Erl", L"Err", L"Error", L"GetTickCount",
    L"Systat", L"Chdir", L"SetDate", L"SetTime", L"FileCopy", L"Input", L"Kill", L"LineInput",
    L"Log", L"MakeDir", L"Name", L"Open", L"Print", L"Pcomma", L"Psemicolon", L"Pcrlf", L"Pspc",
    L"Ptab", L"Rmdir", L"AddGroup", L"ClearAlarm", L"ClearAlert", L"ConfigAd", L"SetCounter",
    L"SetDigital", L"DisableAlert", L"ErrorMsg", L"EnableAlert", L"Flush", L"FlushInput", L"Lock",
    L"Measure", L"Out", L"Poke", L"Power", L"PowerAd", L"RaiseAlarm", L"RaiseAlert", L"Reboot",
    L"ResetEvent", L"SendReport", L"SendTag", L"SendMessage", L"SetEvent", L"SetPort", L"SetDtr",
    L"SetRts", L"SetSpeed", L"SetTimeout", L"Shell", L"Sleep", L"StartTag", L"StartTask",
    L"StatusMsg", L"StopTag", L"StopTask", L"TriggerTask", L"Turn", L"Unlock", L"WaitFor",
    L"WarningMsg", L"WebServer", L"Ad", L"Ad420", L"Adac", L"AdDc", L"AdGain", L"AdRatio",
    L"AdTherm", L"ComputeCRC", L"Counter", L"Format", L"Frequency", L"GetAbortEvent", L"GetMessage",
    L"GetScheduledTime", L"GetStopEvent", L"GetTag", L"InAlarm", L"InAlert", L"Inp", L"IsNorvo",
    L"LogReading", L"Msgbox", L"Peek", L"ReadB", L"Reading", L"RequestMessage", L"Ri", L"Rnd",
    L"Sdi", L"SdiCollect", L"SetTag", L"Tag", L"Timeout", L"WaitEvent", L"WriteB",
};

// The operand kinds here must agree with the encoding list in opcodes.h, since the compiler, the
// interpreter and the listing all decode by this.
EBasicOperands BasicOperandOf(int opcode) {
    switch (opcode) {
    case 1:  // Lpush
    case 2:  // Ppush
    case 3:  // Gpush
    case 4:  // Const
    case 8:  // Drop
    case 10:  // Gfunc
    case 12:  // Gcall
        return EBasicOperands::Count;
    case 9:  // FrameSize
        return EBasicOperands::Word;
    case 11:  // Lfunc
    case 13:  // Lcall
    case 46:  // Gosub
    case 47:  // Jmp
    case 48:  // JmpTrue
    case 49:  // JmpFalse
    case 50:  // Bound
    case 56:  // OnErrJmp
    case 59:  // Resume
        return EBasicOperands::Jump;
    default:
        return EBasicOperands::None;
    }
}

const wchar_t* BasicOpcodeName(int opcode) {
    return opcode >= 0 && opcode < BASIC_OPCODE_COUNT ? g_szBasicOpcodes[opcode] : L"???";
}

// Example: 254 takes 1 byte, 255 takes 2 (0xFF, 0) and 300 takes 2 (0xFF, 45).
int BasicCountSize(uint32_t n) { return static_cast<int>(n / 255) + 1; }

void EmitBasicCount(TData& code, uint32_t n) {
    for (uint32_t i = n / 255; i > 0; --i) code += static_cast<char>(0xFF);
    // The remainder is below 255, so the last byte is never 0xFF and ends the reader's sum.
    code += static_cast<char>(n % 255);
}

void EmitBasicWord(TData& code, uint16_t n) {
    code += static_cast<char>(n & 0xFF);
    code += static_cast<char>(n >> 8);
}

// The two zero bytes reserve the operand so PatchBasicJump has bytes to overwrite, both here and
// later when the target is known.
bool EmitBasicJump(TData& code, EBasicOpcodes op, int target) {
    const int at = code.GetLength();
    code += static_cast<char>(op);
    code += '\0';
    code += '\0';
    return PatchBasicJump(code, at, target);
}

bool PatchBasicJump(TData& code, int opcodeOffset, int target) {
    const int64_t d = BasicJumpDisplacement(opcodeOffset, target);
    // Only the low 16 bits are stored, as two's complement. A negative d reads back through
    // int16_t, and an out-of-range d is written truncated while false is returned. Example: opcode
    // at 10, target 20 gives d 7.
    PatchBasicWord(code, opcodeOffset + 1, static_cast<uint16_t>(static_cast<uint64_t>(d) & 0xFFFF));
    return BasicJumpFits(d);
}

void PatchBasicWord(TData& code, int operandOffset, uint16_t n) {
    // Does nothing unless both operand bytes already exist in the code.
    if (operandOffset < 0 || operandOffset + 2 > code.GetLength()) return;
    code[operandOffset] = static_cast<char>(n & 0xFF);
    code[operandOffset + 1] = static_cast<char>(n >> 8);
}

bool ReadBasicCount(const uint8_t* code, int length, int& pos, uint32_t& n) {
    uint64_t sum = 0;
    while (pos < length) {
        const uint8_t b = code[pos++];
        sum += b;
        if (b != 0xFF) {
            // The sum is kept in 64 bits and clamped to 0xFFFFFFFF, so a long run of 0xFF bytes
            // cannot wrap around.
            n = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
            return true;
        }
    }
    n = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(sum);
    return false;
}

bool ReadBasicWord(const uint8_t* code, int length, int& pos, uint16_t& n) {
    // When pos is negative or fewer than 2 bytes remain, n becomes 0 and pos moves to the end if
    // it was before it.
    if (pos < 0 || length - pos < 2) {
        n = 0;
        if (pos < length) pos = length;
        return false;
    }
    n = static_cast<uint16_t>(code[pos] | (code[pos + 1] << 8));
    pos += 2;
    return true;
}

bool ReadBasicJump(const uint8_t* code, int length, int& pos, int& target) {
    uint16_t w = 0;
    const bool ok = ReadBasicWord(code, length, pos, w);
    // The cast sign-extends. Example: pos 13 after the operand with w 0xFFFF gives target 12. On
    // failure w stays 0, so the target is pos.
    target = pos + static_cast<int16_t>(w);
    return ok;
}
