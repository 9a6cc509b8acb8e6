// Measurements against simulated sensors: service requests, send-data commands in pieces,
// concurrent measurements sharing the bus, the CRC forms and continuous measurements.
#include "sdi_helpers.h"

namespace {

constexpr sim::Nanos kMs = sim::kMs;

class SdiMeasure : public SdiTest {};

TEST_F(SdiMeasure, ServiceRequestEndsTheWaitThenSendDataInPieces) {
    sim::SdiSensor s = Sensor('0');
    // 45 characters of values: aD0! holds three (35 at most), aD1! the other two.
    s.values = {"+1234.567", "-2345.678", "+3456.789", "-4567.891", "+5678.912"};
    s.seconds = 1;
    s.readyAfter = 400 * kMs;
    bus.Add(s);
    InitializeSDI(L"COM5:");

    const Collected c = OnThread([] { return Collect(L"0M!"); });
    ASSERT_EQ(c.err, SDI_NONE);
    EXPECT_EQ(c.values, (std::vector<double>{1234.567, -2345.678, 3456.789, -4567.891, 5678.912}));
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"0M!", "0D0!", "0D1!"}));

    const auto replies = bus.Replies();
    ASSERT_EQ(replies.size(), 4u);
    EXPECT_EQ(replies[0].text, "00015\r\n");
    EXPECT_TRUE(replies[1].serviceRequest);
    EXPECT_EQ(replies[1].text, "0\r\n");
    EXPECT_EQ(replies[2].text, "0+1234.567-2345.678+3456.789\r\n");
    EXPECT_EQ(replies[3].text, "0-4567.891+5678.912\r\n");
    // The send-data command follows the service request, well before the announced second.
    const auto cmds = bus.Commands();
    EXPECT_GT(cmds[1].start, replies[1].start);
    EXPECT_LT(cmds[1].start - replies[0].start, 600 * kMs);
    EXPECT_EQ(bus.State('0').completed, 1u);
    EXPECT_EQ(bus.State('0').aborted, 0u);
}

TEST_F(SdiMeasure, ConcurrentMeasurementLeavesTheBusToOthers) {
    sim::SdiSensor s0 = Sensor('0');
    s0.values = {"+1.5", "+2.5", "-3.5"};
    s0.seconds = 2;
    bus.Add(s0);
    sim::SdiSensor s1 = Sensor('1');
    s1.values = {"+11", "+12"};
    s1.seconds = 1;
    s1.readyAfter = 300 * kMs;
    bus.Add(s1);
    InitializeSDI(L"COM5:");

    Collected first, other, second;
    HANDLE a = StartThread([&] { first = Collect(L"0C!"); });
    // Once sensor 0 has answered its aC!, the others start.
    RunUntil([&] { return bus.Replies().size() >= 1; });
    HANDLE b = StartThread([&] { other = Collect(L"1M!"); });
    HANDLE c = StartThread([&] { second = Collect(L"0C!"); });
    RunUntil([&] { return Ended(a) && Ended(b) && Ended(c); });
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);

    EXPECT_EQ(first.err, SDI_NONE);
    EXPECT_EQ(first.values, (std::vector<double>{1.5, 2.5, -3.5}));
    EXPECT_EQ(other.err, SDI_NONE);
    EXPECT_EQ(other.values, (std::vector<double>{11, 12}));
    EXPECT_EQ(second.err, SDI_NONE);
    EXPECT_EQ(second.values, first.values);
    // Sensor 1 measured while sensor 0 did; the second aC! to sensor 0 waited for the first.
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"0C!", "1M!", "1D0!", "0D0!", "0C!", "0D0!"}));
    EXPECT_EQ(bus.Replies()[0].text, "000203\r\n");
    EXPECT_EQ(bus.State('0').completed, 2u);
    EXPECT_EQ(bus.State('0').aborted, 0u);
    EXPECT_EQ(bus.State('1').aborted, 0u);
}

TEST_F(SdiMeasure, TwoThreadsShareTheBusWithoutInterleaving) {
    for (char a : {'0', '1'}) {
        sim::SdiSensor s = Sensor(a);
        s.values = {a == '0' ? "+1" : "+2", "+3.25"};
        s.seconds = 1;
        s.readyAfter = 200 * kMs;
        bus.Add(s);
    }
    InitializeSDI(L"COM5:");
    constexpr int kRounds = 3;
    std::vector<Collected> got[2];
    HANDLE t[2];
    for (int i = 0; i < 2; ++i) {
        t[i] = StartThread([&, i] {
            for (int r = 0; r < kRounds; ++r) got[i].push_back(Collect(i == 0 ? L"0M!" : L"1M!"));
        });
    }
    RunUntil([&] { return Ended(t[0]) && Ended(t[1]); });
    CloseHandle(t[0]);
    CloseHandle(t[1]);

    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(got[i].size(), size_t(kRounds));
        for (const Collected& c : got[i]) {
            EXPECT_EQ(c.err, SDI_NONE);
            EXPECT_EQ(c.values, (std::vector<double>{i == 0 ? 1.0 : 2.0, 3.25}));
        }
    }
    // Every measurement's commands come together: aM!, then its aD0! before anything else.
    const auto cmds = bus.Commands();
    ASSERT_EQ(cmds.size(), size_t(4 * kRounds));
    for (size_t i = 0; i < cmds.size(); i += 2) {
        EXPECT_TRUE(cmds[i].complete && !cmds[i].garbled) << cmds[i].text;
        ASSERT_EQ(cmds[i].text.substr(1), "M!") << i;
        EXPECT_EQ(cmds[i + 1].text, std::string(1, cmds[i].text[0]) + "D0!") << i;
        // Nothing of another command arrives while one is on the line.
        if (i > 0) {
            EXPECT_GT(cmds[i].start, cmds[i - 1].end);
        }
    }
    EXPECT_EQ(bus.State('0').aborted + bus.State('1').aborted, 0u);
}

TEST_F(SdiMeasure, CrcFormsAreCheckedAndStripped) {
    sim::SdiSensor s = Sensor('0');
    s.values = {"+1.23", "+4.5", "-0.001"};
    s.seconds = 0;
    s.continuous[0] = {"+7.5", "-1"};
    bus.Add(s);
    InitializeSDI(L"COM5:");

    struct Row {
        const wchar_t* command;
        std::vector<double> values;
        const char* dataCommand;  // the send-data command that follows, if any
    } rows[] = {
        {L"0MC!", {1.23, 4.5, -0.001}, "0D0!"},
        {L"0CC!", {1.23, 4.5, -0.001}, "0D0!"},
        {L"0RC0!", {7.5, -1}, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(r.command)));
        bus.ClearRecords();
        const Collected c = OnThread([&] { return Collect(r.command); });
        EXPECT_EQ(c.err, SDI_NONE);
        EXPECT_EQ(c.values, r.values);
        const auto replies = bus.Replies();
        ASSERT_FALSE(replies.empty());
        // The data went with their CRC: three characters from 0x40 up before CR LF.
        const std::string& data = replies.back().text;
        ASSERT_GE(data.size(), 6u);
        const std::string body = data.substr(0, data.size() - 5);
        EXPECT_EQ(data.substr(data.size() - 5, 3), sim::SdiCrcText(sim::SdiCrc16(body)));
        if (r.dataCommand) {
            EXPECT_EQ(CommandTexts().back(), r.dataCommand);
        }
    }

    // A wrong CRC sends the send-data command again; always wrong, it is bad data.
    bus.Update('0', [](sim::SdiSensor& x) {
        x.garble = sim::SdiGarble::Crc;
        x.garbleCount = 1;
    });
    bus.ClearRecords();
    testsupport::ReportLines debug(REPORT_DEBUG);
    Collected c = OnThread([] { return Collect(L"0MC!"); });
    EXPECT_EQ(c.err, SDI_NONE);
    EXPECT_EQ(c.values, (std::vector<double>{1.23, 4.5, -0.001}));
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"0MC!", "0D0!", "0D0!"}));
    EXPECT_TRUE(debug.Has(L"SDI error: CRC mismatch."));

    bus.Update('0', [](sim::SdiSensor& x) { x.garbleCount = -1; });
    c = OnThread([] { return Collect(L"0RC0!"); });
    EXPECT_EQ(c.err, SDI_BAD_DATA);
    // Without the CRC form the same sensor's answers are not checked.
    bus.Update('0', [](sim::SdiSensor& x) { x.garble = sim::SdiGarble::None; });
    c = OnThread([] { return Collect(L"0R0!"); });
    EXPECT_EQ(c.err, SDI_NONE);
    EXPECT_EQ(c.values, (std::vector<double>{7.5, -1}));
}

TEST_F(SdiMeasure, VerificationAndMeasurementsWithoutValues) {
    sim::SdiSensor s = Sensor('0');
    s.verification = {"+0", "+2"};
    s.values = {};
    bus.Add(s);
    InitializeSDI(L"COM5:");

    Collected c = OnThread([] { return Collect(L"0V!"); });
    EXPECT_EQ(c.err, SDI_NONE);
    EXPECT_EQ(c.values, (std::vector<double>{0, 2}));
    // "a0010": nothing to fetch and nothing to wait for.
    bus.ClearRecords();
    c = OnThread([] { return Collect(L"0M!"); });
    EXPECT_EQ(c.err, SDI_NONE);
    EXPECT_TRUE(c.values.empty());
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"0M!"}));
}

TEST_F(SdiMeasure, ReleasedBusDuringAMeasurement) {
    sim::SdiSensor s0 = Sensor('0');
    s0.values = {"+5"};
    s0.seconds = 1;
    s0.readyAfter = 900 * kMs;
    s0.breakAborts = false;  // the other command's break must not end the measurement
    bus.Add(s0);
    bus.Add(Sensor('1'));
    InitializeSDI(L"COM5:");

    Collected first;
    Sent ack;
    HANDLE a = StartThread([&] { first = Collect(L"0M!", 99, 999001, 1); });
    RunUntil([&] { return bus.Replies().size() >= 1; });
    HANDLE b = StartThread([&] { ack = Send(L"1!"); });
    RunUntil([&] { return Ended(a) && Ended(b); });
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(ack.err, SDI_NONE);
    EXPECT_EQ(ack.response, L"1");
    // The bus was free meanwhile; the service request was not waited for, the full second was.
    EXPECT_EQ(first.err, SDI_NONE);
    EXPECT_EQ(first.values, (std::vector<double>{5}));
    EXPECT_EQ(CommandTexts(), (std::vector<std::string>{"0M!", "1!", "0D0!"}));
    const auto cmds = bus.Commands();
    EXPECT_GE(cmds[2].start - bus.Replies()[0].start, 1000 * kMs);
}

}  // namespace
