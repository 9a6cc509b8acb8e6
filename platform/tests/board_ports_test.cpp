/*
 * Tests the board's I2C port and one serial port's UART extras against simulated hardware. The I2C
 * tests pick the bus through the bus factory. With no bus, writes are NAKed and reads wait out
 * their timeout on the virtual clock. With EchoBus, written frames are recorded and the reply it
 * pushes into the port's sink can be read back. The tests also check injected result codes, an
 * oversized frame, and a close that wakes a read with no time limit. The serial test maps COM2 to
 * a simulated port and checks UART mode, wake reset and loopback through the modem control
 * register.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/board/board.h"
#include "platform/board/boardtest.h"
#include "platform/serial/serial.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "serial_helpers.h"

namespace {

// A bus that answers every frame with its header echoed back as a reply (opcode | 0x40).
class EchoBus : public board::I2CBus {
public:
    // The port hands over its sink here; Write delivers replies only once a sink has been
    // attached.
    void Attach(board::I2CSink* s) override {
        std::lock_guard<std::mutex> g(mu);
        sink = s;
    }
    // Every power change is appended, so a test can compare the whole on/off sequence.
    void Power(bool on) override {
        std::lock_guard<std::mutex> g(mu);
        powerChanges.push_back(on);
    }
    // Copies the frame, then builds a six-byte reply from it: 2, frame[1], 0, 0, frame[4] | 0x40,
    // frame[0]. For kTest that gives {2, 25, 0, 0, 0x40, 254}. The reply is delivered
    // synchronously while the lock is held.
    DWORD Write(const BYTE* frame, size_t length) override {
        std::lock_guard<std::mutex> g(mu);
        frames.emplace_back(frame, frame + length);
        BYTE reply[6] = {2, frame[1], 0, 0, static_cast<BYTE>(frame[4] | 0x40), frame[0]};
        if (sink) sink->Deliver(reply, sizeof reply);
        return 0;
    }
    // A fixed value, which GetI2CBusState is expected to pass straight through.
    DWORD BusState() override { return 7; }

    // Guards sink, powerChanges and frames; tests lock it before inspecting them.
    std::mutex mu;
    board::I2CSink* sink = nullptr;
    std::vector<bool> powerChanges;
    std::vector<std::vector<BYTE>> frames;
};

// EchoBus copies bytes 0 and 4 of this frame into reply bytes 5 and 4, so the echoed reply is
// expected to carry 254 and 0x40.
const BYTE kTest[] = {254, 25, 0, 0, 0, 2, 0, 0, 0, 0};  // TEST to 254, no data

TEST(BoardI2C, WithoutABusNothingAnswers) {
    // The virtual clock lets the 100 ms read timeout below be checked to the millisecond.
    ASSERT_TRUE(VirtualClock::Select());
    board::SetI2CBusFactory(nullptr);  // the simulated modules unplugged
    HANDLE h = board::OpenI2C(4, 2);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(board::SetI2CPower(h, TRUE));
    EXPECT_EQ(board::I2C_RESULT_NAK, board::WriteI2CMessage(h, kTest));
    ASSERT_TRUE(board::SetI2CReadTimeout(h, 100));
    const int64_t start = board::TicksSinceBoot();
    std::atomic<DWORD> result{99};
    // The worker takes ownership of the heap pair through unique_ptr, so the pair is freed once
    // the read returns.
    HANDLE t = StartWorkerThread([](LPVOID p) -> DWORD {
        std::unique_ptr<std::pair<HANDLE, std::atomic<DWORD>*>> args(static_cast<std::pair<HANDLE, std::atomic<DWORD>*>*>(p));
        BYTE b[256];
        args->second->store(board::ReadI2CMessage(args->first, b, sizeof b));
        return 0;
    }, new std::pair<HANDLE, std::atomic<DWORD>*>(h, &result));
    // At 99 ms the read is still blocked and result keeps its 99 placeholder; one more millisecond
    // ends it with a timeout after exactly 100 ticks.
    ASSERT_TRUE(VirtualClock::RunFor(99));
    EXPECT_EQ(99u, result.load());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 0));
    EXPECT_EQ(board::I2C_RESULT_TIMEOUT, result.load());
    EXPECT_EQ(start + 100, board::TicksSinceBoot());
    CloseHandle(t);
    CloseHandle(h);
}

TEST(BoardI2C, FramesReachTheBusAndRepliesComeBack) {
    auto bus = std::make_shared<EchoBus>();
    // The factory hands out the shared EchoBus, so the test can still inspect what the port did
    // with it.
    board::SetI2CBusFactory([bus] { return bus; });
    HANDLE h = board::OpenI2C(4, 2);
    ASSERT_TRUE(board::SetI2CPower(h, FALSE));
    // The later check finds only one recorded frame, so this unpowered write never reached the
    // bus.
    EXPECT_EQ(board::I2C_RESULT_NAK, board::WriteI2CMessage(h, kTest));  // no power, no answer
    ASSERT_TRUE(board::SetI2CPower(h, TRUE));
    EXPECT_TRUE(boardtest::I2CBusPowered());
    ASSERT_TRUE(board::SetI2CWriteTimeout(h, 2000));
    ASSERT_EQ(board::I2C_RESULT_OK, board::WriteI2CMessage(h, kTest));
    {
        std::lock_guard<std::mutex> g(bus->mu);
        ASSERT_EQ(1u, bus->frames.size());
        EXPECT_EQ(std::vector<BYTE>(kTest, kTest + sizeof kTest), bus->frames[0]);
        // Two off changes are expected before the on, although the test switches power off only
        // once.
        EXPECT_EQ((std::vector<bool>{false, false, true}), bus->powerChanges);
    }
    BYTE buf[256] = {};
    // With a zero timeout, the first read returns the reply already delivered during Write; the
    // second finds nothing and times out at once.
    ASSERT_TRUE(board::SetI2CReadTimeout(h, 0));
    ASSERT_EQ(board::I2C_RESULT_OK, board::ReadI2CMessage(h, buf, sizeof buf));
    EXPECT_EQ(0x40, buf[4]);
    EXPECT_EQ(254, buf[5]);
    EXPECT_EQ(board::I2C_RESULT_TIMEOUT, board::ReadI2CMessage(h, buf, sizeof buf));
    EXPECT_EQ(7u, board::GetI2CBusState(h));

    // An injected code comes back once.
    boardtest::InjectI2CResult(true, 3);
    EXPECT_EQ(3u, board::WriteI2CMessage(h, kTest));
    EXPECT_EQ(board::I2C_RESULT_OK, board::WriteI2CMessage(h, kTest));
    boardtest::InjectI2CResult(false, 6);
    EXPECT_EQ(6u, board::ReadI2CMessage(h, buf, sizeof buf));
    EXPECT_EQ(board::I2C_RESULT_OK, board::ReadI2CMessage(h, buf, sizeof buf));

    // A frame that claims more than a message holds is refused unread.
    const BYTE bad[6] = {4, 25, 251, 0, 0, 2};
    EXPECT_EQ(board::I2C_RESULT_BUSERROR, board::WriteI2CMessage(h, bad));
    CloseHandle(h);
    // A write on a handle that has been closed reports a bus error.
    EXPECT_EQ(board::I2C_RESULT_BUSERROR, board::WriteI2CMessage(h, kTest));
    // Clears the factory so later tests run without a bus.
    board::SetI2CBusFactory(nullptr);
}

TEST(BoardI2C, CloseEndsAReadWithoutLimit) {
    HANDLE h = board::OpenI2C(4, 2);
    ASSERT_TRUE(board::SetI2CReadTimeout(h, INFINITE));
    std::atomic<DWORD> result{99};
    std::atomic<int64_t> endedNs{0};
    // No virtual clock is selected here, so the elapsed time is measured with the real steady
    // clock.
    std::thread reader([&] {
        BYTE b[256];
        result = board::ReadI2CMessage(h, b, sizeof b);
        endedNs = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    // Let the reader block; a closed port must wake it whenever it got there.
    for (int i = 0; i < 100 && result.load() == 99; ++i) std::this_thread::yield();
    const int64_t closedNs = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_TRUE(CloseHandle(h));
    reader.join();
    EXPECT_EQ(board::I2C_RESULT_BUSERROR, result.load());
    // The reader must finish within one second (10^9 ns) of the close.
    EXPECT_LT(endedNs.load() - closedNs, 1000000000);  // well within a second
}

TEST(BoardSerial, UartModeWakeResetAndInternalLoopback) {
    ASSERT_TRUE(VirtualClock::Select());
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:nobody2"));
    HANDLE h = OpenPort(L"COM2:");
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    ASSERT_TRUE(Configure(h, 9600));
    ASSERT_TRUE(Timeouts(h, kAllOnes, 0, 0));
    // SetUartMode returns 1 and the mode reads back both through the port and from the simulator's
    // slot for COM2.
    EXPECT_EQ(1, board::SetUartMode(h, 4));
    EXPECT_EQ(4, CommGetUartMode(h));
    EXPECT_EQ(4, boardtest::UartMode(2));
    EXPECT_EQ(1, board::ResetWake(h));
    EXPECT_EQ(1u, boardtest::WakeResets(2));

    // The modem control register's loopback bit, set inside its bracket, echoes the port.
    const DWORD mcr = board::kUartBase + 0x10;
    ASSERT_TRUE(board::BeginUartChange(h));
    board::WriteRegister8(mcr, board::ReadRegister8(mcr) | 0x10);
    ASSERT_TRUE(board::EndUartChange(h));
    EXPECT_EQ(1u, boardtest::UartChangeBrackets());
    EXPECT_TRUE(boardtest::InternalLoopback(2));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "Test string.", 12, &n, nullptr));
    // Gives the looped-back bytes virtual time to arrive before the read.
    ASSERT_TRUE(VirtualClock::RunFor(50));
    char buf[32] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ("Test string.", std::string(buf, got));
    // Clearing the register turns loopback off even without a bracket.
    board::WriteRegister8(mcr, 0);
    EXPECT_FALSE(boardtest::InternalLoopback(2));
    CloseHandle(h);
}

}  // namespace
