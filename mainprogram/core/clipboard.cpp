/*
 * Keeps one process-wide clipboard in globals guarded by a single mutex: a caller opens it for an
 * owner window, empties it or sets text while it is open, then closes it. Reading works whether or
 * not it is open. InjectKey posts raw key messages to the main window and does nothing when there
 * is none.
 */
#include "mainprogram/core/clipboard.h"

#include <mutex>

#include "base/services/boardapi.h"
#include "platform/kernel/window.h"

namespace {

std::mutex g_lock;
HWND g_owner = nullptr;
bool g_open = false;
bool g_hasText = false;
CString g_text;

}  // namespace

bool OpenClipboard(HWND owner) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_open) return false;
    g_open = true;
    g_owner = owner;
    return true;
}

bool CloseClipboard() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_open) return false;
    g_open = false;
    g_owner = nullptr;
    return true;
}

bool EmptyClipboard() {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_open) return false;
    g_hasText = false;
    g_text.Empty();
    return true;
}

bool SetClipboardText(const CString& text) {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_open) return false;
    g_text = text;
    g_hasText = true;
    return true;
}

bool GetClipboardText(CString& text) {
    std::lock_guard<std::mutex> g(g_lock);
    // Only g_hasText is checked, so text set earlier can still be read after CloseClipboard.
    if (!g_hasText) return false;
    text = g_text;
    return true;
}

void InjectKey(BYTE virtualKey, bool up) {
    HWND window = API_GetMainWnd();
    if (!window) return;
    PostMessage(window, up ? 0x0101u : 0x0100u, virtualKey, 0);
}
