// The byte-code contract of Basic: the opcodes that the compiler writes and the interpreter and
// the listing read, their names, the operand each carries and the operands' encodings.
//
// An instruction is one opcode byte and at most one operand, little-endian:
//   count  (Lpush Ppush Gpush Const Drop Gfunc Gcall): n as n / 255 bytes 0xFF and one byte
//          n % 255; the reader adds bytes up to and including the first that is not 0xFF;
//   word   (FrameSize): 16 bits unsigned;
//   jump   (Lfunc Lcall Gosub Jmp JmpTrue JmpFalse Bound OnErrJmp Resume): 16 bits signed,
//          relative to the offset after the operand (a jump to the next instruction is 0);
//          Resume to -1 is RESUME NEXT.
// Opcodes 0..59 are the core instructions, 60..108 the built-in functions the interpreter runs
// itself, 109..204 the built-in statements and functions of the executor.
#pragma once
#include <cstdint>

#include "basic_api.h"
#include "base/values/data.h"

enum class EBasicOpcodes : uint8_t {
    Nop = 0,
    Lpush = 1,
    Ppush = 2,
    Gpush = 3,
    Const = 4,
    Pop = 5,
    Index = 6,
    Dup = 7,
    Drop = 8,
    FrameSize = 9,
    Gfunc = 10,
    Lfunc = 11,
    Gcall = 12,
    Lcall = 13,
    Ret = 14,
    Return = 15,
    Neg = 16,
    Not = 17,
    Abs = 18,
    Int = 19,
    And = 20,
    Or = 21,
    Xor = 22,
    Eqv = 23,
    Add = 24,
    Sub = 25,
    Mult = 26,
    Shl = 27,
    Shr = 28,
    Div = 29,
    Idiv = 30,
    Concat = 31,
    Mod = 32,
    Sin = 33,
    Cos = 34,
    Tan = 35,
    Ln = 36,
    Sqr = 37,
    Exp = 38,
    Raise = 39,
    Lt = 40,
    Eq = 41,
    Le = 42,
    Gt = 43,
    Ne = 44,
    Ge = 45,
    Gosub = 46,
    Jmp = 47,
    JmpTrue = 48,
    JmpFalse = 49,
    Bound = 50,
    SetMid = 51,
    Close = 52,
    Stop = 53,
    Tron = 54,
    Troff = 55,
    OnErrJmp = 56,
    OnErrResume = 57,
    OnErrOff = 58,
    Resume = 59,
    Asc = 60,
    Atn = 61,
    Chr = 62,
    CurDir = 63,
    Date = 64,
    DateSerial = 65,
    Day = 66,
    Eof = 67,
    FileLen = 68,
    FreeFile = 69,
    Hex = 70,
    Hour = 71,
    Instr = 72,
    Left = 73,
    Len = 74,
    Loc = 75,
    Mid = 76,
    Minute = 77,
    Month = 78,
    Now = 79,
    Right = 80,
    Second = 81,
    Seek = 82,
    SeekPos = 83,
    Sgn = 84,
    Space = 85,
    Str = 86,
    StrComp = 87,
    String = 88,
    Time = 89,
    TimeSerial = 90,
    Timer = 91,
    Ubound = 92,
    Ucase = 93,
    Val = 94,
    Year = 95,
    Abort = 96,
    Bin = 97,
    Bin6 = 98,
    BitConvert = 99,
    Cd = 100,
    Cts = 101,
    Digital = 102,
    Dsr = 103,
    Erl = 104,
    Err = 105,
    Error = 106,
    GetTickCount = 107,
    Systat = 108,
    Chdir = 109,
    SetDate = 110,
    SetTime = 111,
    FileCopy = 112,
    Input = 113,
    Kill = 114,
    LineInput = 115,
    Log = 116,
    MakeDir = 117,
    Name = 118,
    Open = 119,
    Print = 120,
    Pcomma = 121,
    Psemicolon = 122,
    Pcrlf = 123,
    Pspc = 124,
    Ptab = 125,
    Rmdir = 126,
    AddGroup = 127,
    ClearAlarm = 128,
    ClearAlert = 129,
    ConfigAd = 130,
    SetCounter = 131,
    SetDigital = 132,
    DisableAlert = 133,
    ErrorMsg = 134,
    EnableAlert = 135,
    Flush = 136,
    FlushInput = 137,
    Lock = 138,
    Measure = 139,
    Out = 140,
    Poke = 141,
    Power = 142,
    PowerAd = 143,
    RaiseAlarm = 144,
    RaiseAlert = 145,
    Reboot = 146,
    ResetEvent = 147,
    SendReport = 148,
    SendTag = 149,
    SendMessage = 150,
    SetEvent = 151,
    SetPort = 152,
    SetDtr = 153,
    SetRts = 154,
    SetSpeed = 155,
    SetTimeout = 156,
    Shell = 157,
    Sleep = 158,
    StartTag = 159,
    StartTask = 160,
    StatusMsg = 161,
    StopTag = 162,
    StopTask = 163,
    TriggerTask = 164,
    Turn = 165,
    Unlock = 166,
    WaitFor = 167,
    WarningMsg = 168,
    WebServer = 169,
    Ad = 170,
    Ad420 = 171,
    Adac = 172,
    AdDc = 173,
    AdGain = 174,
    AdRatio = 175,
    AdTherm = 176,
    ComputeCRC = 177,
    Counter = 178,
    Format = 179,
    Frequency = 180,
    GetAbortEvent = 181,
    GetMessage = 182,
    GetScheduledTime = 183,
    GetStopEvent = 184,
    GetTag = 185,
    InAlarm = 186,
    InAlert = 187,
    Inp = 188,
    IsNorvo = 189,
    LogReading = 190,
    Msgbox = 191,
    Peek = 192,
    ReadB = 193,
    Reading = 194,
    RequestMessage = 195,
    Ri = 196,
    Rnd = 197,
    Sdi = 198,
    SdiCollect = 199,
    SetTag = 200,
    Tag = 201,
    Timeout = 202,
    WaitEvent = 203,
    WriteB = 204,
};

constexpr int BASIC_OPCODE_COUNT = 205;
// The first opcode that the built-in executor runs.
constexpr int BASIC_FIRST_EXECUTOR_OPCODE = 109;

// The names of the opcodes, by number (the listing's names).
extern BASIC_API const wchar_t* const g_szBasicOpcodes[BASIC_OPCODE_COUNT];

enum class EBasicOperands : uint8_t { None, Count, Word, Jump };

// The operand of an opcode (None for a number past the last opcode).
BASIC_API EBasicOperands BasicOperandOf(int opcode);
// The opcode's name, "???" past the last.
BASIC_API const wchar_t* BasicOpcodeName(int opcode);

// ---- writing ----
// The bytes of a count operand.
BASIC_API int BasicCountSize(uint32_t n);
BASIC_API void EmitBasicCount(TData& code, uint32_t n);
BASIC_API void EmitBasicWord(TData& code, uint16_t n);
// The displacement of a jump whose opcode is at the offset, to the target.
constexpr int64_t BasicJumpDisplacement(int64_t opcodeOffset, int64_t target) { return target - (opcodeOffset + 3); }
constexpr bool BasicJumpFits(int64_t displacement) { return displacement >= -32768 && displacement <= 32767; }
// Appends the opcode and a jump to the target; false when the jump does not reach it (the
// bytes are written all the same).
BASIC_API bool EmitBasicJump(TData& code, EBasicOpcodes op, int target);
// Rewrites the operand of the jump whose opcode is at the offset; false when it does not reach.
BASIC_API bool PatchBasicJump(TData& code, int opcodeOffset, int target);
BASIC_API void PatchBasicWord(TData& code, int operandOffset, uint16_t n);

// ---- reading: each advances pos past the operand; false when the operand runs past the end
// of the code (pos then stands at the end) ----
BASIC_API bool ReadBasicCount(const uint8_t* code, int length, int& pos, uint32_t& n);
BASIC_API bool ReadBasicWord(const uint8_t* code, int length, int& pos, uint16_t& n);
// The absolute target.
BASIC_API bool ReadBasicJump(const uint8_t* code, int length, int& pos, int& target);
