// The main window of the program's application object. The program that shows one (the main
// program's dialog mirroring the front panel) registers it; every other program has none.
#pragma once
#include "platform_api.h"
#include "platform/kernel/types.h"

// Null when the process has no application object with a main window.
PLATFORM_API HWND GetApplicationMainWindow();
// The application object sets its window when it shows it and null when it closes it.
PLATFORM_API void SetApplicationMainWindow(HWND window);
