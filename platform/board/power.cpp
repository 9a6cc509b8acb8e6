#include "platform/board/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/module.h"
#include "platform/files/root.h"
#include "platform/kernel/handles.h"
#include "platform/text/errors.h"

namespace {

std::string StartedPath() { return StatePath("started"); }

std::wstring ProgramPath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileName(nullptr, path, MAX_PATH);
    return path;
}

}  // namespace

DWORD SetSystemPowerState(LPCWSTR, DWORD state, DWORD) {
    if (state != POWER_STATE_RESET) return ERROR_NOT_SUPPORTED;
    board::Reset(L"Forced reset by " + ProgramPath());
    return ERROR_SUCCESS;
}

BOOL SignalStarted(DWORD sequence) {
    // One line per signal: pid, sequence number, program (host form of the board path).
    const std::string line = std::to_string(::getpid()) + " " + std::to_string(sequence) + " " +
                             BoardNameToHost(ProgramPath()) + "\n";
    const platform::UniqueFd fd(::open(StartedPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return FALSE;
    return ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

namespace board {

std::vector<StartedSignal> StartedSignals() {
    std::vector<StartedSignal> out;
    std::ifstream f(StartedPath());
    for (std::string line; std::getline(f, line);) {
        std::istringstream words(line);
        StartedSignal s;
        if (!(words >> s.pid >> s.sequence)) continue;
        std::string program;
        std::getline(words >> std::ws, program);
        s.program = HostNameToBoard(program);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace board
