// A recording station sends its self-timed messages over Iridium: a voltage measured every
// minute on the simulated analog module, an Iridium device on the SBD modem simulator, the
// virtual clock; every five minutes the simulator's gateway gets the Pseudobinary-C message of
// the newest value behind its one-packet header.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tests/analogtest.h"
#include "iridiumtest.h"
#include "platform/serial/serial.h"
#include "testsupport/reportlines.h"

namespace {

class IridiumEndToEnd : public analogtest::AnalogStation {
protected:
    void SetUp() override {
        AnalogStation::SetUp();
        ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:SBD4"));
        ASSERT_TRUE(sim::AttachToPort(L"COM4:", &modem));
    }
    void TearDown() override {
        if (Engine.IsRunning()) enginetest::StopRecording();
        testsupport::OnThread([this] {
            if (d) {
                d->SignalStop();
                d->WaitForStop(INFINITE);
            }
            d.reset();
            return 0;
        });
        sim::Detach(&modem);
        AnalogStation::TearDown();
        testsupport::KeepTimeMovingAtExit();
    }

    testsupport::ReportLines lines{testsupport::kDebugToError};
    sim::IridiumSBD modem;
    std::unique_ptr<iridiumtest::TestIridium> d;
};

}  // namespace

TEST_F(IridiumEndToEnd, SelfTimedMessagesReachTheGateway) {
    TMeasurement& m = AddMeasurement();
    m.m_Interval = L"00:01:00";
    AddInput(m, L"Voltage", 4);
    TOutput& out = AddOutput(m, L"HG");
    out.m_RightDigits = 2;
    out.m_Log = L"";
    sim->SetChannel(4, 1.5);

    d = std::make_unique<iridiumtest::TestIridium>(4);
    d->Enabled = true;
    d->TxInterval = L"00:05:00";
    d->TxTime = L"00:00:00";
    d->TxFormat = L"Pseudobinary-C";
    ASSERT_EQ(d->GetTags().GetSize(), 1);
    TTelemetryTag& tag = *d->GetTags()[0];
    tag.TxContent = L"Individual";
    tag.DataInterval = L"00:05:00";
    tag.DataTime = L"00:00:00";
    tag.NumVals = 1;
    d->SignalStart();
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
    ASSERT_TRUE(Engine.IsRunning());
    testsupport::RunUntil([&] { return modem.Delivered().size() >= 2; }, 3600000, 20);
    // Recording started at 10:00: the messages of 10:05 and 10:10, each whole behind the type 0.
    EXPECT_EQ(modem.Delivered(), (std::vector<std::string>{"0C1+A@}I]@E@BV.I", "0C1+A@}Ib@E@BV.I"}))
        << lines.All();
    testsupport::RunUntil([&] { return d->GetCounter(TIridium::cntST) == 2; });
    EXPECT_EQ(d->GetCounter(TIridium::cntErr), 0);
}
