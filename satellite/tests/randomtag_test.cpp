// The random tags: what they keep, the trigger's alarm signals, the values and ages they give the
// random formats, defaults, sequence numbers, and the conversion of older settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/selections.h"
#include "engine/tests/outputtest.h"
#include "satellite/corvane.h"
#include "satellite/corvanetag.h"
#include "satellite/randomtag.h"
#include "setup/xmlsetup.h"
#include "testsupport/reportlines.h"

using enginetest::At;

namespace {

// The alarm bits are set after the shared helper builds the reading; the default is no alarms and
// good quality.
CSensorData Reading(double value, const TTime& t, DWORD alarms = 0, int quality = qualityGood) {
    CSensorData r = outputtest::Reading(value, t, quality);
    r.m_AlarmBits = alarms;
    return r;
}

class RandomTag : public ::testing::Test {
protected:
    void SetUp() override {
        // Now is 10:48 on the virtual clock, which fixes the ages checked below; 10:05 is 43
        // minutes old.
        enginetest::UseVirtualClockAt(At(10, 48, 0));
        station.M().m_Interval = L"00:15:00";
        // The tests make the random tags themselves, without the transmitter's output tags.
        g_outputTagProviders.Remove(&corvane);
    }
    // The tags are destroyed here, before corvane, station and lines, which they were built
    // against.
    void TearDown() override { tags.clear(); }
    TRandomTag& Make(const wchar_t* name, const wchar_t* content = L"Include") {
        TOutput& o = station.Add(name);
        o.m_Log = L"";
        // Each new tag is added to corvane.m_Random's list in creation order (GetTag(0) below).
        tags.push_back(std::make_unique<TRandomTag>(o, corvane, 1));
        TRandomTag& t = *tags.back();
        t.TxContent = content;
        return t;
    }
    static std::vector<TTime> Stamps(TRandomTag& tag) {
        std::vector<TTime> out;
        for (const auto& r : tag.GetBuffer()) out.push_back(r.m_TimeStamp);
        return out;
    }

    testsupport::ReportLines lines{testsupport::kDebugToError};
    outputtest::Station station{1};
    TCorvane corvane{2};
    std::vector<std::unique_ptr<TRandomTag>> tags;
};

}  // namespace

TEST_F(RandomTag, TriggerSignalsOnceAndResetsOnce) {
    TRandomTag& tag = Make(L"Stage", L"Exclude");
    TRandomMsgr& msgr = corvane.m_Random;
    tag.TxAlarmMode = L"TxIn";
    // A tag can be a trigger through TxAlarmMode alone, even while its content is excluded.
    ASSERT_TRUE(tag.IsTrigger());
    const CString signaled = tag.GetFullName() + L": Alarm hi limit signaled.";
    struct Step {
        DWORD alarms;
        int quality;
        bool burst;
        int signals, resets;
    };
    const Step steps[] = {
        {0, qualityGood, false, 0, 0},
        {alarmHi | alarmHiChange, qualityGood, true, 1, 0},  // enters: signals
        {alarmHi, qualityGood, true, 1, 0},                  // stays: no second signal
        {alarmHi | alarmLow, qualityGood, true, 1, 0},
        {0, qualityBad, true, 1, 0},                         // not good: no flag changes
        {0, qualityGood, false, 1, 1},                       // out of all: resets once (the low limit goes last)
        {0, qualityGood, false, 1, 1},
        {alarmHiROC, qualityGood, true, 1, 1},
    };
    // minute is advanced after use, so the value streamed on a failure is the step's index plus
    // one.
    int minute = 0;
    for (const Step& s : steps) {
        CSensorData r = Reading(1, At(10, minute++, 0), s.alarms, s.quality);
        tag.ProcessData(r, false);
        EXPECT_EQ(s.burst, msgr.IsBurst()) << minute;
        // lines is never cleared in the loop, so the signal and reset counts in the table are
        // running totals.
        EXPECT_EQ(s.signals, lines.Count(REPORT_DEBUG, signaled)) << minute << lines.All();
        EXPECT_EQ(s.resets, lines.Count(REPORT_DEBUG, CString(tag.GetFullName() + L": Alarm low limit reset."))) << minute;
    }
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, CString(tag.GetFullName() + L": Alarm hi ROC signaled."))) << lines.All();
    // Recording start forgets the state; a tag that is no trigger never signals.
    tag.OnRecordingStart();
    // OnRecordingStart clears the tag's alarm state. The messenger's burst is cleared by its own
    // call next.
    EXPECT_FALSE(tag.InAlarm());
    msgr.ResetAlarm();
    tag.TxAlarmMode = L"Off";
    CSensorData r = Reading(1, At(10, 30, 0), alarmHi);
    // With TxAlarmMode Off the tag is no trigger, so an alarmHi reading leaves the messenger out
    // of burst.
    tag.ProcessData(r, false);
    EXPECT_FALSE(msgr.IsBurst());
}

TEST_F(RandomTag, BufferGridAndTrim) {
    TRandomTag& tag = Make(L"Stage");
    // Rain is excluded but still counts in the list, so Stage may keep NumVals 2 x 2 tags = 4
    // readings.
    Make(L"Rain", L"Exclude");
    corvane.m_Random.Format = L"Bin Non-Int";
    tag.NumVals = 2;
    tag.DataInterval = L"00:15:00";
    tag.DataTime = L"00:05:00";
    // Twelve readings from 9:00 to 9:55. With DataTime 5 minutes and DataInterval 15 minutes, only
    // 9:05, 9:20, 9:35 and 9:50 are on the grid, and the other 8 are skipped.
    for (int m = 0; m < 60; m += 5) {
        CSensorData r = Reading(m, At(9, m, 0));
        tag.ProcessData(r, false);
    }
    // On the grid 5, 20, 35, 50; at most NumVals x the two tags of the list.
    EXPECT_EQ((std::vector<TTime>{At(9, 5, 0), At(9, 20, 0), At(9, 35, 0), At(9, 50, 0)}), Stamps(tag));
    EXPECT_EQ(8, lines.Count(REPORT_DEBUG, CString(tag.GetFullName() + L": skipping random data add based on timestamp")));
    CSensorData r = Reading(1, At(10, 5, 0));
    // 10:05 is on the grid, and with the buffer at its cap the oldest reading, 9:05, is dropped.
    tag.ProcessData(r, false);
    EXPECT_EQ((std::vector<TTime>{At(9, 20, 0), At(9, 35, 0), At(9, 50, 0), At(10, 5, 0)}), Stamps(tag));
    // Excluded: nothing kept.
    TRandomTag& off = *tags[1];
    off.ProcessData(r, false);
    EXPECT_TRUE(off.GetBuffer().empty());
    EXPECT_EQ(0, off.GetOffset());
    // The offset counts minutes from the newest kept reading to now.
    EXPECT_EQ(43, tag.GetOffset());  // 10:05 to 10:48
    // Earlier in the day than DataTime is on the grid too, as the values asked for by time are.
    TRandomTag& early = Make(L"Early");
    early.DataTime = L"06:00:00";
    early.DataInterval = L"01:00:00";
    // The grid runs from 6:00 in steps of 1 hour both ways, so 2:00 is on it, 2:30 is not, and
    // 7:00 is.
    for (const TTime& t : {At(2, 0, 0), At(2, 30, 0), At(7, 0, 0)}) {
        CSensorData e = Reading(1, t);
        early.ProcessData(e, false);
    }
    EXPECT_EQ((std::vector<TTime>{At(2, 0, 0), At(7, 0, 0)}), Stamps(early));
}

TEST_F(RandomTag, ValuesOnTheGridAndByPosition) {
    TRandomTag& tag = Make(L"Stage");
    tag.GetOutput().m_RightDigits = 2;
    tag.DataInterval = L"00:15:00";
    tag.DataTime = L"00:00:00";
    // In the default format the messenger's NumVals of 4 sets how many readings count.
    corvane.m_Random.NumVals = 4;
    for (int m : {0, 15, 30, 45}) {
        CSensorData r = Reading(m + 0.5, At(10, m, 0));
        tag.ProcessData(r, false);
    }
    CSensorData r;
    int digits = 0;
    // Position 0 is the newest reading, 10:45, and digits comes from the output's m_RightDigits.
    ASSERT_TRUE(tag.GetRandomData(0, r, digits));
    EXPECT_EQ(At(10, 45, 0), r.m_TimeStamp);
    EXPECT_EQ(2, digits);
    // Each position steps back one DataInterval: 10:45 minus 2 x 15 minutes gives 10:15.
    ASSERT_TRUE(tag.GetRandomData(2, r, digits));
    EXPECT_EQ(At(10, 15, 0), r.m_TimeStamp);
    // Position 4 asks for 9:45, which is not held, so the call fails and logs the tag's sequence
    // and the time asked for.
    EXPECT_FALSE(tag.GetRandomData(4, r, digits));
    CString notFound;
    notFound.Format(L"GRD NOT found: seq %d, line 4, tmreq 09:45:00", tag.GetSequence());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, notFound)) << lines.All();
    // A zero DataInterval from a setup file: no grid, the readings by position.
    CXMLSetup in;
    in.OpenText(L"<RandomTag\r\n\t\tTxContent = \"Include\" DataInterval = \"00:00:00\"/>\r\n");
    CXMLToken token;
    // The opening token is read first so that ReadSetup gets the element's attributes.
    in.ReadNextToken(token);
    ASSERT_TRUE(tag.ReadSetup(in));
    ASSERT_EQ(CString(L"00:00:00"), tag.DataInterval.AsCString());
    // With no grid, a reading at an odd second is kept. Position 0 is that reading and position 1
    // the previous one, by order rather than time.
    CSensorData odd = Reading(7, At(10, 47, 13));
    tag.ProcessData(odd, false);
    ASSERT_TRUE(tag.GetRandomData(0, r, digits));
    EXPECT_EQ(At(10, 47, 13), r.m_TimeStamp);
    ASSERT_TRUE(tag.GetRandomData(1, r, digits));
    EXPECT_EQ(At(10, 45, 0), r.m_TimeStamp);
}

TEST_F(RandomTag, DefaultsSequencesAndNumVals) {
    TRandomTag& a = Make(L"A");
    TRandomTag& b = Make(L"B");
    // Sequence numbers follow creation order, one apart.
    EXPECT_EQ(a.GetSequence() + 1, b.GetSequence());
    EXPECT_EQ(&a, corvane.m_Random.GetTag(0));
    TRandomTag::ResetSequenceCounter();
    EXPECT_EQ(0, Make(L"C").GetSequence());
    // Bin Int: the messenger's count whatever the tag holds.
    corvane.m_Random.NumVals = 4;
    a.NumVals = 9;
    // In the default format GetNumVals gives the messenger's 4 and ignores the tag's 9.
    EXPECT_EQ(4, a.GetNumVals());
    // Bin Non-Int: AlarmRate over DataInterval, 1 to 3.
    corvane.m_Random.Format = L"Bin Non-Int";
    corvane.m_Random.AlarmRate = L"01:00:00";
    const struct {
        const wchar_t* interval;
        int numVals;
    } cases[] = {{L"00:15:00", 3}, {L"00:30:00", 2}, {L"02:00:00", 1}, {L"00:00:00", 1}};
    for (const auto& c : cases) {
        a.DataInterval = c.interval;
        a.SetDefaultNumValues();
        EXPECT_EQ(c.numVals, a.NumVals.AsInteger()) << CString(c.interval).ToAnsi();
    }
    // The measurement's schedule for the filter.
    station.M().m_Interval = L"00:10:00";
    // The measurement's 10 minutes become the DataInterval, and NumVals is recomputed: 60/10 = 6,
    // clamped to 3.
    a.SetDefaultProperties();
    EXPECT_EQ(CString(L"00:10:00"), a.DataInterval.AsCString());
    EXPECT_EQ(3, a.NumVals.AsInteger());
    // The list follows the tags.
    tags.erase(tags.begin());
    EXPECT_EQ(&b, corvane.m_Random.GetTag(0));
}

TEST_F(RandomTag, OlderSettingsBecomeAlarmsOfTheOutput) {
    TRandomTag& tag = Make(L"Stage", L"Exclude");
    TOutput& output = tag.GetOutput();
    output.m_AlarmDeadband = 1.0;
    station.M().m_Interval = L"00:05:00";
    CXMLSetup in;
    in.OpenText(L"<RandomTag\r\n\t\tMemberGroup3 = \"True\" GroupTrigger = \"True\" Deadband = \"0.25\" "
                L"HiAlarm = \"True\" HiLimit = \"5.0\" LowAlarm = \"False\" LowLimit = \"1\" ROCMode = \"Hi\" "
                L"ROCMag = \"2.5\" ROCFixed = \"True\"/>\r\n");
    CXMLToken token;
    in.ReadNextToken(token);
    // ReadSetup takes the older attributes; AfterReadSetup turns them into the output's alarms.
    ASSERT_TRUE(tag.ReadSetup(in));
    tag.AfterReadSetup();
    EXPECT_TRUE(tag.IsTrigger());
    EXPECT_EQ(CString(L"Include"), tag.TxContent.AsCString());
    EXPECT_EQ(CString(L"00:05:00"), tag.DataInterval.AsCString());
    // The older Deadband replaces the output's 1.0.
    EXPECT_DOUBLE_EQ(0.25, output.m_AlarmDeadband.AsDouble());
    // LowAlarm "False" adds no low alarm, even though LowLimit is given.
    ASSERT_EQ(2u, output.m_Alarms.size());
    EXPECT_EQ(TAlarm::eHiLimit, output.m_Alarms[0]->GetType());
    EXPECT_DOUBLE_EQ(5.0, output.m_Alarms[0]->m_Threshold.AsDouble());
    EXPECT_EQ(TAlarm::eHiROC, output.m_Alarms[1]->GetType());
    EXPECT_DOUBLE_EQ(2.5, output.m_Alarms[1]->m_Threshold.AsDouble());
    // ROCFixed "True" becomes SinceLastMeasurement.
    EXPECT_EQ(CString(L"SinceLastMeasurement"), output.m_HIROCInterval.AsCString());
    // Converted once: a second pass adds nothing.
    tag.AfterReadSetup();
    // A second AfterReadSetup finds the settings already converted and adds no alarms.
    EXPECT_EQ(2u, output.m_Alarms.size());

    // ROCFixed false: since the last transmission; no group trigger, no alarms.
    TRandomTag& other = Make(L"Other", L"Exclude");
    CXMLSetup in2;
    in2.OpenText(L"<RandomTag\r\n\t\tGroupTrigger = \"True\" ROCMode = \"Hi\" ROCMag = \"1\" ROCFixed = \"False\"/>\r\n");
    in2.ReadNextToken(token);
    ASSERT_TRUE(other.ReadSetup(in2));
    other.AfterReadSetup();
    EXPECT_EQ(CString(L"SinceLastTx"), other.GetOutput().m_HIROCInterval.AsCString());
    TRandomTag& plain = Make(L"Plain", L"Exclude");
    CXMLSetup in3;
    in3.OpenText(L"<RandomTag\r\n\t\tGroupTrigger = \"False\" HiAlarm = \"True\" HiLimit = \"3\"/>\r\n");
    in3.ReadNextToken(token);
    ASSERT_TRUE(plain.ReadSetup(in3));
    plain.AfterReadSetup();
    // Without GroupTrigger the older HiAlarm is not converted: no trigger and no alarms.
    EXPECT_FALSE(plain.IsTrigger());
    EXPECT_TRUE(plain.GetOutput().m_Alarms.empty());
}

TEST(CorvaneTagRandom, TheRandomTagIsReadAndWrittenInTheElement) {
    enginetest::UseVirtualClockAt(At(10, 0, 0));
    testsupport::ReportLines lines{testsupport::kDebugToError};
    outputtest::Station station{1};
    TOutput& stage = station.Add(L"Stage");
    // The corvane is built after the Stage output, and the output's tags then include a
    // TCorvaneTag whose random tag is first in the messenger's list.
    TCorvane corvane(2);
    TCorvaneTag* tag = nullptr;
    for (TOutputTag* t : stage.m_OutputTags)
        if (auto* c = dynamic_cast<TCorvaneTag*>(t)) tag = c;
    ASSERT_TRUE(tag);
    ASSERT_EQ(&tag->GetRandomTag(), corvane.m_Random.GetTag(0));
    tag->GetRandomTag().TxContent = L"Include";
    tag->GetRandomTag().TxAlarmMode = L"TxIn";
    // Sequence 9 is set so the round trip below can check that it survives.
    tag->GetRandomTag().Sequence = 9;
    CXMLSetup out;
    ASSERT_TRUE(tag->WriteSetup(out));
    const std::wstring text = out.GetOutput().GetString();
    // The RandomTag element is written after the SelfTimedTag element.
    ASSERT_LT(text.find(L"<SelfTimedTag"), text.find(L"<RandomTag"));

    TOutput& rain = station.Add(L"Rain");
    TCorvaneTag* other = nullptr;
    for (TOutputTag* t : rain.m_OutputTags)
        if (auto* c = dynamic_cast<TCorvaneTag*>(t)) other = c;
    ASSERT_TRUE(other);
    CXMLSetup in;
    in.OpenText(CString(text.c_str()));
    CXMLToken token;
    in.ReadNextToken(token);
    ASSERT_TRUE(other->ReadSetup(in));
    other->AfterReadSetup();
    // No "Skipping" line means the RandomTag element inside the output tag's element was read, not
    // skipped.
    EXPECT_EQ(0, lines.Count(REPORT_DEBUG, L"Unexpected corvane telemetry tag \"RandomTag\". Skipping."));
    EXPECT_EQ(CString(L"TxIn"), other->GetRandomTag().TxAlarmMode.AsCString());
    EXPECT_EQ(9, other->GetRandomTag().GetSequence());
    CXMLSetup again;
    ASSERT_TRUE(other->WriteSetup(again));
    // Writing the read setup again reproduces the text exactly.
    EXPECT_EQ(text, std::wstring(again.GetOutput().GetString()));
    // Readings and the trigger reach the random tag through the output tag.
    CSensorData r = Reading(2, At(9, 45, 0), alarmHi);
    // The reading reaches the random tag's buffer and, with alarmHi, puts the messenger into
    // burst.
    other->ProcessData(r, false);
    EXPECT_EQ(1u, other->GetRandomTag().GetBuffer().size());
    EXPECT_TRUE(corvane.m_Random.IsBurst());
    // OnRecordingStart is passed on to the random tag, which leaves alarm.
    other->OnRecordingStart();
    EXPECT_FALSE(other->GetRandomTag().InAlarm());
}

TEST_F(RandomTag, RandomFormats) {
    TRandomMsgr& msgr = corvane.m_Random;
    TRandomTag& trigger = Make(L"Stage");
    trigger.TxAlarmMode = L"TxIn";
    trigger.GetOutput().m_RightDigits = 2;
    CSensorData r = Reading(12.34, At(10, 45, 0));
    // The reading is at 10:45 and now is 10:48, hence the age of 3 minutes in the existing
    // comment.
    trigger.ProcessData(r, false);
    CString text;
    // The example: one trigger 3 minutes old, one value with 2 right digits.
    ASSERT_TRUE(msgr.FormatMessage(text));
    EXPECT_EQ(CString(L"B2C@SR"), text);

    // A second tag: Bin Int interleaves by index, a missing value is "///".
    TRandomTag& rain = Make(L"Rain", L"Exclude");
    rain.GetOutput().m_RightDigits = 0;
    CSensorData r2 = Reading(5, At(10, 0, 0));
    rain.TxContent = L"Include";
    rain.DataInterval = L"01:00:00";
    rain.ProcessData(r2, false);
    // With NumVals 2 each tag has two slots. Rain holds only one reading, so its second slot is
    // missing.
    msgr.NumVals = 2;
    ASSERT_TRUE(msgr.FormatMessage(text));
    EXPECT_EQ(CString(L"B2C@SR@@E///") + L"///", text);
    // Bin Non-Int: tag by tag; the offset of the first tag even when it is excluded.
    msgr.Format = L"Bin Non-Int";
    // In Bin Non-Int each tag's own NumVals counts.
    trigger.NumVals = 1;
    rain.NumVals = 1;
    trigger.TxContent = L"Exclude";
    // Excluding the trigger drops its value, but its offset still leads the text.
    ASSERT_TRUE(msgr.FormatMessage(text));
    EXPECT_EQ(CString(L"B2C@@E"), text);
    // All excluded: the label alone.
    rain.TxContent = L"Exclude";
    msgr.GroupLabel = L"R7";
    // With every tag excluded, only the new GroupLabel is left.
    ASSERT_TRUE(msgr.FormatMessage(text));
    EXPECT_EQ(CString(L"R7"), text);
}
