// The card's volume device behind CreateFile.
#pragma once
#include "platform/kernel/types.h"

namespace platform {
// The name is the card's volume device, with either separator and in any case.
bool IsCardVolumeName(const wchar_t* name);
// INVALID_HANDLE_VALUE with the last error: 3 while the card is missing, 87 for an open that is
// not of an existing device.
HANDLE OpenCardVolume(DWORD access, DWORD creation);
}  // namespace platform
