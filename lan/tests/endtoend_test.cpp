// A recording station sends its self-timed messages over the LAN: a voltage measured every
// minute on the simulated analog module, the LAN device with its thread on the virtual clock,
// and loopback servers: socat as a plain TCP sink, the cloud line's fake, and the peer station
// of the test suite's BXP client. The interface counters (the adapter shown on lo) move.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/fake_remote.h"
#include "engine/tests/analogtest.h"
#include "lantest.h"
#include "platform/board/boardconfig.h"
#include "setup/station.h"
#include "testsupport/bxpclient.h"

namespace {

class LANEndToEnd : public analogtest::AnalogStation {
protected:
    void SetUp() override {
        AnalogStation::SetUp();
        ASSERT_TRUE(BoardConfig::Set(L"Network", L"Interface", L"lo"));
        Station.SetStationName(L"ZAVO1");
        TMeasurement& m = AddMeasurement();
        m.m_Interval = L"00:01:00";
        AddInput(m, L"Voltage", 4);
        TOutput& out = AddOutput(m, L"HG");
        out.m_RightDigits = 2;
        out.m_Log = L"";
        sim->SetChannel(4, 1.5);
        d = std::make_unique<lantest::TestLAN>();
        d->Enabled = true;
        d->Power = L"On";
        d->TxInterval = L"00:05:00";
        // Ten seconds after the readings' minute: the minute's measurement, due at the same
        // virtual instant as a message at the minute, has ended before the message is made.
        d->TxTime = L"00:00:10";
        d->TxMode = L"All Servers";
        ASSERT_EQ(d->GetTags().GetSize(), 1);
        TTelemetryTag& tag = *d->GetTags()[0];
        tag.TxContent = L"Individual";
        tag.DataInterval = L"00:05:00";
        tag.DataTime = L"00:00:00";
        tag.NumVals = 1;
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
        LanMgr.TurnLanOffAtBoot();
        BoardConfig::Set(L"Network", L"Interface", nullptr);
        AnalogStation::TearDown();
        testsupport::KeepTimeMovingAtExit();
    }
    void Run(int messages) {
        d->SignalStart();
        // The Power setting is applied before recording starts, and the counters start there.
        testsupport::RunUntil([&] { return lantest::EthernetState() == 0; }, 60000);
        testsupport::RunUntil([&] { return d->GetState() == L"Standby-On"; }, 60000);
        d->ClearCounts();
        testsupport::OnThread([] {
            Engine.Start(false);
            return 0;
        });
        ASSERT_TRUE(Engine.IsRunning());
        testsupport::RunUntil([&] { return d->GetSelfTimedCount() >= static_cast<uint32_t>(messages); }, 3600000, 20);
    }

    testsupport::ReportLines lines{testsupport::kDebugToError};
    std::unique_ptr<lantest::TestLAN> d;
};

}  // namespace

TEST_F(LANEndToEnd, SelfTimedMessagesReachSocatAndTheCloud) {
    lantest::SocatSink sink;
    ASSERT_NE(sink.port, 0);
    FakeSessionServer cloud;
    std::atomic<bool> serving{true};
    std::thread cloudThread([&] {
        while (serving)
            if (cloud.Accept()) cloud.Send("\r");
    });
    d->TxFormat = L"Pseudobinary-C";
    d->TxIPAddresses = L"127.0.0.1,127.0.0.1";
    d->TxIPPorts = (std::to_wstring(sink.port) + L"," + std::to_wstring(cloud.port)).c_str();
    d->TxProtocols = L"None,Ombrivex Cloud";
    d->TxServerPasswords = L",key";
    Run(4);
    serving = false;
    cloudThread.join();
    // Recording started at 10:00: the messages of 10:00:10 (before the first reading), 10:05:10,
    // 10:10:10 and 10:15:10, the last three each the value 1.50 of their minute (socat writes
    // them on its own time).
    testsupport::RunUntil([&] { return sink.Received().size() >= 60; }, 600000, 20);
    EXPECT_EQ(sink.Received().substr(15, 45), "C1+A@}I]@E@BV.IC1+A@}Ib@E@BV.IC1+A@}Ig@E@BV.I");
    ASSERT_GE(cloud.lines.size(), 4u);
    EXPECT_EQ(cloud.lines[1].rfind("1\rZAVO1\r0\rC1+A@}I]@E@BV.I\x03", 0), 0u);
    EXPECT_EQ(d->GetFailureCount(), 0u);
    for (const std::wstring& l : lines.Texts(REPORT_ERROR)) EXPECT_EQ(l.find(L"tx failed"), std::wstring::npos) << l;

    iphelper::MIB_IFROW totals;
    EXPECT_TRUE(d->GetInterfaceMonitor().GetTotals(totals));
    EXPECT_GT(totals.dwOutOctets, 0u);
    EXPECT_GT(totals.dwInOctets, 0u);
}

TEST_F(LANEndToEnd, SelfTimedMessagesReachTheBXPPeerStation) {
    testsupport::PeerProcess peer;
    ASSERT_NE(peer.Port(), 0);
    d->TxFormat = L"BXP";
    d->TxIPAddresses = L"127.0.0.1";
    d->TxIPPorts = std::to_wstring(peer.Port()).c_str();
    d->TxProtocols = L"BXP";
    Run(2);
    const auto packets = peer.Packets(2);
    ASSERT_GE(packets.size(), 2u);
    for (const auto& p : packets) {
        EXPECT_EQ(p.src, "ZAVO1");
        EXPECT_FALSE(p.fields.empty());
    }
    EXPECT_EQ(d->GetFailureCount(), 0u);
}
