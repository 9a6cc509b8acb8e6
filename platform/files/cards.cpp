/*
 * Raises a device-change notification when a card folder appears in, or leaves, the station root.
 * EnsureCardWatcher puts one inotify watch on the root for each process and gives the descriptor
 * to a detached thread that runs Watch. Watch blocks in poll, reads a batch of events and fires
 * one notification for each batch that touched a card folder or overflowed.
 */
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/handles.h"
#include "platform/files/boardpath.h"
#include "platform/kernel/notify.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"
#include "platform/files/volume.h"

namespace {

bool IsCardFolder(const char* name) {
    const std::wstring n = HostNameToBoard(name);
    // Names are compared in board form without case, so "sd card" counts.
    return EqualNoCase(n, L"SD Card") || EqualNoCase(n, L"USB Card") || EqualNoCase(n, L"CF Card");
}

void Watch(int fd) {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Poll errors, including interruption, are simply retried.
        if (::poll(&p, 1, -1) <= 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // The descriptor is nonblocking, so EAGAIN after a wakeup loops back; a zero read or any
        // other error ends the thread.
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            return;
        }
        bool changed = false;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
            // Only folder events that carry a name count: a file called "SD Card" does not.
            if ((e->mask & IN_ISDIR) && e->len > 0 && IsCardFolder(e->name)) changed = true;
            // Events the host dropped may have been a card's: the watchers look for themselves.
            if (e->mask & IN_Q_OVERFLOW) changed = true;
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        if (changed) FireStationNotification(NOTIFICATION_EVENT_DEVICE_CHANGE);
    }
}

}  // namespace

namespace platform {

void EnsureCardWatcher() {
    static std::mutex mu;
    static pid_t started = 0;
    std::lock_guard<std::mutex> guard(mu);
    // Threads do not survive fork, so a child sees a pid that differs from the one recorded and
    // starts its own watcher.
    if (started == ::getpid()) return;
    platform::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) return;
    // On failure the descriptor is closed by UniqueFd and started stays unset, so the next call
    // tries again.
    if (::inotify_add_watch(fd.get(), StationRoot().c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) return;
    started = ::getpid();
    // The watcher keeps the descriptor for the process's life.
    std::thread([fd = fd.release()] { Watch(fd); }).detach();
}

}  // namespace platform
