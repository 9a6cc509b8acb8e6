/*
 * Keeps a copy of the two front panel lines in strings guarded by a critical section, and tells
 * the main window about each change by posting it a message. The window reads the text back
 * through GetDisplayText. Each text change updates the strings under the lock and posts only after
 * releasing it, so the new text is already stored when the window is told.
 */
#include "frontpanel/windowdisplay.h"

#include "base/services/boardapi.h"

bool TWindowDisplay::Post(UINT message, WPARAM wParam, LPARAM lParam) {
    HWND window = API_GetMainWnd();
    // With no main window nothing is posted, and the call still counts as a success.
    if (!window) return true;
    return PostMessage(window, message, wParam, lParam) != FALSE;
}

bool TWindowDisplay::Initialize() {
    DisplayOn(true);
    HideCursor(true);
    return true;
}

bool TWindowDisplay::Shutdown(unsigned long) { return Post(WM_CLOSE); }

void TWindowDisplay::ClearDisplay() {
    {
        TCriticalLock lock(m_TextLock);
        m_strLine1.Empty();
        m_strLine2.Empty();
    }
    Post(WM_DISPLAY_TEXT);
}

void TWindowDisplay::DisplayOff() {
    if (!m_bOn) return;
    {
        TCriticalLock lock(m_TextLock);
        m_strLine1.Empty();
        m_strLine2.Empty();
    }
    Post(WM_DISPLAY_TEXT);
    // The emptied text is posted before the off state, so the window's queue clears the lines
    // first.
    m_bOn = false;
    Post(WM_DISPLAY_ONOFF, 0);
}

void TWindowDisplay::DisplayOn(bool) {
    if (m_bOn) return;
    m_bOn = true;
    Post(WM_DISPLAY_ONOFF, 1);
}

void TWindowDisplay::ShowCursor(int row, int column, bool blink) {
    Post(blink ? WM_DISPLAY_BLINKCURSOR : WM_DISPLAY_SHOWCURSOR, static_cast<WPARAM>(row), column);
}

void TWindowDisplay::HideCursor(bool blink) { Post(blink ? WM_DISPLAY_STOPBLINK : WM_DISPLAY_HIDECURSOR); }

void TWindowDisplay::Write(const wchar_t* text, int row, int column, bool centre) {
    const CString s(text);
    int spaces = column;
    // With a width of 16, a 6-character text gets (16-6)/2 = 5 leading spaces. A text as wide as
    // the display or wider gets none, and the column is ignored.
    if (centre) spaces = s.GetLength() >= m_nWidth ? 0 : (m_nWidth - s.GetLength()) / 2;
    if (spaces < 0) spaces = 0;
    {
        TCriticalLock lock(m_TextLock);
        (row == 0 ? m_strLine1 : m_strLine2) = CString(L' ', spaces) + s;
    }
    Post(WM_DISPLAY_TEXT);
}

void TWindowDisplay::Write(wchar_t character, int row, int column) {
    if (column < 0) return;
    {
        TCriticalLock lock(m_TextLock);
        CString& line = row == 0 ? m_strLine1 : m_strLine2;
        while (line.GetLength() < column + 1) line += L' ';
        line.SetAt(column, character);
    }
    Post(WM_DISPLAY_TEXT);
}

void TWindowDisplay::GetDisplayText(CString& line1, CString& line2) {
    TCriticalLock lock(m_TextLock);
    line1 = m_strLine1;
    line2 = m_strLine2;
}
