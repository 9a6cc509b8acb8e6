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

constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr BYTE VK_LCONTROL = 0xA2;
constexpr DWORD KEYEVENTF_KEYUP = 0x0002;
// A key goes down (or up with KEYEVENTF_KEYUP) in the main window: the window with the input focus.
void InjectKey(BYTE virtualKey, DWORD flags);
