// The names a Basic program declares: constants, variables and routines. The compiler keeps
// them in scopes and module maps; the public routines and variables go into the run-time's
// tables, where other modules and the station find them by name and the byte code by number.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "basic_api.h"
#include "basic/backend/namemap.h"
#include "basic/backend/value.h"

class TBasicProgram;

enum ESymbolKinds : int32_t {
    SYMBOL_CONSTANT = 0,        // CONST: Const index
    SYMBOL_LOCAL = 1,           // a variable of the current frame: Lpush slot
    SYMBOL_MODULE_VARIABLE = 2, // a module variable seen from a routine: Ppush slot
    SYMBOL_GLOBAL = 3,          // STATIC, shared by all modules: Gpush index
    SYMBOL_MODULE_SUB = 6,      // Lcall to its entry
    SYMBOL_MODULE_FUNCTION = 7, // Lfunc to its entry
    SYMBOL_PUBLIC_FUNCTION = 8, // Gfunc index
    SYMBOL_PUBLIC_SUB = 9,      // Gcall index
    SYMBOL_LIBRARY_FUNCTION = 10,
    SYMBOL_LIBRARY_SUB = 11,
};

class BASIC_API TSymbol : public TBasicObject {
public:
    TSymbol() = default;
    TSymbol(int32_t kind, int32_t index) : m_nKind(kind), m_nIndex(index) {}
    ~TSymbol() override;

    // The same kind, index, counts, program, entry, native function and result kind, with a
    // copy of the pending calls.
    TSymbol* Clone() const override;
    CString GetClassName() const override { return L"TSymbol"; }

    // minimum <= n <= maximum, as unsigned numbers: a maximum of -1 takes any count.
    bool AcceptsCount(int n) const {
        return static_cast<uint32_t>(m_nMinArgs) <= static_cast<uint32_t>(n) &&
               static_cast<uint32_t>(n) <= static_cast<uint32_t>(m_nMaxArgs);
    }
    bool IsRoutine() const { return m_nKind >= SYMBOL_MODULE_SUB; }

    int32_t m_nKind = SYMBOL_CONSTANT;
    // The slot, the constant's pool index, the global's index, or the routine's number in the
    // run-time's routine array (-1 for a module routine).
    int32_t m_nIndex = -1;
    int32_t m_nMinArgs = -1;
    int32_t m_nMaxArgs = -1;
    TBasicProgram* m_pProgram = nullptr;  // where the routine is defined
    int32_t m_nEntry = -1;                // offset of the routine's FrameSize
    void* m_pNative = nullptr;            // a library routine's function
    // Lfunc / Lcall placeholders waiting for the entry.
    std::unique_ptr<std::vector<int32_t>> m_pPending;
    // Library routines: 0 integer, 1 double, 2 string, 4 none (a SUB).
    int32_t m_nResultKind = 0;
};

using TSymbolMap = TBasicNameMap<TSymbol>;

// The first symbol met walking the map whose index is the given one, and its name (null when
// none has it).
BASIC_API const TSymbol* FindSymbolByIndex(const TSymbolMap& map, int index, CString* name = nullptr);
// That symbol's name, or "???".
BASIC_API CString SymbolNameByIndex(const TSymbolMap& map, int index);
