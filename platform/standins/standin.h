// What the two upgrade stand-ins share: their command line, their record of calls and their
// configuration. Each call is one line "<program> <command line>" appended to
// .station/upgrade-programs.log before the program waits (Launch.exe: once its backup is written). board.ini's section named after the
// program sets WaitMs (real milliseconds to wait before ending, default 0) and ExitCode (default
// 0); the station's named event "<program>Release" (Launch.exe: "LaunchRelease", OSUpdateApp.exe:
// "OSUpdateAppRelease") ends the wait early, so a test on the virtual clock decides when the
// program ends.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/board/boardconfig.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"
#include "platform/text/strings.h"

namespace standin {

inline constexpr const char* kRecord = "upgrade-programs.log";

// argv[1] as the launcher and CreateProcess pass it, or the arguments joined by blanks.
inline std::string CommandLine(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    return line;
}

inline void Record(const char* program, const std::string& commandLine) {
    const std::string line = std::string(program) + " " + commandLine + "\n";
    const int fd = ::open(StatePath(kRecord).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// Waits the configured time (or until released) and answers the configured exit code.
inline int WaitAndExit(const wchar_t* section, const wchar_t* releaseEvent) {
    const int64_t waitMs = BoardConfig::GetInt(section, L"WaitMs", 0);
    const int code = static_cast<int>(BoardConfig::GetInt(section, L"ExitCode", 0));
    if (waitMs > 0) {
        HANDLE release = CreateEvent(nullptr, TRUE, FALSE, releaseEvent);
        if (release) {
            WaitForSingleObject(release, static_cast<DWORD>(waitMs));
            CloseHandle(release);
        } else {
            Sleep(static_cast<DWORD>(waitMs));
        }
    }
    return code;
}

}  // namespace standin
