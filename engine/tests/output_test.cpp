/*
 * Tests how TOutput names itself, what a new output holds, which logging intervals it offers, how
 * it reads and writes its XML element, how it joins log records, how it behaves when its locks are
 * held, and how it copies another output. The helpers Choices, Written and ReadElement wrap the
 * selection list and the XML setup calls. Every test builds its outputs on the fixture's Station,
 * with the virtual clock fixed at 10:00:00 so timestamps can be compared exactly. Loops that add
 * one output per case clear the name at the end of each case, because current-data tag names must
 * be unique.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "outputtest.h"
#include "engine/outputs/procstep.h"
#include "setup/selection.h"
#include "setup/xmlsetup.h"

using namespace outputtest;

namespace {

// Each test gets a fresh station and report capture; the fixed clock is why a new output's
// timestamp equals At(10, 0, 0) in NamesAndDefaults.
class Output : public ::testing::Test {
protected:
    void SetUp() override { enginetest::UseVirtualClockAt(At(10, 0, 0)); }
    // Captures report lines so tests can check for a debug or warning message with Has.
    ReportLines lines;
    Station station;
};

// The list is repopulated on each call, so every case in LoggingIntervalChoices sees choices built
// from the measurement interval it just set; a null selection info gives an empty array.
TStringArray Choices(TOutput& o) {
    o.PopulateLoggingIntervalList();
    TSelectionInfo* list = o.m_LoggingInterval.GetSelectionInfo();
    return list ? TStringArray(list->begin(), list->end()) : TStringArray();
}

// A fresh CXMLSetup per call means the text holds only this output's element, which the round-trip
// and absence checks compare as plain strings.
CString Written(TOutput& o) {
    CXMLSetup xml;
    o.WriteSetup(xml);
    return xml.GetOutput();
}

// Reads an output element as the measurement hands it over: its start tag already read.
void ReadElement(TOutput& o, const CString& text) {
    CXMLSetup xml;
    xml.OpenText(text);
    CXMLToken token;
    // Consumes the outer start tag; an ASSERT failure here returns from this helper only, not from
    // the calling test.
    xml.ReadNextToken(token);
    ASSERT_EQ(token.m_strText, CString(L"Output"));
    o.ReadSetup(xml);
    // AfterReadSetup is needed after ReadSetup: it is what clears an unknown RecordID in
    // SetPropertyAndRecords.
    o.AfterReadSetup();
}

}  // namespace

// The second output on measurement M1 has index 1 and moniker O2, so the moniker is the index plus
// one.
TEST_F(Output, NamesAndDefaults) {
    station.Add(L"Level");
    TOutput& o = station.Add(L"Stage");
    EXPECT_EQ(o.m_nIndex, 1);
    EXPECT_EQ(o.GetMoniker(), CString(L"O2"));
    EXPECT_EQ(o.GetQualifiedMoniker(), CString(L"M1.O2"));
    EXPECT_EQ(o.GetFullName(), CString(L"M1.O2: Stage"));
    EXPECT_EQ(o.GetTitle(), CString(L"M1.O2: Stage"));
    // The title gains a '*' after the moniker only while the measurement executes; the flag is
    // reset so later checks see the plain title.
    station.M().m_bExecuting = true;
    EXPECT_EQ(o.GetTitle(), CString(L"M1.O2*: Stage"));
    station.M().m_bExecuting = false;

    // The fifteen properties and what a new output holds.
    EXPECT_EQ(o.GetPropertyCount(), 15);
    EXPECT_EQ(CString(o.m_Format.AsCString()), CString(L"<val> <units>"));
    EXPECT_EQ(CString(o.m_Log.AsCString()), Pentar.GetDefaultName());
    EXPECT_EQ(CString(o.m_RecordID.AsCString()), CString(L"<None>"));
    EXPECT_EQ(CString(o.m_HIROCInterval.AsCString()), CString(L"SinceLastTx"));
    EXPECT_EQ(CString(o.m_AlarmLogging.AsCString()), CString(L"InAndOut"));
    // A new output's data has undefined quality, its name as ID and the clock's time.
    const CSensorData d = o.GetData();
    EXPECT_EQ(d.m_Quality, qualityUndefined);
    EXPECT_EQ(d.m_ID, CString(L"Stage"));
    EXPECT_EQ(d.m_TimeStamp, At(10, 0, 0));
    EXPECT_EQ(o.GetStatusLine(), CString(L"0.00 U"));
    CSensorData alarm = d;
    alarm.m_Value = 4.256;
    alarm.m_Quality = qualityGood;
    alarm.m_AlarmBits = alarmHi;
    o.m_Units = L"ft";
    // 4.256 with good quality, a high alarm and units "ft" shows as "4.26 ft G!": two decimals,
    // the units, a quality letter and '!' with the alarm bit set.
    o.SetData(alarm);
    EXPECT_EQ(o.GetStatusLine(), CString(L"4.26 ft G!"));

    // The whole name is matched regardless of case: "STAGE" finds "Stage", the prefix "Stag" does
    // not.
    EXPECT_TRUE(IsOutput(L"STAGE"));
    EXPECT_FALSE(IsOutput(L"Stag"));
}

TEST_F(Output, LoggingIntervalChoices) {
    TOutput& o = station.Add(L"Stage");
    // Each case sets the measurement interval; first holds the leading choices expected, last the
    // final one, and count the exact size, with 0 meaning the size is not checked.
    const struct {
        const wchar_t* interval;
        std::vector<CString> first;
        CString last;
        size_t count;
    } cases[] = {
        {L"00:00:00", {L"00:00:00"}, L"00:00:00", 1},
        {L"07:00:00", {L"00:00:00"}, L"00:00:00", 1},
        {L"00:10:00", {L"00:00:00", L"00:10:00", L"00:20:00", L"00:30:00"}, L"24:00:00", 0},
        {L"00:15:00",
         {L"00:00:00", L"00:15:00", L"00:30:00", L"00:45:00", L"01:00:00", L"01:30:00", L"02:00:00", L"03:00:00",
          L"04:00:00", L"06:00:00", L"08:00:00", L"12:00:00", L"24:00:00"},
         L"24:00:00",
         13},
    };
    for (const auto& c : cases) {
        station.M().m_Interval = c.interval;
        const TStringArray list = Choices(o);
        ASSERT_GE(list.size(), c.first.size());
        // Only the first first.size() choices are compared, so a longer list still passes.
        EXPECT_EQ(TStringArray(list.begin(), list.begin() + static_cast<long>(c.first.size())), c.first);
        EXPECT_EQ(list.back(), c.last);
        if (c.count) {
            EXPECT_EQ(list.size(), c.count);
        }
    }

    // 00:20:00 is a choice under a 10-minute interval but not under 15 minutes, where validation
    // fails and resets the logging interval to 00:00:00.
    station.M().m_Interval = L"00:10:00";
    o.m_LoggingInterval = L"00:20:00";
    EXPECT_TRUE(o.ValidateLoggingInterval());
    station.M().m_Interval = L"00:15:00";
    EXPECT_FALSE(o.ValidateLoggingInterval());
    EXPECT_EQ(CString(o.m_LoggingInterval.AsCString()), CString(L"00:00:00"));
}

TEST_F(Output, ProcStepsByIndex) {
    TOutput& o = station.Add(L"Stage");
    o.AddProcStep(new TProcStep(L"Invert"));
    o.AddProcStep(new TProcStep(L"Poly"));
    // Indexes -1 and 2 are outside a two-step list and are refused without changing it; deleting
    // index 0 moves Poly to index 0.
    EXPECT_FALSE(o.DeleteProcStep(-1));
    EXPECT_FALSE(o.DeleteProcStep(2));
    ASSERT_EQ(o.m_ProcSteps.size(), 2u);
    EXPECT_TRUE(o.DeleteProcStep(0));
    ASSERT_EQ(o.m_ProcSteps.size(), 1u);
    EXPECT_EQ(o.m_ProcSteps[0]->GetType(), TProcStep::ePoly);
}

// An older setup's station-protocol settings become alarms once, by their exact mode texts.
TEST_F(Output, OlderBXPSettingsBecomeAlarms) {
    // Case 1: mode "Both" on both limits gives HiLimit 12.5 then LowLimit 1. Case 2: "above" in
    // lower case gives no alarm. Case 3: alarms disabled give none. Case 4: ROC "Above" 2 with a
    // fixed interval gives HiROC, deadband 0.5 and SinceLastMeasurement, listed after LowLimit 3.
    const struct {
        const wchar_t* attributes;
        std::vector<std::pair<int, double>> alarms;  // type, threshold
        double deadband;
        const wchar_t* roc;
    } cases[] = {
        {L"BXPEnabled = \"1#1\" AlarmsEnabled = \"1#1\" HiMode = \"Both\" HiLimit = \"12.5#2\" LowMode = \"Both\" "
         L"LowLimit = \"1#1\"",
         {{TAlarm::eHiLimit, 12.5}, {TAlarm::eLowLimit, 1.0}}, 0.0, L"SinceLastTx"},
        {L"BXPEnabled = \"1#1\" AlarmsEnabled = \"1#1\" HiMode = \"above\" HiLimit = \"12.5#2\"", {}, 0.0,
         L"SinceLastTx"},
        {L"BXPEnabled = \"1#1\" AlarmsEnabled = \"0#1\" HiMode = \"Above\" HiLimit = \"12.5#2\"", {}, 0.0,
         L"SinceLastTx"},
        {L"BXPEnabled = \"1#1\" AlarmsEnabled = \"1#1\" Deadband = \"0.5#2\" ROCMode = \"Above\" "
         L"ROCMagnitude = \"2#2\" ROCFixedInterval = \"1#1\" LowMode = \"Below\" LowLimit = \"3#2\"",
         {{TAlarm::eLowLimit, 3.0}, {TAlarm::eHiROC, 2.0}}, 0.5, L"SinceLastMeasurement"},
    };
    for (const auto& c : cases) {
        TOutput& o = station.Add(L"Stage");
        // The element holds an inner Output carrying the name and a TelemetryTags block with the
        // BXP element.
        ReadElement(o, CString(L"<Output>\r\n<Output Name = \"Level#36\"/>\r\n<TelemetryTags>\r\n<BXP ") +
                           c.attributes + L"/>\r\n</TelemetryTags>\r\n</Output>\r\n");
        EXPECT_EQ(o.GetName(), CString(L"Level"));
        // The attributes are streamed so a failing case can be identified.
        ASSERT_EQ(o.m_Alarms.size(), c.alarms.size()) << CString(c.attributes).ToAnsi();
        for (size_t i = 0; i < c.alarms.size(); ++i) {
            EXPECT_EQ(o.m_Alarms[i]->GetType(), c.alarms[i].first);
            EXPECT_DOUBLE_EQ(o.m_Alarms[i]->m_Threshold.AsDouble(), c.alarms[i].second);
        }
        EXPECT_DOUBLE_EQ(o.m_AlarmDeadband.AsDouble(), c.deadband);
        EXPECT_EQ(CString(o.m_HIROCInterval.AsCString()), CString(c.roc));
        // The older settings are never written back.
        EXPECT_EQ(Written(o).Find(L"BXP_"), -1);
        EXPECT_EQ(Written(o).Find(L"HiMode"), -1);
        o.SetName(L"");  // current-data tag names are unique: the next case's output takes it
    }
}

// A deadband from the older settings only narrows the one the alarms came with; phrases go to
// the tags that have them; unknown tags and elements are skipped with the rest still read.
TEST_F(Output, OlderSettingsMeetPresentOnes) {
    FakeProvider provider(L"Fake");
    TOutput& o = station.Add(L"Stage");
    // The element has an output deadband of 2, an unknown Bogus element, one LowLimit alarm, an
    // unknown tag Gone, the Fake provider's setting 7, and BXP with deadband 3 and two phrases.
    ReadElement(o, L"<Output>\r\n<Output AlarmDeadband = \"2#2\"/>\r\n<Bogus>\r\n<X a = \"1#1\"/>\r\n</Bogus>\r\n"
                   L"<Alarms>\r\n<Alarm Type = \"LowLimit#36\" Threshold = \"4#2\"/>\r\n</Alarms>\r\n"
                   L"<OutputTags>\r\n<Gone Setting = \"3#1\"/>\r\n<Fake Setting = \"7#1\"/>\r\n"
                   L"<BXP BXPEnabled = \"1#1\" AlarmsEnabled = \"1#1\" Deadband = \"3#2\" PrefixPhrase = \"Hi#4\" "
                   L"SuffixPhrase = \"There#4\"/>\r\n</OutputTags>\r\n</Output>\r\n");
    // Only the listed LowLimit alarm exists: the BXP entry has no modes, so it adds none.
    ASSERT_EQ(o.m_Alarms.size(), 1u);
    // The older deadband of 3 is wider than 2, so it does not replace it.
    EXPECT_DOUBLE_EQ(o.m_AlarmDeadband.AsDouble(), 2.0);
    FakeTag* tag = provider.TagOf(o);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->m_Setting.AsInteger(), 7);
    // The BXP prefix phrase is carried onto the Fake tag, which has a prefix setting.
    EXPECT_EQ(CString(tag->m_Prefix.AsCString()), CString(L"Hi"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Discarding settings for tag: Gone"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected output tag \"Bogus\". Skipping."));
}

// The output gets units, digits, an interval, a Poly step, a LowLimit alarm and a tag setting, so
// every block of the element is written.
TEST_F(Output, ElementRoundTripsByteForByte) {
    FakeProvider provider(L"Fake");
    TOutput& o = station.Add(L"Stage");
    o.m_Units = L"ft";
    o.m_RightDigits = 3;
    o.m_LoggingInterval = L"01:00:00";
    auto* step = new TProcStep(L"Poly");
    step->m_k1 = 2.5;
    o.AddProcStep(step);
    auto* alarm = new TAlarm(o);
    alarm->m_Type = L"LowLimit";
    alarm->m_Threshold = 1.5;
    o.m_Alarms.push_back(alarm);
    provider.TagOf(o)->m_Setting = 9;

    const CString first = Written(o);
    EXPECT_NE(first.Find(L"<ProcSteps>"), -1);
    // The blocks are written in the order ProcSteps, OutputTags, Alarms.
    EXPECT_LT(first.Find(L"<ProcSteps>"), first.Find(L"<OutputTags>"));
    EXPECT_LT(first.Find(L"<OutputTags>"), first.Find(L"<Alarms>"));
    o.SetName(L"Old");  // current-data tag names are unique: the copy takes the name
    TOutput& again = station.Add(L"Other");
    ReadElement(again, first);
    // Reading the text back and writing it again gives identical text, and the copy takes the
    // written name "Stage".
    EXPECT_EQ(Written(again), first);
    EXPECT_EQ(again.GetName(), CString(L"Stage"));
    ASSERT_EQ(again.m_ProcSteps.size(), 1u);
    EXPECT_EQ(again.m_ProcSteps[0]->GetType(), TProcStep::ePoly);
}

TEST_F(Output, SetPropertyAndRecords) {
    TOutput& a = station.Add(L"Stage");
    TOutput& b = station.Add(L"Temp");
    // Naming a record that does not exist creates it with the output's log file and interval
    // 00:15:00, puts the output's field in it, and lists it in the record selection.
    ASSERT_EQ(a.SetProperty(L"RecordID", TValue(CString(L"Hourly"))), SPE_OK);
    TLogRec* record = LogRecs.Get(L"Hourly");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(CString(record->m_LogFile.AsCString()), CString(a.m_Log.AsCString()));
    EXPECT_EQ(CString(record->m_Interval.AsCString()), CString(L"00:15:00"));
    ASSERT_NE(a.GetLogField(), nullptr);
    EXPECT_TRUE(record->HasField(a.GetLogField()));
    EXPECT_NE(LogRecs.GetSelectionInfo()->FindIndex(L"Hourly"), -1);
    EXPECT_EQ(a.SetProperty(L"NoSuch", TValue(1)), SPE_PropertyNotFound);

    // Joining a record gives the next sequence; the format follows into the field.
    EXPECT_FALSE(b.AddToLogRecord(L"Missing", L"<val>"));
    // A missing record is refused; joining Hourly after a gives b sequence 2 at field index 1.
    EXPECT_TRUE(b.AddToLogRecord(L"Hourly", L"<name>=<val>"));
    EXPECT_EQ(b.m_Sequence.AsInteger(), 2);
    EXPECT_EQ(record->GetField(1), b.GetLogField());
    // The format passed on joining becomes the record class's default format.
    EXPECT_EQ(TLogRec::GetDefaultFormat(), CString(L"<name>=<val>"));
    ASSERT_EQ(b.SetProperty(L"Format", TValue(CString(L"<units>"))), SPE_OK);
    // Setting Format reparses the field: "<units>" makes its first token a units token.
    EXPECT_EQ(b.GetLogField()->GetTokenType(0), TLogField::eUnits);
    // Sequence 0 moves b's field to index 0.
    ASSERT_EQ(b.SetProperty(L"Sequence", TValue(0)), SPE_OK);
    EXPECT_EQ(record->GetField(0), b.GetLogField());

    // Joining another record leaves the first one.
    LogRecs.Add(new TLogRec());
    EXPECT_TRUE(b.AddToLogRecord(L"Record01", L"<val>"));
    // Joining another record removes b's field from Hourly, leaving a's field only, and b keeps
    // the default log file.
    EXPECT_FALSE(record->HasField(b.GetLogField()));
    EXPECT_EQ(record->NumFields(), 1);
    EXPECT_EQ(b.GetLogFile(), Pentar.GetDefaultName());

    // Leaving a record clears the field and sets RecordID to "<None>".
    b.RemoveFromLogRecord();
    EXPECT_EQ(b.GetLogField(), nullptr);
    EXPECT_EQ(CString(b.m_RecordID.AsCString()), CString(L"<None>"));
    // With no record and log "<None>" the output is not logged.
    b.m_Log = L"<None>";
    EXPECT_FALSE(b.IsLogged());

    // A record named after reading the setup that does not exist is cleared.
    TOutput& c = station.Add(L"Flow");
    // An unknown record read from the setup becomes an empty string, not "<None>", and no field is
    // made.
    ReadElement(c, L"<Output>\r\n<Output RecordID = \"Nowhere#36\"/>\r\n</Output>\r\n");
    EXPECT_EQ(CString(c.m_RecordID.AsCString()), CString(L""));
    EXPECT_EQ(c.GetLogField(), nullptr);
}

// SetProperty waits at most 2 s for each lock and changes nothing without them.
TEST_F(Output, SetPropertyGivesUpOnHeldLocks) {
    TOutput& o = station.Add(L"Stage");
    std::atomic<bool> held{false};
    // The holder keeps the execute lock for 5 s, longer than SetProperty's 2 s wait.
    HANDLE holder = testsupport::Spawn([&] {
        o.LockExecute(INFINITE);
        held = true;
        Sleep(5000);
        o.UnlockExecute();
    });
    testsupport::RunUntil([&] { return held.load(); });
    // SetProperty runs on another thread so the test can wait while it gives up.
    const ESetupPropertyError e = testsupport::OnThread([&] { return o.SetProperty(L"Units", TValue(CString(L"m"))); });
    EXPECT_EQ(e, SPE_CannotLockExecution);
    EXPECT_EQ(CString(o.m_Units.AsCString()), CString(L""));
    // The holder must end, releasing the lock, before its handle is closed and the output goes
    // away.
    testsupport::RunUntil([&] { return testsupport::Ended(holder); });
    CloseHandle(holder);
}

TEST_F(Output, CopyTakesStepsAlarmsAndTags) {
    FakeProvider provider(L"Fake");
    TOutput& a = station.Add(L"Stage");
    a.m_Units = L"ft";
    a.AddProcStep(new TProcStep(L"Invert"));
    auto* alarm = new TAlarm(a);
    alarm->m_Threshold = 3.0;
    a.m_Alarms.push_back(alarm);
    provider.TagOf(a)->m_Setting = 4;
    TOutput& b = station.Add(L"Temp");
    b.AddProcStep(new TProcStep(L"Poly"));
    // Copy replaces b's own Poly step with a's Invert step, and takes a's units, alarm and Fake
    // tag setting.
    b.Copy(a);
    EXPECT_EQ(CString(b.m_Units.AsCString()), CString(L"ft"));
    ASSERT_EQ(b.m_ProcSteps.size(), 1u);
    EXPECT_EQ(b.m_ProcSteps[0]->GetType(), TProcStep::eInvert);
    ASSERT_EQ(b.m_Alarms.size(), 1u);
    EXPECT_DOUBLE_EQ(b.m_Alarms[0]->m_Threshold.AsDouble(), 3.0);
    EXPECT_EQ(provider.TagOf(b)->m_Setting.AsInteger(), 4);
}
