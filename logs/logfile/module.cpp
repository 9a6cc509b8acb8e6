/*
 * Gives the file path and version of the module loaded as LOGGER.DLL, looked up by its handle on
 * each call.
 */
#include "base/services/module.h"
#include "logs/logfile/log.h"
#include "platform/files/module.h"

LPCTSTR GetLoggerPath() { return GetModulePath(GetModuleHandle(L"LOGGER.DLL")); }
LPCTSTR GetLoggerVersion() { return GetModuleVersion(GetModuleHandle(L"LOGGER.DLL")); }
