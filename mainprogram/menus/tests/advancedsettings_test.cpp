// Advanced Settings and the colour helpers: the settings shown from the live values, each SET
// applying them (the fixed-purposes switch, the display time-out kept at 10 s or more, the flash
// duration, the terminal colours).
#include <gtest/gtest.h>

#include "frontpanel/dorsel.h"
#include "frontpanel/tests/terminal_client.h"
#include "mainprogram/menus/advancedsettings.h"
#include "ports/coms.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Text;

namespace {

// Fixture that walks the Advanced Settings menu on the test panel.
class AdvancedSettingsWalk : public menustation::MenuStation {
protected:
    // Restores the setup and switches fixed internal ports off, so one test's settings do not
    // reach the next.
    void TearDown() override {
        EndPanelCall();
        MenuStation::TearDown();
        dorsel.InitSetup();
        TComs::FixedInternalPorts(false);
    }
    // In the open menu: the text colour chosen.
    void ChooseTextColour(const wchar_t* name) {
        // Moves down to the item, opens the selection with SET, presses the keys Pick computes to
        // reach the name in g_siTerminalTextColors, and checks the row now shows it.
        ASSERT_TRUE(menuwalk::DownTo(panel(), L"Terminal Text Color"));
        panel().Press(SET);
        for (const menuwalk::Key& k : menuwalk::Pick(g_siTerminalTextColors, name)) menuwalk::Press(panel(), k);
        menuwalk::Walk(panel(), {{{}, L"Terminal Text Color", name}});
    }
};

}  // namespace

TEST(TerminalColors, CodesIndexesAndSearch) {
    // Codes 30 to 37 map to indexes 0 to 7 and 130 to 137 to 8 to 15, and each row is checked in
    // both directions.
    const struct {
        int code, index;
    } table[] = {{30, 0}, {37, 7}, {130, 8}, {137, 15}, {34, 4}};
    for (const auto& c : table) {
        EXPECT_EQ(c.index, TerminalColorToIndex(c.code, 137));
        EXPECT_EQ(c.code, TerminalIndexToColor(c.index, 15));
    }
    // A code outside the table gives the default's index: 38 with default 137 gives 15, and 0 with
    // default 34 gives 4.
    EXPECT_EQ(15, TerminalColorToIndex(38, 137));
    EXPECT_EQ(4, TerminalColorToIndex(0, 34));
    // The search matches case exactly and returns the first hit, so "B" is found at 1 and "b" is
    // missing from the two-entry list.
    EXPECT_EQ(1, FindStringInArray({L"a", L"B", L"b"}, L"B"));
    EXPECT_EQ(-1, FindStringInArray({L"a", L"B"}, L"b"));
}

TEST_F(AdvancedSettingsWalk, ShowsTheLiveSettingsAndEnteringTheSameTimeOutLogsNothing) {
    // Values are in milliseconds and shown in seconds: 300000 appears as 300, and 2000 as 2.0.
    dorsel.SetTimeout(300000);
    dorsel.SetFlashDuration(2000);
    TAdvancedSettingsMenu menu;
    panel().Start([&] { return menu.OnSet(); });
    menuwalk::Walk(panel(), {
        {{}, L"FixedInternalPorts", L"No"},
        {{DOWN}, L"Display timeout (s)", L"300"},
        {{DOWN}, L"Flash Duration (s)", L"2.0"},
        {{DOWN}, L"Terminal Text Color", L"White"},
        {{DOWN}, L"Terminal Bkgnd Color", L"Blue"},
        {{UP, UP, UP, SET, SET}, L"Display timeout (s)", L"300"},
    });
    // Three UPs return to the timeout, one SET opens it and another accepts the unchanged 300,
    // which must log no override.
    EXPECT_EQ(0, lines.Count(REPORT_DEBUG, L"Overriding display timeout: 300"));
    EXPECT_FALSE(lines.Contains(L"Updating FixedInternalPorts"));  // off stays off unwritten
    EXPECT_FALSE(lines.Contains(L"Overriding display flash duration"));
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(AdvancedSettingsWalk, FixedPortsLeftOnAreWrittenAgainAfterASetElsewhere) {
    TComs::FixedInternalPorts(true);
    TAdvancedSettingsMenu menu;
    panel().Start([&] { return menu.OnSet(); });
    // A SET on the timeout followed by CANCEL still rewrites the fixed-ports switch as 1.
    menuwalk::Walk(panel(), {{{}, L"FixedInternalPorts", L"Yes"}, {{DOWN, SET, CANCEL}, L"Display timeout (s)", nullptr}});
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Updating FixedInternalPorts: 1"));
    EXPECT_TRUE(TComs::FixedInternalPorts());
    // Switched off here: written once, as 0.
    menuwalk::Walk(panel(), {{{UP, SET}, L"FixedInternalPorts", L"No"}});
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Updating FixedInternalPorts: 0"));
    EXPECT_FALSE(TComs::FixedInternalPorts());
    panel().Press(LEFT);
    panel().Finish();
}

TEST_F(AdvancedSettingsWalk, ATimeOutOfZeroBecomesTenSeconds) {
    TAdvancedSettingsMenu menu;
    panel().Start([&] { return menu.OnSet(); });
    // The keys edit the timeout field from +0000000300 to +0000000000, and SET stores it raised to
    // 10 s, which is 10000 ms.
    menuwalk::Walk(panel(), {
        {{DOWN, SET}, nullptr, L"+0000000300"},
        {{LEFT, LEFT, DOWN, DOWN, DOWN}, nullptr, L"+0000000000"},
        {{SET}, L"Display timeout (s)", L"10"},
    });
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Overriding display timeout: 10"));
    EXPECT_EQ(10000u, dorsel.GetTimeout());
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

// Blue text equals the Blue background shown by default, so the pair becomes text 34 and
// background 137.
TEST_F(AdvancedSettingsWalk, EqualTextAndBackgroundColoursGiveBlueOnWhite) {
    TAdvancedSettingsMenu menu;
    panel().Start([&] { return menu.OnSet(); });
    ChooseTextColour(L"Blue");
    int text = 0, bkgnd = 0;
    dorsel.GetDefaultTerminalColors(text, bkgnd);
    EXPECT_EQ(34, text);
    EXPECT_EQ(137, bkgnd);
    panel().Press(LEFT);
    panel().Finish();
}

// Checks the colours a terminal session really draws after the equal-colour choice.
TEST_F(AdvancedSettingsWalk, EqualColoursShowBlueOnWhiteInATerminalSession) {
    TTerminalClient term(panel());
    term.Send("\x16\x06\x0b");  // VT100, full screen, start
    TAdvancedSettingsMenu menu;
    panel().Start([&] { return menu.OnSet(); });
    ChooseTextColour(L"Blue");
    term.Send("\x1bOQ");  // F2: the full-screen view, drawn in the session's colours now
    const std::string bytes = term.All();
    const auto screen = RenderTerminal(bytes, "latin-1");
    // A row other than the current one, which shows its colours swapped.
    int row = -1, column = -1;
    // rfind takes the last occurrence in a row, and the loop stops at the first row that has one.
    for (int y = 0; y < static_cast<int>(screen.size()) && row < 0; ++y) {
        const size_t at = screen[static_cast<size_t>(y)].rfind("FixedInternalPorts");
        if (at != std::string::npos) row = y, column = static_cast<int>(at);
    }
    ASSERT_GE(row, 0) << bytes;
    std::vector<TRenderedCell> cells;
    RenderTerminal(bytes, "latin-1", {{row, column}}, &cells);
    ASSERT_EQ(1u, cells.size());
    // Not reversed, and blue on white as the session's colours.
    EXPECT_FALSE(cells[0].reverse);
    EXPECT_EQ("blue", cells[0].fg);
    EXPECT_EQ("white", cells[0].bg);
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}
