// The modal dialog stand-in: the main program's window without a desktop. DoModal runs the
// dialog's message loop on the calling thread (the program's first thread) until EndDialog,
// with the window registered as the application's main window meanwhile. The dialog has two
// display-line controls (a text, a selection that shows as the cursor); whenever the lines,
// their selections or the display's on/off state change, they are rendered into the board's
// display buffer (640 x 240, one bit per pixel, most significant bit leftmost, a fixed 8x16
// font, each line at the left edge, line 1 on pixel rows 0-15 and line 2 on 16-31, the
// selected cells inverted; all blank while the display is off). The same state always gives
// the same bytes.
//
// Input reaches the dialog through the datagram socket "<root>/.station/input", which
// keybd_event and mouse_event of any station process write to: key records become WM_KEYDOWN
// (WM_KEYUP with KEYEVENTF_KEYUP) messages, which go through PreTranslateMessage first; mouse
// records are noted in the debug output and dropped. SIGTERM and SIGINT post WM_CLOSE while the
// dialog runs.
#pragma once
#include <string>

#include "platform_api.h"
#include "platform/kernel/types.h"
#include "platform/kernel/window.h"

constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT BN_CLICKED = 0;
constexpr INT_PTR IDOK = 1;
constexpr INT_PTR IDCANCEL = 2;

// Virtual keys the station uses.
constexpr UINT VK_BACK = 0x08;
constexpr UINT VK_RETURN = 0x0D;
constexpr UINT VK_ESCAPE = 0x1B;
constexpr UINT VK_SPACE = 0x20;
constexpr UINT VK_LEFT = 0x25;
constexpr UINT VK_UP = 0x26;
constexpr UINT VK_RIGHT = 0x27;
constexpr UINT VK_DOWN = 0x28;
constexpr UINT VK_DELETE = 0x2E;
constexpr UINT VK_F1 = 0x70;
constexpr UINT VK_CONTROL = 0x11;

constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
constexpr UINT MAPVK_VK_TO_CHAR = 2;

// The character of a virtual key in the fixed, unshifted US table (letters give capitals);
// 0 for a key without one. Other map types answer 0.
PLATFORM_API UINT MapVirtualKey(UINT code, UINT mapType);

// Input records for the main window of the station (nothing happens when none runs).
PLATFORM_API void keybd_event(BYTE vk, BYTE scan, DWORD flags, DWORD_PTR extra);
PLATFORM_API void mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, DWORD_PTR extra);

// One line of the display: an edit control with a text and a selection.
class PLATFORM_API CDisplayLine {
public:
    void SetWindowText(const std::wstring& text) { m_text = text; }
    const std::wstring& GetWindowText() const { return m_text; }
    // Selects [start, end); SetSel(-1, 0) and an empty range clear the selection.
    void SetSel(int start, int end);
    void GetSel(int& start, int& end) const {
        start = m_selStart;
        end = m_selEnd;
    }
    bool HasSelection() const { return m_selEnd > m_selStart; }
    // Scrolling to the caret needs nothing: a line always shows from its first character.

private:
    std::wstring m_text;
    int m_selStart = 0;
    int m_selEnd = 0;
};

class PLATFORM_API CDialog {
public:
    static constexpr int LINE_COUNT = 2;
    static constexpr int LINE_CHARS = 20;

    CDialog() = default;
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Runs the dialog on this thread until EndDialog; answers EndDialog's result (-1 when the
    // window could not be made).
    INT_PTR DoModal();
    // Ends the modal loop after the message being handled.
    void EndDialog(INT_PTR result);
    HWND GetSafeHwnd() const { return m_hWnd; }

    CDisplayLine& Line(int index) { return m_lines[index == 0 ? 0 : 1]; }
    void SetDisplayOn(bool on) { m_bDisplayOn = on; }
    bool IsDisplayOn() const { return m_bDisplayOn; }

    // The display buffer the state gives (what DoModal renders after each message).
    void Render(BYTE* buffer, size_t size) const;

protected:
    virtual BOOL OnInitDialog() { return TRUE; }
    // TRUE when the message was handled and must not be dispatched.
    virtual BOOL PreTranslateMessage(MSG*) { return FALSE; }
    // The dialog's message handling; the default ends the dialog with IDCANCEL on WM_CLOSE.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

private:
    static LRESULT Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void RenderIfChanged();

    HWND m_hWnd = nullptr;
    bool m_bEnded = false;
    INT_PTR m_nResult = IDCANCEL;
    bool m_bDisplayOn = true;
    CDisplayLine m_lines[LINE_COUNT];
    std::string m_lastRender;
};
