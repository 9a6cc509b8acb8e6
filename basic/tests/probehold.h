// Tests of calls held in the native probe's "hold": waits until one is inside it.
#pragma once
#include <gtest/gtest.h>

#include <thread>

#include "basic/backend/runtime.h"
#include "testsupport/threads.h"

namespace basictest {

// A call in the native routine itself (the probe counts them): one only entered may still meet a
// stop before it gets there, and end.
inline void WaitForHold(TBasicRuntime& runtime) {
    TBasicLibrary* probe = runtime.m_Libraries.Lookup(L"LIBPROBE.SO");
    ASSERT_NE(probe, nullptr);
    auto holding = reinterpret_cast<int (*)()>(probe->Find(L"holding"));
    ASSERT_NE(holding, nullptr);
    const testsupport::Stopwatch watch;
    while (holding() < 1 && watch.Seconds() < 30) std::this_thread::yield();
    ASSERT_GE(holding(), 1);
}

}  // namespace basictest
