// Inputs on the simulated analog module under the virtual clock: the bus with its modules, the
// module list, measurements placed in the station's list, and readings made on a platform
// thread while virtual time runs. Everything is gone again after each test.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "platform/board/boardconfig.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "enginetest.h"
#include "stationlist.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/board/i2c/i2csim.h"
#include "testsupport/vclockrun.h"

// The bus helpers of the I2C tests, kept apart from the engine tests' own report recorder.
namespace i2cbus {
#include "buses/i2c/tests/i2c_bus_helpers.h"
}  // namespace i2cbus

namespace analogtest {

constexpr unsigned char kVoltageOpcode = 10;

class AnalogStation : public testing::Test {
protected:
    // Analog modules first on the bus, then digital ones.
    void Start(int analog = 1, int digital = 0) {
        enginetest::UseVirtualClockAt(enginetest::At(10, 0, 0));
        ASSERT_TRUE(i2cbus::StartBus(analog, digital));
        testsupport::OnThread([] {
            IOModList.OnAppInit();
            return 0;
        });
        if (analog > 0) {
            sim = i2csim::FindAnalog(1);
            ASSERT_NE(nullptr, sim);
            ASSERT_NE(nullptr, IOModList.GetAnalogIO(1));
        }
    }
    void SetUp() override { Start(); }
    void TearDown() override {
        stationlist::ClearMeasurements();
        muxMgr.InitSetup();
        testsupport::OnThread([] {
            IOModList.OnAppExit();
            return 0;
        });
        i2cbus::StopBus();
    }

    // The test gives it the inputs and outputs it needs, and no others.
    TMeasurement& AddMeasurement(const wchar_t* type = L"Instantaneous") {
        return stationlist::PlaceMeasurement(type);
    }
    TInput& AddInput(TMeasurement& m, const wchar_t* type, int channel = 1) {
        TInput& input = stationlist::PlaceInput(m, type);
        input.m_Channel = channel;
        input.m_SettlingTime = 10;
        return input;
    }
    // A measurement of its own with one input.
    TInput& NewInput(const wchar_t* type, int channel = 1) { return AddInput(AddMeasurement(), type, channel); }
    TOutput& AddOutput(TMeasurement& m, const wchar_t* name) {
        auto* o = new TOutput(m, name);
        m.AddOutput(o);
        return *o;
    }

    // One reading of the input for the time, on a platform thread while virtual time runs;
    // without a time, for now and from the sensor (no reading shared from the cache).
    static CSensorData Read(TInput& input, const TTime& time = TTime(0)) {
        if (time == TTime(0)) Engine.m_SampleCache.ClearAll();
        const TTime at = time == TTime(0) ? TTime::GetCurrentTime() : time;
        testsupport::OnThread([&] {
            input.Execute(at, false, false);
            return 0;
        }, 1);
        return input.GetData();
    }
    // Voltage readings the module has been asked for since the last ClearTransfers.
    static size_t VoltageReads() {
        AnalogIO* aio = IOModList.GetAnalogIO(1);
        return i2cbus::FramesTo(aio->GetDeviceAddr(), kVoltageOpcode).size();
    }
    // Channel and gain of every voltage reading asked for since the last ClearTransfers.
    struct ReadOf {
        int channel, gain;
        bool singleEnded;
    };
    static std::vector<ReadOf> VoltageReadsOf() {
        std::vector<ReadOf> out;
        AnalogIO* aio = IOModList.GetAnalogIO(1);
        for (const auto& t : i2cbus::FramesTo(aio->GetDeviceAddr(), kVoltageOpcode)) {
            const unsigned char mode = t.frame[6];
            out.push_back({(((mode >> 4) & 7) | (mode & 8)) + 1, 1 << (mode & 7), (mode & 0x80) != 0});
        }
        return out;
    }
    // The gain (1, 2, 4, 16, 128) the module has configured for the channel.
    static int Gain(int channel) {
        static const int gains[8] = {1, 2, 4, 8, 16, 32, 64, 128};
        return gains[IOModList.GetAnalogIO(1)->GetConfiguration(CAnalogChannel(channel)).mode & 7];
    }

    i2csim::AnalogModule* sim = nullptr;
    ReportLines lines;
};

}  // namespace analogtest
