// Starting programs and watching the station's processes by their file names.
#pragma once
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// The longest command line a program is started with.
constexpr int MAX_COMMAND_LINE = 259;

// Starts the program (a board path) with the command line; true when it started and, when a wait
// is given (ms, 0 for none), ended within it. A command line longer than 259 characters is
// refused (false) rather than cut, so a cut argument never starts a program.
bool StartProgram(const CString& program, const CString& commandLine, DWORD waitMs = 0);

// True while a station process runs from a file of that name (compared without regard to case).
bool IsProcessRunning(const CString& fileName);

// Waits for the process of that file name to end: checks every 1,000 ms, at most 29 times;
// true once it has ended (after one more pause of 1,000 ms), false while it still runs. A
// process that does not run at the first check gives a pause of 1,000 ms and true.
bool WaitProcessEnd(const CString& fileName);
