#include "base/services/utils.h"

#include <cwchar>

#include "base/services/module.h"
#include "base/services/report.h"
#include "platform/files/module.h"

namespace {

constexpr size_t kPathSize = 260;
wchar_t g_utilsPath[kPathSize];

HMODULE OwnModule() { return GetModuleOfAddress(reinterpret_cast<const void*>(&GetUtilsPath)); }

// Once every global of the library is built: the load line (seen only when the serial debug
// filter holds Debug).
struct TLibraryEntry {
    TLibraryEntry() { Report.Debug(L"%s ver %s", GetUtilsPath(), GetUtilsVersion()); }
} g_libraryEntry __attribute__((init_priority(1600)));

}  // namespace

LPCTSTR GetUtilsPath() {
    std::wcsncpy(g_utilsPath, GetModulePath(OwnModule()), kPathSize - 1);
    g_utilsPath[kPathSize - 1] = L'\0';
    return g_utilsPath;
}

LPCTSTR GetUtilsVersion() { return GetModuleVersion(OwnModule()); }

BOOL InternetSetOptionInt(HINTERNET, DWORD, DWORD) { return TRUE; }
