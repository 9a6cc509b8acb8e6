// Test support for every test executable: platform threads running lambdas, and a stopwatch
// on real time. Header only; include it as "testsupport/threads.h".
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/kernel/sync.h"

namespace testsupport {

// Starts a platform thread (the virtual clock counts platform threads only) running f; the
// thread's exit code is what f answers, 0 when it answers nothing. Answers the thread's
// handle, null when it could not start.
template <class F>
HANDLE Spawn(F f, DWORD flags = 0, DWORD* tid = nullptr) {
    auto* box = new std::function<DWORD()>([f = std::move(f)]() mutable -> DWORD {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            f();
            return 0;
        } else {
            return static_cast<DWORD>(f());
        }
    });
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID arg) -> DWORD {
            std::unique_ptr<std::function<DWORD()>> fn(static_cast<std::function<DWORD()>*>(arg));
            return (*fn)();
        },
        box, flags, tid);
    if (!h) delete box;
    return h;
}

// Real elapsed time, for the few tests that bound real latency (generously).
class Stopwatch {
public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace testsupport
