/*
 * Turns the calling thread's last system error into text and reports that offline setup is always
 * off.
 */
#include "base/module.h"

#include "platform/errors.h"

namespace {
constexpr DWORD kNeutralDefaultLanguage = 0x0400;  // neutral language, default sublanguage
}

CString GetLastErrorMsg() {
    const DWORD code = GetLastError();
    CString text;
    // The decimal code is set first, so it stays when FormatMessage finds no message.
    text.Format(L"%d", code);
    wchar_t buf[512];
    if (FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                      kNeutralDefaultLanguage, buf, sizeof(buf) / sizeof(buf[0]), nullptr) > 0)
        text = buf;
    return text;
}

bool OfflineSetupIsActive() { return false; }
