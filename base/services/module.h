// Module path and version, the last system error as text, and whether offline setup is on.
#pragma once
#include "utils_api.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// The full path of the module's file (at most 260 characters), empty for an unknown module.
// Points into one static buffer, which the next call overwrites.
UTILS_API LPCTSTR GetModulePath(HMODULE module);

// The module's file version as "%d.%d.%d" of the low 8 bits of the first three numbers (the
// fourth is not shown), or "Unknown" when the file has no version. Points into one static
// buffer, which the next call overwrites.
UTILS_API LPCTSTR GetModuleVersion(HMODULE module);

// The calling thread's last system error as text: the system's message for the code (line
// ends included), or the code in decimal when there is none.
UTILS_API CString GetLastErrorMsg();

// Offline setup is not offered on this station.
UTILS_API bool OfflineSetupIsActive();
