#include "platform/files/changenotify.h"

#include <dirent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/files/boardpath.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/internal/waitable.h"
#include "platform/kernel/sync.h"
#include "platform/text/errors.h"

namespace {

// Folder events are always watched, so that folders made later get watches of their own.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;

class ChangeObject : public platform::Waitable {
public:
    ChangeObject(int fd, bool subtree, DWORD filter) : fd_(fd), subtree_(subtree), filter_(filter) {}

    // Adds a watch on the folder and, for a subtree, on every folder below it. False when the
    // top folder cannot be watched.
    bool Watch(const std::string& folder) {
        std::lock_guard<std::mutex> g(mu_);
        return WatchLocked(folder);
    }

    platform::Acquire TryAcquire(platform::WaitSlot&) override {
        if (IsClosed()) return platform::Acquire::Failed;
        std::lock_guard<std::mutex> g(mu_);
        Drain();
        return signalled_ ? platform::Acquire::Signalled : platform::Acquire::NotReady;
    }
    // Readable while events wait to be read; the look above reads them all, so a waiter never
    // spins on events that do not count.
    int PollFd() override { return fd_.get(); }

    void Next() {
        std::lock_guard<std::mutex> g(mu_);
        signalled_ = false;
        Drain();
    }

private:
    bool WatchLocked(const std::string& folder) {
        const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kWatchMask);
        if (wd < 0) return false;
        paths_[wd] = folder;
        if (!subtree_) return true;
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) return true;
        while (const dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || e->d_type != DT_DIR) continue;
            WatchLocked(folder + "/" + name);
        }
        ::closedir(dir);
        return true;
    }

    void Drain() {
        alignas(inotify_event) char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                if (e->mask & IN_IGNORED) {
                    paths_.erase(e->wd);
                    continue;
                }
                if (e->mask & IN_Q_OVERFLOW) {
                    signalled_ = true;  // changes were lost: the caller looks again
                    continue;
                }
                const bool folder = (e->mask & IN_ISDIR) != 0;
                if ((folder && (filter_ & FILE_NOTIFY_CHANGE_DIR_NAME)) ||
                    (!folder && (filter_ & FILE_NOTIFY_CHANGE_FILE_NAME)))
                    signalled_ = true;
                // A folder made or moved in gets its watches (a move within the tree keeps its
                // watch, whose path is brought up to date).
                if (folder && subtree_ && (e->mask & (IN_CREATE | IN_MOVED_TO)) && e->len > 0) {
                    auto it = paths_.find(e->wd);
                    if (it != paths_.end()) WatchLocked(it->second + "/" + e->name);
                }
            }
        }
    }

    platform::UniqueFd fd_;
    const bool subtree_;
    const DWORD filter_;
    std::mutex mu_;
    std::map<int, std::string> paths_;
    bool signalled_ = false;
};

std::shared_ptr<ChangeObject> Lookup(HANDLE h) { return platform::LookupHandleAs<ChangeObject>(h); }

}  // namespace

HANDLE FindFirstChangeNotification(LPCTSTR path, BOOL watchSubtree, DWORD filter) {
    if (!path || !(filter & (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    BoardPath bp;
    DWORD error = ERROR_PATH_NOT_FOUND;
    if (!ResolveBoardPath(path, bp, &error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (!bp.exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!bp.isDirectory) {
        SetLastError(ERROR_DIRECTORY);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<ChangeObject>(fd, watchSubtree != FALSE, filter);
    if (!object->Watch(bp.host)) {
        const int err = errno;
        SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_FILE_NOT_FOUND : SetLastErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    return platform::InsertHandle(object);
}

BOOL FindNextChangeNotification(HANDLE change) {
    auto object = Lookup(change);
    if (!object) return FALSE;
    object->Next();
    return TRUE;
}

BOOL FindCloseChangeNotification(HANDLE change) {
    if (!Lookup(change)) return FALSE;
    return CloseHandle(change);
}
