#include "engine/logrec.h"

#include <mutex>

namespace {
// Menus change the default while outputs read it.
std::mutex g_DefaultFormatLock;
}  // namespace

CString TLogRec::GetDefaultFormat() {
    std::lock_guard<std::mutex> g(g_DefaultFormatLock);
    return m_strDefaultFormat;
}

void TLogRec::SetDefaultFormat(const CString& format) {
    std::lock_guard<std::mutex> g(g_DefaultFormatLock);
    m_strDefaultFormat = format;
}
