// An ALERT transmitter on a port mapped to a socat pseudo-terminal: its reports arrive on the far
// side as exactly 4 bytes each, read there by od.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "alerttest.h"
#include "testsupport/socat.h"

using namespace alerttest;
using Lines = testsupport::ReportLines;

namespace {

TEST(ALERTEndToEnd, ReportsOnAPseudoTerminal) {
    enginetest::UseVirtualClockAt(At(12, 0, 0));
    testsupport::SocatPair socat;
    ASSERT_TRUE(socat.Start()) << "socat did not start";
    ASSERT_TRUE(SetCommPortMapping(L"COM7:", "tty:" + socat.paths[1]));
    // The far side: three reports' bytes, four to a line.
    const std::string command = "timeout 20 head -c 12 " + socat.paths[0] + " | od -An -tx1 -w4";
    FILE* far = popen(command.c_str(), "r");
    ASSERT_NE(far, nullptr);
    {
        outputtest::Station station;
        TOutput& o = station.Add(L"Stage");
        TestALERT a(7);
        a.Enabled = true;
        a.BaudRate = 2400;
        a.Tag(0)->TxEvent = L"Always";
        a.Tag(0)->ALERT_ID = 258;
        StartRecording();
        Lines lines(REPORT_DEBUG);
        a.SignalStart();
        testsupport::RunUntil([&] { return lines.Has(L"ALERT COM7: nothing to do"); });
        for (double v : {1000.0, 0.0, 2047.0}) {
            CSensorData r = Reading(v, TTime::GetCurrentTime());
            o.SetData(r);
            a.Tag(0)->ProcessData(r, false);
            const int before = a.GetTxCount();
            testsupport::RunUntil([&] { return a.GetTxCount() > before; });
            ASSERT_TRUE(VirtualClock::RunFor(25000));
        }
        EXPECT_EQ(0, a.GetErrorCount());
        enginetest::StopRecording();
    }
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, far)) out += buf;
    pclose(far);
    EXPECT_EQ(" 02 01 e8 03\n 02 01 00 00\n 02 01 ff 07\n", out);
}

}  // namespace
