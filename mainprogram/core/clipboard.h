// The clipboard of this program (in the process only) and the keys the program types into its
// own main window.
#pragma once
#include "platform/kernel/types.h"
#include "platform/text/strings.h"

// The clipboard is opened for one window at a time; false when another holds it open.
bool OpenClipboard(HWND owner);
bool CloseClipboard();
bool EmptyClipboard();
// While open: replaces the contents with Unicode text.
bool SetClipboardText(const CString& text);
// False when the clipboard holds no text.
bool GetClipboardText(CString& text);

// A key goes down or up in the main window, the window with the input focus, as the window's
// own key messages (0x0100 down, 0x0101 up, the virtual key as wParam).
void InjectKey(BYTE virtualKey, bool up);
