// Test support for tests under the virtual clock: run virtual time until a condition holds, run
// a function on a platform thread while time runs, keep time moving while the process exits.
// Header only; include it as "testsupport/vclockrun.h".
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/threads.h"

namespace testsupport {

inline bool Ended(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// Runs virtual time in steps until cond holds; a test that never gets there ends the process
// (its threads still use the test's objects).
inline void RunUntil(const std::function<bool()>& cond, uint64_t limitMs = 600000, uint64_t stepMs = 5) {
    uint64_t ran = 0;
    while (!cond()) {
        if (ran >= limitMs || !VirtualClock::RunFor(stepMs)) {
            ADD_FAILURE() << "did not get there in " << ran << " virtual ms";
            std::_Exit(3);
        }
        ran += stepMs;
    }
}

// Peers on sockets (the command shell, servers) answer in real time: while they work, virtual
// time runs no faster than real time (each virtual millisecond waits for its real one, or for the
// condition), so that the shell's answers come within the service's waits as on a station.
inline void RunUntilNet(const std::function<bool()>& cond, uint64_t limitMs = 120000) {
    for (uint64_t ran = 0; !cond(); ++ran) {
        if (ran >= limitMs || !VirtualClock::RunFor(1)) {
            ADD_FAILURE() << "did not get there in " << ran << " virtual ms";
            std::_Exit(3);
        }
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
        while (std::chrono::steady_clock::now() < due && !cond()) std::this_thread::yield();
    }
}

// Runs f on a platform thread while virtual time runs (in steps of stepMs), until it returns.
template <class F>
auto OnThread(F f, uint64_t stepMs = 5) -> decltype(f()) {
    decltype(f()) result{};
    HANDLE h = Spawn([&] { result = f(); });
    RunUntil([&] { return Ended(h); }, 600000, stepMs);
    CloseHandle(h);
    return result;
}

// Threads still sleeping while the process exits, when no test moves virtual time any more,
// need it to move: a helper thread keeps it going from then on.
inline void KeepTimeMovingAtExit() {
    std::thread([] {
        for (;;) {
            VirtualClock::Advance(1);
            std::this_thread::yield();
        }
    }).detach();
}

}  // namespace testsupport
