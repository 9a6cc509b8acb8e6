// A recording station sends its scheduled satellite messages: two measurements of voltages on the
// simulated analog module, a transmitter on a simulated line, the virtual clock; every window of
// the transmitter carries the SHEF message of the newest scheduled values.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tests/analogtest.h"
#include "platform/serial/serial.h"
#include "platform/sim/corvanetx.h"
#include "satellite/corvane.h"
#include "satellite/corvanetag.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"

using enginetest::At;

namespace {

class SelfTimedEndToEnd : public analogtest::AnalogStation {
protected:
    void SetUp() override {
        AnalogStation::SetUp();
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:sat"));
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &tx));
    }
    void TearDown() override {
        if (Engine.IsRunning()) enginetest::StopRecording();
        testsupport::OnThread([this] {
            corvane.reset();
            return 0;
        });
        sim::Detach(&tx);
        AnalogStation::TearDown();
    }
    TOutput& Voltage(const wchar_t* name, int channel, double volts) {
        TMeasurement& m = AddMeasurement();
        m.m_Interval = L"00:01:00";
        AddInput(m, L"Voltage", channel);
        TOutput& out = AddOutput(m, name);
        out.m_RightDigits = 2;
        out.m_Log = L"";
        sim->SetChannel(channel, volts);
        return out;
    }
    static TSelfTimedTag& SelfTimedTagOf(TOutput& output) {
        for (TOutputTag* t : output.m_OutputTags)
            if (auto* c = dynamic_cast<TCorvaneTag*>(t)) return c->GetSelfTimedTag();
        throw std::runtime_error("no transmitter tag");
    }

    testsupport::ReportLines lines{testsupport::kDebugToError};
    sim::CorvaneTransmitter tx;
    std::unique_ptr<TCorvane> corvane;
};

}  // namespace

TEST_F(SelfTimedEndToEnd, ThreeWindowsCarryTheSHEFMessage) {
    TOutput& stage = Voltage(L"HG", 4, 1.5);
    TOutput& flow = Voltage(L"QR", 5, 2.25);
    corvane = std::make_unique<TCorvane>(2);
    TSelfTimedMsgr& msgr = corvane->m_SelfTimed;
    msgr.Enabled = true;
    msgr.Interval = L"00:05:00";
    msgr.Time = L"00:00:00";
    msgr.Format = L"SHEF";
    for (TOutput* o : {&stage, &flow}) {
        TSelfTimedTag& t = SelfTimedTagOf(*o);
        t.Content = L"Individual";
        t.DataInterval = L"00:05:00";
        t.DataTime = L"00:00:00";
        t.NumVals = 2;
    }
    corvane->SignalStart();
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
    ASSERT_TRUE(Engine.IsRunning());
    testsupport::RunUntil([&] { return tx.Transmissions().size() >= 5; }, 3 * 3600000, 50);
    const auto sent = tx.Transmissions();
    ASSERT_GE(sent.size(), 5u) << lines.All();
    // Recording started at 10:00, after that grid point: the first two windows miss values, the
    // next three hold the newest two values on the 5-minute grid, 5 and 10 minutes older than the
    // transmission.
    EXPECT_EQ(":HG 5 #5 1.50 M :QR 5 #5 2.25 M ", sent[1].data);
    for (size_t i = 2; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sim::CorvaneTransmission::SelfTimed, sent[i].kind);
        EXPECT_EQ(151, sent[i].channel);
        EXPECT_EQ(5 * 60 * int64_t{1000000000}, sent[i].time - sent[i - 1].time);
        EXPECT_EQ(":HG 5 #5 1.50 1.50 :QR 5 #5 2.25 2.25 ", sent[i].data);
    }
    EXPECT_EQ(0, lines.Count(REPORT_WARNING)) << lines.All();
}
