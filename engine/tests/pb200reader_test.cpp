// PB200 inputs against the simulated NMEA weather station on COM3:: one capture shared by the
// parameters, its time limit, partial lines, the clock set from GPS time, and the port's
// reservation.
#include <gtest/gtest.h>

#include "base/values/data.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/sim/nmeastation.h"
#include "ports/coms.h"
#include "setup/xmlsetup.h"
#include "readertest.h"

namespace {

// Fixture around the simulated NMEA station on COM3:. SetUp maps the port to the simulator,
// attaches it and adds one measurement; each test then adds PB200 inputs with Param and reads them
// itself. All of those inputs share one port, so a read may reuse the capture taken for an earlier
// one, and tests clear Engine.m_SampleCache when they need a new capture.
class WeatherStation : public readertest::Readers {
protected:
    void SetUp() override {
        Readers::SetUp();
        // The port name is mapped to the simulator before the simulator attaches to it; either
        // assert stops the test if the simulated port cannot be set up.
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:nmea"));
        ASSERT_TRUE(sim::AttachToPort(L"COM3:", &station));
        m = &AddMeasurement();
        // With the engine running, the measurement would otherwise be sampled on its own and start
        // captures the tests do not expect, which would upset the capture count and clock checks.
        m->m_Enable = false;  // read by the test alone
    }
    void TearDown() override {
        // Recording is stopped before the base teardown and before the simulator is detached, so
        // no capture is still reading from the port as it goes away.
        if (Engine.IsRunning()) enginetest::StopRecording();
        Readers::TearDown();
        sim::Detach(&station);
    }
    static void StartRecording() {
        // Engine.Start runs on a separate thread. Without a running engine, reads end at once with
        // bad quality, as StoppedRecordingEndsTheReadingAtOnce shows.
        testsupport::OnThread([] {
            Engine.Start(false);
            return 0;
        });
        ASSERT_TRUE(Engine.IsRunning());
    }
    // Just after the station's sentences of a second, 900 ms before the next ones: a capture
    // started now sees a whole second's sentences within its limit.
    void JustBeforeNextSecond(const sim::NmeaTime* gps = nullptr) {
        // Counts the sentences sent so far and waits up to 5000 ms for a new one, which means the
        // station has just sent a second's batch. Any GPS time is set after that batch, so it goes
        // out with the next one.
        const size_t sent = station.Sent().size();
        testsupport::RunUntil([&] { return station.Sent().size() > sent; }, 5000, 1);
        if (gps) station.SetGpsTime(*gps);
        VirtualClock::RunFor(900);
    }
    // Each call adds a new PB200 input on COM3:. m_PB200Param picks the value it reports.
    TInput& Param(const wchar_t* param) {
        TInput& in = AddInput(*m, L"PB200");
        in.m_COMPort = L"COM3:";
        in.m_PB200Param = param;
        return in;
    }
    sim::NmeaStation station;
    TMeasurement* m = nullptr;
};

TEST_F(WeatherStation, OneCaptureGivesEveryParameter) {
    StartRecording();
    station.SetSentences(true, true, false);
    const TTime t = TTime::GetCurrentTime();
    struct Case {
        const wchar_t* param;
        double value;
        const wchar_t* text;
    } cases[] = {
        {L"Dir", 270.0, nullptr}, {L"Speed", 3.5, nullptr}, {L"BP", 1.0132, nullptr}, {L"AT", 21.5, nullptr},
        {L"RH", 45.0, nullptr},   {L"DewPoint", 9.1, nullptr}, {L"LAT", 0, L"4916.45"}, {L"LON", 0, L"12311.12"},
    };
    for (const Case& c : cases) {
        // Every parameter is read with the same time t, so all eight can be answered from one
        // capture.
        CSensorData d = Read(Param(c.param), false, t);
        EXPECT_EQ(qualityGood, d.m_Quality) << c.param;
        // LAT and LON are compared as text because the value keeps the field exactly as the
        // sentence gave it.
        if (c.text)
            EXPECT_EQ(std::wstring(c.text), std::wstring(d.m_Value.AsCString())) << c.param;
        else
            EXPECT_NEAR(c.value, d.m_Value.AsDouble(), 1e-5) << c.param;
    }
    // One capture served all eight.
    EXPECT_EQ(1, [&] {
        int n = 0;
        // Counts the report lines that mark the start of a capture. Exactly one means the first
        // read captured and the other seven were served from it.
        for (const auto& l : lines.Lines()) n += l.text.find(L": capturing...") != std::wstring::npos;
        return n;
    }());
}

TEST_F(WeatherStation, StoppedRecordingEndsTheReadingAtOnce) {
    // Recording is not started here, so the read must give up at once: within 100 ms of ticks,
    // with bad quality, for numeric and text parameters alike.
    const DWORD before = GetTickCount();
    CSensorData d = Read(Param(L"AT"));
    EXPECT_LT(GetTickCount() - before, 100u);
    EXPECT_EQ(qualityBad, d.m_Quality);
    for (const wchar_t* p : {L"Dir", L"LAT"}) EXPECT_EQ(qualityBad, Read(Param(p)).m_Quality) << p;
}

TEST_F(WeatherStation, WithoutZdaSyncReadsToTheLimitAndLeavesTheClock) {
    StartRecording();
    station.SetSentences(true, true, false);
    TInput& in = Param(L"Speed");
    in.m_SyncToGPSTime = true;
    // No ZDA sentence comes, so the sync finds no time. The read runs to its limit (1.2 s to 2.5 s
    // of ticks) and still returns the speed. The unchanged generation shows the clock was never
    // set, and UTC only moves within the 3 s tolerance.
    const int64_t utc = StationUtcMs();
    const uint64_t generation = StationClockGeneration();
    const DWORD before = GetTickCount();
    CSensorData d = Read(in);
    EXPECT_GE(GetTickCount() - before, 1200u);
    EXPECT_LT(GetTickCount() - before, 2500u);
    EXPECT_DOUBLE_EQ(3.5, d.m_Value.AsDouble());
    EXPECT_EQ(generation, StationClockGeneration());
    EXPECT_NEAR(static_cast<double>(utc), static_cast<double>(StationUtcMs()), 3000.0);
}

TEST_F(WeatherStation, ZdaSetsTheUtcClockOnlyWhenItIsOffAndValid) {
    StartRecording();
    TInput& in = Param(L"AT");
    in.m_SyncToGPSTime = true;
    const sim::NmeaTime gps{2026, 12, 13, 12, 34, 55};
    // The station reports the time given here one second later, at its next whole second, which is
    // the time the checks below expect.
    JustBeforeNextSecond(&gps);
    CSensorData d = Read(in);
    EXPECT_EQ(qualityGood, d.m_Quality);
    // The sentence sent at the next whole second said 12:34:56.
    const TTime utc(StationUtcMs());
    EXPECT_EQ(2026, utc.GetYear());
    EXPECT_EQ(12, utc.GetMonth());
    EXPECT_EQ(13, utc.GetDay());
    EXPECT_EQ(12, utc.GetHour());
    EXPECT_EQ(34, utc.GetMinute());
    EXPECT_EQ(56, utc.GetSecond());
    // The report line gives the new time as month/day/year followed by the time of day.
    EXPECT_TRUE(lines.Has(in.GetFullName() + L": Setting system time to 12/13/2026 12:34:56."));

    // Within a second: left alone.
    const uint64_t generation = StationClockGeneration();
    // Clearing the cache forces a new capture, so the ZDA sync runs again instead of the earlier
    // reading being returned.
    Engine.m_SampleCache.ClearAll();
    JustBeforeNextSecond();
    Read(in);
    // The station's time now agrees with the clock to within a second, so the generation counter
    // does not move.
    EXPECT_EQ(generation, StationClockGeneration());

    // A time of day that cannot be: skipped with a warning.
    station.SetSentences(true, true, false);
    JustBeforeNextSecond();
    // This raw line arrives shortly before the next batch. Its hour, minute, second and day cannot
    // exist, and the warning repeats the fields as they were received.
    station.SendRaw("$GPZDA,256199.00,31,02,2026,00,00*00\r\n");
    Engine.m_SampleCache.ClearAll();
    Read(in);
    EXPECT_EQ(generation, StationClockGeneration());
    EXPECT_TRUE(lines.Contains(L"invalid GPS time 02/31/2026 25:61:99 skipped"));
}

TEST_F(WeatherStation, PartialLineAtTheLimitIsParsedAndTheSensorSilentIsBad) {
    StartRecording();
    station.SetSentences(false, false, false);
    // Every periodic sentence is off, so only this unterminated GGA fragment arrives, and the
    // capture times out with it still in the buffer.
    station.SendRaw("$GPGGA,123456.00,4916.45,N,");
    TInput& lat = Param(L"LAT");
    CSensorData d = Read(lat);
    EXPECT_EQ(qualityGood, d.m_Quality);
    EXPECT_EQ(L"4916.45", std::wstring(d.m_Value.AsCString()));
    // The fragment stops before the longitude field, so LON has nothing to parse.
    EXPECT_EQ(qualityBad, Read(Param(L"LON")).m_Quality);  // its field never came
    EXPECT_TRUE(lines.Contains(L"timeout with partial buffer"));

    Engine.m_SampleCache.ClearAll();
    lines.Clear();
    // After the cache and report lines are cleared, a new capture receives nothing at all, which
    // gives a different message from the partial-buffer case.
    EXPECT_EQ(qualityBad, Read(lat).m_Quality);
    EXPECT_TRUE(lines.Contains(L"no response from sensor"));
}

TEST_F(WeatherStation, SentenceParsingOfHostileLines) {
    struct Case {
        const char* line;
        TInput::EPB200Sentence kind;
        const wchar_t* elements;
    } cases[] = {
        {"$WIMDA,,,,,,,", TInput::ePB200MDA, L"0.0,B"},
        {"$WIMDA,1,I,1e999,B,nan,C", TInput::ePB200MDA, L"0.0,B"},
        {"$GPGGA", TInput::ePB200Other, L"0.0,B"},
        {"$GPGGA,,,", TInput::ePB200GGA, L"0.0,B"},
        {"$XXMDA,1,2,3", TInput::ePB200Other, L"0.0,B"},
    };
    for (const Case& c : cases) {
        TValue elements = L"0.0,B";
        TInput::TGpsTime gps;
        // The elements start as "0.0,B" and must come back unchanged, and gps must stay absent,
        // whatever the line holds. A "$WIMDA" line is still classed as MDA with empty, overflowing
        // or nan fields. "$XXMDA" is not, so the prefix counts as well as the sentence type.
        // "$GPGGA" counts as GGA only once a comma follows it.
        EXPECT_EQ(c.kind, TInput::ParsePB200Line(TData(c.line), elements, &gps)) << c.line;
        EXPECT_EQ(std::wstring(c.elements), std::wstring(elements.AsCString())) << c.line;
        EXPECT_FALSE(gps.present);
    }
    TInput::TGpsTime gps;
    TValue elements;
    // A ZDA line with a short time field still marks the time as present, but not as valid.
    TInput::ParsePB200Line(TData("$GPZDA,1234,13,12,2026"), elements, &gps);
    EXPECT_TRUE(gps.present);
    EXPECT_FALSE(gps.IsValid());
    // IsValid accepts February 29 only in a leap year.
    TInput::ParsePB200Line(TData("$GPZDA,000000,29,02,2028"), elements, &gps);
    EXPECT_TRUE(gps.IsValid());
    TInput::ParsePB200Line(TData("$GPZDA,000000,29,02,2027"), elements, &gps);
    EXPECT_FALSE(gps.IsValid());

    TData field;
    // Field 3 counts "$A" as field 1. "$A,b" has no third field, and an empty third field counts
    // as absent. The field runs to the end of the text, so "c*5F\r\n" gives a length of 6,
    // checksum and line end included.
    EXPECT_FALSE(TInput::GetCSVField(TData("$A,b"), 3, field));
    EXPECT_FALSE(TInput::GetCSVField(TData("$A,b,"), 3, field));
    ASSERT_TRUE(TInput::GetCSVField(TData("$A,b,c*5F\r\n"), 3, field));
    EXPECT_EQ(6, field.GetLength());
}

TEST_F(WeatherStation, PortIsReservedWhileAnInputUsesIt) {
    // The port is added so its reservation can be seen. GetPrefix names the input type holding it,
    // which becomes PB200 once the type is set.
    Coms.AddPort(3, L"", nullptr, nullptr);
    TInput& in = AddInput(*m, L"Constant");
    in.m_COMPort = L"COM3:";
    in.SetType(L"PB200");
    EXPECT_EQ(L"PB200", std::wstring(Coms.GetPrefix(3)));
    // Moving to another port gives this one back.
    Coms.AddPort(6, L"", nullptr, nullptr);
    // Accepting the new port moves the reservation: COM3 is released and COM6 is taken.
    EXPECT_TRUE(in.OnPropertyChange(in.m_COMPort, TValue(L"COM6:")));
    EXPECT_NE(L"PB200", std::wstring(Coms.GetPrefix(3)));
    EXPECT_EQ(L"PB200", std::wstring(Coms.GetPrefix(6)));
    // Changing the type away from PB200 releases the port too.
    in.SetType(L"Constant");
    EXPECT_NE(L"PB200", std::wstring(Coms.GetPrefix(6)));

    // An input read from the setup takes its port too, and gives it back when it goes.
    auto* read = new TInput(*m, L"Constant", L"");
    read->m_nIndex = 1;
    // The input is placed in the measurement's list before ReadSetup. Reading the PB200 type and
    // port from the setup reserves COM3, and deleting the input releases it.
    m->m_Inputs.push_back(read);
    CXMLSetup xml;
    xml.OpenText(L"<Input\r\nInputType = \"PB200#36\"\r\nCOMPort = \"COM3:#36\"\r\n/>\r\n</Input>\r\n");
    ASSERT_TRUE(read->ReadSetup(xml));
    EXPECT_EQ(L"PB200", std::wstring(Coms.GetPrefix(3)));
    m->m_Inputs.pop_back();
    delete read;
    EXPECT_NE(L"PB200", std::wstring(Coms.GetPrefix(3)));
}

}  // namespace
