// The base library's own identity and the one internet option call the system makes.
#pragma once
#include "utils_api.h"
#include "platform/kernel/types.h"

using HINTERNET = void*;

// The full path of the library's file, in one static buffer of 260 characters (the same
// buffer on every call).
UTILS_API LPCTSTR GetUtilsPath();
// The library's version text, as GetModuleVersion gives it for the library's own module.
UTILS_API LPCTSTR GetUtilsVersion();

// Sets an internet option to a 4-byte value. The station has no internet option store: the
// call succeeds without effect.
UTILS_API BOOL InternetSetOptionInt(HINTERNET internet, DWORD option, DWORD value);
