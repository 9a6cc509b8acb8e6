/*
 * Stands in for the operating system's power-state and start-up calls. A reset or an unnamed
 * power-off goes to the board, while other states and each start-up signal are appended as one
 * line to a file under the station's state folder. RequestedPowerStates and StartedSignals read
 * those files back, oldest line first. Each record opens its file in append mode and writes its
 * line in a single call.
 */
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
#include "platform/text/strings.h"

namespace {

std::string StartedPath() { return StatePath("started"); }
std::string PowerStatesPath() { return StatePath("powerstates"); }

std::wstring ProgramPath() {
    wchar_t path[MAX_PATH] = {};
    // The buffer is zeroed first, so a failed call yields an empty path.
    GetModuleFileName(nullptr, path, MAX_PATH);
    return path;
}

}  // namespace

DWORD SetSystemPowerState(LPCWSTR stateName, DWORD state, DWORD) {
    if (state == POWER_STATE_RESET) {
        board::Reset(L"Forced reset by " + ProgramPath());
        return ERROR_SUCCESS;
    }
    // A power-off that carries a name does not power off; it falls through and is recorded by that
    // name.
    if (state == POWER_STATE_OFF && !(stateName && *stateName)) {
        board::PowerOff(L"Power off by " + ProgramPath());
        return ERROR_SUCCESS;
    }
    // Other states change nothing here: they are recorded, by name or by their flags.
    std::wstring what;
    // A name wins over the flags, so a name passed with POWER_STATE_ON is recorded as the name.
    if (stateName && *stateName) {
        what = stateName;
    } else if (state == POWER_STATE_ON) {
        what = L"ON";
    } else if (state == POWER_STATE_IDLE) {
        what = L"IDLE";
    } else {
        return ERROR_NOT_SUPPORTED;
    }
    std::string line = WideToAnsi(what);
    // Line breaks become blanks so that one request stays one line for RequestedPowerStates, which
    // reads the file line by line.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += "\n";
    const platform::UniqueFd fd(::open(PowerStatesPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!fd) return ERROR_ACCESS_DENIED;
    // A short write counts as a failure and is reported as ERROR_ACCESS_DENIED, like a failed
    // open.
    return ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? ERROR_SUCCESS
                                                                                            : ERROR_ACCESS_DENIED;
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

std::vector<std::wstring> RequestedPowerStates() {
    std::vector<std::wstring> out;
    std::ifstream f(PowerStatesPath());
    // A missing file gives an empty list.
    for (std::string line; std::getline(f, line);) out.push_back(AnsiToWide(line));
    return out;
}

std::vector<StartedSignal> StartedSignals() {
    std::vector<StartedSignal> out;
    std::ifstream f(StartedPath());
    for (std::string line; std::getline(f, line);) {
        std::istringstream words(line);
        StartedSignal s;
        // Lines that do not start with a pid and a sequence are skipped. The rest of the line,
        // after its leading blanks, is the host path, which may hold blanks: "12 3 x y" gives pid
        // 12, sequence 3 and the program mapped from "x y".
        if (!(words >> s.pid >> s.sequence)) continue;
        std::string program;
        std::getline(words >> std::ws, program);
        s.program = HostNameToBoard(program);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace board
