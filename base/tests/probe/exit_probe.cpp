// A library whose global object, while it is destroyed at process exit, waits, uses the registry,
// writes the report log and a serial port: the platform's state must outlive it. Inert unless
// ZAVO_EXIT_PROBE_FD names the descriptor that receives its verdict ('k', or the first call that
// failed).
#include <unistd.h>

#include <cstdlib>

#include "base/services/report.h"
#include "platform/files/handleio.h"
#include "platform/files/registry.h"
#include "platform/kernel/sync.h"
#include "platform/text/errors.h"

namespace {

char Verdict() {
    HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    if (!ev || WaitForSingleObject(ev, 20) != WAIT_TIMEOUT) return 'w';
    CloseHandle(ev);

    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"Software\\ExitProbe", 0, nullptr, 0, 0, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 'r';
    const DWORD value = 7;
    DWORD back = 0, size = sizeof back;
    const bool stored = RegSetValueEx(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
                            ERROR_SUCCESS &&
                        RegQueryValueEx(key, L"Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&back), &size) ==
                            ERROR_SUCCESS &&
                        back == 7;
    RegCloseKey(key);
    if (!stored) return 'r';

    Report.Warning(L"Exit probe at process exit");

    HANDLE port = CreateFile(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) return 'p';
    DWORD written = 0;
    const bool sent = WriteFile(port, "exit", 4, &written, nullptr) && written == 4;
    CloseHandle(port);
    return sent ? 'k' : 'p';
}

struct ExitProbe {
    ~ExitProbe() {
        const char* fd = std::getenv("ZAVO_EXIT_PROBE_FD");
        if (!fd) return;
        const char v = Verdict();
        (void)!::write(std::atoi(fd), &v, 1);
    }
} g_exitProbe;

}  // namespace

// For the test that links the probe: one call makes sure it is loaded.
extern "C" __attribute__((visibility("default"))) int ExitProbeLinked() { return 1; }
