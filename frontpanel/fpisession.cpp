/*
 * Builds one terminal session's output. Each escape-sequence helper returns text only for the
 * modes that use it. UpdateText holds the session's draw lock, takes the server's current picture,
 * skips the draw when nothing differs from m_Last, and passes it to the full-screen view, the
 * panel picture or the dumb lines. DrawPanel and DrawDumb read m_Last, so UpdateText stores the
 * picture before calling them. Each draw leaves through Write, which adds the bytes sent to the
 * server's total and aborts the socket on a short write.
 */
#include "base/services/boardapi.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/fpiserver.h"
#include "platform/kernel/sync.h"

namespace {

constexpr wchar_t ESC = 27;
constexpr int kWriteMs = 5000;  // a terminal that takes nothing for this long is dropped
// The panel's two display lines are fitted to this many columns in DrawPanel, and a cursor column
// at or past it is not shown there.
constexpr int kLineWidth = 20;

// The panel picture's colours: blue on green for the display, blue on white for the keys.
constexpr int kDisplayText = 34, kDisplayBack = 32;
constexpr int kKeyText = 34, kKeyBack = 137;

// Prefixes ESC, so Seq(L"[2J") gives the four-character screen-erase sequence.
CString Seq(const wchar_t* tail) { return CString(ESC) + tail; }

// Cut or padded to exactly width characters.
CString Fit(const CString& text, int width) {
    // Fit("ABC", 5) gives "ABC  " and Fit("ABCDEF", 4) gives "ABCD"; a width of 0 gives the empty
    // string.
    if (text.GetLength() >= width) return text.Left(width);
    return text + CString(L' ', width - text.GetLength());
}

}  // namespace

TFPISession::TFPISession(TFPIServer& server, SOCKET socket, int id)
    : TServerThread(server, socket, id), m_FPIServer(server), m_nOwnerId(static_cast<unsigned long>(id) + 1) {
    // Colours start as the default terminal colours, and SetColorScheme can replace them later.
    dorsel.GetDefaultTerminalColors(m_nForeground, m_nBackground);
}

// The loop calls back into the server through this object: it ends first.
TFPISession::~TFPISession() { Stop(); }

// ---- sequences ----

CString TFPISession::AnsiColor(int f, int b) const {
    // The hundreds of a colour code are an attribute. For f = 137 and b = 34 the trace is 1, then
    // 37, then 34 + 10 = 44, giving ESC [1;37;44m. A background of 0 leaves the background out.
    // Dumb and plain terminals get nothing.
    if (!m_bAnsi && !m_bVT100) return CString();
    CString s;
    if (b == 0)
        s.Format(L"[%d;%dm", f / 100, f % 100);
    else
        s.Format(L"[%d;%d;%dm", f / 100, f % 100, b % 100 + 10);
    return CString(ESC) + s;
}

// Unlike the colour helpers, the erase and positioning sequences are returned in every mode, plain
// and dumb included.
CString TFPISession::ClrScr() const { return Seq(L"[2J"); }
CString TFPISession::ClrEos() const { return Seq(L"[J"); }
CString TFPISession::ClrEol() const { return Seq(L"[K"); }

// Takes the column first but writes the row first: GotoXY(30, 9) gives ESC [9;30H.
CString TFPISession::GotoXY(int x, int y) const {
    CString s;
    s.Format(L"[%d;%dH", y, x);
    return CString(ESC) + s;
}

// Only the last two digits of each colour are used, so the attribute is dropped: BlinkOn(137, 34)
// gives ESC [5;37;44m.
CString TFPISession::BlinkOn(int f, int b) const {
    if (!m_bAnsi && !m_bVT100) return CString();
    CString s;
    s.Format(L"[5;%d;%dm", f % 100, b % 100 + 10);
    return CString(ESC) + s;
}

CString TFPISession::BlinkOff(int f, int b) const {
    if (!m_bAnsi && !m_bVT100) return CString();
    // Resets every attribute and then restores f and b, so the text after the blinking character
    // keeps its colours.
    return Seq(L"[m") + AnsiColor(f, b);
}

// Only VT100 terminals get cursor show and hide sequences; the other modes get an empty string.
CString TFPISession::CursorOn() const { return m_bVT100 ? Seq(L"[?25h") : CString(); }
CString TFPISession::CursorOff() const { return m_bVT100 ? Seq(L"[?25l") : CString(); }

CString TFPISession::InitScreen() const {
    if (m_bAnsi) return Seq(L"[0m");
    // VT100 gets a character-set sequence in addition to the attribute reset that ANSI gets; the
    // other modes get nothing.
    if (m_bVT100) return Seq(L")B") + CString(wchar_t(15)) + Seq(L"[0m");
    return CString();
}

// These bracket the VT100 line letters returned by UpperLeft through Vertical, and DrawBox always
// closes with DisableGraphics.
CString TFPISession::EnableGraphics() const { return m_bVT100 ? Seq(L")0") + CString(wchar_t(14)) : CString(); }
CString TFPISession::DisableGraphics() const { return m_bVT100 ? CString(wchar_t(15)) : CString(); }

// Line drawing: the VT100's special set, code page 437 on ANSI terminals, plain characters else.
wchar_t TFPISession::UpperLeft() const { return m_bVT100 ? L'l' : m_bAnsi ? wchar_t(218) : L' '; }
wchar_t TFPISession::UpperRight() const { return m_bVT100 ? L'k' : m_bAnsi ? wchar_t(191) : L' '; }
wchar_t TFPISession::LowerLeft() const { return m_bVT100 ? L'm' : m_bAnsi ? wchar_t(192) : L' '; }
wchar_t TFPISession::LowerRight() const { return m_bVT100 ? L'j' : m_bAnsi ? wchar_t(217) : L' '; }
// Plain and dumb boxes have blank corners, '-' tops and '|' sides.
wchar_t TFPISession::Horizontal() const { return m_bVT100 ? L'q' : m_bAnsi ? wchar_t(196) : L'-'; }
wchar_t TFPISession::Vertical() const { return m_bVT100 ? L'x' : m_bAnsi ? wchar_t(179) : L'|'; }

// The whole box is one string that relies on the terminal's own cursor movement: after a character
// the cursor stands one column to the right, so "\n\b" steps down one row and back to the column
// just drawn.
CString TFPISession::DrawBox(int x1, int y1, int x2, int y2) const {
    CString s = GotoXY(x1, y1) + EnableGraphics();
    // Characters between the corners: a box from column 21 to 59 has 37.
    const int inner = x2 - x1 - 1;
    // A one-row box is a line of x2 - x1 + 1 horizontals, and a one-column box is y2 - y1 + 1
    // verticals.
    if (y1 == y2) {
        s += CString(Horizontal(), x2 - x1 + 1);
    } else if (x1 == x2) {
        for (int y = y1; y <= y2; ++y) s += CString(Vertical()) + L"\n\b";
    } else {
        s += CString(UpperLeft()) + CString(Horizontal(), inner) + CString(UpperRight());
        // The right side from the corner down, one row at a time.
        for (int y = y1 + 1; y < y2; ++y) s += CString(L"\n\b") + Vertical();
        // The left side starts again at x1 on the row below the top edge.
        s += GotoXY(x1, y1 + 1);
        for (int y = y1 + 1; y < y2; ++y) s += CString(Vertical()) + L"\n\b";
        // The bottom edge is positioned explicitly, so it does not depend on where the sides left
        // the cursor.
        s += GotoXY(x1, y2) + CString(LowerLeft()) + CString(Horizontal(), inner) + CString(LowerRight());
    }
    return s + DisableGraphics();
}

CString TFPISession::DrawButton(int x, int y, const CString& label) const {
    // On colour terminals a button is a 5-by-3 block in key colours. The label sits between single
    // spaces on the middle row, so a 3-character label fills the row exactly. Other terminals get
    // a 5-by-3 box with the label at x + 1.
    if (m_bAnsi || m_bVT100)
        return GotoXY(x, y) + AnsiColor(kKeyText, kKeyBack) + L"     \n\b\b\b\b\b " + label + L" \n\b\b\b\b\b     ";
    return DrawBox(x, y, x + 4, y + 2) + GotoXY(x + 1, y + 1) + label;
}

void TFPISession::SetColorScheme(int f, int b) {
    // Held so that a draw never sees one colour changed without the other.
    TCriticalLock lock(m_DrawLock);
    m_nForeground = f;
    m_nBackground = b;
}

// ---- layout ----

void TFPISession::SetLayout(bool fullScreen, int rows, int left, int vertical, int nameWidth, int valueWidth) {
    // Under the draw lock, so a draw in progress finishes with the old layout.
    TCriticalLock lock(m_DrawLock);
    m_bFullScreen = fullScreen;
    m_nRowsShown = rows;
    m_nLeft = left;
    m_nVertical = vertical;
    m_nNameWidth = nameWidth;
    m_nValueWidth = valueWidth;
    // With the defaults (name width 20, left 16) this gives 20 + 16 + 1 + 2 = 39 and 20 + 16 + 3 +
    // 20 + 3 = 62, the fields' initial values.
    m_nCentre = nameWidth + left + kMarkerWidth / 2 + 2;
    m_nRight = nameWidth + left + kMarkerWidth + valueWidth + 3;
    ForgetView();
}

void TFPISession::ForgetView() {
    // A last row count of -1 never equals a shown count, so the next BuildScreen clears the screen
    // and redraws the box. A row total of -1 makes it place the window afresh.
    m_strLastTitle.Empty();
    m_nLastRows = -1;
    m_nLastWidth = -1;
    m_RowsSent.clear();
    m_nPromptColumn = -1;
    m_nRowTotal = -1;
}

// ---- drawing ----

bool TFPISession::IsChanged() { return !(m_FPIServer.GetPicture() == m_Last); }

void TFPISession::UpdateText(bool full) {
    // A session whose mode is not chosen yet draws nothing and keeps no pending redraw.
    if (!HasMode()) return;
    TCriticalLock lock(m_DrawLock);
    bool paused;
    {
        // The pause flag is read under the server's active lock while the draw lock is held.
        TCriticalLock active(m_FPIServer.m_ActiveLock);
        paused = IsPaused();
    }
    // A paused session sends nothing now. It records a redraw, which its first draw after the
    // pause turns into a full one.
    if (paused) {
        m_bRedrawRequested = true;
        return;
    }
    if (m_bRedrawRequested.exchange(false)) full = true;
    // The picture is copied once, so the whole draw works from one state; with full false and an
    // equal picture nothing is sent.
    const TFPIPicture now = m_FPIServer.GetPicture();
    if (!full && now == m_Last) return;
    m_Last = now;
    // Full screen takes precedence over the mode. ANSI, VT100 and plain then get the panel
    // picture, and the remaining dumb mode gets the two text lines.
    if (m_bFullScreen)
        FullScreenUpdateText(full);
    else if (m_bAnsi || m_bVT100 || m_bPlain)
        DrawPanel(full);
    else
        DrawDumb();
}

void TFPISession::Write(const CString& text) {
    const std::string bytes = text.ToAnsi();
    const int n = static_cast<int>(bytes.size());
    const int sent = m_Socket.Write(bytes.data(), n, kWriteMs);
    // Only the bytes actually sent are counted, so a partial write still adds its part.
    if (sent > 0) m_FPIServer.m_nBytesSent += static_cast<unsigned long long>(sent);
    // Ends the session's reading too.
    if (sent != n) m_Socket.Abort();
}

void TFPISession::DrawDumb() {
    CString lines[2] = {m_Last.line1, m_Last.line2};
    // A visible hint on row 0 or 1 replaces that line.
    if (m_Last.hintVisible && m_Last.hintRow >= 0 && m_Last.hintRow <= 1) lines[m_Last.hintRow] = m_Last.hint;
    if (!m_Last.cursorHidden && m_Last.cursorRow >= 0 && m_Last.cursorRow <= 1 && m_Last.cursorColumn >= 0) {
        CString& line = lines[m_Last.cursorRow];
        const int c = m_Last.cursorColumn;
        // The cursor's character is bracketed. Line "AB" with cursor column 3 is padded to "AB  "
        // and becomes "AB [ ]".
        if (line.GetLength() < c + 1) line += CString(L' ', c + 1 - line.GetLength());
        // The closing bracket goes in first, so inserting '[' at c does not shift the position
        // meant for ']'.
        line.Insert(c + 1, L']');
        line.Insert(c, L'[');
    }
    CString text;
    // The dumb form appends a fresh pair of lines and a prompt on each draw instead of positioning
    // them.
    text.Format(L"\r\n   %s\r\n   %s\r\nChoose: ", lines[0], lines[1]);
    Write(text);
}

void TFPISession::DrawPanel(bool full) {
    CString lines[2] = {m_Last.line1, m_Last.line2};
    if (m_Last.hintVisible && m_Last.hintRow >= 0 && m_Last.hintRow <= 1) lines[m_Last.hintRow] = m_Last.hint;
    // Lines are cleaned and fitted to 20 columns before the blink sequences go in, so the
    // sequences are never cut or counted as columns.
    for (CString& line : lines) line = FormatForWidth(line, kLineWidth);
    const bool cursor = !m_Last.cursorHidden && m_Last.cursorRow >= 0 && m_Last.cursorRow <= 1 &&
                        m_Last.cursorColumn >= 0 && m_Last.cursorColumn < kLineWidth;
    if (cursor) {
        CString& line = lines[m_Last.cursorRow];
        const int c = m_Last.cursorColumn;
        // The character under the cursor blinks, and BlinkOff restores the display colours for the
        // rest of the line.
        line = line.Left(c) + BlinkOn(137, 34) + line.Mid(c, 1) + BlinkOff(kDisplayText, kDisplayBack) + line.Mid(c + 1);
    }

    CString s;
    // The frame, keys and legend are drawn only on a full draw, or on the first panel draw after
    // another view; later draws rewrite only the two display rows.
    if (full || !m_bPanelShown) {
        const bool ansi = m_bAnsi;
        auto label = [&](wchar_t glyph, const wchar_t* plain) {
            // ANSI terminals get the glyph between spaces, and the others get the plain label.
            return ansi ? CString(L' ') + glyph + L' ' : CString(plain);
        };
        s += InitScreen() + CursorOff() + AnsiColor(137, 34) + ClrScr();
        s += DrawBox(21, 4, 59, 22);
        s += DrawBox(25, 6, 54, 13);
        s += GotoXY(34, 6) + L" BRENIK " + API_GetApp();
        s += DrawBox(28, 8, 51, 11);
        s += DrawButton(26, 16, label(wchar_t(17), L" < "));
        s += DrawButton(32, 14, label(wchar_t(30), L" ^ "));
        s += DrawButton(38, 16, label(wchar_t(16), L" > "));
        s += DrawButton(32, 18, label(wchar_t(25), L" v "));
        s += DrawButton(48, 14, L"SET");
        s += DrawButton(48, 18, L"OFF");
        s += GotoXY(18, 23) + AnsiColor(137, 34) + L"ENTER=SET, ESC=OFF/Cancel, F1=Exit, F2=Redraw";
        // The other views' memory is cleared, so switching back to them draws them whole.
        m_bPanelShown = true;
        m_bOffScreenShown = false;
        ForgetView();
    }
    s += AnsiColor(kDisplayText, kDisplayBack);
    s += GotoXY(30, 9) + lines[0];
    s += GotoXY(30, 10) + lines[1];
    // ANSI and plain terminals get their cursor moved to the display's cursor, or to 0,0 when it
    // is hidden. Row 0 maps to screen row 9 and any other row to 10.
    if (m_bAnsi || m_bPlain) {
        if (m_Last.cursorHidden)
            s += GotoXY(0, 0);
        else
            s += GotoXY(30 + m_Last.cursorColumn, 9 + (m_Last.cursorRow == 0 ? 0 : 1));
    }
    Write(s);
}

CString TFPISession::FormatForWidth(CString text, int width) const {
    // A width of 0 means the full item width: name, marker and value, or 20 + 3 + 20 = 43 with the
    // defaults. Control characters become spaces before Fit cuts or pads.
    if (width == 0) width = m_nNameWidth + kMarkerWidth + m_nValueWidth;
    for (int i = 0; i < text.GetLength(); ++i)
        if (text[i] < L' ') text.SetAt(i, L' ');
    return Fit(text, width);
}
