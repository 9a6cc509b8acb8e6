// The operations of the measurement types: what TMeasurement::Execute runs, under the
// measurement's execute lock, for each value of EMeasTypes. A type without an operation runs
// nothing. The engine fills the table with the operations it has; tests and benchmarks put
// operations of their own in place through the hooks below.
#pragma once
#include "base/values/ttime.h"
#include "engine/core/measurement.h"
#include "engine_api.h"
#include "platform/kernel/sync.h"

using TMeasOperation = void (*)(TMeasurement& measurement, const TTime& time, bool live, bool simulated);

// Tests: puts an operation in place of a type's; answers the one it replaced.
ENGINE_API TMeasOperation SetMeasOperationForTest(EMeasTypes type, TMeasOperation operation);

// Tests: how the engine starts its short-lived threads (recording start and stop, asynchronous
// runs); null puts the platform's back.
using TEngineThreadStarter = HANDLE (*)(LPTHREAD_START_ROUTINE start, LPVOID param, int priority, DWORD flags);
ENGINE_API void SetEngineThreadStarterForTest(TEngineThreadStarter starter);
