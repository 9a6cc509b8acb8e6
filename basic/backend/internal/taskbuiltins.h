// The bodies of the built-ins that wait, lock, signal and run tasks (taskbuiltins.cpp) and of
// WEBSERVER (host/webserver.cpp), for the executor's dispatch table.
#pragma once
#include "basic/backend/builtins.h"

namespace basictasks {

void Sleep(TBasicBuiltinFrame& f);
void Lock(TBasicBuiltinFrame& f);
void Unlock(TBasicBuiltinFrame& f);
void SetEvent(TBasicBuiltinFrame& f);
void ResetEvent(TBasicBuiltinFrame& f);
void WaitEvent(TBasicBuiltinFrame& f);
void GetAbortEvent(TBasicBuiltinFrame& f);
void GetStopEvent(TBasicBuiltinFrame& f);
void GetScheduledTime(TBasicBuiltinFrame& f);
void StartTask(TBasicBuiltinFrame& f);
void StopTask(TBasicBuiltinFrame& f);
void TriggerTask(TBasicBuiltinFrame& f);
void WebServer(TBasicBuiltinFrame& f);

}  // namespace basictasks
