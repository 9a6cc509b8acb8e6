// Folder change notifications: a waitable handle that is signalled when a name changes in a
// folder (and, when asked, in every folder below it, including folders made later). Built on the
// host's inotify; a folder that does not exist fails the request, and the caller asks again.
#pragma once
#include "platform_api.h"
#include "platform/kernel/types.h"

constexpr DWORD FILE_NOTIFY_CHANGE_FILE_NAME = 0x00000001;
constexpr DWORD FILE_NOTIFY_CHANGE_DIR_NAME = 0x00000002;

// INVALID_HANDLE_VALUE with the last error set (2 or 3 for a missing folder, 267 for a file,
// 87 for a filter without a name change). The handle waits with WaitForSingleObject and the
// others; it stays signalled until FindNextChangeNotification.
PLATFORM_API HANDLE FindFirstChangeNotification(LPCTSTR path, BOOL watchSubtree, DWORD filter);
// Clears the signal and asks for the next change (changes since the signal count).
PLATFORM_API BOOL FindNextChangeNotification(HANDLE change);
// Closes the handle and its host descriptor.
PLATFORM_API BOOL FindCloseChangeNotification(HANDLE change);
