/*
 * Starts programs and follows station processes by file name: StartProgram creates a process and
 * can wait for it, and WaitProcessEnd polls IsProcessRunning once a second.
 */
#include "remote/programs/processes.h"

#include "platform/kernel/handles.h"
#include "platform/kernel/process.h"
#include "platform/kernel/sync.h"
#include "platform/text/errors.h"
#include "remote/startup/debugout.h"

bool StartProgram(const CString& program, const CString& commandLine, DWORD waitMs) {
    if (commandLine.GetLength() > MAX_COMMAND_LINE) {
        RemoteDebug(L"Not starting %s: its command line is longer than %d characters.\r\n", program.GetString(),
                    MAX_COMMAND_LINE);
        return false;
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcess(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info)) return false;
    // The handles are held only for the rest of this call; the caller receives none.
    const platform::UniqueHandle process(info.hProcess);
    const platform::UniqueHandle thread(info.hThread);
    if (waitMs == 0) return true;
    // A timeout or failed wait answers false although the program started.
    return WaitForSingleObject(process.get(), waitMs) == WAIT_OBJECT_0;
}

bool IsProcessRunning(const CString& fileName) { return !platform::StationProcessesNamed(fileName.str()).empty(); }

bool WaitProcessEnd(const CString& fileName) {
    constexpr int kChecks = 29;
    constexpr DWORD kPauseMs = 1000;
    if (!IsProcessRunning(fileName)) {
        Sleep(kPauseMs);
        return true;
    }
    // At most 29 pauses of 1,000 ms, about 29 s, before false; a process seen ended adds one more
    // pause.
    for (int check = 0; check < kChecks; ++check) {
        Sleep(kPauseMs);
        if (!IsProcessRunning(fileName)) {
            Sleep(kPauseMs);
            return true;
        }
    }
    return false;
}
