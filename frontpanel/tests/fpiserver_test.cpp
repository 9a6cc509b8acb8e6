// The terminal server with raw TCP clients: who gets in, taking the display from the front panel,
// turning bytes and escape sequences into keys (with the 100 ms rule on the virtual clock),
// redraw requests, the control-key lock and the terminal form of hints.
#include <gtest/gtest.h>

#include <atomic>

#include "frontpanel/displaymenu.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "frontpanel/tests/terminal_client.h"

namespace {

const std::string kF2 = "\x1bOQ";
const std::string kUpArrow = "\x1b[A";

// The main program's loop, as the front panel serves it: dark and logged out until a key, then
// the main menu for whoever pressed it; a taken display sends it back to the start.
EDisplayEvents MainLoop(TDisplayMenu& mainMenu) {
    for (;;) {
        dorsel.DisplayOff();
        dorsel.Logout();
        EDisplayEvents e = dorsel.Read(INFINITE);
        if (e == EVENT_DISPLAYTAKEN) continue;
        if (e == APPSHUTDOWN) return e;
        dorsel.Login();
        dorsel.DisplayOn(false);
        dorsel.ResetTimeout();
        for (;;) {
            e = mainMenu.Run();
            if (e == APPSHUTDOWN) return e;
            if (e == EVENT_DISPLAYTAKEN || e == TIMEOUT) break;
        }
    }
}

TEST(TerminalServer, AForeignPeerGetsNothing) {
    TFrontPanelHarness panel;
    TTerminalClient foreign(panel, false, "127.0.0.2");
    EXPECT_TRUE(foreign.ClosedByServer());
    EXPECT_EQ("", foreign.All());
    EXPECT_TRUE(DrainEvents().empty()) << "the panel is not taken";
    EXPECT_FALSE(dorsel.IsTerminalActive());

    // The station's own address outside the loopback is not even listened on.
    const CString ip = GetLocalIPAddress();
    if (ip != L"IP unknown") {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(StationPort(FPI_PORT)));
        ::inet_pton(AF_INET, ip.ToAnsi().c_str(), &a.sin_addr);
        EXPECT_NE(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        ::close(fd);
    }
}

TEST(TerminalServer, ALoginUnwindsThePanelsMenuAndGivesTheTerminalTheMainMenu) {
    TDisplayMenu mainMenu;  // outlives the harness, which unwinds it
    mainMenu.SetTitle(L"Main");
    auto* settings = new TDisplayMenu;
    settings->SetTitle(L"Settings");
    settings->AddItem(*new TDisplayItem(L"Sub one", L"1", L""));
    settings->SetBuildNeeded(false);
    mainMenu.AddItem(*settings);
    mainMenu.AddItem(*new TDisplayItem(L"Main two", L"2", L""));
    mainMenu.SetBuildNeeded(false);
    TFrontPanelHarness panel;

    panel.Start([&] { return MainLoop(mainMenu); });
    panel.Press(SET);  // the front-panel user logs in
    panel.Press(SET);  // and goes into Settings
    ASSERT_EQ(L"Sub one", panel.Line(0)) << panel.Line(0).ToAnsi();

    TTerminalClient term(panel, false);
    // The session waits for the panel to log out, polling every 10 ms.
    panel.Advance(50);
    EXPECT_TRUE(dorsel.IsLoggedIn()) << "logged in again, for the terminal";
    EXPECT_TRUE(dorsel.IsTerminalActive());
    EXPECT_EQ(L"Settings", panel.Line(0)) << "the main menu runs again from its first item";

    term.Send("\x02\x0b" + kF2);  // dumb terminal, start, redraw
    const std::string text = term.Take();
    EXPECT_NE(std::string::npos, text.find("Brenik Dumb Terminal Interface"));
    EXPECT_NE(std::string::npos, text.find("\r\n   Settings\r\n")) << text;

    // The terminal's keys work the menu.
    term.Send("\r");
    EXPECT_EQ(L"Sub one", panel.Line(0));
    const std::string after = term.Take();
    EXPECT_NE(std::string::npos, after.find("   Sub one\r\n")) << after;
}

TEST(TerminalServer, APanelThatDoesNotLogOutWithinTenSecondsGivesTheBusyMessage) {
    TFrontPanelHarness panel;
    dorsel.Login();  // a front-panel user whose menu reads nothing
    TTerminalClient term(panel, false);
    panel.Advance(9000);
    EXPECT_EQ("", term.Take());
    panel.Advance(1500);
    EXPECT_EQ("The display is currently in use and cannot be logged out.\r\nPlease try again later.\r\n", term.Take());
    panel.Advance(100);
    EXPECT_TRUE(term.ClosedByServer());
    EXPECT_FALSE(dorsel.IsTerminalActive());
    EXPECT_EQ(0, dorsel.GetFpiServer().GetDisplayState());
}

TEST(TerminalServer, EscapeSequencesWithinAHundredMillisecondsAreKeysAndEscAloneIsCancel) {
    TFrontPanelHarness panel;
    TTerminalClient term(panel);

    term.Send(kUpArrow + "\x1b[B\x1b[C\x1b[D\r\b x");
    EXPECT_EQ((std::vector<unsigned>{UP, DOWN, RIGHT, LEFT, SET, 0xFF08, 0xFF20, 0xFF78}), DrainEvents());

    // Piece by piece, each within 100 ms of the one before.
    term.Send("\x1b");
    panel.Advance(60);
    term.Send("[");
    panel.Advance(60);
    term.Send("A");
    EXPECT_EQ(std::vector<unsigned>{UP}, DrainEvents());

    // ESC alone is CANCEL once 100 ms have passed, not before.
    term.Send("\x1b");
    panel.Advance(99);
    EXPECT_TRUE(DrainEvents().empty());
    panel.Advance(2);
    EXPECT_EQ(std::vector<unsigned>{CANCEL}, DrainEvents());

    // A sequence that stops half-way is nothing; the byte after it is a key of its own. Any
    // other byte after ESC makes it CANCEL.
    term.Send("\x1b[");
    panel.Advance(150);
    term.Send("A\x1bx\x1b[Z");
    EXPECT_EQ((std::vector<unsigned>{0xFF41, CANCEL}), DrainEvents());

    // Telnet's option bytes and other bytes above 127 are no keys.
    term.Send("\xff\xfb\x01\x80\x7f");
    EXPECT_EQ(std::vector<unsigned>{}, DrainEvents());
}

TEST(TerminalServer, AfterCtrlKCtrlUNoLongerMovesUpButTheArrowDoes) {
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x15\x04\x0c\x12");
    EXPECT_EQ((std::vector<unsigned>{UP, DOWN, LEFT, RIGHT}), DrainEvents());
    term.Send("\x0b\x15\x04\x0c\x12\x02\x03");
    EXPECT_EQ(std::vector<unsigned>{}, DrainEvents()) << "control keys are locked";
    EXPECT_EQ("", term.Take()) << "Ctrl+B no longer makes it a dumb terminal";
    term.Send(kUpArrow + "\r\x1b[B");
    EXPECT_EQ((std::vector<unsigned>{UP, SET, DOWN}), DrainEvents());
    // F1 still ends the session.
    term.Send("\x1bOP");
    EXPECT_TRUE(term.ClosedByServer());
    EXPECT_EQ(std::vector<unsigned>{EVENT_DISPLAYTAKEN}, DrainEvents()) << "the display is released";
}

TEST(TerminalServer, F2RedrawsTheWholeScreenOfThatSessionOnly) {
    TDisplayItem item(L"Hello", L"World", L"");
    TFrontPanelHarness panel;
    TTerminalClient a(panel), b(panel);
    a.Send("\x01\x14\x0b");  // ANSI, the panel picture, start
    b.Send("\x01\x14\x0b");
    panel.Start([&] { return item.Show(EVENT_REFRESH); });
    a.Send(kF2);
    b.Send(kF2);
    EXPECT_NE(std::string::npos, a.Take().find("\x1b[2J"));
    EXPECT_NE(std::string::npos, b.Take().find("\x1b[2J"));

    a.Send(kF2);
    const std::string redrawn = a.Take();
    EXPECT_NE(std::string::npos, redrawn.find("\x1b[2J")) << "cleared and drawn whole";
    EXPECT_NE(std::string::npos, redrawn.find("ENTER=SET, ESC=OFF/Cancel, F1=Exit, F2=Redraw"));
    EXPECT_NE(std::string::npos, redrawn.find("Hello"));
    EXPECT_EQ("", b.Take()) << "the other session is left alone";

    // A display change reaches both, without a new frame.
    dorsel.Write(L"Changed", 0, 0, false);
    const std::string changed = b.Take();
    EXPECT_NE(std::string::npos, changed.find("Changed"));
    EXPECT_EQ(std::string::npos, changed.find("\x1b[2J"));
    EXPECT_NE(std::string::npos, a.Take().find("Changed"));
}

TEST(TerminalServer, HintsShowInTheirTerminalForm) {
    const struct {
        const wchar_t* hint;
        const wchar_t* shown;
    } cases[] = {
        {L"Press SET to change", L"Press ENTER to change"},
        {L"CANCEL to exit", L"ESC to exit"},
        {L"SET to accept", L"ENTER to accept"},
        {L"SET change value", L"ENTER change value"},
        {L"SET=YES, CANCEL=NO", L"Press Y=YES, N=NO"},
        {L"RIGHT more, SET meas", L"RIGHT more, ENTER measure"},
        {L"RIGHT cal, SET meas", L"RIGHT calibrate, ENTER measure"},
        {L"UP|DOWN scrolls list", L"UP|DOWN scrolls list"},
        {L"Press SET", L"Press SET"},
    };
    for (const auto& c : cases) EXPECT_EQ(CString(c.shown), TFPIServer::TerminalHint(c.hint)) << CString(c.hint).ToAnsi();

    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x02\x0b");
    dorsel.Write(L"Name", L"Value");
    dorsel.WriteHint(L"Press SET to change", 1);
    const std::string text = term.Take();
    EXPECT_NE(std::string::npos, text.find("\r\n   Name\r\n   Press ENTER to change\r\nChoose: ")) << text;
}

TEST(TerminalServer, ASessionWithoutAModeGetsNothingEvenAfterCtrlK) {
    TDisplayItem item(L"Hello", L"World", L"");
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    term.Send("\x0b");
    panel.Start([&] { return item.Show(EVENT_REFRESH); });
    dorsel.Write(L"Line one", L"Line two");
    dorsel.ShowCursor(0, 1, true);
    dorsel.WriteHint(L"A hint", 1);
    term.Send(kF2);
    dorsel.DisplayOff();
    dorsel.DisplayOn(true);
    EXPECT_EQ("", term.Take());
    EXPECT_TRUE(dorsel.IsTerminalActive()) << "logged in all the same";
}

TEST(TerminalServer, TheSessionThatPressedTheLastKeyIsLentAndGivenBack) {
    TFrontPanelHarness panel;
    TTerminalClient term(panel);
    TFPIServer& server = dorsel.GetFpiServer();
    EXPECT_EQ(nullptr, server.OpenActiveSession()) << "no session has sent a byte";

    term.Send("x");
    DrainEvents();
    // The borrower opens and closes on one thread of its own.
    std::atomic<TFPISession*> lent{nullptr};
    std::atomic<bool> opened{false};
    const HANDLE giveBack = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    Worker borrower([&] {
        lent = server.OpenActiveSession();
        opened = true;
        WaitForSingleObject(giveBack, INFINITE);
        server.CloseActiveSession(lent);
    });
    ASSERT_TRUE(RunUntil([&] { return opened.load(); }));
    ASSERT_NE(nullptr, lent.load());
    // While lent, the session reads nothing itself: the borrower has the connection.
    term.Send("y");
    EXPECT_TRUE(DrainEvents().empty());
    char c = 0;
    EXPECT_EQ(1, lent.load()->m_Socket.Read(&c, 1, 1000));
    EXPECT_EQ('y', c);
    SetEvent(giveBack);
    ASSERT_TRUE(RunUntil([&] { return borrower.Done(); }));
    CloseHandle(giveBack);
    term.Send("z");
    EXPECT_EQ(std::vector<unsigned>{0xFF7A}, DrainEvents());

    // A key from somewhere else: the session is not the one to lend.
    dorsel.Event(SET, 1);
    DrainEvents();
    Worker again([&] { lent = server.OpenActiveSession(); });
    ASSERT_TRUE(RunUntil([&] { return again.Done(); }));
    EXPECT_EQ(nullptr, lent.load());
}

}  // namespace
