// The bus master's errors against misbehaving simulated sensors: wrong sensor, long waits,
// silence, aborts, garbled answers, bad values and bad commands.
#include "sdi_helpers.h"

#include "platform/kernel/clock.h"

namespace {

constexpr sim::Nanos kMs = sim::kMs;

class SdiErrors : public SdiTest {};

TEST_F(SdiErrors, WrongSensorAnswersAfterThreeAttempts) {
    sim::SdiSensor s = Sensor('0');
    s.answerAs = '1';
    bus.Add(s);
    InitializeSDI(L"COM5:");
    const Collected c = OnThread([] { return Collect(L"0M!"); });
    EXPECT_EQ(c.err, SDI_WRONG_SENSOR);
    EXPECT_STREQ(szSDIError[c.err], L"Data from wrong sensor");
    // Each attempt got an answer at its first try.
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>(3, "0M!")));
    // So does a continuous measurement.
    bus.ClearRecords();
    const Collected r = OnThread([] { return Collect(L"0R0!"); });
    EXPECT_EQ(r.err, SDI_WRONG_SENSOR);
}

TEST_F(SdiErrors, WaitLongerThanTheCallerAllows) {
    sim::SdiSensor s = Sensor('0');
    s.seconds = 120;
    bus.Add(s);
    InitializeSDI(L"COM5:");
    const DWORD before = GetTickCount();
    const Collected c = OnThread([] { return Collect(L"0M!", 99, 60000); });
    EXPECT_EQ(c.err, SDI_TIMEOUT);
    EXPECT_STREQ(szSDIError[c.err], L"Timed-out waiting for data");
    // No waiting, and the bus is free again.
    EXPECT_LT(GetTickCount() - before, 1000u);
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"0M!"}));
    EXPECT_EQ(OnThread([] { return Send(L"0!"); }).err, SDI_NONE);
}

TEST_F(SdiErrors, SilentSensorFailsAfterThreeBursts) {
    sim::SdiSensor s = Sensor('0');
    s.silent = true;
    bus.Add(s);
    InitializeSDI(L"COM5:");
    const Sent r = OnThread([] { return Send(L"0I!"); });
    EXPECT_EQ(r.err, SDI_NO_RESPONSE);
    EXPECT_STREQ(szSDIError[r.err], L"No response from sensor");
    // Three bursts, each beginning with a break, each with at least three tries.
    const auto cmds = bus.Commands();
    EXPECT_EQ(bus.Breaks().size(), 3u);
    int bursts = 0, inBurst = 0;
    for (const auto& c : cmds) {
        EXPECT_EQ(c.text, "0I!");
        if (c.breakLength > 0) {
            if (bursts) {
                EXPECT_GE(inBurst, 3);
            }
            ++bursts;
            inBurst = 0;
        }
        ++inBurst;
    }
    EXPECT_EQ(bursts, 3);
    EXPECT_GE(inBurst, 3);
    std::printf("silent sensor: %zu sends in 3 bursts, %.1f ms on the line\n", cmds.size(),
                double(cmds.back().end - cmds.front().start) / kMs);
}

TEST_F(SdiErrors, AbortEndsWaitsUntilCleared) {
    sim::SdiSensor s = Sensor('0');
    s.seconds = 10;
    bus.Add(s);
    InitializeSDI(L"COM5:");

    // Set: every call fails at once, nothing goes on the line.
    SDIAbort();
    EXPECT_EQ(OnThread([] { return Collect(L"0M!"); }).err, SDI_ABORTED);
    EXPECT_EQ(OnThread([] { return Send(L"0!"); }).err, SDI_ABORTED);
    EXPECT_TRUE(bus.Commands().empty());
    ClearSDIAbort();

    // During a measurement's wait, held or released bus: the call ends within a wait slice and
    // the bus is usable afterwards.
    for (int release : {0, 1}) {
        SCOPED_TRACE(release);
        bus.ClearRecords();
        Collected c;
        HANDLE t = StartThread([&] { c = Collect(L"0M!", 99, 999001, release); });
        RunUntil([&] { return !bus.Replies().empty(); });
        ASSERT_TRUE(VirtualClock::RunFor(300));
        const DWORD at = GetTickCount();
        SDIAbort();
        RunUntil([&] { return Ended(t); });
        CloseHandle(t);
        EXPECT_LE(GetTickCount() - at, 60u);
        EXPECT_EQ(c.err, SDI_ABORTED);
        EXPECT_STREQ(szSDIError[c.err], L"Aborted");
        ClearSDIAbort();
        EXPECT_EQ(OnThread([] { return Send(L"0!"); }).response, L"0");
    }
}

TEST_F(SdiErrors, SensorAbortedMeasurement) {
    sim::SdiSensor s = Sensor('0');
    // Late data: the announced second passes, the recorder's break ends the measurement and the
    // sensor has nothing to send.
    s.seconds = 1;
    s.readyAfter = 3000 * kMs;
    bus.Add(s);
    InitializeSDI(L"COM5:");
    const Collected c = OnThread([] { return Collect(L"0M!"); });
    EXPECT_EQ(c.err, SDI_SENSOR_ABORTED);
    EXPECT_STREQ(szSDIError[c.err], L"Sensor aborted");
    EXPECT_EQ(bus.State('0').aborted, 1u);
    EXPECT_EQ(bus.Replies().back().text, "0\r\n");
    // A continuous measurement the sensor does not have: the address alone.
    EXPECT_EQ(OnThread([] { return Collect(L"0R5!"); }).err, SDI_SENSOR_ABORTED);
}

TEST_F(SdiErrors, GarbledAnswersAreRetriedThenBadData) {
    bus.Add(Sensor('0'));
    InitializeSDI(L"COM5:");
    struct Row {
        sim::SdiGarble garble;
        const wchar_t* debugLine;
    } rows[] = {
        {sim::SdiGarble::Parity, L"SDI error: parity error. Contents to this point (14 chars):"},
        {sim::SdiGarble::Truncate, L"SDI LineDeadTimer expired (partial response)."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.garble));
        testsupport::ReportLines debug(REPORT_DEBUG);
        // Once: the same burst's next try gets a good answer.
        bus.Update('0', [&](sim::SdiSensor& x) {
            x.garble = r.garble;
            x.garbleCount = 1;
        });
        bus.ClearRecords();
        Sent s = OnThread([] { return Send(L"0I!"); });
        EXPECT_EQ(s.err, SDI_NONE);
        EXPECT_EQ(s.response, L"014SIMULATRSDI12S100SN000001");
        EXPECT_EQ(bus.Commands().size(), 2u);
        EXPECT_TRUE(debug.Has(r.debugLine));
        EXPECT_TRUE(debug.Has(L"SDI flushing input."));
        // Always: bad data after every try of every burst.
        bus.Update('0', [](sim::SdiSensor& x) { x.garbleCount = -1; });
        s = OnThread([] { return Send(L"0I!"); });
        EXPECT_EQ(s.err, SDI_BAD_DATA);
        const Collected c = OnThread([] { return Collect(L"0M!"); });
        EXPECT_EQ(c.err, SDI_BAD_DATA);
    }
}

TEST_F(SdiErrors, SlowSensorMissesTheResponseWindow) {
    sim::SdiSensor s = Sensor('0');
    s.responseDelay = 60 * kMs;
    bus.Add(s);
    InitializeSDI(L"COM5:");
    // Its answer comes after the recorder has given up waiting: the command goes again (and an
    // answer late for one try may be taken for the next one's).
    const Sent late = OnThread([] { return Send(L"0!"); });
    EXPECT_GT(bus.Commands().size(), 1u);
    std::printf("answer 60 ms late: %ls after %zu sends\n", szSDIError[late.err], bus.Commands().size());
    // Within the window it is fine; so are gaps between its characters below the line-dead time.
    bus.ClearRecords();
    bus.Update('0', [](sim::SdiSensor& x) {
        x.responseDelay = 14 * kMs;
        x.charGap = 20 * kMs;
    });
    EXPECT_EQ(OnThread([] { return Send(L"0I!"); }).response, L"014SIMULATRSDI12S100SN000001");
    EXPECT_EQ(bus.Commands().size(), 1u);
    // Longer gaps break the response off.
    bus.Update('0', [](sim::SdiSensor& x) { x.charGap = 40 * kMs; });
    const Sent broken = OnThread([] { return Send(L"0I!"); });
    EXPECT_EQ(broken.err, SDI_BAD_DATA) << testing::PrintToString(broken.response);
}

TEST_F(SdiErrors, ValuesAndTheCallersArray) {
    bus.Add(Sensor('0'));
    InitializeSDI(L"COM5:");
    struct Row {
        std::vector<std::string> values;
        unsigned long capacity;
        SDIerror err;
        std::vector<double> expect;
    } rows[] = {
        {{"+1.23", "+4.5"}, 99, SDI_NONE, {1.23, 4.5}},
        {{"-0.5", "+12345678", "-1234.567"}, 99, SDI_NONE, {-0.5, 12345678, -1234.567}},
        {{"+1.", "-.25", "+007"}, 99, SDI_NONE, {1, -0.25, 7}},
        {{"+1", "+2", "+3"}, 2, SDI_BUFFER_TOO_SMALL, {}},
        {{"+1234567890"}, 99, SDI_BAD_DATA, {}},  // a sign and ten digits
        {{"+1.2.3", "+4"}, 99, SDI_BAD_DATA, {}},
        {{"+1.2.3"}, 99, SDI_NONE, {1.2}},  // one value announced: the rest is not looked at
        {{"1.5"}, 99, SDI_BAD_DATA, {}},  // no sign
        {{"+"}, 99, SDI_BAD_DATA, {}},
        {{"+1", "x"}, 99, SDI_BAD_DATA, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.values));
        bus.Update('0', [&](sim::SdiSensor& x) {
            x.values = r.values;
            x.seconds = 0;
        });
        const unsigned long cap = r.capacity;
        const Collected c = OnThread([cap] { return Collect(L"0M!", cap); });
        EXPECT_EQ(c.err, r.err);
        if (r.err == SDI_NONE) {
            EXPECT_EQ(c.values, r.expect);
        }
    }
    // Continuous measurements stop 75 characters into the response: a sensor that sends more
    // than the standard lets it has its last value dropped.
    std::vector<std::string> many(9, "+1234567");  // characters 1 to 72
    many.push_back("+12");                         // 73 to 75
    many.push_back("+1");                          // 76 and 77
    bus.Update('0', [&](sim::SdiSensor& x) { x.continuous[1] = many; });
    const Collected c = OnThread([] { return Collect(L"0R1!"); });
    EXPECT_EQ(c.err, SDI_NONE);
    ASSERT_EQ(c.values.size(), 10u);
    EXPECT_EQ(c.values.back(), 12);
}

TEST_F(SdiErrors, BadCommandsAndTheirKinds) {
    bus.Add(Sensor('0'));
    InitializeSDI(L"COM5:");
    // Only measurements give values; anything else is refused before it goes on the line.
    for (const wchar_t* cmd : {L"0M", L"0!", L"0I!", L"0A1!", L"?!", L"0D0!", L"0X!", L"", L"!"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(cmd)));
        EXPECT_EQ(OnThread([cmd] { return Collect(cmd); }).err, SDI_BAD_COMMAND);
    }
    EXPECT_TRUE(bus.Commands().empty());
    EXPECT_STREQ(szSDIError[SDI_BAD_COMMAND], L"Bad command");
}

TEST(SdiNotInitialised, CallsFailWithTheOpenError) {
    unsigned long n = 0;
    wchar_t buf[8];
    double v[4];
    unsigned char raw[8];
    EXPECT_EQ(SendCmd(L"0!", buf, 8, &n), SDI_OPEN_FAILED);
    EXPECT_EQ(CollectData(L"0M!", v, sizeof v, &n, 1000, 0), SDI_OPEN_FAILED);
    EXPECT_FALSE(ReadSDIBuffer(raw, 8));
    SDIAbort();
    ClearSDIAbort();
    EXPECT_STREQ(szSDIError[SDI_OPEN_FAILED], L"Failure opening SDI port");
    EXPECT_STREQ(szSDIError[SDI_NONE], L"None");
    EXPECT_STREQ(szSDIError[SDI_UNKNOWN_ERROR], L"Unknown error");
}

TEST(SdiNotInitialised, PortThatDoesNotOpen) {
    ASSERT_TRUE(VirtualClock::Select());
    InitializeSDI(L"COM7:");  // not in the port map
    InitializeSDI(L"COM5:");  // the first call made the bus master
    unsigned long n = 0;
    double v[4];
    EXPECT_EQ(CollectData(L"0M!", v, sizeof v, &n, 1000, 0), SDI_OPEN_FAILED);
    KeepTimeMovingAtExit();
}

}  // namespace
