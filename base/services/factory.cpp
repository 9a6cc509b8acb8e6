/*
 * Finds names by exact wcscmp over the subclass's table, skipping null entries; both lookups
 * answer -1 or empty for a missing table.
 */
#include "base/services/factory.h"

#include <cwchar>

int TFactory::Find(LPCTSTR name) const {
    if (!name || !m_pNames) return -1;
    for (int i = 0; i < m_nCount; ++i)
        if (m_pNames[i] && std::wcscmp(m_pNames[i], name) == 0) return i;
    return -1;
}

CString TFactory::GetName(int index) const {
    if (!m_pNames || index < 0 || index >= m_nCount || !m_pNames[index]) return CString();
    return CString(m_pNames[index]);
}
