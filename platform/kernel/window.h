// The window stand-in: windows without a desktop. A window is a message queue with a window
// procedure; it belongs to the thread that created it, which takes its messages with GetMessage
// or PeekMessage and hands them to the procedure with DispatchMessage.
//
//   PostMessage   any thread: appends the message and returns at once (first in, first out).
//   SendMessage   on the window's thread: calls the procedure directly; on any other thread:
//                 waits until the window's thread takes the message (sent messages go before
//                 posted ones) and answers the procedure's result (0 once the window is gone).
//   SetTimer      a WM_TIMER (wParam the timer's id) whenever the period has passed on the
//                 platform clock (virtual in tests) and nothing posted is waiting; a timer
//                 never has more than one WM_TIMER pending.
//
// Each window has its own queue: GetMessage and PeekMessage take the window whose messages
// they read (a null window fails with 1400); the message filter (first, last; 0, 0 = all) is
// honoured. WM_QUIT ends GetMessage (FALSE); a window destroyed meanwhile ends it with -1.
#pragma once
#include "platform/kernel/types.h"
#include "platform_api.h"

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

constexpr UINT PM_NOREMOVE = 0;
constexpr UINT PM_REMOVE = 1;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr UINT USER_TIMER_MINIMUM = 10;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD tick);

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // the tick count when it was queued
};

// A window of the calling thread; the procedure may be null (messages are then only read).
PLATFORM_API HWND CreateMessageWindow(WNDPROC proc, LPVOID param);
// Forgets the window: its queue and timers are dropped, waiting senders get 0 and a waiting
// GetMessage -1. Any thread may destroy it.
PLATFORM_API BOOL DestroyWindow(HWND window);
PLATFORM_API BOOL IsWindow(HWND window);
// The param given at creation; null for an unknown window.
PLATFORM_API LPVOID GetWindowParam(HWND window);
// The creating thread's identity; 0 for an unknown window.
PLATFORM_API DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);

PLATFORM_API BOOL PostMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
PLATFORM_API LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Waits for the next message of the window (sent messages are dispatched meanwhile).
// TRUE for a message, FALSE for WM_QUIT, -1 when the window is unknown or destroyed.
PLATFORM_API BOOL GetMessage(MSG* msg, HWND window, UINT first, UINT last);
// The same without waiting: FALSE when nothing is due.
PLATFORM_API BOOL PeekMessage(MSG* msg, HWND window, UINT first, UINT last, UINT remove);
// Calls the window procedure of msg->hwnd (0 when there is none).
PLATFORM_API LRESULT DispatchMessage(const MSG* msg);

// Starts (or restarts) the window's timer of that id; the period is at least
// USER_TIMER_MINIMUM. Timers without a window and timer procedures are not supported (0).
// Answers the id.
PLATFORM_API UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT ms, TIMERPROC proc);
PLATFORM_API BOOL KillTimer(HWND window, UINT_PTR id);
