// Processes that station programs start, and the station's process list.
//
// CreateProcess runs a program file of the station: its board path must name a regular,
// executable file inside the root (every link followed). The program runs by posix_spawn, with no
// shell and no PATH search; argv is {board path, command line}, the command line passed verbatim
// as one string; the environment carries ZAVO_ROOT, ZAVO_PORT_OFFSET and ZAVO_PROGRAM (the board
// path), so the child sees the same station. The child is entered in the board's register of
// station processes with its board path and command line.
//
// A process handle is waitable: it is signalled once the process has ended. GetExitCodeProcess
// answers STILL_ACTIVE (259) while it runs, then its exit status (128 + the signal for a process
// ended by a signal). The platform reaps its own children, so an ended child never lingers as
// a zombie, whether or not a handle to it is still open.
#pragma once
#include <string>
#include <vector>

#include "platform_api.h"
#include "platform/board/board.h"
#include "platform/kernel/types.h"

struct SECURITY_ATTRIBUTES;
struct STARTUPINFO;

struct PROCESS_INFORMATION {
    HANDLE hProcess;  // waitable; close it with CloseHandle
    HANDLE hThread;   // always null: threads of another process are not reachable
    DWORD dwProcessId;
    DWORD dwThreadId;  // the process id again (its first thread)
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts the program at the board path applicationName with the command line (null: empty).
// The arguments between them are those of the original call and must be null or 0. FALSE with
// the last error: 2 when the path names no program file (missing, a folder, not executable),
// 5 when it leads outside the station's file system, 87 for a NUL-free path that is empty or
// arguments this platform does not take, 8 when the host cannot start a process.
PLATFORM_API BOOL CreateProcess(LPCWSTR applicationName, LPCWSTR commandLine, SECURITY_ATTRIBUTES* processAttributes,
                                SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                                LPVOID environment, LPCWSTR currentDirectory, STARTUPINFO* startupInfo,
                                LPPROCESS_INFORMATION processInformation);

// STILL_ACTIVE while the process runs; its exit status once it has ended.
PLATFORM_API BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

namespace platform {

// The station's running processes (board::StationProcesses) whose program file has this name
// ("ZAVO.EXE" finds "\Windows\Zavo.exe"), compared without regard to case; a name with a folder
// is compared by its last component.
PLATFORM_API std::vector<board::StationProcess> StationProcessesNamed(const std::wstring& fileName);

}  // namespace platform
