// The displays: the window display's lines and its messages to the main window, scrolling, and
// the display module with its key thread on the simulated bus.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "buses/i2c/displayio.h"
#include "frontpanel_harness.h"

namespace {

using Posted = std::tuple<UINT, WPARAM, LPARAM>;

// Flattens the harness's captured messages into (message, wParam, lParam) tuples so one EXPECT_EQ
// can compare a case's posts. The cases compare each call's posts on their own, so they rely on
// Messages() holding only what was posted since the last read.
std::vector<Posted> Posts(TFrontPanelHarness& panel) {
    std::vector<Posted> out;
    for (const MSG& m : panel.Messages()) out.emplace_back(m.message, m.wParam, m.lParam);
    return out;
}

// The rows run in order on one display, so each row's expected lines carry the earlier rows'
// writes. For example, 'X' at column 5 gives "     X", and 'Y' at column 2 then gives "  Y  X".
// Lines are not padded to their width. Centring ignores the column: "Centre" has 6 characters, and
// (20 - 6) / 2 = 7 leading spaces. A 20-character text gets none. The last row shows that an empty
// non-centred write empties its row.
TEST(WindowDisplay, LinesAreWrittenAtTheirColumn) {
    const struct {
        const wchar_t* text;  // null: the character
        wchar_t character;
        int row, column;
        bool centre;
        const wchar_t* line1;
        const wchar_t* line2;
    } cases[] = {
        {L"AB", 0, 1, 3, false, L"", L"   AB"},
        {nullptr, L'X', 0, 5, false, L"     X", L"   AB"},
        {nullptr, L'Y', 0, 2, false, L"  Y  X", L"   AB"},     // replaces a character
        {L"Centre", 0, 0, 9, true, L"       Centre", L"   AB"},  // 7 spaces, whatever column
        {L"Twenty characters!!!", 0, 1, 4, true, L"       Centre", L"Twenty characters!!!"},
        {L"", 0, 0, 0, false, L"", L"Twenty characters!!!"},
    };
    TWindowDisplay display;
    for (const auto& c : cases) {
        // A null text selects the single-character overload, which takes no centre flag.
        if (c.text)
            display.Write(c.text, c.row, c.column, c.centre);
        else
            display.Write(c.character, c.row, c.column);
        CString line1, line2;
        display.GetDisplayText(line1, line2);
        // The streamed text names the failing row, or "char" for a character write.
        EXPECT_EQ(CString(c.line1), line1) << (c.text ? c.text : L"char");
        EXPECT_EQ(CString(c.line2), line2) << (c.text ? c.text : L"char");
    }
}

TEST(WindowDisplay, TellsTheMainWindowWhatChanged) {
    TFrontPanelHarness panel;  // the window display is on, its blinking stopped
    TWindowDisplay& display = dorsel.GetWindowDisplay();
    const UINT U = WM_USER;
    // DisplayOff posts the same first message as a write, and then a second one. Repeating
    // DisplayOff, or calling DisplayOn when the display is already lit, posts nothing. The cursor
    // calls carry row and column in wParam and lParam, and each blink flag has its own message.
    const struct {
        std::function<void()> call;
        std::vector<Posted> posted;
    } cases[] = {
        {[&] { display.Write(L"Hi", 0, 0, false); }, {{U + 1, 0, 0}}},
        {[&] { display.Write(L'!', 1, 2); }, {{U + 1, 0, 0}}},
        {[&] { display.ClearDisplay(); }, {{U + 1, 0, 0}}},
        {[&] { display.ShowCursor(1, 4, false); }, {{U + 4, 1, 4}}},
        {[&] { display.ShowCursor(0, 7, true); }, {{U + 5, 0, 7}}},
        {[&] { display.HideCursor(false); }, {{U + 3, 0, 0}}},
        {[&] { display.HideCursor(true); }, {{U + 6, 0, 0}}},
        {[&] { display.DisplayOn(false); }, {}},  // on already
        {[&] { display.DisplayOff(); }, {{U + 1, 0, 0}, {U + 2, 0, 0}}},
        {[&] { display.DisplayOff(); }, {}},
        {[&] { display.DisplayOn(false); }, {{U + 2, 1, 0}}},  // the argument is the module's
        {[&] { display.WriteHint(L"Hint", 1); }, {{U + 1, 0, 0}}},
        {[&] { display.Shutdown(2000); }, {{WM_CLOSE, 0, 0}}},
    };
    // Calls run in table order, so later rows depend on earlier ones. For example, the second
    // DisplayOff finds the display already dark.
    for (size_t i = 0; i < std::size(cases); ++i) {
        cases[i].call();
        EXPECT_EQ(cases[i].posted, Posts(panel)) << "case " << i;
    }
    CString line1, line2;
    // The hint written to row 1 is still on the second line after Shutdown.
    dorsel.GetDisplayText(line1, line2);
    EXPECT_EQ(CString(L"Hint"), line2);

    // Without a main window nothing is posted, and nothing fails.
    SetApplicationMainWindow(nullptr);
    display.Write(L"Alone", 0, 0, false);
    EXPECT_TRUE(display.Shutdown(2000));
    // Posts is read only here, so this covers both calls above.
    EXPECT_TRUE(Posts(panel).empty());
}

// Each row sets a state, makes one call and expects the new state. From 5 a -1 gives 4, and from 3
// a +1 gives 4. A state of 0 holds against -1, and 6 holds against +1. A state of -1 goes to 1 on
// -1 and to 5 on +1. Every call answers SCROLL_RUNNING, even with one-character lines.
TEST(DisplayScroll, SpeedSteps) {
    const struct {
        int state, step, after;
    } cases[] = {{5, -1, 4}, {-1, -1, 1}, {0, -1, 0}, {6, 1, 6}, {-1, 1, 5}, {3, 1, 4}};
    TWindowDisplay display;
    for (const auto& c : cases) {
        display.SetScrollState(c.state);
        EXPECT_EQ(TDisplay::SCROLL_RUNNING, display.ScrollStep(L"x", L"y", nullptr, c.step));
        EXPECT_EQ(c.after, display.GetScrollState()) << c.state << " " << c.step;
    }
}

// With a 20-character window, the 25-character line can move at most 25 - 20 = 5 places. At state
// 5, two 50 ms calls move it one character. The first call of each pair leaves the offset
// unchanged. The 10-character second line fits and never moves.
TEST(DisplayScroll, ALongLineScrollsToItsEndAndStops) {
    const CString line1 = L"ABCDEFGHIJKLMNOPQRSTUVWXY";  // 25 characters
    const CString line2 = L"0123456789";
    TWindowDisplay display;
    display.ScrollReset(line1, line2, nullptr);  // state 5: a character every 100 ms
    CString shown1, shown2;
    for (int offset = 1; offset <= 5; ++offset) {
        EXPECT_EQ(TDisplay::SCROLL_RUNNING, display.ScrollStep(line1, line2, nullptr, 50));
        EXPECT_EQ(offset - 1, display.GetScrollOffset());
        EXPECT_EQ(TDisplay::SCROLL_RUNNING, display.ScrollStep(line1, line2, nullptr, 50));
        EXPECT_EQ(offset, display.GetScrollOffset());
        display.GetDisplayText(shown1, shown2);
        EXPECT_EQ(line1.Mid(offset, 20), shown1);
        EXPECT_EQ(line2, shown2);
    }
    EXPECT_EQ(CString(L"FGHIJKLMNOPQRSTUVWXY"), shown1);
    // Past offset 5 the call reports SCROLL_AT_END and the offset stays at 5. A call with 0 ms
    // reports the same.
    EXPECT_EQ(TDisplay::SCROLL_AT_END, display.ScrollStep(line1, line2, nullptr, 100));
    EXPECT_EQ(5, display.GetScrollOffset());
    EXPECT_EQ(TDisplay::SCROLL_AT_END, display.ScrollStep(line1, line2, nullptr, 0));

    // Backwards (state 1, 100 ms a character) to the start, where it pauses.
    display.SetScrollState(1);
    // Four 100 ms steps take the offset from 5 to 1. The fifth step reaches 0.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(TDisplay::SCROLL_RUNNING, display.ScrollStep(line1, line2, nullptr, 100));
    EXPECT_EQ(1, display.GetScrollOffset());
    EXPECT_EQ(TDisplay::SCROLL_AT_START, display.ScrollStep(line1, line2, nullptr, 100));
    EXPECT_EQ(0, display.GetScrollOffset());
    // Reaching the start also leaves the scroll state at 3.
    EXPECT_EQ(3, display.GetScrollState());
}

// ---- the display module ----

class DisplayModule : public testing::Test {
protected:
    // Every test in this fixture needs the simulated module on the bus.
    void SetUp() override { ASSERT_TRUE(panel.StartDisplayModule()); }
    // Runs f on a platform thread (the bus needs time to run).
    template <class F> void OnWorker(F f) {
        // The body returns event 0, so Finish answering 0 shows the worker ran to its end.
        panel.Start([f] {
            f();
            return EDisplayEvents(0);
        });
        // A fatal assertion here ends only this helper, not the calling test.
        ASSERT_EQ(0u, panel.Finish());
    }
    // Reads as many events as given, each with a 100 ms limit.
    std::vector<unsigned> ReadEvents(int n) {
        std::vector<unsigned> got;
        // got is filled on the worker and returned only after OnWorker's Finish.
        OnWorker([&] {
            for (int i = 0; i < n; ++i) got.push_back(dorsel.Read(100));
        });
        return got;
    }
    TFrontPanelHarness panel;
    // The module is looked up anew on each call and used without a null check. This relies on
    // SetUp having started it.
    i2csim::DisplayModule* module() { return i2csim::FindDisplay(1); }
};

// Keys 27, '*', '<', '>', 'D' and 'U' give events. '5' and 'd' give none, so the 100 ms read
// answers TIMEOUT.
TEST_F(DisplayModule, KeysReachReadAsTheirEvents) {
    const struct {
        BYTE key;
        unsigned event;
    } cases[] = {{27, CANCEL}, {'*', SET}, {'<', LEFT}, {'>', RIGHT}, {'D', DOWN}, {'U', UP}, {'5', TIMEOUT}, {'d', TIMEOUT}};
    for (const auto& c : cases) {
        ASSERT_TRUE(module()->PressKey(c.key));
        // Keys that give no event may never set KeyPressed, so a failed wait is accepted for them.
        ASSERT_TRUE(RunUntil([] { return dorsel.KeyPressed(); }, 200) || c.event == TIMEOUT);
        EXPECT_EQ(std::vector<unsigned>{c.event}, ReadEvents(1)) << int(c.key);
        if (c.event != TIMEOUT) {
            // Events taken from the module report owner 0.
            EXPECT_EQ(0u, dorsel.GetLastEventOwner());
        }
    }
}

TEST_F(DisplayModule, AKeyWakesTheDarkDisplay) {
    // The display starts taken as lit: the main loop switches it off first.
    OnWorker([] {
        dorsel.DisplayOff();
        dorsel.DisplayOn(true);
        dorsel.Write(L"Station", L"Ready");
    });
    // After DisplayOn(true), both written lines reach the module's rows.
    EXPECT_TRUE(module()->On());
    EXPECT_EQ(L"Station", module()->Text(0).substr(0, 7));
    EXPECT_EQ(L"Ready", module()->Text(1).substr(0, 5));

    // Logged in: 2048, then 4096 (lights the module), then the key.
    OnWorker([] { dorsel.DisplayOff(); });
    EXPECT_FALSE(module()->On());
    // The module is dark, and the display module also reports itself off.
    EXPECT_FALSE(dorsel.GetDisplayMod().IsDisplayOn());
    dorsel.Login();
    ASSERT_TRUE(module()->PressKey('*'));
    ASSERT_TRUE(RunUntil([] { return dorsel.KeyPressed(); }));
    std::vector<unsigned> got;
    bool onBeforeTheKey = false;
    // While logged in, the read after EVENT_DISPLAYTAKEN answers CANCEL without taking the queued
    // key. After Logout, the next read takes 4096, which lights the display, and then answers SET.
    OnWorker([&] {
        got.push_back(dorsel.Read(100));  // 2048
        got.push_back(dorsel.Read(100));  // CANCEL: taken
        dorsel.Logout();
        got.push_back(dorsel.Read(100));  // 4096 consumed, then SET
        onBeforeTheKey = dorsel.GetDisplayMod().IsDisplayOn();
    });
    EXPECT_EQ((std::vector<unsigned>{EVENT_DISPLAYTAKEN, CANCEL, SET}), got);
    EXPECT_TRUE(onBeforeTheKey);
    EXPECT_TRUE(module()->On());

    // Logged out: 4096 and the key; a digit only wakes the display.
    for (BYTE key : {BYTE('>'), BYTE('7')}) {
        OnWorker([] { dorsel.DisplayOff(); });
        ASSERT_TRUE(module()->PressKey(key));
        ASSERT_TRUE(RunUntil([] { return dorsel.KeyPressed(); }));
        // A digit yields no event, so its read times out. Either key still lights the module.
        const std::vector<unsigned> expected{key == '>' ? unsigned(RIGHT) : unsigned(TIMEOUT)};
        EXPECT_EQ(expected, ReadEvents(1));
        EXPECT_TRUE(module()->On()) << key;
    }

    // DisplayOn (false) leaves the module dark; the window lights.
    OnWorker([] {
        dorsel.DisplayOff();
        dorsel.DisplayOn(false);
    });
    // DisplayOn(false) lights only the window display.
    EXPECT_FALSE(module()->On());
    EXPECT_TRUE(dorsel.GetWindowDisplay().IsDisplayOn());
    // Dark, the module takes no text.
    OnWorker([] { dorsel.Write(L"Hidden", 0, 0, false); });
    // The module keeps its earlier text.
    EXPECT_NE(L"Hidden", module()->Text(0).substr(0, 6));
}

TEST_F(DisplayModule, CursorAndTextReachTheModule) {
    OnWorker([] {
        dorsel.DisplayOff();
        dorsel.DisplayOn(true);
        dorsel.Write(L"Centre", 1, 0, true);
        dorsel.ShowCursor(1, 3, true);
    });
    // Row 1 gets (20 - 6) / 2 = 7 spaces before "Centre". That matches the window display.
    EXPECT_EQ(L"       Centre", module()->Text(1).substr(0, 13));
    EXPECT_EQ(1, module()->CursorRow());
    EXPECT_EQ(3, module()->CursorColumn());
    EXPECT_TRUE(module()->CursorBlinking());
    OnWorker([] { dorsel.HideCursor(true); });
    // HideCursor(true) stops the module's blinking.
    EXPECT_FALSE(module()->CursorBlinking());
}

TEST_F(DisplayModule, TheKeyThreadStops) {
    // Loading again while the thread runs still reports success.
    EXPECT_TRUE(dorsel.LoadDisplayIO());  // already running
    ReportLines lines;
    bool stopped = false;
    // Unloading runs on the worker, because the bus needs time to run.
    OnWorker([&] { stopped = dorsel.UnloadDisplayIO(); });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Shutting down display thread."));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Exiting TDisplayMod::ManageDisplay()"));
    // No longer a key reader: keys stay with the driver.
    ASSERT_TRUE(module()->PressKey('*'));
    // After unloading, a key press produces no event, and the read times out after 100 ms.
    EXPECT_EQ(std::vector<unsigned>{TIMEOUT}, ReadEvents(1));
}

// No module was started, so the display thread logs a load error and exits. LoadDisplayIO still
// reports success.
TEST(DisplayModuleMissing, TheDisplayStaysInert) {
    TFrontPanelHarness panel;
    ReportLines lines;
    ASSERT_TRUE(dorsel.LoadDisplayIO());
    ASSERT_TRUE(RunUntil([&] { return lines.Has(REPORT_DEBUG, L"Exiting TDisplayMod::ManageDisplay()"); }));
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Failed disp IO load"));
    dorsel.DisplayOff();  // nothing to switch: no pause, no failure
    // The display module was never switched, so it still reports itself on.
    EXPECT_TRUE(dorsel.GetDisplayMod().IsDisplayOn());
    EXPECT_TRUE(dorsel.UnloadDisplayIO());
}

}  // namespace
