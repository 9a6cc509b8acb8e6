/*
 * Tests the simulated board through its register reads and writes, BoardConfig settings and
 * boardtest probes. It covers the CPLD version handshake and bus power, the watchdog clock counter
 * timed on the virtual clock, and UART, GPIO, LED and display registers. Writes to unmapped
 * addresses are expected to be logged, not stored. Other tests cover device power states, power
 * requirements counted per device name, the board record, three boot flash layouts, and tone,
 * output and serial-debug state. Config values set partway through a test change what later reads
 * in the same test report.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/board/board.h"
#include "platform/text/errors.h"
#include "platform/board/boardconfig.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/vclock.h"

namespace {

// The nibble protocol the board wrappers use to read the CPLD version.
int CpldVersion() {
    // Polls up to 100 times. Equal low nibbles mean no answer and give -1. Complementary nibbles,
    // such as extra 0x5 and version 0xA (XOR 0xF), mean a version is ready in bits 4 to 7 of a
    // fresh version read. Any other pair retries, and the loop running out also gives -1.
    for (int i = 0; i < 100; ++i) {
        const DWORD extra = board::ReadRegister32(board::kCpldExtraRegister) & 0xF;
        const DWORD version = board::ReadRegister32(board::kCpldVersionRegister) & 0xF;
        if (extra == version) return -1;
        if ((extra ^ version) == 0xF) return static_cast<int>((board::ReadRegister32(board::kCpldVersionRegister) >> 4) & 0xF);
    }
    return -1;
}

TEST(BoardRegisters, CpldVersionAndBusPower) {
    EXPECT_EQ(2, CpldVersion());
    // Bus power through the CPLD: the extra register's bit 0 reads "power off".
    board::WriteRegister32(board::kCpldVersionRegister, 1);
    EXPECT_TRUE(boardtest::I2CBusPowered());
    EXPECT_EQ(0u, board::ReadRegister32(board::kCpldExtraRegister) & 0x01);
    EXPECT_EQ(2, CpldVersion());
    // Writing 1 to the extra register switches power off; bit 0 reads 1 through an 8-bit read as
    // well.
    board::WriteRegister32(board::kCpldExtraRegister, 1);
    EXPECT_FALSE(boardtest::I2CBusPowered());
    EXPECT_EQ(1u, board::ReadRegister8(board::kCpldExtraRegister) & 0x01);
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"I2CDataLow", 1));
    // The I2CDataLow fault shows up as bit 7 of the extra register.
    EXPECT_EQ(0x80u, board::ReadRegister8(board::kCpldExtraRegister) & 0x80);
    ASSERT_TRUE(BoardConfig::SetInt(L"Board", L"CPLD", 7));
    EXPECT_EQ(7, CpldVersion());
    // With -1 configured the handshake never yields a version, so CpldVersion returns -1.
    ASSERT_TRUE(BoardConfig::SetInt(L"Board", L"CPLD", -1));
    EXPECT_EQ(-1, CpldVersion());
}

TEST(BoardRegisters, WatchdogClockCounterStepsOnTheVirtualClock) {
    ASSERT_TRUE(VirtualClock::Select());
    // Two periods are timed in turn, each configured before its measurement.
    for (int period : {500, 502}) {
        ASSERT_TRUE(BoardConfig::SetInt(L"Board", L"WatchdogClockMs", period));
        // Find a change, then time the next one.
        const BYTE first = board::ReadRegister8(board::kWatchdogClockRegister);
        int steps = 0;
        while (board::ReadRegister8(board::kWatchdogClockRegister) == first && steps < 1000) {
            VirtualClock::Advance(1);
            ++steps;
        }
        const BYTE second = board::ReadRegister8(board::kWatchdogClockRegister);
        ASSERT_NE(first, second);
        int interval = 0;
        while (board::ReadRegister8(board::kWatchdogClockRegister) == second && interval < 1000) {
            VirtualClock::Advance(1);
            ++interval;
        }
        EXPECT_EQ(period, interval);
    }
}

TEST(BoardRegisters, UartGpioLedDisplayAndStrayAddresses) {
    // UARTs sit 0x100000 apart with COM2 at the base, so COM9 is seven steps up; writing COM9's
    // scratch register leaves COM2's untouched.
    board::WriteRegister8(board::kUartBase + 0x1C, 0xA1);  // COM2's scratch register
    EXPECT_EQ(0xA1, board::ReadRegister8(board::kUartBase + 0x1C));
    board::WriteRegister8(board::kUartBase + 7 * 0x100000 + 0x1C, 0x5A);  // COM9
    EXPECT_EQ(0x5A, board::ReadRegister8(board::kUartBase + 7 * 0x100000 + 0x1C));
    EXPECT_EQ(0xA1, board::ReadRegister8(board::kUartBase + 0x1C));

    // Port B is 0x100 above the GPIO base; a 16-bit read at the same address returns the low half,
    // 0x1234.
    board::WriteRegister32(board::kGpioBase + 0x100 + 0x1C, 0x1234);  // port B output
    EXPECT_EQ(0x1234u, board::ReadRegister32(board::kGpioBase + 0x100 + 0x1C));
    EXPECT_EQ(0x1234u, board::ReadRegister16(board::kGpioBase + 0x100 + 0x1C));

    EXPECT_FALSE(boardtest::ErrorLed());
    // Bit 0x20 is set through the on register and cleared through the off register. The repeated
    // on still counts, so three writes are recorded.
    board::WriteRegister32(board::kErrorLedOnRegister, 0x20);
    EXPECT_TRUE(boardtest::ErrorLed());
    board::WriteRegister32(board::kErrorLedOnRegister, 0x20);
    board::WriteRegister32(board::kErrorLedOffRegister, 0x20);
    EXPECT_FALSE(boardtest::ErrorLed());
    EXPECT_EQ(3u, boardtest::ErrorLedWrites());

    board::WriteRegister8(board::kDisplayBufferAddress + 1, 0x81);
    EXPECT_EQ(0x81, board::DisplayBuffer()[1]);
    // Byte 0 is still zero and byte 1 holds 0x81, so the 16-bit read combines them little-endian
    // as 0x8100.
    EXPECT_EQ(0x8100u, board::ReadRegister16(board::kDisplayBufferAddress));

    // An unmapped address reads 0 and keeps nothing written to it. Each write is logged in order
    // with its address, value and width, so the 32-bit and 8-bit writes give two entries.
    EXPECT_EQ(0u, board::ReadRegister32(0x12345678));
    board::WriteRegister32(0x12345678, 42);
    board::WriteRegister8(0x12345679, 7);
    EXPECT_EQ(0u, board::ReadRegister32(0x12345678));
    const auto stray = boardtest::StrayWrites();
    ASSERT_EQ(2u, stray.size());
    EXPECT_EQ(0x12345678u, stray[0].address);
    EXPECT_EQ(42u, stray[0].value);
    EXPECT_EQ(32, stray[0].width);
    EXPECT_EQ(8, stray[1].width);
}

TEST(BoardPower, DevicesStatesAndEthernetReadBack) {
    DWORD s = 99;
    // Device bit 4 drives the ethernet power bit: state 4 clears it and state 0 sets it. State 1
    // sets it only while the cable is connected, so the bit drops once CableConnected is 0.
    ASSERT_TRUE(board::SetDevicePower(4, 4));
    EXPECT_EQ(0u, board::ReadRegister32(board::kEthernetPowerRegister) & board::kEthernetPowerBit);
    ASSERT_TRUE(board::SetDevicePower(4, 0));
    EXPECT_EQ(board::kEthernetPowerBit, board::ReadRegister32(board::kEthernetPowerRegister) & board::kEthernetPowerBit);
    ASSERT_TRUE(board::SetDevicePower(4, 1));  // on while the cable is connected
    EXPECT_EQ(board::kEthernetPowerBit, board::ReadRegister32(board::kEthernetPowerRegister) & board::kEthernetPowerBit);
    ASSERT_TRUE(BoardConfig::SetInt(L"Board", L"CableConnected", 0));
    EXPECT_EQ(0u, board::ReadRegister32(board::kEthernetPowerRegister) & board::kEthernetPowerBit);

    // 32 << 2 is 128, the COM3 device bit; the name lookup ignores case.
    ASSERT_TRUE(board::SetDevicePower(32 << 2, 4));  // COM3
    ASSERT_TRUE(board::GetDevicePowerByName(L"COM3:", s));
    EXPECT_EQ(4u, s);
    ASSERT_TRUE(board::GetDevicePowerByName(L"com1:", s));
    EXPECT_EQ(0u, s);  // a new board's devices are on
    ASSERT_TRUE(board::SetDevicePower(8, 3));
    ASSERT_TRUE(board::GetDevicePowerByName(L"led1:", s));
    EXPECT_EQ(3u, s);
    // An unknown name fails the lookup.
    EXPECT_FALSE(board::GetDevicePowerByName(L"com10:", s));
    // Device 2 accepts state 255 but refuses state 5 below.
    ASSERT_TRUE(board::SetDevicePower(2, 255));
    ASSERT_TRUE(board::GetDevicePower(2, s));
    EXPECT_EQ(255u, s);

    // Mask 3 has two bits set and is refused; bit 14 names no device.
    EXPECT_FALSE(board::SetDevicePower(3, 0));      // two devices at once
    EXPECT_FALSE(board::SetDevicePower(1 << 14, 0));  // no such device
    EXPECT_FALSE(board::SetDevicePower(2, 5));
    // A Faults entry keyed by the device bit makes that device's power change fail, while device 1
    // is still accepted.
    ASSERT_TRUE(BoardConfig::SetInt(L"Faults", L"16", 0));
    EXPECT_FALSE(board::SetDevicePower(16, 0));
    EXPECT_TRUE(board::SetDevicePower(1, 4));
}

TEST(BoardPower, RequirementsAreCountedByDeviceName) {
    const ULONG flags = board::POWER_NAME | board::POWER_FORCE;
    // Counts are taken relative to the starting value, since earlier requirements on COM4 may
    // still be held.
    const int before = board::PowerRequirementCount(L"COM4:");
    // Each handle adds one to the count for its name regardless of case, and each release takes
    // one away.
    HANDLE a = board::SetPowerRequirement(L"COM4:", board::PwrDeviceD0, flags, nullptr, 0);
    HANDLE b = board::SetPowerRequirement(L"com4:", board::PwrDeviceD0, flags, nullptr, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(board::PowerRequirementCount(L"COM4:"), before + 2);
    EXPECT_EQ(board::ReleasePowerRequirement(a), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(board::PowerRequirementCount(L"COM4:"), before + 1);
    EXPECT_EQ(board::ReleasePowerRequirement(b), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(board::PowerRequirementCount(L"COM4:"), before);

    // Refused: an unknown device, state 5, and flags without POWER_NAME; releasing null is an
    // invalid parameter.
    EXPECT_EQ(board::SetPowerRequirement(L"COM10:", 0, flags, nullptr, 0), nullptr);
    EXPECT_EQ(board::SetPowerRequirement(L"COM4:", 5, flags, nullptr, 0), nullptr);
    EXPECT_EQ(board::SetPowerRequirement(L"COM4:", 0, board::POWER_FORCE, nullptr, 0), nullptr);
    EXPECT_EQ(board::ReleasePowerRequirement(nullptr), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(board::PowerRequirementCount(L"nothing"), 0);
}

TEST(BoardRecord, TypeSerialAndFailure) {
    BYTE rec[board::kBoardRecordSize];
    // Byte 4 holds the board type and bytes 5 to 20 hold the serial, padded with zeros to 16
    // bytes.
    ASSERT_TRUE(board::ReadBoardRecord(rec));
    EXPECT_EQ(3, rec[4]);
    EXPECT_EQ(0, std::memcmp(rec + 5, "ZS000001\0\0\0\0\0\0\0\0", 16));
    ASSERT_TRUE(BoardConfig::Set(L"Board", L"Serial", L"ABCDEFGHIJKLMNOPQRS"));
    ASSERT_TRUE(BoardConfig::SetInt(L"Board", L"Type", 5));
    ASSERT_TRUE(board::ReadBoardRecord(rec));
    EXPECT_EQ(5, rec[4]);
    // A 19-character serial is cut to 16, and byte 21 after the field stays zero.
    EXPECT_EQ(0, std::memcmp(rec + 5, "ABCDEFGHIJKLMNOP", 16));  // 16 characters at most
    EXPECT_EQ(0, rec[21]);
    // RecordFails makes the next read report failure.
    ASSERT_TRUE(BoardConfig::SetInt(L"Board", L"RecordFails", 1));
    EXPECT_FALSE(board::ReadBoardRecord(rec));

    EXPECT_EQ(L"6.31.3", board::KernelVersion());
    DWORD major = 0, minor = 9;
    board::OsVersion(major, minor);
    EXPECT_EQ(5u, major);
    EXPECT_EQ(0u, minor);
    board::MEMORYSTATUS ms{};
    board::GlobalMemoryStatus(&ms);
    // 67108864 is 64 MiB of total memory; available memory never exceeds it.
    EXPECT_EQ(67108864u, ms.dwTotalPhys);
    EXPECT_LE(ms.dwAvailPhys, ms.dwTotalPhys);
}

TEST(BoardFlash, ThreeLayouts) {
    // Each read must succeed and returns exactly n bytes; text() cuts at the first zero.
    auto read = [](DWORD address, DWORD n) {
        std::string s(n, '\0');
        EXPECT_TRUE(board::ReadBootFlash(address, s.data(), n));
        return s;
    };
    auto text = [](const std::string& s) { return s.substr(0, s.find('\0')); };
    ASSERT_TRUE(BoardConfig::Set(L"Board", L"Monitor", L"Monitor 1.07 for a very long board name"));
    ASSERT_TRUE(BoardConfig::Set(L"Board", L"Loader", L"Loader 2.2"));
    // Default layout: "VERSION" and its zero at 0x80100054, then 64-byte monitor and loader fields
    // at 0x80100060 and 0x801000A0 (0x40 apart).
    EXPECT_EQ(std::string("VERSION\0", 8), read(0x80100054, 8));
    EXPECT_EQ("Monitor 1.07 for a very long board name", text(read(0x80100060, 64)));
    EXPECT_EQ("Loader 2.2", text(read(0x801000A0, 64)));

    // SHORT drops the VERSION tag and uses 24-byte fields at 0x80100020 and 0x80100038, cutting
    // the monitor text to 23 characters plus its zero.
    ASSERT_TRUE(BoardConfig::Set(L"Board", L"BootFlash", L"SHORT"));
    EXPECT_NE(std::string("VERSION\0", 8), read(0x80100054, 8));
    EXPECT_EQ("Monitor 1.07 for a very", text(read(0x80100020, 24)));  // 23 characters and its zero
    EXPECT_EQ("Loader 2.2", text(read(0x80100038, 24)));

    ASSERT_TRUE(BoardConfig::Set(L"Board", L"BootFlash", L"ERASED"));
    // An erased flash reads as all 0xFF bytes.
    EXPECT_EQ(std::string(24, '\xFF'), read(0x80100020, 24));
}

TEST(BoardOutputs, ToneOutputsAndSerialDebug) {
    // The last tone wins, so Tone(0) leaves 0, and both calls are counted.
    board::Tone(2000);
    board::Tone(0);
    EXPECT_EQ(0u, boardtest::LastTone());
    EXPECT_EQ(2u, boardtest::ToneCalls());
    // The first argument sets output bits and the second clears them: bit 24 goes on and off
    // again, leaving only bit 0.
    board::SetOutputs(1u << 24, 0);
    board::SetOutputs(1, 0);
    board::SetOutputs(0, 1u << 24);
    EXPECT_EQ(1u, boardtest::Outputs());
    EXPECT_FALSE(board::SerialDebug());
    board::SetSerialDebug(true);
    EXPECT_TRUE(board::SerialDebug());
}

}  // namespace
