/*
 * Appends debug text to debug.log in the state folder and can copy it to standard error. Both
 * entry points convert the text to UTF-8 with BoardNameToHost (the narrow one goes through
 * AnsiToWide first) and pass it to Output, which opens the log with O_APPEND for each call and
 * writes the text in one go.
 */
#include "platform/files/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/handles.h"
#include "platform/files/boardpath.h"
#include "platform/files/root.h"
#include "platform/text/strings.h"

namespace {

// -1: as the environment says; 0 or 1: set by the process.
std::atomic<int> g_stderr{-1};

bool ToStderr() {
    const int s = g_stderr.load();
    if (s >= 0) return s != 0;
    // Read on every call until SetDebugToStderr fixes it; any value other than empty or "0" turns
    // it on.
    const char* e = std::getenv("ZAVO_DEBUG_STDERR");
    return e && *e && std::strcmp(e, "0") != 0;
}

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // EINTR is retried; any other error or a zero-length write drops the rest without a
        // report.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void Output(const std::string& text) {
    if (text.empty()) return;
    // One append per call, so lines of several threads and processes never interleave.
    const platform::UniqueFd fd(::open(DebugLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // A log that cannot be opened does not stop the copy to standard error.
    if (fd) WriteAll(fd.get(), text);
    if (ToStderr()) WriteAll(STDERR_FILENO, text);
}

}  // namespace

std::string DebugLogPath() { return StationStateDir() + "/debug.log"; }

void OutputDebugString(LPCTSTR text) {
    if (text) Output(BoardNameToHost(text));
}

void OutputDebugStringA(const char* text) {
    if (text) Output(BoardNameToHost(AnsiToWide(text, std::strlen(text))));
}

// From here on the environment is no longer consulted in this process.
void SetDebugToStderr(bool on) { g_stderr = on ? 1 : 0; }
