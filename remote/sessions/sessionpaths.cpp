/*
 * Path and text helpers for session commands, plus process figures read from /proc. Names are
 * backslash paths taken relative to the session's CurrentDir through JoinPath. ExpandFileList
 * splits a line into words with ReadToken and expands each word as a wildcard with FindFirstFile,
 * and DeleteFiles removes what matches. ProcessHeapBytes and ProcessThreadTime answer only for
 * pids in the board's station process list.
 */
#include "remote/sessions/sessionpaths.h"

#include <unistd.h>

#include <cwchar>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "platform/files/handleio.h"
#include "remote/sessions/remotesession.h"

CString JoinPath(const CString& name, const CString& folder) {
    if (name.IsEmpty()) return folder;
    if (name[0] == L'\\') return name;
    const bool slash = !folder.IsEmpty() && folder[folder.GetLength() - 1] == L'\\';
    return folder + (slash ? L"" : L"\\") + name;
}

CString ResolvePath(const TRemoteSession& session, const CString& name) { return JoinPath(name, session.CurrentDir); }

CString ResolveFolderOf(const TRemoteSession& session, const CString& name) {
    const int last = name.ReverseFind(L'\\');
    // A backslash only at index 0, as in \x.txt, or no backslash at all gives the current folder.
    if (last <= 0) return session.CurrentDir;
    return ResolvePath(session, name.Left(last));
}

CString FolderOf(const CString& path) {
    const int last = path.ReverseFind(L'\\');
    // With no backslash past index 0, the path is returned whole.
    return last <= 0 ? path : path.Left(last);
}

CString ResolveToken(const TRemoteSession& session, const CString& line, int& position) {
    return ResolvePath(session, ReadToken(line, position, L' '));
}

// Appends to both vectors and skips directories. Each path joins the found name with the spec's
// folder, because the find data holds only the name.
void ExpandFileSpec(const TRemoteSession& session, const CString& spec, std::vector<CString>& names,
                    std::vector<CString>& paths) {
    const CString pattern = ResolvePath(session, spec);
    const CString folder = ResolveFolderOf(session, spec);
    WIN32_FIND_DATA found{};
    HANDLE find = FindFirstFile(pattern.GetString(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const CString name(found.cFileName);
        names.push_back(name);
        paths.push_back(JoinPath(name, folder));
    } while (FindNextFile(find, &found));
    FindClose(find);
}

void ExpandFileList(const TRemoteSession& session, const CString& text, std::vector<CString>& names,
                    std::vector<CString>& paths) {
    int position = 0;
    while (position < text.GetLength()) {
        const CString word = ReadToken(text, position, L' ');
        if (!word.IsEmpty()) ExpandFileSpec(session, word, names, paths);
    }
}

// Returns false when nothing matches or when any delete fails. The read-only attribute is cleared
// first so those files can be deleted too, and a failure does not stop the remaining deletes.
bool DeleteFiles(const TRemoteSession& session, const CString& text) {
    std::vector<CString> names, paths;
    ExpandFileList(session, text, names, paths);
    if (paths.empty()) return false;
    bool ok = true;
    for (const CString& path : paths) {
        SetFileAttributes(path.GetString(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFile(path.GetString())) ok = false;
    }
    return ok;
}

// Skips leading spaces, and an opening quote switches the delimiter to the closing quote. Example:
// on "my file" x, starting from 0, it returns my file and leaves position at 9, just past the
// closing quote.
CString ReadToken(const CString& line, int& position, wchar_t delimiter) {
    const int n = line.GetLength();
    if (position < 0) position = 0;
    while (position < n && line[position] == L' ') ++position;
    if (position < n && line[position] == L'"') {
        delimiter = L'"';
        ++position;
    }
    const int start = position;
    while (position < n && line[position] != delimiter) ++position;
    const CString word = line.Mid(start, position - start);
    if (position < n) ++position;  // past the delimiter
    return word;
}

// The option must be upper case, since it is sought in an upper-cased copy, and it must end at the
// line's end, a space or '/'. One space before it is removed as well, so dir /s /w with /S becomes
// dir /w.
bool RemoveOption(CString& line, const CString& option) {
    CString upper = line;
    upper.MakeUpper();
    int at = 0;
    while ((at = upper.Find(option.GetString(), at)) >= 0) {
        const int end = at + option.GetLength();
        if (end == upper.GetLength() || upper[end] == L' ' || upper[end] == L'/') {
            const int from = at > 0 && line[at - 1] == L' ' ? at - 1 : at;
            line = line.Left(from) + line.Mid(end);
            return true;
        }
        at = end;
    }
    return false;
}

// The match is case-insensitive, and the matched prefix is cut from keyPath: hklm\Software gives
// HKEY_LOCAL_MACHINE and Software. An unknown root gives null.
HKEY ParseRegistryRoot(CString& keyPath) {
    static const struct {
        const wchar_t* name;
        HKEY root;
    } roots[] = {
        {L"HKCR\\", HKEY_CLASSES_ROOT},          {L"HKCU\\", HKEY_CURRENT_USER},
        {L"HKLM\\", HKEY_LOCAL_MACHINE},         {L"HKU\\", HKEY_USERS},
        {L"HKEY_CLASSES_ROOT\\", HKEY_CLASSES_ROOT}, {L"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},
        {L"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE}, {L"HKEY_USERS\\", HKEY_USERS},
    };
    CString upper = keyPath;
    upper.MakeUpper();
    for (const auto& r : roots) {
        const int n = static_cast<int>(std::wcslen(r.name));
        if (upper.Left(n) == r.name) {
            keyPath = keyPath.Mid(n);
            return r.root;
        }
    }
    return nullptr;
}

CString ReplaceExtension(const CString& name, const CString& extension) {
    // The last dot counts, and with no dot the extension is appended: log.txt with .bak gives
    // log.bak.
    const int dot = name.ReverseFind(L'.');
    return (dot < 0 ? name : name.Left(dot)) + extension;
}

// Reads upper-case hex digits from the character after position up to the first other character:
// ID=1F with position 2 gives 31. A negative position gives 0.
unsigned ParseHexAfter(const CString& text, int position) {
    if (position < 0) return 0;
    unsigned value = 0;
    for (int i = position + 1; i < text.GetLength(); ++i) {
        const wchar_t c = text[i];
        if (c >= L'0' && c <= L'9')
            value = value * 16 + static_cast<unsigned>(c - L'0');
        else if (c >= L'A' && c <= L'F')
            value = value * 16 + static_cast<unsigned>(c - L'A' + 10);
        else
            break;
    }
    return value;
}

namespace {

bool IsStationProcess(int pid) {
    for (const board::StationProcess& p : board::StationProcesses())
        if (p.pid == pid) return true;
    return false;
}

}  // namespace

uint64_t ProcessHeapBytes(int pid, unsigned) {
    if (!IsStationProcess(pid)) return 0;
    // statm: size resident shared text lib data dt, in pages.
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    uint64_t fields[6] = {};
    for (uint64_t& f : fields)
        if (!(statm >> f)) return 0;
    // Uses the sixth field, data, counted in pages: 250 pages of 4096 bytes give 1024000. If any
    // field cannot be read the result is 0.
    return fields[5] * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool ProcessThreadTime(int pid, uint64_t& time) {
    time = 0;
    if (!IsStationProcess(pid)) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // After the command name in parentheses: state is field 3; utime and stime are 14 and 15.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        if (!(rest >> field)) return false;
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return false;
    // Converts clock ticks to 100 ns units: 150 ticks at 100 per second give 15000000, which is
    // 1.5 s.
    time = (utime + stime) * 10000000ull / static_cast<uint64_t>(ticks);
    return true;
}
