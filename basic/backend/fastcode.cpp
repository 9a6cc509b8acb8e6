// The interpreter's decoded form of a module's byte code (see internal/fastcode.h).
#include "basic/backend/internal/fastcode.h"

#include <algorithm>
#include <climits>

#include "basic/contract/opcodes.h"
#include "basic/contract/program.h"

namespace {

using Op = EBasicOpcodes;
using Kind = EBasicFastKinds;

// One instruction as the byte code reader sees it; ok false when its operand runs past the end.
struct TInstruction {
    // op stays -1 when no byte was read, so no opcode compares equal to an instruction past the
    // end.
    int op = -1;
    // Filled for Count and Word operands; stays 0 for the other operand kinds.
    uint32_t operand = 0;
    // Filled only for Jump operands: the position the jump goes to.
    int target = 0;
    // The position after the operand bytes, set even when reading them failed; callers check ok
    // first.
    int next = 0;
    bool ok = false;
};

TInstruction Decode(const uint8_t* code, int length, int pos) {
    TInstruction in;
    // Callers pass -1 after a failed decode, so one bad instruction makes every later look-ahead
    // fail too.
    if (pos < 0 || pos >= length) return in;
    in.op = code[pos];
    int p = pos + 1;
    // The opcode's operand kind decides how many bytes follow. Each reader advances p past what it
    // consumed.
    switch (BasicOperandOf(in.op)) {
    case EBasicOperands::None:
        in.ok = true;
        break;
    case EBasicOperands::Count:
        in.ok = ReadBasicCount(code, length, p, in.operand);
        break;
    case EBasicOperands::Word: {
        uint16_t w = 0;
        in.ok = ReadBasicWord(code, length, p, w);
        in.operand = w;
        break;
    }
    case EBasicOperands::Jump:
        in.ok = ReadBasicJump(code, length, p, in.target);
        break;
    }
    in.next = p;
    return in;
}

// The operators the entries work out themselves (for Integers, and Doubles where they can).
bool IsFastOperator(int op) {
    switch (static_cast<Op>(op)) {
    case Op::Add:
    case Op::Sub:
    case Op::Mult:
    case Op::Div:
    case Op::Idiv:
    case Op::Mod:
    case Op::And:
    case Op::Or:
    case Op::Lt:
    case Op::Eq:
    case Op::Le:
    case Op::Gt:
    case Op::Ne:
    case Op::Ge:
        return true;
    default:
        return false;
    }
}

// Treats the opcodes from Lt through Ge as one contiguous range; IsFastOperator and TakenMask list
// them as Lt, Eq, Le, Gt, Ne, Ge.
bool IsComparison(int op) { return op >= static_cast<int>(Op::Lt) && op <= static_cast<int>(Op::Ge); }

bool Is(const TInstruction& in, Op op) { return in.ok && in.op == static_cast<int>(op); }

// The comparison's jump as three bits: bit 0 taken when x < y, bit 1 when x = y, bit 2 when
// x > y.
uint8_t TakenMask(int comparison, bool jumpTrue) {
    // Each comparison is the union of the bits where it holds: Le = 1 | 2 = 3, Ne = 1 | 4 = 5, Ge
    // = 2 | 4 = 6.
    uint8_t holds = 0;
    switch (static_cast<Op>(comparison)) {
    case Op::Lt: holds = 1; break;
    case Op::Eq: holds = 2; break;
    case Op::Le: holds = 3; break;
    case Op::Gt: holds = 4; break;
    case Op::Ne: holds = 5; break;
    case Op::Ge: holds = 6; break;
    default: break;
    }
    // JmpFalse jumps where the comparison fails, so the mask is inverted within three bits. Le
    // with JmpFalse gives ~3 & 7 = 4, which jumps only when x > y.
    return jumpTrue ? holds : static_cast<uint8_t>(~holds & 7);
}

}  // namespace

// The returned object is new and belongs to the caller, who frees it with DeleteBasicFastCode.
// entries must hold 2 * Kind::Count pointers: the plain bodies first, then the bodies that show
// the run state.
TBasicFastCode* MakeBasicFastCode(const TBasicProgram& program, const void* const* entries) {
    auto* fast = new TBasicFastCode;
    const uint8_t* code = reinterpret_cast<const uint8_t*>(program.m_Code());
    const int length = program.m_Code.GetLength();
    // Only the program's code pointer is kept, so that code must stay in place while the fast code
    // is in use.
    fast->code = program.m_Code();
    fast->length = length;
    const TBasicArray* pool = program.m_Constants.GetArray();
    fast->constants = pool ? pool->GetCount() : 0;
    // There is one entry per byte position plus one at length. A jump may land anywhere in the
    // code, and an entry's next of length still indexes an entry.
    fast->ops.resize(static_cast<size_t>(length) + 1);

    // Operands above INT_MAX go to ElementRef as -1 rather than being converted to a negative int.
    auto constant = [&](uint32_t n) { return &program.m_Constants.ElementRef(n > INT_MAX ? -1 : static_cast<int>(n)); };
    // Kinds that follow a jump or call are assigned only when this holds. An entry with an
    // out-of-range target keeps its default kind.
    auto jumpOk = [&](int target) { return target >= 0 && target < length; };

    for (int pos = 0; pos < length; ++pos) {
        TBasicFastOp& e = fast->ops[static_cast<size_t>(pos)];
        const TInstruction i0 = Decode(code, length, pos);
        // A position whose operand runs past the end keeps a default entry. Positions that lie
        // inside another instruction's operands are decoded too.
        if (!i0.ok) continue;
        const TInstruction i1 = Decode(code, length, i0.next);
        // The look-ahead window reaches five instructions, and the longest pattern decodes two
        // more itself.
        const TInstruction i2 = Decode(code, length, i1.ok ? i1.next : -1);
        const TInstruction i3 = Decode(code, length, i2.ok ? i2.next : -1);
        const TInstruction i4 = Decode(code, length, i3.ok ? i3.next : -1);
        // This is the default next; each joined pattern overwrites it with the position after the
        // last instruction it absorbs.
        e.next = i0.next;
        if (Is(i0, Op::Lpush)) {
            // L[a] = L[b] op2 (L[c] op K | L[d])
            if (Is(i1, Op::Lpush) && Is(i2, Op::Lpush) && (Is(i3, Op::Const) || Is(i3, Op::Lpush)) && i4.ok &&
                IsFastOperator(i4.op)) {
                const TInstruction i5 = Decode(code, length, i4.next);
                const TInstruction i6 = Decode(code, length, i5.ok ? i5.next : -1);
                if (i5.ok && IsFastOperator(i5.op) && Is(i6, Op::Pop)) {
                    e.a = i0.operand;
                    e.b = i1.operand;
                    e.c = i2.operand;
                    if (i3.op == static_cast<int>(Op::Const)) {
                        e.kind = Kind::SetLLxK;
                        e.k = constant(i3.operand);
                    } else {
                        e.kind = Kind::SetLLxL;
                        e.d = i3.operand;
                    }
                    e.op = static_cast<uint8_t>(i4.op);
                    e.op2 = static_cast<uint8_t>(i5.op);
                    // The entry skips all seven instructions. The entries at positions inside them
                    // still exist for jumps that land there.
                    e.next = i6.next;
                    continue;
                }
            }
            // L[a] = L[b] op (K | L[c])
            if (Is(i1, Op::Lpush) && (Is(i2, Op::Const) || Is(i2, Op::Lpush)) && i3.ok && IsFastOperator(i3.op) &&
                Is(i4, Op::Pop)) {
                e.a = i0.operand;
                e.b = i1.operand;
                if (i2.op == static_cast<int>(Op::Const)) {
                    e.kind = Kind::SetLLK;
                    e.k = constant(i2.operand);
                } else {
                    e.kind = Kind::SetLLL;
                    e.c = i2.operand;
                }
                e.op = static_cast<uint8_t>(i3.op);
                e.next = i4.next;
                continue;
            }
            // L[a] = K | L[b]
            if ((Is(i1, Op::Const) || Is(i1, Op::Lpush)) && Is(i2, Op::Pop)) {
                e.a = i0.operand;
                if (i1.op == static_cast<int>(Op::Const)) {
                    e.kind = Kind::SetLK;
                    e.k = constant(i1.operand);
                } else {
                    e.kind = Kind::SetLL;
                    e.b = i1.operand;
                }
                e.next = i2.next;
                continue;
            }
            // L[b] op (K | L[c]), a comparison and its jump, or the value pushed
            if ((Is(i1, Op::Const) || Is(i1, Op::Lpush)) && i2.ok && IsFastOperator(i2.op)) {
                const bool k = i1.op == static_cast<int>(Op::Const);
                e.b = i0.operand;
                if (k) {
                    e.k = constant(i1.operand);
                } else {
                    e.c = i1.operand;
                }
                e.op = static_cast<uint8_t>(i2.op);
                // A comparison followed directly by a conditional jump to a valid target becomes
                // one entry that tests and jumps. Any other operator becomes an entry that pushes
                // the operator's result.
                if (IsComparison(i2.op) && (Is(i3, Op::JmpTrue) || Is(i3, Op::JmpFalse)) && jumpOk(i3.target)) {
                    e.kind = k ? Kind::JumpLK : Kind::JumpLL;
                    e.target = i3.target;
                    e.next = i3.next;
                    // For example, Lpush b, Const, Lt, JmpFalse gives taken = 6, which jumps when
                    // L[b] >= K.
                    e.taken = TakenMask(i2.op, i3.op == static_cast<int>(Op::JmpTrue));
                } else {
                    e.kind = k ? Kind::PushLK : Kind::PushLL;
                    e.next = i2.next;
                }
                continue;
            }
            // An Lpush that starts no pattern stays a plain push of L[a].
            e.kind = Kind::Lpush;
            e.a = i0.operand;
            continue;
        }
        switch (static_cast<Op>(i0.op)) {
        case Op::Const:
            e.k = constant(i0.operand);
            // Only an Integer constant can be a call's argument count that the entry takes over.
            if (!e.k->IsInteger()) {
                // a count of another kind is the byte code's to convert
                e.kind = Kind::Const;
            } else if ((Is(i1, Op::Lfunc) || Is(i1, Op::Lcall)) && jumpOk(i1.target)) {
                // the argument count of a call, as the call reads it (none below 0)
                e.kind = i1.op == static_cast<int>(Op::Lfunc) ? Kind::LfuncK : Kind::LcallK;
                // A negative count is taken as 0, so Const -2 before Lcall gives c = 0.
                e.c = static_cast<uint32_t>(std::max(e.k->GetInteger(), 0));
                e.target = i1.target;
                e.next = i1.next;
            } else if (Is(i1, Op::Gfunc) || Is(i1, Op::Gcall)) {
                e.kind = i1.op == static_cast<int>(Op::Gfunc) ? Kind::GfuncK : Kind::GcallK;
                e.c = static_cast<uint32_t>(std::max(e.k->GetInteger(), 0));
                e.a = i1.operand;
                e.next = i1.next;
            } else {
                e.kind = Kind::Const;
            }
            break;
        case Op::Pop:
            e.kind = Kind::Pop;
            break;
        case Op::FrameSize:
            e.kind = Kind::FrameSize;
            e.a = i0.operand;
            break;
        case Op::Ret:
            e.kind = Kind::Ret;
            break;
        case Op::Lfunc:
        case Op::Lcall:
            if (jumpOk(i0.target)) {
                e.kind = i0.op == static_cast<int>(Op::Lfunc) ? Kind::Lfunc : Kind::Lcall;
                e.target = i0.target;
            }
            break;
        case Op::Gfunc:
        case Op::Gcall:
            e.kind = i0.op == static_cast<int>(Op::Gfunc) ? Kind::Gfunc : Kind::Gcall;
            e.a = i0.operand;
            break;
        case Op::Jmp:
        case Op::JmpTrue:
        case Op::JmpFalse:
        case Op::Bound:
            if (jumpOk(i0.target)) {
                e.kind = i0.op == static_cast<int>(Op::Jmp)        ? Kind::Jmp
                         : i0.op == static_cast<int>(Op::JmpTrue)  ? Kind::JmpTrue
                         : i0.op == static_cast<int>(Op::JmpFalse) ? Kind::JmpFalse
                                                                   : Kind::Bound;
                e.target = i0.target;
            }
            break;
        default:
            if (IsFastOperator(i0.op)) {
                e.kind = Kind::Binary;
                e.op = static_cast<uint8_t>(i0.op);
            }
            break;
        }
    }
    // A jump back to a FOR's Bound does the Bound's work at once; two pushes of locals go as one.
    // A call learns the size of its routine's frame.
    for (TBasicFastOp& e : fast->ops) {
        // This runs after every entry has its kind, so lookups at targets see final kinds. Because
        // next always lies ahead, an Lpush met at next has not yet been merged itself.
        if (e.kind == Kind::Lfunc || e.kind == Kind::Lcall || e.kind == Kind::LfuncK || e.kind == Kind::LcallK) {
            const TBasicFastOp& to = fast->ops[static_cast<size_t>(e.target)];
            // Only a call whose target begins with FrameSize learns the frame size, which goes
            // into d.
            if (to.kind != Kind::FrameSize) continue;
            e.d = to.a;
            const bool function = e.kind == Kind::Lfunc || e.kind == Kind::LfuncK;
            // Constant-count calls with 0 or 1 arguments and a non-zero frame get specialised
            // kinds. For example, LfuncK with c = 1 and d = 3 gives a = max(3, 3) = 3 and b =
            // max(2, 3) = 3; with d = 1 it gives a = 3 and b = 2.
            if ((e.kind == Kind::LfuncK || e.kind == Kind::LcallK) && e.c <= 1 && e.d > 0) {
                e.a = std::max((function ? 1u : 0u) + e.c + 1, e.d);
                e.b = std::max((function ? 1u : 0u) + e.c, e.d);
                e.kind = function ? (e.c == 0 ? Kind::LfuncK0 : Kind::LfuncK1)
                                  : (e.c == 0 ? Kind::LcallK0 : Kind::LcallK1);
            }
            continue;
        }
        if (e.kind == Kind::Lpush && fast->ops[static_cast<size_t>(e.next)].kind == Kind::Lpush) {
            // Two pushes of locals (an argument by reference after a result's cell, say), where
            // the second starts no joined entry of its own.
            const TBasicFastOp& second = fast->ops[static_cast<size_t>(e.next)];
            e.kind = Kind::Lpush2;
            e.b = second.a;
            e.next = second.next;
            continue;
        }
        if (e.kind != Kind::Jmp) continue;
        const TBasicFastOp& bound = fast->ops[static_cast<size_t>(e.target)];
        if (bound.kind != Kind::Bound) continue;
        e.kind = Kind::JmpBound;
        // The Bound's next goes into c and its target into d. The entry then skips the Bound and
        // goes straight to where the Bound would.
        e.c = static_cast<uint32_t>(bound.next);
        e.d = static_cast<uint32_t>(bound.target);
    }
    // Where the run state is shown anew as the entries fall through: where a line starts and at
    // a routine's first entry (a call shows nothing as it enters; a return shows where it goes
    // back to itself).
    std::vector<bool> shows(fast->ops.size(), false);
    // -1 marks entries that start no line.
    std::vector<int32_t> shown(fast->ops.size(), -1);  // of the entries where lines start
    const std::vector<int32_t>& lines = program.m_LineTable;
    for (size_t k = 1; k < lines.size(); ++k) {
        const int at = lines[k];
        // Line starts outside the code and repeated starts are skipped, so each position is
        // handled once.
        if (at < 0 || at >= length || shows[static_cast<size_t>(at)]) continue;
        shows[static_cast<size_t>(at)] = true;
        // upper_bound expects the line table to be ascending from k on. It finds the next line
        // start after at, and that line start ends this line.
        const auto later = std::upper_bound(lines.begin() + static_cast<std::ptrdiff_t>(k), lines.end(), at);
        const int end = later == lines.end() ? length : std::min(*later, length);
        const TInstruction first = Decode(code, length, at);
        // For example, a line at 10 whose first instruction is 3 bytes and whose next line starts
        // at 20 shows 13. If that instruction ends the line at 13, it shows 10.
        shown[static_cast<size_t>(at)] = first.ok && first.next < end ? first.next : at;
    }
    for (size_t i = 0; i < fast->ops.size(); ++i) {
        const TBasicFastOp& e = fast->ops[i];
        // The entry after a FrameSize is a routine's first entry, so it shows the run state.
        if (e.kind == Kind::FrameSize && e.next < length) shows[static_cast<size_t>(e.next)] = true;
    }
    constexpr int kinds = static_cast<int>(Kind::Count);
    for (size_t i = 0; i < fast->ops.size(); ++i) {
        TBasicFastOp& e = fast->ops[i];
        e.body = entries[static_cast<int>(e.kind)];
        // NEXT's jump back to its FOR and a return show where they go on themselves.
        e.entry = shows[i] && e.kind != Kind::JmpBound && e.kind != Kind::Ret ? entries[kinds + static_cast<int>(e.kind)]
                                                                              : e.body;
        e.pc = static_cast<int32_t>(i);
        // Entries that start no line show their own position.
        e.shown = shown[i] >= 0 ? shown[i] : e.pc;
        // JmpBound's next and target come from d and c, which hold the Bound's target and the
        // Bound's next.
        e.nextOp = &fast->ops[static_cast<size_t>(e.kind == Kind::JmpBound ? e.d : e.next)];
        e.targetOp = &fast->ops[static_cast<size_t>(e.kind == Kind::JmpBound ? e.c : e.target)];
        // For these kinds, a to d hold a frame size, positions or a word operand rather than local
        // slots, so top is 0. For other kinds top is the largest of a to d.
        const bool noSlots = e.kind == Kind::FrameSize || e.kind == Kind::JmpBound || e.kind == Kind::Gfunc ||
                             e.kind == Kind::Gcall || e.kind == Kind::GfuncK || e.kind == Kind::GcallK;
        e.top = noSlots
                    ? 0
                    : std::max(std::max(e.a, e.b), std::max(e.c, e.d));
    }
    return fast;
}

// This pairs with the new in MakeBasicFastCode.
void DeleteBasicFastCode(TBasicFastCode* fast) { delete fast; }
