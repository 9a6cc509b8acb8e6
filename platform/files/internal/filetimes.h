// File times on an open descriptor, for CFile (platform/files/files.h); the rules are those of
// GetFileTimes and SetFileTimes (platform/files/fileapi.h).
#pragma once
#include "platform/files/fileapi.h"

BOOL GetFileTimesFd(int fd, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
