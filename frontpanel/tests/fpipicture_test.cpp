// What terminals see of the panel: the dumb form byte for byte, and the ANSI and VT100 pictures
// of the panel as python3-pyte renders them; 8-bit line-drawing characters reach the terminal
// unchanged.
#include <gtest/gtest.h>

#include "base/services/boardapi.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "frontpanel/tests/terminal_client.h"

namespace {

const std::string kF2 = "\x1bOQ";

// A reader of the queue, so that the sessions' redraw requests are served.
void StartReader(TFrontPanelHarness& panel) {
    panel.Start([] { return dorsel.Read(INFINITE); });
}

TEST(TerminalPicture, TheDumbFormByteForByte) {
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x02\x0b");
    EXPECT_EQ("\r\nBrenik Dumb Terminal Interface\r\nENTER=SET, ESC=OFF/Cancel, F1=Exit", term.Take());

    dorsel.Write(L"Hello", L"World");
    term.Take();
    dorsel.ShowCursor(1, 2, true);
    EXPECT_EQ("\r\n   Hello\r\n   Wo[r]ld\r\nChoose: ", term.Take());
    // The hint takes its row's place; a cursor past the end stands on a blank.
    dorsel.WriteHint(L"SET=YES, CANCEL=NO", 1);
    dorsel.ShowCursor(0, 6, false);
    EXPECT_EQ("\r\n   Hello\r\n   Pr[e]ss Y=YES, N=NO\r\nChoose: \r\n   Hello [ ]\r\n   Press Y=YES, N=NO\r\nChoose: ",
              term.Take());

    // The line-drawing characters 179 to 218 go out as those very bytes.
    dorsel.HideCursor(false);
    dorsel.ClearHint();
    term.Take();
    CString drawing;
    std::string bytes;
    for (int c = 179; c <= 218; ++c) {
        drawing += static_cast<wchar_t>(c);
        bytes += static_cast<char>(c);
    }
    dorsel.Write(drawing, 0, 0, false);
    EXPECT_EQ("\r\n   " + bytes + "\r\n   World\r\nChoose: ", term.Take());
}

TEST(TerminalPicture, TheAnsiPanelAsATerminalShowsIt) {
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x01\x14\x0b");  // ANSI, the panel picture, start
    StartReader(panel);
    dorsel.Write(L"Station ready", L"Value");
    dorsel.WriteHint(L"SET to accept", 1);
    dorsel.ShowCursor(0, 1, true);
    term.Send(kF2);
    const std::string bytes = term.All();

    std::vector<TRenderedCell> cells;
    const auto screen = RenderTerminal(bytes, "cp437", {{8, 29}, {14, 47}}, &cells);
    ASSERT_EQ(25u, screen.size());
    // The display's two lines at rows 9 and 10 from column 30 (counted from 1), the hint in its row.
    EXPECT_EQ("Station ready       ", Columns(screen[8], 29, 20));
    EXPECT_EQ("ENTER to accept     ", Columns(screen[9], 29, 20));
    ASSERT_EQ(2u, cells.size());
    EXPECT_EQ("blue", cells[0].fg);
    EXPECT_EQ("green", cells[0].bg);
    EXPECT_NE(std::string::npos, bytes.find("\x1b[5;37;44mt\x1b[m\x1b[0;34;42m")) << "the cursor's character blinks";
    // The frames in code page 437, the name plate, the keys and the help line.
    EXPECT_EQ("┌", Columns(screen[3], 20, 1));
    EXPECT_EQ("┐", Columns(screen[3], 58, 1));
    EXPECT_EQ("└", Columns(screen[21], 20, 1));
    EXPECT_EQ("┘", Columns(screen[21], 58, 1));
    EXPECT_EQ("│", Columns(screen[10], 20, 1));
    EXPECT_EQ("─", Columns(screen[21], 40, 1));
    EXPECT_EQ(" BRENIK " + API_GetApp().ToAnsi(), Columns(screen[5], 33, 8 + API_GetApp().GetLength()));
    EXPECT_EQ(" SET ", Columns(screen[14], 47, 5));
    EXPECT_EQ(" OFF ", Columns(screen[18], 47, 5));
    EXPECT_EQ("white", cells[1].bg) << "the keys are blue on white";
    EXPECT_EQ("ENTER=SET, ESC=OFF/Cancel, F1=Exit, F2=Redraw", Columns(screen[22], 17, 45));
    // The frame's bytes went out as code page 437 bytes.
    for (unsigned char c : {218, 191, 192, 217, 196, 179})
        EXPECT_NE(std::string::npos, bytes.find(static_cast<char>(c))) << int(c);
}

TEST(TerminalPicture, TheVt100PanelDrawsItsFramesWithTheLineDrawingSet) {
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x16\x14\x0b");  // VT100, the panel picture, start
    StartReader(panel);
    dorsel.Write(L"First line", L"Second line");
    term.Send(kF2);
    // A change after the whole picture redraws the lines only.
    dorsel.Write(L"Changed", 1, 2, false);
    const std::string bytes = term.All();

    const auto screen = RenderTerminal(bytes, "latin-1");
    ASSERT_EQ(25u, screen.size());
    EXPECT_EQ("First line          ", Columns(screen[8], 29, 20));
    EXPECT_EQ("  Changed           ", Columns(screen[9], 29, 20));
    EXPECT_EQ("┌", Columns(screen[7], 27, 1)) << "the display's frame";
    EXPECT_EQ("┐", Columns(screen[7], 50, 1));
    EXPECT_EQ("│", Columns(screen[8], 27, 1));
    EXPECT_EQ("└", Columns(screen[10], 27, 1));
    EXPECT_EQ(" ^ ", Columns(screen[14], 32, 3));
    EXPECT_EQ(" v ", Columns(screen[18], 32, 3));
    EXPECT_EQ(" < ", Columns(screen[16], 26, 3));
    EXPECT_EQ(" > ", Columns(screen[16], 38, 3));
    EXPECT_EQ("ENTER=SET, ESC=OFF/Cancel, F1=Exit, F2=Redraw", Columns(screen[22], 17, 45));
    EXPECT_EQ(std::string::npos, bytes.find("\x1b[?25h")) << "the cursor stays off while the panel shows";
}

}  // namespace
