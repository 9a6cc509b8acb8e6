/*
 * Destroying or cloning a routine symbol calls NoteBasicLinkChange; the index lookups walk the
 * whole map in order and take the first symbol whose index matches.
 */
#include "basic/frontend/symbols.h"

#include "basic/contract/program.h"

TSymbol::~TSymbol() {
    if (IsRoutine()) NoteBasicLinkChange();
}

TSymbol* TSymbol::Clone() const {
    if (IsRoutine()) NoteBasicLinkChange();
    TSymbol* s = new TSymbol(m_nKind, m_nIndex);
    s->m_nMinArgs = m_nMinArgs;
    s->m_nMaxArgs = m_nMaxArgs;
    s->m_pProgram = m_pProgram;
    s->m_nEntry = m_nEntry;
    s->m_pNative = m_pNative;
    s->m_nResultKind = m_nResultKind;
    // The clone gets its own copy of the pending list, so changing one symbol's list leaves the
    // other's alone.
    if (m_pPending) s->m_pPending = std::make_unique<std::vector<int32_t>>(*m_pPending);
    return s;
}

const TSymbol* FindSymbolByIndex(const TSymbolMap& map, int index, CString* name) {
    for (const auto& e : map) {
        if (e.value && e.value->m_nIndex == index) {
            if (name) *name = e.name;
            return e.value.get();
        }
    }
    return nullptr;
}

CString SymbolNameByIndex(const TSymbolMap& map, int index) {
    CString name;
    return FindSymbolByIndex(map, index, &name) ? name : CString(L"???");
}
