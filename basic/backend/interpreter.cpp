// The interpreter: runs one call of a program's byte code. It keeps its registers, runs the core
// instructions (0..59) and the built-in functions (60..108) itself, hands every other opcode to
// the built-in executor, applies the error rules after every instruction and reads the abort
// event's mirror after every instruction.
//
// Operands are decoded inline. Integer, Double, Time and TimeSpan arithmetic works in the stack
// slot and allocates nothing. Programs come from the compiler, but the loop still keeps inside
// its code, its stack and its bounds whatever the code does: a pc off the code ends the call
// with ILLEGAL OPCODE, a stack that came out short or long is put back into range, and the
// bounds below give 35 "OVERFLOW" through the error rules.
#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

#include "basic/backend/builtins.h"
#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/backend/functions.h"
#include "basic/backend/internal/fastcode.h"
#include "basic/backend/internal/registers.h"
#include "basic/backend/nativecall.h"
#include "basic/backend/runtime.h"
#include "basic/backend/stack.h"
#include "basic/contract/opcodes.h"
#include "basic/contract/program.h"
#include "basic/frontend/symbols.h"

namespace {

using Op = EBasicOpcodes;

constexpr int32_t kFunctionMarker = static_cast<int32_t>(0xBEEFCA11u);
constexpr int32_t kSubMarker = static_cast<int32_t>(0xF00DCA11u);
constexpr int32_t kGosubMarker = static_cast<int32_t>(0xBEEFF00Du);

// Calls across modules nest the interpreter on the thread's own stack.
constexpr int kMaxNesting = 200;
// The slots one call's frames may use in its locals.
constexpr int kMaxLocals = 1 << 20;

// Stacks and locals of finished calls, kept per thread for the next call: a call across modules
// would otherwise allocate both every time. Only small ones are kept.
constexpr int kPoolDepth = 16;
constexpr int kPooledLocals = 4096;
// The cells a level of calls across modules makes at first for its callee's frames.
constexpr int kLevelCells = 64;

// Below this top an instruction of the byte code may write slot 0 or a guard slot: more than any
// built-in's arguments.
constexpr int kLowTop = 64;

// The most stack slots a joined entry's instructions push in the byte code.
constexpr int kJoinedDepth = 4;

// A frame record's first slot: the caller's frame size (16 bits, as FrameSize gives it) and the
// locals the decoded entries skipped below the new frame, so that it would not cross from one
// block of the locals' cells into the next (at most kMaxGap).
constexpr int kMaxGap = 0x7FFF;
inline int PackFrame(int frame, int gap) { return frame | gap << 16; }
inline int FrameOf(int packed) { return packed & 0xFFFF; }
inline int GapOf(int packed) { return (packed >> 16) & kMaxGap; }

// Looked up once per call, through a plain pointer: a thread-local variable of a shared library
// with a destructor costs calls each time.
struct TCallPool;
struct TBasicFastRun;
[[gnu::tls_model("initial-exec")]] thread_local TCallPool* t_pPool = nullptr;
// What a call across modules of the decoded entries found at its entry (site), while the links'
// change count stood at links: its callee, the routine's entry, and the callee's decoded code
// when it was known (the code and constants change only with the count), and whether the
// routine starts there with its FrameSize.
struct TBasicCrossLink {
    const void* site = nullptr;
    uint64_t links = 0;
    TBasicProgram* callee = nullptr;
    int entry = -1;
    bool sized = false;
    const TBasicFastCode* fast = nullptr;
};
constexpr int kCrossLinks = 64;
inline int CrossLinkSlot(const void* site) {
    return static_cast<int>((reinterpret_cast<uintptr_t>(site) * 0x9E3779B97F4A7C15ull) >> 58);
}
static_assert(kCrossLinks == 64);

struct TCallPool {
    std::vector<std::unique_ptr<TBasicStack>> stacks;
    std::vector<std::unique_ptr<TBasicValue>> locals;
    // The records of the decoded entries' calls across modules, one per nesting level, each
    // with the level's locals.
    std::vector<std::unique_ptr<TBasicFastRun>> runs;
    int nesting = 0;  // calls across modules running on the thread
    uint64_t stamps = 0;  // the last stamp given to a run of the decoded entries
    TBasicCrossLink links[kCrossLinks];
    ~TCallPool() { t_pPool = nullptr; }
};
thread_local std::unique_ptr<TCallPool> t_pPoolOwner;  // frees the pool when the thread ends

TCallPool& ThreadPool() {
    TCallPool* pool = t_pPool;
    if (!pool) {
        t_pPoolOwner = std::make_unique<TCallPool>();
        pool = t_pPool = t_pPoolOwner.get();
        // Giving back never allocates.
        pool->stacks.reserve(kPoolDepth);
        pool->locals.reserve(kPoolDepth);
    }
    return *pool;
}

std::unique_ptr<TBasicStack> TakeStack(TCallPool& pool) {
    if (pool.stacks.empty()) return std::make_unique<TBasicStack>();
    std::unique_ptr<TBasicStack> s = std::move(pool.stacks.back());
    pool.stacks.pop_back();
    return s;
}

// high: the highest top the call had; low: whether it ran an instruction of the byte code near
// the bottom of the stack (the decoded entries never write slot 0 or below); plain: whether it
// ran any (the decoded entries never write above the highest top).
void GiveStack(TCallPool& pool, std::unique_ptr<TBasicStack> s, int high, bool low, bool plain) {
    if (pool.stacks.size() >= kPoolDepth || s->GetCapacity() > 4 * TBasicStack::InitialSlots) return;
    if (plain) {
        s->Empty(high, low);
    } else {
        for (int i = 1; i <= high; ++i) (*s)[i].Clear();
    }
    pool.stacks.push_back(std::move(s));
}

std::unique_ptr<TBasicValue> TakeLocals(TCallPool& pool) {
    if (pool.locals.empty()) {
        auto v = std::make_unique<TBasicValue>();
        v->SetArray();
        return v;
    }
    std::unique_ptr<TBasicValue> v = std::move(pool.locals.back());
    pool.locals.pop_back();
    return v;
}

// Every cell of the locals from the index on back to Integer 0.
void ClearLocals(TBasicArray& a, int from = 0) {
    for (int i = from, n = a.GetCount(); i < n;) {
        TBasicValue* cells = nullptr;
        int before = 0;
        const int side = a.Run(i, cells, before);
        for (int j = 0; j < side; ++j) cells[j].Clear();
        i += side;
    }
}

void GiveLocals(TCallPool& pool, std::unique_ptr<TBasicValue> v) {
    TBasicArray* a = v->GetArray();
    if (!a || pool.locals.size() >= kPoolDepth || a->GetCount() > kPooledLocals) return;
    ClearLocals(*a);
    pool.locals.push_back(std::move(v));
}

inline int Wrap(uint32_t v) { return static_cast<int>(v); }
inline uint32_t U(int v) { return static_cast<uint32_t>(v); }

// The length a value adds to a concatenation (a number's text is short).
inline int64_t ConcatLength(const TBasicValue& v) { return v.IsString() ? v.GetString().GetLength() : 32; }

// The final cell of a reference chain (the value itself when it is none, or a reference to
// nothing).
[[gnu::always_inline]] inline TBasicValue& Target(TBasicValue& v) { return v.Deref(); }

// The final cell, with the common case of no reference first.
[[gnu::always_inline]] inline TBasicValue& Cell(TBasicValue& v) {
    if (__builtin_expect(v.IsReference(), 0)) return v.Deref();
    return v;
}

// A comparison's jump of the decoded entries on two dereferenced Integers (taken: the entry's
// three bits for x < y, x = y and x > y): 1 when it is taken, 0 when not, -1 for any other pair
// of values (which the byte code then compares).
[[gnu::always_inline]] inline int FastJump(uint8_t taken, const TBasicValue& x, const TBasicValue& y) {
    if ((static_cast<int>(x.GetType()) | static_cast<int>(y.GetType())) != 0) return -1;
    const int p = x.GetInteger(), q = y.GetInteger();
    return (taken >> (1 + (p > q) - (p < q))) & 1;
}

// The step of a FOR on Integers, as the byte code's Bound makes it after the first pass: the
// variable, the limit and the step below the top; false, with nothing done, for anything else.
[[gnu::always_inline]] inline bool FastBound(TBasicValue* S, int s, bool& ended) {
    if (s < 4) return false;
    const TBasicValue& start = S[s - 2];
    if (!start.IsReference() || start.GetReference()) return false;  // the loop's first pass
    TBasicValue& variable = Cell(S[s - 3]);
    const TBasicValue& limit = Cell(S[s - 1]);
    const TBasicValue& step = Cell(S[s]);
    if (!variable.IsInteger() || !limit.IsInteger() || !step.IsInteger()) return false;
    variable.SetIntegerOfInteger(Wrap(U(variable.GetInteger()) + U(step.GetInteger())));
    ended = step.GetInteger() >= 0 ? variable.GetInteger() > limit.GetInteger()
                                   : variable.GetInteger() < limit.GetInteger();
    return true;
}

// The object as a symbol, or null; most are symbols themselves, and these are told apart
// without the cost of a cast's search.
inline const TSymbol* AsSymbol(const TBasicObject* object) {
    if (object && typeid(*object) == typeid(TSymbol)) return static_cast<const TSymbol*>(object);
    return dynamic_cast<const TSymbol*>(object);
}

// The abort flag, read without order. std::atomic<bool>'s own load is not always made in line
// in a function the size of the decoded entries' (a call at each look).
[[gnu::always_inline]] inline bool Aborted(const std::atomic<bool>* abort) {
    static_assert(sizeof(std::atomic<bool>) == sizeof(bool) && std::atomic<bool>::is_always_lock_free);
    return __atomic_load_n(reinterpret_cast<const bool*>(abort), __ATOMIC_RELAXED);
}

// A value that owns nothing (a reference among them).
[[gnu::always_inline]] inline bool Flat(const TBasicValue& v) { return v.IsFlat(); }

// A value that is copied as it is, with nothing of its own to allocate or free.
[[gnu::always_inline]] inline bool Simple(const TBasicValue& v) { return v.IsSimple(); }

// An operator of the decoded entries on two dereferenced values, as the byte code works it out
// for two Integers (and for two Doubles where it can); false, with nothing written, for every
// other case, which the byte code then runs. out may be the cell of x or y.
[[gnu::always_inline]] inline bool FastBinary(int op, const TBasicValue& x, const TBasicValue& y, TBasicValue& out) {
    static_assert(static_cast<int>(EBasicValueTypes::Integer) == 0);
    if ((static_cast<int>(x.GetType()) | static_cast<int>(y.GetType())) == 0) {
        const int p = x.GetInteger(), q = y.GetInteger();
        // The commonest two first, without the table's jump.
        if (op == static_cast<int>(Op::Add)) {
            out.SetInteger(Wrap(U(p) + U(q)));
            return true;
        }
        if (op == static_cast<int>(Op::Sub)) {
            out.SetInteger(Wrap(U(p) - U(q)));
            return true;
        }
        int v;
        switch (static_cast<Op>(op)) {
        case Op::Mult: v = Wrap(U(p) * U(q)); break;
        case Op::Idiv:
            if (q == 0 || q == -1) return false;
            v = p / q;
            break;
        case Op::Mod:
            if (q == 0 || q == -1) return false;
            v = p % q;
            break;
        case Op::And: v = p & q; break;
        case Op::Or: v = p | q; break;
        case Op::Lt: v = p < q ? -1 : 0; break;
        case Op::Eq: v = p == q ? -1 : 0; break;
        case Op::Le: v = p <= q ? -1 : 0; break;
        case Op::Gt: v = p > q ? -1 : 0; break;
        case Op::Ne: v = p != q ? -1 : 0; break;
        case Op::Ge: v = p >= q ? -1 : 0; break;
        default: return false;
        }
        out.SetInteger(v);
        return true;
    }
    if (x.IsDouble() && y.IsDouble()) {
        const double p = x.GetDouble(), q = y.GetDouble();
        double v;
        switch (static_cast<Op>(op)) {
        case Op::Add: v = p + q; break;
        case Op::Sub: v = p - q; break;
        case Op::Mult: v = p * q; break;
        case Op::Div:
            if (q == 0.0) return false;
            v = p / q;
            break;
        default: return false;
        }
        out.SetDouble(v);
        return true;
    }
    return false;
}

// A call's argument count as the decoded entries read it: the entry's own (its Const not
// pushed) or an Integer on top, clamped to what lies below it; top, the slot below the count.
// false, with nothing read, for a count of any other kind.
[[gnu::always_inline]] inline bool FastCount(const TBasicFastOp& o, bool counted, const TBasicValue* S, int s, int& c,
                                             int& top) {
    if (counted) {
        c = static_cast<int>(o.c);  // made at least 0 when decoded
        top = s;
    } else {
        if (s < 1 || !S[s].IsInteger()) return false;
        c = S[s].GetInteger();
        top = s - 1;
        if (c < 0) c = 0;
    }
    if (c > top) c = top;
    return true;
}

// Where a new frame of the decoded entries starts that is not beside the current one's cells
// or would cross from their block into the next: F null when its cells are not all made.
struct TBasicFastFrame {
    TBasicValue* F;
    int cells, below, gap;
};
[[gnu::noinline]] TBasicFastFrame FastFrameAway(const TBasicArray& L, int newBase, int need, int frame,
                                                TBasicValue* F, uint32_t cells, int below) {
    TBasicFastFrame f{nullptr, 0, 0, 0};
    if (static_cast<uint32_t>(frame) < cells) {
        f.F = F + frame;
        f.cells = static_cast<int>(cells) - frame;
        f.below = below + frame;
    } else {
        f.cells = L.Run(newBase, f.F, f.below);
    }
    // Its cells side by side: one that would cross into the next block starts there instead.
    if (need > f.cells) {
        f.gap = f.cells;
        if (f.gap <= 0 || f.gap > kMaxGap) return TBasicFastFrame{nullptr, 0, 0, 0};
        f.cells = L.Run(newBase + f.gap, f.F, f.below);
        if (need > f.cells) return TBasicFastFrame{nullptr, 0, 0, 0};  // its cells are not made yet
    }
    if (!f.F) return TBasicFastFrame{nullptr, 0, 0, 0};
    return f;
}

// What the decoded entries run on: the frame's cells F[0 .. cells - 1] side by side, the
// stack's slots, and what a jump taken looks at. A call across modules that the entries make in
// line runs on a record of its own (one per nesting level, kept by the thread's pool), whose
// outer is the caller's.
struct TBasicFastRun {
    const TBasicFastOp* ops = nullptr;
    int length = 0;  // of the code
    TBasicValue* S = nullptr;
    int maxSp = 0;  // the highest top that leaves the stack its headroom
    TBasicValue* F = nullptr;  // given and given back
    uint32_t cells = 0;
    int below = 0;  // the cells side by side with F[0] below it
    int high = 0;   // the highest top so far
    int error = BASIC_ERR_OK;  // a failed callee's, for a Callee exit
    std::atomic<int32_t>* shownPc = nullptr;
    const std::atomic<bool>* abort = nullptr;
    const int32_t* watch = nullptr;
    TBasicRegisters* r = nullptr;  // for calls and returns: the frame, its base and the frame record
    TBasicArray* L = nullptr;
    // For calls across modules: the caller, its call's run state, time and reported flag, the
    // thread's pool.
    TBasicProgram* program = nullptr;
    TBasicRunState* runState = nullptr;
    const TTime* scheduled = nullptr;
    bool* reported = nullptr;
    TCallPool* pool = nullptr;
    // A call across modules made in line: the caller's run and call entry, where the arguments
    // lay on its stack, the level's locals and their first block of side cells, whether the
    // arguments owned nothing, and the callee's registers.
    TBasicFastRun* outer = nullptr;
    const TBasicFastOp* call = nullptr;
    int args = 0;
    bool function = false;
    bool flat = false;
    TBasicRegisters regs;
    // A record's own: its level, the level's locals (an array whose cells own nothing between
    // calls; L null while there is none), and their first block of side cells, side by side
    // from cell 0 (null until known).
    int level = 0;
    TBasicValue locals;
    TBasicValue* levelCells = nullptr;
    int side = 0;
    // Set anew whenever the fields a call made from this run copies change (the base run's at
    // each start): a level's record entered again from the same call entry of the same run
    // with the same stamp, while the links stand, keeps all it was given but the call's own.
    uint64_t stamp = 0;
    const TBasicFastOp* site = nullptr;  // null: set up afresh at the next call
    uint64_t siteLinks = 0;
    uint64_t outerStamp = 0;
    int entry = 0;  // the callee routine's FrameSize
};

// The call of FastEnter once its frame is found (gap: the cells skipped below it).
template <bool function>
[[gnu::always_inline]] inline bool FastEnterAt(const TBasicFastOp& o, int c, int args, TBasicValue* S,
                                               TBasicFastRun& run, const TBasicFastFrame& at, TBasicValue*& F,
                                               uint32_t& cells, int& s) {
    TBasicRegisters& r = *run.r;
    constexpr int first = function ? 1 : 0;
    TBasicValue* const A = S + args;
    TBasicValue* const newF = at.F;
    if (c == 1) {  // the common case without the loops
        if (!Flat(A[0])) return false;
        if (function) newF[0].Clear();
        newF[first].Assign(A[0]);
    } else {
        for (int i = 0; i < c; ++i) {
            if (!Flat(A[i])) return false;
        }
        if (function) newF[0].Clear();
        for (int i = 0; i < c; ++i) newF[first + i].Assign(A[i]);
    }
    r.params = c + first;
    // The record's slots above the arguments may still hold what an earlier call left there.
    auto record = [&](auto set) __attribute__((always_inline)) {
        set(A[0], PackFrame(r.frame, at.gap));
        set(A[1], r.onError);
        set(A[2], r.resume);
        set(A[3], r.marker);
        set(A[4], o.next);
        set(A[5], function ? kFunctionMarker : kSubMarker);
    };
    // A[0] holds an argument that owns nothing when there is one.
    if ((c > 0 || Flat(A[0])) && Flat(A[1]) && Flat(A[2]) && Flat(A[3]) && Flat(A[4]) && Flat(A[5])) {
        record([](TBasicValue& v, int x) __attribute__((always_inline)) { v.SetFlatInteger(x); });
    } else {
        record([](TBasicValue& v, int x) __attribute__((always_inline)) { v.SetInteger(x); });
    }
    s = args + 5;
    if (s > run.high) run.high = s;
    r.marker = s;
    r.base += r.frame + at.gap;
    r.gaps += at.gap;
    F = newF;
    cells = static_cast<uint32_t>(at.cells);
    run.below = at.below;
    return true;
}

// A call of a routine of this module from the decoded entries, as the byte code's Lfunc and
// Lcall make it, for arguments that own nothing and cells of the new frame that exist already:
// the arguments S[top - c + 1 .. top] go to the new frame and their slots become the frame
// record; the frame's cells and the top follow. false, with nothing changed, for anything else.
template <bool function>
[[gnu::always_inline]] inline bool FastEnter(const TBasicFastOp& o, int c, int top, TBasicValue* S, int maxSp,
                                             TBasicFastRun& run, TBasicValue*& F, uint32_t& cells, int& s) {
    const TBasicRegisters& r = *run.r;
    constexpr int first = function ? 1 : 0;
    const int frame = r.frame;
    const int newBase = r.base + frame;
    const int args = top - c + 1;
    if (newBase - r.gaps + first + c >= kMaxLocals || args + 5 > maxSp) return false;
    // The new frame lies above the current one, mostly in the same block of cells, side by side.
    const int need = first + c + 1 > static_cast<int>(o.d) ? first + c + 1 : static_cast<int>(o.d);
    if (__builtin_expect(static_cast<uint32_t>(frame) < cells && need <= static_cast<int>(cells) - frame, 1)) {
        const TBasicFastFrame at{F + frame, static_cast<int>(cells) - frame, run.below + frame, 0};
        return FastEnterAt<function>(o, c, args, S, run, at, F, cells, s);
    }
    const TBasicFastFrame away = FastFrameAway(*run.L, newBase, need, frame, F, cells, run.below);
    if (!away.F) return false;
    return FastEnterAt<function>(o, c, args, S, run, away, F, cells, s);
}

// Callee: a call across modules ended with the error in the run's error (the call instruction
// done, pc after it); the byte code's error rules follow.
enum class EBasicFastExit { Plain, Abort, Watch, End, Callee };

// Entered: the callee's record is ready for the entries to go on in it.
enum class EBasicCrossCall { Plain, Done, Failed, Entered };

EBasicFastExit RunBasicFastEntries(TBasicFastRun* run, int& pc, int& sp, const void* const** table = nullptr);
inline const TBasicFastCode* FastCodeOf(TBasicProgram& program);

}  // namespace

// A callee's call whose decoded entries left it to the byte code: its registers, stack and the
// entries' exit, for the interpreter to go on from.
struct TBasicResume {
    TBasicRegisters r;
    std::unique_ptr<TBasicStack> stack;
    int high;
    EBasicFastExit exit;
    int error;  // of a Callee exit
};

namespace {

// The level's record (null when out of memory).
[[gnu::noinline]] TBasicFastRun* LevelRun(TCallPool& pool, int level) {
    try {
        if (pool.runs.size() <= static_cast<size_t>(level)) pool.runs.resize(static_cast<size_t>(level) + 1);
        std::unique_ptr<TBasicFastRun>& run = pool.runs[static_cast<size_t>(level)];
        if (!run) {
            run = std::make_unique<TBasicFastRun>();
            run->r = &run->regs;
            run->pool = &pool;
            run->level = level;
        }
        return run.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The level's locals made ready for a call: at least cells 0 .. largest, and their first block
// known (false when out of memory). A few blocks more than the largest frame, so that the
// callee's own calls find their frames' cells made.
[[gnu::noinline]] bool LevelLocals(TBasicFastRun& x, int largest) {
    try {
        if (!x.L) {
            x.locals.SetArray();
            x.L = x.locals.GetArray();
        }
        x.L->Make(std::max(largest, kLevelCells - 1));
        int before = 0;
        x.side = x.L->Run(0, x.levelCells, before);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// After the call: dropped when it grew large, else cleared for the next unless its cells own
// nothing already (clear false).
void EndLevelLocals(TBasicFastRun& x, bool clear = true) {
    TBasicArray& a = *x.L;
    const int n = a.GetCount();
    if (n > kPooledLocals) {
        x.locals.Clear();
        x.L = nullptr;
        x.levelCells = nullptr;
        x.side = 0;
        x.site = nullptr;
        return;
    }
    if (!clear) return;
    // The first block of cells here, the rest (of a callee that went deep) in the loop.
    for (int j = 0; j < x.side; ++j) x.levelCells[j].Clear();
    if (x.side < n) ClearLocals(a, x.side);
}

// The end of a call across modules on the level's record x, for the caller's run: the nesting and
// the shown program given back, a function's result (in the level's cell 0) put at S[args] of the
// caller's stack, and the level's locals made ready for the next call (cleared unless clean: its
// cells own nothing). Done, or Failed with the error in the run's error.
EBasicCrossCall EndCrossCall(TBasicFastRun& run, TBasicFastRun& x, bool function, int args, int error, bool clean) {
    --run.pool->nesting;
    run.runState->m_pProgram.store(run.program, std::memory_order_relaxed);
    if (function) {
        try {
            const TBasicValue& result = Cell(x.levelCells[0]);
            TBasicValue& to = run.S[args];
            if (Flat(result) && Flat(to))
                to.AssignFlat(result);
            else
                to.Assign(result);
        } catch (const std::bad_alloc&) {
            run.S[args].Clear();
            if (error == BASIC_ERR_OK) error = BASIC_ERR_OVERFLOW;
        }
    }
    EndLevelLocals(x, !clean);
    if (error == BASIC_ERR_OK) return EBasicCrossCall::Done;
    run.error = error;
    return EBasicCrossCall::Failed;
}

// What is a call's own in a level's record that runs its callee in line (the rest stands from
// the call that set it up): where it runs on the caller's stack, the level's first block of
// cells as its frame, its registers with params (the arguments' cells) and its routine's
// FrameSize, made here on those cells, which own nothing past the arguments.
[[gnu::always_inline]] inline void StartLevelCall(TBasicFastRun& run, TBasicFastRun& x, int params, int args,
                                                  bool flat) {
    run.runState->m_pProgram.store(x.program, std::memory_order_relaxed);
    const int base = args - 1;
    TBasicValue* const cells = x.levelCells;
    x.S = run.S + base;
    x.maxSp = run.maxSp - base;
    x.F = cells;  // the last call may have left a deeper frame's
    x.cells = static_cast<uint32_t>(x.side);
    x.below = 0;
    x.high = 0;
    x.error = BASIC_ERR_OK;
    x.args = args;
    x.flat = flat;
    x.regs = TBasicRegisters{};
    x.regs.params = params;
    x.regs.pc = x.entry;
    const TBasicFastOp& frameSize = x.ops[x.entry];
    const int n = static_cast<int>(frameSize.a);
    if (n <= x.side) {
        for (int i = params; i < n; ++i) cells[i].SetFlatInteger(0);
        x.regs.frame = n;
        x.regs.pc = frameSize.next;
    }
}

// The current nesting level's record, null while it has none.
[[gnu::always_inline]] inline TBasicFastRun* LevelRecord(const TCallPool& pool) {
    const size_t level = static_cast<size_t>(pool.nesting);
    return level < pool.runs.size() ? pool.runs[level].get() : nullptr;
}

// The call as EnterBasicCrossCall makes it, the level's record set up afresh.
[[gnu::noinline]] EBasicCrossCall EnterBasicCrossCallAfresh(TBasicFastRun& run, const TBasicFastOp& o, bool function,
                                                           int c, int args, TBasicFastRun*& inner) {
    TBasicRuntime& runtime = *run.program->m_pRuntime;
    TCallPool& pool = *run.pool;
    const uint64_t links = g_nBasicLinkChanges.load(std::memory_order_acquire);
    const int level = pool.nesting;
    TBasicFastRun* x = LevelRecord(pool);
    const int first = function ? 1 : 0;
    // The routine by its number, as the call found it before while nothing changed since.
    TBasicCrossLink& link = pool.links[CrossLinkSlot(&o)];
    if (link.site != &o || link.links != links) {
        const TBasicArray* table = (function ? runtime.m_FunctionArray : runtime.m_SubArray).GetArray();
        const uint32_t n = o.a;
        const TBasicValue* entry = table && n < static_cast<uint32_t>(TBasicArray::MaxElements) ? table->At(static_cast<int>(n)) : nullptr;
        const TSymbol* symbol = entry ? AsSymbol(entry->GetObject()) : nullptr;
        const int kind = symbol ? symbol->m_nKind : -1;
        if ((function ? kind != SYMBOL_PUBLIC_FUNCTION : kind != SYMBOL_PUBLIC_SUB) || !symbol->m_pProgram ||
            symbol->m_nEntry < 0)
            return EBasicCrossCall::Plain;
        link = TBasicCrossLink{&o, links, symbol->m_pProgram, symbol->m_nEntry, false, nullptr};
    }
    TBasicProgram& callee = *link.callee;
    const int at = link.entry;
    if (!link.fast && callee.m_nWatchIndex < 0) {
        link.fast = FastCodeOf(callee);
        link.sized = link.fast && link.fast->ops[static_cast<size_t>(at)].kind == EBasicFastKinds::FrameSize;
    }
    if (level >= kMaxNesting) return EBasicCrossCall::Plain;
    if (!x && !(x = LevelRun(pool, level))) return EBasicCrossCall::Plain;  // the byte code meets it again
    const int largest = runtime.GetLargestFrame();
    if ((!x->L || x->L->GetCount() <= largest) && !LevelLocals(*x, largest)) return EBasicCrossCall::Plain;
    const TBasicFastCode* const fast = link.fast;
    const bool sized = link.sized && callee.m_nWatchIndex < 0 && !runtime.IsStopping();
    // The arguments go straight to the level's first block of cells. Between calls its cells own
    // nothing, but a call that ran in the decoded entries alone leaves them as they were (its
    // routine's FrameSize clears its frame past the arguments, as after a call of the module's
    // own).
    TBasicArray& L = *x->L;
    TBasicValue* const cells = x->levelCells;
    bool flat = true;  // the arguments own nothing
    try {
        if (!sized) ClearLocals(L);  // the byte code takes the level as cleared
        if (function) cells[0].SetFlatInteger(0);
        if (first + c <= x->side) {
            for (int i = 0; i < c; ++i) {
                const TBasicValue& a = run.S[args + i];
                if (Flat(a)) {
                    cells[first + i].AssignFlat(a);
                } else {
                    flat = false;
                    cells[first + i].Assign(a);
                }
            }
        } else {
            flat = false;
            for (int i = 0; i < c; ++i) L.Make(first + i)->Assign(run.S[args + i]);
        }
    } catch (const std::bad_alloc&) {
        EndLevelLocals(*x);
        return EBasicCrossCall::Plain;
    }
    ++pool.nesting;
    if (sized) {
        // As the interpreter starts the callee; it goes on, on a stack of the callee's own, only
        // when the entries leave the call to the byte code.
        x->ops = fast->ops.data();
        x->length = callee.m_Code.GetLength();
        x->shownPc = run.shownPc;
        x->abort = run.abort;
        x->watch = &callee.m_nWatchIndex;
        x->program = &callee;
        x->runState = run.runState;
        x->scheduled = run.scheduled;
        x->reported = run.reported;
        x->outer = &run;
        x->call = &o;
        x->function = function;
        x->site = &o;
        x->siteLinks = links;
        x->outerStamp = run.stamp;
        x->stamp = ++pool.stamps;
        x->entry = at;
        StartLevelCall(run, *x, first + c, args, flat);
        inner = x;
        return EBasicCrossCall::Entered;
    }
    int error = BASIC_ERR_OK;
    callee.Interpret(error, *run.reported, at, *run.runState, x->locals, TTime(*run.scheduled));
    return EndCrossCall(run, *x, function, args, error, false);
}

// A call of a public routine of another module from the decoded entries, as the byte code's
// Gfunc and Gcall make it. Plain, with nothing done, for anything the byte code does otherwise (a
// library routine, one not found, too deep). A callee whose decoded entries start with its
// FrameSize is Entered: its record (inner) is set up for the entries to run it in line on the
// caller's stack above the arguments (its slot 0 the caller's last one, which it never writes);
// LeaveBasicCrossCall ends it. Any other runs here in the callee's interpreter, Done or Failed
// (the error in the run's error). The count is popped already; the arguments are
// S[args .. args + c - 1]; a function's result goes to S[args].
[[gnu::noinline]] EBasicCrossCall EnterBasicCrossCall(TBasicFastRun& run, const TBasicFastOp& o, bool function,
                                                      int c, int args, TBasicFastRun*& inner) {
    TCallPool& pool = *run.pool;
    const uint64_t links = g_nBasicLinkChanges.load(std::memory_order_acquire);
    TBasicFastRun* const x = LevelRecord(pool);
    const int first = function ? 1 : 0;
    // The level's record as the last call from here left it, which entered its callee in line:
    // only what is the call's own is set, for arguments that own nothing.
    if (x && x->site == &o && x->siteLinks == links && x->outer == &run && x->outerStamp == run.stamp &&
        first + c <= x->side && x->program->m_nWatchIndex < 0 && !run.program->m_pRuntime->IsStopping()) {
        const TBasicValue* const A = run.S + args;
        for (int i = 0; i < c; ++i) {
            if (!Flat(A[i])) return EnterBasicCrossCallAfresh(run, o, function, c, args, inner);
        }
        TBasicValue* const cells = x->levelCells;
        if (function) cells[0].SetFlatInteger(0);
        for (int i = 0; i < c; ++i) cells[first + i].AssignFlat(A[i]);
        ++pool.nesting;
        StartLevelCall(run, *x, first + c, args, true);
        inner = x;
        return EBasicCrossCall::Entered;
    }
    return EnterBasicCrossCallAfresh(run, o, function, c, args, inner);
}

// The end of a call across modules made in line (x its record), where the entries left it with
// exit, its registers and high given back: what the entries left to the byte code runs in the
// callee's interpreter on a stack of its own; then the result goes to the caller's stack and the
// level's locals are made ready for the next call. Done or Failed (the error in the caller's
// run's error).
[[gnu::noinline]] EBasicCrossCall LeaveBasicCrossCall(TBasicFastRun& x, EBasicFastExit exit) {
    TBasicFastRun& run = *x.outer;
    TCallPool& pool = *x.pool;
    TBasicProgram& callee = *x.program;
    TBasicRegisters& r = x.regs;
    TBasicValue* const S = x.S;
    const int base = x.args - 1;
    // What the callee left above the caller's top goes with the caller's stack.
    if (base + x.high > run.high) run.high = base + x.high;
    int error = BASIC_ERR_OK;
    // Entries that ran alone write nothing that owns into cells.
    const bool clean = exit == EBasicFastExit::End && x.flat;
    if (exit == EBasicFastExit::Abort) {
        error = BASIC_ERR_ABORT;
    } else if (exit != EBasicFastExit::End) {
        std::unique_ptr<TBasicStack> stack;
        try {
            stack = TakeStack(pool);
            int top = r.sp;
            stack->Settle(top);
            for (int i = 1; i <= r.sp; ++i) (*stack)[i].Assign(S[i]);
        } catch (const std::bad_alloc&) {
            stack.reset();
        }
        if (stack) {
            TBasicResume resume{r, std::move(stack), r.sp, exit, x.error};
            callee.Interpret(error, *x.reported, r.pc, *x.runState, x.locals, *x.scheduled, &resume);
        } else {
            // Out of memory where the callee's next instruction would have run out.
            error = BASIC_ERR_OVERFLOW;
            ApplyBasicErrorRules(callee, r, error, *x.reported);
        }
    }
    return EndCrossCall(run, x, x.function, x.args, error, clean);
}

// Runs decoded entries from pc until one is left to the byte code (pc then stands at it), the
// abort is set or the watch turned on where a jump is taken. Without a run it only gives the
// code of each kind of entry, by kind, in table.
[[gnu::noinline]] EBasicFastExit RunBasicFastEntries(TBasicFastRun* run, int& pc, int& sp,
                                                     const void* const** table) {
    // Each kind, then each kind entered where the entry shows where the call is (its shown
    // stored first).
    static const void* const kEntries[] = {
        &&f_plain, &&f_lpush, &&f_const, &&f_pop, &&f_binary, &&f_jmp, &&f_jmptrue, &&f_jmpfalse, &&f_bound,
        &&f_setlk, &&f_setll, &&f_setllk, &&f_setlll, &&f_setllxk, &&f_setllxl, &&f_pushlk, &&f_pushll,
        &&f_jumplk, &&f_jumpll, &&f_framesize, &&f_lfunc, &&f_lcall, &&f_ret, &&f_jmpbound, &&f_lfunck,
        &&f_lcallk, &&f_gfunc, &&f_gcall, &&f_gfunck, &&f_gcallk, &&f_lpush2, &&f_lfunck0, &&f_lfunck1,
        &&f_lcallk0, &&f_lcallk1,
        &&l_plain, &&l_lpush, &&l_const, &&l_pop, &&l_binary, &&l_jmp, &&l_jmptrue, &&l_jmpfalse, &&l_bound,
        &&l_setlk, &&l_setll, &&l_setllk, &&l_setlll, &&l_setllxk, &&l_setllxl, &&l_pushlk, &&l_pushll,
        &&l_jumplk, &&l_jumpll, &&l_framesize, &&l_lfunc, &&l_lcall, &&l_ret, &&l_jmpbound, &&l_lfunck,
        &&l_lcallk, &&l_gfunc, &&l_gcall, &&l_gfunck, &&l_gcallk, &&l_lpush2, &&l_lfunck0, &&l_lfunck1,
        &&l_lcallk0, &&l_lcallk1};
    static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 2 * static_cast<size_t>(EBasicFastKinds::Count));
    if (!run) {
        *table = kEntries;
        return EBasicFastExit::Plain;
    }
    // The current call's run: the caller's, or a record of a call across modules made in line.
    const TBasicFastOp* ops;
    TBasicValue* S;
    int maxSp;
    TBasicValue* F;
    uint32_t cells;
    int s = sp;
    // The top stays at most kJoinedDepth below the stack's own limit here, so that the joined
    // entries, which push at most that many slots in the byte code, need not look. The cells
    // side by side below F (only calls and returns use them) stay in the run record.
#define BASIC_TAKE_RUN()                          \
    do {                                          \
        ops = run->ops;                           \
        S = run->S;                               \
        maxSp = run->maxSp - kJoinedDepth;        \
        F = run->F;                               \
        cells = run->cells;                       \
    } while (0)
    BASIC_TAKE_RUN();
    // The run state's pc: one for the calls across modules made in line too.
    std::atomic<int32_t>* const shownPc = run->shownPc;
    bool function, counted;
    TBasicValue inner;  // an inner operator's result: an Integer or a Double
    int leaveAt;  // where the entries leave the call, and why
    EBasicFastExit why;
    const TBasicFastOp* o = &ops[pc];
#define BASIC_NEXT_ENTRY() goto* o->entry
// Each kind entered where the entry shows where the call is (l_, just before the kind's own
// code): its shown stored first.
#define BASIC_SHOW() shownPc->store(o->shown, std::memory_order_relaxed)
// Gives the registers back, standing at the offset.
#define BASIC_LEAVE(at, reason) \
    do {                        \
        leaveAt = (at);         \
        why = (reason);         \
        goto f_leave;           \
    } while (0)
// A call of a routine of this module, each kind with its own copy (function and counted are
// constants in each).
#define BASIC_CALL_ENTRY(function, counted)                                                     \
    do {                                                                                        \
        int c, top;                                                                             \
        if (!FastCount(*o, counted, S, s, c, top) ||                                           \
            !FastEnter<function>(*o, c, top, S, maxSp, *run, F, cells, s))          \
            goto f_plain;                                                                       \
        const bool sized = o->d != 0;                                                           \
        o = o->targetOp;                                                                        \
        if (sized) goto f_enter;                                                                \
        goto f_turn;                                                                            \
    } while (0)
// A counted call of c (0 or 1) arguments whose routine starts with its FrameSize, where all it
// writes owns nothing and the new frame's cells lie beside the current one's: the call, its
// jump's looks and the FrameSize in one, with nothing called out of line. Anything else goes
// the general way (general), before anything is changed.
#define BASIC_CALL_SIZED(function, c, general)                                                          \
    do {                                                                                                \
        constexpr int first = (function) ? 1 : 0;                                                       \
        TBasicRegisters* const r = run->r;                                                              \
        const int frame = r->frame;                                                                     \
        const int args = s - (c) + 1;                                                                   \
        const int need = static_cast<int>(o->a);                                                        \
        if (args < 1 || args + 5 > maxSp || r->base + frame - r->gaps + need > kMaxLocals ||            \
            static_cast<int>(cells) - frame < need)                                                     \
            goto general;                                                                               \
        TBasicValue* const A = S + args;                                                                \
        if (!Flat(A[0]) || !Flat(A[1]) || !Flat(A[2]) || !Flat(A[3]) || !Flat(A[4]) || !Flat(A[5]))      \
            goto general;                                                                               \
        TBasicValue* const newF = F + frame;                                                            \
        const int n = static_cast<int>(o->d);                                                           \
        const int made = static_cast<int>(o->b);                                                        \
        if (!Flat(newF[0]) || (made > 1 && !Flat(newF[1]))) goto general;                              \
        for (int i = 2; i < made; ++i) {                                                                \
            if (!Flat(newF[i])) goto general;                                                           \
        }                                                                                               \
        if (function) newF[0].SetFlatInteger(0);                                                        \
        if ((c) == 1) newF[first].AssignFlat(A[0]);                                                     \
        for (int i = first + (c); i < n; ++i) newF[i].SetFlatInteger(0);                                \
        A[0].SetFlatInteger(PackFrame(frame, 0));                                                       \
        A[1].SetFlatInteger(r->onError);                                                                \
        A[2].SetFlatInteger(r->resume);                                                                 \
        A[3].SetFlatInteger(r->marker);                                                                 \
        A[4].SetFlatInteger(o->next);                                                                   \
        A[5].SetFlatInteger((function) ? kFunctionMarker : kSubMarker);                                 \
        s = args + 5;                                                                                   \
        if (s > run->high) run->high = s;                                                               \
        r->marker = s;                                                                                  \
        r->base += frame;                                                                               \
        r->params = first + (c);                                                                        \
        F = newF;                                                                                       \
        cells -= static_cast<uint32_t>(frame);                                                          \
        run->below += frame;                                                                            \
        o = o->targetOp;                                                                                \
        goto f_framed;                                                                                  \
    } while (0)
    if (s > maxSp) goto f_plain;  // a stack this full is left to the byte code
    BASIC_NEXT_ENTRY();
    l_lpush:
        BASIC_SHOW();
    f_lpush:
        if (o->a >= cells || s >= maxSp) goto f_plain;
        S[++s].SetReference(F + o->a);
        if (s > run->high) run->high = s;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    l_lpush2:
        BASIC_SHOW();
    f_lpush2:
        if (o->top >= cells || s + 1 >= maxSp) goto f_plain;
        S[s + 1].SetReference(F + o->a);
        S[s + 2].SetReference(F + o->b);
        s += 2;
        if (s > run->high) run->high = s;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    l_const:
        BASIC_SHOW();
    f_const:
        if (!Simple(*o->k) || s >= maxSp) goto f_plain;
        S[++s].Assign(*o->k);
        if (s > run->high) run->high = s;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    l_pop:
        BASIC_SHOW();
    f_pop: {
        if (s < 2) goto f_plain;
        const TBasicValue& v = Cell(S[s]);
        if (!Simple(v)) goto f_plain;
        Target(S[s - 1]).Assign(v);
        s -= 2;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    }
    l_binary:
        BASIC_SHOW();
    f_binary: {
        if (s < 2) goto f_plain;
        TBasicValue& t = S[s - 1];
        if (!FastBinary(o->op, Cell(t), Cell(S[s]), t)) goto f_plain;
        --s;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    }
    l_jmp:
        BASIC_SHOW();
    f_jmp:
        o = o->targetOp;
        goto f_turn;
    l_jmptrue:
        BASIC_SHOW();
    f_jmptrue:
        if (s < 1) goto f_plain;
        if (S[s--].IsTrue()) {
            o = o->targetOp;
            goto f_turn;
        }
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    l_jmpfalse:
        BASIC_SHOW();
    f_jmpfalse:
        if (s < 1) goto f_plain;
        if (!S[s--].IsTrue()) {
            o = o->targetOp;
            goto f_turn;
        }
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    l_bound:
        BASIC_SHOW();
    f_bound: {
        bool ended;
        if (!FastBound(S, s, ended)) goto f_plain;
        if (ended) {
            s -= 4;
            o = o->targetOp;
        } else {
            o = o->nextOp;
        }
        BASIC_NEXT_ENTRY();
    }
    l_jmpbound:
        BASIC_SHOW();
    f_jmpbound: {
        // NEXT's jump back to its FOR: the jump taken, then the FOR's step; shown where it goes
        // on.
        bool ended;
        if (Aborted(run->abort) || *run->watch >= 0 || !FastBound(S, s, ended)) {
            o = &ops[o->target];  // the Bound's own entry
            goto f_turn;
        }
        if (ended) {
            s -= 4;
            o = o->nextOp;
        } else {
            o = o->targetOp;
        }
        shownPc->store(o->shown, std::memory_order_relaxed);
        goto* o->body;
    }
    l_setlk:
        BASIC_SHOW();
    f_setlk:
        if (o->top >= cells || !Simple(*o->k)) goto f_plain;
        Cell(F[o->a]).Assign(*o->k);
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    l_setll:
        BASIC_SHOW();
    f_setll: {
        if (o->top >= cells) goto f_plain;
        const TBasicValue& v = Cell(F[o->b]);
        if (!Simple(v)) goto f_plain;
        Cell(F[o->a]).Assign(v);
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    }
    l_setllk:
        BASIC_SHOW();
    f_setllk:
        if (o->top >= cells ||
            !FastBinary(o->op, Cell(F[o->b]), *o->k, Cell(F[o->a])))
            goto f_plain;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    l_setlll:
        BASIC_SHOW();
    f_setlll:
        if (o->top >= cells ||
            !FastBinary(o->op, Cell(F[o->b]), Cell(F[o->c]), Cell(F[o->a])))
            goto f_plain;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    l_setllxk:
        BASIC_SHOW();
    f_setllxk: {
        if (o->top >= cells ||
            !FastBinary(o->op, Cell(F[o->c]), *o->k, inner) ||
            !FastBinary(o->op2, Cell(F[o->b]), inner, Cell(F[o->a])))
            goto f_plain;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    }
    l_setllxl:
        BASIC_SHOW();
    f_setllxl: {
        if (o->top >= cells ||
            !FastBinary(o->op, Cell(F[o->c]), Cell(F[o->d]), inner) ||
            !FastBinary(o->op2, Cell(F[o->b]), inner, Cell(F[o->a])))
            goto f_plain;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    }
    l_pushlk:
        BASIC_SHOW();
    f_pushlk:
        if (o->top >= cells || s >= maxSp || !FastBinary(o->op, Cell(F[o->b]), *o->k, S[s + 1]))
            goto f_plain;
        if (++s > run->high) run->high = s;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
    l_pushll:
        BASIC_SHOW();
    f_pushll:
        if (o->top >= cells || s >= maxSp || !FastBinary(o->op, Cell(F[o->b]), Cell(F[o->c]), S[s + 1]))
            goto f_plain;
        if (++s > run->high) run->high = s;
        o = o->nextOp;
        BASIC_NEXT_ENTRY();
// A comparison and its jump; where a line starts (show) it shows the line only when the jump is
// not taken (one taken shows where it lands).
#define BASIC_COMPARE_JUMP(y, show)                                    \
    do {                                                               \
        if (o->top >= cells) goto f_plain;                             \
        const int jump = FastJump(o->taken, Cell(F[o->b]), y);         \
        if (jump < 0) goto f_plain;                                    \
        if (jump) {                                                    \
            o = o->targetOp;                                           \
            goto f_turn;                                               \
        }                                                              \
        if (show) shownPc->store(o->shown, std::memory_order_relaxed); \
        o = o->nextOp;                                                 \
        BASIC_NEXT_ENTRY();                                            \
    } while (0)
    f_jumplk:
        BASIC_COMPARE_JUMP(*o->k, false);
    l_jumplk:
        BASIC_COMPARE_JUMP(*o->k, true);
    f_jumpll:
        BASIC_COMPARE_JUMP(Cell(F[o->c]), false);
    l_jumpll:
        BASIC_COMPARE_JUMP(Cell(F[o->c]), true);
#undef BASIC_COMPARE_JUMP
l_framesize:
    BASIC_SHOW();
f_framesize: {
    // Only a frame whose cells all exist: the byte code makes the others.
    const int n = static_cast<int>(o->a);
    if (run->r->base - run->r->gaps + n > kMaxLocals || static_cast<uint32_t>(n) > cells) goto f_plain;
    run->r->frame = n;
    if (run->r->params >= 0) {
        for (int i = run->r->params; i < n; ++i) F[i].Clear();
    }
    o = o->nextOp;
    BASIC_NEXT_ENTRY();
}
f_enter: {
    // A call's jump to its routine's FrameSize (o): the FrameSize's work without its own
    // dispatch. The call made sure of the cells of the whole frame and set the parameters.
    const int n = static_cast<int>(o->a);
    if (run->r->base - run->r->gaps + n > kMaxLocals) goto f_plain;
    for (int i = run->r->params; i < n; ++i) F[i].Clear();
}
f_framed:
    // The FrameSize (o) of a call's routine, its frame made: the looks of the jump taken, as
    // f_turn's, then its size set. The routine's first entry shows it.
    if (Aborted(run->abort)) {
        BASIC_LEAVE(o->pc, EBasicFastExit::Abort);
    }
    if (*run->watch >= 0) BASIC_LEAVE(o->pc, EBasicFastExit::Watch);
    run->r->frame = static_cast<int>(o->a);
    o = o->nextOp;
    BASIC_NEXT_ENTRY();
l_lfunc:
    BASIC_SHOW();
f_lfunc:
    BASIC_CALL_ENTRY(true, false);
l_lcall:
    BASIC_SHOW();
f_lcall:
    BASIC_CALL_ENTRY(false, false);
l_lfunck:
    BASIC_SHOW();
f_lfunck:
    BASIC_CALL_ENTRY(true, true);
l_lcallk:
    BASIC_SHOW();
f_lcallk:
    BASIC_CALL_ENTRY(false, true);
l_lfunck0:
    BASIC_SHOW();
f_lfunck0:
    BASIC_CALL_SIZED(true, 0, f_lfunck);
l_lfunck1:
    BASIC_SHOW();
f_lfunck1:
    BASIC_CALL_SIZED(true, 1, f_lfunck);
l_lcallk0:
    BASIC_SHOW();
f_lcallk0:
    BASIC_CALL_SIZED(false, 0, f_lcallk);
l_lcallk1:
    BASIC_SHOW();
f_lcallk1:
    BASIC_CALL_SIZED(false, 1, f_lcallk);
l_gfunc:
    BASIC_SHOW();
f_gfunc:
    function = true;
    counted = false;
    goto f_cross;
l_gcall:
    BASIC_SHOW();
f_gcall:
    function = false;
    counted = false;
    goto f_cross;
l_gfunck:
    BASIC_SHOW();
f_gfunck:
    function = true;
    counted = true;
    goto f_cross;
l_gcallk:
    BASIC_SHOW();
f_gcallk:
    function = false;
    counted = true;
f_cross: {
    // The count as for f_call; the callee runs on the stack above the arguments and on the
    // level's locals: in line here when its entries start with its FrameSize.
    int c, top;
    if (!FastCount(*o, counted, S, s, c, top)) goto f_plain;
    const int args = top - c + 1;
    TBasicFastRun* callee = nullptr;
    const EBasicCrossCall made = EnterBasicCrossCall(*run, *o, function, c, args, callee);
    if (made == EBasicCrossCall::Plain) goto f_plain;
    if (made == EBasicCrossCall::Entered) {
        run->F = F;
        run->cells = cells;
        run = callee;
        BASIC_TAKE_RUN();
        s = 0;
        o = &ops[run->r->pc];
        if (s > maxSp) goto f_plain;  // a stack this full is left to the byte code
        BASIC_NEXT_ENTRY();
    }
    s = function ? args : args - 1;
    if (s > run->high) run->high = s;
    if (made == EBasicCrossCall::Failed) BASIC_LEAVE(o->next, EBasicFastExit::Callee);
    // As after the byte code's call: the watch the callee may have set is seen from here on.
    o = o->nextOp;
    goto f_turn;
}
l_ret:
    BASIC_SHOW();
f_ret: {
    // As the byte code's return, for a frame record of Integers and a result that owns nothing.
    const int m = run->r->marker;
    if (m == 0) {
        BASIC_LEAVE(o->pc, EBasicFastExit::End);  // the end of the call
    }
    if (m < 6 || m > s) goto f_plain;  // an error
    const int record = m - 5;
    TBasicValue* const A = S + record;  // the frame record's six slots
    static_assert(static_cast<int>(EBasicValueTypes::Integer) == 0);
    if ((static_cast<int>(A[0].GetType()) | static_cast<int>(A[1].GetType()) | static_cast<int>(A[2].GetType()) |
         static_cast<int>(A[3].GetType()) | static_cast<int>(A[4].GetType()) | static_cast<int>(A[5].GetType())) != 0)
        goto f_plain;
    const int marker = A[5].GetInteger();
    if (marker != kFunctionMarker && marker != kSubMarker) goto f_plain;
    if (marker == kFunctionMarker && (cells == 0 || !Simple(Cell(F[0])))) goto f_plain;
    const int packed = A[0].GetInteger();
    const int frame = FrameOf(packed), down = frame + GapOf(packed);
    run->r->onError = A[1].GetInteger();
    run->r->resume = A[2].GetInteger();
    run->r->marker = A[3].GetInteger();
    const int back = A[4].GetInteger();
    if (marker == kFunctionMarker) {
        A[0].AssignFlat(Cell(F[0]));  // both own nothing (looked at above)
        s = record;
    } else {
        s = record - 1;
    }
    run->r->base -= down;
    run->r->frame = frame;
    run->r->gaps -= down - frame;
    if (run->r->base >= 0 && down <= run->below) {
        F -= down;
        cells += static_cast<uint32_t>(down);
        run->below -= down;
    } else {
        if (run->r->base < 0) run->r->base = 0;
        F = nullptr;
        cells = static_cast<uint32_t>(run->L->Run(run->r->base, F, run->below));
    }
    if (static_cast<unsigned>(back) >= static_cast<unsigned>(run->length)) {
        BASIC_LEAVE(back, EBasicFastExit::Plain);  // off the code: the byte code says so
    }
    // Back in the caller's statement (the offset after its call looks up as its line).
    shownPc->store(back, std::memory_order_relaxed);
    o = &ops[back];
    BASIC_NEXT_ENTRY();
}
f_turn:
    // A jump taken: the shown pc, the abort and the watch are looked at, as after the byte
    // code's jumps.
    shownPc->store(o->shown, std::memory_order_relaxed);
    if (Aborted(run->abort)) {
        BASIC_LEAVE(o->pc, EBasicFastExit::Abort);
    }
    if (*run->watch < 0) goto* o->body;
    BASIC_LEAVE(o->pc, EBasicFastExit::Watch);
l_plain:
    BASIC_SHOW();
f_plain:
    BASIC_LEAVE(o->pc, EBasicFastExit::Plain);
f_leave:
    if (__builtin_expect(run->outer != nullptr, 0)) {
        // The end of a call across modules made in line: the caller goes on after its call.
        TBasicFastRun* const x = run;
        TBasicFastRun* const outer = x->outer;
        EBasicCrossCall made = EBasicCrossCall::Done;
        if (why == EBasicFastExit::End && x->flat && x->L->GetCount() <= kPooledLocals &&
            (!x->function || (Flat(Cell(x->levelCells[0])) && Flat(outer->S[x->args])))) {
            // The common end, as LeaveBasicCrossCall's: its locals own nothing, its result
            // nothing.
            const int base = x->args - 1;
            if (base + x->high > outer->high) outer->high = base + x->high;
            --x->pool->nesting;
            x->runState->m_pProgram.store(outer->program, std::memory_order_relaxed);
            if (x->function) outer->S[x->args].AssignFlat(Cell(x->levelCells[0]));
        } else {
            x->F = F;
            x->cells = cells;
            x->regs.pc = leaveAt;
            x->regs.sp = s;
            made = LeaveBasicCrossCall(*x, why);
        }
        run = outer;
        BASIC_TAKE_RUN();
        o = x->call;
        s = x->function ? x->args : x->args - 1;
        if (s > run->high) run->high = s;
        if (made == EBasicCrossCall::Failed) BASIC_LEAVE(o->next, EBasicFastExit::Callee);
        o = o->nextOp;
        goto f_turn;
    }
    pc = leaveAt;
    sp = s;
    run->F = F;
    run->cells = cells;
    return why;
#undef BASIC_TAKE_RUN
#undef BASIC_NEXT_ENTRY
#undef BASIC_SHOW
#undef BASIC_LEAVE
#undef BASIC_CALL_ENTRY
#undef BASIC_CALL_SIZED
}

// The decoded form of the program's code, made once; null when the code or the constant pool
// changed since it was made (the byte code alone then runs).
inline const TBasicFastCode* FastCodeOf(TBasicProgram& program) {
    TBasicFastCode* fast = program.m_pFastCode.load(std::memory_order_acquire);
    if (!fast) {
        static const void* const* const entries = [] {
            const void* const* table = nullptr;
            int pc = 0, sp = 0;
            RunBasicFastEntries(nullptr, pc, sp, &table);
            return table;
        }();
        TBasicFastCode* made = MakeBasicFastCode(program, entries);
        if (program.m_pFastCode.compare_exchange_strong(fast, made, std::memory_order_acq_rel)) {
            fast = made;
        } else {
            DeleteBasicFastCode(made);
        }
    }
    const TBasicArray* pool = program.m_Constants.GetArray();
    if (fast->code != program.m_Code() || fast->length != program.m_Code.GetLength() ||
        fast->constants != (pool ? pool->GetCount() : 0))
        return nullptr;
    return fast;
}

}  // namespace

void TBasicProgram::Execute(const CString& name, int& error, bool& reported, int start, TBasicValue& locals,
                            const TTime& scheduled) {
    TBasicRunState state(this, name);
    m_pRuntime->AddRunState(&state);
    reported = false;
    Interpret(error, reported, start, state, locals, scheduled);
    m_pRuntime->RemoveRunState(&state);
}

void TBasicProgram::RunMain(int& error, const TTime& time) {
    bool reported = false;
    Execute(L"Main", error, reported, 0, m_Variables, time);
    if (error == BASIC_ERR_STOP) error = BASIC_ERR_OK;
}

void TBasicProgram::Interpret(int& error, bool& reported, int start, TBasicRunState& runState, TBasicValue& locals,
                              const TTime& scheduled, TBasicResume* resume) {
    TBasicRuntime& runtime = *m_pRuntime;
    error = BASIC_ERR_OK;
    if (!locals.IsArray()) locals.SetArray();
    TBasicArray& L = *locals.GetArray();
    L.Make(runtime.GetLargestFrame());
    // A call across modules runs inside a counted call of this thread: it is not counted again,
    // but refused alike once the abort is set (a resumed one was let in already).
    TCallPool& pool = ThreadPool();
    const bool nested = pool.nesting > 0;
    if (!resume && (nested ? runtime.IsStopping() : !runtime.EnterRun())) {
        error = BASIC_ERR_ABORT;
        return;
    }

    std::unique_ptr<TBasicStack> stackHolder = resume ? std::move(resume->stack) : TakeStack(pool);
    TBasicStack& stack = *stackHolder;
    // Whether an instruction of the byte code ran with the top so low that it may have written
    // slot 0 or a guard slot (a built-in takes its arguments below the top).
    bool low = false;
    bool plain = false;  // whether any instruction of the byte code ran
    TBasicRegisters r;
    r.pc = start;
    if (resume) r = resume->r;
    const uint8_t* const code = reinterpret_cast<const uint8_t*>(m_Code());
    const int length = m_Code.GetLength();
    const std::atomic<bool>& abort = runtime.AbortMirror();
    TBasicProgram* const shown = runState.m_pProgram.load(std::memory_order_relaxed);
    runState.m_pProgram.store(this, std::memory_order_relaxed);
    // TRACE and the watch are looked at only while one of them is on.
    bool debug = m_nWatchIndex >= 0;
    const TBasicFastCode* const fast = FastCodeOf(*this);
    int& sp = r.sp;
    int& pc = r.pc;
    // What the decoded entries run on. The cells of the current frame are kept between their
    // runs: they are those of the frame at frameBase of the locals as they were at frameCount
    // cells.
    TBasicFastRun run;
    run.ops = fast ? fast->ops.data() : nullptr;
    run.length = length;
    int& high = run.high;  // the highest top so far (the slots above it were never written)
    high = resume ? resume->high : 0;
    run.error = resume ? resume->error : BASIC_ERR_OK;
    run.shownPc = &runState.m_nCurrentPC;
    run.abort = &abort;
    run.watch = &m_nWatchIndex;
    run.r = &r;
    run.L = &L;
    run.program = this;
    run.runState = &runState;
    run.scheduled = &scheduled;
    run.reported = &reported;
    run.pool = &pool;
    run.stamp = ++pool.stamps;
    int frameBase = -1, frameCount = -1;
    // The exit of the entries a resumed call ran, taken as if they had run here.
    bool pending = resume != nullptr;

    // Operand readers: the fast path in the code, the program's careful readers near its end.
    auto count = [&]() -> uint32_t {
        if (pc < length && code[pc] != 0xFF) return code[pc++];
        return ReadCount(pc);
    };
    auto jump = [&]() -> int {
        if (pc + 2 <= length) {
            const int16_t d = static_cast<int16_t>(code[pc] | (code[pc + 1] << 8));
            pc += 2;
            return pc + d;
        }
        return ReadJump(pc);
    };
    auto word = [&]() -> int {
        if (pc + 2 <= length) {
            const int w = code[pc] | (code[pc + 1] << 8);
            pc += 2;
            return w;
        }
        return ReadWord(pc);
    };
    // The argument count on top, popped and clamped to what lies below it.
    auto popCount = [&]() -> int {
        int c = stack[sp].ArgInteger();
        --sp;
        if (c < 0) c = 0;
        if (c > sp) c = sp;
        return c;
    };

    for (;;) {
        try {
            for (;;) {
                if (pending || (fast && !debug && error == BASIC_ERR_OK)) {
                    // The decoded entries, until one is left to the byte code. They set no error,
                    // so the error rules have nothing to do after them.
                    EBasicFastExit exit;
                    if (pending) {
                        pending = false;
                        exit = resume->exit;
                    } else {
                        if (r.base != frameBase || L.GetCount() != frameCount) {
                            frameBase = r.base;
                            frameCount = L.GetCount();
                            run.cells = static_cast<uint32_t>(L.Run(r.base, run.F, run.below));
                        }
                        run.S = &stack[0];  // the stack moves when it grows
                        run.maxSp = stack.GetCapacity() - TBasicStack::Headroom - 1;
                        exit = RunBasicFastEntries(&run, pc, sp);
                        frameBase = r.base;
                    }
                    switch (exit) {
                    case EBasicFastExit::Abort:
                        error = BASIC_ERR_ABORT;
                        goto done;
                    case EBasicFastExit::Watch:
                        debug = true;
                        break;
                    case EBasicFastExit::End:
                        goto done;
                    case EBasicFastExit::Plain:
                        break;
                    case EBasicFastExit::Callee:
                        // As after the byte code's Gfunc and Gcall whose callee failed.
                        error = run.error;
                        debug = r.trace != 0 || m_nWatchIndex >= 0;
                        if (reported) goto done;  // the callee reported it
                        if (ApplyBasicErrorRules(*this, r, error, reported) == EBasicErrorStep::End) goto done;
                        if (abort.load(std::memory_order_relaxed)) {
                            error = BASIC_ERR_ABORT;
                            goto done;
                        }
                        continue;
                    }
                }
                runState.m_nCurrentPC.store(pc, std::memory_order_relaxed);
                if (debug) RunBasicTrace(*this, r);
                if (static_cast<unsigned>(pc) >= static_cast<unsigned>(length)) {
                    error = BASIC_ERR_ILLEGAL_OPCODE;
                    goto done;
                }
                const int op = code[pc++];
                if (sp < kLowTop) low = true;
                plain = true;
                bool calleeReported = false;
                switch (static_cast<Op>(op)) {
                case Op::Nop:
                    break;
                case Op::Lpush: {
                    const int slot = r.base + static_cast<int>(count());
                    if (slot - r.gaps >= kMaxLocals || slot < 0) {
                        stack[++sp].Clear();
                        error = BASIC_ERR_OVERFLOW;
                    } else {
                        stack[++sp].SetReference(L.Make(slot));
                    }
                    break;
                }
                case Op::Ppush:
                case Op::Gpush: {
                    const uint32_t n = count();
                    TBasicValue& table = op == static_cast<int>(Op::Ppush) ? m_Variables : runtime.m_VariableArray;
                    TBasicValue* cell = n < static_cast<uint32_t>(TBasicArray::MaxElements) ? table.Element(static_cast<int>(n)) : nullptr;
                    if (cell) {
                        stack[++sp].SetReference(cell);
                    } else {
                        stack[++sp].Clear();
                        error = BASIC_ERR_OVERFLOW;
                    }
                    break;
                }
                case Op::Const: {
                    const uint32_t n = count();
                    stack[++sp].Assign(m_Constants.ElementRef(n > INT_MAX ? -1 : static_cast<int>(n)));
                    break;
                }
                case Op::Pop:
                    Target(stack[sp - 1]).Assign(stack[sp].Deref());
                    sp -= 2;
                    break;
                case Op::Index: {
                    const int index = stack[sp].ArgInteger();
                    --sp;
                    TBasicValue& slot = stack[sp];
                    if (slot.IsReference() && slot.GetReference()) {
                        TBasicValue* cell = slot.Deref().Element(index);
                        if (cell) {
                            slot.SetReference(cell);
                        } else {
                            slot.Clear();
                            error = BASIC_ERR_OVERFLOW;  // an array past its largest size
                        }
                    } else {
                        TBasicValue element;
                        slot.ElementValue(index, element);
                        slot = std::move(element);
                    }
                    break;
                }
                case Op::Dup:
                    stack[sp + 1].Assign(stack[sp]);
                    ++sp;
                    break;
                case Op::Drop:
                    sp -= static_cast<int>(count() & 0x7FFFFFFF);
                    break;
                case Op::FrameSize: {
                    const int n = word();
                    r.frame = n;
                    if (r.base - r.gaps + n > kMaxLocals) {
                        error = BASIC_ERR_OVERFLOW;
                    } else if (r.params >= 0) {
                        for (int i = r.params; i < n; ++i) L.Make(r.base + i)->Clear();
                    }
                    break;
                }
                case Op::Lfunc:
                case Op::Lcall: {
                    const int target = jump();
                    const bool function = op == static_cast<int>(Op::Lfunc);
                    const int c = popCount();
                    const int newBase = r.base + r.frame;
                    const int first = function ? 1 : 0;
                    if (newBase - r.gaps + first + c >= kMaxLocals || sp + 6 > TBasicStack::MaxSlots) {
                        // Too deep: the arguments go, a function leaves 0, no call.
                        sp -= c;
                        if (function) stack[++sp].Clear();
                        error = BASIC_ERR_OVERFLOW;
                        break;
                    }
                    if (function) L.Make(newBase)->Clear();
                    const int args = sp - c + 1;
                    for (int i = 0; i < c; ++i) L.Make(newBase + first + i)->Assign(stack[args + i]);
                    r.params = c + first;
                    // The arguments become the frame record.
                    stack[args].SetInteger(PackFrame(r.frame, 0));
                    stack[args + 1].SetInteger(r.onError);
                    stack[args + 2].SetInteger(r.resume);
                    stack[args + 3].SetInteger(r.marker);
                    stack[args + 4].SetInteger(pc);
                    stack[args + 5].SetInteger(function ? kFunctionMarker : kSubMarker);
                    sp = args + 5;
                    r.marker = sp;
                    r.base = newBase;
                    pc = target;
                    break;
                }
                case Op::Ret: {
                    if (r.marker == 0) goto done;  // the end of the call
                    if (r.marker < 6) {
                        error = BASIC_ERR_RETURN_FAILED;
                        break;
                    }
                    const int m = r.marker;
                    const int marker = stack[m].IsInteger() ? stack[m].GetInteger() : 0;
                    if (marker != kFunctionMarker && marker != kSubMarker) {
                        error = BASIC_ERR_RETURN_FAILED;
                        break;
                    }
                    const int record = m - 5;
                    const int packed = stack[record].ArgInteger();
                    const int frame = FrameOf(packed), gap = GapOf(packed);
                    r.onError = stack[record + 1].ArgInteger();
                    r.resume = stack[record + 2].ArgInteger();
                    r.marker = stack[record + 3].ArgInteger();
                    pc = stack[record + 4].ArgInteger();
                    if (marker == kFunctionMarker) {
                        stack[record].Assign(L.Make(r.base)->Deref());
                        sp = record;
                    } else {
                        sp = record - 1;
                    }
                    r.base -= frame + gap;
                    r.frame = frame;
                    r.gaps -= gap;
                    if (r.base < 0) r.base = 0;
                    if (r.gaps < 0) r.gaps = 0;
                    break;
                }
                case Op::Return:
                    if (stack[sp].ArgInteger() == kGosubMarker) {
                        pc = stack[sp - 1].ArgInteger();
                        sp -= 2;
                    } else {
                        error = BASIC_ERR_RETURN_FAILED;
                    }
                    break;
                case Op::Gfunc:
                case Op::Gcall: {
                    const bool function = op == static_cast<int>(Op::Gfunc);
                    const uint32_t n = count();
                    const TBasicValue& table = function ? runtime.m_FunctionArray : runtime.m_SubArray;
                    const TSymbol* symbol =
                        AsSymbol(table.ElementRef(n > INT_MAX ? -1 : static_cast<int>(n)).GetObject());
                    const int c = popCount();
                    const int kind = symbol ? symbol->m_nKind : -1;
                    const bool basic = (function ? kind == SYMBOL_PUBLIC_FUNCTION : kind == SYMBOL_PUBLIC_SUB) &&
                                       symbol->m_pProgram && symbol->m_nEntry >= 0;
                    const bool native =
                        (function ? (kind == SYMBOL_LIBRARY_FUNCTION || kind == 4) : (kind == SYMBOL_LIBRARY_SUB || kind == 5)) &&
                        symbol->m_pNative;
                    if (!basic && !native) {
                        // Only the count has gone; the arguments stay.
                        error = function ? BASIC_ERR_FUNCTION_NOT_FOUND : BASIC_ERR_SUBROUTINE_NOT_FOUND;
                        break;
                    }
                    const int args = sp - c + 1;
                    if (native) {
                        TBasicValue values;
                        values.SetArray();
                        for (int i = 0; i < c; ++i) values.Element(i)->Assign(stack[args + i].Deref());
                        sp -= c;
                        TBasicValue result = CallNativeFunction(symbol->m_pNative, values, symbol->m_nResultKind);
                        if (function) stack[++sp] = std::move(result);
                        break;
                    }
                    if (pool.nesting >= kMaxNesting) {
                        sp -= c;
                        if (function) stack[++sp].Clear();
                        error = BASIC_ERR_OVERFLOW;
                        break;
                    }
                    std::unique_ptr<TBasicValue> freshHolder = TakeLocals(pool);
                    TBasicValue& fresh = *freshHolder;
                    TBasicArray& F = *fresh.GetArray();
                    F.Make(runtime.GetLargestFrame());
                    const int first = function ? 1 : 0;
                    for (int i = 0; i < c; ++i) F.Make(first + i)->Assign(stack[args + i]);
                    sp -= c;
                    ++pool.nesting;
                    symbol->m_pProgram->Interpret(error, reported, symbol->m_nEntry, runState, fresh, TTime(scheduled));
                    --pool.nesting;
                    runState.m_pProgram.store(this, std::memory_order_relaxed);
                    if (function) stack[++sp].Assign(F.Make(0)->Deref());
                    GiveLocals(pool, std::move(freshHolder));
                    calleeReported = error != BASIC_ERR_OK && reported;
                    debug = r.trace != 0 || m_nWatchIndex >= 0;
                    break;
                }
                case Op::Neg: {
                    TBasicValue& t = stack[sp];
                    const TBasicValue& a = t.Deref();
                    if (a.IsInteger()) {
                        t.SetInteger(Wrap(0u - U(a.GetInteger())));
                    } else {
                        t = TBasicValue::Negate(a);
                    }
                    break;
                }
                case Op::Not:
                    stack[sp].SetInteger(~stack[sp].OpInteger());
                    break;
                case Op::Abs: {
                    TBasicValue& t = stack[sp];
                    const TBasicValue& a = t.Deref();
                    if (a.IsInteger()) {
                        const int v = a.GetInteger();
                        t.SetInteger(v < 0 ? Wrap(0u - U(v)) : v);
                    } else if (a.IsDouble()) {
                        t.SetDouble(std::fabs(a.GetDouble()));
                    } else {
                        t.SetInteger(0);
                    }
                    break;
                }
                case Op::Int: {
                    TBasicValue& t = stack[sp];
                    const TBasicValue& a = t.Deref();
                    switch (a.GetType()) {
                    case EBasicValueTypes::Integer:
                        t.SetInteger(a.GetInteger());
                        break;
                    case EBasicValueTypes::Double: {
                        const double f = std::floor(a.GetDouble());
                        t.SetInteger(std::isnan(f) ? 0 : f >= 2147483647.0 ? INT_MAX : f <= -2147483648.0 ? INT_MIN : static_cast<int>(f));
                        break;
                    }
                    case EBasicValueTypes::Time: {
                        const int64_t ms = a.GetTicks();
                        int64_t part = ms % 1000;
                        if (part < 0) part += 1000;
                        t.SetTime(TTime(ms - part));
                        break;
                    }
                    case EBasicValueTypes::TimeSpan:
                        t.SetTimeSpan(TTimeSpan(a.GetTicks() / 1000 * 1000));
                        break;
                    default:
                        t.SetInteger(0);
                        break;
                    }
                    break;
                }
                case Op::And:
                    stack[sp - 1].SetInteger(stack[sp - 1].OpInteger() & stack[sp].OpInteger());
                    --sp;
                    break;
                case Op::Or:
                    stack[sp - 1].SetInteger(stack[sp - 1].OpInteger() | stack[sp].OpInteger());
                    --sp;
                    break;
                case Op::Xor:
                    stack[sp - 1].SetInteger(stack[sp - 1].OpInteger() ^ stack[sp].OpInteger());
                    --sp;
                    break;
                case Op::Eqv:
                    stack[sp - 1].SetInteger(~(stack[sp - 1].OpInteger() ^ stack[sp].OpInteger()));
                    --sp;
                    break;
                case Op::Add: {
                    TBasicValue& t = stack[sp - 1];
                    const TBasicValue& a = t.Deref();
                    const TBasicValue& b = stack[sp].Deref();
                    if (a.IsInteger() && b.IsInteger()) {
                        t.SetInteger(Wrap(U(a.GetInteger()) + U(b.GetInteger())));
                    } else if (a.IsDouble() && b.IsDouble()) {
                        t.SetDouble(a.GetDouble() + b.GetDouble());
                    } else if ((a.IsString() || b.IsString()) && ConcatLength(a) + ConcatLength(b) > kBasicMaxStringBytes) {
                        t.Clear();
                        error = BASIC_ERR_OVERFLOW;
                    } else if (t.IsString()) {
                        t.GetString() += b.ToBytes();  // a string of the stack's own grows in place
                    } else {
                        t = TBasicValue::Add(a, b);
                    }
                    --sp;
                    break;
                }
                case Op::Sub: {
                    TBasicValue& t = stack[sp - 1];
                    const TBasicValue& a = t.Deref();
                    const TBasicValue& b = stack[sp].Deref();
                    if (a.IsInteger() && b.IsInteger()) {
                        t.SetInteger(Wrap(U(a.GetInteger()) - U(b.GetInteger())));
                    } else if (a.IsDouble() && b.IsDouble()) {
                        t.SetDouble(a.GetDouble() - b.GetDouble());
                    } else {
                        t = TBasicValue::Subtract(a, b);
                    }
                    --sp;
                    break;
                }
                case Op::Mult: {
                    TBasicValue& t = stack[sp - 1];
                    const TBasicValue& a = t.Deref();
                    const TBasicValue& b = stack[sp].Deref();
                    if (a.IsInteger() && b.IsInteger()) {
                        t.SetInteger(Wrap(U(a.GetInteger()) * U(b.GetInteger())));
                    } else if (a.IsDouble() && b.IsDouble()) {
                        t.SetDouble(a.GetDouble() * b.GetDouble());
                    } else {
                        t = TBasicValue::Multiply(a, b);
                    }
                    --sp;
                    break;
                }
                case Op::Shl:
                    stack[sp - 1] = TBasicValue::ShiftLeft(stack[sp - 1].Deref(), stack[sp].Deref());
                    --sp;
                    break;
                case Op::Shr:
                    stack[sp - 1] = TBasicValue::ShiftRight(stack[sp - 1].Deref(), stack[sp].Deref());
                    --sp;
                    break;
                case Op::Div:
                case Op::Idiv:
                case Op::Mod: {
                    TBasicValue& t = stack[sp - 1];
                    const TBasicValue& a = t.Deref();
                    const TBasicValue& b = stack[sp].Deref();
                    const bool zero = op == static_cast<int>(Op::Div) ? b.ArgDouble() == 0.0 : b.ArgInteger() == 0;
                    if (zero) {
                        t.SetDouble(DBL_MAX);
                        error = BASIC_ERR_DIVIDE_BY_ZERO;
                    } else if (op == static_cast<int>(Op::Div)) {
                        if (a.IsDouble() && b.IsDouble()) {
                            t.SetDouble(a.GetDouble() / b.GetDouble());
                        } else {
                            t = TBasicValue::Divide(a, b);
                        }
                    } else if (a.IsInteger() && b.IsInteger() && b.GetInteger() != -1) {
                        t.SetInteger(op == static_cast<int>(Op::Idiv) ? a.GetInteger() / b.GetInteger()
                                                                      : a.GetInteger() % b.GetInteger());
                    } else {
                        t = op == static_cast<int>(Op::Idiv) ? TBasicValue::IntDivide(a, b) : TBasicValue::Modulo(a, b);
                    }
                    --sp;
                    break;
                }
                case Op::Concat: {
                    TBasicValue& t = stack[sp - 1];
                    const TBasicValue& a = t.Deref();
                    const TBasicValue& b = stack[sp].Deref();
                    if (ConcatLength(a) + ConcatLength(b) > kBasicMaxStringBytes) {
                        t.Clear();
                        error = BASIC_ERR_OVERFLOW;
                    } else if (t.IsString()) {
                        t.GetString() += b.ToBytes();  // a string of the stack's own grows in place
                    } else {
                        t = TBasicValue::Concatenate(a, b);
                    }
                    --sp;
                    break;
                }
                case Op::Sin: stack[sp].SetDouble(std::sin(stack[sp].OpDouble())); break;
                case Op::Cos: stack[sp].SetDouble(std::cos(stack[sp].OpDouble())); break;
                case Op::Tan: stack[sp].SetDouble(std::tan(stack[sp].OpDouble())); break;
                case Op::Ln: stack[sp].SetDouble(std::log(stack[sp].OpDouble())); break;
                case Op::Sqr: stack[sp].SetDouble(std::sqrt(stack[sp].OpDouble())); break;
                case Op::Exp: stack[sp].SetDouble(std::exp(stack[sp].OpDouble())); break;
                case Op::Raise:
                    stack[sp - 1].SetDouble(std::pow(stack[sp - 1].OpDouble(), stack[sp].OpDouble()));
                    --sp;
                    break;
                case Op::Lt:
                case Op::Eq:
                case Op::Le:
                case Op::Gt:
                case Op::Ne:
                case Op::Ge: {
                    TBasicValue& t = stack[sp - 1];
                    const TBasicValue& a = t.Deref();
                    const TBasicValue& b = stack[sp].Deref();
                    bool result;
                    if (a.IsInteger() && b.IsInteger()) {
                        const int x = a.GetInteger(), y = b.GetInteger();
                        switch (static_cast<Op>(op)) {
                        case Op::Lt: result = x < y; break;
                        case Op::Eq: result = x == y; break;
                        case Op::Le: result = x <= y; break;
                        case Op::Gt: result = x > y; break;
                        case Op::Ne: result = x != y; break;
                        default: result = x >= y; break;
                        }
                    } else {
                        switch (static_cast<Op>(op)) {
                        case Op::Lt: result = TBasicValue::Less(a, b); break;
                        case Op::Eq: result = TBasicValue::Equal(a, b); break;
                        case Op::Le: result = TBasicValue::LessEqual(a, b); break;
                        case Op::Gt: result = TBasicValue::Greater(a, b); break;
                        case Op::Ne: result = TBasicValue::NotEqual(a, b); break;
                        default: result = TBasicValue::GreaterEqual(a, b); break;
                        }
                    }
                    t.SetBoolean(result);
                    --sp;
                    break;
                }
                case Op::Gosub: {
                    const int target = jump();
                    if (sp + 2 > TBasicStack::MaxSlots) {
                        error = BASIC_ERR_OVERFLOW;  // too deep: no jump
                        break;
                    }
                    stack[++sp].SetInteger(pc);
                    stack[++sp].SetInteger(kGosubMarker);
                    pc = target;
                    break;
                }
                case Op::Jmp:
                    pc = jump();
                    // A loop turns here: a watch another call set is seen from now on.
                    debug = r.trace != 0 || m_nWatchIndex >= 0;
                    break;
                case Op::JmpTrue:
                case Op::JmpFalse: {
                    const int target = jump();
                    const bool taken = stack[sp].IsTrue() == (op == static_cast<int>(Op::JmpTrue));
                    --sp;
                    if (taken) pc = target;
                    break;
                }
                case Op::Bound: {
                    const int target = jump();
                    TBasicValue& start = stack[sp - 2];
                    const TBasicValue& limit = stack[sp - 1].Deref();
                    const TBasicValue& step = stack[sp].Deref();
                    TBasicValue& variable = stack[sp - 3].Deref();
                    if (start.IsReference() && !start.GetReference()) {
                        if (variable.IsInteger() && step.IsInteger()) {
                            variable.SetIntegerOfInteger(Wrap(U(variable.GetInteger()) + U(step.GetInteger())));
                        } else {
                            variable = TBasicValue::Add(variable, step);
                        }
                    } else {
                        variable.Assign(start.Deref());
                        start.SetReference(nullptr);
                    }
                    bool ended;
                    if (variable.IsInteger() && limit.IsInteger() && step.IsInteger()) {
                        ended = step.GetInteger() >= 0 ? variable.GetInteger() > limit.GetInteger()
                                                       : variable.GetInteger() < limit.GetInteger();
                    } else {
                        ended = TBasicValue::GreaterEqual(step, m_Zero) ? TBasicValue::Greater(variable, limit)
                                                                       : TBasicValue::Less(variable, limit);
                    }
                    if (ended) {
                        sp -= 4;
                        pc = target;
                    }
                    break;
                }
                case Op::SetMid:
                    RunBasicSetMid(stack, sp, error);
                    break;
                case Op::Close: {
                    const int number = stack[sp].Deref().ArgInteger();
                    --sp;
                    TBasicWaitState wait(runState, TBasicRunState::PerformingIO);
                    m_pRuntime->GetFileTable()->Close(error, number);
                    break;
                }
                case Op::Stop:
                    error = BASIC_ERR_STOP;
                    goto done;
                case Op::Tron:
                    RunBasicTron(*this, r, stack, error);
                    debug = r.trace != 0 || m_nWatchIndex >= 0;
                    break;
                case Op::Troff:
                    RunBasicTroff(*this, r, stack);
                    debug = r.trace != 0 || m_nWatchIndex >= 0;
                    break;
                case Op::OnErrJmp:
                    r.onError = jump();
                    error = BASIC_ERR_OK;
                    break;
                case Op::OnErrResume:
                    r.onError = -1;
                    error = BASIC_ERR_OK;
                    break;
                case Op::OnErrOff:
                    r.onError = 0;
                    error = BASIC_ERR_OK;
                    break;
                case Op::Resume: {
                    const int target = jump();
                    if (target >= 0) {
                        sp = r.marker;  // what the failed statement left goes
                        pc = target;
                    } else if (r.resume != -1) {
                        pc = r.resume;
                    }
                    error = BASIC_ERR_OK;
                    r.resume = -1;
                    break;
                }
                case Op::Abort:
                    stack[++sp].SetBoolean(runtime.IsAbortFlagSet());
                    break;
                case Op::Erl:
                    stack[++sp].SetInteger(BasicErl(*this, r));
                    break;
                case Op::Err:
                    stack[++sp].SetInteger(error);
                    break;
                case Op::Error: {
                    const int c = popCount();
                    const int code = c >= 1 ? stack[sp - c + 1].ArgInteger() : error;
                    sp -= c;
                    stack[++sp].SetString(CString(BasicErrorName(code)));
                    break;
                }
                default:
                    if (op < BASIC_FIRST_EXECUTOR_OPCODE) {
                        RunBasicFunction(*this, op, stack, sp, error, runState);
                    } else if (!ExecuteBuiltin(error, runState, op, stack, sp, scheduled)) {
                        error = BASIC_ERR_ILLEGAL_OPCODE;  // no report, no handler
                        goto done;
                    }
                    break;
                }

                if (sp > high) high = sp;
                if (!stack.Fits(sp) && !stack.Settle(sp) && error == BASIC_ERR_OK) error = BASIC_ERR_OVERFLOW;
                if (error != BASIC_ERR_OK) {
                    if (calleeReported) goto done;  // the callee reported it
                    if (ApplyBasicErrorRules(*this, r, error, reported) == EBasicErrorStep::End) goto done;
                }
                if (abort.load(std::memory_order_relaxed)) {
                    error = BASIC_ERR_ABORT;
                    goto done;
                }
            }
        } catch (const std::bad_alloc&) {
            // Out of memory in the middle of an instruction: the stack is put back into range
            // and the error goes through the rules.
            plain = true;
            stack.Settle(sp);
            error = BASIC_ERR_OVERFLOW;
            if (ApplyBasicErrorRules(*this, r, error, reported) == EBasicErrorStep::End) goto done;
        }
    }

done:
    runState.m_pProgram.store(shown, std::memory_order_relaxed);
    GiveStack(pool, std::move(stackHolder), high, low, plain);
    if (!nested) runtime.LeaveRun();
}
