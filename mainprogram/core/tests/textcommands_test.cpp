// The text command line through the test suite's client: the reply messages, station and
// recording, show and measure of sensors, tags and settings, set and cal, and the report lines
// of recording that reach the user without holding up other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <vector>

#include "base/services/dctag.h"
#include "base/services/report.h"
#include "base/tests/fake_remote.h"
#include "base/values/value.h"
#include "cellular/gprsmgr.h"
#include "bxptest.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "mainprogram/core/textcommands.h"
#include "mainprogram/core/textformat.h"
#include "ports/coms.h"
#include "setup/propertypaths.h"
#include "setup/sensordata.h"
#include "setup/station.h"
#include "testsupport/vclockrun.h"

using namespace bxptest;

namespace {

// A tag of n real values 10, 20, 30, ...; SetTag calls are recorded.
class ValuesTag : public TDCTag {
public:
    // Listed whole, unlisted before its own part goes: the server's threads read it.
    ValuesTag(const wchar_t* name, int n) : m_n(n) { SetName(name); }
    ~ValuesTag() override { Unlist(); }
    int GetNumValues() override { return m_n; }
    int GetAlarm() override { return 0; }
    void SetAlarm(int) override {}
    bool GetTag(int index, int& type, TValue& value, int& quality) override {
        if (index < 0 || index >= m_n) return false;
        type = 8;
        value = Value(index);
        quality = 0;
        return true;
    }
    bool SetTag(int index, int type, TValue value, int) override {
        sets.push_back({index, type, CString(value.AsCString())});
        return index < m_n;
    }
    bool StartTag() override { return true; }
    bool StopTag() override { return true; }
    bool EvalTag() override { return true; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }
    static double Value(int index) { return 10.0 * (index + 1); }

    struct Set {
        int index, type;
        CString value;
        bool operator==(const Set&) const = default;
    };
    std::vector<Set> sets;

private:
    int m_n;
};

// A Python text literal.
std::string Py(const CString& text) {
    std::string out = "'";
    for (char c : text.ToAnsi()) {
        if (c == '\\' || c == '\'')
            out += std::string("\\") + c;
        else if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out + "'";
}

// Python: sends a command and gives the first message's texts; the rest of a reply, acknowledging
// each message.
const char* const kPyReply = R"(
def start(index, argument):
    c.send([(OpSpecialCmd, struct.pack('<i', index) + text(argument) + text('ann'))])
    return [b.rstrip(b'\0').decode() for op, b in c.recv() if op == OpSpecialData]
def rest():
    texts = []
    while True:
        c.send([(Ack, b'')])
        r = c.recv()
        texts += [b.rstrip(b'\0').decode() for op, b in r if op == OpSpecialData]
        if any(op == OpSpecialDataEnd for op, b in r):
            return texts
)";

class TextCommands : public ServerTest {
protected:
    void TearDown() override {
        ServerTest::TearDown();
        testsupport::OnThread([] {
            Engine.Stop(false);
            return 0;
        });
        for (TMeasurement* m : Measurements) delete m;
        Measurements.clear();
    }
    // A measurement of the type at the end of the list; its first input reads value with quality.
    TInput& AddMeasurement(const wchar_t* type, double value, const wchar_t* units) {
        auto* m = type ? new TMeasurement(type) : new TMeasurement();
        m->m_nIndex = static_cast<int>(Measurements.size());
        Measurements.push_back(m);
        TInput& input = *m->m_Inputs[0];
        CSensorData reading;
        reading.m_Value = value;
        reading.m_Quality = 0;
        reading.m_Units = units;
        input.SetData(reading);
        return input;
    }
};

}  // namespace

TEST(FormatPair, PadsTheNameToTheWidth) {
    struct Case {
        const wchar_t* name;
        int width;
        const wchar_t* expected;
    } cases[] = {
        {L"File", 8, L"File    Version\r\n"},
        {L"Exactly8", 8, L"Exactly8Version\r\n"},
        {L"LongerName", 8, L"LongerName Version\r\n"},
        {L"", 3, L"   Version\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatPair(c.name, L"Version", c.width), CString(c.expected)) << c.name;
}

TEST(SplitNameAndValue, QuotedNamesAndValues) {
    struct Case {
        const wchar_t* argument;
        bool ok;
        const wchar_t* name;
        const wchar_t* value;
    } cases[] = {
        {L"T1 5", true, L"T1", L"5"},
        {L"T1    5.0", true, L"T1", L"5.0"},
        {L"\"My Tag\" 7", true, L"My Tag", L"7"},
        {L"\"My Tag\"x7", true, L"My Tag", L""},  // the value only after a space
        {L"\"Open", false, L"", L""},
        {L"T1", true, L"T1", L""},
        {L" 5", true, L" 5", L""},  // a leading space: all of it is the name
        {L"", false, L"", L""},
    };
    for (const Case& c : cases) {
        CString name, value;
        EXPECT_EQ(SplitNameAndValue(c.argument, name, value), c.ok) << c.argument;
        EXPECT_EQ(name, CString(c.name)) << c.argument;
        EXPECT_EQ(value, CString(c.value)) << c.argument;
    }
}

TEST_F(TextCommands, UnknownIndexesStationNameAndAbout) {
    FakeRemoteService remote;
    ASSERT_TRUE(remote.Start());
    Station.SetStationName(L"Riverside");
    // 12 and a negative index: one message with the text and the end.
    Client(R"(
for index in (12, -1):
    c.send([(OpSpecialCmd, struct.pack('<i', index) + text('') + text('ann'))])
    assert c.recv() == [(OpSpecialData, b'Unsupported command\r\n\0'), (OpSpecialDataEnd, b'')], index
# sms goes to the cellular manager, which has no device here.
assert c.special(11, 'help', 'ann') == ['No SMS/GPRS services are currently enabled\r\n']
assert c.special(0, 'Bad*Name', 'ann') == ['Invalid station name\r\nThe station is named Riverside\r\n']
assert c.special(0, '', 'ann') == ['The station is named Riverside\r\n']
# get is served by the log listing.
assert c.special(7, '/F NOSUCH.LOG', 'ann') == ['Log file does not exist\r\n']
)");
    EXPECT_TRUE(remote.Fields(125).empty());
    ClientWhileTimeRuns("assert c.special(0, 'Upper Falls', 'ann') == ['The station is named Upper Falls\\r\\n']");
    EXPECT_EQ(Station.GetStationName(), CString(L"Upper Falls"));
    EXPECT_TRUE(lines.Has(L"Remote user ann changed station name from Riverside to Upper Falls"));
    // The remote communications program is told, with an empty text (recorded once answered).
    ASSERT_TRUE(remote.WaitForOpcode(125, 1, 30000));
    ASSERT_EQ(remote.Fields(125).size(), 1u);
    EXPECT_EQ(remote.Fields(125)[0].data, std::vector<uint8_t>({0}));
    EXPECT_FALSE(lines.Contains(L"Unable to inform Remote"));

    TStringArray paths{L"\\Flash Disk\\Zavo.exe"}, versions{L"3.1.0"};
    Station.SetModuleInfo(paths, versions);
    Client("assert c.special(3, '', 'ann') == [" +
           Py(FormatPair(L"File", L"Version", 30) + FormatPair(L"===================", L"==============", 30) +
              FormatPair(paths[0], versions[0], 30)) +
           "]");
}

TEST_F(TextCommands, SmsReachesTheEnabledCellularDevice) {
    if (!Coms.IsPort(6)) {
        ASSERT_TRUE(Coms.AddPort(6, L"", nullptr, nullptr));
    }
    GPRSMgr.OnAppInit();
    GPRSMgr.InitSetup();
    ASSERT_EQ(GPRSMgr.Register(6), SET);
    GPRSMgr.LockRead();
    TGPRS* device = GPRSMgr.FindDevice(6);
    GPRSMgr.UnlockRead();
    ASSERT_NE(device, nullptr);
    device->Enabled = true;
    CString help;
    ASSERT_TRUE(device->SMSCommand(L"HELP", L"test", help, true));
    ASSERT_EQ(help.Left(18), L"STAP [url[:port]]\t");
    Client("assert c.special(11, 'help', 'ann') == [" + Py(help) + "]");
    Client("assert c.special(11, 'setcp', 'ann') == [" + Py(L"ConnectPort is " + CString(device->ConnectPort.AsCString()) + L"\r\n") + "]");
    GPRSMgr.InitSetup();
    GPRSMgr.OnAppExit();
}

TEST_F(TextCommands, RecordingOnStartsAndOtherWordsOnlyReport) {
    Client(kPyReply);
    Client(R"(
texts = c.special(1, 'On', 'ann')
assert texts == ['Starting recording\r\n', 'Recording started\r\n', 'Recording is ON\r\n'], texts
assert c.special(1, 'yes', 'ann') == ['Recording is ON\r\n']
)");
    EXPECT_TRUE(Engine.IsRunning());
    // Stopping waits half a second of station time.
    Client("assert start(1, ' off') == ['Stopping recording\\r\\n']");
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    Client(R"(
texts = rest()
assert texts == ['Recording stopped\r\n', 'Recording is OFF\r\n'], texts
assert c.special(1, '', 'ann') == ['Recording is OFF\r\n']
)");
    EXPECT_FALSE(Engine.IsRunning());

    // shutdown answers first, then shuts down; a reboot only for "/REBOOT" as typed.
    static std::atomic<int> shutdowns{0}, reboots{0};
    CommandShutdownAction = [](bool reboot) {
        reboots += reboot ? 1 : 0;
        ++shutdowns;
    };
    Client("assert c.special(2, '/REBOOT', 'ann') == ['The main application has been shutdown.\\r\\n']");
    Client("assert c.special(2, '/reboot', 'ann') == ['The main application has been shutdown.\\r\\n']");
    // The answer goes before the shut-down; the connection's next answer comes after it.
    Client("assert c.request([(CheckWatchDog, b'')]) == [(Ack, b'')]");
    EXPECT_EQ(shutdowns, 2);
    EXPECT_EQ(reboots, 1);
    // Logged after the answer.
    EXPECT_TRUE(lines.WaitFor(L"Shutdown command execute by Remote user ann"));
}

TEST_F(TextCommands, ShowAndMeasureSensorsAndTags) {
    TInput& input = AddMeasurement(nullptr, 12.5, L"ft");
    ValuesTag t1(L"T1", 1), t12(L"T12", 1), t3(L"T3", 3), t5(L"T5", 5);
    Settings settings(L"TST");
    const CString label = input.GetQualifiedMoniker() + L": " + input.GetIOConfig();
    const CString value = TValue(12.5).AsCString(), q = input.GetData().GetQualStr();
    auto tagValue = [](int index) { return CString(TValue(ValuesTag::Value(index)).AsCString()); };
    auto tagLine = [&](const CString& indent, const wchar_t* name, int index) {
        return indent + AlignValue(name, tagValue(index), 20) + L" G OK\r\n";
    };
    const CString sensorLine = AlignValue(label, value, 20) + L" " + q + L" ft\r\n";

    // No argument: every sensor and tag, sections headed and indented, no settings.
    Client("texts = c.special(5, '', 'ann')\n"
           "assert texts[0] == " + Py(L"SENSOR\r\n   " + sensorLine) + ", texts\n"
           "assert texts[1].startswith('TAG\\r\\n   '), texts\n"
           "assert len([t for t in texts if ' T' in t]) == 1 + 1 + 1 + 5, texts\n"
           "assert not any('SETUP' in t or 'North' in t for t in texts), texts\n"
           "assert " + Py(tagLine(L"   ", L"T5:4", 3)) + " in [t.replace('TAG\\r\\n', '') for t in texts]\n");
    // /CSV: no header, no indent.
    Client("texts = c.special(5, '/CSV', 'ann')\n"
           "assert texts[0] == " + Py(label + L"," + value + L"," + q + L",ft\r\n") + ", texts\n"
           "assert " + Py(L"T3," + tagValue(0) + L",G,OK\r\n") + " in texts, texts\n"
           "assert len([t for t in texts if t.startswith('T')]) == 1 + 1 + 1 + 5, texts\n"
           "assert not any(t.startswith(' ') for t in texts), texts\n");
    // Names: only T1 (not T12), in any case; T5:2-3 two lines of the five; the input by moniker.
    Client("assert c.special(5, 't1', 'ann') == [" + Py(L"TAG\r\n" + tagLine(L"   ", L"T1", 0)) + "]\n"
           "assert c.special(5, 'T5:2-3 /TAG', 'ann') == [" + Py(tagLine(L"", L"T5:2", 1)) + ", " +
           Py(tagLine(L"", L"T5:3", 2)) + "]\n"
           "assert c.special(5, " + Py(input.GetQualifiedMoniker() + L" /SENSOR") + ", 'ann') == [" +
           Py(sensorLine) + "]\n");
    // measure reads index 2 of a tag of three values; show reads index 0.
    Client("assert c.special(6, 'T3', 'ann') == [" + Py(L"TAG\r\n" + tagLine(L"   ", L"T3", 2)) + "]\n"
           "assert c.special(5, 'T3 /TAG', 'ann') == [" + Py(tagLine(L"", L"T3", 0)) + "]\n");
}

TEST_F(TextCommands, ShowSettingsMasksPasswordsAndStopsAtALockedSection) {
    Settings settings(L"TST"), locked(L"LCK");
    // Passwords: eight asterisks for a set one, nothing for an unset one.
    Client("assert c.special(5, 'TST1 TST1.PASSWORD /SETUP', 'ann') == [" +
           Py(FormatPair(L"Name", L"North", 20) + FormatPair(L"Password", L"********", 20) +
              FormatPair(L"OldPassword", L"", 20)) +
           ", " + Py(FormatPair(L"Password", L"********", 20)) + "]\n");
    // A locked section ends the reply, after the lines before it, with the pending header.
    Client("c.send([(OpSpecialCmd, struct.pack('<i', 5) + text('TST1 LCK1') + text('ann'))])\n"
           "r = c.recv()\n"
           "assert r[0][0] == OpSpecialData and r[0][1].startswith(b'SETUP\\r\\n   Name '), r\n"
           "assert len(r) == 1, r\n"
           "c.send([(Ack, b'')])\n"
           "assert c.recv() == [(OpSpecialData, b'   Setup locked, try again later\\r\\n\\0'), (OpSpecialDataEnd, b'')]\n"
           "assert c.special(5, 'LCK1 /SETUP', 'ann') == ['Setup locked, try again later\\r\\n']\n");
}

TEST_F(TextCommands, SetTagsAndSettings) {
    ValuesTag t1(L"T1", 3), spaced(L"My Tag", 1);
    Settings settings(L"TST");
    Client(R"(
for arg in ('T1 5', 'T1 5.0', 'T1 "abc"', '"My Tag" 7', 'T1:2 4', 'T1 ', 'TST1.Name "South"'):
    assert c.special(8, arg, 'ann') == [], arg
assert c.special(8, 'T1:9 1', 'ann') == ['Could not set tag value\r\n']
assert c.special(8, '', 'ann') == ['Tag name and value expected\r\n']
assert c.special(8, 'NOPE1.X 3', 'ann') == ['Property not found\r\n']
assert c.special(8, 'TST1.Password "n3w pass"', 'ann') == []
)");
    const std::vector<ValuesTag::Set> expected = {
        {0, 3, TValue(5).AsCString()}, {0, 8, TValue(5.0).AsCString()}, {0, 9, L"abc"},
        {1, 3, TValue(4).AsCString()}, {0, 3, TValue(0).AsCString()},  {8, 3, TValue(1).AsCString()},
    };
    EXPECT_EQ(t1.sets, expected);
    ASSERT_EQ(spaced.sets.size(), 1u);
    EXPECT_EQ(spaced.sets[0], (ValuesTag::Set{0, 3, TValue(7).AsCString()}));
    EXPECT_EQ(settings.name, CString(L"South"));
    EXPECT_EQ(settings.password, CString(L"n3w pass"));
    // Each set is logged after its answer.
    EXPECT_TRUE(lines.WaitFor(L"Remote user ann set T1 to 5.0"));
    EXPECT_TRUE(lines.WaitFor(L"Remote user ann set TST1.Name to \"South\""));
    // The password never reaches the log.
    EXPECT_TRUE(lines.WaitFor(L"Remote user ann set TST1.Password to ********"));
    EXPECT_FALSE(lines.Contains(L"n3w pass"));
}

TEST_F(TextCommands, CalFindsTheSensorAndRefusesDiffResistance) {
    TInput& rt = AddMeasurement(L"DiffResistance", 1.0, L"ohm");
    Client("assert c.special(9, " + Py(rt.GetQualifiedMoniker() + L" 5") +
           ", 'ann') == ['Cal not supported on this sensor\\r\\n']\n"
           "assert c.special(9, 'M9.I9 5', 'ann') == ['Sensor not found\\r\\n']\n"
           "assert c.special(9, '', 'ann') == ['Sensor name and value expected\\r\\n']\n");
    EXPECT_EQ(rt.m_dOffset, 0.0);

    // A constant of 2 calibrated to 5: slope 1, offset 3, and the reading becomes 5.
    TInput& constant = AddMeasurement(nullptr, 0.0, L"");
    constant.SetType(eInputConstant);
    constant.m_ConstValue = 2.0;
    ClientWhileTimeRuns("assert c.special(9, " + Py(constant.GetQualifiedMoniker().MakeLower() + L" 5") +
                        ", 'ann') == []\n");
    EXPECT_EQ(constant.m_dSlope, 1.0);
    EXPECT_DOUBLE_EQ(constant.m_dOffset, 3.0);
    EXPECT_DOUBLE_EQ(constant.GetData().m_Value.AsDouble(), 5.0);
    EXPECT_TRUE(lines.Has(CString(L"Remote user ann calibrated ") + constant.GetQualifiedMoniker().MakeLower() + L" to 5"));
}

// A text longer than one message holds goes in acknowledged pieces.
TEST_F(TextCommands, LongTextsInSeveralMessages) {
    Station.SetStatusHook([] { return CString(L'x', 150000) + L"end\r\n"; });
    Client(R"(
texts = c.special(4, '', 'ann')
assert len(texts) == 3 and ''.join(texts) == 'x' * 150000 + 'end\r\n', [len(t) for t in texts]
)");
    Station.SetStatusHook(nullptr);
}

// While the peer sits on a report line of "recording on", another thread's log call returns at
// once (its line waits in the command's queue) and the line reaches the peer once it answers.
TEST_F(TextCommands, ReportLinesOfOtherThreadsNeverWaitForThePeer) {
    Client(kPyReply);
    Client("assert start(1, 'on') == ['Starting recording\\r\\n']");
    // The peer has not acknowledged; the clock stands still, so nothing times out.
    auto other = std::async(std::launch::async, [] {
        Report.Status(L"Line of another thread");
        Report.Warning(L"Second line of another thread");
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Client(R"(
texts = rest()
assert texts[-1] == 'Recording is ON\r\n', texts
other = [t for t in texts if 'another thread' in t]
assert other == ['Line of another thread\r\n', 'Second line of another thread\r\n'], texts
assert 'Recording started\r\n' in texts, texts
)");
    // Past the queue's bound, lines of other threads are dropped and counted.
    Client("assert start(1, 'off') == ['Stopping recording\\r\\n']");
    const int extra = 40;
    auto flood = std::async(std::launch::async, [] {
        for (int i = 0; i < static_cast<int>(TCommandReportSink::kMaxQueued) + extra; ++i)
            Report.Status(L"Flood %d", i);
    });
    ASSERT_EQ(flood.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    Client(R"(
texts = rest()
flood = [t for t in texts if t.startswith('Flood')]
assert flood == ['Flood %d\r\n' % i for i in range(len(flood))], flood[:5]
assert '%d report lines were dropped\r\n' % (256 + 40 - len(flood)) in texts, texts[-3:]
assert len(flood) >= 256, len(flood)
assert texts[-1] == 'Recording is OFF\r\n', texts[-3:]
)");
}
