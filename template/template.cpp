/*
 * Looks up the loaded Template module by name and answers its path and version.
 */
#include "template.h"

#include "base/services/module.h"
#include "platform/files/module.h"

LPCTSTR GetTemplatePath() { return GetModulePath(GetModuleHandle(L"Template")); }
LPCTSTR GetTemplateVersion() { return GetModuleVersion(GetModuleHandle(L"Template")); }
