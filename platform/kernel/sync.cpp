// Handles, events, mutexes, critical sections and the wait functions.
#include "platform/kernel/sync.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/kernel/internal/waitable.h"

namespace platform {

// ---- the handle table ----
namespace {

// Every wait and every use of a handle looks it up: look-ups share the lock, and only making and
// closing a handle take it alone. The table is split by handle value, each part with its own
// lock on its own cache line, so that the threads of a server (a connection's handles made and
// closed beside every socket call of the others) seldom meet on one lock.
struct alignas(64) HandleShard {
    std::shared_mutex m;
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> map;
};

#if defined(__SANITIZE_THREAD__)
#define ZAVO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZAVO_THREAD_SANITIZER 1
#endif
#endif

#ifdef ZAVO_THREAD_SANITIZER
// Tests order their threads through the host as well (a connection accepted after a child
// process connected, an answer read after it was sent), which ThreadSanitizer cannot see; one
// lock over every handle keeps an order it can see, as the table had before it was split.
constexpr size_t kHandleShards = 1;
#else
constexpr size_t kHandleShards = 32;
#endif

struct HandleTable {
    HandleShard shards[kHandleShards];
    std::atomic<uintptr_t> next{0x1000};  // values step by 4 and never come back

    HandleShard& Of(uintptr_t v) { return shards[(v >> 2) % kHandleShards]; }
};

HandleTable& Table() {
    static HandleTable* t = new HandleTable;  // never destroyed: libraries close handles while unloading
    return *t;
}

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(~uintptr_t(0));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(~uintptr_t(1));

}  // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
    if (!object) return nullptr;
    object->handleCount.fetch_add(1);
    HandleTable& t = Table();
    const uintptr_t v = t.next.fetch_add(4);
    HandleShard& shard = t.Of(v);
    std::unique_lock<std::shared_mutex> l(shard.m);
    shard.map.emplace(v, std::move(object));
    return reinterpret_cast<HANDLE>(v);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE h) {
    HandleShard& shard = Table().Of(reinterpret_cast<uintptr_t>(h));
    {
        std::shared_lock<std::shared_mutex> l(shard.m);
        auto it = shard.map.find(reinterpret_cast<uintptr_t>(h));
        if (it != shard.map.end()) return it->second;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

void SetLastErrorInvalidHandle() { SetLastError(ERROR_INVALID_HANDLE); }

// ---- events ----

Acquire EventObject::TryAcquire(WaitSlot& slot) {
    if (!signalled_.load(std::memory_order_acquire) &&
        (!slot.registered || pulseGen_.load(std::memory_order_acquire) == slot.pulseSeen) && !IsClosed())
        return Acquire::NotReady;
    std::lock_guard<std::mutex> l(lock_);
    if (IsClosed()) return Acquire::Failed;
    if (signalled_.load()) {
        if (!manual_) signalled_.store(false);
        return Acquire::Signalled;
    }
    uint64_t gen = pulseGen_.load();
    if (slot.registered && gen != slot.pulseSeen) {
        slot.pulseSeen = gen;
        if (manual_) return Acquire::Signalled;
        if (pulseTokens_ > 0) {
            --pulseTokens_;
            return Acquire::Signalled;
        }
    }
    return Acquire::NotReady;
}

void EventObject::OnWaiterAdded(WaitSlot& slot) { slot.pulseSeen = pulseGen_.load(); }

bool EventObject::Set() {
    std::lock_guard<std::mutex> l(lock_);
    if (!signalled_.exchange(true)) {
        // A manual-reset event releases every wait blocked now, even one that looks only after
        // another thread has reset it: two threads that each reset the event both wake.
        if (manual_) pulseGen_.fetch_add(1);
        WakeWaitersLocked();
    }
    return true;
}

bool EventObject::Reset() {
    signalled_.store(false);
    return true;
}

bool EventObject::Pulse() {
    std::lock_guard<std::mutex> l(lock_);
    signalled_.store(false);
    if (HasWaitersLocked()) {
        pulseTokens_ = manual_ ? 0 : 1;
        pulseGen_.fetch_add(1);
        WakeWaitersLocked();
    }
    return true;
}

// ---- mutexes ----

Acquire MutexObject::TryAcquire(WaitSlot&) {
    DWORD me = GetCurrentThreadId();
    bool wasAbandoned = false;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (IsClosed()) return Acquire::Failed;
        if (owner_ == me) {
            ++count_;
            return Acquire::Signalled;
        }
        if (owner_ != 0) return Acquire::NotReady;
        owner_ = me;
        count_ = 1;
        wasAbandoned = abandoned_;
        abandoned_ = false;
    }
    NoteOwned(std::shared_ptr<OwnedMutex>(shared_from_this(), static_cast<OwnedMutex*>(this)));
    return wasAbandoned ? Acquire::Abandoned : Acquire::Signalled;
}

bool MutexObject::Release() {
    DWORD me = GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> l(lock_);
        if (owner_ != me || count_ == 0) {
            SetLastError(ERROR_NOT_OWNER);
            return false;
        }
        if (--count_ > 0) return true;
        owner_ = 0;
        WakeWaitersLocked();
    }
    NoteReleased(this);
    return true;
}

void MutexObject::AbandonByThread(DWORD tid) {
    std::lock_guard<std::mutex> l(lock_);
    if (owner_ != tid) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    WakeWaitersLocked();
}

// Named objects live in named.cpp.
HANDLE CreateNamedEvent(bool manualReset, bool initialState, LPCTSTR name);
HANDLE OpenNamedEvent(LPCTSTR name);
HANDLE CreateNamedMutex(bool initialOwner, LPCTSTR name);
HANDLE OpenNamedMutex(LPCTSTR name);

}  // namespace platform

using namespace platform;

BOOL CloseHandle(HANDLE h) {
    if (h == kCurrentProcess || h == kCurrentThread) return TRUE;  // pseudo handles need no closing
    std::shared_ptr<KernelObject> obj;
    {
        HandleShard& shard = Table().Of(reinterpret_cast<uintptr_t>(h));
        std::unique_lock<std::shared_mutex> l(shard.m);
        auto it = shard.map.find(reinterpret_cast<uintptr_t>(h));
        if (it == shard.map.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        obj = std::move(it->second);
        shard.map.erase(it);
    }
    if (obj->handleCount.fetch_sub(1) == 1) obj->OnLastHandleClosed();
    return TRUE;
}

HANDLE GetCurrentProcess() { return kCurrentProcess; }
HANDLE GetCurrentThread() { return kCurrentThread; }

namespace platform {
std::shared_ptr<KernelObject> CurrentThreadObject();  // thread.cpp
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD,
                     BOOL, DWORD options) {
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess || !target) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<KernelObject> obj = source == kCurrentThread ? CurrentThreadObject() : LookupHandle(source);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = InsertHandle(obj);
    if ((options & DUPLICATE_CLOSE_SOURCE) && source != kCurrentThread) CloseHandle(source);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE CreateEvent(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCTSTR name) {
    if (name && *name) return CreateNamedEvent(manualReset != FALSE, initialState != FALSE, name);
    HANDLE h = InsertHandle(std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE));
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenEvent(DWORD, BOOL, LPCTSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenNamedEvent(name);
}

BOOL SetEvent(HANDLE h) {
    auto e = LookupHandleAs<EventObject>(h);
    return e && e->Set();
}

BOOL ResetEvent(HANDLE h) {
    auto e = LookupHandleAs<EventObject>(h);
    return e && e->Reset();
}

BOOL PulseEvent(HANDLE h) {
    auto e = LookupHandleAs<EventObject>(h);
    return e && e->Pulse();
}

HANDLE CreateMutex(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCTSTR name) {
    if (name && *name) return CreateNamedMutex(initialOwner != FALSE, name);
    auto m = std::make_shared<MutexObject>();
    if (initialOwner) {
        WaitSlot slot;
        m->TryAcquire(slot);
    }
    HANDLE h = InsertHandle(m);
    SetLastError(ERROR_SUCCESS);
    return h;
}

HANDLE OpenMutex(DWORD, BOOL, LPCTSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return OpenNamedMutex(name);
}

BOOL ReleaseMutex(HANDLE h) {
    auto m = LookupHandleAs<MutexObject>(h);
    return m && m->Release();
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

namespace {

// Looks the handles up, holds their objects for the wait and lets wait run on them.
template <class Wait>
DWORD WaitOnHandles(DWORD count, const HANDLE* handles, BOOL waitAll, bool noneAllowed, Wait wait) {
    if ((count == 0 && !noneAllowed) || count > MAXIMUM_WAIT_OBJECTS || (count > 0 && !handles)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    constexpr DWORD kLocal = 8;
    std::shared_ptr<Waitable> localRefs[kLocal];
    Waitable* localPtrs[kLocal];
    std::vector<std::shared_ptr<Waitable>> heapRefs;
    std::vector<Waitable*> heapPtrs;
    std::shared_ptr<Waitable>* refs = localRefs;
    Waitable** ptrs = localPtrs;
    if (count > kLocal) {
        heapRefs.resize(count);
        heapPtrs.resize(count);
        refs = heapRefs.data();
        ptrs = heapPtrs.data();
    }
    for (DWORD i = 0; i < count; ++i) {
        refs[i] = handles[i] == kCurrentThread
                      ? std::dynamic_pointer_cast<Waitable>(CurrentThreadObject())
                      : std::dynamic_pointer_cast<Waitable>(LookupHandle(handles[i]));
        if (!refs[i]) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        ptrs[i] = refs[i].get();
    }
    return wait(ptrs, count);
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    return WaitOnHandles(count, handles, waitAll, false, [ms](Waitable* const* objects, DWORD n) {
        return WaitForObjects(objects, n, DeadlineAfterMs(ms));
    });
}

DWORD WaitForMultipleObjectsUntil(DWORD count, const HANDLE* handles, BOOL waitAll, int64_t untilLocalMs) {
    return WaitOnHandles(count, handles, waitAll, true, [untilLocalMs](Waitable* const* objects, DWORD n) {
        for (;;) {
            const int64_t deadline = DeadlineAtStationLocalMs(untilLocalMs);
            const DWORD result = WaitForObjects(objects, n, deadline);
            // At the deadline the station time is looked at again: a clock set back while the
            // wait slept leaves the time still ahead, and the wait goes on.
            if (result != WAIT_TIMEOUT || deadline == kImmediate || StationLocalMs() >= untilLocalMs) return result;
        }
    });
}

void InitializeCriticalSection(LPCRITICAL_SECTION) {}
void DeleteCriticalSection(LPCRITICAL_SECTION) {}
void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    EnterSection(cs->m, cs->owner);
    if (cs->depth++ == 0) cs->owner.store(GetCurrentThreadId());
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (cs->owner.load() != GetCurrentThreadId()) return;  // not entered by this thread
    if (cs->depth > 0 && --cs->depth == 0) cs->owner.store(0);
    cs->m.unlock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs->m.try_lock()) return FALSE;
    if (cs->depth++ == 0) cs->owner.store(GetCurrentThreadId());
    return TRUE;
}
