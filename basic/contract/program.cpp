/*
 * Bumps the link-change counter when a program is made and when it is destroyed, and maps code
 * offsets back to source lines. The destructor frees the decoded code and deletes any tags under
 * the tag list's write lock. LookupLine bisects the line table, and ErrorLine falls back to the
 * last line when the bisection finds nothing.
 */
#include "basic/contract/program.h"

#include <algorithm>

#include "base/services/dctag.h"
#include "base/services/report.h"
#include "basic/backend/errors.h"
#include "basic/backend/internal/fastcode.h"

// Indexed by EBasicEventSubs, so the order here must match that enum.
const wchar_t* const g_szBasicEventSubs[4] = {L"Start_Recording", L"Stop_Recording", L"Start_Program",
                                              L"Stop_Program"};

std::atomic<uint64_t> g_nBasicLinkChanges{0};

TBasicProgram::TBasicProgram(const CString& moduleName, TBasicRuntime* runtime)
    : m_strModuleName(moduleName), m_pRuntime(runtime) {
    NoteBasicLinkChange();
    // Both start as Arrays, so the module variables and the constant pool can be filled element by
    // element later.
    m_Variables.SetArray();
    m_Constants.SetArray();
}

TBasicProgram::~TBasicProgram() {
    NoteBasicLinkChange();
    // Loaded once. The pointer is set at the first call, so it may still hold nullptr.
    DeleteBasicFastCode(m_pFastCode.load());
    // A program without tags skips taking the tag list's write lock at all.
    if (m_Tags.empty()) return;
    DCTagLock.LockWrite(INFINITE);
    m_Tags.clear();
    DCTagLock.UnlockWrite();
}

// The pc is not used. Only the error number, its name, the module and the line go into the log.
void TBasicProgram::ReportError(int error, int /*pc*/, int line) {
    Report.Error(L"BASIC RUN-TIME ERROR %d (%s) IN %s LINE %d", error, BasicErrorName(error),
                 m_strModuleName, line);
}

bool TBasicProgram::LookupLine(int pc, int& line) const {
    if (m_LineTable.size() < 2) return false;
    // The table rises with the code, so the first entry at least pc is found by bisection.
    const auto it = std::lower_bound(m_LineTable.begin() + 1, m_LineTable.end(), pc);
    if (it == m_LineTable.end()) return false;
    line = static_cast<int>(it - m_LineTable.begin()) - 1;
    return true;
}

int TBasicProgram::ErrorLine(int pc) const {
    int line = 0;
    if (LookupLine(pc, line)) return line;
    return m_LineTable.size() <= 1 ? 0 : static_cast<int>(m_LineTable.size()) - 1;
}
