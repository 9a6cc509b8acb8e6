/*
 * Keeps the process's main window in one atomic: the application object sets it, and any thread
 * may read it.
 */
#include "platform/kernel/appwindow.h"

#include <atomic>

namespace {
std::atomic<HWND> g_mainWindow{nullptr};
}

HWND GetApplicationMainWindow() { return g_mainWindow.load(std::memory_order_acquire); }
void SetApplicationMainWindow(HWND window) { g_mainWindow.store(window, std::memory_order_release); }
