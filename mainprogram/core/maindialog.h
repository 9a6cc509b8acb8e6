// TMainDialog: the main window, which mirrors the front panel. Its buttons and the keyboard give
// front-panel events (owner 1); the front panel's window display tells it, with posted messages,
// when to fetch the lines, switch the display and move, show, hide or blink the cursor. Opening
// it starts the main application thread; a close request lets the window go only once the
// engine has exited, and otherwise starts the shut-down.
#pragma once
#include "platform/kernel/dialog.h"
#include "platform/kernel/types.h"

class TAppRunner;

// Control ids of the dialog.
enum : UINT {
    IDC_TITLE = 1008,
    IDC_LINE1 = 1002,
    IDC_LINE2 = 1001,
    IDC_UP = 1003,
    IDC_LEFT = 1000,
    IDC_RIGHT = 1005,
    IDC_DOWN = 1004,
    IDC_SET = 1007,
    IDC_OFF = 1006,
};

class TMainDialog : public CDialog {
public:
    static constexpr UINT IDD = 103;
    static constexpr UINT_PTR BLINK_TIMER = 1;
    static constexpr UINT BLINK_MS = 700;

    // runner: the state of the main application thread it starts when it opens (null: none).
    explicit TMainDialog(TAppRunner* runner);
    ~TMainDialog() override;

    int GetCursorLine() const { return m_nCursorLine; }
    int GetCursorColumn() const { return m_nCursorColumn; }
    // The main application thread (null before the window opened).
    HANDLE GetAppThread() const { return m_hAppThread; }

    void OnShowCursor(int line, int column);
    void HideCursor();

protected:
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* msg) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void BlinkStep();
    void OnClose();

    TAppRunner* m_pRunner;
    HANDLE m_hAppThread = nullptr;
    int m_nCursorLine = 0;
    int m_nCursorColumn = 0;
    int m_nBlinkCount = 0;
    bool m_bBlinking = false;
};
