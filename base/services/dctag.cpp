/*
 * Keeps the process-wide name-to-tag list in step with each tag's name. Naming, renaming and
 * destruction all change the list under the write lock of DCTagLock, and a taken name is changed
 * by SuggestUniqueName before it is listed.
 */
#include "base/services/dctag.h"

// Built before the library's other globals (and before Report), gone after them.
TDCTagMap DCTagList __attribute__((init_priority(1100)));
TRWLock DCTagLock __attribute__((init_priority(1101)));

namespace {

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace

TDCTag::TDCTag() = default;

TDCTag::TDCTag(CString name) { TDCTag::SetName(name); }

TDCTag::~TDCTag() { Unlist(); }

void TDCTag::Unlist() {
    DCTagLock.LockWrite(INFINITE);
    if (!m_name.IsEmpty()) {
        TDCTag* held = nullptr;
        // Only the tag's own entry is removed, so an entry that another tag holds under a matching
        // name stays.
        if (DCTagList.Lookup(m_name, held) && held == this) DCTagList.RemoveKey(m_name);
    }
    DCTagLock.UnlockWrite();
}

void TDCTag::SetName(CString name) {
    DCTagLock.LockWrite(INFINITE);
    if (!m_name.IsEmpty()) {
        TDCTag* held = nullptr;
        if (DCTagList.Lookup(m_name, held) && held == this) DCTagList.RemoveKey(m_name);
    }
    m_name = name;
    if (!m_name.IsEmpty()) {
        // SetName already holds the write lock here; IsNameUnique takes the read lock as well,
        // which TRWLock allows its writer.
        SuggestUniqueName(m_name);
        DCTagList.SetAt(m_name, this);
    }
    DCTagLock.UnlockWrite();
}

// Under the list's lock: a rename on another thread never changes the text being copied.
CString TDCTag::GetName() {
    DCTagLock.LockRead(INFINITE);
    CString name = m_name;
    DCTagLock.UnlockRead();
    return name;
}

bool TDCTag::GetSource(int&, int&) { return false; }

bool TDCTag::IsNameUnique(const CString& name) {
    if (name.IsEmpty()) return false;
    DCTagLock.LockRead(INFINITE);
    TDCTag* held = nullptr;
    const bool unique = !DCTagList.Lookup(name, held) || held == this;
    DCTagLock.UnlockRead();
    return unique;
}

void TDCTag::SuggestUniqueName(CString& name) {
    for (int n = 1; !IsNameUnique(name); ++n) {
        CString suffix;
        suffix.Format(L"%02d", n);
        // k is where a two-digit suffix would start; 'T5' gives k = 0 and gets '01' appended.
        const int k = name.GetLength() - 2;
        if (k <= 0 || !IsDigit(name[k]) || !IsDigit(name[k + 1]))
            name += suffix;
        else
            name = name.Left(k) + suffix;
    }
}
