// The front-panel manager: the event queue and its two reads, the latches, the setup section
// and the terminal colours.
#include <gtest/gtest.h>

#include <vector>

#include "frontpanel_harness.h"
#include "platform/kernel/clock.h"
#include "setup/xmlsetup.h"

namespace {

// One read of a script: which form, and what it must answer after how many virtual ms.
struct ScriptedRead {
    // ResetLatch and LogOut are actions, not reads. Their answers and times are not checked.
    enum Kind { Plain, Timed, ResetLatch, LogOut } kind;
    unsigned long ms;          // for Timed
    unsigned expected;
    // This is measured with GetTickCount64 around each step on the worker, so it counts virtual
    // time, not wall time.
    ULONGLONG elapsed;         // virtual ms the read took
};

// Runs the reads on a platform thread and checks each answer and its time.
void RunScript(TFrontPanelHarness& panel, const std::vector<ScriptedRead>& script) {
    // got is sized up front and captured by reference. It is read only after Finish.
    std::vector<std::pair<unsigned, ULONGLONG>> got(script.size());
    panel.Start([&] {
        for (size_t i = 0; i < script.size(); ++i) {
            const ULONGLONG start = GetTickCount64();
            unsigned r = 0;
            switch (script[i].kind) {
                case ScriptedRead::Plain: r = dorsel.Read(); break;
                case ScriptedRead::Timed: r = dorsel.Read(script[i].ms); break;
                case ScriptedRead::ResetLatch: dorsel.ResetTimeout(); break;
                case ScriptedRead::LogOut: dorsel.Logout(); break;
            }
            got[i] = {r, GetTickCount64() - start};
        }
        // The body returns event 0 so that Finish's 0 check confirms the script ran to its end.
        return EDisplayEvents(0);
    });
    ASSERT_EQ(0u, panel.Finish());
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i].kind == ScriptedRead::ResetLatch || script[i].kind == ScriptedRead::LogOut) continue;
        EXPECT_EQ(script[i].expected, got[i].first) << "read " << i;
        EXPECT_EQ(script[i].elapsed, got[i].second) << "read " << i;
    }
}

// Short aliases keep the script rows on one line each.
constexpr auto P = ScriptedRead::Plain;
constexpr auto T = ScriptedRead::Timed;

TEST(Dorsel, QueuedEventsAreReadInOrderWithoutWaiting) {
    TFrontPanelHarness panel;
    // The display is switched off first so the 4096 in the queue can be seen lighting it.
    dorsel.DisplayOff();
    // 4096 lights the displays and 8192 redraws the terminals: neither is answered.
    for (unsigned e : {4u, 8u, 4096u, 16u, 8192u, 0u, 0xFF41u}) dorsel.Write(EDisplayEvents(e));
    // Every queued answer comes back in queue order with 0 ms waited, including event 0. The last
    // one comes through a timed read that does not wait either.
    RunScript(panel, {{P, 0, UP, 0}, {P, 0, DOWN, 0}, {P, 0, SET, 0}, {P, 0, 0, 0}, {T, 100, 0xFF41, 0}});
    EXPECT_TRUE(dorsel.GetWindowDisplay().IsDisplayOn());
}

TEST(Dorsel, ATimeOutLatchesUntilReset) {
    TFrontPanelHarness panel;
    dorsel.SetTimeout(1000);
    // The first plain read waits the full 1000 ms. After that, plain reads answer TIMEOUT at once,
    // while a timed read still waits its own 500 ms. Once ResetTimeout is called, a plain read
    // waits the whole 1000 ms again.
    RunScript(panel, {{P, 0, TIMEOUT, 1000},
                      {P, 0, TIMEOUT, 0},  // at once, until ResetTimeout
                      {P, 0, TIMEOUT, 0},
                      {T, 500, TIMEOUT, 500},  // a read with its own time still waits
                      {ScriptedRead::ResetLatch, 0, 0, 0},
                      {P, 0, TIMEOUT, 1000}});
    // The last read timed out, so the latch is set again.
    EXPECT_TRUE(dorsel.TimedOut());
}

TEST(Dorsel, TheShutdownAnswers512OnceThen256) {
    TFrontPanelHarness panel;
    dorsel.Write(UP);
    ASSERT_TRUE(dorsel.OnAppExit());
    // The queued UP counts as a pending key after OnAppExit.
    EXPECT_TRUE(dorsel.KeyPressed());
    // The first plain read answers APPSHUTDOWN ahead of the queued UP. Later plain reads answer
    // TIMEOUT at once, and timed reads keep answering APPSHUTDOWN at once. UP is never returned.
    RunScript(panel, {{P, 0, APPSHUTDOWN, 0}, {P, 0, TIMEOUT, 0}, {T, 500, APPSHUTDOWN, 0}, {T, 500, APPSHUTDOWN, 0}});
    // The window display closed the main window.
    const auto messages = panel.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(WM_CLOSE, messages.back().message);
}

TEST(Dorsel, AfterTheDisplayIsTakenEveryReadCancelsUntilLogout) {
    TFrontPanelHarness panel;
    dorsel.Login();
    dorsel.Write(EVENT_DISPLAYTAKEN);
    dorsel.Write(UP);
    // Both CANCEL answers, plain and timed, come at once.
    RunScript(panel, {{P, 0, EVENT_DISPLAYTAKEN, 0},
                      {P, 0, CANCEL, 0},
                      {T, 300, CANCEL, 0},
                      {ScriptedRead::LogOut, 0, 0, 0},
                      {P, 0, UP, 0}});  // nothing was taken from the queue meanwhile
    EXPECT_FALSE(dorsel.IsLoggedIn());
}

TEST(Dorsel, KeyPressedLooksWithoutTaking) {
    TFrontPanelHarness panel;
    EXPECT_FALSE(dorsel.KeyPressed());
    dorsel.Event(DOWN, 7);
    EXPECT_TRUE(dorsel.KeyPressed());
    EXPECT_TRUE(dorsel.KeyPressed());
    // Event records its second argument as the owner of the last event.
    EXPECT_EQ(7u, dorsel.GetLastEventOwner());
    // No time passes between Event and this check, so the tick counts match.
    EXPECT_EQ(GetTickCount(), dorsel.GetLastEventTickCount());
    RunScript(panel, {{P, 0, DOWN, 0}});
    EXPECT_FALSE(dorsel.KeyPressed());
    dorsel.Write(UP);
    dorsel.Write(SET);
    // Flush empties the queue, so neither UP nor SET is pending any more.
    dorsel.Flush();
    EXPECT_FALSE(dorsel.KeyPressed());
    // With an empty queue, the timed read waits its full 200 ms.
    RunScript(panel, {{T, 200, TIMEOUT, 200}});
}

TEST(Dorsel, EventClasses) {
    const struct {
        unsigned event;
        bool system, key;
    } cases[] = {{0, false, false},     {SET, false, false},   {TIMEOUT, true, false}, {APPSHUTDOWN, true, false},
                 {2048, true, false},   {1024, false, false},  {0xFEFF, false, false}, {0xFF08, false, true},
                 {0xFF41, false, true}, {0xFF7F, false, true}};
    // System events here are TIMEOUT, APPSHUTDOWN and 2048. The key range includes 0xFF08 through
    // 0xFF7F but not 0xFEFF.
    for (const auto& c : cases) {
        EXPECT_EQ(c.system, Dorsel::IsSystemEvent(EDisplayEvents(c.event))) << c.event;
        EXPECT_EQ(c.key, Dorsel::IsKeyEvent(EDisplayEvents(c.event))) << c.event;
    }
    DisplayEvent e(UP), copy(e);
    e.m_Extra = 9;
    // Assignment copies the event but not m_Extra: the 9 set on e is not carried over.
    copy = e;
    EXPECT_EQ(UP, EDisplayEvents(copy));
    EXPECT_EQ(0, copy.m_Extra);
}

TEST(Dorsel, DefaultTerminalColours) {
    const struct {
        int foreground, background, storedForeground, storedBackground;
    } cases[] = {{37, 37, 34, 137}, {137, 34, 137, 34}, {31, 47, 31, 47}, {34, 34, 34, 137}};
    for (const auto& c : cases) {
        dorsel.SetDefaultTerminalColors(c.foreground, c.background, false);
        int f = 0, b = 0;
        dorsel.GetDefaultTerminalColors(f, b);
        EXPECT_EQ(c.storedForeground, f) << c.foreground << "/" << c.background;
        EXPECT_EQ(c.storedBackground, b) << c.foreground << "/" << c.background;
    }
}

// Reads a "Dorsel" element as the setup manager hands it over (its start tag taken).
void ReadSection(const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    // The token read must be the element name, so that ReadSetup starts at its attributes.
    ASSERT_EQ(CString(L"Dorsel"), xml.ReadNextToken(token));
    EXPECT_TRUE(dorsel.ReadSetup(xml));
}

TEST(Dorsel, TheSetupSection) {
    ReportLines lines;
    ReadSection(L"<Dorsel\r\n\tDisplayTimeout = \"60000\"\r\n\tKeyClick = \"1\"\r\n/>\r\n");
    EXPECT_EQ(60000u, dorsel.GetTimeout());
    // An unknown attribute is logged and skipped, and reading goes on.
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Discarding FPI token: KeyClick."));
    // A time-out too short to answer a prompt is raised to 10 s: a setup file cannot lock the panel.
    for (const wchar_t* shortOne : {L"0", L"9999"}) {
        // Both 0 and 9999 are below the floor, so both become 10000.
        ReadSection(CString(L"<Dorsel\r\n\tDisplayTimeout = \"") + shortOne + L"\"\r\n/>\r\n");
        EXPECT_EQ(10000u, dorsel.GetTimeout()) << CString(shortOne).ToAnsi();
    }

    // Names are matched with case; numbers are their leading digits; equal colours are mended.
    ReadSection(L"<Dorsel\r\n\tflashduration = \"10\"\r\n\tFlashDuration = \"2500ms\"\r\n"
                L"\tForegroundColor = \"x\"\r\n\tBackgroundColor = \"0\"\r\n/>\r\n");
    // "2500ms" reads as 2500, and the lower-case name is discarded. "x" has no leading digits and
    // reads as 0, which equals the background 0, so both colours are mended to 34 on 137.
    EXPECT_EQ(2500u, dorsel.GetFlashDuration());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Discarding FPI token: flashduration."));
    int f = 0, b = 0;
    dorsel.GetDefaultTerminalColors(f, b);
    EXPECT_EQ(34, f);
    EXPECT_EQ(137, b);

    // Written and read back.
    dorsel.SetTimeout(45000);
    dorsel.SetDefaultTerminalColors(133, 40, false);
    CXMLSetup out;
    ASSERT_TRUE(dorsel.WriteSetup(out));
    const CString text = out.GetOutput();
    EXPECT_NE(-1, text.Find(L"DisplayTimeout = \"45000\""));
    // WriteSetup writes the time-out before the flash duration, and the foreground colour before
    // the background colour.
    EXPECT_LT(text.Find(L"DisplayTimeout"), text.Find(L"FlashDuration"));
    EXPECT_LT(text.Find(L"ForegroundColor = \"133\""), text.Find(L"BackgroundColor = \"40\""));
    ASSERT_TRUE(dorsel.InitSetup());
    // InitSetup restores the default time-out. The values then come back from the written text
    // alone.
    EXPECT_EQ(Dorsel::DEFAULT_TIMEOUT, dorsel.GetTimeout());
    ReadSection(text);
    EXPECT_EQ(45000u, dorsel.GetTimeout());
    EXPECT_EQ(2500u, dorsel.GetFlashDuration());
    dorsel.GetDefaultTerminalColors(f, b);
    EXPECT_EQ(133, f);
    EXPECT_EQ(40, b);
}

TEST(Dorsel, StateFlags) {
    EXPECT_FALSE(dorsel.IsLoggedIn());
    dorsel.Login();
    EXPECT_TRUE(dorsel.IsLoggedIn());
    // Each call answers with the setting held before it: true at first, then the false just set.
    EXPECT_TRUE(dorsel.ToggleBools(false));
    EXPECT_FALSE(dorsel.ToggleBools(true));
    EXPECT_FALSE(dorsel.GetPromptInHintArea());
    dorsel.SetPromptInHintArea(true);
    EXPECT_TRUE(dorsel.GetPromptInHintArea());
    EXPECT_EQ(Dorsel::DEFAULT_FLASH, dorsel.GetFlashDuration());
    EXPECT_FALSE(dorsel.IsTerminalActive());
    EXPECT_FALSE(GetDorselPath().IsEmpty());
}

}  // namespace
