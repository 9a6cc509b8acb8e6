#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/services/report.h"
#include "fake_remote.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/clock.h"
#include "platform/files/debug.h"
#include "platform/text/format.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/threads.h"

namespace {

struct Got {
    int level;
    std::wstring text;
};

// Hooks that record what they receive, each in its own list.
std::vector<Got> g_a, g_b, g_c;
void HookA(void*, int level, LPCTSTR text) { g_a.push_back({level, text}); }
void HookB(void*, int level, LPCTSTR text) { g_b.push_back({level, text}); }
void HookC(void* ctx, int level, LPCTSTR text) {
    EXPECT_EQ(&g_c, ctx);
    g_c.push_back({level, text});
}

std::string DebugLog() {
    std::ifstream in(DebugLogPath(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void SetStationUtc(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME st{};
    st.wYear = year;
    st.wMonth = month;
    st.wDay = day;
    st.wHour = hour;
    st.wMinute = minute;
    st.wSecond = second;
    ASSERT_TRUE(SetSystemTime(&st));
}

using testsupport::Spawn;  // a platform thread: the virtual clock counts those only

}  // namespace

// Each level function reaches exactly the hooks whose mask holds its bit, with the text as
// formatted and without time stamp.
TEST(Report, LevelsReachTheHooksWhoseMaskHoldsTheirBit) {
    Report.SetBypass(true);  // keep the lines off the network
    Report.Hook(HookA, nullptr);  // Status, Warning, Error
    Report.Hook(HookB, nullptr);
    Report.SetFilter(HookB, REPORT_I2C | REPORT_NOTE);
    Report.Hook(HookC, &g_c);
    Report.SetFilter(HookC, -1);

    struct Case {
        std::function<void()> log;
        int level;
        const wchar_t* text;
        bool a, b;
    } cases[] = {
        {[] { Report.Debug(L"d%d", 1); }, REPORT_DEBUG, L"d1", false, false},
        {[] { Report.Status(L"s%s", L"x"); }, REPORT_STATUS, L"sx", true, false},
        {[] { Report.Warning(L"w"); }, REPORT_WARNING, L"w", true, false},
        {[] { Report.Error(L"e %04X", 0xBEEFu); }, REPORT_ERROR, L"e BEEF", true, false},
        {[] { Report.Fatal(L"f"); }, REPORT_FATAL, L"f", false, false},
        {[] { Report.Note(L"n"); }, REPORT_NOTE, L"n", false, true},
        {[] { Report.Maintenance(L"m"); }, REPORT_MAINTENANCE, L"m", false, false},
        {[] { Report.BXP(L"b"); }, REPORT_BXP, L"b", false, false},
        {[] { Report.I2C(L"i %.1f", 2.25); }, REPORT_I2C, L"i 2.2", false, true},
    };
    for (const auto& c : cases) {
        g_a.clear();
        g_b.clear();
        g_c.clear();
        c.log();
        ASSERT_EQ(1u, g_c.size()) << c.level;
        EXPECT_EQ(c.level, g_c[0].level);
        EXPECT_EQ(std::wstring(c.text), g_c[0].text);
        EXPECT_EQ(c.a, g_a.size() == 1) << c.level;
        EXPECT_EQ(c.b, g_b.size() == 1) << c.level;
    }
    // Text handed to DefaultHandler is not a format.
    g_c.clear();
    Report.DefaultHandler(REPORT_ERROR, L"100% %s %d");
    ASSERT_EQ(1u, g_c.size());
    EXPECT_EQ(L"100% %s %d", g_c[0].text);
}

// A Debug line under the default filters is not even formatted; an I2C line is (bit 256 is in
// the initial combined filter) but reaches only hooks that take I2C and is not sent out.
TEST(Report, DefaultFiltersFormatNoDebugLineAndSendNoI2CLine) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    EXPECT_EQ(-2, Report.GetFilter());
    EXPECT_EQ(-258, Report.GetSerialDebugFilter());
    const unsigned long misfits = zfmt::MisfitCount();
    Report.Debug(L"%d", L"not a number");
    EXPECT_EQ(misfits, zfmt::MisfitCount());
    Report.I2C(L"%d", L"not a number");
    EXPECT_EQ(misfits + 1, zfmt::MisfitCount());

    Report.Hook(HookA, nullptr);
    Report.Hook(HookB, nullptr);
    EXPECT_EQ(-2, Report.GetFilter());  // hooking does not recompute
    Report.SetFilter(HookB, REPORT_I2C);
    g_a.clear();
    Report.I2C(L"bus %d", 1);
    EXPECT_TRUE(g_a.empty());
    ASSERT_EQ(1u, g_b.size());
    Report.Status(L"marker");
    ASSERT_TRUE(fake.WaitForOpcode(108, 1));
    ASSERT_EQ(1u, fake.Fields().size());  // the I2C line never left
    EXPECT_EQ(REPORT_STATUS, FakeRemoteService::DebugLevel(fake.Fields()[0]));

    Report.SetSerialDebugFilter(Report.GetSerialDebugFilter() | REPORT_I2C);
    Report.I2C(L"bus %d", 2);
    ASSERT_TRUE(fake.WaitForOpcode(108, 2));
    EXPECT_EQ(REPORT_I2C, FakeRemoteService::DebugLevel(fake.Fields()[1]));
}

TEST(Report, GetFilterFollowsHooksAndTheSerialFilter) {
    struct Step {
        std::function<void()> act;
        int combined, a, b;
    } steps[] = {
        {[] {}, -2, 0, 0},
        {[] { Report.Hook(HookA, nullptr); }, -2, 14, 0},
        {[] { Report.SetSerialDebugFilter(REPORT_STATUS); }, 14, 14, 0},
        {[] { Report.Hook(HookB, nullptr); }, 14, 14, 14},
        {[] { Report.SetFilter(HookB, REPORT_I2C); }, 14 | 256, 14, 256},
        {[] { Report.UnHook(HookA); }, 2 | 256, 0, 256},
        {[] { Report.Hook(HookB, nullptr); }, 2 | 256 | 14, 0, 14},  // newest entry answers
        {[] { Report.UnHook(HookB); }, 2, 0, 0},                      // the older entry stays, with 0
        {[] { Report.SetFilter(HookB, REPORT_ERROR); }, 2 | 8, 0, 8},  // ... as SetFilter shows
        {[] { Report.SetFilter(HookA, REPORT_FATAL); }, 2 | 8, 0, 8},  // not hooked: nothing to set
        {[] { Report.SetSerialDebugFilter(0); }, 8, 0, 8},
        {[] { Report.UnHook(HookB); }, 0, 0, 0},
        {[] { Report.UnHook(HookB); }, 0, 0, 0},
    };
    int i = 0;
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(s.combined, Report.GetFilter()) << "step " << i;
        EXPECT_EQ(s.a, Report.GetFilter(HookA)) << "step " << i;
        EXPECT_EQ(s.b, Report.GetFilter(HookB)) << "step " << i;
        ++i;
    }
}

// Time-stamped lines reach the remote communications program as field 108: the level as a
// 32-bit little-endian word, then the line "MM/DD/YYYY hh:mm:ss text\r\n" (UTC) as 8-bit text.
TEST(Report, LinesTravelAsDebugMessageFields) {
    ASSERT_TRUE(VirtualClock::Select());
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    SetStationUtc(2031, 1, 2, 3, 4, 5);

    Report.Status(L"Pump %d on", 3);
    Report.DefaultHandler(REPORT_ERROR, L"100% %s done");
    Report.RawHandler(REPORT_WARNING, L"raw");
    Report.Maintenance(L"caf\u00e9");
    ASSERT_TRUE(fake.WaitForFields(4));
    const auto f = fake.Fields();
    ASSERT_EQ(4u, f.size());
    for (const auto& x : f) ASSERT_GE(x.data.size(), 4u);
    struct Want {
        int level;
        const char* text;
    } want[] = {
        {REPORT_STATUS, "01/02/2031 03:04:05 Pump 3 on\r\n"},
        {REPORT_ERROR, "01/02/2031 03:04:05 100% %s done\r\n"},
        {REPORT_WARNING, "raw"},
        {REPORT_MAINTENANCE, "01/02/2031 03:04:05 caf\xE9\r\n"},
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(108, f[i].opcode);
        EXPECT_EQ(want[i].level, FakeRemoteService::DebugLevel(f[i]));
        EXPECT_EQ(std::string(want[i].text), FakeRemoteService::DebugText(f[i]));
        EXPECT_EQ(4 + std::string(want[i].text).size() + 1, f[i].data.size());  // one terminator
    }
    EXPECT_EQ(1, fake.Connections());  // one link for all lines

    // The level word is little-endian: Maintenance (64) is 40 00 00 00; a custom mask too.
    EXPECT_EQ((std::vector<uint8_t>{0x40, 0, 0, 0}), std::vector<uint8_t>(f[3].data.begin(), f[3].data.begin() + 4));
    Report.SetSerialDebugFilter(-1);
    Report.DefaultHandler(0x01020304, L"mask");
    ASSERT_TRUE(fake.WaitForFields(5));
    const auto mask = fake.Fields()[4].data;
    EXPECT_EQ((std::vector<uint8_t>{4, 3, 2, 1}), std::vector<uint8_t>(mask.begin(), mask.begin() + 4));
}

// Bypassed, lines go to the debug output as they would have gone out, and the link is not made.
TEST(Report, BypassWritesTheLinesToTheDebugOutput) {
    ASSERT_TRUE(VirtualClock::Select());
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    SetStationUtc(2030, 12, 31, 23, 59, 58);
    Report.SetBypass(true);
    Report.Warning(L"disk %d%% full", 93);
    Report.RawHandler(REPORT_STATUS, L"raw text");
    Report.Debug(L"filtered");
    EXPECT_EQ("12/31/2030 23:59:58 disk 93% full\r\nraw text", DebugLog());
    EXPECT_EQ(0, fake.Connections());
}

// Ack changes nothing; Nak 108 switches the report log to the debug output until SetBypass(false).
TEST(Report, NakOfDebugMessageSwitchesToTheDebugOutput) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    fake.SetHandler(108, [](const FakeRemoteService::Field&) { return FakeRemoteService::MakeField(0, {108}); });
    for (int i = 0; i < 3; ++i) Report.Status(L"acked %d", i);
    ASSERT_TRUE(fake.WaitForOpcode(108, 3));
    Report.Status(L"acked 3");
    ASSERT_TRUE(fake.WaitForOpcode(108, 4));
    EXPECT_EQ(std::string::npos, DebugLog().find("acked"));

    fake.SetHandler(108, nullptr);
    fake.SetNakDebugMessage(true);
    // The refusal of a line comes back while the next lines are sent: the line that finds it
    // waiting (or whose own refusal is already there once it is sent), and every line after,
    // go to the debug output.
    int switchedAt = -1;
    for (int i = 0; i < 200 && switchedAt < 0; ++i) {
        const std::string probe = AFormat(" probe %d\r\n", i);
        Report.Status(L"probe %d", i);
        if (DebugLog().find(probe) != std::string::npos)
            switchedAt = i;
        else
            ASSERT_TRUE(fake.WaitForText(probe));
    }
    ASSERT_GE(switchedAt, 0);
    Report.Status(L"after the refusal");
    Report.Error(L"still local");
    const std::string log = DebugLog();
    EXPECT_NE(std::string::npos, log.find(" after the refusal\r\n"));
    EXPECT_NE(std::string::npos, log.find(" still local\r\n"));
    const int connections = fake.Connections();

    fake.SetNakDebugMessage(false);
    Report.SetBypass(false);
    Report.Status(L"back on the link");
    ASSERT_TRUE(fake.WaitForText(" back on the link\r\n"));
    EXPECT_EQ(connections + 1, fake.Connections());  // the refused link was closed
    for (const auto& f : fake.Fields(108)) {
        const std::string text = FakeRemoteService::DebugText(f);
        EXPECT_EQ(std::string::npos, text.find("after the refusal"));
        EXPECT_EQ(std::string::npos, text.find("still local"));
    }
}

// Only a refusal of DebugMessage switches: a stale Nak of another opcode is dropped.
TEST(Report, RefusalOfAnotherOpcodeChangesNothing) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    Report.Status(L"connect");
    ASSERT_TRUE(fake.WaitForOpcode(108, 1));
    ASSERT_TRUE(fake.SendToAll(FakeRemoteService::MakeField(1, {115})));
    ASSERT_TRUE(fake.SendToAll(FakeRemoteService::MakeField(0, {108})));
    Report.Status(L"first");
    Report.Status(L"second");
    ASSERT_TRUE(fake.WaitForOpcode(108, 3));
    EXPECT_EQ(std::string::npos, DebugLog().find("first"));
    EXPECT_EQ(1, fake.Connections());
}

// When the link is made again, the watchdog request goes first; after StopWatchDog it does not.
TEST(Report, WatchDogRequestIsRepeatedWhenTheLinkIsMadeAgain) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    Report.StartWatchDog();
    ASSERT_TRUE(fake.WaitForFields(1));
    EXPECT_EQ(115, fake.Fields()[0].opcode);
    EXPECT_TRUE(fake.WatchDogRequested());
    Report.Status(L"one");
    ASSERT_TRUE(fake.WaitForFields(2));
    EXPECT_EQ(2u, fake.Fields().size());  // the request was not repeated on the same link

    fake.Stop();  // the remote communications program goes away...
    Report.Status(L"lost");  // ...reaches the hooks only
    ASSERT_TRUE(fake.Start());  // ...and comes back
    fake.ClearFields();
    Report.Status(L"two");
    ASSERT_TRUE(fake.WaitForFields(2));
    auto f = fake.Fields();
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ(115, f[0].opcode);
    EXPECT_EQ(108, f[1].opcode);
    EXPECT_EQ(f[0].connection, f[1].connection);
    EXPECT_NE(std::string::npos, FakeRemoteService::DebugText(f[1]).find(" two\r\n"));

    // A version request after a restart reconnects the same way.
    fake.Stop();
    ASSERT_TRUE(fake.Start());
    fake.ClearFields();
    CString version;
    EXPECT_TRUE(Report.GetRemoteFileVersion(version));
    ASSERT_TRUE(fake.WaitForFields(2));
    f = fake.Fields();
    ASSERT_EQ(2u, f.size());
    EXPECT_EQ(115, f[0].opcode);
    EXPECT_EQ(113, f[1].opcode);

    Report.StopWatchDog();
    ASSERT_TRUE(fake.WaitForFields(3));
    EXPECT_EQ(116, fake.Fields()[2].opcode);
    EXPECT_FALSE(fake.WatchDogRequested());
    fake.Stop();
    ASSERT_TRUE(fake.Start());
    fake.ClearFields();
    Report.Status(L"three");
    ASSERT_TRUE(fake.WaitForFields(1));
    EXPECT_EQ(108, fake.Fields()[0].opcode);
    EXPECT_EQ(1u, fake.Fields().size());
}

// StartWatchDog while no link exists: the request is sent once, on the link it makes.
TEST(Report, StartWatchDogOnAFreshLinkSendsOneRequest) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    Report.StartWatchDog();
    Report.Status(L"next");
    ASSERT_TRUE(fake.WaitForFields(2));
    const auto f = fake.Fields();
    EXPECT_EQ(115, f[0].opcode);
    EXPECT_EQ(108, f[1].opcode);
    EXPECT_EQ(1u, fake.Fields(115).size());
}

// Bypass keeps the report lines off the link, not the supervision: the watchdog requests still
// reach the remote communications program (also after it refused the lines).
TEST(Report, BypassLeavesTheWatchDogRequestsOnTheLink) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    Report.SetBypass(true);
    Report.StartWatchDog();
    ASSERT_TRUE(fake.WaitForFields(1));
    EXPECT_EQ(115, fake.Fields()[0].opcode);
    EXPECT_TRUE(fake.WatchDogRequested());
    Report.Status(L"local only");
    Report.StopWatchDog();
    ASSERT_TRUE(fake.WaitForFields(2));
    EXPECT_EQ(116, fake.Fields()[1].opcode);
    EXPECT_EQ(2u, fake.Fields().size());
    EXPECT_NE(std::string::npos, DebugLog().find(" local only\r\n"));
    Report.SetBypass(false);
}

TEST(Report, RemoteFileVersion) {
    CString version = L"unchanged";
    EXPECT_FALSE(Report.GetRemoteFileVersion(version));  // nobody there
    EXPECT_EQ(CString(L"unchanged"), version);

    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    fake.SetVersion("2.10.4", "Zavo");
    EXPECT_TRUE(Report.GetRemoteFileVersion(version));
    EXPECT_EQ(CString(L"2.10.4"), version);

    fake.SetHandler(113, [](const FakeRemoteService::Field&) { return FakeRemoteService::MakeField(1, {113}); });
    version = L"unchanged";
    EXPECT_FALSE(Report.GetRemoteFileVersion(version));
    EXPECT_EQ(CString(L"unchanged"), version);
}

// A peer that stops answering holds the report log for one reply time-out at most: a line
// logged meanwhile on another thread waits for that, not longer.
TEST(Report, SilentPeerHoldsALoggingThreadOnlyForItsTimeOut) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    Report.Hook(HookA, nullptr);
    Report.Status(L"link up");
    ASSERT_TRUE(fake.WaitForOpcode(108, 1));
    fake.SetSilent(true);

    std::atomic<DWORD> versionTook{0};
    HANDLE asker = Spawn([&] {
        const DWORD t0 = GetTickCount();
        CString v;
        const bool got = Report.GetRemoteFileVersion(v);
        versionTook = GetTickCount() - t0;
        return got ? 1u : 0u;
    });
    const DWORD t0 = GetTickCount();
    g_a.clear();
    Report.Status(L"meanwhile");
    const DWORD lineTook = GetTickCount() - t0;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(asker, 10000));
    DWORD code = 1;
    GetExitCodeThread(asker, &code);
    CloseHandle(asker);
    EXPECT_EQ(0u, code);
    EXPECT_GE(versionTook.load(), 900u);
    EXPECT_LT(versionTook.load(), 5000u);
    EXPECT_LT(lineTook, 5000u);
    ASSERT_EQ(1u, g_a.size());
    EXPECT_EQ(L"meanwhile", g_a[0].text);
}

// A peer that stops reading: once its buffers are full each line costs at most one write
// time-out, after which the link starts afresh instead of leaving half a field on the wire.
TEST(Report, StalledPeerCostsEachLineOneWriteTimeOutAtMost) {
    FakeRemoteService fake;
    fake.SetReceiveBuffer(4096);
    ASSERT_TRUE(fake.Start());
    fake.SetSilent(true);
    const std::wstring filler(4000, L'x');
    DWORD worst = 0;
    int stalls = 0;
    // Slowness of a loaded machine can also look like a stall, so the lines go on until the link
    // has been made again rather than for a set count of slow lines.
    for (int i = 0; i < 5000 && stalls < 5 && fake.Connections() < 2; ++i) {
        const DWORD t0 = GetTickCount();
        Report.Status(L"%d %s", i, filler);
        const DWORD took = GetTickCount() - t0;
        worst = std::max(worst, took);
        if (took >= 900) ++stalls;
    }
    EXPECT_GE(stalls, 1);
    EXPECT_LT(worst, 5000u);
    EXPECT_TRUE(fake.WaitForConnections(2));  // a stalled link was given up and made again

    // What the peer then reads is whole fields only.
    fake.SetSilent(false);
    fake.SetReceiveBuffer(0);
    Report.Status(L"end");
    ASSERT_TRUE(fake.WaitForText(" end\r\n", 20000));
    for (const auto& f : fake.Fields()) {
        EXPECT_EQ(108, f.opcode);
        EXPECT_EQ(REPORT_STATUS, FakeRemoteService::DebugLevel(f));
    }
}

// The LED is put out when the library loads; it is switched only when its state changes, and a
// flash shows the opposite state without changing it.
TEST(Report, ErrorLedSwitchesOnlyOnAChange) {
    EXPECT_FALSE(boardtest::ErrorLed());
    const unsigned w0 = boardtest::ErrorLedWrites();
    EXPECT_GE(w0, 1u);
    struct Step {
        std::function<void()> act;
        bool lit;
        unsigned writes;
    } steps[] = {
        {[] { Report.SetErrorLED(false); }, false, 0},
        {[] { Report.SetErrorLED(true); }, true, 1},
        {[] { Report.SetErrorLED(true); }, true, 1},
        {[] { Report.FlashErrorLED(true); }, false, 2},
        {[] { Report.FlashErrorLED(false); }, true, 3},
        {[] { Report.SetErrorLED(true); }, true, 3},  // the flash left the state on
        {[] { Report.SetErrorLED(false); }, false, 4},
        {[] { Report.FlashErrorLED(false); }, false, 5},
    };
    int i = 0;
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(s.lit, boardtest::ErrorLed()) << "step " << i;
        EXPECT_EQ(w0 + s.writes, boardtest::ErrorLedWrites()) << "step " << i;
        ++i;
    }

    // Threads switching at once: every change is one write, and the LED ends as last set.
    const unsigned w1 = boardtest::ErrorLedWrites();
    std::vector<HANDLE> threads;
    for (int t = 0; t < 4; ++t)
        threads.push_back(Spawn([] {
            for (int k = 0; k < 500; ++k) Report.SetErrorLED(k % 2 == 0);
            return 0u;
        }));
    for (HANDLE t : threads) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
    }
    EXPECT_FALSE(boardtest::ErrorLed());  // every thread ended with off
    EXPECT_EQ(0u, (boardtest::ErrorLedWrites() - w1) % 2);  // as many on as off
}
