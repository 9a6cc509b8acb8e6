#include "platform/kernel/internal/lifetime.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace {

// Constant-initialised, so that it can be used before the platform's own globals are made; its
// destructor is registered while the platform loads, before any library that uses it.
class ExitWork {
public:
    constexpr ExitWork() = default;
    ~ExitWork() {
        std::lock_guard<std::mutex> g(mu_);
        while (count_ > 0) work_[--count_]();
    }
    void Add(void (*work)()) {
        std::lock_guard<std::mutex> g(mu_);
        if (count_ < kMax) work_[count_++] = work;
        else std::fputs("platform: too much exit work\n", stderr);
    }

private:
    static constexpr int kMax = 32;
    std::mutex mu_;
    void (*work_[kMax])() = {};
    int count_ = 0;
};

constinit ExitWork g_exitWork;

}  // namespace

namespace platform {

void AtPlatformExit(void (*work)()) { g_exitWork.Add(work); }

}  // namespace platform
