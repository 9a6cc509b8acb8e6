/*
 * Fills shared static buffers with a module's path and version, and formats the last system error.
 * Each of the first two functions holds its own mutex only while filling its buffer and answers a
 * pointer into it, so the next call overwrites what an earlier caller got.
 */
#include "base/services/module.h"

#include <cwchar>
#include <mutex>
#include <vector>

#include "platform/text/errors.h"
#include "platform/files/module.h"

namespace {
constexpr DWORD kNeutralDefaultLanguage = 0x0400;  // neutral language, default sublanguage
constexpr DWORD kMaxPath = 260;

wchar_t g_modulePath[kMaxPath + 1];
wchar_t g_moduleVersion[32];
std::mutex g_pathFill, g_versionFill;  // callers read the buffers right away, unlocked
}  // namespace

LPCTSTR GetModulePath(HMODULE module) {
    std::lock_guard<std::mutex> guard(g_pathFill);
    if (GetModuleFileName(module, g_modulePath, kMaxPath) == 0) g_modulePath[0] = L'\0';
    return g_modulePath;
}

LPCTSTR GetModuleVersion(HMODULE module) {
    std::lock_guard<std::mutex> guard(g_versionFill);
    constexpr size_t kSize = sizeof(g_moduleVersion) / sizeof(g_moduleVersion[0]);
    // Set first, so every early return answers 'Unknown'.
    std::wcsncpy(g_moduleVersion, L"Unknown", kSize);

    wchar_t file[kMaxPath + 1];
    if (GetModuleFileName(module, file, kMaxPath) == 0) return g_moduleVersion;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSize(file, &handle);
    if (size == 0) return g_moduleVersion;
    std::vector<unsigned char> block(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (GetFileVersionInfo(file, handle, size, block.data()) &&
        VerQueryValue(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &length) && fixed &&
        length >= sizeof(VS_FIXEDFILEINFO)) {
        // Only the low byte of each part is kept: dwFileVersionMS 0x00020005 and dwFileVersionLS
        // 0x00010000 give '2.5.1'; the fourth part is not shown.
        const std::wstring text = WFormat(L"%d.%d.%d", HIWORD(fixed->dwFileVersionMS) & 0xFF,
                                          LOWORD(fixed->dwFileVersionMS) & 0xFF,
                                          HIWORD(fixed->dwFileVersionLS) & 0xFF);
        std::wcsncpy(g_moduleVersion, text.c_str(), kSize - 1);
        g_moduleVersion[kSize - 1] = L'\0';
    }
    return g_moduleVersion;
}

CString GetLastErrorMsg() {
    // Read first, before later calls can change the thread's error code; the number alone is
    // answered when FormatMessage finds no text.
    const DWORD code = GetLastError();
    CString text;
    text.Format(L"%d", code);
    wchar_t buf[512];
    if (FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                      kNeutralDefaultLanguage, buf, sizeof(buf) / sizeof(buf[0]), nullptr) > 0)
        text = buf;
    return text;
}

bool OfflineSetupIsActive() { return false; }
