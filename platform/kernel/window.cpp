/*
 * Keeps a process-wide table of message windows, each holding a posted queue, a queue of messages
 * sent from other threads, and timers, all guarded by a per-window mutex. Posting and cross-thread
 * sending append under that mutex and set the window's manual-reset wake event. The reading
 * thread, in GetMessage or PeekMessage, first runs pending sent messages through the procedure and
 * then takes a posted message or a due timer. DestroyWindow removes the handle from the table,
 * releases waiting senders with 0 and leaves the event set so that readers end; shared pointers
 * keep the state alive for calls already holding it.
 */
#include "platform/kernel/window.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"

namespace {

// A message sent from another thread: the sender waits on done.
struct SentMessage {
    MSG msg{};
    // Written by the window's thread before done is set; the sender reads it only after its wait
    // returns.
    LRESULT result = 0;
    HANDLE done = nullptr;
};

// due is an absolute GetTickCount64 value in ms; period is at least USER_TIMER_MINIMUM.
struct WindowTimer {
    UINT_PTR id;
    ULONGLONG period;
    ULONGLONG due;
};

struct Window {
    HWND handle = nullptr;
    WNDPROC proc = nullptr;
    LPVOID param = nullptr;
    // SendMessage from this thread calls the procedure directly instead of queueing.
    DWORD thread = 0;
    std::mutex mu;
    std::deque<MSG> posted;
    // Pointers to records on the senders' stacks; each is released once, by DispatchSent after
    // popping it or by DestroyWindow when clearing the queue.
    std::deque<SentMessage*> sent;
    std::vector<WindowTimer> timers;
    HANDLE wake = nullptr;  // manual reset: set while something is queued, and on destruction
    bool destroyed = false;

    ~Window() { CloseHandle(wake); }
};

struct Windows {
    std::mutex mu;
    std::map<HWND, std::shared_ptr<Window>> byHandle;
    // Each new window takes the next value, 4 apart, so handles of destroyed windows are not
    // handed out again.
    uintptr_t next = 0x10010;
};

Windows& Table() {
    static Windows* table = new Windows;  // outlives every library's exit work
    return *table;
}

// The shared pointer is copied under the table lock, so the window stays usable after the lock
// drops even if it is destroyed meanwhile.
std::shared_ptr<Window> Find(HWND window) {
    Windows& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    auto it = t.byHandle.find(window);
    if (it == t.byHandle.end()) return nullptr;
    return it->second;
}

std::shared_ptr<Window> FindOrFail(HWND window) {
    auto w = Find(window);
    if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// Bounds are inclusive: with first WM_USER and last WM_USER + 5, WM_USER + 3 matches but WM_TIMER
// does not.
bool InFilter(UINT message, UINT first, UINT last) {
    return (first == 0 && last == 0) || (message >= first && message <= last);
}

// Under w.mu: keeps the wake event set exactly while a message is waiting.
void UpdateWake(Window& w) {
    if (w.destroyed || !w.posted.empty() || !w.sent.empty())
        SetEvent(w.wake);
    else
        ResetEvent(w.wake);
}

LRESULT CallProc(HWND handle, WNDPROC proc, UINT message, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(handle, message, wParam, lParam) : 0;
}

// Dispatches the messages other threads have sent; answers false once the window is gone.
bool DispatchSent(Window& w) {
    // One message is popped per hold of w.mu and the procedure runs outside it, so the procedure
    // can call back into functions that take w.mu.
    for (;;) {
        SentMessage* s = nullptr;
        {
            std::lock_guard<std::mutex> g(w.mu);
            if (w.destroyed) return false;
            if (w.sent.empty()) return true;
            s = w.sent.front();
            w.sent.pop_front();
            UpdateWake(w);
        }
        // DestroyWindow no longer sees s once it is popped, so only the SetEvent below releases
        // this sender.
        s->result = CallProc(w.handle, w.proc, s->msg.message, s->msg.wParam, s->msg.lParam);
        SetEvent(s->done);
    }
}

// Takes (or only looks at) the next posted message or due timer. Under w.mu. Answers the ms
// until the next timer is due through nextDue (INFINITE when none).
bool TakePosted(Window& w, MSG* msg, UINT first, UINT last, bool remove, DWORD& nextDue) {
    nextDue = INFINITE;
    // Posted messages are scanned before timers, oldest first; earlier messages outside the filter
    // are skipped and stay queued.
    for (auto it = w.posted.begin(); it != w.posted.end(); ++it) {
        if (!InFilter(it->message, first, last)) continue;
        *msg = *it;
        if (remove) {
            w.posted.erase(it);
            UpdateWake(w);
        }
        return true;
    }
    const ULONGLONG now = GetTickCount64();
    // A timer's WM_TIMER is made when it is taken, so there is never more than one.
    for (WindowTimer& t : w.timers) {
        // Rescheduling counts from now, not from due: period 100, due 1000, taken at 1250 gives
        // the next due at 1350.
        if (t.due <= now) {
            // A due timer outside the filter does not shorten nextDue, so a reader excluding
            // WM_TIMER is not woken for it.
            if (!InFilter(WM_TIMER, first, last)) continue;
            *msg = MSG{w.handle, WM_TIMER, t.id, 0, GetTickCount()};
            if (remove) t.due = now + t.period;
            return true;
        }
        // Example: due 1500, now 1460, so 40 ms is left.
        const ULONGLONG left = t.due - now;
        if (left < nextDue) nextDue = static_cast<DWORD>(left);
    }
    return false;
}

}  // namespace

HWND CreateMessageWindow(WNDPROC proc, LPVOID param) {
    auto w = std::make_shared<Window>();
    w->wake = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    // Fails before touching the table, so nothing needs undoing.
    if (!w->wake) return nullptr;
    w->proc = proc;
    w->param = param;
    w->thread = GetCurrentThreadId();
    Windows& t = Table();
    std::lock_guard<std::mutex> g(t.mu);
    w->handle = reinterpret_cast<HWND>(t.next);
    t.next += 4;
    t.byHandle.emplace(w->handle, w);
    return w->handle;
}

// Removes the handle first so new lookups fail at once. The table lock is released before the
// window lock is taken; calls already holding the window then see destroyed.
BOOL DestroyWindow(HWND window) {
    std::shared_ptr<Window> w;
    {
        Windows& t = Table();
        std::lock_guard<std::mutex> g(t.mu);
        auto it = t.byHandle.find(window);
        if (it == t.byHandle.end()) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        w = it->second;
        t.byHandle.erase(it);
    }
    std::lock_guard<std::mutex> g(w->mu);
    w->destroyed = true;
    for (SentMessage* s : w->sent) {
        s->result = 0;
        SetEvent(s->done);
    }
    w->sent.clear();
    w->posted.clear();
    w->timers.clear();
    UpdateWake(*w);
    return TRUE;
}

BOOL IsWindow(HWND window) { return Find(window) ? TRUE : FALSE; }

LPVOID GetWindowParam(HWND window) {
    auto w = Find(window);
    return w ? w->param : nullptr;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    auto w = Find(window);
    // The process id is filled in only for a known window, otherwise 0.
    if (processId) *processId = w ? GetCurrentProcessId() : 0;
    return w ? w->thread : 0;
}

BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto w = FindOrFail(window);
    if (!w) return FALSE;
    std::lock_guard<std::mutex> g(w->mu);
    // Covers a window found just before DestroyWindow removed it from the table.
    if (w->destroyed) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->posted.push_back(MSG{window, message, wParam, lParam, GetTickCount()});
    UpdateWake(*w);
    return TRUE;
}

LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto w = FindOrFail(window);
    if (!w) return 0;
    // On the window's own thread the message runs synchronously, ahead of anything queued.
    if (w->thread == GetCurrentThreadId()) return CallProc(w->handle, w->proc, message, wParam, lParam);
    // s lives on this stack; the queued pointer stays valid because this function does not return
    // until done is set.
    SentMessage s;
    s.msg = MSG{window, message, wParam, lParam, GetTickCount()};
    s.done = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!s.done) return 0;
    {
        std::lock_guard<std::mutex> g(w->mu);
        if (w->destroyed) {
            CloseHandle(s.done);
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        w->sent.push_back(&s);
        UpdateWake(*w);
    }
    // Ends only when the window's thread dispatches the message or the window is destroyed.
    WaitForSingleObject(s.done, INFINITE);
    CloseHandle(s.done);
    return s.result;
}

BOOL PeekMessage(MSG* msg, HWND window, UINT first, UINT last, UINT remove) {
    auto w = FindOrFail(window);
    if (!w || !msg) return FALSE;
    // Sent messages are dispatched first; a destroyed window answers FALSE.
    if (!DispatchSent(*w)) return FALSE;
    std::lock_guard<std::mutex> g(w->mu);
    DWORD nextDue = 0;
    // Without PM_REMOVE the message stays queued and a due timer keeps its due time, so the next
    // call sees it again.
    return TakePosted(*w, msg, first, last, (remove & PM_REMOVE) != 0, nextDue) ? TRUE : FALSE;
}

BOOL GetMessage(MSG* msg, HWND window, UINT first, UINT last) {
    auto w = FindOrFail(window);
    if (!w || !msg) return -1;
    for (;;) {
        if (!DispatchSent(*w)) return -1;
        DWORD wait = INFINITE;
        {
            std::lock_guard<std::mutex> g(w->mu);
            if (w->destroyed) return -1;
            // WM_QUIT is removed from the queue like any other message, but ends the loop with
            // FALSE.
            if (TakePosted(*w, msg, first, last, true, wait)) return msg->message == WM_QUIT ? FALSE : TRUE;
            // A send that arrived after DispatchSent is handled on the next pass instead of
            // sleeping.
            if (!w->sent.empty()) continue;
            // Nothing for this reader: the next post or send sets the event again.
            ResetEvent(w->wake);
        }
        // The wait is bounded by the next timer's due time; a timeout simply loops and takes the
        // timer.
        if (WaitForSingleObject(w->wake, wait) == WAIT_FAILED) return -1;
    }
}

LRESULT DispatchMessage(const MSG* msg) {
    if (!msg) return 0;
    auto w = Find(msg->hwnd);
    if (!w) return 0;
    // Runs on the calling thread with the window's procedure; an unknown or destroyed window
    // answers 0.
    return CallProc(w->handle, w->proc, msg->message, msg->wParam, msg->lParam);
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT ms, TIMERPROC proc) {
    if (proc || id == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    auto w = FindOrFail(window);
    if (!w) return 0;
    // Example: ms 3, or 0, gives a period of 10.
    const ULONGLONG period = ms < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM : ms;
    std::lock_guard<std::mutex> g(w->mu);
    for (WindowTimer& t : w->timers) {
        if (t.id == id) {
            t.period = period;
            t.due = GetTickCount64() + period;
            SetEvent(w->wake);  // a waiting GetMessage takes the new period
            return id;
        }
    }
    w->timers.push_back(WindowTimer{id, period, GetTickCount64() + period});
    // Wakes a waiting GetMessage so it recomputes its wait with the new timer; finding nothing, it
    // resets the event and waits again.
    SetEvent(w->wake);
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    auto w = FindOrFail(window);
    if (!w) return FALSE;
    std::lock_guard<std::mutex> g(w->mu);
    for (auto it = w->timers.begin(); it != w->timers.end(); ++it) {
        if (it->id != id) continue;
        // The wake event is left alone; a reader waiting on the old due time wakes, finds nothing
        // and waits again. An unknown id answers FALSE without setting a last error.
        w->timers.erase(it);
        return TRUE;
    }
    return FALSE;
}
