// The Iridium transmissions: messages cut into SBD packets with their headers and sequence
// numbers, the self-timed message with the retransmission of missed ones, the alarm message with
// its retries, and the fallback that leaves the sending to the cellular device while it
// succeeds; against the simulated SBD modem on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "iridiumtest.h"
#include "platform/kernel/clock.h"
#include "setup/station.h"
#include "testsupport/threads.h"

using namespace iridiumtest;
using Lines = testsupport::ReportLines;
using enginetest::At;

namespace {

class IridiumTransmit : public IridiumTest {
protected:
    void SetUp() override {
        IridiumTest::SetUp();
        testsupport::OnThread([] {
            Engine.Start(false);
            return 0;
        });
        d.Enabled = true;
        d.TxInterval = L"01:00:00";
        d.SetRecording(true);
        d.SetTask(TIridium::taskSelfTimed, At(12, 0, 0));
        d.SetNextSelfTimed(At(12, 0, 0));
        // The settings above and the test's clock woke the scheduler; here no scheduler takes that.
        ResetEvent(d.GetPropertyChangeEvent());
        EXPECT_EQ(d.CheckForEvent(0, false), TIridium::evClockChange);
    }
    void TearDown() override {
        enginetest::StopRecording();
        IridiumTest::TearDown();
    }
    // Runs f on a thread while virtual time runs in steps of 50 ms, for up to limit.
    template <class F>
    auto Run(F f, uint64_t limitMs = 600000) -> decltype(f()) {
        decltype(f()) result{};
        HANDLE h = testsupport::Spawn([&] { result = f(); });
        testsupport::RunUntil([&] { return testsupport::Ended(h); }, limitMs, 50);
        CloseHandle(h);
        return result;
    }
    static std::string Bytes(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
        return s;
    }
    static std::string Str(const TData& d) { return std::string(d(), d.GetLength()); }

    TestIridium d{4};
};

using IridiumFallback = IridiumTransmit;

bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

}  // namespace

// Packetize of one message (type 0, sequence 5): the packets until the empty one.
TEST_F(IridiumTransmit, PacketizeTable) {
    const struct Case {
        const char* what;
        int length;
        bool header, name;
        std::vector<std::string> headers;  // each packet's header; the bytes follow in order
    } cases[] = {
        {"339 bytes fit", 339, true, false, {"0"}},
        {"340 bytes are cut", 340, true, false, {"1,5,0,340:", "1,5,330:"}},
        {"390 bytes", 390, true, false, {"1,5,0,390:", "1,5,330:"}},
        {"332 bytes fit behind the name", 332, true, true, {"0,N=ABC:"}},
        {"333 bytes are cut for the name", 333, true, true, {"1,5,0,333,N=ABC:", "1,5,324:"}},
        {"no header: plain slices", 700, false, false, {"", "", ""}},
        {"empty message", 0, true, false, {}},
    };
    Station.SetStationName(L"ABC");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = Bytes(c.length);
        const TData message(text.data(), c.length);
        int offset = 0, taken = 0;
        for (const std::string& h : c.headers) {
            const TData packet = TIridium::Packetize(message, 0, 5, offset, c.header, c.name);
            ASSERT_LE(packet.GetLength(), TIridium::MAX_MO_BUFFER);
            const std::string got = Str(packet);
            EXPECT_EQ(got.substr(0, h.size()), h);
            EXPECT_EQ(got.substr(h.size()), text.substr(taken, got.size() - h.size()));
            taken += static_cast<int>(got.size() - h.size());
            EXPECT_EQ(offset, taken);
        }
        EXPECT_EQ(taken, c.length);
        EXPECT_TRUE(TIridium::Packetize(message, 0, 5, offset, c.header, c.name).IsEmpty());
        EXPECT_EQ(offset, c.length);
        EXPECT_EQ(TIridium::IsCut(c.length, c.header, c.name), c.headers.size() > 1);
    }
    int offset = 0;
    const std::string b = Bytes(390);
    EXPECT_EQ(TIridium::Packetize(TData(b.data(), 390), 0, 5, offset, true, false).GetLength(), 340);
    EXPECT_EQ(TIridium::Packetize(TData(b.data(), 390), 0, 5, offset, true, false).GetLength(), 68);
    EXPECT_TRUE(TIridium::Test());
    Station.SetStationName(L"");
}

// The cut messages on the wire: their sequence number advances for each, 99 then 0, and also for
// a message cut only for the station name.
TEST_F(IridiumTransmit, SequenceNumbersOfCutMessages) {
    const std::string b = Bytes(390);
    d.body = b;
    d.SetSequence(4);
    ASSERT_TRUE(Run([&] { return d.DoSelfTimedTxRx(At(12, 0, 0), false); }));
    EXPECT_EQ(modem.Delivered(), (std::vector<std::string>{"1,5,0,390:" + b.substr(0, 330), "1,5,330:" + b.substr(330)}));
    d.SetSequence(99);
    d.body = Bytes(339);
    ASSERT_TRUE(Run([&] { return d.DoSelfTimedTxRx(At(12, 0, 0), false); }));
    EXPECT_EQ(d.Sequence(), 99);
    d.body = Bytes(340);
    ASSERT_TRUE(Run([&] { return d.DoSelfTimedTxRx(At(12, 0, 0), false); }));
    EXPECT_EQ(d.Sequence(), 0);
    EXPECT_EQ(modem.Delivered()[3].substr(0, 10), "1,0,0,340:");
    Station.SetStationName(L"ABC");
    d.IncludeStationName = true;
    d.body = Bytes(333);
    ASSERT_TRUE(Run([&] { return d.DoSelfTimedTxRx(At(12, 0, 0), false); }));
    EXPECT_EQ(d.Sequence(), 1);
    EXPECT_EQ(modem.Delivered()[5].substr(0, 16), "1,1,0,333,N=ABC:");
    Station.SetStationName(L"");
}

// A failed self-timed message is stored for retransmission; the next success sends the missed
// ones as retransmissions up to the message just sent, then clears the stored time.
TEST_F(IridiumTransmit, RetransmissionUpToTheMessageJustSent) {
    d.TxRetransmit = true;
    d.ClearMissedTxTimes();
    d.SetTask(TIridium::taskSelfTimed, At(10, 0, 0));
    modem.QueueMOStatus({32, 32});
    Lines lines(REPORT_DEBUG);
    // At noon the 10:00 message is long past 80% of its interval: one attempt, then given up.
    EXPECT_FALSE(Run([&] { return d.DoSelfTimed(); }));
    EXPECT_TRUE(lines.Has(L"Iridium COM4: aborting ST tx, 80% of tx interval exhausted")) << lines.All();
    EXPECT_EQ(d.GetMissedTxTime(0), At(10, 0, 0));
    // A second failure keeps the older time.
    d.SetTask(TIridium::taskSelfTimed, At(11, 0, 0));
    EXPECT_FALSE(Run([&] { return d.DoSelfTimed(); }));
    EXPECT_EQ(d.GetMissedTxTime(0), At(10, 0, 0));

    d.SetTask(TIridium::taskSelfTimed, At(13, 0, 0));
    enginetest::UseVirtualClockAt(At(13, 0, 0));
    const size_t before = d.Formatted().size();
    ASSERT_TRUE(Run([&] { return d.DoSelfTimed(); }));
    const auto formatted = d.Formatted();
    ASSERT_EQ(formatted.size() - before, 4u);
    const std::pair<TTime, int> want[] = {{At(13, 0, 0), 1}, {At(10, 0, 0), 4}, {At(11, 0, 0), 4}, {At(12, 0, 0), 4}};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(formatted[before + i], want[i]);
    EXPECT_EQ(modem.Delivered().size(), 4u);
    EXPECT_EQ(d.GetMissedTxTime(0).GetTicks(), 0);
    EXPECT_TRUE(lines.Has(L"Iridium COM4: done missed self-timed"));
}

// TxInterval of 10 minutes: an alarm keeps trying for 24 minutes (80% of the 30-minute floor).
TEST_F(IridiumTransmit, AlarmTriesFor24Minutes) {
    d.TxInterval = L"00:10:00";
    d.EnableAlarm();
    d.SignalAlarm(true);
    d.SetTask(TIridium::taskAlarm, At(12, 0, 0));
    modem.QueueMOStatus(std::vector<int>(400, 32));
    Lines lines(REPORT_DEBUG);
    EXPECT_FALSE(Run([&] { return d.DoAlarm(); }, 3600000));
    EXPECT_TRUE(lines.Has(L"Iridium COM4: aborting alarm tx, 80% of tx interval exhausted")) << lines.All();
    const TTime now = TTime::GetCurrentTime();
    EXPECT_GT(now, At(12, 24, 0));
    EXPECT_LT(now, At(12, 26, 0));
    int retries = 0;
    for (const std::wstring& l : lines.Texts(REPORT_DEBUG)) retries += l.find(L"before next alarm tx attempt") != std::wstring::npos;
    // Every 2 to 32 s for 24 minutes.
    EXPECT_GE(retries, 40);
    EXPECT_TRUE(modem.Delivered().empty());
    EXPECT_FALSE(IsSet(d.GetAlarmEvent()));
}

// The cellular device reports success within the first wait: nothing goes over Iridium, the
// events are reset, and the message counts as done (no missed time, nothing counted as sent).
TEST_F(IridiumFallback, CellularSuccessSendsNothing) {
    d.TxOnGPRSFailOnly = true;
    d.TxRetransmit = true;
    d.ClearMissedTxTimes();
    Lines lines(REPORT_DEBUG);
    const TTime at = TTime::GetCurrentTime() + TTimeSpan(100000);
    HANDLE h = testsupport::Spawn([&] { d.DoNextTask(); });
    testsupport::RunUntil([&] { return !(TTime::GetCurrentTime() < at); }, 600000, 50);
    EXPECT_TRUE(lines.Has(L"Iridium COM4: in self-timed tx/rx"));
    // Only the success: a failure set after it could come after the device has reset both.
    SetEvent(d.GetTxSuccessEvent());
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 600000, 50);
    CloseHandle(h);
    EXPECT_TRUE(lines.Has(L"Iridium COM4: aborting ST tx due to GPRS success")) << lines.All();
    EXPECT_TRUE(modem.Delivered().empty());
    EXPECT_TRUE(modem.Commands().empty());
    EXPECT_FALSE(IsSet(d.GetTxSuccessEvent()));
    EXPECT_FALSE(IsSet(d.GetTxFailureEvent()));
    EXPECT_EQ(d.GetMissedTxTime(0).GetTicks(), 0);
    EXPECT_EQ(d.LastSelfTimed(), At(12, 0, 0));
    EXPECT_EQ(d.GetCounter(TIridium::cntST), 0);
}

// No outcome from the cellular device: the Iridium device sends after its first wait of at
// least 182 seconds.
TEST_F(IridiumFallback, NoOutcomeSendsAfterTheFirstWait) {
    d.TxOnGPRSFailOnly = true;
    Lines lines(REPORT_DEBUG);
    const TTime start = TTime::GetCurrentTime();
    ASSERT_TRUE(Run([&] { return d.DoSelfTimed(); }));
    EXPECT_TRUE(lines.Has(L"Iridium COM4: transmitting due to GPRS failure")) << lines.All();
    EXPECT_GE(TTime::GetCurrentTime() - start, TTimeSpan(182000));
    EXPECT_EQ(modem.Delivered(), std::vector<std::string>{"0C1.`"});
}

// The daily limit skips only fallback transmissions.
TEST_F(IridiumFallback, DailyLimitSkipsOnlyWithTheFallback) {
    d.MaxDailyBytes = 10;
    d.AddCount(TIridium::cntTx, 10);
    d.TxOnGPRSFailOnly = true;
    Lines lines(REPORT_DEBUG);
    EXPECT_FALSE(Run([&] { return d.DoSelfTimedTxRx(At(12, 0, 0), false); }));
    EXPECT_TRUE(lines.Has(L"Iridium COM4:: skipping fallback transmission due to max daily limit")) << lines.All();
    EXPECT_EQ(d.GetCounter(TIridium::cntSkipped), 1);
    EXPECT_TRUE(modem.Delivered().empty());
    d.EnableAlarm();
    d.SignalAlarm(true);
    d.SetTask(TIridium::taskAlarm, At(12, 0, 0));
    EXPECT_FALSE(Run([&] { return d.DoAlarm(); }));
    EXPECT_EQ(d.GetCounter(TIridium::cntSkipped), 2);
    EXPECT_FALSE(IsSet(d.GetAlarmEvent()));
    d.TxOnGPRSFailOnly = false;
    EXPECT_TRUE(Run([&] { return d.DoSelfTimedTxRx(At(12, 0, 0), false); }));
    EXPECT_EQ(modem.Delivered(), std::vector<std::string>{"0C1.`"});
}
