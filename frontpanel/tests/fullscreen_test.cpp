// The full-screen terminal view, on a VT100 rendered by python3-pyte: the window of rows over a
// long menu, lists by pages, the prompt line, partial redraws and the dark display's screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "frontpanel/displaylist.h"
#include "frontpanel/displaymenu.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "frontpanel/tests/terminal_client.h"

namespace {

const std::string kF2 = "\x1bOQ";
const std::string kUpArrow = "\x1b[A";

// A menu of count items "Item n" with the value n.
std::unique_ptr<TDisplayMenu> Menu(int count) {
    auto menu = std::make_unique<TDisplayMenu>();
    menu->SetTitle(L"Numbers");
    for (int i = 1; i <= count; ++i) {
        CString name, value;
        name.Format(L"Item %d", i);
        value.Format(L"%d", i);
        menu->AddItem(*new TDisplayItem(name, value, L""));
    }
    menu->SetBuildNeeded(false);
    return menu;
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The rows of the Ctrl+F box: left column 16, rows at column 18 (counted from 1).
std::string RowText(const std::vector<std::string>& screen, int row) { return Columns(screen[row], 17, 20); }

TEST(FullScreenView, TheWindowOfRowsFollowsTheCurrentItemOnlyAsFarAsNeeded) {
    auto menu = Menu(30);  // outlives the harness, which unwinds it
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x16\x06\x0b");  // VT100, full screen, start
    menu->SetRestoreIndex(24);
    panel.Start([&] { return menu->Run(); });
    term.Send(kF2);

    // 31 rows (the end line too) in a box of 21 centred on row 13: rows 3 to 23.
    std::vector<TRenderedCell> cells;
    auto screen = RenderTerminal(term.All(), "latin-1", {{22, 17}, {21, 17}}, &cells);
    EXPECT_EQ(" Numbers ", Columns(screen[1], 34, 9)) << "the title in the top border";
    EXPECT_EQ("Item 5              ", RowText(screen, 2));
    EXPECT_EQ("Item 25             ", RowText(screen, 22));
    EXPECT_EQ("white", cells[0].bg) << "the current item is highlighted";
    EXPECT_EQ("blue", cells[1].bg);

    term.Send(Repeat(kUpArrow, 15));  // up to item 10: the window stays
    screen = RenderTerminal(term.All(), "latin-1", {{7, 17}}, &(cells = {}));
    EXPECT_EQ("Item 5              ", RowText(screen, 2));
    EXPECT_EQ("Item 10             ", RowText(screen, 7));
    EXPECT_EQ("white", cells[0].bg);

    term.Send(Repeat(kUpArrow, 6));  // up to item 4: the window starts there
    screen = RenderTerminal(term.All(), "latin-1");
    EXPECT_EQ("Item 4              ", RowText(screen, 2));
    EXPECT_EQ("Item 24             ", RowText(screen, 22));
}

TEST(FullScreenView, APartialRedrawAfterAHintChangeSendsThePromptLineAndNoUnchangedRow) {
    auto menu = Menu(5);
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x16\x06\x0b");
    panel.Start([&] { return menu->Run(); });
    term.Send(kF2);
    ASSERT_NE("", term.Take());

    // Six rows (the end line too) centred on row 13: rows 10 to 15, the prompt line on row 17.
    dorsel.WriteHint(L"New hint", 1);
    EXPECT_EQ("\x1b[17;35HNew hint", term.Take()) << "only the hint, centred on column 39";
    dorsel.WriteHint(L"Press SET to change", 1);
    EXPECT_EQ("\x1b[17;35H\x1b[K\x1b[17;29HPress ENTER to change", term.Take()) << "the old one erased first";

    // Moving on redraws the two rows whose text changed, and the prompt line.
    term.Send("\x1b[B");
    const std::string moved = term.Take();
    EXPECT_NE(std::string::npos, moved.find("\x1b[10;18H")) << "the row left";
    EXPECT_NE(std::string::npos, moved.find("\x1b[11;18H")) << "the row reached";
    for (const char* row : {"\x1b[12;18H", "\x1b[13;18H", "\x1b[14;18H", "\x1b[15;18H"})
        EXPECT_EQ(std::string::npos, moved.find(row));
}

TEST(FullScreenView, WithThePromptInTheHintAreaTheLinesGoBelowTheBoxAndNoRowIsHighlighted) {
    auto menu = Menu(5);
    TFrontPanelHarness panel;
    dorsel.SetPromptInHintArea(true);
    TTerminalClient term(panel);
    term.Send("\x16\x06\x0b");
    panel.Start([&] { return menu->Run(); });
    dorsel.WriteHint(L"Press SET to change", 1);
    term.Send(kF2);

    std::vector<TRenderedCell> cells;
    const auto screen = RenderTerminal(term.All(), "latin-1",
                                       {{9, 17}, {10, 17}, {11, 17}, {12, 17}, {13, 17}, {14, 17}}, &cells);
    for (const TRenderedCell& c : cells) EXPECT_EQ("blue", c.bg) << "no row is highlighted";
    EXPECT_EQ("Item 1              ", RowText(screen, 9));
    // The prompt line (row 17) from column 14: the two lines, then the hint in parentheses.
    const std::string prompt = Columns(screen[16], 13, 70);
    EXPECT_EQ(0u, prompt.find("Item 1")) << prompt;
    EXPECT_NE(std::string::npos, prompt.find("   1  (Press ENTER to change)")) << prompt;
}

TEST(FullScreenView, AListShowsThePageOfItsCurrentEntry) {
    TStringArray entries;
    for (int i = 0; i < 25; ++i) {
        CString e;
        e.Format(L"Entry %d", i);
        entries.push_back(e);
    }
    TDisplayList list(L"Entries", entries);
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x16\x06\x0b");
    list.SetRestoreIndex(22);
    panel.Start([&] { return list.ShowNow(); });
    term.Send(kF2);

    // The page 21 to 41 holds 21 to 24 and the end entry: five rows of a 40-column box centred on
    // row 13 (rows 11 to 15), the rows from column 21.
    std::vector<TRenderedCell> cells;
    const auto screen = RenderTerminal(term.All(), "latin-1", {{11, 20}, {12, 20}}, &cells);
    EXPECT_EQ(" Entries ", Columns(screen[9], 35, 9));
    EXPECT_EQ("Entry 21", Columns(screen[10], 20, 8));
    EXPECT_EQ("Entry 22", Columns(screen[11], 20, 8));
    EXPECT_EQ("Entry 24", Columns(screen[13], 20, 8));
    EXPECT_EQ("End Entries", Columns(screen[14], 20, 11));
    EXPECT_EQ("white", cells[0].bg) << "the current entry";
    EXPECT_EQ("blue", cells[1].bg);
    for (const std::string& row : screen) EXPECT_EQ(std::string::npos, row.find("Entry 20"));
}

TEST(FullScreenView, TheDarkDisplaySaysSoOnce) {
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x16\x06\x0b");
    dorsel.DisplayOff();
    dorsel.Write(L"Something", L"else");
    dorsel.ClearDisplay();
    dorsel.HideCursor(false);
    const std::string bytes = term.All();
    const std::string off = "Display is OFF. Press Enter to turn it ON\r\n\r\n";
    const size_t at = bytes.find(off);
    ASSERT_NE(std::string::npos, at);
    EXPECT_EQ(std::string::npos, bytes.find(off, at + 1)) << "once: " << bytes;
    const auto screen = RenderTerminal(bytes, "latin-1");
    EXPECT_EQ("Display is OFF. Press Enter to turn it ON", Columns(screen[11], 19, 41));
}

}  // namespace

namespace {

TEST(FullScreenView, InlineMenusShowTheirItemsAndItemsThatLeadOnShowAnArrow) {
    TDisplayMenu menu;
    menu.SetTitle(L"Mixed");
    menu.AddItem(*new TDisplayItem(L"Alpha", L"a", L""));
    auto* inlineMenu = new TInlineMenu;
    inlineMenu->AddItem(*new TDisplayItem(L"Beta one", L"b1", L""));
    inlineMenu->AddItem(*new TDisplayItem(L"Beta two", L"b2", L""));
    inlineMenu->SetBuildNeeded(false);
    menu.AddItem(*inlineMenu);
    auto* more = new TDisplayMenu;
    more->SetTitle(L"More");
    more->SetBuildNeeded(false);
    menu.AddItem(*more);
    menu.SetBuildNeeded(false);
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x16\x06\x0b");
    panel.Start([&] { return menu.Run(); });
    term.Send("\x1b[B\x1b[B" + kF2);  // down into the inline menu, to its second item

    // Five rows (the end line too) centred on row 13: rows 11 to 15.
    std::vector<TRenderedCell> cells;
    const auto screen = RenderTerminal(term.All(), "latin-1", {{11, 17}, {12, 17}}, &cells);
    // Name in 20 columns, the marker, the value right-aligned in 20.
    auto row = [](const char* name, const char* marker, const char* value) {
        char text[64];
        std::snprintf(text, sizeof text, "%-20s%s%20s", name, marker, value);
        return std::string(text);
    };
    EXPECT_EQ(row("Alpha", "   ", "a"), Columns(screen[10], 17, 43));
    EXPECT_EQ(row("Beta one", "   ", "b1"), Columns(screen[11], 17, 43));
    EXPECT_EQ(row("Beta two", "   ", "b2"), Columns(screen[12], 17, 43));
    EXPECT_EQ(row("More", " > ", ""), Columns(screen[13], 17, 43));
    EXPECT_EQ("End Mixed", Columns(screen[14], 17, 9));
    EXPECT_EQ("blue", cells[0].bg);
    EXPECT_EQ("white", cells[1].bg) << "the running inline menu's current item";
}

}  // namespace
