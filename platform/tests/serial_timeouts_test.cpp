// The read and write time-out record on a simulated line, on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial_helpers.h"
#include "sync_helpers.h"

namespace {

constexpr DWORD MAXD = 0xFFFFFFFFu;

sim::Nanos CharTime1200() {
    sim::LineSettings s;
    s.baud = 1200;
    return s.CharTime();
}

struct ReadCase {
    const char* name;
    DWORD ri, rm, rc;
    std::vector<std::pair<int, std::string>> arrivals;  // ms after the start, bytes
    int readAt;                                         // ms after the start
    DWORD n;
    DWORD expectCount;
    int expectMs;  // when the read returns, ms after the start
};

class SerialTimeouts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:COM2"));
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &dev));
        h = OpenPort(L"COM2:");
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        sim::Detach(&dev);
    }
    ScriptDevice dev;
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(SerialTimeouts, ReadTimeoutTable) {
    const ReadCase cases[] = {
        {"interval ends the read after the third byte", 50, 3, 500, {{0, "a"}, {10, "b"}, {20, "c"}}, 0, 10, 3, 70},
        {"nothing arrives: multiplier times n plus constant", 50, 3, 500, {}, 0, 10, 0, 530},
        {"all bytes arrive before any limit", 50, 3, 500, {{0, "a"}, {10, "b"}, {20, "c"}}, 0, 3, 3, 20},
        {"interval of all ones, zero totals: at once", MAXD, 0, 0, {{5, "late"}}, 0, 10, 0, 0},
        {"interval of all ones, zero totals: what is waiting", MAXD, 0, 0, {{0, "xy"}}, 5, 10, 2, 5},
        {"first-byte form: nothing within the constant", MAXD, MAXD, 200, {}, 0, 10, 0, 200},
        {"first-byte form: returns as the first byte arrives", MAXD, MAXD, 200, {{50, "ab"}}, 0, 10, 1, 50},
        {"first-byte form: bytes waiting return at once", MAXD, MAXD, 200, {{0, "ab"}}, 5, 10, 2, 5},
        {"all zeros: waits for every byte", 0, 0, 0, {{0, "a"}, {300, "b"}, {900, "c"}}, 0, 3, 3, 900},
        {"total constant only", 0, 0, 100, {{0, "a"}, {50, "b"}, {150, "c"}}, 0, 3, 2, 100},
        {"interval only: no limit before the first byte", 20, 0, 0, {{300, "a"}, {310, "b"}, {340, "c"}}, 0, 5, 2, 330},
        {"interval exactly met is no gap", 20, 0, 0, {{0, "a"}, {20, "b"}, {41, "c"}}, 0, 5, 2, 40},
        {"multiplier only", 0, 10, 0, {}, 0, 5, 0, 50},
        {"bytes waiting: the interval counts from the read's start", 50, 0, 0, {{0, "a"}}, 100, 5, 1, 150},
    };
    ASSERT_TRUE(Configure(h, 115200));
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        PurgeComm(h, PURGE_RXCLEAR);
        ASSERT_TRUE(Timeouts(h, c.ri, c.rm, c.rc));
        const sim::Nanos t0 = Now();
        for (auto& [ms, text] : c.arrivals) dev.SendAt(t0 + ms * kMs, text);
        DWORD got = 12345;
        sim::Nanos end = 0;
        BYTE buf[64] = {};
        BOOL ok = FALSE;
        HANDLE th = Spawn([&] {
            if (c.readAt) Sleep(c.readAt);
            ok = ReadFile(h, buf, c.n, &got, nullptr);
            end = Now();
            return DWORD(0);
        });
        ASSERT_TRUE(VirtualClock::RunFor(2000));
        ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
        CloseHandle(th);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, c.expectCount);
        EXPECT_EQ(end - t0, c.expectMs * kMs) << (end - t0) / 1e6 << " ms";
        std::string want;
        for (auto& a : c.arrivals) want += a.second;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), want.substr(0, got));
    }
}

TEST_F(SerialTimeouts, LineTimeAndFlush) {
    // 10 bytes at 1200 8N1 take 10 x 10 bits / 1200 = 83.3 ms before the flush returns, and
    // arrive at the far end one character time apart.
    ASSERT_TRUE(Configure(h, 1200));
    const sim::Nanos t0 = Now();
    sim::Nanos end = 0;
    BOOL ok = FALSE;
    DWORD written = 0;
    HANDLE th = Spawn([&] {
        ok = WriteFile(h, "0123456789", 10, &written, nullptr) && FlushFileBuffers(h);
        end = Now();
        return DWORD(0);
    });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_TRUE(ok);
    EXPECT_EQ(written, 10u);
    const sim::Nanos ch = CharTime1200();
    EXPECT_EQ(ch, 8333333);
    EXPECT_EQ(end - t0, 10 * ch);
    ASSERT_EQ(dev.ReceivedText(), "0123456789");
    std::lock_guard<std::recursive_mutex> g(dev.Lock());
    for (size_t i = 0; i < dev.received.size(); ++i) EXPECT_EQ(dev.received[i].t - t0, sim::Nanos(i + 1) * ch);
}

TEST_F(SerialTimeouts, WriteTotalTimeout) {
    // With CTS flow control and CTS low nothing leaves: the write gives up after
    // multiplier x n + constant, having filled the transmit FIFO only.
    ASSERT_TRUE(Configure(h, 1200, 8, NOPARITY, ONESTOPBIT, /*handshake=*/true));
    ASSERT_TRUE(Timeouts(h, 0, 0, 0, 3, 100));
    const sim::Nanos t0 = Now();
    sim::Nanos end = 0;
    DWORD written = 0;
    BOOL ok = FALSE;
    std::string data(100, 'x');
    HANDLE th = Spawn([&] {
        ok = WriteFile(h, data.data(), 100, &written, nullptr);
        end = Now();
        return DWORD(0);
    });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_TRUE(ok);  // a time-out is a short count, not a failure
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(end - t0, 400 * kMs);
    EXPECT_EQ(dev.ReceivedText(), "");
    COMSTAT st{};
    DWORD errs = 0;
    ASSERT_TRUE(ClearCommError(h, &errs, &st));
    EXPECT_TRUE(st.fCtsHold);
    EXPECT_EQ(st.cbOutQue, 16u);

    // CTS up: the 16 bytes leave, one character time each.
    dev.LinesAt(Now(), sim::kCts, 0);
    const sim::Nanos t1 = Now();
    th = Spawn([&] {
        ok = FlushFileBuffers(h);
        end = Now();
        return DWORD(0);
    });
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_TRUE(ok);
    EXPECT_EQ(dev.ReceivedText(), std::string(16, 'x'));
    EXPECT_EQ(end - t1, 16 * CharTime1200());
}

TEST_F(SerialTimeouts, WriteWaitsForTheFifo) {
    // A long write at 1200 baud returns when its last byte is in the 16-byte FIFO; the write
    // total bounds it: 3 ms per byte is too little at 8.3 ms per character.
    ASSERT_TRUE(Configure(h, 1200));
    ASSERT_TRUE(Timeouts(h, 0, 0, 0, 3, 100));
    const sim::Nanos ch = CharTime1200();
    const sim::Nanos t0 = Now();
    sim::Nanos end = 0;
    DWORD written = 0;
    std::string data(100, 'y');
    HANDLE th = Spawn([&] {
        WriteFile(h, data.data(), 100, &written, nullptr);
        end = Now();
        return DWORD(0);
    });
    ASSERT_TRUE(VirtualClock::RunFor(2000));
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    // At 400 ms, 400 / 8.33 = 48 characters have begun; 16 more wait in the FIFO.
    EXPECT_EQ(end - t0, 400 * kMs);
    EXPECT_EQ(written, DWORD(400 * kMs / ch + 1 + 16));

    // Enough time per byte: the write returns when the last byte enters the FIFO.
    ASSERT_TRUE(PurgeComm(h, PURGE_TXCLEAR));
    ASSERT_TRUE(Timeouts(h, 0, 0, 0, 10, 100));
    ASSERT_TRUE(VirtualClock::RunFor(100));
    const sim::Nanos t1 = Now();
    th = Spawn([&] {
        WriteFile(h, data.data(), 100, &written, nullptr);
        end = Now();
        return DWORD(0);
    });
    ASSERT_TRUE(VirtualClock::RunFor(2000));
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_EQ(written, 100u);
    EXPECT_EQ(end - t1, (100 - 16 - 1) * ch);
}

}  // namespace
