/*
 * Implements the board's file calls (attributes, times, searches, move, copy, delete, folders and
 * free space) over host files below the station root. Each call that takes a board path maps it
 * with ResolveBoardPath, or with ResolveExisting when the entry must exist, works on the host path
 * with POSIX calls, and reports failure through SetLastError. Attributes combine the owner write
 * bit, a decimal extended attribute holding hidden, system and archive, a fallback for dot names,
 * and the storage-card flag on card folders at the root; times come from statx as FILETIME ticks.
 * FindFirstFile reads and sorts every match into a SearchObject, and FindNextFile steps through it
 * under the object's mutex.
 */
#include "platform/files/fileapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/files/boardpath.h"
#include "platform/files/internal/filetimes.h"
#include "platform/text/errors.h"
#include "platform/files/files.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"
#include "platform/kernel/sync.h"
#include "platform/files/volume.h"
#include "platform/kernel/internal/waitable.h"
#include "platform/kernel/handles.h"

namespace {

// Hidden, system and archive live with the file, as decimal text.
constexpr const char* kAttrName = "user.zavo.attributes";
// Only these three bits are ever stored or read back.
constexpr DWORD kStoredBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr int64_t kEpochDiff = 11644473600LL;  // seconds from 1601 to 1970

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

BOOL FailErrno(int err) {
    SetLastErrorFromErrno(err);
    return FALSE;
}

bool IsCardFolderName(const std::wstring& name) {
    return EqualNoCase(name, L"SD Card") || EqualNoCase(name, L"USB Card") || EqualNoCase(name, L"CF Card");
}

bool ReadStoredBits(const std::string& host, DWORD& bits) {
    char buf[32];
    // At most 31 bytes are read, leaving room for the terminator; a missing attribute returns
    // false, so the caller falls back.
    const ssize_t n = ::getxattr(host.c_str(), kAttrName, buf, sizeof buf - 1);
    if (n < 0) return false;
    buf[n] = 0;
    // Text that is not a number gives 0, and the mask drops any other bits.
    bits = static_cast<DWORD>(std::strtoul(buf, nullptr, 10)) & kStoredBits;
    return true;
}

// The attributes of an entry: name is its board name, atRoot whether it lies directly in "\".
DWORD AttributesOf(const std::string& host, const std::wstring& name, bool atRoot, const struct stat& st) {
    DWORD a = 0;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    // Read-only comes from the owner write bit alone.
    if (!(st.st_mode & S_IWUSR)) a |= FILE_ATTRIBUTE_READONLY;
    DWORD stored = 0;
    if (ReadStoredBits(host, stored)) a |= stored;
    else if (!name.empty() && name[0] == L'.') a |= FILE_ATTRIBUTE_HIDDEN;
    if (atRoot && S_ISDIR(st.st_mode) && IsCardFolderName(name)) a |= FILE_ATTRIBUTE_STORAGE_CARD;
    // An entry with no bits at all reports FILE_ATTRIBUTE_NORMAL.
    return a ? a : FILE_ATTRIBUTE_NORMAL;
}

struct Times {
    FILETIME creation{}, access{}, write{};
};

bool TimesOf(int dirfd, const char* path, int flags, Times& t) {
    struct statx sx{};
    // The dirfd, path and flags pass straight to statx, so one helper serves both paths and
    // descriptors (AT_EMPTY_PATH with "").
    if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return false;
    t.write = FileTimeFromUnix(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    t.access = FileTimeFromUnix(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    // Without a birth time the creation time is the last write.
    t.creation = (sx.stx_mask & STATX_BTIME) ? FileTimeFromUnix(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : t.write;
    return true;
}

void FillFindData(WIN32_FIND_DATA& fd, const std::wstring& name, DWORD attrs, const struct stat& st, const Times& t) {
    std::memset(&fd, 0, sizeof fd);
    fd.dwFileAttributes = attrs;
    fd.ftCreationTime = t.creation;
    fd.ftLastAccessTime = t.access;
    fd.ftLastWriteTime = t.write;
    // Folders report size 0. The split gives 5 GiB (0x140000000) a high part of 1 and a low part
    // of 0x40000000.
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    fd.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    fd.nFileSizeLow = static_cast<DWORD>(size);
    // Longer names are cut to MAX_PATH - 1 characters so the terminator always fits.
    const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::wmemcpy(fd.cFileName, name.data(), n);
    fd.cFileName[n] = 0;
}

// An open search: its entries were read when it began.
class SearchObject : public platform::KernelObject {
public:
    // Fixed at creation; next is the index of the entry to hand out, and mu guards it.
    std::mutex mu;
    std::vector<WIN32_FIND_DATA> entries;
    size_t next = 0;
};

bool HasWildcards(const std::wstring& s) { return s.find_first_of(L"*?") != std::wstring::npos; }

bool MatchFrom(const wchar_t* p, const wchar_t* n) {
    // Iterative glob: remember the last '*' to retry from.
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    // Case is folded and '?' takes one character. For "a*c" against "abcbc", the star is retried
    // one character later each time the 'c' fails to line up, until the final 'c' matches.
    while (*n) {
        if (*p == L'*') {
            star = p++;
            resume = n;
        } else if (*p == L'?' || (*p && FoldUpper(*p) == FoldUpper(*n))) {
            ++p;
            ++n;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (*p == L'*') ++p;
    return *p == 0;
}

// Splits "dir\pattern" into the folder and the last component.
void SplitLast(const std::wstring& path, std::wstring& dir, std::wstring& last) {
    // Without a separator the folder is "\", so "*.txt" searches the root; dir keeps its trailing
    // separator.
    const size_t pos = path.find_last_of(L"\\/");
    if (pos == std::wstring::npos) {
        dir = L"\\";
        last = path;
    } else {
        dir = path.substr(0, pos + 1);
        last = path.substr(pos + 1);
    }
}

// lstat, so a link at the top counts 0; inside a tree only regular files that are not links are
// added. An error ends the walk with the total so far.
uint64_t SizeOfTree(const std::string& host) {
    struct stat st{};
    if (::lstat(host.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    uint64_t total = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(host, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2) && !it->is_symlink(ec2)) total += it->file_size(ec2);
    }
    return total;
}

// Copies one file's contents through BoardWriteAll, so volume limits apply. errno on failure.
bool CopyContents(const std::string& from, const std::string& to, mode_t mode) {
    const platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return false;
    platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out) return false;
    std::vector<char> buf(65536);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        // Each chunk of up to 64 KiB goes out through BoardWriteAll.
        if (!BoardWriteAll(out.get(), buf.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    // Saved here so that fsync and close cannot overwrite the error from the loop.
    int e = errno;
    // EINVAL from fsync (a file that cannot be synced) is not a failure.
    if (ok && ::fsync(out.get()) != 0 && errno != EINVAL) {
        ok = false;
        e = errno;
    }
    if (ok && !out.Close()) {
        ok = false;
        e = errno;
    }
    // errno is cleared on success, so a caller's "errno ? errno : EIO" gives EIO only when nothing
    // more precise is known.
    errno = ok ? 0 : e;
    return ok;
}

// Nothing happens when the source has no stored bits, and a failing setxattr is ignored.
void CopyStoredBits(const std::string& from, const std::string& to) {
    DWORD bits = 0;
    if (ReadStoredBits(from, bits)) {
        const std::string text = std::to_string(bits);
        ::setxattr(to.c_str(), kAttrName, text.data(), text.size(), 0);
    }
}

// Recursive; folders keep their permission bits, and links are recreated with the same target
// text. mkdir fails on an existing target, and the first failure stops the walk, leaving a partial
// tree for the caller to remove.
bool CopyTree(const std::string& from, const std::string& to) {
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) return false;
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(from.c_str()), ::closedir);
        if (!d) return false;
        while (dirent* e = ::readdir(d.get())) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (!CopyTree(from + "/" + name, to + "/" + name)) return false;
        }
        return true;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
        if (n < 0) return false;
        target[n] = 0;
        return ::symlink(target, to.c_str()) == 0;
    }
    if (!CopyContents(from, to, st.st_mode & 07777)) return false;
    // Times are restored after the contents, since writing changes the modification time.
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), ts, 0);
    CopyStoredBits(from, to);
    return true;
}

}  // namespace

FILETIME FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
    // Counts 100 ns ticks from 1601: Unix time 0 gives 116444736000000000. Instants before 1601
    // clamp to 0.
    int64_t ticks = (seconds + kEpochDiff) * 10000000LL + nanoseconds / 100;
    if (ticks < 0) ticks = 0;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    return ft;
}

bool FileTimeToUnix(const FILETIME& ft, int64_t& seconds, int64_t& nanoseconds) {
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // With the top bit set the value would be negative as signed ticks, and the conversion is
    // refused.
    if (ticks >= 0x8000000000000000ULL) return false;
    seconds = static_cast<int64_t>(ticks / 10000000ULL) - kEpochDiff;
    nanoseconds = static_cast<int64_t>(ticks % 10000000ULL) * 100;
    return true;
}

bool MatchFilePattern(const wchar_t* pattern, const wchar_t* name) {
    if (!pattern || !name) return false;
    if (MatchFrom(pattern, name)) return true;
    // The old rule: a trailing ".*" also matches a name without any extension.
    const size_t len = std::wcslen(pattern);
    if (len >= 2 && pattern[len - 2] == L'.' && pattern[len - 1] == L'*') {
        const std::wstring shorter(pattern, len - 2);
        if (std::wcschr(name, L'.') == nullptr && MatchFrom(shorter.c_str(), name)) return true;
        if (shorter == L"*") return true;
    }
    return false;
}

HANDLE FindFirstFile(LPCWSTR pattern, WIN32_FIND_DATA* data) {
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring dir, last;
    SplitLast(pattern, dir, last);
    // A pattern that ends in a separator names no entry.
    if (last.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    BoardPath folder;
    DWORD err = 0;
    if (!ResolveBoardPath(dir.c_str(), folder, &err)) {
        // Any failure to find the folder itself is reported as path not found.
        SetLastError(err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err);
        return INVALID_HANDLE_VALUE;
    }
    if (!folder.exists || !folder.isDirectory) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    struct Found {
        std::wstring name;
        std::string host;
    };
    std::vector<Found> found;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.host.c_str()), ::closedir);
        if (!d) {
            SetLastErrorFromErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
        // Without wildcards the name is compared whole and without case, so "README.TXT" finds
        // "readme.txt".
        const bool wild = HasWildcards(last);
        while (dirent* e = ::readdir(d.get())) {
            const std::string hostName = e->d_name;
            if (hostName == "." || hostName == "..") continue;
            // The state folder is never listed at the root.
            if (folder.isRoot && hostName == ".station") continue;
            const std::wstring name = HostNameToBoard(hostName);
            if (wild ? !MatchFilePattern(last.c_str(), name.c_str()) : !EqualNoCase(name, last)) continue;
            found.push_back({name, folder.host + "/" + hostName});
        }
    }
    // Sorted without case, with ties broken by exact order, so names that differ only in case come
    // in a fixed order.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        const int c = CompareNoCase(a.name, b.name);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    auto search = std::make_shared<SearchObject>();
    for (const auto& f : found) {
        struct stat st{};
        // Entries that vanish between the listing and lstat are skipped.
        if (::lstat(f.host.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // A link is listed only when it stays inside the root, as what it points to.
            if (!HostPathIsConfined(f.host) || ::stat(f.host.c_str(), &st) != 0) continue;
        }
        Times t;
        // If TimesOf fails, the entry is still listed, with zero times.
        TimesOf(AT_FDCWD, f.host.c_str(), 0, t);
        WIN32_FIND_DATA fd;
        FillFindData(fd, f.name, AttributesOf(f.host, f.name, folder.isRoot, st), st, t);
        search->entries.push_back(fd);
    }
    // No match creates no handle.
    if (search->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *data = search->entries[0];
    // The first entry has already been returned, so the cursor starts at 1.
    search->next = 1;
    SetLastError(ERROR_SUCCESS);
    return platform::InsertHandle(search);
}

BOOL FindNextFile(HANDLE find, WIN32_FIND_DATA* data) {
    auto s = platform::LookupHandleAs<SearchObject>(find);
    // An unknown handle, or one of another kind, returns FALSE without this function setting an
    // error.
    if (!s) return FALSE;
    if (!data) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->next >= s->entries.size()) return Fail(ERROR_NO_MORE_FILES);
    *data = s->entries[s->next++];
    return TRUE;
}

BOOL FindClose(HANDLE find) {
    if (!platform::LookupHandleAs<SearchObject>(find)) return FALSE;
    return CloseHandle(find);
}

namespace {

// Resolves a path that must exist; sets the last error otherwise.
bool ResolveExisting(LPCWSTR path, BoardPath& bp) {
    DWORD err = 0;
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!ResolveBoardPath(path, bp, &err)) {
        SetLastError(err);
        return false;
    }
    if (!bp.exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

// Exactly one name means the entry lies directly in "\"; the root itself has none.
bool AtRoot(const BoardPath& bp) { return bp.names.size() == 1; }

}  // namespace

DWORD GetFileAttributes(LPCWSTR path) {
    BoardPath bp;
    if (!ResolveExisting(path, bp)) return INVALID_FILE_ATTRIBUTES;
    // The root reports only the folder bit, with no stored bits.
    if (bp.isRoot) return FILE_ATTRIBUTE_DIRECTORY;
    struct stat st{};
    // stat follows a link, which ResolveBoardPath has already found to be confined.
    if (::stat(bp.host.c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(bp.host, bp.names.back(), AtRoot(bp), st);
}

BOOL GetFileAttributesEx(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, void* info) {
    if (level != GetFileExInfoStandard || !info) return Fail(ERROR_INVALID_PARAMETER);
    BoardPath bp;
    if (!ResolveExisting(path, bp)) return FALSE;
    struct stat st{};
    if (::stat(bp.host.c_str(), &st) != 0) return FailErrno(errno);
    Times t;
    if (!TimesOf(AT_FDCWD, bp.host.c_str(), 0, t)) return FailErrno(errno);
    auto* out = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    out->dwFileAttributes = bp.isRoot ? FILE_ATTRIBUTE_DIRECTORY : AttributesOf(bp.host, bp.names.back(), AtRoot(bp), st);
    out->ftCreationTime = t.creation;
    out->ftLastAccessTime = t.access;
    out->ftLastWriteTime = t.write;
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    out->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    out->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL MakeProgramFile(LPCWSTR path) {
    BoardPath bp;
    if (!ResolveExisting(path, bp)) return FALSE;
    struct stat st{};
    if (::stat(bp.host.c_str(), &st) != 0) return FailErrno(errno);
    if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);
    // Whoever may read it may run it.
    mode_t mode = st.st_mode & 07777;
    // Adds run permission wherever read permission is set: 0640 becomes 0750.
    if (mode & S_IRUSR) mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    if (mode != (st.st_mode & 07777) && ::chmod(bp.host.c_str(), mode) != 0) return FailErrno(errno);
    return TRUE;
}

BOOL SetFileAttributes(LPCWSTR path, DWORD attributes) {
    BoardPath bp;
    if (!ResolveExisting(path, bp)) return FALSE;
    if (bp.isRoot) return Fail(ERROR_ACCESS_DENIED);
    struct stat st{};
    if (::stat(bp.host.c_str(), &st) != 0) return FailErrno(errno);
    mode_t mode = st.st_mode & 07777;
    // Read-only clears all three write bits, and clearing it adds back only the owner's: 0644
    // becomes 0444, and 0444 returns to 0644.
    if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else mode |= S_IWUSR;
    if (mode != (st.st_mode & 07777) && ::chmod(bp.host.c_str(), mode) != 0) return FailErrno(errno);
    // Written even when zero, which overrides the dot-name hidden fallback.
    const std::string text = std::to_string(attributes & kStoredBits);
    if (::setxattr(bp.host.c_str(), kAttrName, text.data(), text.size(), 0) != 0) {
        // A file system without extended attributes keeps only the read-only bit.
        if ((errno == ENOTSUP || errno == EOPNOTSUPP) && (attributes & kStoredBits) == 0) return TRUE;
        return FailErrno(errno);
    }
    return TRUE;
}

BOOL GetFileTimes(LPCWSTR path, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    BoardPath bp;
    if (!ResolveExisting(path, bp)) return FALSE;
    Times t;
    if (!TimesOf(AT_FDCWD, bp.host.c_str(), 0, t)) return FailErrno(errno);
    if (creation) *creation = t.creation;
    if (lastAccess) *lastAccess = t.access;
    if (lastWrite) *lastWrite = t.write;
    return TRUE;
}

namespace {

bool ToTimespec(const FILETIME* ft, struct timespec& ts) {
    if (!ft) {
        ts.tv_sec = 0;
        ts.tv_nsec = UTIME_OMIT;
        return true;
    }
    int64_t s = 0, ns = 0;
    if (!FileTimeToUnix(*ft, s, ns)) return false;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>(ns);
    return true;
}

}  // namespace

// The creation time is ignored; a null time becomes UTIME_OMIT and keeps its current value.
BOOL SetFileTimes(LPCWSTR path, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    BoardPath bp;
    if (!ResolveExisting(path, bp)) return FALSE;
    struct timespec ts[2];
    // A FILETIME with the top bit set is refused as an invalid parameter.
    if (!ToTimespec(lastAccess, ts[0]) || !ToTimespec(lastWrite, ts[1])) return Fail(ERROR_INVALID_PARAMETER);
    if (::utimensat(AT_FDCWD, bp.host.c_str(), ts, 0) != 0) return FailErrno(errno);
    return TRUE;
}

BOOL GetFileTimesFd(int fd, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    Times t;
    if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
    // The empty path with AT_EMPTY_PATH reads the descriptor's own file.
    if (!TimesOf(fd, "", AT_EMPTY_PATH, t)) return FailErrno(errno);
    if (creation) *creation = t.creation;
    if (lastAccess) *lastAccess = t.access;
    if (lastWrite) *lastWrite = t.write;
    return TRUE;
}

BOOL SetFileTimesFd(int fd, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    if (fd < 0) return Fail(ERROR_INVALID_HANDLE);
    struct timespec ts[2];
    if (!ToTimespec(lastAccess, ts[0]) || !ToTimespec(lastWrite, ts[1])) return Fail(ERROR_INVALID_PARAMETER);
    if (::futimens(fd, ts) != 0) return FailErrno(errno);
    return TRUE;
}

BOOL MoveFile(LPCWSTR existing, LPCWSTR newName) {
    BoardPath from;
    if (!ResolveExisting(existing, from)) return FALSE;
    if (from.isRoot) return Fail(ERROR_ACCESS_DENIED);
    BoardPath to;
    DWORD err = 0;
    if (!newName) return Fail(ERROR_INVALID_PARAMETER);
    if (!ResolveBoardPath(newName, to, &err)) return Fail(err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err);
    // Nothing can be moved onto "\".
    if (to.isRoot) return Fail(ERROR_ALREADY_EXISTS);
    std::string target = to.host;
    // An existing target is accepted only when it is the same inode in the same folder, which is a
    // change of case alone.
    if (to.exists) {
        // Only a change of case of the same entry may land on an existing name.
        struct stat a{}, b{};
        if (::lstat(from.host.c_str(), &a) != 0 || ::lstat(to.host.c_str(), &b) != 0 || a.st_ino != b.st_ino ||
            a.st_dev != b.st_dev || from.parentHost != to.parentHost)
            return Fail(ERROR_ALREADY_EXISTS);
        std::wstring dir, last;
        SplitLast(newName, dir, last);
        // to.host has the on-disk spelling, so the target is rebuilt from the given one:
        // "\Data.log" to "\DATA.LOG" renames ".../Data.log" to ".../DATA.LOG".
        target = to.parentHost + "/" + BoardNameToHost(last);
        if (target == from.host) return TRUE;
        if (::rename(from.host.c_str(), target.c_str()) != 0) return FailErrno(errno);
        return TRUE;
    }
    // RENAME_NOREPLACE, so a name that appeared after resolution is never overwritten.
    if (::renameat2(AT_FDCWD, from.host.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        // from.host no longer exists after the rename, so the source volume is looked up through a
        // name in its old folder, and the size is measured at the new place.
        if (VolumeOfHostPath(from.parentHost + "/x") != VolumeOfHostPath(target)) {
            const uint64_t size = SizeOfTree(target);
            VolumeReleased(from.host, size);
            VolumeConsumed(target, size);
        }
        return TRUE;
    }
    if (errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    // Only a move across file systems goes on to copy and remove.
    if (errno != EXDEV) return FailErrno(errno);
    // Across file systems: copy, then remove the original.
    const uint64_t size = SizeOfTree(from.host);
    // A partial copy is removed, and the error from CopyTree is reported, or EIO when there is
    // none.
    if (!CopyTree(from.host, target)) {
        const int e = errno;
        std::error_code ec;
        std::filesystem::remove_all(target, ec);
        return FailErrno(e ? e : EIO);
    }
    std::error_code ec;
    std::filesystem::remove_all(from.host, ec);
    VolumeReleased(from.host, size);
    return TRUE;
}

BOOL CopyFile(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists) {
    BoardPath from;
    if (!ResolveExisting(existing, from)) return FALSE;
    // Folders cannot be copied.
    if (from.isDirectory) return Fail(ERROR_ACCESS_DENIED);
    BoardPath to;
    DWORD err = 0;
    if (!newName) return Fail(ERROR_INVALID_PARAMETER);
    if (!ResolveBoardPath(newName, to, &err)) return Fail(err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err);
    struct stat src{};
    if (::stat(from.host.c_str(), &src) != 0) return FailErrno(errno);
    if (to.exists) {
        if (failIfExists) return Fail(ERROR_FILE_EXISTS);
        struct stat dst{};
        if (to.isDirectory || ::stat(to.host.c_str(), &dst) != 0) return Fail(ERROR_ACCESS_DENIED);
        // Never truncate the source by copying it onto itself.
        if (dst.st_ino == src.st_ino && dst.st_dev == src.st_dev) return Fail(ERROR_SHARING_VIOLATION);
        if (!(dst.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
        // Released before truncating, so the old size goes back to its volume even if the copy
        // then fails.
        VolumeReleased(to.host, static_cast<uint64_t>(dst.st_size));
        if (::truncate(to.host.c_str(), 0) != 0) return FailErrno(errno);
    }
    // The copy is written writable and takes the source's read-only bit at the end.
    if (!CopyContents(from.host, to.host, 0644)) {
        const int e = errno ? errno : EIO;
        // Only a target created by this call is removed; an existing one stays truncated.
        if (!to.exists) ::unlink(to.host.c_str());
        return FailErrno(e);
    }
    struct timespec ts[2] = {src.st_atim, src.st_mtim};
    ::utimensat(AT_FDCWD, to.host.c_str(), ts, 0);
    CopyStoredBits(from.host, to.host);
    // A read-only source gives a copy of 0444, whatever its other mode bits.
    if (!(src.st_mode & S_IWUSR)) ::chmod(to.host.c_str(), 0444);
    return TRUE;
}

BOOL DeleteFile(LPCWSTR path) {
    BoardPath bp;
    if (!ResolveExisting(path, bp)) return FALSE;
    // Folders are refused, including a link that leads to a folder, since isDirectory follows
    // links.
    if (bp.isDirectory) return Fail(ERROR_ACCESS_DENIED);
    struct stat st{};
    if (::lstat(bp.host.c_str(), &st) != 0) return FailErrno(errno);
    // A link can always be removed; for a file, a missing owner write bit means read-only.
    if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    if (::unlink(bp.host.c_str()) != 0) return FailErrno(errno);
    // Only regular files give space back to their volume.
    if (S_ISREG(st.st_mode)) VolumeReleased(bp.host, static_cast<uint64_t>(st.st_size));
    return TRUE;
}

BOOL CreateDirectory(LPCWSTR path, void*) {
    BoardPath bp;
    DWORD err = 0;
    if (!path) return Fail(ERROR_INVALID_PARAMETER);
    // The parent must exist: a missing folder on the way gives path not found.
    if (!ResolveBoardPath(path, bp, &err)) return Fail(err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err);
    if (bp.exists) return Fail(ERROR_ALREADY_EXISTS);
    if (::mkdir(bp.host.c_str(), 0755) != 0) return FailErrno(errno);
    return TRUE;
}

BOOL RemoveDirectory(LPCWSTR path) {
    BoardPath bp;
    if (!ResolveExisting(path, bp)) return FALSE;
    if (bp.isRoot) return Fail(ERROR_ACCESS_DENIED);
    struct stat st{};
    // lstat, so a link to a folder is not a folder here and gives ERROR_DIRECTORY.
    if (::lstat(bp.host.c_str(), &st) != 0) return FailErrno(errno);
    if (!S_ISDIR(st.st_mode)) return Fail(ERROR_DIRECTORY);
    if (!(st.st_mode & S_IWUSR)) return Fail(ERROR_ACCESS_DENIED);
    if (::rmdir(bp.host.c_str()) != 0) {
        // Some file systems report a non-empty folder as EEXIST.
        if (errno == ENOTEMPTY || errno == EEXIST) return Fail(ERROR_DIR_NOT_EMPTY);
        return FailErrno(errno);
    }
    return TRUE;
}

BOOL GetDiskFreeSpaceEx(LPCWSTR directory, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* totalBytes,
                        ULARGE_INTEGER* totalFree) {
    BoardPath bp;
    DWORD err = 0;
    // A null folder means the root.
    if (!ResolveBoardPath(directory ? directory : L"\\", bp, &err)) return Fail(err);
    if (!bp.exists) return Fail(ERROR_PATH_NOT_FOUND);
    VolumeSpace space;
    if (!QueryVolumeSpace(bp.host, space)) return FailErrno(errno);
    if (freeToCaller) freeToCaller->QuadPart = space.free;
    if (totalBytes) totalBytes->QuadPart = space.total;
    if (totalFree) totalFree->QuadPart = space.totalFree;
    return TRUE;
}
