#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/services/report.h"
#include "platform/files/handleio.h"
#include "platform/files/registry.h"
#include "platform/kernel/sync.h"
#include "testsupport/process.h"

extern "C" int ExitProbeLinked();

namespace {

// The probe library's global object is made while the library loads, before the platform's
// state; its destructor uses that state at exit (base/tests/probe/exit_probe.cpp).
TEST(ExitWork, LibraryGlobalsUseThePlatformWhileTheyAreDestroyed) {
    ASSERT_EQ(1, ExitProbeLinked());
    testsupport::Channel verdict;
    const pid_t child = testsupport::Fork([&] {
        // The platform's state is made now, after the probe's global object.
        HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        WaitForSingleObject(ev, 1);
        CloseHandle(ev);
        HKEY key = nullptr;
        RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Software", 0, 0, &key);
        if (key) RegCloseKey(key);
        Report.Status(L"Before exit");
        HANDLE port = CreateFile(L"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (port != INVALID_HANDLE_VALUE) CloseHandle(port);
        ::setenv("ZAVO_EXIT_PROBE_FD", std::to_string(verdict.fd[1]).c_str(), 1);
        std::exit(0);  // a normal exit: every library's globals are destroyed
        return 0;
    });
    EXPECT_EQ('k', verdict.Receive());
    EXPECT_EQ(0, testsupport::Reap(child));
}

}  // namespace
