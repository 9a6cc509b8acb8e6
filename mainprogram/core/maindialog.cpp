/*
 * Drives the window that stands in for the front panel. OnInitDialog starts the application's
 * worker thread. Keys and panel buttons become display events sent to dorsel, and the front
 * panel's messages set the two text lines, the one-character cursor and its blink timer. The
 * cursor is a one-character selection in a line's edit control; its line and column are kept so
 * BlinkStep can toggle it. A close request is turned into the application's shut-down until the
 * engine's exit event is set.
 */
#include "mainprogram/core/maindialog.h"

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/windowdisplay.h"
#include "mainprogram/core/apprunner.h"
#include "platform/kernel/sync.h"

namespace {

constexpr unsigned long kOwnerWindow = 1;

}  // namespace

TMainDialog::TMainDialog(TAppRunner* runner) : m_pRunner(runner) {}

TMainDialog::~TMainDialog() {
    if (m_hAppThread) CloseHandle(m_hAppThread);
}

BOOL TMainDialog::OnInitDialog() {
    CDialog::OnInitDialog();
    m_nCursorLine = 0;
    m_nCursorColumn = 0;
    // The destructor closes the thread handle, and the application waits on it after the dialog
    // ends.
    if (m_pRunner) m_hAppThread = StartWorkerThread(&TAppRunner::ThreadEntry, m_pRunner);
    return TRUE;
}

BOOL TMainDialog::PreTranslateMessage(MSG* msg) {
    // Only key downs become events; everything else gets normal dialog handling.
    if (msg->message != WM_KEYDOWN) return FALSE;
    EDisplayEvents event;
    switch (static_cast<UINT>(msg->wParam)) {
        case VK_UP: event = UP; break;
        case VK_LEFT: event = LEFT; break;
        case VK_DOWN: event = DOWN; break;
        case VK_RIGHT: event = RIGHT; break;
        case VK_RETURN: event = SET; break;
        case VK_ESCAPE: event = CANCEL; break;
        // Space, backspace and delete are given their character codes above 0xFF00 by hand, as in
        // the default case; backspace and delete have no printable character there.
        case VK_SPACE: event = EDisplayEvents(0xFF20); break;
        case VK_BACK: event = EDisplayEvents(0xFF08); break;
        case VK_DELETE: event = EDisplayEvents(0xFF7F); break;
        default: {
            const UINT c = MapVirtualKey(static_cast<UINT>(msg->wParam), MAPVK_VK_TO_CHAR);
            // Non-printable keys pass on to the dialog. Returning TRUE for the rest keeps Enter
            // and Escape from closing it.
            if (c < 32 || c > 126) return FALSE;
            event = EDisplayEvents(0xFF00 + c);
        }
    }
    dorsel.Event(event, kOwnerWindow);
    return TRUE;
}

LRESULT TMainDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND: {
            // The high word of wParam is the notification code and the low word is the control id.
            if (((wParam >> 16) & 0xFFFF) != BN_CLICKED) break;
            EDisplayEvents event;
            switch (wParam & 0xFFFF) {
                case IDC_UP: event = UP; break;
                case IDC_LEFT: event = LEFT; break;
                case IDC_DOWN: event = DOWN; break;
                case IDC_RIGHT: event = RIGHT; break;
                case IDC_SET: event = SET; break;
                case IDC_OFF: event = CANCEL; break;
                // Other buttons are swallowed.
                default: return 0;
            }
            dorsel.Event(event, kOwnerWindow);
            return 0;
        }
        case WM_DISPLAY_TEXT: {
            CString line1, line2;
            dorsel.GetDisplayText(line1, line2);
            Line(0).SetWindowText(static_cast<LPCTSTR>(line1));
            Line(1).SetWindowText(static_cast<LPCTSTR>(line2));
            return 0;
        }
        case WM_DISPLAY_ONOFF:
            SetDisplayOn(wParam != 0);
            return 0;
        case WM_DISPLAY_HIDECURSOR:
            HideCursor();
            return 0;
        case WM_DISPLAY_SHOWCURSOR:
            OnShowCursor(static_cast<int>(wParam), static_cast<int>(lParam));
            return 0;
        case WM_DISPLAY_BLINKCURSOR:
            OnShowCursor(static_cast<int>(wParam), static_cast<int>(lParam));
            m_nBlinkCount = 0;
            // The first step hides the cursor just shown, because count 0 is even; the timer then
            // shows and hides it in turn.
            BlinkStep();
            m_bBlinking = true;
            SetTimer(GetSafeHwnd(), BLINK_TIMER, BLINK_MS, nullptr);
            return 0;
        case WM_DISPLAY_STOPBLINK:
            // The timer is killed only while it runs.
            if (m_bBlinking) KillTimer(GetSafeHwnd(), BLINK_TIMER);
            m_bBlinking = false;
            HideCursor();
            return 0;
        case WM_TIMER:
            if (wParam == BLINK_TIMER) BlinkStep();
            return 0;
        case WM_CLOSE:
            OnClose();
            return 0;
        default:
            break;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

void TMainDialog::OnClose() {
    // The window goes only once the engine has exited; before that a close request is the
    // application's shut-down, which the shut-down watcher repeats until it has begun and at
    // whose end the front panel closes the window again.
    if (Engine.m_hExitEvent && WaitForSingleObject(Engine.m_hExitEvent, 0) == WAIT_OBJECT_0) {
        if (m_bBlinking) KillTimer(GetSafeHwnd(), BLINK_TIMER);
        m_bBlinking = false;
        EndDialog(IDCANCEL);
        return;
    }
    // The shut-down request goes to the front panel before the runner is asked to close.
    dorsel.Write(APPSHUTDOWN);
    TAppRunner::RequestClose();
}

void TMainDialog::OnShowCursor(int line, int column) {
    // There are two lines of 20 columns, indexed 0 to 19.
    if (line != 0 && line != 1) {
        Report.Warning(L"OnShowCursor(): Bad line index: %d", line);
        return;
    }
    if (column < 0 || column > 19) {
        Report.Warning(L"OnShowCursor(): position out of range: %d", column);
        return;
    }
    HideCursor();
    m_nCursorLine = line;
    m_nCursorColumn = column;
    Line(line).SetSel(column, column + 1);
}

void TMainDialog::HideCursor() {
    // A start of -1 removes the selection.
    Line(0).SetSel(-1, 0);
    Line(1).SetSel(-1, 0);
}

void TMainDialog::BlinkStep() {
    const int before = m_nBlinkCount++;
    // Odd steps show the character and even steps hide it.
    if (before % 2 == 1) Line(m_nCursorLine).SetSel(m_nCursorColumn, m_nCursorColumn + 1);
    else Line(m_nCursorLine).SetSel(-1, 0);
}
