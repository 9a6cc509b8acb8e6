// A station for the setup menus' tests: the scripted-key harness (made first, on the virtual
// clock), the simulated I/O modules on the bus, measurements of given types in the station's list
// with their type's inputs and outputs, simulated SDI-12 sensors on the SDI-12 line, simulated
// devices on serial lines, serial ports in the port registry, and recording started,
// stopped or held in "starting" or "stopping" while the menus run. Everything is gone again after
// each test.
//
//     class MyMenus : public menustation::MenuStation {};
//     TEST_F(MyMenus, Something) {
//         TMeasurement& m = Add(L"Average");
//         StartRecording();
//         panel().Start([&] { return PromptRecordingOff(); });
//         ...
//     }
//
// Measurements run no I/O of their own here: every built-in type's operation does nothing, so
// that recording can run while a menu changes them.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "buses/i2c/iomodlist.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/output.h"
#include "engine/core/measops.h"
#include "engine/tests/stationlist.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "platform/board/i2c/i2cdigital.h"
#include "platform/board/i2c/i2csim.h"
#include "buses/sdi/sdi.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/sim/sdisensor.h"
#include "ports/coms.h"
#include "setup/setup.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

namespace menustation {

// Holds recording in "starting" or "stopping" until released: the engine's start and its stop
// each take every measurement's schedule lock, which this holds for the test's thread.
class TRecordingPin {
public:
    explicit TRecordingPin(TMeasurement& m) : m_Measurement(&m) { EXPECT_TRUE(m.m_semSchedule.Lock(0)); }
    ~TRecordingPin() { Release(); }
    TRecordingPin(const TRecordingPin&) = delete;
    TRecordingPin& operator=(const TRecordingPin&) = delete;
    void Release() {
        if (m_Measurement) m_Measurement->m_semSchedule.Unlock();
        m_Measurement = nullptr;
    }

private:
    TMeasurement* m_Measurement;
};

class MenuStation : public testing::Test {
protected:
    MenuStation() : m_pPanel(std::make_unique<TFrontPanelHarness>()) {}

    void SetUp() override { Start(1, 1); }

    // Analog modules first on the bus, then digital ones; station time 2 March 2026 10:00:00.
    void Start(int analog, int digital) {
        ASSERT_TRUE(SetStationLocalMs(TTime(2026, 3, 2, 10, 0, 0, 0).GetTicks()));
        for (int t = eAccumulate; t < eBasicFunction; ++t)
            m_RealOperations[t] = SetMeasOperationForTest(EMeasTypes(t), &Idle);
        ASSERT_TRUE(StartBus(analog, digital));
        testsupport::OnThread([] {
            IOModList.OnAppInit();
            return 0;
        });
    }

    void TearDown() override {
        // The menu's call ends first: it holds the measurements.
        m_pPanel.reset();
        if (Engine.GetRecState() != CEngine::eStopped) {
            testsupport::RunUntil([] {
                const CEngine::ERecordingState s = Engine.GetRecState();
                return s == CEngine::eStopped || s == CEngine::eRunning;
            });
            if (Engine.GetRecState() == CEngine::eRunning) StopRecording();
        }
        for (int port : m_Ports) Coms.DeletePort(port);
        for (sim::Device* device : m_Devices) sim::Detach(device);
        stationlist::ClearMeasurements();
        muxMgr.InitSetup();
        testsupport::OnThread([] {
            IOModList.OnAppExit();
            return 0;
        });
        StopBus();
        // What still sleeps while the process exits (the SDI-12 driver's line) needs time to move.
        testsupport::KeepTimeMovingAtExit();
    }

    TFrontPanelHarness& panel() { return *m_pPanel; }
    // Ends a call that still waits for keys, as the program's shut-down does.
    void EndPanelCall() {
        if (panel().Done()) return;
        dorsel.Write(APPSHUTDOWN);
        panel().Finish();
    }

    // Measurements of the type read their inputs again, as the engine does.
    void MeasureForReal(EMeasTypes type) { SetMeasOperationForTest(type, m_RealOperations[type]); }

    // A measurement of the type with its type's inputs and outputs, last in the station's list.
    TMeasurement& Add(const wchar_t* type) {
        auto* m = new TMeasurement(type);
        m->m_nIndex = static_cast<int>(Measurements.size());
        Measurements.push_back(m);
        return *m;
    }

    // A serial port in the registry, reserved by the owner when one is given ("Radio" makes
    // "Radio<n>:"); removed after the test.
    void AddPort(int port, const wchar_t* owner = nullptr) {
        ASSERT_TRUE(Coms.AddPort(port, L"", nullptr, nullptr));
        if (owner) {
            ASSERT_TRUE(Coms.ReservePort(port, owner, nullptr, nullptr));
        }
        m_Ports.push_back(port);
    }

    // The SDI-12 line on COM5: with the sensors given; the driver opens it.
    void StartSdi(std::initializer_list<sim::SdiSensor> sensors) {
        for (const sim::SdiSensor& s : sensors) m_Sdi.Add(s);
        Attach(L"COM5:", "sdi", m_Sdi);
        InitializeSDI(L"COM5:");
    }
    sim::SdiBus& Sdi() { return m_Sdi; }
    // A simulated device at the far end of the serial port (a modem, a weather station, an RS-485
    // bus...); detached after the test.
    void Attach(const wchar_t* port, const char* line, sim::Device& device) {
        ASSERT_TRUE(SetCommPortMapping(port, std::string("sim:") + line));
        ASSERT_TRUE(sim::AttachToPort(port, &device));
        m_Devices.push_back(&device);
    }

    // ---- recording ----
    static void StartRecording() {
        testsupport::OnThread([] {
            Engine.Start(false);
            return 0;
        });
        ASSERT_EQ(CEngine::eRunning, Engine.GetRecState());
    }
    static void StopRecording() {
        testsupport::OnThread([] {
            Engine.Stop(false);
            return 0;
        });
    }
    static void WaitForState(CEngine::ERecordingState state) {
        testsupport::RunUntil([state] { return Engine.GetRecState() == state; });
    }

    // ---- the modules ----
    static i2csim::DigitalModule* Digital() { return i2csim::FindDigital(1); }

    testsupport::ReportLines lines{testsupport::kAllLevels, testsupport::Network::Bypass};

private:
    static void Idle(TMeasurement&, const TTime&, bool, bool) {}
    TMeasOperation m_RealOperations[eBasicFunction + 1] = {};
    std::unique_ptr<TFrontPanelHarness> m_pPanel;
    std::vector<int> m_Ports;
    std::vector<sim::Device*> m_Devices;
    sim::SdiBus m_Sdi;
};

}  // namespace menustation
