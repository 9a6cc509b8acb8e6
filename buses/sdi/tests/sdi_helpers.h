// Helpers for the SDI-12 tests: simulated sensors on COM5:, platform threads run under the
// virtual clock, and the lines of the report log.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/services/report.h"
#include "buses/sdi/sdi.h"
#include "platform/serial/serial.h"
#include "platform/sim/sdisensor.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

// Starts a platform thread running f.
inline HANDLE StartThread(std::function<void()> f) {
    auto* box = new std::function<void()>(std::move(f));
    HANDLE h = CreateThread(
        nullptr, 0,
        [](LPVOID arg) -> DWORD {
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
            (*fn)();
            return 0;
        },
        box, 0, nullptr);
    if (!h) delete box;
    return h;
}

using testsupport::Ended;
using testsupport::KeepTimeMovingAtExit;
using testsupport::OnThread;
using testsupport::RunUntil;

// Sensors on the simulated line behind COM5:, the bus master made on it, virtual time.
class SdiTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:sdi"));
        ASSERT_TRUE(sim::AttachToPort(L"COM5:", &bus));
    }
    void TearDown() override {
        sim::Detach(&bus);
        KeepTimeMovingAtExit();
    }

    static sim::SdiSensor Sensor(char address) {
        sim::SdiSensor s;
        s.address = address;
        return s;
    }

    struct Collected {
        SDIerror err = SDI_UNKNOWN_ERROR;
        std::vector<double> values;
    };
    // CollectData as the measurement engine calls it, or with a smaller array / longest wait.
    static Collected Collect(const wchar_t* command, unsigned long capacity = 99, unsigned long longestWait = 999001,
                             int releaseBus = 0) {
        Collected c;
        std::vector<double> v(capacity + 1, -999.0);
        unsigned long n = 0;
        c.err = CollectData(command, v.data(), static_cast<unsigned long>(capacity * sizeof(double)), &n, longestWait,
                            releaseBus);
        v.resize(n);
        c.values = v;
        return c;
    }

    struct Sent {
        SDIerror err = SDI_UNKNOWN_ERROR;
        std::wstring response;
        unsigned long count = 0;
    };
    static Sent Send(const wchar_t* command, unsigned long size = 101) {
        Sent s;
        std::vector<wchar_t> buf(size + 1, L'#');
        s.err = SendCmd(command, buf.data(), size, &s.count);
        if (s.err == SDI_NONE) s.response = buf.data();
        return s;
    }

    // The texts of the commands the sensors heard, in order.
    std::vector<std::string> CommandTexts() {
        std::vector<std::string> t;
        for (const auto& c : bus.Commands()) t.push_back(c.text);
        return t;
    }

    sim::SdiBus bus;
};
