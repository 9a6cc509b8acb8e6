/*
 * Drives the base library's calls on the virtual clock and checks what reaches the board layer
 * through the boardtest hooks, so time moves only inside RunFor. The watchdog test collects each
 * reset the board reports into a vector that the hook appends to under a mutex. The clock test
 * reads the clocks, RTC, board record, registers, bytes, words, boot flash and kernel version, and
 * checks the outputs and the error LED that boardtest records. The I2C test empties the module
 * configuration first, so every read and write meets an empty bus.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/services/norvoapi.h"
#include "platform/board/boardconfig.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"

namespace {

// What the base library's callers do through the board library, call by call.
TEST(NorvoApi, WatchdogCallsWithTheCallersArguments) {
    ASSERT_TRUE(VirtualClock::Select());
    std::mutex mu;
    std::vector<std::wstring> resets;
    boardtest::SetResetHook([&](const std::wstring& r) {
        std::lock_guard<std::mutex> g(mu);
        resets.push_back(r);
    });
    // The watchdog is named "Shutdown" with a 60000 ms period, and the reset hook later sees that
    // name.
    HANDLE w = NORVOAPI::CreateWatchdog(L"Shutdown", 60000, 0, 2, 0, 0);
    ASSERT_NE(nullptr, w);
    EXPECT_TRUE(NORVOAPI::StartWatchdog(w, 0));
    HANDLE other = NORVOAPI::OpenWatchdog(L"Shutdown", 0);
    ASSERT_NE(nullptr, other);
    // 59999 ms is one short of the period, so nothing fires; kicking through the handle opened by
    // name restarts the count, which shows that both handles reach one watchdog.
    ASSERT_TRUE(VirtualClock::RunFor(59999));
    EXPECT_TRUE(NORVOAPI::KickWatchdog(other, 0));
    ASSERT_TRUE(VirtualClock::RunFor(59999));
    EXPECT_TRUE(NORVOAPI::StopWatchdog(w, 0));
    // After the stop, 120000 ms (two whole periods) pass without any reset.
    ASSERT_TRUE(VirtualClock::RunFor(120000));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_TRUE(resets.empty());
    }
    EXPECT_TRUE(NORVOAPI::StartWatchdog(w, 0));
    // Exactly one full period of 60000 ms after the restart gives one reset, and it carries the
    // watchdog's name.
    ASSERT_TRUE(VirtualClock::RunFor(60000));
    {
        std::lock_guard<std::mutex> g(mu);
        EXPECT_EQ((std::vector<std::wstring>{L"Shutdown"}), resets);
    }
    CloseHandle(w);
    CloseHandle(other);
    // Once both handles are closed, a start through the closed handle fails.
    EXPECT_FALSE(NORVOAPI::StartWatchdog(w, 0));
    // The hook captures this test's locals by reference, so it must be cleared before they go out
    // of scope.
    boardtest::ClearResetHook();
}

TEST(NorvoApi, ClocksRecordPowerRegistersAndFlash) {
    ASSERT_TRUE(VirtualClock::Select());
    int64_t ticks = 0, now = 0, cal = 0;
    ASSERT_TRUE(NORVOAPI::GetTicksSinceBoot(&ticks));
    ASSERT_TRUE(NORVOAPI::GetCurrentTime(&now));
    ASSERT_TRUE(NORVOAPI::GetCalibrationClock(&cal));
    // On the virtual clock the current time equals StationLocalMs, and the calibration clock
    // equals the current time.
    EXPECT_EQ(StationLocalMs(), now);
    EXPECT_EQ(now, cal);
    EXPECT_FALSE(NORVOAPI::GetCurrentTime(nullptr));
    SYSTEMTIME st{};
    ASSERT_TRUE(NORVOAPI::ReadRtc(&st));
    EXPECT_GE(st.wYear, 2020);

    BYTE rec[24];
    ASSERT_TRUE(NORVOAPI::GetBoardRecord(rec));
    EXPECT_EQ(3, rec[4]);
    EXPECT_EQ(0, std::memcmp(rec + 5, "ZS000001", 9));

    // The register bit follows the device power state: state 4 reads it clear and state 0 reads it
    // set.
    EXPECT_TRUE(NORVOAPI::SetDevicePower(4, 4));
    EXPECT_EQ(0u, NORVOAPI::ReadRegister(0x21C324) & 0x80000);
    EXPECT_TRUE(NORVOAPI::SetDevicePower(4, 0));
    EXPECT_EQ(0x80000u, NORVOAPI::ReadRegister(0x21C324) & 0x80000);
    // This write shows up as the error LED that boardtest records.
    EXPECT_TRUE(NORVOAPI::WriteRegister(0x14A00000, 0x20));
    EXPECT_TRUE(boardtest::ErrorLed());
    EXPECT_TRUE(NORVOAPI::WriteByte(0x1500001C, 0xA1));
    EXPECT_EQ(0xA1, NORVOAPI::ReadByte(0x1500001C));
    EXPECT_TRUE(NORVOAPI::WriteWord(0x21C000, 0xBEEF));
    EXPECT_EQ(0xBEEF, NORVOAPI::ReadWord(0x21C000));

    char tag[8];
    ASSERT_TRUE(NORVOAPI::ReadBootFlash(0x80100054, tag, 8));
    EXPECT_EQ(0, std::memcmp(tag, "VERSION", 8));

    wchar_t kernel[16];
    ASSERT_TRUE(NORVOAPI::GetKernelVersion(kernel, 16));
    EXPECT_STREQ(L"6.31.3", kernel);
    // Six characters cannot hold "6.31.3" plus its terminator (seven), so the call fails.
    EXPECT_FALSE(NORVOAPI::GetKernelVersion(kernel, 6));

    EXPECT_TRUE(NORVOAPI::Tone(1000));
    EXPECT_TRUE(NORVOAPI::SetOutputs(1u << 24, 0));
    EXPECT_EQ(1u << 24, boardtest::Outputs());
    EXPECT_TRUE(NORVOAPI::SetSerialDebugOutput(TRUE));
}

TEST(NorvoApi, I2CPortOpensAndTimesOut) {
    ASSERT_TRUE(VirtualClock::Select());
    // No modules on the bus.
    for (const wchar_t* kind : {L"Analog", L"Digital", L"Display"}) ASSERT_TRUE(BoardConfig::SetInt(L"Modules", kind, 0));
    HANDLE h = NORVOAPI::OpenI2C(4, 2);
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(NORVOAPI::SetI2CPower(h, TRUE));
    EXPECT_TRUE(NORVOAPI::SetI2CReadTimeout(h, 0));
    BYTE buf[256];
    // With a zero read timeout and no modules, the read answers 2 at once.
    EXPECT_EQ(2u, NORVOAPI::ReadI2CMessage(h, buf, sizeof buf));
    const BYTE frame[10] = {254, 25, 0, 0, 0, 2, 0, 0, 0, 0};
    EXPECT_TRUE(NORVOAPI::SetI2CWriteTimeout(h, 2000));
    // The frame is addressed to 254, where no module answers, so the write answers 1 and the bus
    // state afterwards reads 0.
    EXPECT_EQ(1u, NORVOAPI::WriteI2CMessage(h, frame));  // nobody at 254
    EXPECT_EQ(0u, NORVOAPI::GetI2CBusState(h));
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
