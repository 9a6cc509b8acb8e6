/*
 * Maps board paths (wide text, either separator, matched without case) to host paths below the
 * station root and back, and converts single names between wide text and UTF-8. ResolveBoardPath
 * splits the path on the text with SplitBoardPath, then walks it from StationRoot one folder at a
 * time: FindEntry picks the on-disk spelling of each component, and every symlink met must pass
 * HostPathIsConfined, which compares realpath results against the root resolved once by RealRoot.
 * The state folder is kept out three ways: by name after splitting, by the root-level scan, and by
 * the confinement check. HostPathToBoard runs the other way on the text alone, and MapBoardPath is
 * ResolveBoardPath reduced to the host path.
 */
#include "platform/files/boardpath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/text/errors.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"
#include "platform/text/internal/utf8.h"

namespace {

constexpr const char* kStateName = ".station";

// The root with every symlink resolved, for the confinement checks.
const std::string& RealRoot() {
    // Resolved once, on first use, and kept for the process's life through a pointer that is never
    // freed. When realpath fails at that moment, the unresolved StationRoot is used, and later
    // changes to the root are not seen.
    static const std::string* const real = [] {
        char* r = ::realpath(StationRoot().c_str(), nullptr);
        auto* s = new std::string(r ? r : StationRoot());
        std::free(r);
        return s;
    }();
    return *real;
}

bool RealPathInside(const std::string& real) {
    const std::string& root = RealRoot();
    if (real == root) return true;
    // A prefix match must end at a component boundary: with root "/r", "/r/a" passes but "/rx"
    // fails the '/' test.
    if (real.size() <= root.size() || real.compare(0, root.size(), root) != 0 || real[root.size()] != '/')
        return false;
    // Nothing reaches the platform's own state.
    const std::string rest = real.substr(root.size() + 1);
    // Only the first component below the root is compared, by exact bytes: "/r/.station/x" is
    // refused, while "/r/a/.station" is allowed.
    const size_t slash = rest.find('/');
    const std::string first = slash == std::string::npos ? rest : rest.substr(0, slash);
    return first != kStateName;
}

// Finds the entry of a folder that names the component: the exact host name first, then a scan
// without regard to case. At the root the state folder is never found.
bool FindEntry(const std::string& dir, const std::wstring& want, bool atRoot, std::string& found) {
    const std::string exact = BoardNameToHost(want);
    struct stat st{};
    // The exact spelling is tested with lstat, so a dangling link still counts as found here;
    // links are judged later by the caller.
    if (!(atRoot && exact == kStateName) && ::lstat((dir + "/" + exact).c_str(), &st) == 0) {
        found = exact;
        return true;
    }
    // Fallback: every entry is read and compared in board form without case, so want L"flash disk"
    // finds host "Flash Disk".
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) return false;
    bool any = false;
    while (dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || (atRoot && name == kStateName)) continue;
        if (!EqualNoCase(HostNameToBoard(name), want)) continue;
        // Several names that differ only in case: the first in byte order, for a fixed answer.
        if (!any || name < found) found = name;
        any = true;
    }
    return any;
}

}  // namespace

// Each wide character is encoded as UTF-8 on its own. NUL, values above 0x10FFFF and surrogate
// values each become one '?', so the host name never carries an embedded NUL or an invalid
// sequence.
std::string BoardNameToHost(std::wstring_view name) {
    std::string out;
    out.reserve(name.size());
    for (wchar_t wc : name) {
        const auto c = static_cast<char32_t>(wc);
        if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) out += '?';
        else AppendUtf8(out, c);
    }
    return out;
}

std::wstring HostNameToBoard(std::string_view name) {
    std::wstring out;
    out.reserve(name.size());
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const size_t n = name.size();
    // Decodes UTF-8 by hand. Example: bytes C3 A9 take the two-byte branch with c = 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9, giving L"é".
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        size_t len = 0;
        char32_t c = 0, min = 0;
        if (b < 0x80) {
            out += static_cast<wchar_t>(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07, min = 0x10000;
        }
        // len stays 0 for a stray continuation byte or a lead byte of F8 or above; a sequence cut
        // off by the end of the name also fails.
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else c = (c << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms fail the minimum check: C0 80 decodes to 0, below 0x80, and is refused,
        // as are surrogates and values above 0x10FFFF.
        if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
        if (ok) {
            out += static_cast<wchar_t>(c);
            i += len;
        } else {
            // Only the lead byte goes through the code page, and decoding resumes at the next
            // byte, so a valid sequence that follows a bad byte still decodes.
            out += AnsiCharToWide(b);
            ++i;
        }
    }
    return out;
}

// Empty and "." components are dropped and ".." removes the previous one, never going past the
// first: "\a\..\..\b\.\c" gives {"b","c"}. Doubled separators give empty components, which are
// dropped. This runs on the text before any link is followed.
std::vector<std::wstring> SplitBoardPath(std::wstring_view path) {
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
    for (wchar_t c : path) {
        if (c == L'\\' || c == L'/') flush();
        else cur.push_back(c);
    }
    flush();
    return parts;
}

// Walks up from the path until realpath succeeds, and the first existing ancestor decides. With
// only "/r/a" existing, "/r/a/new/file" fails realpath and lstat twice and is then judged by
// "/r/a".
bool HostPathIsConfined(const std::string& hostPath) {
    std::string p = hostPath;
    while (!p.empty()) {
        char* r = ::realpath(p.c_str(), nullptr);
        if (r) {
            const bool inside = RealPathInside(r);
            std::free(r);
            return inside;
        }
        struct stat st{};
        // A dangling link is judged as refused: creating through it would land who knows where.
        if (::lstat(p.c_str(), &st) == 0) return false;
        const size_t slash = p.rfind('/');
        // A relative path, or one whose only slash is the leading one, is refused.
        if (slash == std::string::npos || slash == 0) return false;
        p.resize(slash);
    }
    return false;
}

bool ResolveBoardPath(const wchar_t* boardPath, BoardPath& out, DWORD* error) {
    auto fail = [&](DWORD code) {
        if (error) *error = code;
        return false;
    };
    // Reset first, so fields from an earlier call never survive a failure.
    out = BoardPath();
    if (!boardPath) return fail(ERROR_PATH_NOT_FOUND);
    const std::vector<std::wstring> parts = SplitBoardPath(boardPath);
    // Refused on the text without case, so "\.STATION\debug.log" is denied before the disk is
    // touched.
    if (!parts.empty() && EqualNoCase(parts[0], L".station")) return fail(ERROR_ACCESS_DENIED);

    std::string cur = StationRoot();
    // "\", an empty string and "\.." all split to nothing and name the root.
    if (parts.empty()) {
        out.host = out.parentHost = cur;
        out.isRoot = out.exists = out.isDirectory = true;
        return true;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        std::string name;
        // A missing last component still succeeds, with exists false and the name kept as given,
        // ready to be created; a missing folder on the way fails.
        if (!FindEntry(cur, parts[i], i == 0, name)) {
            if (!last) return fail(ERROR_PATH_NOT_FOUND);
            out.parentHost = cur;
            out.host = cur + "/" + BoardNameToHost(parts[i]);
            out.names.push_back(parts[i]);
            return true;
        }
        const std::string next = cur + "/" + name;
        struct stat st{};
        // lstat so that a link is seen as a link and checked before it is followed.
        if (::lstat(next.c_str(), &st) != 0) return fail(last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        if (S_ISLNK(st.st_mode)) {
            if (!HostPathIsConfined(next)) return fail(ERROR_ACCESS_DENIED);
            // Follows a confined link to take its target's type; a target that vanishes or loops
            // is refused as well.
            if (::stat(next.c_str(), &st) != 0) return fail(ERROR_ACCESS_DENIED);
        }
        out.names.push_back(HostNameToBoard(name));
        if (last) {
            out.parentHost = cur;
            out.host = next;
            out.exists = true;
            out.isDirectory = S_ISDIR(st.st_mode);
            return true;
        }
        // A file used as a folder on the way gives path not found.
        if (!S_ISDIR(st.st_mode)) return fail(ERROR_PATH_NOT_FOUND);
        cur = next;
    }
    return fail(ERROR_PATH_NOT_FOUND);
}

bool MapBoardPath(const wchar_t* boardPath, std::string& hostPath, DWORD* error) {
    BoardPath bp;
    if (!ResolveBoardPath(boardPath, bp, error)) return false;
    hostPath = bp.host;
    return true;
}

// Works on the text alone: no case lookup, no link resolution, and no filtering of the state
// folder. It compares against StationRoot, not RealRoot. With root "/r", "/r/a//b" gives "\a\b"
// (empty parts are skipped) and "/r/" gives "\".
bool HostPathToBoard(const std::string& hostPath, std::wstring& boardPath) {
    const std::string& root = StationRoot();
    if (hostPath == root) {
        boardPath = L"\\";
        return true;
    }
    if (hostPath.size() <= root.size() || hostPath.compare(0, root.size(), root) != 0 || hostPath[root.size()] != '/')
        return false;
    boardPath.clear();
    size_t i = root.size();
    while (i < hostPath.size()) {
        const size_t next = hostPath.find('/', i + 1);
        const std::string part = hostPath.substr(i + 1, next == std::string::npos ? std::string::npos : next - i - 1);
        if (!part.empty()) boardPath += L"\\" + HostNameToBoard(part);
        if (next == std::string::npos) break;
        i = next;
    }
    if (boardPath.empty()) boardPath = L"\\";
    return true;
}
