// The bus manager against the simulated modules: start with a number of analog modules, wait
// until each has its address, stop at the end. Report lines are recorded.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/services/report.h"
#include "buses/i2c/i2cmgr.h"
#include "platform/board/boardconfig.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/board/i2c/i2csim.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/reportlines.h"

// Counts the announcements the bus manager has answered (they reach the listeners of 254).
class NewDevices : public I2CDEVICE {
public:
    NewDevices() : event(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}
    ~NewDevices() override { CloseHandle(event); }
    void Notify(const I2CMSG& msg) override {
        addresses.push_back(msg.From);
        ++heard;
        SetEvent(event);
    }
    std::vector<unsigned char> addresses;  // under the manager's state lock
    std::atomic<int> heard{0};             // modules that have taken their address
    HANDLE event;
};

// Report lines of the levels Debug to Error by default, kept while a test runs, off the network.
// In a namespace of its own: one test program links the areas' captures side by side.
namespace i2ctest {
class ReportLines : public testsupport::ReportLines {
public:
    explicit ReportLines(int mask = testsupport::kDebugToError)
        : testsupport::ReportLines(mask, testsupport::Network::Bypass) {}
};
}  // namespace i2ctest
using i2ctest::ReportLines;

// A platform thread running f: the virtual clock counts it, so RunFor lets it reach its waits
// before time moves.
class Worker {
public:
    explicit Worker(std::function<void()> f) {
        auto* box = new std::function<void()>(std::move(f));
        h_ = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
                (*fn)();
                return 0;
            },
            box, 0, nullptr);
        if (!h_) delete box;
    }
    ~Worker() { Join(); }
    bool Done() { return !h_ || WaitForSingleObject(h_, 0) == WAIT_OBJECT_0; }
    void Join() {
        if (!h_) return;
        WaitForSingleObject(h_, INFINITE);
        CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_;
};

// Lets the virtual clock run until done() holds or ms have passed.
template <class F>
bool RunUntil(F done, uint64_t ms = 60000, uint64_t step = 10) {
    for (uint64_t t = 0; t <= ms; t += step) {
        if (done()) return true;
        if (!VirtualClock::RunFor(step)) return false;
    }
    return done();
}

// Starts the bus manager's threads with that many analog, digital and display modules and
// waits until each has an address (from 4 on, in bus order: analog, digital, display).
inline bool StartBus(int analogModules = 1, int digitalModules = 0, int displayModules = 0) {
    BoardConfig::SetInt(L"Modules", L"Analog", analogModules);
    BoardConfig::SetInt(L"Modules", L"Digital", digitalModules);
    BoardConfig::SetInt(L"Modules", L"Display", displayModules);
    const int modules = analogModules + digitalModules + displayModules;
    // A module counts once it has been told its address, not when the address is handed out.
    NewDevices watcher;
    i2cMgr.Listen(watcher, I2C_NEW_DEVICE_ADDRESS);
    bool ok = true;
    if (VirtualClock::IsSelected()) {
        Worker starter([] { i2cMgr.StartThread(); });
        ok = RunUntil([&] { return starter.Done(); }) && RunUntil([&] { return watcher.heard >= modules; });
    } else {
        i2cMgr.StartThread();
        while (ok && watcher.heard < modules) ok = WaitForSingleObject(watcher.event, 10000) == WAIT_OBJECT_0;
    }
    i2cMgr.Unlisten(watcher, I2C_NEW_DEVICE_ADDRESS);
    return ok;
}

// Stops the threads; under the virtual clock time runs meanwhile (a thread may be pausing).
inline void StopBus() {
    if (!VirtualClock::IsSelected()) {
        i2cMgr.StopThread();
        return;
    }
    Worker stopper([] { i2cMgr.StopThread(); });
    RunUntil([&] { return stopper.Done(); });
}

// Every test that starts the threads stops them before the process ends.
class BusTest : public testing::Test {
protected:
    void TearDown() override { StopBus(); }
};

// The frames of one opcode written to an address, as the simulator saw them.
inline std::vector<i2csim::Transfer> FramesTo(unsigned char to, unsigned char opcode) {
    std::vector<i2csim::Transfer> out;
    for (const auto& t : i2csim::Transfers())
        if (t.frame.size() >= 6 && t.frame[0] == to && t.frame[4] == opcode) out.push_back(t);
    return out;
}

// The data of the last frame of the opcode written to the address; empty when there was none.
inline std::vector<unsigned char> LastDataTo(unsigned char to, unsigned char opcode) {
    const auto frames = FramesTo(to, opcode);
    if (frames.empty()) return {};
    const auto& f = frames.back().frame;
    const size_t n = f[2] | (f[3] << 8);
    return std::vector<unsigned char>(f.begin() + 6, f.begin() + 6 + static_cast<std::ptrdiff_t>(n));
}
