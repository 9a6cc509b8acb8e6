/*
 * Replaces host and board files in one step: the contents go to a uniquely named temporary file
 * beside the target, are written with every write and the close checked, synced, renamed over the
 * target, and the folder is synced. WriteTemp and Commit carry these steps and report the failing
 * ReplaceStep through Fail. ReplaceBoardFile and ReplaceBoardFileWith add board path mapping,
 * last-error codes and volume accounting through VolumeReleased. Each replace first calls
 * DropDeadTemporaries to remove temporaries whose writer process is gone. One fault at a time can
 * be armed with TestFailNextReplaceAt; all threads share it, and Injected consumes it once.
 */
#include "platform/files/atomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/files/boardpath.h"
#include "platform/files/files.h"
#include "platform/files/internal/atomicfile.h"
#include "platform/files/volume.h"
#include "platform/kernel/handles.h"
#include "platform/text/errors.h"

namespace {

// The step of the next injected fault, stored as an int; none means no fault is armed.
std::atomic<int> g_failAt{static_cast<int>(ReplaceStep::none)};

// The injected fault of the step, once.
bool Injected(ReplaceStep step) {
    int want = static_cast<int>(step);
    if (g_failAt.load(std::memory_order_relaxed) != want) return false;
    // The compare-exchange lets only one thread take the fault when several reach the step
    // together, and it disarms the fault for the rest.
    if (!g_failAt.compare_exchange_strong(want, static_cast<int>(ReplaceStep::none))) return false;
    // Callers read errno after a failure, so an injected fault looks like a real I/O error from
    // the host.
    errno = EIO;
    return true;
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Examples: "a.txt" gives ".", "/a" gives "/", and "/x/a" gives "/x".
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A name beside the target that no other writer uses at the same time.
std::string TempNameFor(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    // For "/d/f" in process 42 this gives "/d/f.tmp.42.0", then "/d/f.tmp.42.1". The pid keeps
    // processes apart, and the counter keeps the threads and calls of one process apart.
    // DropDeadTemporaries parses exactly this shape.
    return path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// Temporary files of earlier replaces of the target whose writer is gone: a power cut or a kill
// between the write and the rename leaves "<name>.tmp.<pid>.<n>" beside the target. A live
// writer's file may be in the middle of its own replace and stays. board: their bytes leave the
// volume.
void DropDeadTemporaries(const std::string& path, bool board) {
    const size_t slash = path.rfind('/');
    // A bare name has no folder part to scan, so nothing is dropped.
    if (slash == std::string::npos) return;
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string prefix = path.substr(slash + 1) + ".tmp.";
    std::unique_ptr<DIR, int (*)(DIR*)> owned(::opendir(folder.c_str()), ::closedir);
    DIR* d = owned.get();
    if (!d) return;
    const pid_t self = ::getpid();
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = name.substr(prefix.size());
        const size_t dot = rest.find('.');
        const auto digits = [](std::string_view v) {
            return !v.empty() && v.size() <= 10 && v.find_first_not_of("0123456789") == std::string_view::npos;
        };
        // Only "<name>.tmp.<digits>.<digits>" matches, with at most 10 digits per part so strtol
        // stays in range; "f.tmp.42.7" matches, while "f.tmp.42" and "f.tmp.x.1" are skipped.
        if (dot == std::string_view::npos || !digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) continue;
        const long pid = std::strtol(std::string(rest.substr(0, dot)).c_str(), nullptr, 10);
        // A file goes only when kill(pid, 0) fails with ESRCH (no such process). Our own pid, a
        // live pid, or another error such as EPERM keeps the file.
        if (pid <= 0 || pid == self || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st{};
        // AT_SYMLINK_NOFOLLOW judges a link left by ReplaceHostLink itself, not the file it points
        // to.
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        if (::unlinkat(::dirfd(d), e->d_name, 0) != 0) continue;
        // Only regular files held bytes on the volume, so links are removed without a release, and
        // a file whose unlink failed is not released.
        if (board && S_ISREG(st.st_mode)) VolumeReleased(folder + "/" + e->d_name, static_cast<uint64_t>(st.st_size));
    }
}

bool SyncFolder(const std::string& path) {
    if (Injected(ReplaceStep::syncFolder)) return false;
    // Syncing the folder makes the rename itself survive a power cut.
    platform::UniqueFd dir(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    return ::fsync(dir.get()) == 0;
}

bool Fail(ReplaceStep step, ReplaceStep* failed) {
    if (failed) *failed = step;
    return false;
}

// The steps after the new file is complete: rename over the target, sync the folder. A
// temporary file (dropSource) goes when the rename fails.
bool Commit(const std::string& tmp, const std::string& path, bool dropSource, ReplaceStep* failed) {
    // errno is saved because unlink may overwrite it, and callers read errno after a failure.
    if (Injected(ReplaceStep::rename) || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        if (dropSource) ::unlink(tmp.c_str());
        errno = e;
        return Fail(ReplaceStep::rename, failed);
    }
    // The new file is in place; a folder that cannot be synced is reported all the same.
    if (!SyncFolder(path)) return Fail(ReplaceStep::syncFolder, failed);
    return true;
}

// Writes the temporary file of a replace. board: writes go through the volume of the board.
bool WriteTemp(const std::string& tmp, const void* data, size_t size, mode_t mode, bool board,
               ReplaceStep* failed) {
    if (Injected(ReplaceStep::create)) return Fail(ReplaceStep::create, failed);
    // O_EXCL refuses an existing name, so two writers can never share one temporary file.
    platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return Fail(ReplaceStep::create, failed);
    // The mode stands whatever the process's umask.
    ::fchmod(fd.get(), mode);
    ReplaceStep step = ReplaceStep::none;
    if (Injected(ReplaceStep::write)) {
        step = ReplaceStep::write;
    } else if (board) {
        // Board writes go through BoardWriteAll so the volume counts them; zero bytes skip the
        // write entirely.
        if (size && !BoardWriteAll(fd.get(), data, size)) step = ReplaceStep::write;
    } else {
        const char* p = static_cast<const char*>(data);
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(fd.get(), p + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                step = ReplaceStep::write;
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    // The data is synced before the rename, so after a power cut a renamed file never holds
    // missing data.
    if (step == ReplaceStep::none && (Injected(ReplaceStep::sync) || ::fdatasync(fd.get()) != 0))
        step = ReplaceStep::sync;
    // Close is checked because some write errors surface only at close.
    if (step == ReplaceStep::none && (Injected(ReplaceStep::close) || !fd.Close())) step = ReplaceStep::close;
    if (step != ReplaceStep::none) {
        const int e = errno;
        struct stat st{};
        // Bytes already counted on the volume are released before the file is removed, but only
        // while the descriptor is still open for fstat.
        if (board && fd && ::fstat(fd.get(), &st) == 0) VolumeReleased(tmp, static_cast<uint64_t>(st.st_size));
        fd.reset();
        ::unlink(tmp.c_str());
        errno = e;
        return Fail(step, failed);
    }
    return true;
}

}  // namespace

namespace platform {

bool ReplaceHostFile(const std::string& hostPath, std::string_view bytes, mode_t mode, ReplaceStep* failed,
                     const std::function<void()>& beforeRename) {
    if (failed) *failed = ReplaceStep::none;
    // Host files are not counted on a board volume, so nothing is released.
    DropDeadTemporaries(hostPath, false);
    const std::string tmp = TempNameFor(hostPath);
    if (!WriteTemp(tmp, bytes.data(), bytes.size(), mode, false, failed)) return false;
    // Runs once the temporary file is complete and synced, before it takes the target's place.
    if (beforeRename) beforeRename();
    return Commit(tmp, hostPath, true, failed);
}

bool ReplaceHostLink(const std::string& linkPath, const std::string& target) {
    DropDeadTemporaries(linkPath, false);
    const std::string tmp = TempNameFor(linkPath);
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return false;
    return Commit(tmp, linkPath, true, nullptr);
}

}  // namespace platform

BOOL ReplaceBoardFile(LPCTSTR boardPath, const void* data, size_t size, bool ownerOnly, ReplaceStep* failedStep) {
    ReplaceStep local = ReplaceStep::none;
    // The local step lets the code write *failed whether or not the caller asked for it.
    ReplaceStep* failed = failedStep ? failedStep : &local;
    *failed = ReplaceStep::none;
    std::string host;
    DWORD err = 0;
    if (!boardPath || (size && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return Fail(ReplaceStep::create, failed);
    }
    if (!MapBoardPath(boardPath, host, &err)) {
        // A missing part of the board path is reported as path not found.
        SetLastError(err == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : err);
        return Fail(ReplaceStep::create, failed);
    }
    struct stat old{};
    // lstat judges a link at the target itself rather than the file it points to.
    const bool replacing = ::lstat(host.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return Fail(ReplaceStep::create, failed);
    }
    // Read-only is the owner's write bit, as for a write through CFile.
    if (replacing && S_ISREG(old.st_mode) && !(old.st_mode & S_IWUSR)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return Fail(ReplaceStep::create, failed);
    }
    // Before the new file is written: what a cut left may be what fills the volume.
    DropDeadTemporaries(host, true);
    const std::string tmp = TempNameFor(host);
    if (!WriteTemp(tmp, data, size, ownerOnly ? 0600 : 0644, true, failed)) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    const bool renamed = Commit(tmp, host, true, failed);
    // After a failed rename the temporary file is gone, so its size is released. A syncFolder
    // failure means the new file is already in place, so it falls through to release the old
    // file's bytes and still returns FALSE.
    if (!renamed && *failed != ReplaceStep::syncFolder) {
        // The temporary file's bytes leave the volume with it.
        VolumeReleased(tmp, size);
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // Example: replacing a 100-byte file with 40 bytes, WriteTemp counted 40 and this releases
    // 100.
    if (replacing && S_ISREG(old.st_mode)) VolumeReleased(host, static_cast<uint64_t>(old.st_size));
    if (!renamed) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL ReplaceBoardFileWith(LPCTSTR sourcePath, LPCTSTR targetPath, ReplaceStep* failedStep) {
    ReplaceStep local = ReplaceStep::none;
    ReplaceStep* failed = failedStep ? failedStep : &local;
    *failed = ReplaceStep::none;
    std::string from, to;
    DWORD err = 0;
    if (!sourcePath || !targetPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return Fail(ReplaceStep::create, failed);
    }
    if (!MapBoardPath(sourcePath, from, &err) || !MapBoardPath(targetPath, to, &err)) {
        SetLastError(err);
        return Fail(ReplaceStep::create, failed);
    }
    // A rename works only within one folder, so sources from another folder are refused as a
    // rename failure before anything is touched.
    if (FolderOf(from) != FolderOf(to)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return Fail(ReplaceStep::rename, failed);
    }
    struct stat src{}, old{};
    if (::lstat(from.c_str(), &src) != 0 || !S_ISREG(src.st_mode)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return Fail(ReplaceStep::create, failed);
    }
    // Only a regular target has bytes on the volume to release.
    const bool replacing = ::lstat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    {
        platform::UniqueFd fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        // This function did not write the source, so it syncs the source itself before the rename.
        if (!fd || Injected(ReplaceStep::sync) || ::fdatasync(fd.get()) != 0) {
            SetLastErrorFromErrno(errno);
            return Fail(ReplaceStep::sync, failed);
        }
    }
    // dropSource is false, so the caller's source stays in place when the rename fails.
    const bool renamed = Commit(from, to, false, failed);
    if (renamed || *failed == ReplaceStep::syncFolder) {
        if (replacing) VolumeReleased(to, static_cast<uint64_t>(old.st_size));
    }
    if (!renamed) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

void DropDeadReplaceTemporaries(LPCTSTR boardPath) {
    std::string host;
    // A path that cannot be mapped does nothing.
    if (boardPath && MapBoardPath(boardPath, host)) DropDeadTemporaries(host, true);
}

// Arms the fault for the next replace in any thread of this process; none disarms it.
void TestFailNextReplaceAt(ReplaceStep step) { g_failAt.store(static_cast<int>(step)); }
