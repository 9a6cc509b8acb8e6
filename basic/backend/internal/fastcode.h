// The interpreter's own form of a loaded module: the byte code decoded once, one entry per code
// offset (so any jump lands on an entry of its own), with the operands read and the common
// statement shapes (an assignment of a local from locals and constants, a comparison and its
// conditional jump) joined into one entry. The interpreter runs these entries while TRACE and
// the watch are off; an entry whose values are not Integers or Doubles, whose operands lie
// outside the frame or which could set an error goes back to the byte code, which runs its first
// instruction alone. The compiled module itself is never changed.
#pragma once
#include <cstdint>
#include <vector>

class TBasicProgram;
class TBasicValue;

enum class EBasicFastKinds : uint8_t {
    Plain,      // left to the byte code
    Lpush,      // a
    Const,      // k
    Pop,
    Binary,     // op: two values on the stack to one
    Jmp,        // target
    JmpTrue,    // target
    JmpFalse,   // target
    Bound,      // target
    SetLK,      // L[a] = K
    SetLL,      // L[a] = L[b]
    SetLLK,     // L[a] = L[b] op K
    SetLLL,     // L[a] = L[b] op L[c]
    SetLLxK,    // L[a] = L[b] op2 (L[c] op K)
    SetLLxL,    // L[a] = L[b] op2 (L[c] op L[d])
    PushLK,     // push L[b] op K
    PushLL,     // push L[b] op L[c]
    JumpLK,     // L[b] op K, then JmpTrue or JmpFalse to target (where: taken)
    JumpLL,     // L[b] op L[c], the same
    FrameSize,  // a: the frame's slots
    Lfunc,      // target
    Lcall,      // target
    Ret,
    JmpBound,   // a Jmp to a Bound (target)
    LfuncK,     // Const k (the argument count, an Integer; c: it, at least 0), then Lfunc to target
    LcallK,     // Const k, then Lcall to target
    Gfunc,      // a: the public function's number
    Gcall,      // a: the public sub's number
    GfuncK,     // Const k (the argument count, as for LfuncK), then Gfunc a
    GcallK,     // Const k, then Gcall a
    Lpush2,     // Lpush a, then Lpush b
    // LfuncK and LcallK of no argument or one whose routine starts with its FrameSize (d), with
    // a: the cells the new frame needs side by side, b: those it writes (at least 1)
    LfuncK0,
    LfuncK1,
    LcallK0,
    LcallK1,
    Count
};

struct TBasicFastOp {
    // The interpreter's code for the kind; at an entry that shows where the call is (below),
    // code that stores shown first.
    const void* entry = nullptr;
    const void* body = nullptr;  // the kind's code alone, for a jump that stored shown already
    // The entries at next and target (JmpBound: at its Bound's target and next), so that the
    // next entry is one load away.
    const TBasicFastOp* nextOp = nullptr;
    const TBasicFastOp* targetOp = nullptr;
    EBasicFastKinds kind = EBasicFastKinds::Plain;
    uint8_t op = 0;   // the operator (an opcode)
    uint8_t op2 = 0;  // the outer operator
    uint8_t taken = 0;  // JumpLK, JumpLL: bit 0, 1 or 2 set where x < y, x = y or x > y jumps
    uint32_t top = 0;   // the largest of the local slots
    uint32_t a = 0, b = 0, c = 0, d = 0;  // local slots, relative to the frame (a call's d: the
                                           // slots of its routine's frame, 0 when not known)
    const TBasicValue* k = nullptr;        // the constant's cell
    int32_t next = 0;                      // the offset after the joined instructions
    int32_t target = 0;                    // the jump's target
    int32_t pc = 0;                        // its own offset
    // The offset the run state shows from here on: at the start of a line, its second
    // instruction when the line has one (the line lookup takes a line's first offset for the
    // line before), else the entry's own. Entries reached by falling through show it as they
    // begin where a line starts and at a routine's first entry (a comparison's jump only when
    // it is not taken); jumps show it as they land, returns where they go back to.
    int32_t shown = 0;
};

struct TBasicFastCode {
    const char* code = nullptr;  // the byte code it was made from, to see that it still is
    int length = 0;
    int constants = 0;
    std::vector<TBasicFastOp> ops;  // length + 1 entries, the last Plain
};

// Decodes the program's code; entries holds the interpreter's code address of each kind, then
// of each kind as it is entered where the entry shows where the call is.
TBasicFastCode* MakeBasicFastCode(const TBasicProgram& program, const void* const* entries);
void DeleteBasicFastCode(TBasicFastCode* fast);
