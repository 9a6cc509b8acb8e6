// Single commands and the raw buffer, the simulated sensors' wake rules, and the line's timing as
// the sensors see it.
#include "sdi_helpers.h"

#include <algorithm>
#include <cstring>

#include "platform/board/boardtest.h"
#include "platform/kernel/clock.h"

namespace {

constexpr sim::Nanos kMs = sim::kMs;

class SdiCommands : public SdiTest {};

TEST_F(SdiCommands, AnswersReachTheCaller) {
    sim::SdiSensor s = Sensor('0');
    s.seconds = 0;
    bus.Add(s);
    InitializeSDI(L"COM5:");
    testsupport::ReportLines debug(REPORT_DEBUG);
    struct Row {
        const wchar_t* command;
        const wchar_t* response;
    } rows[] = {
        {L"0!", L"0"},
        {L"0I!", L"014SIMULATRSDI12S100SN000001"},
        {L"?!", L"0"},
        {L"0M!", L"00002"},
        {L"0D0!", L"0+1.23+4.5"},
        {L"0A3!", L"3"},
        {L"3!", L"3"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(r.command)));
        const Sent s = OnThread([&] { return Send(r.command); });
        EXPECT_EQ(s.err, SDI_NONE);
        EXPECT_EQ(s.response, r.response);
        EXPECT_EQ(s.count, std::wcslen(r.response));
    }
    EXPECT_TRUE(debug.Has(L"SDI cmd: 0I!"));
    EXPECT_TRUE(debug.Has(L"SDI response: 014SIMULATRSDI12S100SN000001"));
    // The old address is gone.
    EXPECT_EQ(OnThread([] { return Send(L"0!"); }).err, SDI_NO_RESPONSE);

    // The caller's buffer bounds the text, not the count.
    const Sent small = OnThread([] { return Send(L"3I!", 5); });
    EXPECT_EQ(small.err, SDI_NONE);
    EXPECT_EQ(small.response, L"314S");
    EXPECT_EQ(small.count, 28u);
    unsigned long n = 0;
    EXPECT_EQ(OnThread([&] { return SendCmd(L"3!", nullptr, 0, &n); }), SDI_NONE);
    EXPECT_EQ(n, 1u);
}

TEST_F(SdiCommands, ASensorWithoutIdentificationStillAcknowledges) {
    sim::SdiSensor s = Sensor('4');
    s.noIdentification = true;
    bus.Add(s);
    InitializeSDI(L"COM5:");
    const Sent ack = OnThread([] { return Send(L"4!"); });
    EXPECT_EQ(ack.err, SDI_NONE);
    EXPECT_EQ(ack.response, L"4");
    EXPECT_EQ(OnThread([] { return Send(L"4I!"); }).err, SDI_NO_RESPONSE);
}

TEST_F(SdiCommands, RawBufferReadsWhatCame) {
    sim::SdiSensor s = Sensor('0');
    s.seconds = 1;
    bus.Add(s);
    InitializeSDI(L"COM5:");
    unsigned char buf[16];
    EXPECT_FALSE(OnThread([&] { return ReadSDIBuffer(buf, sizeof buf); }));
    // A measurement started by hand: its service request waits in the buffer.
    EXPECT_EQ(OnThread([] { return Send(L"0M!"); }).response, L"00012");
    ASSERT_TRUE(VirtualClock::RunFor(1500));
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_TRUE(OnThread([&] { return ReadSDIBuffer(buf, 3); }));
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "0\r");
    EXPECT_TRUE(OnThread([&] { return ReadSDIBuffer(buf, sizeof buf); }));
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "\n");
    EXPECT_FALSE(OnThread([&] { return ReadSDIBuffer(buf, sizeof buf); }));
    EXPECT_EQ(buf[0], 0);
    EXPECT_FALSE(OnThread([&] { return ReadSDIBuffer(buf, 1); }));
}

// The sensors' rules, seen by sending commands with the data line itself.
TEST_F(SdiCommands, SensorsWakeOnABreakAndSleepAfterASilence) {
    bus.Add(Sensor('0'));
    CSDIComm line(L"COM5:");
    ASSERT_TRUE(line.OpenComm());
    // Sends a command and tells whether the sensor answered it.
    auto answered = [&](bool withBreak, unsigned long breakMs, unsigned long markMs) {
        const size_t before = bus.Replies().size();
        OnThread([&] {
            unsigned long at = 0;
            line.PutStr(L"0!", withBreak, breakMs, markMs, at);
            return 0;
        });
        EXPECT_TRUE(VirtualClock::RunFor(40));
        line.FlushInput();
        return bus.Replies().size() > before;
    };
    EXPECT_FALSE(answered(false, 0, 10));  // asleep
    EXPECT_FALSE(answered(true, 10, 10));  // too short a break
    EXPECT_TRUE(answered(true, 12, 10));
    EXPECT_TRUE(answered(false, 0, 10));   // still awake
    ASSERT_TRUE(VirtualClock::RunFor(120));
    EXPECT_FALSE(answered(false, 0, 10));  // 100 ms of marking: back to sleep
    EXPECT_FALSE(answered(true, 15, 5));   // the command came too soon after the break
    EXPECT_TRUE(answered(true, 15, 9));
    // 9600 baud is noise to the sensors.
    line.CloseComm();
    line.SetConfiguration(9600, 8, NOPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(line.OpenComm());
    EXPECT_FALSE(answered(true, 15, 10));
    EXPECT_TRUE(bus.Commands().back().garbled);

    // Two sensors answering at once spoil each other's answer.
    line.CloseComm();
    line.SetConfiguration(1200, 8, NOPARITY, ONESTOPBIT, 0);
    ASSERT_TRUE(line.OpenComm());
    bus.Add(Sensor('1'));
    OnThread([&] {
        unsigned long at = 0;
        return line.PutStr(L"?!", true, 15, 10, at);
    });
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_TRUE(bus.Replies().back().collided);
    EXPECT_EQ(bus.Commands().back().answeredBy, "01");

    // Without the line's echo the transmit sequence does not wait for it.
    bus.SetEcho(false);
    const DWORD took = OnThread([&] {
        const DWORD t0 = GetTickCount();
        unsigned long at = 0;
        line.PutStr(L"1!", false, 0, 0, at);
        return GetTickCount() - t0;
    });
    EXPECT_GE(took, 18u + 22u);  // 16 ms to send and 2 more, then one read that times out
    line.CloseComm();
}

struct Spread {
    double min = 1e18, max = 0, sum = 0;
    int n = 0;
    void Add(double v) {
        min = std::min(min, v);
        max = std::max(max, v);
        sum += v;
        ++n;
    }
    double Mean() const { return n ? sum / n : 0; }
};

// The line's timing on the virtual clock, as the sensors record it: breaks, marking, the UART
// mode while the command is on the line, and back to RS-232 after it.
TEST_F(SdiCommands, LineTimingAsTheSensorsSeeIt) {
    sim::SdiSensor s = Sensor('0');
    s.seconds = 0;
    bus.Add(s);
    bus.Add(Sensor('1'));
    InitializeSDI(L"COM5:");
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(OnThread([] { return Collect(L"0M!"); }).err, SDI_NONE);
        EXPECT_EQ(OnThread([] { return Send(L"1I!"); }).err, SDI_NONE);
    }
    const auto cmds = bus.Commands();
    ASSERT_EQ(cmds.size(), 15u);
    Spread brk, mark, gap;
    for (const auto& c : cmds) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.uartModes, std::vector<int>(c.text.size(), 3));
        if (c.breakLength) {
            EXPECT_GE(c.breakLength, 12 * kMs);
            EXPECT_GE(c.marking, 8333333);
            brk.Add(double(c.breakLength) / kMs);
            mark.Add(double(c.marking) / kMs);
        } else {
            gap.Add(double(c.marking) / kMs);
        }
    }
    // A call's first command and a change of sensor go with a break; "0D0!" follows its "0M!"
    // within 70 ms and goes without.
    EXPECT_EQ(brk.n, 10);
    EXPECT_EQ(gap.n, 5);
    // Mode 3 for each command, 1 after it.
    const auto modes = bus.UartModes();
    ASSERT_EQ(modes.size(), 2 * cmds.size());
    for (size_t i = 0; i < modes.size(); ++i) {
        EXPECT_EQ(modes[i].first, i % 2 ? 1 : 3) << i;
        if (i % 2 == 0) {
            EXPECT_LE(modes[i].second, cmds[i / 2].start);
        } else {
            EXPECT_GT(modes[i].second, cmds[i / 2].end);
        }
    }
    EXPECT_EQ(boardtest::UartMode(5), 1);
    std::printf("virtual clock: break %.2f..%.2f ms (mean %.2f), marking after it %.2f..%.2f ms (mean %.2f), "
                "marking without break %.2f..%.2f ms\n",
                brk.min, brk.max, brk.Mean(), mark.min, mark.max, mark.Mean(), gap.min, gap.max);
}

// The same on the host's clock: waits end late, never early. Bounds are the standard's.
TEST(SdiRealTime, LineTimingOnTheHostClock) {
    ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:sdi"));
    sim::SdiBus bus;
    sim::SdiSensor s;
    s.address = '0';
    bus.Add(s);
    ASSERT_TRUE(sim::AttachToPort(L"COM5:", &bus));
    InitializeSDI(L"COM5:");
    constexpr int kCommands = 20;
    int ok = 0;
    for (int i = 0; i < kCommands; ++i) {
        wchar_t buf[101];
        unsigned long n = 0;
        if (SendCmd(L"0!", buf, 101, &n) == SDI_NONE) ++ok;
    }
    const auto cmds = bus.Commands();
    Spread brk, mark;
    for (const auto& c : cmds) {
        EXPECT_EQ(c.uartModes, std::vector<int>(c.text.size(), 3));
        if (!c.breakLength) continue;
        EXPECT_GE(c.breakLength, 12 * kMs);
        EXPECT_GE(c.marking, 8333333);
        brk.Add(double(c.breakLength) / kMs);
        mark.Add(double(c.marking) / kMs);
    }
    // A retry soon after the last command goes without a break, as the line allows; a loaded host
    // retries more. The exchange opens with one.
    ASSERT_FALSE(cmds.empty());
    EXPECT_NE(cmds.front().breakLength, 0);
    std::printf("host clock, %d of %d answered in %zu sends: break %.2f..%.2f ms (mean %.2f), "
                "marking %.2f..%.2f ms (mean %.2f)\n",
                ok, kCommands, cmds.size(), brk.min, brk.max, brk.Mean(), mark.min, mark.max, mark.Mean());
    // A loaded host may miss response windows, more of them the busier it is; what is checked here
    // is the line timing above, and that the exchange works at all.
    EXPECT_GT(ok, 0);
    sim::Detach(&bus);
}

}  // namespace

namespace {

TEST(SdiModule, PathAndVersionOfTheLibrary) {
    EXPECT_EQ(CString(L"\\Windows\\libSDI.so"), CString(GetSDIPath()));
    CString version(GetSDIVersion());
    EXPECT_NE(CString(L"Unknown"), version);
    EXPECT_EQ(2, version.Replace(L".", L"."));  // three numbers
}

}  // namespace
