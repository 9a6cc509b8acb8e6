#include "platform/kernel/handles.h"

#include <unistd.h>

#include <cerrno>

#include "platform/kernel/sync.h"

namespace platform {

void UniqueFd::reset(int fd) {
    const int old = fd_;
    fd_ = fd;
    if (old >= 0 && old != fd) {
        const int e = errno;
        ::close(old);
        errno = e;
    }
}

bool UniqueFd::Close() {
    const int fd = release();
    if (fd < 0) return true;
    // Linux releases the descriptor even when close reports an error: never close it twice.
    return ::close(fd) == 0 || errno == EINTR;
}

void UniqueHandle::reset(HANDLE h) {
    HANDLE old = h_;
    h_ = h;
    if (old != nullptr && old != INVALID_HANDLE_VALUE && old != h) CloseHandle(old);
}

LazyEvent::~LazyEvent() {
    if (HANDLE h = h_.load()) CloseHandle(h);
}

HANDLE LazyEvent::get() const {
    HANDLE h = h_.load();
    if (h) return h;
    HANDLE made = make_ ? make_() : CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!made) return nullptr;
    // Two threads that ask at once both make one: the first kept, the other closed.
    if (h_.compare_exchange_strong(h, made)) return made;
    CloseHandle(made);
    return h;
}

void LazyEvent::Reset() {
    if (HANDLE h = h_.load()) ResetEvent(h);
}

}  // namespace platform
