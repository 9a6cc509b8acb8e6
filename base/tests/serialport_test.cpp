// The serial device and the serial port on simulated lines, on the virtual clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/services/norvoapi.h"
#include "base/ports/serialcomm.h"
#include "base/ports/internal/serialdevice.h"
#include "base/ports/serialport.h"
#include "platform/board/board.h"
#include "platform/board/boardtest.h"
#include "platform/tests/serial_helpers.h"
#include "platform/tests/sync_helpers.h"

namespace {

// Runs f on a platform thread while the virtual clock runs for ms; answers f's virtual time.
template <class F>
sim::Nanos Timed(F f, uint64_t ms = 10000) {
    // took starts at -1, so a thread that never ran shows in the answer. The clock runs ms of
    // virtual time first, and only then is the thread joined.
    sim::Nanos took = -1;
    HANDLE th = Spawn([&] {
        sim::Nanos t0 = Now();
        f();
        took = Now() - t0;
        return DWORD(0);
    });
    EXPECT_TRUE(VirtualClock::RunFor(ms));
    EXPECT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
    return took;
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:COM2"));
        // dev becomes the far end of COM2's simulated line. It records what arrives and sends
        // bytes at set virtual times.
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &dev));
    }
    void TearDown() override { sim::Detach(&dev); }
    ScriptDevice dev;
};

TEST_F(SerialPortTest, OpeningConfiguresTheLine) {
    CSerialPort port(L"COM2:");
    EXPECT_EQ(port.GetPortType(), PORT_TYPE_SERIAL);
    EXPECT_FALSE(port.IsOpen());
    // The last argument 0 means no handshake; the reopening below with 1 shows what it switches
    // on.
    port.SetConfiguration(1200, 7, EVENPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(port.OpenComm());
    ASSERT_TRUE(port.IsOpen());

    DCB d{};
    ASSERT_TRUE(GetCommState(port.GetHandle(), &d));
    EXPECT_EQ(d.BaudRate, 1200u);
    EXPECT_EQ(d.ByteSize, 7);
    EXPECT_EQ(d.Parity, EVENPARITY);
    EXPECT_EQ(d.StopBits, ONESTOPBIT);
    EXPECT_TRUE(d.fBinary);
    EXPECT_TRUE(d.fParity);
    EXPECT_EQ(d.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_EQ(d.fRtsControl, RTS_CONTROL_DISABLE);
    EXPECT_FALSE(d.fOutxCtsFlow);
    EXPECT_FALSE(d.fOutxDsrFlow || d.fDsrSensitivity || d.fTXContinueOnXoff || d.fOutX || d.fInX);
    EXPECT_FALSE(d.fErrorChar || d.fNull || d.fAbortOnError);
    EXPECT_EQ(d.EofChar, 1);
    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(port.GetHandle(), &t));
    // These are the timeouts written at opening: 50 ms between bytes, 3 ms per byte plus 500 ms
    // for a read, and 3 ms per byte plus 5000 ms for a write.
    EXPECT_EQ(t.ReadIntervalTimeout, 50u);
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 3u);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 500u);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 3u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 5000u);
    // Starts at 1 so a call that leaves it untouched fails the check.
    DWORD mask = 1;
    ASSERT_TRUE(GetCommMask(port.GetHandle(), &mask));
    EXPECT_EQ(mask, 0u);
    // DTR up, RTS inactive without handshake.
    EXPECT_EQ(dev.far->Lines() & (sim::kDtr | sim::kRts), unsigned(sim::kDtr));
    EXPECT_EQ(dev.far->StationSettings(), (sim::LineSettings{1200, 7, EVENPARITY, ONESTOPBIT}));

    // With handshake: CTS output flow control and RTS under handshake.
    port.SetConfiguration(9600, 8, NOPARITY, ONESTOPBIT, 1);
    ASSERT_TRUE(port.OpenComm());  // closes and opens again
    ASSERT_TRUE(GetCommState(port.GetHandle(), &d));
    EXPECT_TRUE(d.fOutxCtsFlow);
    EXPECT_EQ(d.fRtsControl, RTS_CONTROL_HANDSHAKE);
    EXPECT_EQ(dev.far->Lines() & (sim::kDtr | sim::kRts), unsigned(sim::kDtr | sim::kRts));
    EXPECT_TRUE(port.CloseComm());
    EXPECT_TRUE(port.CloseComm());  // nothing open: true
    // After closing, the far end sees no modem lines up.
    EXPECT_EQ(dev.far->Lines(), 0u);
}

TEST_F(SerialPortTest, TimeoutsOfAClosedPortWaitForTheOpening) {
    CSerialPort port(L"COM2:");
    COMMTIMEOUTS t{100, 100, 100, 0, 0};
    // On a closed port the call answers 0 yet keeps the values, and the opening applies them. On
    // an open port it answers nonzero and applies them at once.
    EXPECT_EQ(port.SetCommTimeouts(t), 0);
    ASSERT_TRUE(port.OpenComm());
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(port.GetHandle(), &back));
    EXPECT_EQ(back.ReadIntervalTimeout, 100u);
    EXPECT_EQ(back.ReadTotalTimeoutMultiplier, 100u);
    t.ReadTotalTimeoutConstant = 7;
    EXPECT_NE(port.SetCommTimeouts(t), 0);
    ASSERT_TRUE(GetCommTimeouts(port.GetHandle(), &back));
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 7u);
}

TEST_F(SerialPortTest, ReadsWithAWaitRestoreTheConstant) {
    CSerialPort port(L"COM2:");
    port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(port.OpenComm());
    char buf[16];
    int got = -1;
    // Nothing comes: 3 x 10 + 200 ms.
    EXPECT_EQ(Timed([&] { got = port.Get(buf, 10, 200); }), 230 * kMs);
    EXPECT_EQ(got, 0);
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(port.GetHandle(), &back));
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 500u);
    // The stored constant holds again: 3 x 5 + 500 ms.
    unsigned char text[8] = {0x55, 0x55};
    EXPECT_EQ(Timed([&] { got = port.GetStr(text, 5); }), 515 * kMs);
    EXPECT_EQ(got, 0);
    // An empty read still terminates the buffer: the first byte was 0x55 and is now 0.
    EXPECT_EQ(text[0], 0);
    wchar_t wide[8] = {L'x'};
    // Each byte received becomes one wide character, 0xE9 giving U+00E9. The read ends when the
    // third byte lands, 5 ms plus two character times from now, with no interval wait.
    dev.SendAt(Now() + 5 * kMs, std::string("\xe9t\xe9", 3));
    sim::LineSettings s;
    s.baud = 115200;
    EXPECT_EQ(Timed([&] { got = port.GetStr(wide, 3); }), 5 * kMs + 2 * s.CharTime());
    EXPECT_EQ(got, 3);
    EXPECT_EQ(std::wstring(wide), L"\u00e9t\u00e9");
    // Only bytes actually received count, so the two empty reads that asked for 15 bytes add
    // nothing.
    EXPECT_EQ(port.BytesRead(), 3u);
}

TEST_F(SerialPortTest, GetStrOfABurstReturnsAfterThePartBlock) {
    CSerialPort port(L"COM2:");
    port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(port.OpenComm());
    std::string burst;
    // A repeating A to Z pattern, so a lost or reordered byte shows in the comparison.
    for (int i = 0; i < 600; ++i) burst.push_back(char('A' + i % 26));
    const sim::Nanos t0 = Now();
    dev.SendAt(t0 + 10 * kMs, burst);
    CString text;
    int n = 0;
    // The read asks for 1000 bytes, more than arrive, so it ends on the interval time-out rather
    // than on the count.
    sim::Nanos took = Timed([&] { n = port.GetStr(text, 1000); });
    EXPECT_EQ(n, 600);
    EXPECT_EQ(WideToAnsi(text.GetString()), burst);
    // The last byte lands at 10 ms + 599 characters; that read ends 50 ms (the interval) later.
    sim::LineSettings s;
    s.baud = 115200;
    EXPECT_EQ(took, 10 * kMs + 599 * s.CharTime() + 50 * kMs);
}

TEST_F(SerialPortTest, WritesAndTheCharacterWait) {
    CSerialPort port(L"COM2:");
    port.SetConfiguration(9600, 8, NOPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(port.OpenComm());
    EXPECT_TRUE(port.Put("abc", 3));
    EXPECT_TRUE(port.Put("def", 3, 0));  // the time-out makes no difference
    EXPECT_TRUE(port.Put("x", 0));
    EXPECT_TRUE(port.PutAndWait("x", -1));
    EXPECT_TRUE(port.PutStr(CString(L"\u00e9!")));
    EXPECT_TRUE(port.PutChar(wchar_t(0x141)));  // the low byte
    // 9 = 3 + 3 + 2 + 1. The empty Put and PutAndWait with -1 send nothing, and PutChar sends only
    // the low byte, 0x41.
    EXPECT_EQ(port.BytesWritten(), 9u);
    // The flush, then ten bit times: 1,041 microseconds at 9600 baud.
    sim::LineSettings s;
    s.baud = 9600;
    const sim::Nanos ch = s.CharTime();
    // WaitForTxEmpty also sends its character, z, which is the tenth queued byte and ends the
    // received text.
    sim::Nanos took = Timed([&] { port.WaitForTxEmpty(L'z'); });
    // Everything queued (10 characters) leaves, then the character wait of 1,041 microseconds.
    EXPECT_GE(took, 10 * ch + 1041000);
    EXPECT_LE(took, 10 * ch + 1041000 + 2 * kMs);
    EXPECT_EQ(dev.ReceivedText(), "abcdef\xe9!Az");
    bool ok = false;
    took = Timed([&] { ok = port.PutAndWait("12", 2); });
    EXPECT_TRUE(ok);
    EXPECT_GE(took, 2 * ch + 1041000);
    EXPECT_LE(took, 2 * ch + 1041000 + 2 * kMs);
}

TEST_F(SerialPortTest, WaitOnRxFlushesThenWaits) {
    CSerialPort port(L"COM2:");
    ASSERT_TRUE(port.OpenComm());
    dev.SendAt(Now(), "old");
    // Three bytes arrive and wait in the input buffer before WaitOnRx is called.
    ASSERT_TRUE(VirtualClock::RunFor(10));
    EXPECT_EQ(port.NumberBytesInputBuffer(), 3);
    EXPECT_TRUE(port.KeyPressed());
    dev.SendAt(Now() + 40 * kMs, "n");
    // The wait lasts exactly until the new byte 40 ms later; the three old bytes do not end it.
    EXPECT_EQ(Timed([&] { port.WaitOnRx(); }), 40 * kMs);
    unsigned char c = 0;
    EXPECT_TRUE(port.GetChar(&c));
    EXPECT_EQ(c, 'n');  // the old input was dropped first
    // Closing the port from another thread ends the wait.
    HANDLE th = Spawn([&] {
        port.WaitOnRx();
        return DWORD(0);
    });
    // Lets the thread reach its wait before the port is closed under it.
    ASSERT_TRUE(VirtualClock::RunFor(5));
    EXPECT_TRUE(port.CloseComm());
    ASSERT_EQ(WaitForSingleObject(th, INFINITE), WAIT_OBJECT_0);
    CloseHandle(th);
}

TEST_F(SerialPortTest, FramesAndLinesOverTheLine) {
    CSerialPort port(L"COM2:");
    port.SetConfiguration(115200, 8, NOPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(port.OpenComm());
    TBXPPacket sent;
    TBXPData data;
    data.Write(static_cast<TProtoOpcode>(0));
    data.Write(static_cast<unsigned char>(0x10));
    ASSERT_TRUE(sent.Write(CString(L"B"), CString(L"A"), 0x10, data));
    TData f = sent.Get();
    std::string frame(f(), size_t(f.GetLength()));
    const sim::Nanos t0 = Now();
    // The noise and the first 6 frame bytes come at 10 ms and the rest at 400 ms, so a 200 ms read
    // holds only half a frame.
    dev.SendAt(t0 + 10 * kMs, "noise" + frame.substr(0, 6));
    dev.SendAt(t0 + 400 * kMs, frame.substr(6));
    TBXPPacket got;
    bool ok = true;
    Timed([&] { ok = port.Read(got, 200); }, 300);
    EXPECT_FALSE(ok);  // half a frame by 200 ms (and the 100 ms after the last byte)
    // The second read skips the noise and returns the frame byte for byte.
    Timed([&] { ok = port.Read(got, 1000); }, 1000);
    ASSERT_TRUE(ok);
    TData g = got.Get();
    EXPECT_EQ(std::string(g(), size_t(g.GetLength())), frame);
    CString dst, src;
    unsigned int seq = 0;
    TBXPData body;
    // The received frame also decodes back into addresses, sequence number and body.
    EXPECT_TRUE(got.Read(dst, src, seq, body));

    // A line, CR and a byte within 100 ms: the byte is taken with the CR.
    CString line;
    dev.SendAt(Now() + 5 * kMs, "ab\r");
    dev.SendAt(Now() + 60 * kMs, "x");
    Timed([&] { ok = port.LineInput(line, 1000, 0); });
    EXPECT_TRUE(ok);
    EXPECT_STREQ(line.GetString(), L"ab");
    EXPECT_EQ(port.NumberBytesInputBuffer(), 0);
    // A byte more than 100 ms after the CR stays for the next read.
    dev.SendAt(Now() + 5 * kMs, "cd\r");
    dev.SendAt(Now() + 200 * kMs, "y");
    Timed([&] { ok = port.LineInput(line, 1000, 0); });
    EXPECT_TRUE(ok);
    EXPECT_STREQ(line.GetString(), L"cd");
    ASSERT_TRUE(VirtualClock::RunFor(200));
    EXPECT_EQ(port.NumberBytesInputBuffer(), 1);
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(port.GetHandle(), &back));
    // Neither line read left its wait in the stored read constant; it is still 500 ms.
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 500u);
}

TEST_F(SerialPortTest, UartModeWaitsForTheOutputToLeave) {
    CSerialComm comm(L"COM2:");
    comm.SetConfiguration(1200, 8, NOPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(comm.OpenComm());
    {
        std::lock_guard<std::recursive_mutex> g(dev.Lock());
        // Each record in modes pairs a UART mode with the virtual time it was set, read below as
        // first and second.
        ASSERT_FALSE(dev.modes.empty());
        EXPECT_EQ(dev.modes.back().first, 1);  // the opening sets the stored mode
    }
    sim::LineSettings s;
    s.baud = 1200;
    const sim::Nanos ch = s.CharTime();
    const sim::Nanos t0 = Now();
    // Ten characters at 1200 baud take ten character times. The mode change is expected only after
    // the last has left, within 2 ms.
    Timed([&] {
        comm.Put("0123456789", 10);
        comm.SetUartMode(4);
    });
    EXPECT_EQ(comm.GetUartMode(), 4);
    std::lock_guard<std::recursive_mutex> g(dev.Lock());
    ASSERT_EQ(dev.received.size(), 10u);
    EXPECT_EQ(dev.modes.back().first, 4);
    EXPECT_GE(dev.modes.back().second, t0 + 10 * ch);  // after the last byte left
    EXPECT_LE(dev.modes.back().second, t0 + 10 * ch + 2 * kMs);
}

TEST_F(SerialPortTest, SerialCommReadsWritesAndCopies) {
    CSerialComm a(L"COM2:");
    a.SetConfiguration(19200, 8, NOPARITY, ONESTOPBIT, 0);
    COMMTIMEOUTS t{20, 1, 100, 1, 1000};
    a.SetTimeouts(t);
    CSerialComm b(L"COM9:");
    // b is named COM9, yet after the assignment it opens COM2, as dev's received text shows, so
    // the port name is among the settings copied.
    b = a;  // settings only
    EXPECT_FALSE(b.IsOpen());
    ASSERT_TRUE(b.OpenComm());
    bool sent = false;
    Timed([&] { sent = b.PutStr("hello") && b.PutAndWait("!", 1); });
    EXPECT_TRUE(sent);
    EXPECT_EQ(dev.ReceivedText(), "hello!");
    COMMTIMEOUTS back{};
    ASSERT_TRUE(GetCommTimeouts(b.GetHandle(), &back));
    // The timeouts set on a, a 20 ms interval and a 100 ms constant, arrive on b's handle.
    EXPECT_EQ(back.ReadIntervalTimeout, 20u);
    EXPECT_EQ(back.ReadTotalTimeoutConstant, 100u);
    dev.SendAt(Now() + 5 * kMs, "abc");
    char buf[8] = {};
    int n = 0;
    // Three bytes come, and the read of 8 ends on the 20 ms interval.
    Timed([&] { n = b.Get(buf, 8); });
    EXPECT_EQ(n, 3);
    EXPECT_EQ(b.BytesRead(), 3u);
    // 6 = the five bytes of hello plus the one of PutAndWait.
    EXPECT_EQ(b.BytesWritten(), 6u);
    wchar_t w = 0;
    bool ok = true;
    // Nothing more arrives, so GetChar answers false after its time-out.
    Timed([&] { ok = b.GetChar(&w); });
    EXPECT_FALSE(ok);
    EXPECT_TRUE(b.CloseComm());
    // A port that does not open leaves things as they were.
    CSerialComm none(L"COM7:");
    // COM7 has no mapping in this file, and the opening is expected to fail with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(none.OpenComm());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(none.IsOpen());
}

// The device code of COMn is 32 shifted left by n - 1, as DeviceCodes checks, so COM3 gives 128.
// state starts at 0xFF so an unanswered query is visible.
DWORD BoardPower(int com) {
    DWORD state = 0xFF;
    EXPECT_TRUE(board::GetDevicePower(DWORD(32) << (com - 1), state));
    return state;
}

TEST(SerialPortPower, TheBoardSwitchesAsThePartsSay) {
    ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:COM3"));
    ASSERT_TRUE(SetCommPortMapping(L"GPR1:", "sim:gprs"));
    ASSERT_EQ(BoardPower(3), 0u);  // a new board has everything on
    {
        // Constructed with a name: stored off, so opening switches on even though the device
        // is on already; closing switches off.
        CSerialPort p(L"COM3:");
        ASSERT_TRUE(p.OpenComm());
        EXPECT_EQ(BoardPower(3), 0u);
        EXPECT_EQ(p.GetPower(), SERIAL_POWER_ON);
        EXPECT_TRUE(p.CloseComm());
        EXPECT_EQ(BoardPower(3), 4u);
        EXPECT_EQ(p.GetPower(), SERIAL_POWER_OFF);
        // SERIALPOWER s is the board's state 4 - s; the stored state answers a repeat.
        EXPECT_EQ(p.SetPower(SERIAL_POWER_LOW), SERIAL_POWER_OFF);
        EXPECT_EQ(BoardPower(3), 1u);
        EXPECT_EQ(p.SetPower(SERIAL_POWER_LOW), SERIAL_POWER_LOW);
        EXPECT_EQ(p.GetPower(), SERIAL_POWER_LOW);
    }
    {
        // Power management off: opening and closing leave the power as it is.
        ASSERT_TRUE(NORVOAPI::SetDevicePower(32 << 2, 2));
        CSerialPort p(L"COM3:");
        p.DisablePowerManagement();
        ASSERT_TRUE(p.OpenComm());
        EXPECT_EQ(BoardPower(3), 2u);
        // With power management off, the stored state still answers SERIAL_POWER_OFF, but the
        // board stays at 2.
        EXPECT_EQ(p.SetPower(SERIAL_POWER_ON), SERIAL_POWER_OFF);
        EXPECT_EQ(BoardPower(3), 2u);
        EXPECT_TRUE(p.CloseComm());
        EXPECT_EQ(BoardPower(3), 2u);
    }
    {
        // No COM prefix: full on, nothing switched.
        CSerialPort p(L"GPR1:");
        EXPECT_EQ(p.GetPower(), SERIAL_POWER_ON);
        ASSERT_TRUE(p.OpenComm());
        EXPECT_TRUE(p.CloseComm());
        // COM3 keeps the 2 set in the previous block, and every other COM stays on.
        for (int n = 1; n <= 9; ++n) EXPECT_EQ(BoardPower(n), n == 3 ? 2u : 0u);
        CSerialComm g(L"GPR1:");
        EXPECT_EQ(g.GetPower(), 0u);
        ASSERT_TRUE(g.OpenComm());
        EXPECT_TRUE(g.CloseComm());
        for (int n = 1; n <= 9; ++n) EXPECT_EQ(BoardPower(n), n == 3 ? 2u : 0u);
    }
    {
        // The serial device counts the board's way; closing switches off even when the device
        // was on before the opening.
        ASSERT_TRUE(NORVOAPI::SetDevicePower(32 << 2, 0));
        CSerialComm c(L"COM3:");
        // CSerialComm answers in the board's numbers, where 0 is on.
        EXPECT_EQ(c.GetPower(), 0u);
        ASSERT_TRUE(c.OpenComm());
        EXPECT_EQ(BoardPower(3), 0u);
        EXPECT_TRUE(c.CloseComm());
        EXPECT_EQ(BoardPower(3), 4u);
        // Answers 4, the off state the closing left, and switches the board to 2.
        EXPECT_EQ(c.SetPower(2), 4u);
        EXPECT_EQ(BoardPower(3), 2u);
        EXPECT_EQ(c.SetPower(2), 2u);
    }
}

TEST(SerialPortPower, UartModeAndWakeGoThroughTheBoard) {
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:COM2"));
    CSerialPort p(L"COM2:");
    p.SetUartMode(3);  // stored for the opening
    EXPECT_EQ(boardtest::UartMode(2), 0);
    ASSERT_TRUE(p.OpenComm());
    EXPECT_EQ(boardtest::UartMode(2), 3);
    // The handle reports the same mode the board holds.
    EXPECT_EQ(CommGetUartMode(p.GetHandle()), 3);
    p.SetUartMode(4);
    EXPECT_EQ(boardtest::UartMode(2), 4);
    EXPECT_EQ(p.ResetWake(), 1);
    EXPECT_EQ(boardtest::WakeResets(2), 1u);
    CSerialComm c(L"COM2:");
    EXPECT_TRUE(p.CloseComm());
    ASSERT_TRUE(c.OpenComm());
    // A new CSerialComm's opening applies its own stored mode, 1, as in
    // UartModeWaitsForTheOutputToLeave.
    EXPECT_EQ(boardtest::UartMode(2), 1);
    EXPECT_EQ(c.ResetWake(), 1);
    EXPECT_EQ(boardtest::WakeResets(2), 2u);
}

TEST(SerialPortPower, DeviceCodes) {
    struct Row {
        const wchar_t* name;
        DWORD code;
    } rows[] = {
        {L"COM1:", 32}, {L"com2:", 64}, {L"COM9:", 8192}, {L"COM0:", 0}, {L"COM10:", 0},
        {L"GPR1:", 0},  {L"CO", 0},     {L"", 0},         {L"Com5", 512},
    };
    // A code needs COM plus one digit from 1 to 9, in any letter case and with the colon optional:
    // COM1 gives 32, com2 64, Com5 512 and COM9 8192. COM0, COM10 and names without the prefix
    // give 0.
    for (const Row& r : rows) EXPECT_EQ(serialdevice::DeviceCode(r.name), r.code) << testing::PrintToString(std::wstring(r.name));
    EXPECT_TRUE(serialdevice::HasComPrefix(L"cOm7:"));
    EXPECT_FALSE(serialdevice::HasComPrefix(L"SMS1:"));
}

// Pipes step a forked child and the parent through the test. The child holds the named mutex
// COM2:, so the parent's opening must give up after its wait; later the child opens the port
// itself and keeps it.
TEST(SerialPortProcesses, ASecondOpeningWaitsForTheMutexThenFailsAtTheDevice) {
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:COM2"));
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never returns; it ends only when the parent kills it.
    if (child == 0) {
        // Holds the port's mutex (as an opening in progress would), then opens the port.
        HANDLE m = CreateMutex(nullptr, TRUE, L"COM2:");
        char c = m ? 'm' : 'x';
        (void)!write(toParent[1], &c, 1);
        (void)!read(toChild[0], &c, 1);
        ReleaseMutex(m);
        CSerialComm comm(L"COM2:");
        c = comm.OpenComm() ? 'o' : 'x';
        (void)!write(toParent[1], &c, 1);
        for (;;) pause();
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'm');
    ASSERT_TRUE(VirtualClock::Select());
    CSerialPort port(L"COM2:");
    bool ok = true;
    // The opening waits exactly 5000 ms of virtual time for the mutex, then fails.
    EXPECT_EQ(Timed([&] { ok = port.OpenComm(); }, 6000), 5000 * kMs);
    EXPECT_FALSE(ok);

    c = 'r';
    ASSERT_EQ(write(toChild[1], &c, 1), 1);
    // The child has released the mutex and opened the port.
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    ASSERT_EQ(c, 'o');
    // The device is in standby when the second opening begins; it is left so.
    ASSERT_TRUE(NORVOAPI::SetDevicePower(64, 2));
    DWORD err = 0;
    Timed([&] {
        ok = port.OpenComm();
        err = GetLastError();
    }, 100);
    EXPECT_FALSE(ok);
    // The mutex is free now, so the failure comes from the device the child holds open.
    EXPECT_EQ(err, ERROR_ACCESS_DENIED);
    // The failed opening leaves the standby state unchanged.
    EXPECT_EQ(BoardPower(2), 2u);
    // Kills and reaps the child, which would otherwise pause forever.
    kill(child, SIGKILL);
    int st = 0;
    waitpid(child, &st, 0);
}

}  // namespace
