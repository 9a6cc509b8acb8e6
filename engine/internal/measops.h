// The engine's own side of the type operations and of its short-lived threads.
#pragma once
#include "engine/measops.h"

TMeasOperation GetMeasOperation(EMeasTypes type);

HANDLE StartEngineThread(LPTHREAD_START_ROUTINE start, LPVOID param, int priority, DWORD flags = 0);
