/*
 * Splits and joins backslash paths by finding the first or last backslash or dot, and tests
 * existence through file attributes. Every list and delete routine walks entries through
 * ForEachEntry, and list routines append to the caller's arrays. The free GetFileList picks its
 * search folders from the running program's own path. TStorageCards keeps a bit mask of the card
 * folders found by its last RefreshList, which the constructor runs once.
 */
#include "base/services/paths.h"

#include <bit>
#include <set>

#include "platform/files/fileapi.h"
#include "platform/files/module.h"
#include "platform/kernel/sync.h"

const wchar_t* const Path::VALID_FILENAME_CHAR_SET =
    L"0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+[];',.!@#$%^&()_={}~";

namespace {

const wchar_t kFlashDisk[] = L"\\Flash Disk";

// Calls f for every entry of the pattern, as the search returns them.
template <class F>
void ForEachEntry(const CString& pattern, F f) {
    // When the first search fails, no match included, f is never called and there is no handle to
    // close; otherwise f sees each entry once, in the order the search returns them.
    WIN32_FIND_DATA data;
    HANDLE find = FindFirstFile(pattern, &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        f(data);
    } while (FindNextFile(find, &data));
    FindClose(find);
}

bool IsDirectory(const WIN32_FIND_DATA& d) { return (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool IsHiddenOrSystem(const WIN32_FIND_DATA& d) {
    return (d.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
}
bool IsDotName(const wchar_t* name) {
    return (name[0] == L'.' && name[1] == L'\0') || (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

CString Upper(const CString& s) {
    CString u(s);
    u.MakeUpper();
    return u;
}

}  // namespace

// ---- name parts ----

CString Path::GetFileName(const CString& path) {
    const int slash = path.ReverseFind(L'\\');
    return slash < 0 ? path : path.Mid(slash + 1);
}

CString Path::GetDirectory(const CString& path) {
    const int slash = path.ReverseFind(L'\\');
    return slash < 0 ? CString() : path.Left(slash + 1);
}

CString Path::GetBaseName(const CString& path) {
    const CString name = GetFileName(path);
    const int dot = name.ReverseFind(L'.');
    return dot < 0 ? name : name.Left(dot);
}

CString Path::GetExtension(const CString& path) {
    const int dot = path.ReverseFind(L'.');
    return dot < 0 ? CString() : path.Mid(dot + 1);
}

CString Path::GetExtensionWithDot(const CString& path) {
    const int dot = path.ReverseFind(L'.');
    return dot < 0 ? CString() : path.Mid(dot);
}

CString Path::RemoveExtension(const CString& path) {
    const int dot = path.ReverseFind(L'.');
    // A dot at index 0 counts as none: ".log" gives an empty result, "a.log" gives "a".
    return dot <= 0 ? CString() : path.Left(dot);
}

CString Path::GetVolume(const CString& path) {
    // The search starts at index 1 to skip the leading backslash: "\SD Card\a\b.log" finds 8 and
    // gives "\SD Card"; with no second backslash the whole path comes back.
    const int slash = path.Find(L'\\', 1);
    return slash < 0 ? path : path.Left(slash);
}

CString Path::GetDirOrFlashDisk(const CString& path) {
    const int slash = path.ReverseFind(L'\\');
    // A backslash at index 0, as in "\*.log", counts as none; otherwise the result has no trailing
    // backslash: "\SD Card\*.log" gives "\SD Card".
    return slash > 0 ? path.Left(slash) : CString(kFlashDisk);
}

CString Path::AddDir(const CString& name, const CString& directory) {
    if (name.IsEmpty()) return directory;
    if (name[0] == L'\\') return name;
    CString full(directory);
    // A backslash is added only when the directory lacks one, so "\SD Card" and "\SD Card\" both
    // give "\SD Card\x.log", and an empty directory gives "\x.log".
    if (full.IsEmpty() || full[full.GetLength() - 1] != L'\\') full += L'\\';
    return full + name;
}

CString Path::AddExt(const CString& path, const CString& extension) {
    const int dot = path.ReverseFind(L'.');
    return (dot < 0 ? path : path.Left(dot)) + extension;
}

CString Path::AddExtIfNeeded(const CString& path, const CString& extension) {
    // Only the part from the last dot is compared, so "a.LOG" with ".log" stays as it is, while
    // "a.log.bak" becomes "a.log.bak.log".
    if (EqualNoCase(GetExtensionWithDot(path).str(), extension.str())) return path;
    return path + extension;
}

bool Path::IsPlainFileName(const CString& name) {
    if (name.IsEmpty() || name == L"." || name == L"..") return false;
    for (int i = 0; i < name.GetLength(); ++i) {
        const wchar_t c = name[i];
        // Below 0x20 and 0x7F are control characters; the backslash, slash and colon would let the
        // name point past its folder.
        if (c < 0x20 || c == 0x7F || c == L'\\' || c == L'/' || c == L':') return false;
    }
    return true;
}

// ---- existence ----

bool Path::FileExists(const CString& path) {
    const DWORD attributes = GetFileAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool Path::DirExists(const CString& path) {
    const DWORD attributes = GetFileAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Path::VolumeExists(const CString& path) { return DirExists(GetVolume(path)); }

// ---- lists ----

void Path::GetFileList(const CString& directory, TStringArray& list, const CString& pattern) {
    ForEachEntry(directory + pattern, [&](const WIN32_FIND_DATA& d) {
        if (!IsDirectory(d) && !IsHiddenOrSystem(d)) list.emplace_back(d.cFileName);
    });
}

void Path::GetDirList(const CString& directory, TStringArray& list, const CString& pattern) {
    // The two markers come first even when the search finds nothing or the directory is missing;
    // the search's own "." and ".." are dropped so they do not appear twice.
    list.emplace_back(L"[.]");
    list.emplace_back(L"[..]");
    ForEachEntry(directory + pattern, [&](const WIN32_FIND_DATA& d) {
        if (IsDirectory(d) && !IsHiddenOrSystem(d) && !IsDotName(d.cFileName))
            list.push_back(CString(L"[") + d.cFileName + L"]");
    });
}

void Path::GetDirAndFileList(const CString& directory, TStringArray& list, const CString& pattern) {
    GetDirList(directory, list, L"*");
    GetFileList(directory, list, pattern);
}

int Path::GetFileDirList(const CString& pathPattern, TStringArray& names, TStringArray& paths) {
    // For "\SD Card\*.log" each path becomes "\SD Card\name"; a pattern with no folder part joins
    // its names to "\Flash Disk".
    const CString directory = GetDirOrFlashDisk(pathPattern);
    DWORD total = 0;
    ForEachEntry(pathPattern, [&](const WIN32_FIND_DATA& d) {
        if (IsDirectory(d)) return;
        names.emplace_back(d.cFileName);
        paths.push_back(AddDir(d.cFileName, directory));
        // The sum is kept in a DWORD, so it wraps past 4 GiB before it is cast to int.
        total += d.nFileSizeLow;
    });
    return static_cast<int>(total);
}

// ---- deleting ----

bool Path::DeleteFiles(const CString& pathPattern, int* deleted) {
    TStringArray names, paths;
    // Only the full paths are used. With no match the loop does nothing and the result is false.
    GetFileDirList(pathPattern, names, paths);
    bool any = false;
    bool failed = false;
    for (const CString& file : paths) {
        // Clearing the attributes lets a read-only file be deleted.
        SetFileAttributes(file, FILE_ATTRIBUTE_NORMAL);
        if (DeleteFile(file)) {
            any = true;
            if (deleted) ++*deleted;
        } else {
            failed = true;
        }
    }
    return any && !failed;
}

bool Path::RemoveFolder(const CString& folder, int* removed) {
    bool ok = true;
    // The entries are taken first, so that deleting does not disturb the search.
    TStringArray files, folders;
    ForEachEntry(AddDir(L"*.*", folder), [&](const WIN32_FIND_DATA& d) {
        if (IsDotName(d.cFileName)) return;
        (IsDirectory(d) ? folders : files).push_back(AddDir(d.cFileName, folder));
    });
    for (const CString& file : files) {
        SetFileAttributes(file, FILE_ATTRIBUTE_NORMAL);
        if (DeleteFile(file)) {
            if (removed) ++*removed;
        } else {
            ok = false;
        }
    }
    // Subfolders go after the files; each recursion counts its own removals, and a failing one
    // does not stop the rest.
    for (const CString& sub : folders) {
        SetFileAttributes(sub, FILE_ATTRIBUTE_NORMAL);
        if (!RemoveFolder(sub, removed)) ok = false;
    }
    // The folder itself counts once when it goes; a file or subfolder left behind makes this fail.
    if (!RemoveDirectory(folder)) return false;
    if (removed) ++*removed;
    return ok;
}

// ---- flash disk first ----

bool GetFileList(TStringArray& list, const CString& pattern) {
    wchar_t program[MAX_PATH] = {};
    const DWORD length = GetModuleFileName(nullptr, program, MAX_PATH);
    // A result of MAX_PATH means the name was cut, so at most MAX_PATH - 1 characters are kept.
    const CString self(program, static_cast<int>(length < MAX_PATH ? length : MAX_PATH - 1));

    CString folder = L"\\Flash Disk\\";
    bool searchSystem = true;
    if (EqualNoCase(self.str(), L"\\Flash Disk\\Zavo.exe")) {
        searchSystem = false;
    } else if (EqualNoCase(self.str(), L"\\Release\\Zavo.exe")) {
        folder = L"\\Release\\";
        searchSystem = false;
    }

    std::set<std::wstring> found;
    ForEachEntry(folder + pattern, [&](const WIN32_FIND_DATA& d) {
        // Every match, folders too, is listed; its name is kept in upper case so the \Windows pass
        // skips a file of the same name in any case.
        list.push_back(folder + d.cFileName);
        found.insert(Upper(d.cFileName).str());
    });
    if (searchSystem) {
        const CString system = L"\\Windows\\";
        ForEachEntry(system + pattern, [&](const WIN32_FIND_DATA& d) {
            if (!found.count(Upper(d.cFileName).str())) list.push_back(system + d.cFileName);
        });
    }
    // The list is not cleared first, so an already filled list answers true even when nothing
    // matched.
    return !list.empty();
}

bool GetFileMatch(CString& path, const CString& pattern) {
    TStringArray list;
    if (!GetFileList(list, pattern)) return false;
    path = list.front();
    return true;
}

// ---- storage cards ----

void TStorageCards::RefreshList() {
    DWORD cards = NONE;
    // Each present folder sets its bit: SD and CF give 1 | 4 = 5, and NumInstalled then counts 2.
    if (Path::DirExists(L"\\SD Card")) cards |= SD_CARD;
    if (Path::DirExists(L"\\USB Card")) cards |= USB_CARD;
    if (Path::DirExists(L"\\CF Card")) cards |= CF_CARD;
    m_Cards = static_cast<ECardTypes>(cards);
}

int TStorageCards::NumInstalled() const { return std::popcount(static_cast<DWORD>(m_Cards)); }
