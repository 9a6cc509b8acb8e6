// Shared by the ALERT tests: a transmitter with its scheduler's steps open to the test, a station
// with outputs, and the simulated ALERT receiver on the transmitter's port, on the virtual clock.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert/alert.h"
#include "alert/alerttag.h"
#include "engine/core/engine.h"
#include "engine/tests/outputtest.h"
#include "platform/kernel/sync.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/sim/alertreceiver.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

namespace alerttest {

using enginetest::At;
using outputtest::Reading;

class TestALERT : public TALERT {
public:
    explicit TestALERT(int port = 4) : TALERT(port) {}
    // The thread ends before the test's members go (virtual time runs meanwhile).
    ~TestALERT() override {
        if (IsThreadRunning()) {
            TComsDevice::SignalStop();
            testsupport::OnThread([this] { return WaitForStop(INFINITE); });
        }
    }
    using TALERT::CheckForEvent;
    using TALERT::ComputeNextTask;
    using TALERT::DoNextTask;
    using TALERT::OnPostChangeProperty;
    using TALERT::TxTags;
    using TALERT::WaitForNextTask;
    void SetTask(ETasks task, const TTime& at) {
        m_eTask = task;
        m_tTask = at;
    }
    void SetNextMaint(const TTime& t) { m_tNextMaint = t; }
    void TriggerClock() { m_RTCChange.Trigger(); }
    TALERTTag* Tag(int i) {
        GetTags().Lock();
        TALERTTag* t = GetTags().GetAt(i);
        GetTags().Unlock();
        return t;
    }
};

inline void StartRecording() {
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
}

// The virtual clock at noon of the test day; the ALERT receiver on COM<port>: at 1200 baud; a
// station with one measurement whose outputs the test adds.
class ALERTTest : public ::testing::Test {
protected:
    explicit ALERTTest(int port = 4) : m_port(port) {}
    void SetUp() override {
        enginetest::UseVirtualClockAt(At(12, 0, 0));
        const std::wstring name = L"COM" + std::to_wstring(m_port) + L":";
        ASSERT_TRUE(SetCommPortMapping(name.c_str(), ("sim:ALERT" + std::to_string(m_port)).c_str()));
        ASSERT_TRUE(sim::AttachToPort(name.c_str(), &receiver));
    }
    void TearDown() override {
        if (Engine.GetRecState() != CEngine::eStopped) enginetest::StopRecording();
        sim::Detach(&receiver);
        testsupport::KeepTimeMovingAtExit();
    }
    // A reading that the output holds and hands to its tags.
    static void Feed(TOutput& output, double value) {
        CSensorData r = Reading(value, TTime::GetCurrentTime());
        output.SetData(r);
        for (TOutputTag* tag : output.m_OutputTags) tag->ProcessData(r, false);
    }
    std::vector<int> Values() {
        std::vector<int> out;
        for (const auto& r : receiver.Reports()) out.push_back(r.value);
        return out;
    }

    const int m_port;
    sim::AlertReceiver receiver;
    outputtest::Station station;
};

}  // namespace alerttest
