// The terminal server: terminals work the front panel over TCP (FPI_PORT, local peers only; the
// remote program connects its users to it). A terminal login takes the display from the
// front-panel user (2048, then SET once the panel has logged out); each session turns the bytes it
// receives into front-panel events and draws the panel in the form its control keys chose:
//
//   Ctrl+A  ANSI graphics          Ctrl+V  VT100 graphics        Ctrl+K  start (control keys lock)
//   Ctrl+B  dumb terminal          Ctrl+G  plain screen          Ctrl+T  the panel picture
//   Ctrl+F  full screen, 21 rows   Ctrl+S  compact, 10 rows      Ctrl+X  30-column full screen
//   CR SET, ESC CANCEL, arrows (ESC [ A..D), F1 (ESC O P) ends, F2 (ESC O Q) redraws the session
//
// TFPIServer is also the front panel's third display: every display operation of Dorsel reaches
// it, and it redraws every started session. A redraw that arrives while one runs is deferred
// through the event queue (8192), so at most one runs and none is lost.
//
// Locks: the display lock (logins, session ends, lent sessions) before a session's draw lock,
// before the server's state lock; the server's active lock stands alone.
#pragma once
#include <atomic>
#include <vector>

#include "base/services/locks.h"
#include "base/net/socketserver.h"
#include "dorsel_api.h"
#include "frontpanel/display.h"
#include "platform/text/strings.h"

class TFPIServer;
class TDisplayItem;
class TDisplayMenu;

// What a session last drew, and what the server shows now.
struct TFPIPicture {
    CString line1, line2;
    CString hint;
    int hintRow = -1;
    bool hintVisible = false;
    int index = -1;  // the current list entry or menu item, -1 none
    CString prompt;
    bool cursorHidden = true;
    int cursorRow = 0, cursorColumn = 0;
    bool blink = false;

    bool operator==(const TFPIPicture&) const = default;
};

class DORSEL_API TFPISession : public TServerThread {
public:
    TFPISession(TFPIServer& server, SOCKET socket, int id);
    ~TFPISession() override;

    // ---- sequences for this terminal's mode (empty where the mode has none) ----
    CString AnsiColor(int foreground, int background) const;
    CString ClrScr() const;
    CString ClrEos() const;
    CString ClrEol() const;
    CString GotoXY(int x, int y) const;
    CString BlinkOn(int foreground, int background) const;
    CString BlinkOff(int foreground, int background) const;
    CString CursorOn() const;
    CString CursorOff() const;
    CString InitScreen() const;
    CString EnableGraphics() const;
    CString DisableGraphics() const;
    wchar_t UpperLeft() const;
    wchar_t UpperRight() const;
    wchar_t LowerLeft() const;
    wchar_t LowerRight() const;
    wchar_t Horizontal() const;
    wchar_t Vertical() const;
    CString DrawBox(int x1, int y1, int x2, int y2) const;
    CString DrawButton(int x, int y, const CString& label) const;

    void SetColorScheme(int foreground, int background);
    // Something differs from what was last drawn.
    bool IsChanged();
    // Draws the session's form (nothing without a mode; a paused session only notes it).
    void UpdateText(bool full);
    // The text as 8-bit characters to the terminal. A terminal that does not take its bytes
    // within a few seconds is disconnected, so that it cannot hold the front panel up.
    void Write(const CString& text);

    // The full-screen view of the running menu or list.
    void FullScreenUpdateText(bool full);
    CString FormatForWidth(CString text, int width) const;

    // ---- state (read by the server's threads) ----
    unsigned long GetOwnerId() const { return m_nOwnerId; }
    bool IsStarted() const { return m_bStarted; }
    bool HasMode() const { return m_bAnsi || m_bVT100 || m_bPlain || m_bDumb; }

    std::atomic<bool> m_bAnsi{false};
    std::atomic<bool> m_bDumb{false};
    std::atomic<bool> m_bVT100{false};
    std::atomic<bool> m_bPlain{false};
    std::atomic<bool> m_bFullScreen{false};
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bRedrawRequested{false};

private:
    friend class TFPIServer;
    struct Cell;

    // The pause hand-over (OpenActiveSession) through the thread's events.
    HANDLE PauseRequestEvent() const { return m_hEvents[0].get(); }
    HANDLE PausedEvent() const { return m_hEvents[1].get(); }
    HANDLE ResumeEvent() const { return m_hEvents[2].get(); }
    HANDLE StopEvent() const { return m_hStopEvent; }
    bool IsPaused() const { return m_Result != 0; }
    void SetPaused(bool paused) { m_Result = paused ? 1 : 0; }

    // A layout: rows shown, left column, vertical position, name and value widths.
    void SetLayout(bool fullScreen, int rows, int left, int vertical, int nameWidth, int valueWidth);
    void DrawPanel(bool full);
    void DrawDumb();
    // The box of rows with the current one in view, and the prompt line below it.
    CString BuildScreen(bool full, const std::vector<CString>& rows, int current, const CString& title,
                        int rowsShown, int left, int centre, int right, int vertical, const CString& prompt);
    // Adds the rows of an inline menu (and of the inline menus inside it).
    void HandleInline(const Cell& line1, const Cell& line2, int& current, std::vector<CString>& rows,
                      TDisplayMenu* inlineMenu, bool& highlighted);
    CString Highlight(const CString& text) const;
    // The marker between an item's name and value: an arrow when the item leads on.
    CString Marker(TDisplayItem& item) const;
    // An item that is not the current one: name, marker and value in their columns.
    CString ItemRow(TDisplayItem& item, bool valuesFirst, const CString& marker) const;
    CString Render(const Cell& cell, bool inHighlight) const;
    void ForgetView();

    TFPIServer& m_FPIServer;
    const unsigned long m_nOwnerId;
    TCriticalSection m_DrawLock;
    std::atomic<bool> m_bLoggedIn{false};

    TFPIPicture m_Last;
    CString m_strBuffer;  // filled by the server's broadcasts

    // The full-screen view's memory.
    CString m_strLastTitle;
    int m_nLastRows = -1;
    int m_nLastWidth = -1;
    std::vector<CString> m_RowsSent;  // by screen row
    int m_nPromptColumn = -1;         // -1: no prompt text on the screen
    int m_nFirstShown = 0, m_nLastShown = -1, m_nRowTotal = -1;
    bool m_bOffScreenShown = false;
    bool m_bPanelShown = false;

    // The layout.
    int m_nRowsShown = 21;
    int m_nLeft = 16;
    int m_nVertical = 13;
    int m_nNameWidth = 20;
    int m_nValueWidth = 20;
    static constexpr int kMarkerWidth = 3;
    int m_nCentre = 39;
    int m_nRight = 62;

    int m_nForeground;
    int m_nBackground;
};

class DORSEL_API TFPIServer : public TSocketServer, public TDisplay {
public:
    TFPIServer();
    ~TFPIServer() override;

    // ---- the display ----
    // Turns itself on, hides the cursor and listens on FPI_PORT (retrying for half a minute);
    // true in every case.
    bool Initialize() override;
    // Stops the server: every session ends.
    bool Shutdown(unsigned long ms) override;
    void ClearDisplay() override;
    void DisplayOff() override;
    void DisplayOn(bool on) override;
    void ShowCursor(int row, int column, bool blink) override;
    void HideCursor(bool blink) override;
    void Write(const wchar_t* text, int row, int column, bool centre) override;
    void Write(wchar_t character, int row, int column) override;
    // The hint in its terminal form ("Press SET to" shows as "Press ENTER to").
    void WriteHint(const wchar_t* hint, int row) override;
    void ClearHint() override;

    bool IsActive() const { return m_nLoggedIn > 0; }
    void GetDisplayText(CString& line1, CString& line2);
    // Writes its lines and cursor to every display again.
    void RefreshDisplay();
    // Redraws every started session.
    void UpdateText(bool full);
    // 0 off, 1 a terminal is logging in, 2 on.
    int GetDisplayState() const { return m_nDisplayState; }
    // Bytes written to all terminals so far.
    unsigned long long BytesSent() const { return m_nBytesSent; }

    // ---- lending the session that produced the last key (file transfers talk to it) ----
    // Pauses it and answers it with the display lock and the frozen list held, or null.
    TFPISession* OpenActiveSession();
    void CloseActiveSession(TFPISession* session);
    void ClearActiveSession();

    // ---- to the output buffer of every started session ----
    void AnsiColor(int foreground, int background);
    void ClrScr();
    void GotoXY(int x, int y);
    void BlinkOn(int foreground, int background);
    void BlinkOff(int foreground, int background);
    void CursorOn();
    void CursorOff();
    void DrawBox(int x1, int y1, int x2, int y2);
    void DrawButton(int x, int y, const CString& label);
    void InitScreen();
    void AddBuffer(const CString& text);
    void ResetBuffer(int unused = 0);
    // Sends each started session its buffer, then empties every buffer.
    void WriteBuffer();
    void SetColorScheme(int foreground, int background);

    // The terminal form of a hint.
    static CString TerminalHint(const CString& hint);
    // The state the sessions draw.
    TFPIPicture GetPicture();
    void SetWidth(int width) { m_nWidth = width; }

    void ServerThread(TServerThread* thread, TSocket& socket) override;

protected:
    TServerThread* CreateServerThread(SOCKET socket) override;

private:
    friend class TFPISession;
    // Takes the display for a new session; false when the panel would not give it up.
    bool Login();
    void Logout(TFPISession& session, TSocket& socket);
    // Acts on one byte or decoded key; false ends the session.
    bool HandleKey(TFPISession& session, TSocket& socket, int key);
    // The started sessions, with the list frozen; Release unfreezes it.
    std::vector<TFPISession*> StartedSessions();
    template <class F> void Broadcast(F f);

    TCriticalSection m_StateLock;  // the lines, hint and cursor
    CString m_strLine1, m_strLine2;
    CString m_strHint;
    int m_nHintRow = -1;
    bool m_bHintVisible = false;
    std::atomic<int> m_nCurrentIndex{-1};
    bool m_bCursorHidden = true;
    int m_nCursorRow = 0, m_nCursorColumn = 0;
    bool m_bBlink = false;

    std::atomic<int> m_nDisplayState{0};
    std::atomic<int> m_nLoggedIn{0};
    TCriticalSection m_ActiveLock;
    TFPISession* m_pActiveSession = nullptr;
    TFPISession* m_pLentSession = nullptr;
    std::atomic<bool> m_bRedrawing{false};
    std::atomic<bool> m_bRedrawDeferred{false};
    std::atomic<unsigned long long> m_nBytesSent{0};
    TRWLock m_DisplayLock;
};
