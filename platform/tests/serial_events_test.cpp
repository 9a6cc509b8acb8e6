// Line events and waits: the far end's line changes, breaks and errors reach WaitCommEvent;
// changing the mask or closing the port from another thread ends what waits.
#include <gtest/gtest.h>

#include "serial_helpers.h"
#include "sync_helpers.h"

namespace {

// Every test runs on the virtual clock. COM2: is mapped to a simulated line with a ScriptDevice as
// its far end, opened, and set to 9600 baud with DTR and RTS raised.
class SerialEvents : public ::testing::Test {
protected:
    // Select must come first so that opening, configuring and every script time share the virtual
    // clock.
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:COM2"));
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &dev));
        h = OpenPort(L"COM2:");
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        ASSERT_TRUE(Configure(h, 9600));
    }
    void TearDown() override {
        // Tests that close the port themselves set h to INVALID_HANDLE_VALUE so that it is not
        // closed twice.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        sim::Detach(&dev);
    }

    // Starts WaitCommEvent on a platform thread and lets it block.
    HANDLE StartWait(DWORD* mask, BOOL* ok, DWORD* err) {
        // Only the pointers are copied into the thread. The caller must keep their targets alive
        // until it has joined the returned handle.
        HANDLE th = Spawn([=, this] {
            *ok = WaitCommEvent(h, mask, nullptr);
            *err = GetLastError();
            return DWORD(0);
        });
        EXPECT_TRUE(VirtualClock::RunFor(1));  // returns once the waiter is blocked
        return th;
    }

    ScriptDevice dev;
    HANDLE h = INVALID_HANDLE_VALUE;
};

TEST_F(SerialEvents, FarEndLinesWakeTheWaitAndShowInTheStatus) {
    struct Row {
        unsigned line;
        DWORD event;
        DWORD status;
    } rows[] = {
        {sim::kCts, EV_CTS, MS_CTS_ON},
        {sim::kDsr, EV_DSR, MS_DSR_ON},
        {sim::kDcd, EV_RLSD, MS_RLSD_ON},
        {sim::kRi, EV_RING, MS_RING_ON},
    };
    // EV_RXCHAR is in the mask, but no byte is sent, so the returned mask must be the single line
    // event.
    ASSERT_TRUE(SetCommMask(h, EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_RXCHAR));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.event);
        for (bool on : {true, false}) {
            DWORD mask = 0, err = 0;
            BOOL ok = FALSE;
            sim::Nanos end = 0;
            const sim::Nanos t0 = Now();
            // Each pass uses its own waiter, which records Now() the moment WaitCommEvent returns.
            HANDLE th = Spawn([&] {
                ok = WaitCommEvent(h, &mask, nullptr);
                err = GetLastError();
                end = Now();
                return DWORD(0);
            });
            ASSERT_TRUE(VirtualClock::RunFor(1));
            // Raising and dropping are both line changes, so each half of the pass wakes the wait.
            dev.LinesAt(t0 + 7 * kMs, on ? r.line : 0, on ? 0 : r.line);
            ASSERT_TRUE(VirtualClock::RunFor(20));
            ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
            CloseHandle(th);
            EXPECT_TRUE(ok) << err;
            EXPECT_EQ(mask, r.event);
            // The wake time is the scripted line time, not the end of RunFor(20).
            EXPECT_EQ(end - t0, 7 * kMs);
            DWORD status = 0;
            ASSERT_TRUE(GetCommModemStatus(h, &status));
            EXPECT_EQ(status, on ? r.status : 0u);
        }
    }
}

// Events that occur with no wait pending are collected: DSR at once and a character 5 ms later are
// both reported by the later wait.
TEST_F(SerialEvents, EventsBeforeTheWaitAreKeptUntilTheMaskChanges) {
    ASSERT_TRUE(SetCommMask(h, EV_DSR | EV_RXCHAR));
    dev.LinesAt(Now(), sim::kDsr, 0);
    dev.SendAt(Now() + 5 * kMs, "x");
    ASSERT_TRUE(VirtualClock::RunFor(10));
    DWORD mask = 0;
    ASSERT_TRUE(WaitCommEvent(h, &mask, nullptr));
    EXPECT_EQ(mask, DWORD(EV_DSR | EV_RXCHAR));
    // A new mask forgets what happened before it.
    dev.SendAt(Now(), "y");
    ASSERT_TRUE(VirtualClock::RunFor(10));
    // Without this call, the pending 'y' would end the next wait; with it, the wait must be ended
    // by 'z'.
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    BOOL ok = FALSE;
    DWORD err = 0;
    mask = 0;
    HANDLE th = StartWait(&mask, &ok, &err);
    dev.SendAt(Now() + 3 * kMs, "z");
    ASSERT_TRUE(VirtualClock::RunFor(10));
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_TRUE(ok);
    EXPECT_EQ(mask, DWORD(EV_RXCHAR));
    // A wait with an empty mask is refused.
    ASSERT_TRUE(SetCommMask(h, 0));
    EXPECT_FALSE(WaitCommEvent(h, &mask, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// SetCommMask from another thread ends a blocked wait with success and an empty mask. The virtual
// clock is not run, so nothing else can wake it, and the real stopwatch checks that it ends
// promptly.
TEST_F(SerialEvents, ClearingTheMaskFromAnotherThreadEndsTheWait) {
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_DSR));
    // A nonzero start value lets the last check prove that the wait wrote 0.
    DWORD mask = 0xDEAD, err = 0;
    BOOL ok = FALSE;
    HANDLE th = StartWait(&mask, &ok, &err);
    RealStopwatch sw;
    ASSERT_TRUE(SetCommMask(h, 0));
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    EXPECT_LT(sw.Seconds(), 2.0);
    CloseHandle(th);
    EXPECT_TRUE(ok);
    EXPECT_EQ(mask, 0u);
}

// A read wanting ten bytes with only two received, and a wait on EV_RING, which nothing sends, are
// both blocked when the port is closed. Both must fail with ERROR_INVALID_HANDLE within two real
// seconds.
TEST_F(SerialEvents, ClosingThePortEndsAPendingReadAndWait) {
    ASSERT_TRUE(Timeouts(h, 0, 0, 0));  // no limit: the read waits for all ten bytes
    ASSERT_TRUE(SetCommMask(h, EV_RING));
    dev.SendAt(Now(), "ab");
    BYTE buf[16] = {};
    DWORD got = 0, rerr = 0;
    BOOL rok = TRUE;
    HANDLE reader = Spawn([&] {
        rok = ReadFile(h, buf, 10, &got, nullptr);
        rerr = GetLastError();
        return DWORD(0);
    });
    DWORD mask = 0, werr = 0;
    BOOL wok = TRUE;
    HANDLE waiter = StartWait(&mask, &wok, &werr);
    ASSERT_TRUE(VirtualClock::RunFor(50));
    RealStopwatch sw;
    ASSERT_TRUE(CloseHandle(h));
    h = INVALID_HANDLE_VALUE;
    HANDLE both[2] = {reader, waiter};
    for (HANDLE t : both) {
        ASSERT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_LT(sw.Seconds(), 2.0);
    EXPECT_FALSE(rok);
    EXPECT_EQ(rerr, ERROR_INVALID_HANDLE);
    EXPECT_EQ(got, 2u);  // what had arrived is handed over
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), got), "ab");
    EXPECT_FALSE(wok);
    EXPECT_EQ(werr, ERROR_INVALID_HANDLE);
}

// The far end holds a 15 ms break starting at 4 ms. EV_BREAK wakes the wait, and CE_BREAK is
// reported exactly once.
TEST_F(SerialEvents, BreakFromTheFarEnd) {
    ASSERT_TRUE(SetCommMask(h, EV_BREAK));
    DWORD mask = 0, err = 0;
    BOOL ok = FALSE;
    const sim::Nanos t0 = Now();
    HANDLE th = StartWait(&mask, &ok, &err);
    dev.BreakAt(t0 + 4 * kMs, 15 * kMs);
    ASSERT_TRUE(VirtualClock::RunFor(30));
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_TRUE(ok);
    EXPECT_EQ(mask, DWORD(EV_BREAK));
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(h, &errors, nullptr));
    EXPECT_EQ(errors, DWORD(CE_BREAK));
    ASSERT_TRUE(ClearCommError(h, &errors, nullptr));
    EXPECT_EQ(errors, 0u);  // cleared by the first call
}

// Each row sends 'ab', then 'c' marked with one injected error, then 'd'. The wait is started only
// when an error is expected, since otherwise nothing would end it.
TEST_F(SerialEvents, InjectedErrorsOnTheThirdByte) {
    struct Row {
        unsigned inject;
        bool parityChecked;
        DWORD expect;
    } rows[] = {
        {sim::kParityError, true, CE_RXPARITY},
        {sim::kParityError, false, 0},  // parity not checked: no error
        {sim::kFramingError, false, CE_FRAME},
        {sim::kOverrunError, false, CE_OVERRUN},
    };
    // A 200 ms total read constant bounds the ReadFile below.
    ASSERT_TRUE(Timeouts(h, 0, 0, 200));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.expect);
        DCB d{};
        ASSERT_TRUE(GetCommState(h, &d));
        // fParity and Parity are set together, so the unchecked row shows that a parity error
        // marked on the line is ignored.
        d.fParity = r.parityChecked;
        d.Parity = r.parityChecked ? EVENPARITY : NOPARITY;
        ASSERT_TRUE(SetCommState(h, &d));
        ASSERT_TRUE(SetCommMask(h, EV_ERR));
        DWORD mask = 0, err = 0;
        BOOL ok = FALSE;
        HANDLE th = r.expect ? StartWait(&mask, &ok, &err) : nullptr;
        const sim::Nanos t0 = Now();
        dev.SendAt(t0 + 2 * kMs, "ab");
        dev.SendAt(t0 + 10 * kMs, "c", r.inject);
        dev.SendAt(t0 + 12 * kMs, "d");
        ASSERT_TRUE(VirtualClock::RunFor(30));
        if (th) {
            ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
            CloseHandle(th);
            EXPECT_TRUE(ok);
            EXPECT_EQ(mask, DWORD(EV_ERR));
        }
        DWORD errors = 0;
        COMSTAT st{};
        ASSERT_TRUE(ClearCommError(h, &errors, &st));
        EXPECT_EQ(errors, r.expect);
        EXPECT_EQ(st.cbInQue, 4u);  // the byte in error is still received
        char buf[8] = {};
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
        EXPECT_EQ(std::string(buf, got), "abcd");
    }
}

// Twenty bytes meet a 16-byte receive queue: the queue ends up holding 16, and CE_RXOVER is set.
TEST_F(SerialEvents, FullReceiveQueueOverflows) {
    ASSERT_TRUE(SetupComm(h, 16, 16));
    ASSERT_TRUE(SetCommMask(h, EV_ERR));
    dev.SendAt(Now(), std::string(20, 'q'));
    ASSERT_TRUE(VirtualClock::RunFor(100));
    DWORD errors = 0;
    COMSTAT st{};
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    EXPECT_EQ(errors, DWORD(CE_RXOVER));
    EXPECT_EQ(st.cbInQue, 16u);
}

// With RTS handshake, 50 of 64 queued bytes is above the three-quarter mark of 48, so RTS drops.
// Reading 30 leaves 20, below the half mark of 32, so RTS rises again.
TEST_F(SerialEvents, ReceiveHandshakeDropsRtsWhileTheQueueIsFull) {
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetCommState(h, &d));
    ASSERT_TRUE(SetupComm(h, 64, 64));
    // The clock must run before the far end's lines are read.
    ASSERT_TRUE(VirtualClock::RunFor(1));
    EXPECT_TRUE(dev.far->Lines() & sim::kRts);
    dev.SendAt(Now(), std::string(50, 'r'));  // above three quarters
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_FALSE(dev.far->Lines() & sim::kRts);
    char buf[64];
    DWORD got = 0;
    // An all-ones interval with zero totals makes ReadFile return at once with what is queued.
    ASSERT_TRUE(Timeouts(h, kAllOnes, 0, 0));
    ASSERT_TRUE(ReadFile(h, buf, 30, &got, nullptr));  // below half
    EXPECT_EQ(got, 30u);
    EXPECT_TRUE(dev.far->Lines() & sim::kRts);
}

}  // namespace
