// Board paths: "\Flash Disk\data.log", "/flash disk/x", relative names (taken from "\").
// Every board path maps to a host path below the station root; nothing maps outside it.
#pragma once
#include <string>

#include "platform/types.h"

// Maps a board path to its host path. On failure answers false with the error code (3 for an
// unreachable path, 2 when only the last component is missing where that matters).
bool MapBoardPath(const wchar_t* boardPath, std::string& hostPath, DWORD* error = nullptr);
