// Handles, events, mutexes, critical sections, waits, threads and sleeping.
//
// Every handle value comes from a counter that never repeats within the process. Closing the last
// handle of an object wakes whatever waits on it, and that wait fails (WAIT_FAILED, error 6).
// Every timed wait and every sleep follows the platform clock, which a test may make virtual
// (platform/kernel/vclock.h).
//
// Named events and mutexes are shared by the station's processes (one namespace per station
// root); creating one that exists answers it with last error 183, and it ceases to exist when no
// live process holds a handle to it. A mutex whose holding thread or process ended is handed to
// the next waiter as abandoned (WAIT_ABANDONED_0 + index).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform_api.h"
#include "platform/kernel/types.h"

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---- handles ----
PLATFORM_API BOOL CloseHandle(HANDLE h);
constexpr DWORD DUPLICATE_CLOSE_SOURCE = 1;
constexpr DWORD DUPLICATE_SAME_ACCESS = 2;
// Within this process only: a second handle to the same object.
PLATFORM_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                     BOOL inherit, DWORD options);
PLATFORM_API HANDLE GetCurrentProcess();  // pseudo handles, meaningful to the functions of this header only
PLATFORM_API HANDLE GetCurrentThread();
PLATFORM_API DWORD GetCurrentThreadId();
PLATFORM_API DWORD GetCurrentProcessId();

// ---- events ----
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

PLATFORM_API HANDLE CreateEvent(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCTSTR name);
// Opens an existing named event; NULL with 2 when there is none.
PLATFORM_API HANDLE OpenEvent(DWORD access, BOOL inherit, LPCTSTR name);
PLATFORM_API BOOL SetEvent(HANDLE h);
PLATFORM_API BOOL ResetEvent(HANDLE h);
// Releases the threads waiting at this moment (one of them for an auto-reset event), then leaves
// the event reset: a wait that begins later does not see the pulse.
PLATFORM_API BOOL PulseEvent(HANDLE h);

// ---- mutexes: owned by a thread, recursive ----
PLATFORM_API HANDLE CreateMutex(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCTSTR name);
PLATFORM_API HANDLE OpenMutex(DWORD access, BOOL inherit, LPCTSTR name);
// Fails with 288 when the caller does not own the mutex; nothing changes then.
PLATFORM_API BOOL ReleaseMutex(HANDLE h);

// ---- waits ----
// Up to MAXIMUM_WAIT_OBJECTS (256) handles; wait-any only. The lowest signalled index wins and
// only that object is taken (an auto-reset event consumed, a mutex acquired). Answers the index,
// WAIT_ABANDONED_0 + index, WAIT_TIMEOUT (258) or WAIT_FAILED. A time-out of 0 only looks.
PLATFORM_API DWORD WaitForSingleObject(HANDLE h, DWORD ms);
PLATFORM_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);
// The same, until the station's local time reaches untilLocalMs (milliseconds since 1601, as
// StationLocalMs) rather than for a span: the end follows the station clock to the nanosecond,
// with nothing lost to rounding or to the time between planning and waiting. A time already
// reached only looks. Should the station clock be set back during the wait, the wait goes on
// until the station time reaches the end; a set of the clock ends it early only through a
// time-change event among the handles. No handles (count 0) is a sleep until that time.
PLATFORM_API DWORD WaitForMultipleObjectsUntil(DWORD count, const HANDLE* handles, BOOL waitAll, int64_t untilLocalMs);
// Sleep(0) gives up the time slice (one millisecond under the virtual clock).
PLATFORM_API void Sleep(DWORD ms);

// ---- critical sections: recursive, untimed ----
struct CRITICAL_SECTION {
    std::recursive_mutex m;
    std::atomic<DWORD> owner{0};  // the holding thread, for the virtual clock's view
    DWORD depth = 0;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);

// ---- threads ----
// Priorities run from 0 (highest) through 3 (normal) to 7; they are recorded, not enforced.
constexpr int THREAD_PRIORITY_TIME_CRITICAL = 0;
constexpr int THREAD_PRIORITY_HIGHEST = 1;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 2;
constexpr int THREAD_PRIORITY_NORMAL = 3;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = 4;
constexpr int THREAD_PRIORITY_LOWEST = 5;
constexpr int THREAD_PRIORITY_ABOVE_IDLE = 6;
constexpr int THREAD_PRIORITY_IDLE = 7;
constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;
constexpr DWORD CREATE_SUSPENDED = 0x4;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

// The thread's handle is signalled when its function returns; its exit code is STILL_ACTIVE
// (259) until then. Either side may close the handle.
PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, DWORD stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId);
// The class library's worker-thread start: a thread at the given priority.
PLATFORM_API HANDLE StartWorkerThread(LPTHREAD_START_ROUTINE start, LPVOID param, int priority = THREAD_PRIORITY_NORMAL,
                         DWORD flags = 0, LPDWORD threadId = nullptr);
// The same thread, running at once, for a caller that learns of its end by other means: no
// handle is made. False when no thread could be made.
PLATFORM_API bool StartWorkerThreadDetached(LPTHREAD_START_ROUTINE start, LPVOID param,
                                            int priority = THREAD_PRIORITY_NORMAL);
// Answers the previous suspend count, 0xFFFFFFFF on failure.
PLATFORM_API DWORD ResumeThread(HANDLE h);
PLATFORM_API BOOL SetThreadPriority(HANDLE h, int priority);
PLATFORM_API int GetThreadPriority(HANDLE h);
PLATFORM_API BOOL GetExitCodeThread(HANDLE h, LPDWORD exitCode);
// Waits until every thread started by CreateThread whose function has returned has gone: its
// thread-local objects destroyed and the C library's records of them released, which happens
// after its handle is signalled. True when none is on its way out any more; false after ms
// milliseconds. For the end of a process whose leak check must not meet a thread on its way out.
PLATFORM_API bool WaitEndedThreadsGone(DWORD ms);

// ---- the C library's pseudo-random generator, per thread ----
// Each thread starts with seed 1; values run from 0 to PLATFORM_RAND_MAX.
constexpr int PLATFORM_RAND_MAX = 32767;
PLATFORM_API int PlatformRand();
PLATFORM_API void PlatformSrand(unsigned int seed);
// A 32-bit value from the host's random source (getrandom), for Basic's RND.
PLATFORM_API uint32_t PlatformRandom32();
