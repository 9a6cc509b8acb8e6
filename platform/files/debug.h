// The platform's debug output: text appended, as given, to <root>/.station/debug.log, and also
// written to standard error while ZAVO_DEBUG_STDERR is set (or a test switches it on).
#pragma once
#include <string>

#include "platform_api.h"
#include "platform/kernel/types.h"

PLATFORM_API void OutputDebugString(LPCTSTR text);
// Narrow text goes through the code page.
PLATFORM_API void OutputDebugStringA(const char* text);

// Standard error on or off for this process, whatever the environment says.
PLATFORM_API void SetDebugToStderr(bool on);
// The debug log's host path.
PLATFORM_API std::string DebugLogPath();
