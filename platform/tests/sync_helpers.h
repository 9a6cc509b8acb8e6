// Helpers for the tests of waits, threads and clocks.
#pragma once
#include "platform/kernel/sync.h"
#include "testsupport/threads.h"

using testsupport::Spawn;
using RealStopwatch = testsupport::Stopwatch;
