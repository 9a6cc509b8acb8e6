// The engine's own side of the type operations and of its short-lived threads.
#pragma once
#include "engine/core/measops.h"

TMeasOperation GetMeasOperation(EMeasTypes type);
// The engine's own operation of a type, put in place when the library loads.
void RegisterMeasOperation(EMeasTypes type, TMeasOperation operation);

HANDLE StartEngineThread(LPTHREAD_START_ROUTINE start, LPVOID param, int priority, DWORD flags = 0);
