// Owners of what must be closed exactly once: a platform handle (closed with CloseHandle) and a
// host descriptor (closed with the host's close). Move-only; each closes what it holds when it
// goes, when reset, or when asked to close and tell how that went.
#pragma once
#include <atomic>

#include "platform_api.h"
#include "platform/kernel/types.h"

namespace platform {

class PLATFORM_API UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held (if any) and takes fd.
    void reset(int fd = -1);
    // Closes the descriptor; false with errno set when the close reported an error (a write
    // that did not reach the file). The descriptor is gone either way.
    bool Close();

private:
    int fd_ = -1;
};

class PLATFORM_API UniqueHandle {
public:
    UniqueHandle() = default;
    // Null and INVALID_HANDLE_VALUE both hold nothing.
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr);

private:
    HANDLE h_ = nullptr;
};

// A manual-reset event, not signalled at first, made when it is first asked for: an owner that
// may never need its event (a connection thread nobody hands work to or stops) makes none. Any
// thread may ask; all get the one event. Closed when the owner goes.
class PLATFORM_API LazyEvent {
public:
    LazyEvent() = default;
    // An event of another kind, made by make (a socket's event, closed as any handle).
    explicit LazyEvent(HANDLE (*make)()) : make_(make) {}
    ~LazyEvent();
    LazyEvent(const LazyEvent&) = delete;
    LazyEvent& operator=(const LazyEvent&) = delete;

    // The event, made now if it was not yet (null only when no event could be made).
    HANDLE get() const;
    operator HANDLE() const { return get(); }
    // The event if it was made, else null; makes none.
    HANDLE made() const { return h_.load(); }
    // Resets the event if it was made: one not yet made is not signalled.
    void Reset();

private:
    mutable std::atomic<HANDLE> h_{nullptr};
    HANDLE (*make_)() = nullptr;
};

}  // namespace platform
