/*
 * Redirects the unpacker's create calls from the target folder into the staging folder. BelowBase
 * turns an output path back into a target path, ToStaging checks it and maps it below the staging
 * folder, and any refusal marks the archive failed. BeginStaging must run before Unpack. Commit
 * then renames each staged file over its target and syncs that file's folder, while Discard or the
 * destructor removes the staging tree.
 */
#include "base/transfer/stagedunzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/services/paths.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/volume.h"
#include "platform/kernel/handles.h"

namespace {

// Keeps at least one character, so "\" stays "\" while "\Data\Out\\" becomes "\Data\Out".
CString WithoutTrailingSlashes(CString path) {
    while (path.GetLength() > 1 && path[path.GetLength() - 1] == L'\\') path.Truncate(path.GetLength() - 1);
    return path;
}

// The files below a folder, as paths relative to it, folders first.
void ListBelow(const CString& folder, const CString& relative, std::vector<std::pair<CString, bool>>& out) {
    WIN32_FIND_DATA data{};
    const CString here = relative.IsEmpty() ? folder : folder + L"\\" + relative;
    HANDLE find = FindFirstFile(here + L"\\*", &data);
    if (find == INVALID_HANDLE_VALUE) return;
    // A folder's entries are gathered and its find handle is closed before recursing. Each folder
    // is pushed just before what lies below it, so Commit creates a folder before renaming files
    // into it.
    std::vector<std::pair<CString, bool>> entries;
    do {
        const CString name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        entries.emplace_back(relative.IsEmpty() ? name : relative + L"\\" + name,
                             (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFile(find, &data));
    FindClose(find);
    for (const auto& e : entries) {
        out.push_back(e);
        if (e.second) ListBelow(folder, e.first, out);
    }
}

// Makes the rename of a moved file durable.
void SyncFolder(const CString& folder) {
    std::string host;
    if (!MapBoardPath(folder.GetString(), host)) return;
    // Opening the folder itself and calling fsync on it writes out its entries, including a name
    // that a rename just made.
    platform::UniqueFd fd(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

}  // namespace

TStagedUnzip::TStagedUnzip(const CString& target)
    : m_Target(WithoutTrailingSlashes(target)), m_Staging(WithoutTrailingSlashes(target) + L".staging") {
    // The base is the target, so BelowBase can turn every path the unpacker hands out back into a
    // target path.
    SetUnzipBaseDir(m_Target);
}

TStagedUnzip::~TStagedUnzip() {
    if (m_bStarted && !m_bCommitted) Discard();
}

bool TStagedUnzip::IsPlainRelativePath(const CString& relative) {
    int start = 0;
    for (;;) {
        const int slash = relative.Find(L'\\', start);
        if (!Path::IsPlainFileName(slash < 0 ? relative.Mid(start) : relative.Mid(start, slash - start))) return false;
        if (slash < 0) return true;
        start = slash + 1;
    }
}

bool TStagedUnzip::BeginStaging() {
    if (m_Target.GetLength() < 2 || m_Target[0] != L'\\') return false;
    // A leftover staging folder, or a file with that name, is removed before the fresh one is
    // made.
    if (Path::DirExists(m_Staging) || Path::FileExists(m_Staging)) Discard();
    m_bStarted = true;
    m_bDone = m_bFailed = m_bCommitted = false;
    m_nFiles = 0;
    if (!CreateDirectory(m_Staging, nullptr)) {
        m_bFailed = true;
        return false;
    }
    return true;
}

unsigned long TStagedUnzip::Unpack(const void* data, DWORD length, bool& more, bool& done) {
    const unsigned long result = UnzipBytes(data, length, more, done);
    if (result != UZ_OK) m_bFailed = true;
    if (done) m_bDone = true;
    return result;
}

CString TStagedUnzip::ToStaging(const CString& targetPath, bool folder) const {
    const CString path = WithoutTrailingSlashes(targetPath);
    if (folder && EqualNoCase(path.str(), m_Target.str())) return m_Staging;
    // Anything not strictly below the target, compared without case, is refused. With target
    // "\Data\Out", "\Data\Outer\x" fails the prefix "\Data\Out\", while "\Data\Out\a\b.txt"
    // becomes "\Data\Out.staging\a\b.txt".
    const CString prefix = m_Target + L"\\";
    if (path.GetLength() <= prefix.GetLength() || !EqualNoCase(path.Left(prefix.GetLength()).str(), prefix.str()))
        return CString();
    const CString rest = path.Mid(prefix.GetLength());
    if (!IsPlainRelativePath(rest)) return CString();
    return m_Staging + L"\\" + rest;
}

bool TStagedUnzip::MakeFolders(const CString& folder) {
    // Recursion stops at the staging folder or at any existing folder. The staging folder counts
    // only once BeginStaging has made it.
    if (EqualNoCase(folder.str(), m_Staging.str()) || Path::DirExists(folder)) return Path::DirExists(folder);
    const int slash = folder.ReverseFind(L'\\');
    if (slash <= 0 || !MakeFolders(folder.Left(slash))) return false;
    return CreateDirectory(folder, nullptr) || Path::DirExists(folder);
}

bool TStagedUnzip::StageDirectory(const CString& targetPath) {
    const CString staged = ToStaging(targetPath, true);
    if (!m_bStarted || staged.IsEmpty()) {
        m_bFailed = true;
        return false;
    }
    return MakeFolders(staged);
}

bool TStagedUnzip::StageFile(const CString& targetPath, DWORD attributes) {
    const CString staged = ToStaging(targetPath, false);
    // Parent folders inside the staging folder are made on demand, since an archive need not list
    // a folder entry before its files.
    if (!m_bStarted || staged.IsEmpty() || !MakeFolders(staged.Left(staged.ReverseFind(L'\\')))) {
        m_bFailed = true;
        return false;
    }
    if (!YUNZIP::User_CreateFile(staged, attributes)) {
        m_bFailed = true;
        return false;
    }
    ++m_nFiles;
    return true;
}

CString TStagedUnzip::BelowBase(const CString& path) const {
    const CString& base = GetUnzipBaseDir();
    // The base ends with a backslash. With base "\Data\Out\", the path "\Data\Out\a\b.txt" keeps
    // "a\b.txt" and becomes "\Data\Out\a\b.txt". A path not starting with the base gives "", which
    // ToStaging refuses.
    if (path.GetLength() < base.GetLength() || !EqualNoCase(path.Left(base.GetLength()).str(), base.str()))
        return CString();
    return m_Target + L"\\" + path.Mid(base.GetLength());
}

bool TStagedUnzip::User_CreateDirectory(const CString& path, SECURITY_ATTRIBUTES*) {
    return StageDirectory(BelowBase(path));
}

bool TStagedUnzip::User_CreateFile(const CString& path, DWORD attributes) {
    return StageFile(BelowBase(path), attributes);
}

bool TStagedUnzip::Commit() {
    if (!Complete() || m_bCommitted) return false;
    std::vector<std::pair<CString, bool>> entries;
    ListBelow(m_Staging, CString(), entries);
    bool ok = Path::DirExists(m_Target) || CreateDirectory(m_Target, nullptr);
    // Entries are handled in ListBelow's order; after the first failure, no later entry is moved.
    for (const auto& [relative, folder] : entries) {
        if (!ok) break;
        const CString to = m_Target + L"\\" + relative;
        if (folder) {
            ok = Path::DirExists(to) || CreateDirectory(to, nullptr);
            continue;
        }
        // A rename replaces a file of the same name in one step: the old file or the new one.
        std::string from, host;
        // A file moves only when both paths map to host paths and the target name is not a folder.
        ok = MapBoardPath((m_Staging + L"\\" + relative).GetString(), from) && MapBoardPath(to.GetString(), host) &&
             !Path::DirExists(to);
        struct stat old{};
        // Taken before the rename: when a regular file is about to be replaced, its size is given
        // to VolumeReleased once the rename succeeds.
        const bool replacing = ok && ::lstat(host.c_str(), &old) == 0 && S_ISREG(old.st_mode);
        ok = ok && std::rename(from.c_str(), host.c_str()) == 0;
        if (ok && replacing) VolumeReleased(host, static_cast<uint64_t>(old.st_size));
        if (ok) SyncFolder(to.Left(to.ReverseFind(L'\\')));
    }
    // Set even after a failed move, so the destructor does not discard again; files that were not
    // moved are deleted with the staging folder.
    m_bCommitted = true;
    Path::RemoveFolder(m_Staging);
    return ok;
}

void TStagedUnzip::Discard() {
    if (Path::DirExists(m_Staging)) Path::RemoveFolder(m_Staging);
    else DeleteFile(m_Staging);
    m_bStarted = false;
}
