// The random messenger against the simulated transmitter on the virtual clock: the rates of the
// normal, burst and alarm states, the random spreads, failed sends, the settings upload and the
// test transmission.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvanetest.h"
#include "engine/tests/outputtest.h"
#include "platform/kernel/clock.h"
#include "satellite/corvane.h"
#include "satellite/randomtag.h"

using namespace corvanetest;
using enginetest::At;

namespace {

constexpr int64_t kSecond = 1000;
constexpr int64_t kHour = 3600 * kSecond;

class RandomMsgrTest : public TransmitterFixture {
protected:
    void SetUp() override {
        TransmitterFixture::SetUp();
        corvane = std::make_unique<TCorvane>(2);
        // The tests make the random tags themselves, without the transmitter's output tags.
        g_outputTagProviders.Remove(corvane.get());
        TOutput& o = station.Add(L"Stage");
        o.m_Log = L"";
        tag = std::make_unique<TRandomTag>(o, *corvane, 1);
        tag->TxContent = L"Include";
        tag->TxAlarmMode = L"TxIn";
        tag->DataInterval = L"00:00:00";
        CSensorData r = outputtest::Reading(12.34, TTime::GetCurrentTime());
        tag->ProcessData(r, false);
        msgr().Enabled = true;
    }
    void TearDown() override {
        testsupport::OnThread([this] {
            msgr().Stop();
            tag.reset();
            corvane.reset();
            return 0;
        });
        TransmitterFixture::TearDown();
    }
    TRandomMsgr& msgr() { return corvane->m_Random; }
    static int64_t NowMs() { return static_cast<int64_t>(platform::MonotonicNs() / 1000000); }
    // Virtual ms of the good requests of the opcode.
    std::vector<int64_t> TimesOf(uint16_t opcode) {
        std::vector<int64_t> out;
        for (const auto& r : tx.Requests())
            if (r.opcode == opcode && r.crcGood && !r.repeat) out.push_back(static_cast<int64_t>(r.time / 1000000));
        return out;
    }
    size_t Sent() { return TimesOf(300).size(); }
    // The choices of the next transmission made so far (each logs its wait once it is made).
    int Choices() {
        int n = 0;
        for (const std::wstring& t : lines.Texts(REPORT_DEBUG)) n += t.rfind(L"RT WaitForNext: Tx in ", 0) == 0 ? 1 : 0;
        return n;
    }
    // Runs until n transmissions were asked for and the next one is chosen; its spacing from the
    // last, in ms.
    int64_t ChosenAfter(size_t n, uint64_t limitMs = 2 * kHour) {
        testsupport::RunUntil([&] { return Sent() == n && Choices() == static_cast<int>(n) + 1; }, limitMs, 100);
        return msgr().GetNextTx().GetTicks() - msgr().GetLastTx().GetTicks();
    }
    void Alarm(bool on) {
        CSensorData r = outputtest::Reading(1, TTime::GetCurrentTime(), qualityGood);
        r.m_AlarmBits = on ? DWORD{alarmHi} : DWORD{0};
        tag->ProcessData(r, false);
    }

    testsupport::ReportLines lines{testsupport::kDebugToError};
    outputtest::Station station{1};
    std::unique_ptr<TCorvane> corvane;
    std::unique_ptr<TRandomTag> tag;
};

void ExpectWithinSpread(int64_t spacing, int64_t rate) {
    EXPECT_GE(spacing, rate - 59 * kSecond);
    EXPECT_LE(spacing, rate + 59 * kSecond);
}

}  // namespace

TEST(RandomMsgrDraws, EverySpreadStaysInRangeOverAThousandSeeds) {
    bool negative = false, positive = false;
    for (unsigned seed = 0; seed < 1000; ++seed) {
        PlatformSrand(seed);
        const int spread = TRandomMsgr::DrawSpread();
        ASSERT_GE(spread, -59);
        ASSERT_LE(spread, 59);
        negative = negative || spread < 0;
        positive = positive || spread > 0;
        const int catchUp = TRandomMsgr::DrawCatchUp();
        ASSERT_GE(catchUp, 0);
        ASSERT_LE(catchUp, 59);
        ASSERT_LE(TRandomMsgr::DrawAlarmDelay(), 32767u);
    }
    EXPECT_TRUE(negative && positive);
}

TEST_F(RandomMsgrTest, NormalRateTwelveHoursPlusOrMinusASpread) {
    msgr().NormalRate = L"12:00:00";
    ASSERT_TRUE(msgr().Start());
    ExpectWithinSpread(ChosenAfter(0), 12 * kHour);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Random messenger thread starting"));
    EXPECT_EQ(0u, Sent());
}

TEST_F(RandomMsgrTest, AlarmThenBurstThenAlarmRate) {
    msgr().NormalRate = L"12:00:00";
    msgr().BurstRate = L"00:01:00";
    msgr().AlarmRate = L"01:00:00";
    msgr().NumAttempts = 3;
    ASSERT_TRUE(msgr().Start());
    ChosenAfter(0);
    VirtualClock::RunFor(10 * kSecond);
    const int64_t alarmAt = NowMs();
    Alarm(true);
    EXPECT_TRUE(msgr().IsBurst());
    // Within the alarm delay, and the time of the exchange.
    testsupport::RunUntil([&] { return Sent() == 1; }, 60 * kSecond, 50);
    EXPECT_LE(TimesOf(312)[0] - alarmAt, 32767 + 5 * kSecond);
    // A second alarm while in burst changes nothing.
    msgr().SignalAlarm();
    ExpectWithinSpread(ChosenAfter(1), 60 * kSecond);
    EXPECT_EQ(1, msgr().GetBurstCount());
    ExpectWithinSpread(ChosenAfter(2), 60 * kSecond);
    ExpectWithinSpread(ChosenAfter(3), kHour);
    EXPECT_EQ(3, msgr().GetBurstCount());
    ExpectWithinSpread(ChosenAfter(4), kHour);
    EXPECT_EQ(3, msgr().GetBurstCount());
    // Each message carries the group label and the trigger's values.
    for (const auto& r : tx.Requests()) {
        if (r.opcode != 312) continue;
        EXPECT_EQ(0u, r.data.find("B2")) << r.data;
    }
    EXPECT_EQ(4u, TimesOf(312).size());
    EXPECT_EQ(0, lines.Count(REPORT_WARNING)) << lines.All();
}

TEST_F(RandomMsgrTest, AnAlarmEndingMidBurstGoesBackToTheNormalRate) {
    msgr().NormalRate = L"12:00:00";
    msgr().BurstRate = L"00:01:00";
    msgr().NumAttempts = 3;
    ASSERT_TRUE(msgr().Start());
    ChosenAfter(0);
    Alarm(true);
    ExpectWithinSpread(ChosenAfter(1), 60 * kSecond);
    // Over while the burst's next transmission is waited for: that one goes, then the normal rate.
    Alarm(false);
    EXPECT_FALSE(msgr().IsBurst());
    EXPECT_EQ(0, msgr().GetBurstCount());
    ExpectWithinSpread(ChosenAfter(2), 12 * kHour);
}

TEST_F(RandomMsgrTest, AFailedSendIsRepeatedWithinAMinute) {
    msgr().NormalRate = L"00:05:00";
    ASSERT_TRUE(msgr().Start());
    ChosenAfter(0);
    const TTime firstLast = msgr().GetLastTx();
    // Three failed sends in a row: by the third the chosen time has surely passed (a send and its
    // dead time take longer than 40 s, the spreads differ by 118 s at most).
    tx.InjectFault(sim::CorvaneFault::Silence, 312, 9);
    testsupport::RunUntil([&] { return lines.Count(REPORT_WARNING, L"Failed sending random tx data to Corvane.") == 3; },
                          kHour, 50);
    const int64_t failedAt = NowMs();
    EXPECT_EQ(firstLast, msgr().GetLastTx());
    EXPECT_EQ(0u, Sent());
    testsupport::RunUntil([&] { return Sent() == 1; }, kHour, 50);
    EXPECT_LE(TimesOf(312).back() - failedAt, 59 * kSecond + 5 * kSecond);
    // The enable request failing is its own warning.
    tx.InjectFault(sim::CorvaneFault::Silence, 300, 3);
    testsupport::RunUntil([&] { return lines.Has(REPORT_WARNING, L"Failed sending random tx command to Corvane."); },
                          kHour, 50);
}

TEST_F(RandomMsgrTest, NoTriggerNoTransmissionUntilStop) {
    tag->TxAlarmMode = L"Off";
    msgr().NormalRate = L"00:01:00";
    ASSERT_TRUE(msgr().Start());
    testsupport::RunUntil([&] { return lines.Has(REPORT_WARNING, L"Random txs enabled, but no triggers defined"); },
                          10 * kSecond, 10);
    for (int i = 0; i < 60; ++i) VirtualClock::RunFor(60 * kSecond);
    EXPECT_EQ(0u, TimesOf(312).size());
    EXPECT_TRUE(testsupport::OnThread([&] { return msgr().Stop(); }));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"RT WaitForNext: Received stop signal."));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Random messenger thread exiting"));
}

TEST_F(RandomMsgrTest, UploadAndTestTransmission) {
    corvane->InitCorvane = true;
    msgr().Channel = 77;
    msgr().AppendLatLon = true;
    CString text;
    ASSERT_TRUE(msgr().BuildMessageText(text));
    EXPECT_EQ(0, text.Find(L"B2"));
    ASSERT_TRUE(testsupport::OnThread([&] { return msgr().TransmitNow(text); }));
    const std::vector<uint16_t> ops = tx.Opcodes();
    const std::vector<uint16_t> random = {302, 306, 862, 320, 304, 310, 312, 314};
    ASSERT_GE(ops.size(), random.size());
    EXPECT_EQ(random, std::vector<uint16_t>(ops.end() - static_cast<long>(random.size()), ops.end()));
    const sim::CorvaneConfig c = tx.Config();
    EXPECT_EQ(0u, c.randomInterval);
    EXPECT_EQ(1, c.randomCount);
    EXPECT_EQ(77, c.randomChannel);
    EXPECT_EQ(1, c.randomAppendLatLon);
    EXPECT_EQ(301, c.randomType);
    bool sent = false;
    for (const auto& t : tx.Transmissions()) sent = sent || (t.kind == sim::CorvaneTransmission::RandomTest);
    EXPECT_TRUE(sent);
    // Nothing to say: the texts of the front panel.
    msgr().GroupLabel = L"";
    tag->TxContent = L"Exclude";
    EXPECT_FALSE(msgr().BuildMessageText(text));
    EXPECT_EQ(CString(L"<No message defined>"), text);
}
