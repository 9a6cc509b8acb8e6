// The screen as Remote sees it: the capture of the board's display buffer, the reference copy
// the watcher compares with, the coders' shared work buffers under the screen-encoding lock,
// and the watcher thread that notices changes and sets the screen event of every session and
// service connection. The watcher runs only while someone wants change notices.
#pragma once
#include <functional>

#include "base/services/locks.h"
#include "platform/kernel/types.h"
#include "remote/screen/screencodes.h"

constexpr DWORD kScreenFastPollMs = 10;
constexpr DWORD kScreenSlowPollMs = 250;
constexpr DWORD kScreenRestMs = 1000;         // no change this long: slow polling
constexpr DWORD kScreenStartWaitMs = 500;     // for the watcher to run
constexpr int kScreenFullFrameWords = 640;    // more changed words than this: a whole frame

// The event "VIDEOHOOK" of the start-up (manual reset; null at the shut-down), and whether it
// existed before Remote made it: then an outside display driver signals it on each change and
// the watcher waits for it instead of polling. The owner closes it after the watch has ended.
void UseScreenHook(HANDLE hook, bool existed);
bool ScreenHookExisted();

// The screen-encoding lock: held while the capture is copied and while a coder uses the work
// buffers.
TCriticalSection& ScreenCodeLock();
// Under ScreenCodeLock: the capture (kScreenBytes) and the work buffers.
const BYTE* ScreenCapture();
BYTE* ScreenRunsBuffer();   // kRunsCapacity bytes
BYTE* ScreenCodesBuffer();  // kCodesCapacity bytes
// Under ScreenCodeLock: E1 of the image into the codes buffer; E2 then E3 (full or difference
// code) into the codes buffer; the length, or -1 when it could not be coded whole.
int CodeRuns(const BYTE* image);
int CodeRowRunsAndCodes(const BYTE* image, bool difference);

// Counted: the first start reads the screen and starts the watcher; the last stop ends it.
void StartScreenWatch();
void StopScreenWatch();
// Keys and screen requests: unless an outside driver signals changes, fast polling from now.
void NoteScreenActivity();
// The next poll publishes the screen, changed or not.
void RequestScreenRefresh();

// Service connections' screen events, set at each publication with the sessions' ones.
void AddScreenListener(HANDLE event);
void RemoveScreenListener(HANDLE event);

// ---- for the tests and the benchmark ----
int ScreenWatchUsers();
bool ScreenWatchRunning();
DWORD ScreenPollMs();
// Where the display is read from (null: the board's display buffer).
void SetScreenSource(std::function<void(BYTE* into)> source);
// Every publication of the watcher.
void SetScreenPublishHook(std::function<void()> hook);
