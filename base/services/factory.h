// TFactory: the base of factories that make objects by name for add-on libraries. A subclass
// sets the table of names in its constructor and makes the object for a table index; the base
// finds names (with regard to case) and never frees the table.
#pragma once
#include "utils_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class UTILS_API TFactory {
public:
    TFactory() = default;
    virtual ~TFactory() = default;
    TFactory(const TFactory&) = delete;
    TFactory& operator=(const TFactory&) = delete;

    // The index of the first equal name; -1 when none matches or the table is empty.
    int Find(LPCTSTR name) const;
    // The subclass's object for Find's answer, -1 for an unknown name included.
    void* Create(LPCTSTR name) { return CreateObject(Find(name)); }
    int GetCount() const { return m_nCount; }
    // Empty for an index outside the table.
    CString GetName(int index) const;

protected:
    virtual void* CreateObject(int index) = 0;

    int m_nCount = 0;
    const wchar_t* const* m_pNames = nullptr;
};
