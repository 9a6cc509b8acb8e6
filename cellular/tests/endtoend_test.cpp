// A recording station sends its self-timed messages over the cellular link: a voltage measured
// every minute on the simulated analog module, a cellular device on the modem simulator with the
// RAS stand-in, a plain TCP server on the loopback, the virtual clock; every five minutes the
// server gets the Pseudobinary-C message of the newest value.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tests/analogtest.h"
#include "gprstest.h"
#include "platform/serial/serial.h"
#include "platform/sim/cellularmodem.h"
#include "servers.h"
#include "testsupport/reportlines.h"

namespace {

class GPRSEndToEnd : public analogtest::AnalogStation {
protected:
    void SetUp() override {
        AnalogStation::SetUp();
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:CELL3"));
        ASSERT_TRUE(SetCommPortMapping(L"GPR3:", "sim:GPR3"));
        ASSERT_TRUE(SetCommPortMapping(L"SMS3:", "sim:SMS3"));
        ASSERT_TRUE(modem.AttachToPorts());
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
        modem.Detach();
        AnalogStation::TearDown();
        testsupport::KeepTimeMovingAtExit();
    }

    testsupport::ReportLines lines{testsupport::kDebugToError};
    sim::CellularModem modem{3};
    std::unique_ptr<gprstest::TestGPRS> d;
};

// The six-bit characters of a number, most significant first.
std::string SixBit(int v, int n) {
    std::string s;
    for (int k = n - 1; k >= 0; --k) {
        const int g = (v >> (6 * k)) & 0x3F;
        s += static_cast<char>(g == 63 ? '?' : 0x40 + g);
    }
    return s;
}

}  // namespace

TEST_F(GPRSEndToEnd, ThreeSelfTimedMessagesReachTheServer) {
    servertest::TcpSink sink;
    TMeasurement& m = AddMeasurement();
    m.m_Interval = L"00:01:00";
    AddInput(m, L"Voltage", 4);
    TOutput& out = AddOutput(m, L"HG");
    out.m_RightDigits = 2;
    out.m_Log = L"";
    sim->SetChannel(4, 1.5);

    d = std::make_unique<gprstest::TestGPRS>(3);
    d->realPower = d->realLink = d->realTransmit = true;
    d->Enabled = true;
    d->UseModemSettings = true;
    d->Warmup = 5;
    d->ModemAPN = L"internet";
    d->TxInterval = L"00:05:00";
    d->TxTime = L"00:00:00";
    d->TxFormat = L"Pseudobinary-C";
    d->TxIPAddresses = L"127.0.0.1";
    d->TxIPPorts = std::to_wstring(sink.port).c_str();
    d->TxProtocols = L"None";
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
    testsupport::RunUntil([&] { return sink.Received().size() >= 3; }, 3600000, 20);
    const auto sent = sink.Received();
    ASSERT_GE(sent.size(), 3u) << lines.All();
    // Recording started at 10:00: the messages of 10:05, 10:10 and 10:15 in block A of 2 March
    // (day 61 "@}"), the minute of the day, the interval of 5 minutes "@E", the value 1.50 as "@BV"
    // (150), then "." and the battery character of the simulated board.
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 3),
              (std::vector<std::string>{"C1+A@}I]@E@BV.I", "C1+A@}Ib@E@BV.I", "C1+A@}Ig@E@BV.I"}));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].substr(6, 2), SixBit(10 * 60 + 5 * static_cast<int>(i + 1), 2));
    EXPECT_EQ(modem.Modem(sim::CellularModem::Channel::Data).Dialled().size(), 1u);
    for (const std::wstring& l : lines.Texts(REPORT_ERROR)) EXPECT_EQ(l.find(L"tx failed"), std::wstring::npos) << l;
}
