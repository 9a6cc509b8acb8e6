// Shared by the device simulator tests: one exchange with a simulator through a station port.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "platform/files/handleio.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "testsupport/threads.h"

namespace simtest {

// Sends the bytes, then collects what comes back within ms of virtual time.
inline std::string Exchange(HANDLE port, const std::string& out, DWORD ms) {
    std::string in;
    HANDLE th = testsupport::Spawn([&] {
        DWORD n = 0;
        if (!out.empty()) WriteFile(port, out.data(), static_cast<DWORD>(out.size()), &n, nullptr);
        COMMTIMEOUTS t{0, 0, ms, 0, 0};
        SetCommTimeouts(port, &t);
        char buf[1024];
        if (ReadFile(port, buf, sizeof buf, &n, nullptr)) in.assign(buf, n);
    });
    EXPECT_TRUE(VirtualClock::RunFor(ms + 200));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(th, INFINITE));
    CloseHandle(th);
    return in;
}

}  // namespace simtest
