// The virtual clock: a test API. Once a process selects it, the station clock, the tick counts,
// the performance counter and every timed wait and sleep of the platform follow a time that only
// the test moves. Inert until selected.
#pragma once
#include "platform_api.h"
#include <cstdint>

namespace VirtualClock {

// Selects the virtual clock for this process. It starts at the host's readings and stands still.
// Must come before the first timed wait or sleep of the process: false afterwards.
PLATFORM_API bool Select();
PLATFORM_API bool IsSelected();

// Moves time forward by ms and releases the waits that are then due. Does not wait for them.
PLATFORM_API bool Advance(uint64_t ms);

// Runs the process for ms of virtual time: whenever every thread started by the platform is
// blocked in a platform wait and nothing any waiter waits for is ready, time jumps to the next
// pending deadline (or to the end). Returns once the end is reached and the threads are blocked
// again; false when they did not settle within 30 s of real time.
PLATFORM_API bool RunFor(uint64_t ms);

// Blocking polls made by the wait machinery so far (zero-time waits make none).
PLATFORM_API uint64_t PollCount();

}  // namespace VirtualClock

namespace platform {

// Platform monotonic time in nanoseconds: the host's CLOCK_MONOTONIC, or the virtual clock.
PLATFORM_API int64_t MonotonicNs();

}  // namespace platform
