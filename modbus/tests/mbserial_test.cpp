// The serial line on a simulated line and the virtual clock: character times, port set-up, RTS,
// RTU and ASCII reception, the silence wait.
#include <algorithm>
#include <string>

#include "mb_helpers.h"
#include "modbus/mbserial.h"
#include "platform/kernel/clock.h"

namespace {

using namespace mbtest;
// Simulated line time is counted in nanoseconds, and this is one millisecond of it.
constexpr sim::Nanos kMs = sim::kMs;

// The parity numbers follow the Windows codes: 0 none, 1 odd, 2 even. The device's parity is
// compared with them as they are.
TMBSerialSettings Settings(int baud, int protocol = mbRTU, int parity = 0) {
    TMBSerialSettings s;
    s.baudRate = baud;
    s.protocol = protocol;
    s.parity = parity;
    return s;
}

// The rows fit 11 bits per character rounded to whole milliseconds: at 300 baud one character
// takes 36.7 ms, so t1.5 = 55 and t3.5 = 128. A master at 115200 gets 0 for both, while a slave
// there gets at least 1. For ASCII, 3.5 characters of 10 bits at 9600 is 3.65 ms, which rounds to
// 4.
TEST(MBSerialTimes, TableOfCharacterTimes) {
    struct Row {
        int baud;
        bool slave;
        int t15, t35;
    } rows[] = {
        {9600, false, 2, 4}, {19200, false, 1, 2}, {300, false, 55, 128},
        {115200, false, 0, 0}, {115200, true, 1, 1}, {38400, false, 0, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.baud << (r.slave ? " slave" : " master"));
        const TMBLineTimes t = MBRtuTimes(r.baud, r.slave);
        EXPECT_EQ(t.t15, r.t15);
        EXPECT_EQ(t.t35, r.t35);
    }
    EXPECT_EQ(MBCharTimes(3.5, 10, 9600), 4);  // the ASCII silence at 9600
}

class MBSerialLine : public LineTest {
protected:
    // Opens the line, waits for input and receives one frame.
    bool Receive(TMBSerialLine& line, const TMBSerialSettings& s, TMBSerialADU& adu, bool ascii = false) {
        // Returns false if the port does not open. Otherwise it polls every millisecond for up to
        // 5000 ticks for the first byte, then receives in the chosen framing.
        return OnThread([&] {
            if (!line.Open(L"COM2:", s)) return false;
            const DWORD begun = GetTickCount();
            while (line.Comm().NumberBytesInputBuffer() == 0 && GetTickCount() - begun < 5000) Sleep(1);
            return ascii ? line.RecvASCII(adu, L"COM2:") : line.RecvRTU(adu, L"COM2:");
        });
    }
};

// RTU read timeouts follow t1.5 but are never below 1 ms (at 115200 t1.5 is 0, yet the timeout is
// 1). ASCII uses 1000 ms. The write constant is 100 ms in every row. RTU uses 8 data bits and
// ASCII 7, with two stop bits when there is no parity and one when there is.
TEST_F(MBSerialLine, PortSetUp) {
    struct Row {
        int baud, protocol, parity;
        DWORD timeout;
        BYTE dataBits, stopBits;
    } rows[] = {
        {9600, mbRTU, 0, 2, 8, TWOSTOPBITS},
        {115200, mbRTU, 2, 1, 8, ONESTOPBIT},
        {300, mbRTU, 1, 55, 8, ONESTOPBIT},
        {9600, mbASCII, 0, 1000, 7, TWOSTOPBITS},
        {1200, mbASCII, 2, 1000, 7, ONESTOPBIT},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.baud << " protocol " << r.protocol << " parity " << r.parity);
        TMBSerialLine line(false);
        ASSERT_TRUE(line.Open(L"COM2:", Settings(r.baud, r.protocol, r.parity)));
        COMMTIMEOUTS t{};
        ASSERT_TRUE(GetCommTimeouts(line.Comm().GetHandle(), &t));
        EXPECT_EQ(t.ReadIntervalTimeout, r.timeout);
        EXPECT_EQ(t.ReadTotalTimeoutMultiplier, r.timeout);
        EXPECT_EQ(t.ReadTotalTimeoutConstant, r.timeout);
        EXPECT_EQ(t.WriteTotalTimeoutMultiplier, r.timeout);
        EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
        const sim::LineSettings s = device.Settings();
        EXPECT_EQ(s.baud, DWORD(r.baud));
        EXPECT_EQ(s.dataBits, r.dataBits);
        EXPECT_EQ(s.parity, BYTE(r.parity));
        EXPECT_EQ(s.stopBits, r.stopBits);
        line.Close();
    }
}

// RS-485 (mode 4), and no RTS delays (mode 5), leave RTS alone. Any pre- or post-data delay
// selects mode 1, in which the line raises and drops RTS itself.
TEST_F(MBSerialLine, RtsAndUartModes) {
    struct Row {
        bool rs485;
        int pre, post;
        int mode;
        bool rtsDriven;
    } rows[] = {
        {true, 10, 0, 4, false},
        {false, 0, 0, 5, false},
        {false, 10, 0, 1, true},
        {false, 0, 5, 1, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "RS485 " << r.rs485 << " pre " << r.pre << " post " << r.post);
        TMBSerialSettings s = Settings(9600);
        s.rs485 = r.rs485;
        s.rtsPreDataMS = r.pre;
        s.rtsPostDataMS = r.post;
        TMBSerialLine line(false);
        TMBSerialADU adu;
        const std::string frame = WithCrc(std::string("\x01\x03\x00\x00\x00\x01", 6));
        adu.AddData(frame.data(), static_cast<int>(frame.size()));
        EXPECT_TRUE(OnThread([&] { return line.Open(L"COM2:", s); }));
        // Running the clock after opening lets any RTS changes and bytes from the open be recorded
        // before the counts are taken as a baseline.
        ASSERT_TRUE(VirtualClock::RunFor(5));
        const size_t rtsBefore = device.Rts().size();
        const size_t bytesBefore = device.ByteTimes().size();
        EXPECT_TRUE(OnThread([&] { return line.Transmit(adu, L"COM2:", L"sent"); }));
        ASSERT_TRUE(VirtualClock::RunFor(5));
        EXPECT_EQ(device.Modes().back(), r.mode);
        const auto rts = device.Rts();
        const auto bytes = device.ByteTimes();
        ASSERT_EQ(bytes.size() - bytesBefore, frame.size());
        if (!r.rtsDriven) {
            EXPECT_EQ(rts.size(), rtsBefore);
            line.Close();
            continue;
        }
        // Up before the first byte by the delay plus the silence wait, down after the last.
        ASSERT_EQ(rts.size() - rtsBefore, 2u);
        const auto& up = rts[rtsBefore];
        const auto& down = rts[rtsBefore + 1];
        EXPECT_TRUE(up.first);
        EXPECT_FALSE(down.first);
        // Byte times mark when each byte finishes, so one character time is taken off to get the
        // moment the first byte began. RTS must rise at least the pre-data delay plus the 4 ms
        // silence at 9600 before that.
        const sim::Nanos firstStart = bytes[bytesBefore] - device.Settings().CharTime();
        EXPECT_GE(firstStart - up.second, (r.pre + 4) * kMs);
        EXPECT_GE(down.second - bytes.back(), r.post * kMs);
        EXPECT_LE(down.second - bytes.back(), (r.post + 2) * kMs);
        line.Close();
    }
}

// At 1200 baud (t1.5 14 ms, t3.5 32 ms, read interval 14 ms) a byte that comes after the read
// has ended: within t1.5 it continues the frame, before t3.5 it spoils it, later it begins the next.
TEST_F(MBSerialLine, RtuEndOfFrame) {
    ReportLines lines;
    const std::string frame = WithCrc(std::string("\x05\x03\x02\x12\x34", 5));
    // At 1200 baud with 11 bits a character takes 9.17 ms, so each gap leaves a silence one
    // character shorter. The gaps 22, 38 and 70 ms leave 12.8, 28.8 and 60.8 ms, against t1.5 = 14
    // and t3.5 = 32 ms.
    const sim::Nanos charTime = sim::LineSettings{1200, 8, NOPARITY, TWOSTOPBITS}.CharTime();
    struct Row {
        sim::Nanos gapAfterLastByte;  // from the last byte's arrival to the next one's
        bool received;
        bool framingError;
    } rows[] = {
        {22 * kMs, true, false},
        {38 * kMs, false, true},
        {70 * kMs, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.gapAfterLastByte / kMs << " ms");
        lines.Clear();
        // The frame less its last byte, then the last byte after the gap: received whole only
        // when the gap continues the frame.
        const std::string head = r.gapAfterLastByte < 30 * kMs ? frame.substr(0, 4) : frame;
        const std::string tail = r.gapAfterLastByte < 30 * kMs ? frame.substr(4) : std::string("\x05");
        device.SendAfter(10 * kMs, head);
        // The head is sent without gaps, so its last byte arrives one character time per byte
        // after the 10 ms start.
        const sim::Nanos lastArrives = 10 * kMs + static_cast<sim::Nanos>(head.size()) * charTime;
        // The send time is when the byte starts, so one character time is taken off for it to
        // arrive exactly the gap after the last one.
        device.SendAfter(lastArrives + r.gapAfterLastByte - charTime, tail);
        TMBSerialLine line(false);
        TMBSerialADU adu;
        EXPECT_EQ(Receive(line, Settings(1200), adu), r.received);
        EXPECT_EQ(lines.Has(L"COM2:: RTU framing error."), r.framingError);
        if (r.received) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(adu.Bytes()), adu.GetLength()), head == frame ? frame : head + tail);
        }
        ASSERT_TRUE(VirtualClock::RunFor(100));
        // A byte after t3.5 waits for the next frame.
        if (head == frame) {
            EXPECT_EQ(line.Comm().NumberBytesInputBuffer(), 1);
        }
        line.Close();
    }
}

TEST_F(MBSerialLine, OversizedFramesAreDropped) {
    ReportLines lines;
    TMBSerialLine line(false);
    TMBSerialADU adu;
    // 302 bytes without a pause are longer than any RTU frame, so the receiver refuses them and
    // keeps the ADU within its limit.
    device.SendAfter(5 * kMs, std::string(300, '\x11') + "\x01\x02");
    EXPECT_FALSE(Receive(line, Settings(19200), adu));
    EXPECT_TRUE(lines.Has(L"COM2:: RTU framing error."));
    EXPECT_LE(adu.GetLength(), TMBSerialLine::kMaxRtuFrame);
    // The line is in step again: the next frame is received.
    line.Close();
    const std::string frame = WithCrc(std::string("\x05\x03\x02\x12\x34", 5));
    device.SendAfter(50 * kMs, frame);
    TMBSerialADU next;
    EXPECT_TRUE(Receive(line, Settings(19200), next));
    line.Close();

    TMBSerialADU ascii;
    // A start character followed by 600 digits and no CR LF must end in the no-end-frame error
    // while staying within the ASCII limit.
    device.SendAfter(5 * kMs, ":" + std::string(600, '0'));
    lines.Clear();
    EXPECT_FALSE(Receive(line, Settings(19200, mbASCII), ascii, true));
    EXPECT_TRUE(lines.Has(L"COM2:: ASCII framing error (no end frame)."));
    EXPECT_LE(ascii.GetLength(), TMBSerialLine::kMaxAsciiFrame);
    line.Close();
}

TEST_F(MBSerialLine, AsciiFrames) {
    ReportLines lines;
    struct Row {
        std::string input;
        bool slave;
        bool received;
        const wchar_t* warning;
    } rows[] = {
        {"x?:01" ":010300000001FB\r\n", false, true, nullptr},
        {":010300000001FA\r\n:010300000001FB\r\n", false, true, nullptr},  // a wrong LRC: reading goes on
        {"0103\r\n", false, false, L"COM2:: ASCII framing error (no start frame)."},
        {"0103\r\n", true, false, L"COM2: ASCII framing error (no start frame)."},
        {":0103", false, false, L"COM2:: ASCII framing error (no end frame)."},
        {":0103", true, false, L"COM2: ASCII framing error (no end frame)."},
        // Only CR LF ends a frame: with characters between them the LRC would be read from them.
        {":11030200FFEB\r" + std::string(32, 'D') + "\n", false, false, L"COM2:: ASCII framing error (no end frame)."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.input);
        lines.Clear();
        device.SendAfter(5 * kMs, r.input);
        TMBSerialLine line(r.slave);
        TMBSerialADU adu;
        EXPECT_EQ(Receive(line, Settings(9600, mbASCII), adu, true), r.received);
        if (r.received) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(adu.Bytes()), adu.GetLength()),
                      ":010300000001FB\r\n");
        }
        if (r.warning) {
            EXPECT_TRUE(lines.Has(r.warning));
        }
        line.Close();
        // Running the clock between rows lets leftover input and timers settle before the next
        // row.
        ASSERT_TRUE(VirtualClock::RunFor(10));
    }
}

// An ASCII line at 9600 waits 4 ms of silence, which is MBCharTimes(3.5, 10, 9600).
TEST_F(MBSerialLine, InputDuringTheSilenceWaitRestartsIt) {
    ReportLines lines;
    TMBSerialLine line(false);
    const int quiet = OnThread([&] {
        line.Open(L"COM2:", Settings(9600, mbASCII));
        const DWORD begun = GetTickCount();
        line.WaitForIdle(L"COM2:");
        return static_cast<int>(GetTickCount() - begun);
    });
    EXPECT_EQ(quiet, 4);
    EXPECT_FALSE(lines.HasPrefix(L"COM2:: flushing"));
    line.Close();

    // A character arriving 2 ms into the wait: the wait begins again once it has been dropped.
    const sim::Nanos charTime = sim::LineSettings{9600, 7, NOPARITY, TWOSTOPBITS}.CharTime();
    const int restarted = OnThread([&] {
        line.Open(L"COM2:", Settings(9600, mbASCII));
        // The send starts one character time early, so that the character arrives 2 ms into the
        // wait.
        device.SendAfter(2 * kMs - charTime, "x");
        const DWORD begun = GetTickCount();
        line.WaitForIdle(L"COM2:");
        return static_cast<int>(GetTickCount() - begun);
    });
    // 2 ms before the character, then a new 4 ms wait, plus up to 1 ms of tick rounding, gives 6
    // to 7 ms. The character is flushed exactly once, leaving the buffer empty.
    EXPECT_GE(restarted, 6);
    EXPECT_LE(restarted, 7);
    EXPECT_EQ(lines.Count(L"COM2:: flushing input chars in WaitForIdle()."), 1);
    EXPECT_EQ(line.Comm().NumberBytesInputBuffer(), 0);
    line.Close();
}

}  // namespace
