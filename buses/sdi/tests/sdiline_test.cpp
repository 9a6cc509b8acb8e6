// The SDI-12 data line: software parity, the transmit sequence and its timing, the port's power
// through the board, and the timers that decide on the break.
#include "sdi_helpers.h"

#include <cstring>

#include "platform/board/board.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/clock.h"

namespace {

constexpr sim::Nanos kMs = sim::kMs;

// A far end that sends the bytes it is given as they are (8N1 at 1200 baud) and records the
// station's settings and its opening and closing.
class RawDevice : public sim::Device {
public:
    void OnAttach(sim::FarEnd& f, sim::Nanos) override {
        far = &f;
        f.SetSettings({1200, 8, NOPARITY, ONESTOPBIT});
    }
    void OnDetach(sim::Nanos) override { far = nullptr; }
    void OnSettings(sim::FarEnd&, const sim::LineSettings& s, sim::Nanos) override { settings.push_back(s); }
    void OnPortOpen(sim::FarEnd&, bool open, sim::Nanos) override { opens.push_back(open); }
    void Send(const std::string& bytes) {
        std::lock_guard<std::recursive_mutex> g(far->Lock());
        far->Send(bytes.data(), bytes.size());
    }
    sim::FarEnd* far = nullptr;
    std::vector<sim::LineSettings> settings;
    std::vector<bool> opens;
};

DWORD BoardPower(DWORD device) {
    DWORD state = 0xFFFF;
    board::GetDevicePower(device, state);
    return state;
}

constexpr DWORD kCom5 = 32u << 4;

TEST(SdiLine, EvenParityInBitSeven) {
    struct Row {
        unsigned char c, expect;
    } rows[] = {
        {'0', 0x30}, {'1', 0xB1}, {'M', 0x4D}, {'!', 0x21}, {'I', 0xC9}, {'D', 0x44}, {0x00, 0x00}, {0x7F, 0xFF},
    };
    for (const Row& r : rows) EXPECT_EQ(CSDIComm::MakeEvenParity(r.c), r.expect) << int(r.c);
}

TEST(SdiLine, ReadsCheckAndStripTheParity) {
    ASSERT_TRUE(VirtualClock::Select());
    ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:sdi"));
    RawDevice dev;
    ASSERT_TRUE(sim::AttachToPort(L"COM5:", &dev));
    CSDIComm line(L"COM5:");
    ASSERT_TRUE(line.OpenComm());
    // The port runs 8N1 at 1200 baud: the parity is the line's own business.
    ASSERT_FALSE(dev.settings.empty());
    EXPECT_EQ(dev.settings.back(), (sim::LineSettings{1200, 8, NOPARITY, ONESTOPBIT}));

    dev.Send(std::string("\xB1\x31\x30", 3));
    struct Got {
        bool ok[4];
        unsigned char c[4];
        bool parity[4];
    };
    const Got g = OnThread([&] {
        Got r{};
        for (int i = 0; i < 4; ++i) {
            r.c[i] = 0xEE;
            r.ok[i] = line.GetChar(&r.c[i]);
            r.parity[i] = line.ParityError();
        }
        return r;
    });
    EXPECT_TRUE(g.ok[0]);
    EXPECT_EQ(g.c[0], '1');
    EXPECT_FALSE(g.parity[0]);
    EXPECT_FALSE(g.ok[1]);  // "1" without its parity bit
    EXPECT_EQ(g.c[1], '1');
    EXPECT_TRUE(g.parity[1]);
    EXPECT_TRUE(g.ok[2]);
    EXPECT_EQ(g.c[2], '0');
    EXPECT_FALSE(g.parity[2]);
    EXPECT_FALSE(g.ok[3]);  // nothing came: no parity error
    EXPECT_FALSE(g.parity[3]);

    // Strings: zero-terminated after each character, false at the first bad one.
    std::string text;
    for (char c : std::string("0+1.5\r\n")) text.push_back(static_cast<char>(CSDIComm::MakeEvenParity(c)));
    dev.Send(text + "\x31");
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_EQ(line.NumberBytesInputBuffer(), 8);
    EXPECT_TRUE(line.KeyPressed());
    unsigned char buf[CSDIComm::kMaxWaitingChars + 1];
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_TRUE(OnThread([&] { return line.GetStr(buf, 5); }));
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "0+1.5");
    EXPECT_FALSE(OnThread([&] { return line.GetStr(buf); }));
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "\r\n");
    EXPECT_FALSE(line.KeyPressed());

    // All that waits, but never more than the buffer the line promises.
    dev.Send(std::string(100, '\x30'));
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_TRUE(OnThread([&] { return line.GetStr(buf); }));
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(buf)), size_t(CSDIComm::kMaxWaitingChars));
    line.FlushInput();
    EXPECT_EQ(line.NumberBytesInputBuffer(), 0);

    // A copy shares the port.
    CSDIComm copy = line;
    EXPECT_TRUE(copy.IsOpen());
    EXPECT_TRUE(line.CloseComm());
    EXPECT_FALSE(line.IsOpen());
    EXPECT_EQ(dev.opens, (std::vector<bool>{true, false}));
    sim::Detach(&dev);
}

TEST(SdiLine, TransmitSequenceAndTiming) {
    ASSERT_TRUE(VirtualClock::Select());
    struct Row {
        const wchar_t* port;
        const char* lineName;
        std::vector<int> modes;  // the UART modes the port was set to, in order
    } rows[] = {
        {L"COM5:", "sdi5", {3, 1}},  // back to RS-232 after each command
        {L"COM4:", "sdi4", {3, 3}},  // SDI-12 from the opening on
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lineName);
        ASSERT_TRUE(SetCommPortMapping(r.port, std::string("sim:") + r.lineName));
        sim::SdiBus bus;
        ASSERT_TRUE(sim::AttachToPort(r.port, &bus));
        CSDIComm line(r.port);
        ASSERT_TRUE(line.OpenComm());

        // Four characters at 1200 baud: 33 ms, and 2 ms more before the echo is read.
        struct Sent {
            bool ok;
            DWORD began, sentAt;
            int priority;
            int waiting;
        };
        Sent s = OnThread([&] {
            Sent x{};
            unsigned long at = 0;
            x.began = GetTickCount();
            x.ok = line.PutStr(L"0XY!", false, 0, 0, at);
            x.sentAt = static_cast<DWORD>(at);
            x.priority = GetThreadPriority(GetCurrentThread());
            x.waiting = line.NumberBytesInputBuffer();
            return x;
        });
        EXPECT_TRUE(s.ok);
        EXPECT_GE(s.sentAt - s.began, 35u);
        EXPECT_LT(s.sentAt - s.began, 45u);
        EXPECT_EQ(s.priority, THREAD_PRIORITY_ABOVE_NORMAL);
        EXPECT_EQ(s.waiting, 0);  // the echo has been read back

        auto cmds = bus.Commands();
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].text, "0XY!");
        EXPECT_FALSE(cmds[0].garbled);  // 7E1 at 1200 baud
        EXPECT_EQ(cmds[0].uartModes, (std::vector<int>{3, 3, 3, 3}));
        std::vector<int> modes;
        for (const auto& m : bus.UartModes()) modes.push_back(m.first);
        EXPECT_EQ(modes, r.modes);

        // With the break and marking the driver uses.
        bus.ClearRecords();
        s = OnThread([&] {
            Sent x{};
            unsigned long at = 0;
            x.began = GetTickCount();
            x.ok = line.PutStr(L"0!", true, 15, 10, at);
            x.sentAt = static_cast<DWORD>(at);
            return x;
        });
        EXPECT_TRUE(s.ok);
        EXPECT_EQ(bus.Breaks(), (std::vector<sim::Nanos>{15 * kMs}));
        cmds = bus.Commands();
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].breakLength, 15 * kMs);
        EXPECT_GE(cmds[0].marking, 10 * kMs);
        EXPECT_GE(s.sentAt - s.began, 15u + 10u + 16u + 2u);
        EXPECT_EQ(line.ResetWake(), 1);
        line.CloseComm();
        sim::Detach(&bus);
    }
    EXPECT_EQ(boardtest::UartMode(5), 1);
    EXPECT_EQ(boardtest::UartMode(4), 3);
    EXPECT_EQ(boardtest::WakeResets(4), 1u);
    EXPECT_EQ(boardtest::WakeResets(5), 1u);
}

TEST(SdiLine, PowerThroughTheBoard) {
    ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:sdi"));
    CSDIComm line(L"COM5:");
    // The board counts the other way round.
    struct Row {
        SDIPOWER state;
        DWORD board;
    } rows[] = {{SDIPOWER_ON, 0}, {SDIPOWER_3, 1}, {SDIPOWER_2, 2}, {SDIPOWER_1, 3}, {SDIPOWER_OFF, 4}};
    SDIPOWER previous = SDIPOWER_OFF;
    for (const Row& r : rows) {
        if (r.state == SDIPOWER_OFF) continue;
        EXPECT_EQ(line.SetPower(r.state), previous);
        EXPECT_EQ(BoardPower(kCom5), r.board) << r.state;
        previous = r.state;
    }
    // The same state again passes nothing to the board.
    ASSERT_TRUE(board::SetDevicePower(kCom5, 4));
    EXPECT_EQ(line.SetPower(SDIPOWER_1), SDIPOWER_1);
    EXPECT_EQ(BoardPower(kCom5), 4u);
    EXPECT_EQ(line.SetPower(SDIPOWER_OFF), SDIPOWER_1);
    EXPECT_EQ(BoardPower(kCom5), 4u);

    // Names in any case; others switch nothing on the board but keep their state.
    CSDIComm lower(L"com3:");
    lower.SetPower(SDIPOWER_ON);
    EXPECT_EQ(BoardPower(32u << 2), 0u);
    for (const wchar_t* name : {L"COM0:", L"COMX:", L"LPT1:", L"CO", L""}) {
        CSDIComm other(name);
        EXPECT_EQ(other.SetPower(SDIPOWER_ON), SDIPOWER_OFF);
        EXPECT_EQ(other.SetPower(SDIPOWER_2), SDIPOWER_ON);
    }

    // Opening powers the port; a port that does not open is left off.
    ASSERT_TRUE(line.OpenComm());
    EXPECT_EQ(BoardPower(kCom5), 0u);
    EXPECT_TRUE(line.CloseComm());
    EXPECT_EQ(BoardPower(kCom5), 4u);
    CSDIComm missing(L"COM6:");
    EXPECT_FALSE(missing.OpenComm());
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(BoardPower(32u << 5), 4u);
    EXPECT_TRUE(missing.CloseComm());
    // Only one opening at a time.
    ASSERT_TRUE(line.OpenComm());
    CSDIComm second(L"COM5:");
    EXPECT_FALSE(second.OpenComm());
    EXPECT_TRUE(line.IsOpen());
    line.CloseComm();
}

TEST(SdiLine, TimersDecideTheBreak) {
    ASSERT_TRUE(VirtualClock::Select());
    CTxTimer tx(70);
    EXPECT_TRUE(tx.Expired(L'0'));  // no character yet
    tx.Restart(L'0');
    EXPECT_FALSE(tx.Expired(L'0'));
    EXPECT_TRUE(tx.Expired(L'1'));
    ASSERT_TRUE(VirtualClock::Advance(69));
    EXPECT_FALSE(tx.Expired(L'0'));
    ASSERT_TRUE(VirtualClock::Advance(1));
    EXPECT_TRUE(tx.Expired(L'0'));
    tx.Restart(L'0');
    tx.Expire();
    EXPECT_TRUE(tx.Expired(L'0'));
    CTxTimer copy(70, true);
    EXPECT_TRUE(copy.Expired(L'0'));
    tx.Restart(L'a');
    copy = tx;
    EXPECT_FALSE(copy.Expired(L'a'));
    EXPECT_TRUE(copy.Expired(L'a' + 0x100));  // not an 8-bit character

    CTimer t(100);
    EXPECT_FALSE(t.Expired());
    ASSERT_TRUE(VirtualClock::Advance(100));
    EXPECT_TRUE(t.Expired());
    t.Restart();
    EXPECT_FALSE(t.Expired());
    t.Expire();
    EXPECT_TRUE(t.Expired());
    EXPECT_TRUE(CTimer(100, true).Expired());
}

}  // namespace
