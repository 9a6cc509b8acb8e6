// The inside of handles and waits, for the platform's own areas (sockets, serial ports, change
// notifications, processes) that add waitable objects of their own.
//
// A handle is a number from a counter that never repeats; it refers to a reference-counted
// KernelObject. Closing the last handle of an object marks it closed and wakes its waiters; the
// object (and any descriptor inside it) lives on until the last wait that uses it has returned.
//
// A waitable object answers two questions: "are you signalled? then let this wait take you"
// (TryAcquire, under the object's own lock) and, optionally, "which descriptor should a blocked
// waiter poll for you?" (PollFd). Objects whose state changes inside the platform (events,
// mutexes, threads) wake their registered waiters through each waiter's own eventfd; objects
// backed by the host (a socket, a serial line, an inotify queue, a pidfd) give their descriptor
// instead, and their TryAcquire looks at it without blocking.
#pragma once
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "platform_api.h"
#include "platform/kernel/types.h"
#include "platform/kernel/vclock.h"

namespace platform {

class KernelObject : public std::enable_shared_from_this<KernelObject> {
public:
    virtual ~KernelObject() = default;
    // The last handle to the object was closed (by CloseHandle or at handle-table removal).
    virtual void OnLastHandleClosed() {}

    std::atomic<int> handleCount{0};
};

// A handle value for the object; never 0 nor INVALID_HANDLE_VALUE, never reused in the process.
PLATFORM_API HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
// The object behind a handle, or null (last error 6) for a closed or unknown handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
void SetLastErrorInvalidHandle();
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h) {
    static_assert(std::is_base_of_v<KernelObject, T>);
    auto p = std::dynamic_pointer_cast<T>(LookupHandle(h));
    if (!p) SetLastErrorInvalidHandle();
    return p;
}

// Mutexes owned by threads: when the owning thread ends, they are abandoned.
class OwnedMutex {
public:
    virtual ~OwnedMutex() = default;
    virtual void AbandonByThread(DWORD tid) = 0;
};

enum class Acquire { NotReady, Signalled, Abandoned, Failed };

// Per object and per wait: what the wait has seen of the object since it began to wait.
struct WaitSlot {
    uint64_t pulseSeen = 0;   // the object's pulse generation when the wait registered
    bool registered = false;  // false for the non-blocking first look
};

// One blocked wait of one thread. Objects write to wakeFd when their state changes.
struct Waiter {
    int wakeFd = -1;
    // Virtual-clock bookkeeping (guarded by the clock's lock).
    int64_t deadline = INT64_MAX;
    bool platformThread = false;
    bool sleeping = false;
    std::vector<pollfd> polled;  // what the sleeping waiter polls, for RunFor's look
    const std::atomic<DWORD>* sectionOwner = nullptr;  // set while blocked on a critical section
};

class PLATFORM_API Waitable : public KernelObject {
public:
    // Look at the state and, when signalled, take it for this wait: consume an auto-reset event,
    // acquire a mutex. Failed when the object was closed (the wait then fails with 6).
    virtual Acquire TryAcquire(WaitSlot& slot) = 0;
    // A host descriptor to poll while blocked, or -1. It must be ready only while TryAcquire
    // could succeed (or the object was closed), or the waiter would spin.
    virtual int PollFd() { return -1; }
    virtual short PollEvents() { return POLLIN; }

    void AddWaiter(Waiter* w, WaitSlot& slot);
    void RemoveWaiter(Waiter* w);
    // Marks the object closed and wakes every waiter, which then fails.
    void OnLastHandleClosed() override;
    bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

protected:
    // Called under lock_ when a waiter registers: note what a later pulse must be compared with.
    virtual void OnWaiterAdded(WaitSlot&) {}
    // Wakes all registered waiters; lock_ must be held.
    void WakeWaitersLocked();
    bool HasWaitersLocked() const { return !waiters_.empty(); }

    std::mutex lock_;
    std::atomic<bool> closed_{false};

private:
    std::vector<Waiter*> waiters_;
};

// An event: manual or auto reset. A pulse releases the waiters registered at that moment (all
// of them, or one for an auto-reset event) and leaves the event reset. Derived classes (named
// events, socket events) override the operations.
class EventObject : public Waitable {
public:
    EventObject(bool manualReset, bool initialState) : manual_(manualReset), signalled_(initialState) {}
    Acquire TryAcquire(WaitSlot& slot) override;
    virtual bool Set();
    virtual bool Reset();
    virtual bool Pulse();
    bool IsManualReset() const { return manual_; }

protected:
    void OnWaiterAdded(WaitSlot& slot) override;

    const bool manual_;
    std::atomic<bool> signalled_;
    std::atomic<uint64_t> pulseGen_{0};
    int pulseTokens_ = 0;  // auto reset: releases left from the last pulse
};

// A mutex owned by one thread at a time, recursively.
class MutexObject : public Waitable, public OwnedMutex {
public:
    MutexObject() = default;
    Acquire TryAcquire(WaitSlot& slot) override;
    // False with 288 when the caller is not the owner.
    virtual bool Release();
    void AbandonByThread(DWORD tid) override;

protected:
    DWORD owner_ = 0;
    DWORD count_ = 0;
    bool abandoned_ = false;
};

constexpr int64_t kNoDeadline = INT64_MAX;
constexpr int64_t kImmediate = INT64_MIN;  // look once, never block

// The host's CLOCK_REALTIME in nanoseconds since 1970, or its virtual counterpart.
int64_t HostRealtimeNs();
// The deadline of a wait of ms milliseconds from now (INFINITE: none; 0: kImmediate).
int64_t DeadlineAfterMs(DWORD ms);
// The deadline at which the station's local time reaches localMs, on the platform monotonic
// clock at full resolution (kImmediate when it has been reached). clock.cpp
int64_t DeadlineAtStationLocalMs(int64_t localMs);

// Waits for any of n objects until the deadline. The lowest signalled index wins. Answers the
// index, WAIT_ABANDONED_0 + index, WAIT_TIMEOUT, or WAIT_FAILED with the last error set.
DWORD WaitForObjects(Waitable* const* objects, DWORD n, int64_t deadline);

// Polls host descriptors until one is ready or the deadline passes, following the virtual
// clock. Answers as poll(): the number of ready entries, 0 at the deadline, -1 on error.
PLATFORM_API int PollUntil(pollfd* fds, nfds_t n, int64_t deadline);

// For a wait without a deadline made in the host's own blocking call: true when the process
// keeps the host's clock (the virtual clock can no longer be selected after it), false when the
// virtual clock is selected, whose waits must be the platform's.
bool KeepHostClock();

// The calling thread's own wake descriptor (an eventfd), made on first use.
int ThreadWakeFd();

void NoteOwned(const std::shared_ptr<OwnedMutex>& m);
void NoteReleased(const OwnedMutex* m);
// Abandons what the calling thread still owns (the thread's end).
void AbandonOwnedMutexes();

// A thread started by the platform counts for the virtual clock's RunFor.
void PlatformThreadStarted();
void PlatformThreadEnded();
void MarkPlatformThread();

// Enters a critical section; a thread blocked here counts as blocked for RunFor while the
// section stays held.
void EnterSection(std::recursive_mutex& m, const std::atomic<DWORD>& owner);

// Test counter: blocking polls made by the wait machinery.
uint64_t PollCount();

}  // namespace platform
