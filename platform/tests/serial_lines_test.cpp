// Lines, plugs, settings and breaks on simulated lines.
#include <gtest/gtest.h>

#include <cstring>

#include "serial_helpers.h"
#include "sync_helpers.h"

namespace {

// Each test maps, opens and closes its own ports. The fixture only selects the virtual clock.
class SerialLines : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(VirtualClock::Select()); }
};

// Makes one ReadFile call and shortens the result to the count read. How long that call waits
// depends on the timeouts the caller has set.
std::string ReadAll(HANDLE h, DWORD n) {
    std::string s(n, '\0');
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, s.data(), n, &got, nullptr));
    s.resize(got);
    return s;
}

// Returns 0 after a failed call, which has also failed the test.
DWORD Status(HANDLE h) {
    DWORD s = 0;
    EXPECT_TRUE(GetCommModemStatus(h, &s));
    return s;
}

// Two port names mapped to the same line name form a crossed pair: one end's DTR drives the
// other's DSR, and RTS drives CTS.
TEST_F(SerialLines, CrossWiredPair) {
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:plug23"));
    ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:plug23"));
    HANDLE a = OpenPort(L"COM2:");
    HANDLE b = OpenPort(L"COM3:");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Configure(a, 19200));
    ASSERT_TRUE(Configure(b, 19200));
    ASSERT_TRUE(Timeouts(a, 0, 0, 500));
    ASSERT_TRUE(Timeouts(b, 0, 0, 500));
    // Both raise DTR and RTS when configured: each sees DSR and CTS.
    EXPECT_EQ(Status(b), DWORD(MS_CTS_ON | MS_DSR_ON));

    // The rows run in order, each starting from the previous state. Both lines go down, then DSR
    // and CTS return one at a time.
    struct Row {
        DWORD func;
        DWORD status;  // at the other end afterwards
    } rows[] = {
        {CLRDTR, MS_CTS_ON}, {CLRRTS, 0}, {SETDTR, MS_DSR_ON}, {SETRTS, MS_CTS_ON | MS_DSR_ON},
    };
    ASSERT_TRUE(SetCommMask(b, EV_CTS | EV_DSR));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.func);
        ASSERT_TRUE(EscapeCommFunction(a, r.func));
        EXPECT_EQ(Status(b), r.status);
        DWORD mask = 0;
        // Each change is already an event at b, so the wait returns without the clock running:
        // EV_DSR for the DTR rows and EV_CTS for the RTS rows.
        ASSERT_TRUE(WaitCommEvent(b, &mask, nullptr));
        EXPECT_EQ(mask, DWORD(r.func == CLRDTR || r.func == SETDTR ? EV_DSR : EV_CTS));
    }

    // Bytes both ways, with their line time.
    std::string text = "Test string.";
    DWORD n = 0;
    // Writer and reader each block until virtual time passes in RunFor below, so they run on their
    // own threads.
    HANDLE th = Spawn([&] {
        WriteFile(a, text.data(), DWORD(text.size()), &n, nullptr);
        FlushFileBuffers(a);
        return DWORD(0);
    });
    std::string got;
    HANDLE rd = Spawn([&] {
        got = ReadAll(b, DWORD(text.size()));
        return DWORD(0);
    });
    // At 19200 baud with 8N1, a character is 10 bits, about 0.52 ms, so the 12 characters fit well
    // within 100 ms.
    ASSERT_TRUE(VirtualClock::RunFor(100));
    WaitForSingleObject(th, INFINITE);
    WaitForSingleObject(rd, INFINITE);
    CloseHandle(th);
    CloseHandle(rd);
    EXPECT_EQ(got, text);
    // The four-byte reply needs about 2 ms of line time, so RunFor(10) delivers it before the
    // read.
    ASSERT_TRUE(WriteFile(b, "back", 4, &n, nullptr));
    ASSERT_TRUE(VirtualClock::RunFor(10));
    EXPECT_EQ(ReadAll(a, 4), "back");

    // A 15 ms break from one end is a break at the other.
    ASSERT_TRUE(SetCommMask(b, EV_BREAK));
    // The break lasts exactly the virtual time that runs between set and clear.
    ASSERT_TRUE(SetCommBreak(a));
    ASSERT_TRUE(VirtualClock::RunFor(15));
    ASSERT_TRUE(ClearCommBreak(a));
    DWORD mask = 0, errors = 0;
    ASSERT_TRUE(WaitCommEvent(b, &mask, nullptr));
    EXPECT_EQ(mask, DWORD(EV_BREAK));
    ASSERT_TRUE(ClearCommError(b, &errors, nullptr));
    EXPECT_EQ(errors, DWORD(CE_BREAK));

    // Closing one end drops its lines at the other.
    CloseHandle(a);
    EXPECT_EQ(Status(b), 0u);
    CloseHandle(b);
    // A line joins two ports: a device cannot take a plug's far end.
    ScriptDevice dev;
    EXPECT_FALSE(sim::AttachToPort(L"COM2:", &dev));
}

// A device attached by line name sees the port open and close, its settings, the UART mode value,
// both edges of the break, and each byte with the settings and time it was sent under.
TEST_F(SerialLines, DeviceSeesBreakLengthSettingsAndUartMode) {
    ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:sensor"));
    ScriptDevice dev;
    ASSERT_TRUE(sim::Attach("sensor", &dev));
    HANDLE h = OpenPort(L"COM5:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Configure(h, 1200, 7, EVENPARITY, ONESTOPBIT));
    ASSERT_TRUE(CommSetUartMode(h, 3));
    EXPECT_EQ(CommGetUartMode(h), 3);

    const sim::Nanos t0 = Now();
    ASSERT_TRUE(SetCommBreak(h));
    ASSERT_TRUE(VirtualClock::RunFor(15));
    ASSERT_TRUE(ClearCommBreak(h));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, "0!", 2, &n, nullptr));
    ASSERT_TRUE(VirtualClock::RunFor(100));

    // The line's lock guards the device's records while they are checked. It is released before
    // CloseHandle, whose close then shows up as the second entry in opens.
    std::unique_lock<std::recursive_mutex> g(dev.Lock());
    ASSERT_EQ(dev.opens.size(), 1u);
    EXPECT_TRUE(dev.opens[0]);
    ASSERT_EQ(dev.breaks.size(), 2u);
    EXPECT_TRUE(dev.breaks[0].on);
    EXPECT_FALSE(dev.breaks[1].on);
    EXPECT_EQ(dev.breaks[1].t - dev.breaks[0].t, 15 * kMs);
    // No clock has run since t0, so the break starts at t0.
    EXPECT_EQ(dev.breaks[0].t, t0);
    ASSERT_FALSE(dev.settings.empty());
    EXPECT_EQ(dev.settings.back(), (sim::LineSettings{1200, 7, EVENPARITY, ONESTOPBIT}));
    ASSERT_EQ(dev.modes.size(), 1u);
    EXPECT_EQ(dev.modes[0].first, 3);
    ASSERT_EQ(dev.received.size(), 2u);
    EXPECT_EQ(dev.received[0].b, '0');
    EXPECT_EQ(dev.received[0].s, (sim::LineSettings{1200, 7, EVENPARITY, ONESTOPBIT}));
    // 7E1 is ten bits: 8.33 ms per character, after the break.
    EXPECT_EQ(dev.received[0].t - dev.breaks[1].t, 8333333);
    EXPECT_EQ(dev.received[1].t - dev.received[0].t, 8333333);
    g.unlock();
    CloseHandle(h);
    EXPECT_EQ(dev.opens.size(), 2u);
    sim::Detach(&dev);
}

// Reframe reads a byte sent under one setting as if received under another. The wire bits stay the
// same, only their grouping into data, parity and stop bits changes, and any resulting errors are
// set in e.
TEST_F(SerialLines, Reframe) {
    using sim::LineSettings;
    const LineSettings n81{1200, 8, NOPARITY, ONESTOPBIT};
    const LineSettings e71{1200, 7, EVENPARITY, ONESTOPBIT};
    const LineSettings o71{1200, 7, ODDPARITY, ONESTOPBIT};
    const LineSettings n81fast{9600, 8, NOPARITY, ONESTOPBIT};
    const LineSettings n72{1200, 7, NOPARITY, TWOSTOPBITS};
    struct Row {
        BYTE b;
        LineSettings from, to;
        BYTE expect;
        unsigned errors;
    } rows[] = {
        {0xB1, n81, e71, '1', 0},                   // parity made by software in bit 7: good 7E1
        {0x31, n81, e71, '1', sim::kParityError},   // "1" with bit 7 clear: bad even parity
        {'1', e71, n81, 0xB1, 0},                   // and the other way round
        {'1', e71, o71, '1', sim::kParityError},
        {'A', e71, e71, 'A', 0},
        {'A', n81, n81fast, 'A', sim::kFramingError},
        {0x41, n72, n81, 0xC1, 0},                  // the first stop bit read as data bit 7
        {0x41, n81, n72, 0x41, sim::kFramingError}, // bit 7 (0) read where a stop bit must be
    };
    for (const Row& r : rows) {
        unsigned e = 0;
        EXPECT_EQ(sim::Reframe(r.b, r.from, r.to, e), r.expect) << int(r.b);
        EXPECT_EQ(e, r.errors) << int(r.b);
    }
    // '0' has two one-bits, so its even parity bit is 0. '1' has three, so its bit is 1. Mark
    // parity always gives 1.
    EXPECT_EQ(sim::ParityBit('0', 7, EVENPARITY), 0);
    EXPECT_EQ(sim::ParityBit('1', 7, EVENPARITY), 1);
    EXPECT_EQ(sim::ParityBit('1', 7, MARKPARITY), 1);
}

// Three kinds of loop: a loop plug that returns bytes and turns DTR and RTS into DSR and CTS, an
// echo that returns bytes but drives no lines, and the UART's internal loopback on a port that has
// a device attached.
TEST_F(SerialLines, LoopbackPlugsAndTheUartLoop) {
    ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:COM4 loop"));
    ASSERT_TRUE(SetCommPortMapping(L"COM6:", "sim:COM6 echo"));
    ASSERT_TRUE(SetCommPortMapping(L"COM7:", "sim:COM7"));
    struct Row {
        const wchar_t* port;
        bool internal;
        DWORD withLines, withoutLines;  // status with DTR and RTS up, and down
    } rows[] = {
        {L"COM4:", false, MS_CTS_ON | MS_DSR_ON, 0},
        {L"COM6:", false, 0, 0},
        {L"COM7:", true, MS_CTS_ON | MS_DSR_ON, 0},
    };
    ScriptDevice dev;
    ASSERT_TRUE(sim::AttachToPort(L"COM7:", &dev));
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(r.port)));
        // Internal loopback is chosen by port name, before the port is opened.
        if (r.internal) CommSetInternalLoopback(r.port, true);
        HANDLE h = OpenPort(r.port);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(Configure(h, 9600));
        ASSERT_TRUE(Timeouts(h, kAllOnes, 0, 0));  // reads take what has arrived
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, "Test string.", 12, &n, nullptr));
        ASSERT_TRUE(VirtualClock::RunFor(50));
        EXPECT_EQ(ReadAll(h, 12), "Test string.");
        EXPECT_EQ(Status(h), r.withLines);
        // After DTR and RTS drop, all three rows read status 0.
        EscapeCommFunction(h, CLRDTR);
        EscapeCommFunction(h, CLRRTS);
        EXPECT_EQ(Status(h), r.withoutLines);
        if (r.internal) {
            EXPECT_EQ(dev.ReceivedText(), "");  // nothing leaves the UART
            CommSetInternalLoopback(r.port, false);
            // With the loop off, raising DTR again must not show DSR.
            EscapeCommFunction(h, SETDTR);
            EXPECT_EQ(Status(h), 0u);  // the device drives nothing
            ASSERT_TRUE(WriteFile(h, "out", 3, &n, nullptr));
            ASSERT_TRUE(VirtualClock::RunFor(50));
            EXPECT_EQ(dev.ReceivedText(), "out");
            // The device's echo is off, so nothing comes back from 'out'.
            EXPECT_EQ(ReadAll(h, 3), "");
        }
        CloseHandle(h);
    }
    sim::Detach(&dev);
}

// A line name with nothing attached. The write completes and counts every byte, but no line is up
// and nothing is received.
TEST_F(SerialLines, NoFarEnd) {
    ASSERT_TRUE(SetCommPortMapping(L"COM8:", "sim:nobody"));
    HANDLE h = OpenPort(L"COM8:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Configure(h, 9600));
    EXPECT_EQ(Status(h), 0u);
    DWORD n = 0;
    ASSERT_TRUE(Timeouts(h, 0, 0, 20));
    HANDLE th = Spawn([&] {
        WriteFile(h, "lost", 4, &n, nullptr);
        FlushFileBuffers(h);
        return DWORD(0);
    });
    // The write and flush block on line time, so they run on a thread while the clock advances.
    ASSERT_TRUE(VirtualClock::RunFor(50));
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    EXPECT_EQ(n, 4u);
    // The all-ones interval timeout makes the empty read return at once instead of waiting.
    ASSERT_TRUE(Timeouts(h, kAllOnes, 0, 0));
    EXPECT_EQ(ReadAll(h, 4), "");
    CloseHandle(h);
}

// The whole 28-byte DCB must survive a set and get, bit fields and reserved words included, so
// memcmp checks every byte. Refused values set the given error and leave the stored record
// unchanged.
TEST_F(SerialLines, LineSettingsRecord) {
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:COM2"));
    HANDLE h = OpenPort(L"COM2:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Every byte of the record comes back, reserved fields included.
    DCB d{};
    ASSERT_TRUE(GetCommState(h, &d));
    EXPECT_EQ(d.DCBlength, 28u);
    d.BaudRate = 56000;
    d.fParity = 1;
    d.fOutxCtsFlow = 1;
    d.fRtsControl = RTS_CONTROL_HANDSHAKE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fTXContinueOnXoff = 1;
    d.fNull = 0;
    // fDummy2 is a 17-bit field, so 0x1ABCD fills it completely.
    d.fDummy2 = 0x1ABCD;
    d.wReserved = 0x1234;
    d.XonLim = 100;
    d.XoffLim = 200;
    d.ByteSize = 7;
    d.Parity = MARKPARITY;
    d.StopBits = ONE5STOPBITS;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = '?';
    d.EofChar = 1;
    d.EvtChar = '\n';
    d.wReserved1 = 0xBEEF;
    ASSERT_TRUE(SetCommState(h, &d));
    DCB back{};
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(std::memcmp(&d, &back, sizeof d), 0);

    struct Bad {
        const char* what;
        void (*spoil)(DCB&);
        DWORD error;
    } bad[] = {
        {"baud 0", [](DCB& x) { x.BaudRate = 0; }, ERROR_INVALID_PARAMETER},
        {"9 data bits", [](DCB& x) { x.ByteSize = 9; }, ERROR_INVALID_PARAMETER},
        {"parity 5", [](DCB& x) { x.Parity = 5; }, ERROR_INVALID_PARAMETER},
        {"stop bits 3", [](DCB& x) { x.StopBits = 3; }, ERROR_INVALID_PARAMETER},
        {"RTS toggle", [](DCB& x) { x.fRtsControl = RTS_CONTROL_TOGGLE; }, ERROR_NOT_SUPPORTED},
        {"abort on error", [](DCB& x) { x.fAbortOnError = 1; }, ERROR_NOT_SUPPORTED},
        {"XON/XOFF on a simulated line", [](DCB& x) { x.fOutX = 1; }, ERROR_NOT_SUPPORTED},
    };
    // Each spoiled copy starts from d, so exactly one field is wrong at a time.
    for (const Bad& b : bad) {
        DCB x = d;
        b.spoil(x);
        EXPECT_FALSE(SetCommState(h, &x)) << b.what;
        EXPECT_EQ(GetLastError(), b.error) << b.what;
        ASSERT_TRUE(GetCommState(h, &back));
        EXPECT_EQ(std::memcmp(&d, &back, sizeof d), 0) << b.what;  // nothing changed
    }
    // The settings stay with the port for its next opening.
    CloseHandle(h);
    h = OpenPort(L"COM2:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(GetCommState(h, &back));
    EXPECT_EQ(std::memcmp(&d, &back, sizeof d), 0);
    CloseHandle(h);
}

}  // namespace
