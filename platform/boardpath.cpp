/*
 * Maps a board path to a host path below the station root. It splits on either slash, drops empty
 * and "." components, and lets ".." remove the previous component but never climb above the root.
 */
#include "platform/boardpath.h"

#include <vector>

#include "platform/errors.h"
#include "platform/root.h"
#include "platform/strings.h"

bool MapBoardPath(const wchar_t* boardPath, std::string& hostPath, DWORD* error) {
    if (!boardPath) {
        if (error) *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::vector<std::wstring> parts;
    std::wstring cur;
    auto flush = [&]() {
        if (cur.empty() || cur == L".") {
        } else if (cur == L"..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (const wchar_t* p = boardPath; *p; ++p) {
        if (*p == L'\\' || *p == L'/') flush();
        else cur.push_back(*p);
    }
    flush();
    // The station's own ".station" folder is refused in any case. Example:
    // "\a\..\.STATION\board.ini" normalises to ".STATION", "board.ini" and fails with
    // ERROR_PATH_NOT_FOUND.
    if (!parts.empty() && EqualNoCase(parts[0], L".station")) {
        if (error) *error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::string out = StationRoot();
    for (const auto& part : parts) {
        out += '/';
        out += WideToAnsi(part);
    }
    hostPath = out;
    return true;
}
