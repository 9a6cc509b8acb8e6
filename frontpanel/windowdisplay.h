// TWindowDisplay: the front panel as the main program's window mirrors it. It keeps a copy of
// the two lines (read by the window through Dorsel::GetDisplayText) and tells the main window
// (API_GetMainWnd; nothing when there is none) what changed with posted messages:
//   WM_USER+1  the lines changed             WM_USER+4  steady cursor at row, column
//   WM_USER+2  display on (1) or off (0)      WM_USER+5  blinking cursor at row, column
//   WM_USER+3  hide the cursor                WM_USER+6  stop the blinking cursor
//   WM_CLOSE   the front panel shuts down (Shutdown)
#pragma once
#include "base/services/locks.h"
#include "frontpanel/display.h"
#include "platform/kernel/window.h"

constexpr UINT WM_DISPLAY_TEXT = WM_USER + 1;
constexpr UINT WM_DISPLAY_ONOFF = WM_USER + 2;
constexpr UINT WM_DISPLAY_HIDECURSOR = WM_USER + 3;
constexpr UINT WM_DISPLAY_SHOWCURSOR = WM_USER + 4;
constexpr UINT WM_DISPLAY_BLINKCURSOR = WM_USER + 5;
constexpr UINT WM_DISPLAY_STOPBLINK = WM_USER + 6;

class DORSEL_API TWindowDisplay : public TDisplay {
public:
    TWindowDisplay() = default;

    bool Initialize() override;
    bool Shutdown(unsigned long ms) override;
    void ClearDisplay() override;
    void DisplayOff() override;
    void DisplayOn(bool on) override;
    void ShowCursor(int row, int column, bool blink) override;
    void HideCursor(bool blink) override;
    void Write(const wchar_t* text, int row, int column, bool centre) override;
    void Write(wchar_t character, int row, int column) override;

    // The two lines, copied under the text lock.
    void GetDisplayText(CString& line1, CString& line2);

private:
    // False when there is a main window and the post failed.
    bool Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    CString m_strLine1;
    CString m_strLine2;
    TCriticalSection m_TextLock;
};
