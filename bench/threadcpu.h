// The CPU time the calling thread has used, in milliseconds: what a wait costs while it waits.
#pragma once
#include <time.h>

namespace benchcpu {

inline double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace benchcpu
