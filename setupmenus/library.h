// The setup menus library's identification, as every library of the station has it.
#pragma once
#include "platform/kernel/types.h"
#include "vessa_api.h"

extern "C" {
// The full path of the library's file.
VESSA_API LPCTSTR GetVessaPath();
// The file version as "%d.%d.%d", or "Unknown" for a file without a version.
VESSA_API LPCTSTR GetVessaVersion();
}
