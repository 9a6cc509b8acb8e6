// Helpers for the tests of waits, threads and clocks.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "platform/sync.h"

// Starts a platform thread running f; answers its handle.
inline HANDLE Spawn(std::function<DWORD()> f, DWORD flags = 0, DWORD* tid = nullptr) {
    auto* box = new std::function<DWORD()>(std::move(f));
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
class RealStopwatch {
public:
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};
