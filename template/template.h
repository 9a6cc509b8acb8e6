// The module-table functions of the add-on library template. Both answer text in the base
// library's static buffers: the next path or version call of any library overwrites it.
#pragma once
#include "template_api.h"
#include "platform/kernel/types.h"

TEMPLATE_API LPCTSTR GetTemplatePath();
TEMPLATE_API LPCTSTR GetTemplateVersion();
