/*
 * Holds the process-wide screen state and the watcher thread that notices display changes. The
 * first StartScreenWatch copies the display into both the capture and the reference, then starts
 * WatchThread. The thread either waits on an outside driver's hook event or polls. On each change
 * it publishes by setting every session's screen event, every listener event and the publication
 * hook. The encoders share the capture and coding buffers under the screen-encoding lock. The
 * watch lock serialises counted starts, stops and hook changes. The hooks mutex guards the
 * callbacks and keeps the hook handle from changing while it is signalled.
 */
#include "remote/screen/screenwatch.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/board/board.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/sessiontable.h"

namespace {

struct TScreenState {
    TCriticalSection codeLock;   // the screen-encoding lock
    TCriticalSection watchLock;  // the screen-watcher lock: starts and stops
    BYTE capture[kScreenBytes] = {};
    BYTE reference[kScreenBytes] = {};  // as last published; the watcher's own
    BYTE runs[kRunsCapacity] = {};
    BYTE codes[kCodesCapacity] = {};

    // These are atomic because the watcher, NoteScreenActivity and RequestScreenRefresh read them
    // without the watch lock.
    std::atomic<HANDLE> hook{nullptr};
    std::atomic<bool> hookExisted{false};

    // users is only read and written under watchLock.
    int users = 0;
    HANDLE thread = nullptr;
    HANDLE stop = nullptr;
    HANDLE started = nullptr;
    // The watcher and NoteScreenActivity both write pollMs and lastChange.
    std::atomic<DWORD> pollMs{kScreenSlowPollMs};
    std::atomic<DWORD> lastChange{GetTickCount()};
    std::atomic<bool> refresh{false};
    std::atomic<bool> running{false};

    std::mutex listenersLock;
    std::vector<HANDLE> listeners;
    std::mutex hooksLock;
    std::function<void(BYTE*)> source;
    std::function<void()> published;
};

TScreenState& State() {
    static TScreenState* state = new TScreenState;  // lives on past static destruction
    return *state;
}

// The display into the capture, under the screen-encoding lock.
void ReadDisplay(TScreenState& s) {
    // The callback is copied under the hooks mutex and called outside it. A concurrent
    // SetScreenSource therefore cannot replace it mid-call, and the mutex is not held while the
    // screen is read.
    std::function<void(BYTE*)> source;
    {
        std::lock_guard<std::mutex> hold(s.hooksLock);
        source = s.source;
    }
    TCriticalLock hold(s.codeLock);
    if (source) {
        source(s.capture);
    } else if (const BYTE* display = board::DisplayBuffer()) {
        std::memcpy(s.capture, display, kScreenBytes);
    }
}

// The comparison of the capture with the reference copy, as 32-bit words.
bool CaptureDiffers(const TScreenState& s) {
    for (int i = 0; i < kScreenWords; ++i) {
        uint32_t a, b;
        std::memcpy(&a, s.capture + 4 * i, 4);
        std::memcpy(&b, s.reference + 4 * i, 4);
        if (a != b) return true;
    }
    return false;
}

void Publish(TScreenState& s) {
    {
        // Sessions are woken first, then listeners, then the publication hook. Each set is walked
        // under its own lock.
        TTableWalk walk(g_Sessions);
        for (int slot = 0; slot < TSessionTable::SLOTS; ++slot)
            if (const TSessionRef& session = walk[slot]) SetEvent(session->ScreenEvent.get());
    }
    {
        std::lock_guard<std::mutex> hold(s.listenersLock);
        for (HANDLE h : s.listeners) SetEvent(h);
    }
    std::function<void()> published;
    {
        std::lock_guard<std::mutex> hold(s.hooksLock);
        published = s.published;
    }
    if (published) published();
}

DWORD WatchThread(LPVOID) {
    TScreenState& s = State();
    // running is set before started is signalled, so StartScreenWatch returns with
    // ScreenWatchRunning already true.
    s.running = true;
    SetEvent(s.started);
    // The hook is read once, so a hook installed later is not waited on until the watcher
    // restarts.
    HANDLE hook = s.hook;
    HANDLE waits[2] = {s.stop, hook};
    // With no hook only the stop event is waited on, which keeps the null handle out of the wait.
    const DWORD count = hook ? 2 : 1;
    if (s.hookExisted && hook) {
        // An outside driver signals each change.
        for (;;) {
            // Any result other than the hook, such as stop or a failure, ends the loop. The hook
            // is manual reset, so it must be reset before reading or it would fire again at once.
            if (WaitForMultipleObjects(count, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) break;
            ResetEvent(hook);
            ReadDisplay(s);
            // In driver mode every signal publishes, with no comparison against the reference.
            std::memcpy(s.reference, s.capture, kScreenBytes);
            Publish(s);
        }
        s.running = false;
        return 0;
    }
    // Polling: a change is published once the screen has stayed the same for one poll.
    bool pending = false;
    // Example: a change seen at one poll sets the poll to 10 ms. The next poll that finds the same
    // screen publishes it. After 1000 ms with no change, polling slows back to 250 ms.
    for (;;) {
        const DWORD got = WaitForMultipleObjects(count, waits, FALSE, s.pollMs.load());
        // A timeout or the hook means poll. The stop event or a failed wait ends the thread.
        if (got != WAIT_TIMEOUT && got != WAIT_OBJECT_0 + 1) break;
        if (hook) ResetEvent(hook);
        ReadDisplay(s);
        // A refresh only marks a publication pending and skips that poll's comparison. The
        // publication comes at the next poll that finds no change.
        if (s.refresh.exchange(false)) {
            pending = true;
        } else if (CaptureDiffers(s)) {
            std::memcpy(s.reference, s.capture, kScreenBytes);
            s.lastChange = GetTickCount();
            s.pollMs = kScreenFastPollMs;
            pending = true;
        } else if (pending) {
            Publish(s);
            pending = false;
        } else if (GetTickCount() - s.lastChange.load() > kScreenRestMs) {
            s.pollMs = kScreenSlowPollMs;
        }
    }
    s.running = false;
    return 0;
}

}  // namespace

void UseScreenHook(HANDLE hook, bool existed) {
    TScreenState& s = State();
    // Both locks are held, so the hook cannot change during a start or stop, or while
    // NoteScreenActivity or RequestScreenRefresh signal it.
    TCriticalLock hold(s.watchLock);
    std::lock_guard<std::mutex> set(s.hooksLock);
    s.hook = hook;
    // hookExisted is only true with a non-null hook, so driver mode never waits on a null handle.
    s.hookExisted = hook && existed;
}

bool ScreenHookExisted() { return State().hookExisted; }

TCriticalSection& ScreenCodeLock() { return State().codeLock; }
const BYTE* ScreenCapture() { return State().capture; }
BYTE* ScreenRunsBuffer() { return State().runs; }
BYTE* ScreenCodesBuffer() { return State().codes; }

int CodeRuns(const BYTE* image) { return EncodeRuns(image, kScreenBytes, State().codes, kCodesCapacity); }

int CodeRowRunsAndCodes(const BYTE* image, bool difference) {
    TScreenState& s = State();
    // EncodeRowRuns fills the runs buffer, and EncodeCodes codes those runs into the codes buffer
    // with the difference or full-screen table. If the first step fails, -1 is returned without
    // the second.
    const int runs = EncodeRowRuns(image, kScreenBytes, s.runs, kRunsCapacity);
    if (runs < 0) return -1;
    return EncodeCodes(difference ? DifferenceCodes() : FullScreenCodes(), s.runs, runs, s.codes, kCodesCapacity);
}

void StartScreenWatch() {
    TScreenState& s = State();
    TCriticalLock hold(s.watchLock);
    // Only the change from 0 to 1 user starts the thread; later starts just count.
    if (++s.users != 1) return;
    ReadDisplay(s);
    {
        TCriticalLock code(s.codeLock);
        // The reference starts as the current screen, so the first poll publishes nothing unless
        // the screen has changed since.
        std::memcpy(s.reference, s.capture, kScreenBytes);
    }
    // Both events are manual reset, so stop stays signalled until it is closed and the watcher
    // sees it in any wait.
    s.stop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    s.started = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    s.thread = CreateThread(nullptr, 0, WatchThread, nullptr, 0, nullptr);
    // The wait is bounded, so the start returns after at most kScreenStartWaitMs even if the
    // thread has not signalled.
    if (s.thread) WaitForSingleObject(s.started, kScreenStartWaitMs);
}

void StopScreenWatch() {
    TScreenState& s = State();
    TCriticalLock hold(s.watchLock);
    // A stop without a matching start is ignored rather than driving the count below zero.
    if (s.users <= 0 || --s.users != 0) return;
    SetEvent(s.stop);
    // Waking the watcher through the hook still ends it: stop comes first in the wait array, so
    // the wait reports stop.
    if (s.hook) SetEvent(s.hook);
    if (s.thread) {
        WaitForSingleObject(s.thread, INFINITE);
        CloseHandle(s.thread);
    }
    CloseHandle(s.stop);
    CloseHandle(s.started);
    s.thread = s.stop = s.started = nullptr;
}

void NoteScreenActivity() {
    TScreenState& s = State();
    // A driver already reports every change, so activity needs no faster polling.
    if (s.hookExisted) return;
    s.lastChange = GetTickCount();
    s.pollMs = kScreenFastPollMs;
    std::lock_guard<std::mutex> hold(s.hooksLock);  // the hook is not closed meanwhile
    if (s.hook) SetEvent(s.hook);
}

void RequestScreenRefresh() {
    TScreenState& s = State();
    // The flag is set before the hook is signalled, so the woken poll sees it.
    s.refresh = true;
    std::lock_guard<std::mutex> hold(s.hooksLock);
    if (s.hook) SetEvent(s.hook);
}

void AddScreenListener(HANDLE event) {
    TScreenState& s = State();
    std::lock_guard<std::mutex> hold(s.listenersLock);
    s.listeners.push_back(event);
}

void RemoveScreenListener(HANDLE event) {
    TScreenState& s = State();
    std::lock_guard<std::mutex> hold(s.listenersLock);
    // std::erase removes every copy of a handle that was added more than once.
    std::erase(s.listeners, event);
}

int ScreenWatchUsers() {
    TScreenState& s = State();
    TCriticalLock hold(s.watchLock);
    return s.users;
}

bool ScreenWatchRunning() { return State().running; }
DWORD ScreenPollMs() { return State().pollMs; }

void SetScreenSource(std::function<void(BYTE*)> source) {
    TScreenState& s = State();
    std::lock_guard<std::mutex> hold(s.hooksLock);
    s.source = std::move(source);
}

void SetScreenPublishHook(std::function<void()> hook) {
    TScreenState& s = State();
    std::lock_guard<std::mutex> hold(s.hooksLock);
    s.published = std::move(hook);
}
