// Board paths: "\Flash Disk\data.log", "/flash disk/x", relative names (taken from "\").
// Every board path maps to a host path below the station root; nothing maps outside it.
//
// Both separators are accepted and components are matched without regard to case (the exact
// name first, then a scan of the folder); a new name keeps the case it was given. "." and ".."
// are resolved on the text and never climb above "\". A symlink that leads out of the root, or
// into the platform's own state, is refused, and so is "\.station" itself.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform_api.h"
#include "platform/kernel/types.h"

// Maps a board path to its host path. True when the folder holding the last component exists
// (the last component itself may be missing: a name to create). On failure answers false with
// the error code: 3 when a folder on the way is missing, 5 when the path is refused.
PLATFORM_API bool MapBoardPath(const wchar_t* boardPath, std::string& hostPath, DWORD* error = nullptr);

// The full result of a mapping.
struct BoardPath {
    std::string host;                   // host path of the whole board path
    std::string parentHost;             // host path of the folder holding the last component
    std::vector<std::wstring> names;    // the components as found on disk (or as given when new)
    bool isRoot = false;                // the path names "\" itself
    bool exists = false;                // the last component exists
    bool isDirectory = false;           // ... and is a folder (after following a link inside the root)
};

// As MapBoardPath, with the details. Also false when the path cannot be mapped at all.
PLATFORM_API bool ResolveBoardPath(const wchar_t* boardPath, BoardPath& out, DWORD* error = nullptr);

// Splits a board path into its components, resolving "." and ".." on the text. The result
// never climbs above "\".
PLATFORM_API std::vector<std::wstring> SplitBoardPath(std::wstring_view boardPath);

// Host file names are UTF-8; a host name that is not valid UTF-8 reads byte for byte through
// the code page.
PLATFORM_API std::string BoardNameToHost(std::wstring_view name);
PLATFORM_API std::wstring HostNameToBoard(std::string_view name);

// The board path ("\Windows\x") of a host path below the root; false outside the root.
PLATFORM_API bool HostPathToBoard(const std::string& hostPath, std::wstring& boardPath);

// True when the host path, with every symlink followed, stays inside the root and outside its
// state folder. A path that does not exist is judged by its nearest existing folder.
PLATFORM_API bool HostPathIsConfined(const std::string& hostPath);
