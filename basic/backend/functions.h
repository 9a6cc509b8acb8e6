// The built-in functions that the interpreter runs itself (opcodes 60..108): string, number
// and time functions on values, the number-to-bytes functions of the telemetry formats, and
// the functions that forward to other parts of Basic. The MID statement (SetMid) is here too.
//
// Each takes its arguments from the top of the stack (dereferenced), removes them and leaves
// its result in the slot of the first argument (a function without arguments pushes it). None
// raises an error except BitConvert (29), the string builders past the longest string (35)
// and the forwarding functions (their callee's error).
#pragma once
#include <cstdint>
#include <string>

#include "basic_api.h"
#include "base/values/data.h"
#include "basic/backend/value.h"

class TBasicProgram;
class TBasicRunState;
class TBasicStack;

// The longest string the string builders make (Space, String, Bin, MID, concatenation);
// longer ones give 35 "OVERFLOW".
constexpr int kBasicMaxStringBytes = 1 << 26;

// Runs function op (60..103, 107, 108) on the stack; the error functions (104..106) and Abort
// (96) need the interpreter's registers and the runtime, and are run by the interpreter.
void RunBasicFunction(TBasicProgram& program, int op, TBasicStack& stack, int& top, int& error,
                      TBasicRunState& runState);
// The MID statement: four slots (variable, start, length, new value) popped.
void RunBasicSetMid(TBasicStack& stack, int& top, int& error);

// STR of a Double without its leading space: 15 significant digits; a whole number keeps its
// point ("2."); an exponent has two digits at least ("1.5e+20").
BASIC_API std::string BasicStrOfDouble(double x);
// VAL of bytes.
BASIC_API TBasicValue BasicVal(const TData& bytes);
// The low n bits of value in reverse order (bit 0 becomes bit n - 1).
BASIC_API uint32_t ReverseBits(uint32_t value, int n);
// BIN, BIN6 and BITCONVERT on values; BitConvert sets error 29 for bytes of the wrong kind.
BASIC_API TBasicValue BasicBin(const TBasicValue& value, int n);
BASIC_API TBasicValue BasicBin6(const TBasicValue& value, int n);
BASIC_API TBasicValue BasicBitConvert(const TBasicValue& bytes, int type, int& error);
