// The transmitter device against the simulated transmitter on the virtual clock: start and stop
// sequences following recording, model query, clock synchronisation, output power, setup, the
// port held only during exchanges, and the worker thread's lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/services/locks.h"
#include "corvanetest.h"
#include "engine/core/engine.h"
#include "engine/tests/enginetest.h"
#include "platform/files/handleio.h"
#include "platform/files/root.h"
#include "platform/text/errors.h"
#include "satellite/corvane.h"
#include "setup/xmlsetup.h"
#include "testsupport/process.h"
#include "testsupport/threads.h"

using namespace corvanetest;
using sim::CorvaneFault;

namespace {

// The station's millisecond count and the simulated transmitter's clock differ by this constant:
// adding it to the transmitter's clock gives the station's scale, as the gap checks compute.
constexpr int64_t kUnixEpochIn1601Ms = 11644473600000LL;

// Without the model queries and the running self-timed messenger's measures of the window.
std::vector<uint16_t> Without847(const std::vector<uint16_t>& ops) {
    // Keeps the order of the remaining opcodes, so tests can compare the sequence exactly.
    std::vector<uint16_t> out;
    for (uint16_t op : ops)
        if (op != 847 && op != 219 && op != 31) out.push_back(op);
    return out;
}

void StartRecording() {
    // Engine.Start goes through OnThread, the same helper Delete uses, so virtual time keeps
    // running while the call waits.
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
}

class CorvaneTest : public TransmitterFixture {
protected:
    void SetUp() override {
        TransmitterFixture::SetUp();
        // Each test gets a transmitter on port 2, which is why "CV2" and "COM2" appear in the
        // expected texts.
        corvane = std::make_unique<TCorvane>(2);
    }
    void TearDown() override {
        // Recording is stopped before the transmitter is freed, so its stop sequence has run.
        if (Engine.IsRunning()) enginetest::StopRecording();
        Delete();
        TransmitterFixture::TearDown();
    }
    // Frees the transmitter while virtual time runs (its thread may be inside a wait).
    void Delete() {
        testsupport::OnThread([this] {
            corvane.reset();
            return 0;
        });
    }
    void StartThread() {
        corvane->SignalStart();
        // The first wait lasts until the thread has sent its first request; the second lasts until
        // the engine's stop event is signalled, so recording is not running when a test begins.
        testsupport::RunUntil([&] { return !tx.Requests().empty(); });
        testsupport::RunUntil([&] { return WaitForSingleObject(Engine.m_hStopEvent, 0) == WAIT_OBJECT_0; });
    }
    // Recording starts; the start sequence runs to its end.
    void RecordAndStart() {
        StartRecording();
        testsupport::RunUntil([&] { return corvane->GetState() == TCorvane::Started; }, 3600000, 50);
    }
    // Recording stops; the stop sequence runs to its end.
    void StopAndSettle() {
        enginetest::StopRecording();
        testsupport::RunUntil([&] { return corvane->GetState() == TCorvane::Stopped; }, 600000, 50);
        // A zero wait only polls; RunUntil repeats it until the thread reports that it has
        // stopped.
        testsupport::RunUntil([&] { return corvane->WaitForStop(0); });
    }
    template <class F>
    auto Call(F f) {
        return testsupport::OnThread(f);
    }

    // Collects the test's report lines so that warnings and debug lines can be counted and
    // searched.
    testsupport::ReportLines lines{testsupport::kDebugToError};
    std::unique_ptr<TCorvane> corvane;
};

}  // namespace

// ---- start and stop sequences ----

TEST_F(CorvaneTest, BothMessengersOffSendNothingButTheStopSequence) {
    StartThread();
    RecordAndStart();
    EXPECT_EQ(TCorvane::Started, corvane->GetState());
    EXPECT_EQ(L"CV2: Started\r\n", corvane->GetLongStatus());
    // The two model queries that the full sequence labels thread start and recording start.
    EXPECT_EQ((std::vector<uint16_t>{847, 847}), tx.Opcodes());
    EXPECT_FALSE(corvane->WaitForStop(0));  // started: not stopped
    StopAndSettle();
    // With both messengers off, stopping still sends the four-opcode stop sequence after the two
    // queries.
    EXPECT_EQ((std::vector<uint16_t>{847, 847, 771, 200, 300, 338}), tx.Opcodes());
    EXPECT_EQ(L"Stopped", corvane->GetShortStatus());
    EXPECT_EQ(0, lines.Count(REPORT_WARNING)) << lines.All();
    // Without InitCorvane the stop sequence sends nothing either.
    corvane->InitCorvane = false;
    tx.ClearRecords();
    RecordAndStart();
    StopAndSettle();
    // The thread is already running, so only the recording-start model query remains.
    EXPECT_EQ((std::vector<uint16_t>{847}), tx.Opcodes());
}

TEST_F(CorvaneTest, InitCorvaneOffStartsTheMessengerOnly) {
    corvane->InitCorvane = false;
    // Self-timed is on and random off, while the transmitter's configuration is skipped.
    corvane->m_SelfTimed.Enabled = true;
    StartThread();
    RecordAndStart();
    // No configuration opcode at all: only the filtered queries and measures could have appeared.
    EXPECT_EQ((std::vector<uint16_t>{}), Without847(tx.Opcodes()));
    EXPECT_TRUE(corvane->m_SelfTimed.IsRunning());
    EXPECT_FALSE(corvane->m_Random.IsRunning());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Self-timed messenger thread starting"));
    StopAndSettle();
    EXPECT_FALSE(corvane->m_SelfTimed.IsRunning());
    EXPECT_EQ((std::vector<uint16_t>{}), Without847(tx.Opcodes()));
}

TEST_F(CorvaneTest, FullStartSequenceInOrder) {
    // SatID is hex text; the simulator shows it as the number 0x1A2B3C4D.
    corvane->SatID = L"1A2B3C4D";
    corvane->LocalTimeOffset = -7;
    corvane->Antenna = L"Omni (3db)";
    corvane->m_SelfTimed.Enabled = true;
    corvane->m_SelfTimed.Interval = L"00:15:00";
    corvane->m_SelfTimed.Time = L"00:05:00";
    corvane->m_Random.Enabled = true;
    StartThread();
    RecordAndStart();
    const std::vector<uint16_t> expected = {
        847, 847,                                               // thread start, recording start
        506, 771, 200, 300, 338,                                // debug port, master stop, disabling
        40,  37,  35,                                           // common settings, clock
        202, 206, 204, 208, 212, 214, 223, 225, 42, 862, 232,   // self-timed settings
        302, 306, 862, 320, 304, 310,                           // random settings
        200, 770,                                               // enable self-timed, master start
    };
    EXPECT_EQ(expected, tx.Opcodes());
    const sim::CorvaneConfig c = tx.Config();
    EXPECT_EQ(0x1A2B3C4Du, c.goesId);
    EXPECT_EQ(-7, c.localTimeOffset);
    EXPECT_EQ(1, c.debugPort);
    EXPECT_TRUE(c.selfTimedEnabled);
    EXPECT_TRUE(c.masterStarted);
    // Random is enabled in setup, yet the transmitter's random flag is off here while its
    // messenger still runs.
    EXPECT_FALSE(c.randomEnabled);
    // Interval 00:15:00 and Time 00:05:00 reach the transmitter as seconds: 900 and 300.
    EXPECT_EQ(900u, c.selfTimedInterval);
    EXPECT_EQ(300u, c.selfTimedOffset);
    EXPECT_EQ(10u, c.selfTimedWindow);
    EXPECT_EQ(301, c.selfTimedType);  // GOES 300 on a second-generation transmitter
    EXPECT_EQ(0xFFFFFFFFu, c.insatSecondId);
    EXPECT_EQ(0, c.dataFormatMode);   // SHEF
    EXPECT_EQ(0u, c.randomInterval);
    EXPECT_EQ(1, c.randomCount);
    EXPECT_FLOAT_EQ(7.0f, c.outputPower);  // GOES 300 with an Omni antenna
    EXPECT_TRUE(corvane->IsTimeSynchronized());
    EXPECT_TRUE(corvane->m_SelfTimed.IsRunning());
    EXPECT_TRUE(corvane->m_Random.IsRunning());
    // No output is a trigger of random transmissions: the only warning.
    EXPECT_EQ(1, lines.Count(REPORT_WARNING)) << lines.All();
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Random txs enabled, but no triggers defined")) << lines.All();

    tx.ClearRecords();
    StopAndSettle();
    // The same four stop opcodes as with both messengers off.
    EXPECT_EQ((std::vector<uint16_t>{771, 200, 300, 338}), Without847(tx.Opcodes()));
    EXPECT_FALSE(tx.Config().masterStarted);
    EXPECT_FALSE(tx.Config().selfTimedEnabled);
    EXPECT_FALSE(corvane->m_SelfTimed.IsRunning());
    EXPECT_FALSE(corvane->m_Random.IsRunning());
}

TEST_F(CorvaneTest, MasterStartReplies) {
    const struct {
        std::string reply;
        const wchar_t* warning;
    } cases[] = {
        {"", nullptr},
        {"Unknown command", nullptr},
        {"X", nullptr},  // one byte is no refusal
        {"Not configured", L"Corvane rejected start command: Not configured"},
    };
    corvane->m_SelfTimed.Enabled = true;
    StartThread();
    for (const auto& c : cases) {
        lines.Clear();
        tx.ClearRecords();
        // Only the reply to 770, the master start, is changed, once per case.
        tx.ReplyWith(770, c.reply);
        RecordAndStart();
        // The master start is sent once whatever its answer, and the messenger starts.
        const auto ops = tx.Opcodes();
        EXPECT_EQ(1, std::count(ops.begin(), ops.end(), 770)) << c.reply;
        EXPECT_TRUE(corvane->m_SelfTimed.IsRunning()) << c.reply;
        if (c.warning) {
            EXPECT_TRUE(lines.Has(REPORT_WARNING, c.warning)) << lines.All();
            EXPECT_EQ(1, lines.Count(REPORT_WARNING)) << lines.All();
        } else {
            EXPECT_EQ(0, lines.Count(REPORT_WARNING)) << lines.All();
        }
        StopAndSettle();
    }
}

TEST_F(CorvaneTest, RefusalsAreRepeatedAndStopEndsTheSequence) {
    corvane->m_SelfTimed.Enabled = true;
    StartThread();
    // Step 3 refused twice, step 9 once: each repeated until accepted.
    tx.ReplyWith(200, std::string(1, '\0'), 2);
    RecordAndStart();
    const auto ops = Without847(tx.Opcodes());
    // 200 appears three times, two refusals and one acceptance, and the rest of the sequence keeps
    // its place.
    EXPECT_EQ((std::vector<uint16_t>{506, 771, 200, 200, 200, 300, 338, 40, 37, 35}),
              std::vector<uint16_t>(ops.begin(), ops.begin() + 10));
    EXPECT_EQ(0, lines.Count(REPORT_WARNING)) << lines.All();  // refusals: first reported at the 100th
    StopAndSettle();

    // A transmitter that never answers: stopping recording ends the sequence after the step in
    // progress, and the messenger still starts (the state becomes Started, then Stopped).
    tx.ClearRecords();
    // The transmitter stays silent until ClearFaults, so every start step fails on the link.
    tx.InjectFault(CorvaneFault::Silence, -1, 1000);
    StartRecording();
    // The stop comes only after the first link report, so it arrives in the middle of the start
    // sequence.
    testsupport::RunUntil([&] { return lines.Has(REPORT_WARNING, L"Corvane comm err on start"); }, 600000, 50);
    enginetest::StopRecording();
    testsupport::RunUntil([&] { return corvane->GetState() == TCorvane::Stopped; }, 600000, 50);
    // The stop sequence fails too against the silent transmitter and reports it.
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Corvane comm err on stop")) << lines.All();
    tx.ClearFaults();
}

TEST_F(CorvaneTest, RepeatedLinkFailuresReportedAtTheFirstHundredthAndTwoHundredth) {
    corvane->m_SelfTimed.Enabled = true;
    StartThread();
    // 506, the first start step, never answers, so the whole start sequence is retried from there.
    tx.InjectFault(CorvaneFault::Silence, 506, 100000);
    StartRecording();
    auto reported = [&] { return lines.Count(REPORT_WARNING, L"Corvane comm err on start"); };
    auto attempts = [&] {
        int n = 0;
        for (const auto& r : tx.Requests()) n += r.opcode == 506 ? 1 : 0;
        return n / 3;  // three tries of the link each
    };
    testsupport::RunUntil([&] { return reported() == 1; }, 60000, 100);
    // The first report comes after the first attempt, the second at the 100th attempt and the
    // third at the 200th.
    EXPECT_EQ(1, attempts());
    testsupport::RunUntil([&] { return reported() == 2; }, 1000000, 1000);
    EXPECT_EQ(100, attempts());
    testsupport::RunUntil([&] { return reported() == 3; }, 1000000, 1000);
    EXPECT_EQ(200, attempts());
    // Silence is reported as a link error, never as a command refusal.
    EXPECT_EQ(0, lines.Count(REPORT_WARNING, L"Corvane cmd err on start"));
    tx.ClearFaults();
}

TEST_F(CorvaneTest, RepeatedRefusalsReportedAtTheHundredth) {
    corvane->m_SelfTimed.Enabled = true;
    StartThread();
    // Every 338 gets a refusal, so the step repeats, and the 100th refusal is reported.
    tx.ReplyWith(338, std::string(1, '\0'), 100000);
    StartRecording();
    testsupport::RunUntil([&] { return lines.Has(REPORT_WARNING, L"Corvane cmd err on start"); }, 1000000, 1000);
    int refused = 0;
    for (uint16_t op : tx.Opcodes()) refused += op == 338 ? 1 : 0;
    EXPECT_EQ(100, refused);
    // That report is the only warning: refusals are not link errors.
    EXPECT_EQ(1, lines.Count(REPORT_WARNING)) << lines.All();
    tx.ClearFaults();
}

// ---- model, clock, output power ----

TEST_F(CorvaneTest, ModelReplies) {
    // Before any query a new transmitter reports model 3 and counts as second generation.
    EXPECT_EQ(3, corvane->GetModel());
    EXPECT_TRUE(corvane->IsV2());
    // The type starts as GOES 100, so the cases show when a model change keeps it and when it
    // replaces it with the list's first entry.
    corvane->m_SelfTimed.Type = L"GOES 100";
    const struct {
        std::string reply;
        bool ok;
        int model;
        const wchar_t* entry0;
        const wchar_t* type;
    } cases[] = {
        {Bytes({1}), true, 1, L"GOES 100", L"GOES 100"},
        {Bytes({2}), true, 2, L"CGMS 100 INTL", L"CGMS 100 INTL"},
        {Bytes({7}), true, 2, L"CGMS 100 INTL", L"CGMS 100 INTL"},  // kept
        {Bytes({0}), true, 0, L"GOES 100", L"GOES 100"},
        {Bytes({7}), true, 0, L"GOES 100", L"GOES 100"},
        {Bytes({3}), true, 3, L"CGMS 100 INTL", L"CGMS 100 INTL"},
        {Bytes({255}), true, 255, L"GOES 100", L"GOES 100"},
        {Bytes({1, 2}), false, 255, L"GOES 100", L"GOES 100"},
    };
    // Cases run on shared state: models 2 and 3 put CGMS 100 INTL first and replace GOES 100; 0, 1
    // and 255 restore it; 7 leaves the previous model in place although the query succeeds.
    for (const auto& c : cases) {
        tx.ReplyWith(847, c.reply);
        EXPECT_EQ(c.ok, Call([&] { return corvane->QueryModel(); }));
        EXPECT_EQ(c.model, corvane->GetModel());
        EXPECT_EQ(CString(c.entry0), g_siSelfTimedTypes.GetAt(0));
        EXPECT_EQ(CString(c.type), corvane->m_SelfTimed.Type.AsCString());
    }
    // The two-byte reply fails with this warning and keeps model 255 from the case before.
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Corvane on COM2: Unexpected byte count 2 to get model command"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Corvane on COM2: reported model = 7"));
    // A silent transmitter keeps the model.
    tx.InjectFault(CorvaneFault::Silence, 847, 3);
    EXPECT_FALSE(Call([&] { return corvane->QueryModel(); }));
    // Model 255 from the last case remains.
    EXPECT_EQ(255, corvane->GetModel());
}

TEST_F(CorvaneTest, ClockSynchronisation) {
    struct Case {
        int64_t aheadMs;
        bool valid;
        std::string reply;  // other reply data, or empty
        bool set;
        bool synchronised;
    };
    // 800 ms ahead or 300 ms behind counts as synchronised without setting anything. 1.5 s ahead
    // or 2.5 s behind sets the station's clock, unless the transmitter flags its time invalid or
    // sends a five-byte packet.
    const Case cases[] = {
        {800, true, "", false, true},
        {-300, true, "", false, true},
        {1500, false, "", false, false},
        {1500, true, Bytes({0x71, 0xB6, 0x08, 0xC0, 1}), false, false},  // 5 bytes: refused
        {1500, true, "", true, true},
        {-2500, true, "", true, true},
    };
    for (const Case& c : cases) {
        // A fresh transmitter for each case, so IsTimeSynchronized starts from its initial state.
        auto fresh = std::make_unique<TCorvane>(2);
        TRTCChange rtc;
        lines.Clear();
        // The station's clock on a whole second, the transmitter's ahead of it.
        const int64_t station = StationUtcMs() / 1000 * 1000 + 1000;
        ASSERT_TRUE(SetStationUtcMs(station));
        // Drains the signal left by setting the station clock just above, so the check after
        // SynchronizeClock reacts only to its own change.
        WaitForSingleObject(rtc.GetHandle(), 0);
        tx.SetClock(station - kUnixEpochIn1601Ms + c.aheadMs, c.valid);
        if (!c.reply.empty()) tx.ReplyWith(35, c.reply);
        // SynchronizeClock answers true whenever the exchange worked, even when it refused the
        // packet or the clock was invalid.
        EXPECT_TRUE(Call([&] { return fresh->SynchronizeClock(); })) << c.aheadMs;
        EXPECT_EQ(c.synchronised, fresh->IsTimeSynchronized()) << c.aheadMs;
        EXPECT_EQ(c.set, WaitForSingleObject(rtc.GetHandle(), 0) == WAIT_OBJECT_0) << c.aheadMs;
        EXPECT_EQ(c.set, lines.Contains(L"Corvane: Setting system time to ")) << c.aheadMs;
        // The gap is station time minus transmitter time on the station's scale. When nothing was
        // set it stays near -aheadMs, for example -800 in the first case.
        const int64_t gap = StationUtcMs() - (tx.ClockMs() + kUnixEpochIn1601Ms);
        if (c.set) {
            EXPECT_LE(std::abs(gap), 1000) << c.aheadMs;
        } else {
            EXPECT_LE(std::abs(gap + c.aheadMs), 50) << c.aheadMs;
        }
        if (!c.reply.empty()) {
            EXPECT_TRUE(lines.Has(REPORT_WARNING, L"SynchronizeClock: Invalid time packet."));
        }
        Call([&] {
            fresh.reset();
            return 0;
        });
    }
    // A failed exchange answers false.
    tx.InjectFault(CorvaneFault::Silence, 35, 3);
    // When the exchange itself fails, the answer is false.
    EXPECT_FALSE(Call([&] { return corvane->SynchronizeClock(); }));
}

TEST_F(CorvaneTest, ClockSetInUniversalTimeOnAnotherZone) {
    // A POSIX zone five hours behind UTC with daylight saving, so a set in local time would miss
    // by hours.
    ASSERT_TRUE(SetStationTimeZone("EST5EDT,M3.2.0,M11.1.0"));
    const int64_t station = StationUtcMs() / 1000 * 1000;
    tx.SetClock(station - kUnixEpochIn1601Ms + 3 * 60 * 1000);  // three minutes ahead
    EXPECT_TRUE(Call([&] { return corvane->SynchronizeClock(); }));
    // The gap is within a second, so the station's clock was set in universal time.
    EXPECT_LE(std::abs(StationUtcMs() - (tx.ClockMs() + kUnixEpochIn1601Ms)), 1000);
}

TEST_F(CorvaneTest, OutputPowerAndHrdcpLength) {
    const struct {
        int model;
        const wchar_t* antenna;
        const wchar_t* type;
        double watts;
    } cases[] = {
        {3, L"Omni (3db)", L"GOES 300", 7},
        {1, L"Omni (3db)", L"GOES 300", 0},
        {2, L"YAGI (10-11db)", L"GOES 300", 1.25},
        {3, L"Dome/Hat (5.5-8db)", L"CGMS 100 INTL", 10},  // entry 0 on models 2 and 3
        {3, L"YAGI (10-11db)", L"GOES 100", 0},            // not in the list there
        {3, L"Omni (3db)", L"Japan MTSAT 300", 14},
        {3, L"YAGI (10-11db)", L"EUMET HRDCP 1200", 5},
        {3, L"Dome/Hat (5.5-8db)", L"INSAT TDMA", 7},
        {3, L"omni (3db)", L"GOES 300", 0},  // compared with case
        {3, L"Whip", L"ARGOS/SCD", 2},
        {3, L"Omni (3db)", L"Iridium", 0},
    };
    // Watts depend on the model, the antenna text (compared with case) and the type, and are 0
    // where the combination has no entry; for example, model 1 with GOES 300 gives 0.
    for (const auto& c : cases) {
        tx.SetModel(static_cast<uint8_t>(c.model));
        // The model is queried again so that GetOutputPower sees it.
        ASSERT_TRUE(Call([&] { return corvane->QueryModel(); }));
        corvane->Antenna = c.antenna;
        EXPECT_DOUBLE_EQ(c.watts, corvane->GetOutputPower(c.type)) << c.model << " " << c.antenna << " " << c.type;
    }
    EXPECT_EQ(TCorvane::eOmni, corvane->GetAntenna());
    corvane->Antenna = L"Whip";
    EXPECT_EQ(TCorvane::eAntennaNotListed, corvane->GetAntenna());
    const struct {
        int bytes, seconds;
    } lengths[] = {{0, 10}, {653, 10}, {654, 15}, {1322, 15}, {1323, 20}, {6005, 50}, {6674, 55}, {6675, 60}, {100000, 60}};
    for (const auto& l : lengths) EXPECT_EQ(l.seconds, TCorvane::CalculateEumetsatHrdcpLength(l.bytes)) << l.bytes;
}

TEST_F(CorvaneTest, InsertAndAppend) {
    // The wide string is narrowed character by character, so U+00E9 arrives as the single byte
    // 0xE9.
    EXPECT_TRUE(Call([&] { return corvane->Insert(CString(L"HG 1.5 \u00E9"), TCorvane::eSelfTimedThread, false); }));
    EXPECT_EQ("HG 1.5 \xE9", tx.SelfTimedBuffer());
    const unsigned char more[] = {0x00, 0x41};
    EXPECT_TRUE(Call([&] { return corvane->Append(more, 2, TCorvane::eSelfTimedThread, false); }));
    // Append adds after the bytes already there, an embedded zero included, so the expected
    // string's length of 10 is given explicitly.
    EXPECT_EQ(std::string("HG 1.5 \xE9\0A", 10), tx.SelfTimedBuffer());
    EXPECT_TRUE(Call([&] { return corvane->Insert(CString(L"B2@"), TCorvane::eRandomThread, false); }));
    EXPECT_TRUE(Call([&] { return corvane->Append(CString(L"xy"), TCorvane::eRandomThread, false); }));
    EXPECT_EQ("B2@xy", tx.RandomBuffer());
    // Each buffer has its own pair of opcodes: 216 and 217 for self-timed, 312 and 313 for random.
    EXPECT_EQ((std::vector<uint16_t>{216, 217, 312, 313}), tx.Opcodes());
    // The self-timed insertion is logged in hex, the random one as text.
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"ST insertion (hex): 0x484720312E3520E9"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"RT insertion: B2@"));
    // Too long for one frame.
    std::vector<unsigned char> big(70000, 'x');
    // A 70000-byte insertion fails.
    EXPECT_FALSE(Call([&] { return corvane->Insert(big.data(), 70000, TCorvane::eSelfTimedThread, false); }));
}

TEST_F(CorvaneTest, DeadTimeAfterAFailedExchange) {
    // Three silent tries of 216 make the insertion fail and start the dead time.
    tx.InjectFault(CorvaneFault::Silence, 216, 3);
    ResetEvent(Engine.m_hStopEvent);  // recording as if it ran
    const DWORD before = GetTickCount();
    EXPECT_FALSE(Call([&] { return corvane->Insert(CString(L"x"), TCorvane::eSelfTimedThread, true); }));
    const DWORD took = GetTickCount() - before;
    EXPECT_GE(took, 1500u + 3 * 2000 + 2 * 110 + 30000);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Corvane on COM2: waiting for deadtime"));
    EXPECT_FALSE(lines.Has(REPORT_DEBUG, L"WaitForDeadtime(): received stop signal."));
    // A stop ends the dead time at once.
    tx.InjectFault(CorvaneFault::Silence, 216, 3);
    // The insertion runs on its own thread, so the test can signal a stop during the dead time.
    HANDLE h = testsupport::Spawn([&] { corvane->Insert(CString(L"x"), TCorvane::eSelfTimedThread, true); });
    // The second "waiting" line belongs to this insertion; the first came from the one above.
    testsupport::RunUntil([&] { return lines.Count(REPORT_DEBUG, L"Corvane on COM2: waiting for deadtime") == 2; });
    corvane->SignalStop();
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 1000, 1);
    CloseHandle(h);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"WaitForDeadtime(): received stop signal."));
    // Sets the stop event again after the test cleared it, so recording looks stopped for the rest
    // of the run.
    SetEvent(Engine.m_hStopEvent);
}

// ---- setup ----

TEST_F(CorvaneTest, SetupElementAndOlderSettings) {
    corvane->SatID = L"00C0FFEE";
    corvane->Antenna = L"Dome/Hat (5.5-8db)";
    corvane->m_SelfTimed.Type = L"300 bps";
    corvane->m_Random.Type = L"MSG";
    CXMLSetup out;
    ASSERT_TRUE(corvane->WriteSetup(out));
    std::wstring text = out.GetOutput().GetString();
    // The output starts with the Corvane2 element, which holds Common, SelfTimedMsgr and
    // RandomMsgr in that order.
    EXPECT_EQ(0u, text.find(L"<Corvane2>"));
    EXPECT_NE(std::wstring::npos, text.find(L"</Corvane2>"));
    const size_t common = text.find(L"<Common"), st = text.find(L"<SelfTimedMsgr"), rt = text.find(L"<RandomMsgr");
    ASSERT_NE(std::wstring::npos, st);
    EXPECT_LT(common, st);
    EXPECT_LT(st, rt);
    // An older setup keeps the antenna in the self-timed settings, and has an element of its own.
    const size_t line = text.find(L"\r\n", st) + 2;
    text.insert(line, L"\t\tAntenna = \"Omni (3db)\"\r\n");
    text.insert(text.find(L"</Corvane2>"), L"\t<Extra\r\n\t\tA = \"1\"\r\n\t/>\r\n");

    TCorvane read(2);
    CXMLSetup in;
    in.OpenText(CString(text.c_str()));
    CXMLToken token;
    // The caller reads the opening token itself; ReadSetup continues from inside the element.
    in.ReadNextToken(token);
    ASSERT_EQ(CString(L"Corvane2"), CString(token.GetText()));
    ASSERT_TRUE(read.ReadSetup(in));
    read.AfterReadSetup();
    // The antenna from the old place wins over the Dome/Hat written in Common.
    EXPECT_EQ(CString(L"Omni (3db)"), read.Antenna.AsCString());
    EXPECT_EQ(TCorvane::eOmni, read.GetAntenna());
    EXPECT_EQ(CString(L"00C0FFEE"), read.SatID.AsCString());
    // Legacy type names are renamed on reading: "300 bps" becomes GOES 300 and "MSG" becomes EUMET
    // SRDCP 100.
    EXPECT_EQ(CString(L"GOES 300"), read.m_SelfTimed.Type.AsCString());
    EXPECT_EQ(CString(L"EUMET SRDCP 100"), read.m_Random.Type.AsCString());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Corvane on COM2: transferring Antenna value"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Corvane on COM2: Unexpected sensor tag \"Extra\". Skipping."));
    // The old place is not written again.
    CXMLSetup again;
    read.WriteSetup(again);
    const std::wstring written = again.GetOutput().GetString();
    const size_t st2 = written.find(L"<SelfTimedMsgr");
    // After reading, the self-timed element no longer carries an Antenna.
    EXPECT_EQ(std::wstring::npos, written.find(L"Antenna", st2));
}

TEST(CorvaneLists, TypeNamesAndCodes) {
    TCorvane c(3);
    const struct {
        const wchar_t* before;
        const wchar_t* after;
        bool selfTimed;
    } legacy[] = {
        {L"300 G11/12", L"GOES 300", true}, {L"300 G13+", L"GOES 300", true},   {L"1200 bps", L"GOES 1200", true},
        {L"CGMS 100", L"GOES 100", true},   {L"CGMS 100 INTL", L"GOES 100", true}, {L"GMS", L"Japan MTSAT 100", true},
        {L"GMS", L"GMS", false},            {L"MSG", L"EUMET SRDCP 100", false}, {L"1200 G13+", L"GOES 1200", false},
        {L"300 bps", L"GOES 300", true},    {L"MSG", L"EUMET SRDCP 100", true},
    };
    // Renaming depends on the messenger: GMS becomes Japan MTSAT 100 for self-timed but stays GMS
    // for random.
    for (const auto& l : legacy) {
        TProperty& type = l.selfTimed ? c.m_SelfTimed.Type : c.m_Random.Type;
        type = l.before;
        if (l.selfTimed)
            c.m_SelfTimed.AfterReadSetup();
        else
            c.m_Random.AfterReadSetup();
        EXPECT_EQ(CString(l.after), type.AsCString()) << l.before;
    }
    // Rate codes: the second-generation ones on models 2 and 3 (model 3 at first).
    c.m_SelfTimed.Type = L"GOES 1200";
    EXPECT_EQ(1201, c.m_SelfTimed.GetTypeCode());
    c.m_SelfTimed.Type = L"INSAT TDMA";
    EXPECT_EQ(4801, c.m_SelfTimed.GetTypeCode());
    EXPECT_TRUE(c.m_SelfTimed.IsInsat());
    c.m_SelfTimed.Type = L"Nowhere";
    // An unknown type falls back to code 301 and satellite type 1.
    EXPECT_EQ(301, c.m_SelfTimed.GetTypeCode());
    EXPECT_EQ(1, c.m_SelfTimed.GetSatType());
    c.m_Random.Type = L"Japan MTSAT 300";
    EXPECT_EQ(303, c.m_Random.GetTypeCode());
    c.m_Random.Type = L"GOES 300";
    EXPECT_EQ(301, c.m_Random.GetTypeCode());
    c.m_SelfTimed.SetFormat(6);
    EXPECT_EQ(6, c.m_SelfTimed.GetFormat());
    // 8 is out of range, so format 6 (Handar) stays in place.
    c.m_SelfTimed.SetFormat(8);
    EXPECT_EQ(CString(L"Handar"), c.m_SelfTimed.Format.AsCString());
    c.m_Random.Format = L"SHEF";
    EXPECT_EQ(0, c.m_Random.GetFormat());
}

// ---- the port, and the thread's lifetime ----

TEST(CorvanePort, OpenOnlyDuringAnExchange) {
    // The root is fixed before the fork, so that both processes share it; the child does no
    // more than open the port when asked.
    ASSERT_FALSE(StationRoot().empty());
    testsupport::Channel ask, answer;
    // On each 'o' the child tries to open COM2 exclusively and answers '1' when it opened, '5'
    // when access was denied, and '?' otherwise.
    const pid_t child = testsupport::Fork([&] {
        for (char c; (c = ask.Receive()) == 'o';) {
            HANDLE h = CreateFile(L"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            const char result = h != INVALID_HANDLE_VALUE ? '1' : GetLastError() == ERROR_ACCESS_DENIED ? '5' : '?';
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);  // let go before answering
            answer.Send(result);
        }
        return 0;
    });
    ASSERT_TRUE(VirtualClock::Select());
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:sat"));
    sim::CorvaneTransmitter tx;
    ASSERT_TRUE(sim::AttachToPort(L"COM2:", &tx));
    testsupport::ReportLines lines(testsupport::kDebugToError);
    {
        TCorvane c(2);
        auto other = [&] {
            ask.Send('o');
            return answer.Receive();
        };
        // Before any exchange the port is free for another process.
        EXPECT_EQ('1', other());
        HANDLE h = testsupport::Spawn([&] { c.QueryModel(); });
        ASSERT_TRUE(VirtualClock::RunFor(500));  // inside the pause after opening
        // During the exchange the transmitter holds the port, so the other process is denied.
        EXPECT_EQ('5', other());
        testsupport::RunUntil([&] { return testsupport::Ended(h); });
        CloseHandle(h);
        EXPECT_EQ((std::vector<uint16_t>{847}), tx.Opcodes()) << lines.All();
        // The port is closed again after the query, even though the TCorvane still exists.
        EXPECT_EQ('1', other());
    }
    // Any character but 'o' ends the child's loop.
    ask.Send('q');
    EXPECT_EQ(0, testsupport::Reap(child));
    sim::Detach(&tx);
}

TEST_F(CorvaneTest, OneThreadAndDeletedRightAfterAStop) {
    // Three starts: the first makes the thread and the other two are logged as already running.
    corvane->SignalStart();
    corvane->SignalStart();
    testsupport::RunUntil([&] { return tx.Requests().size() >= 1; });
    corvane->SignalStart();
    EXPECT_EQ(1, lines.Count(L"Corvane on COM2: thread starting")) << lines.All();
    EXPECT_EQ(2, lines.Count(L"Corvane on COM2: thread already running")) << lines.All();
    // Stopped while it waits for recording: the stopped event is set, the thread still ends first.
    RecordAndStart();
    StopAndSettle();
    corvane->SignalStop();
    // The thread ends even though the stopped event was set earlier.
    EXPECT_TRUE(Call([&] { return corvane->WaitForStop(60000); }));
    Delete();
    // Again, freed at once after the stop while the thread is inside an exchange.
    for (int i = 0; i < 5; ++i) {
        corvane = std::make_unique<TCorvane>(2);
        corvane->SignalStart();
        // The stops land after 0, 700, 1400, 2100 and 2800 ms of virtual time, at different points
        // of the first exchanges.
        ASSERT_TRUE(VirtualClock::RunFor(static_cast<uint64_t>(i) * 700));
        corvane->SignalStop();
        Delete();
    }
}

TEST_F(CorvaneTest, RestartRacingAStop) {
    corvane->m_SelfTimed.Enabled = true;
    corvane->InitCorvane = false;
    StartRecording();
    // The starter and the stopper sleep for different times, so starts land before, during and
    // after stops.
    HANDLE starter = testsupport::Spawn([&] {
        for (int i = 0; i < 20; ++i) {
            corvane->SignalStart();
            Sleep(50);
        }
    });
    HANDLE stopper = testsupport::Spawn([&] {
        for (int i = 0; i < 20; ++i) {
            corvane->SignalStop();
            corvane->WaitForStop(100);
            Sleep(30);
        }
    });
    testsupport::RunUntil([&] { return testsupport::Ended(starter) && testsupport::Ended(stopper); }, 600000, 10);
    CloseHandle(starter);
    CloseHandle(stopper);
    // A last stop after both threads have ended, so the transmitter's thread must finish from
    // whatever state the race left.
    corvane->SignalStop();
    EXPECT_TRUE(Call([&] { return corvane->WaitForStop(INFINITE); }));
    EXPECT_FALSE(corvane->m_SelfTimed.IsRunning());
    const int started = lines.Count(L"Corvane on COM2: thread starting");
    // At least one thread started; how many depends on the interleaving.
    EXPECT_GE(started, 1);
}
