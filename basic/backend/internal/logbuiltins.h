// The bodies of the built-ins of readings and data logs (logbuiltins.cpp) and of tags, alarms
// and alerts (tagbuiltins.cpp), for the executor's dispatch table.
#pragma once
#include "basic/backend/builtins.h"

namespace basiclogs {

void Reading(TBasicBuiltinFrame& f);
void Log(TBasicBuiltinFrame& f);
void LogReading(TBasicBuiltinFrame& f);

}  // namespace basiclogs

namespace basictags {

void Measure(TBasicBuiltinFrame& f);
void StartTag(TBasicBuiltinFrame& f);
void StopTag(TBasicBuiltinFrame& f);
void Tag(TBasicBuiltinFrame& f);
void SetTag(TBasicBuiltinFrame& f);
void RaiseAlarm(TBasicBuiltinFrame& f);
void ClearAlarm(TBasicBuiltinFrame& f);
void InAlarm(TBasicBuiltinFrame& f);
void RaiseAlert(TBasicBuiltinFrame& f);
void ClearAlert(TBasicBuiltinFrame& f);
void InAlert(TBasicBuiltinFrame& f);
void EnableAlert(TBasicBuiltinFrame& f);
void DisableAlert(TBasicBuiltinFrame& f);

}  // namespace basictags
