// TAtomicTime: a TTime that one thread writes while others read it (schedules and last-success
// times of the telemetry devices, shown by the status pages while the worker changes them).
#pragma once
#include <atomic>
#include <cstdint>

#include "base/values/ttime.h"

class TAtomicTime {
public:
    TAtomicTime() = default;
    TAtomicTime(const TAtomicTime&) = delete;
    TAtomicTime& operator=(const TAtomicTime&) = delete;
    TAtomicTime& operator=(const TTime& t) {
        m_ticks.store(t.GetTicks());
        return *this;
    }
    TTime Get() const { return TTime(m_ticks.load()); }
    operator TTime() const { return Get(); }
    bool IsSet() const { return m_ticks.load() != 0; }

private:
    std::atomic<int64_t> m_ticks{0};
};
