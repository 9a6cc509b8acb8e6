// Shared by the Iridium tests: a device with its modem layer open to the test, and a fixture with
// the simulated SBD modem on a port, on the virtual clock.
#pragma once
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/tests/enginetest.h"
#include "iridium/iridium.h"
#include "platform/kernel/sync.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/sim/iridiumsbd.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

namespace iridiumtest {

class TestIridium : public TIridium {
public:
    explicit TestIridium(int port = 2) : TIridium(port) {}
    // The thread ends before the test's members go.
    ~TestIridium() override {
        if (IsThreadRunning()) {
            TComsDevice::SignalStop();
            WaitForStop(INFINITE);
        }
    }
    using TIridium::ClearBuffers;
    using TIridium::ClearMO;
    using TIridium::Command;
    using TIridium::EndSession;
    using TIridium::LoadMO;
    using TIridium::OnPostChangeProperty;
    using TIridium::SBDIX;
    using TIridium::SendMessage;
    using TIridium::StartSession;
    using TIridium::UpdateCSQ;
    using TIridium::CheckForEvent;
    using TIridium::CheckForNonAlarmEvent;
    using TIridium::ComputeNextTask;
    using TIridium::DoAlarm;
    using TIridium::DoMissedSelfTimed;
    using TIridium::DoNextTask;
    using TIridium::DoPwrOn;
    using TIridium::DoSelfTimed;
    using TIridium::DoSelfTimedTxRx;
    using TIridium::EnableRingAlerts;
    using TIridium::Random;
    using TIridium::TxRx;
    using TIridium::WaitForNextTask;
    void SetTask(ETasks task, const TTime& at) {
        m_eTask = task;
        m_tNextTask = at;
    }
    void SetRecording(bool on) { m_bRecordingActive = on; }
    void SetSequence(int n) { m_nSequence = n; }
    int Sequence() const { return m_nSequence.load(); }
    void SetLastDailyMaint(const TTime& t) { m_tLastDailyMaint = t; }
    void SetLastSelfTimed(const TTime& t) { m_tLastSelfTimed = t; }
    void SetNextSelfTimed(const TTime& t) { m_tNextSelfTimed = t; }
    TTime LastSelfTimed() const { return m_tLastSelfTimed.Get(); }
    TTime LastAlarm() const { return m_tLastAlarm.Get(); }
    void TriggerClock() { m_RTCChange.Trigger(); }
    void SetRingAlertsOn(bool on) { m_bRingAlertsOn = on; }
    bool LeftToGPRS() const { return m_bLeftToGPRS; }

    // A message of the test's own in place of the formatted one (when set), and the times and
    // groups the messages were formatted for.
    std::string body;
    std::vector<std::pair<TTime, int>> Formatted() {
        std::lock_guard<std::mutex> g(m_formatLock);
        return m_formatted;
    }

    bool PortOpen() { return m_SerialPort.IsOpen(); }
    void SetLastTimeSync(const TTime& t) { m_tLastTimeSync = t; }
    void AddCount(ECounter c, int n) { AddCounter(c, n); }

protected:
    bool FormatAllSensors(TData& message, int group, const TTime& time) override {
        {
            std::lock_guard<std::mutex> g(m_formatLock);
            m_formatted.emplace_back(time, group);
        }
        if (body.empty()) return TIridium::FormatAllSensors(message, group, time);
        message = TData(body.data(), static_cast<int>(body.size()));
        return true;
    }

private:
    std::mutex m_formatLock;
    std::vector<std::pair<TTime, int>> m_formatted;
};

// The virtual clock on the test day; the SBD modem simulator on COM<port>:.
class IridiumTest : public ::testing::Test {
protected:
    explicit IridiumTest(int port = 4) : m_port(port) {}
    void SetUp() override {
        enginetest::UseVirtualClockAt(enginetest::At(12, 0, 0));
        const std::wstring name = L"COM" + std::to_wstring(m_port) + L":";
        ASSERT_TRUE(SetCommPortMapping(name.c_str(), ("sim:SBD" + std::to_string(m_port)).c_str()));
        ASSERT_TRUE(sim::AttachToPort(name.c_str(), &modem));
    }
    void TearDown() override {
        sim::Detach(&modem);
        testsupport::KeepTimeMovingAtExit();
    }

    const int m_port;
    sim::IridiumSBD modem;
};

}  // namespace iridiumtest
