// The self-timed tags: what they keep, what they give the formatters (by scheduled time, by
// position, from the log when the buffer no longer has it), ages, defaults and the sequence
// numbers, and the messenger's list of them.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <string>
#include <vector>

#include "engine/tests/outputtest.h"
#include "satellite/corvane.h"
#include "satellite/selftimedtag.h"
#include "testsupport/reportlines.h"

using enginetest::At;

namespace {

// Builds a reading with the given value, time and quality (good unless a quality is passed).
CSensorData Reading(double value, const TTime& t, int quality = qualityGood) {
    CSensorData r;
    r.m_Value = value;
    r.m_TimeStamp = t;
    r.m_Quality = quality;
    return r;
}

// What the log look-ups were asked, and their answers.
struct FakeLog {
    static inline std::vector<TTime> askedAt;
    static inline std::vector<int> askedIndex;
    static inline bool answer = false;
    static bool AtTimestamp(TTime t, CSensorData& r, CString, CString, CString) {
        askedAt.push_back(t);
        if (answer) r = Reading(99, t);
        return answer;
    }
    static bool AtIndex(int index, CSensorData& r, CString, CString, CString, TTime t) {
        askedIndex.push_back(index);
        if (answer) r = Reading(98, t);
        return answer;
    }
};

class SelfTimedTag : public ::testing::Test {
protected:
    // The virtual clock starts at 10:40. The real look-ups are saved here and restored in
    // TearDown, so FakeLog never leaks into other tests. The station's 5-minute interval drives
    // the tags' defaults.
    void SetUp() override {
        enginetest::UseVirtualClockAt(At(10, 40, 0));
        saved = g_SelfTimedLogLookups;
        g_SelfTimedLogLookups = {&FakeLog::AtTimestamp, &FakeLog::AtIndex};
        FakeLog::askedAt.clear();
        FakeLog::askedIndex.clear();
        FakeLog::answer = false;
        station.M().m_Interval = L"00:05:00";
        // The tests make the self-timed tags themselves, without the transmitter's output tags.
        g_outputTagProviders.Remove(&corvane);
    }
    // Tags are destroyed before the look-ups are restored. Destroying a tag also removes it from
    // the messenger's list, as SequencesAndTheMessengersList shows.
    void TearDown() override {
        tags.clear();
        g_SelfTimedLogLookups = saved;
    }
    // Each tag gets the next sequence number in creation order and keeps ten values unless told
    // otherwise.
    TSelfTimedTag& Make(const wchar_t* name, const wchar_t* content = L"All", int numVals = 10) {
        tags.push_back(std::make_unique<TSelfTimedTag>(station.Add(name), corvane, 1));
        TSelfTimedTag& t = *tags.back();
        t.Content = content;
        t.NumVals = numVals;
        return t;
    }
    static std::vector<TTime> Stamps(TSelfTimedTag& tag) {
        std::vector<TTime> out;
        for (const auto& r : tag.GetBuffer()) out.push_back(r.m_TimeStamp);
        return out;
    }
    // Each reading's value is its minute of the day. Example: 10:15 gives 615, so any value found
    // can be traced back to its time.
    static void Feed(TSelfTimedTag& tag, const std::vector<TTime>& times) {
        for (const TTime& t : times) {
            CSensorData r = Reading(t.GetHour() * 60 + t.GetMinute(), t);
            tag.ProcessData(r, false);
        }
    }

    testsupport::ReportLines lines{testsupport::kDebugToError};
    TSelfTimedLogLookups saved{};
    outputtest::Station station{1};
    TCorvane corvane{2};
    std::vector<std::unique_ptr<TSelfTimedTag>> tags;
};

}  // namespace

// Of twelve 5-minute readings from 9:00, only 9:00, 9:15, 9:30 and 9:45 are on the 15-minute grid.
// The other 8 are skipped, and each skip is logged.
TEST_F(SelfTimedTag, IndividualKeepsTheGridOnly) {
    TSelfTimedTag& tag = Make(L"Stage", L"Individual");
    tag.DataTime = L"00:00:00";
    tag.DataInterval = L"00:15:00";
    std::vector<TTime> feed;
    for (int m = 0; m < 60; m += 5) feed.push_back(At(9, m, 0));
    Feed(tag, feed);
    EXPECT_EQ((std::vector<TTime>{At(9, 0, 0), At(9, 15, 0), At(9, 30, 0), At(9, 45, 0)}), Stamps(tag));
    EXPECT_EQ(8, lines.Count(REPORT_DEBUG, CString(tag.GetFullName() + L": skipping self-timed data add based on timestamp")))
        << lines.All();
    // Earlier in the day than DataTime is on the grid too.
    TSelfTimedTag& early = Make(L"Early", L"Individual");
    early.DataTime = L"06:00:00";
    early.DataInterval = L"01:00:00";
    // With DataTime 06:00 and an hourly interval, 2:00 is still a grid point and 2:30 is not.
    Feed(early, {At(2, 0, 0), At(2, 30, 0), At(7, 0, 0)});
    EXPECT_EQ((std::vector<TTime>{At(2, 0, 0), At(7, 0, 0)}), Stamps(early));
}

TEST_F(SelfTimedTag, ContentNumValsAndLiveReadings) {
    TSelfTimedTag& tag = Make(L"Stage", L"All", 3);
    // With NumVals 3, the fourth reading pushes out the oldest (10:00).
    Feed(tag, {At(10, 0, 0), At(10, 5, 0), At(10, 10, 0), At(10, 15, 0)});
    EXPECT_EQ((std::vector<TTime>{At(10, 5, 0), At(10, 10, 0), At(10, 15, 0)}), Stamps(tag));
    CSensorData live = Reading(1, At(10, 20, 0));
    // A reading passed with true is not stored, so the buffer and its newest time are unchanged.
    tag.ProcessData(live, true);
    EXPECT_EQ(3u, Stamps(tag).size());
    EXPECT_EQ(At(10, 15, 0), Stamps(tag).back());
    CSensorData newest;
    ASSERT_TRUE(tag.GetMostRecent(newest));
    EXPECT_EQ(At(10, 15, 0), newest.m_TimeStamp);
    // An Exclude tag stores nothing, has no most-recent value and is not enabled.
    TSelfTimedTag& off = Make(L"Off", L"Exclude");
    Feed(off, {At(10, 0, 0)});
    EXPECT_TRUE(Stamps(off).empty());
    EXPECT_FALSE(off.GetMostRecent(newest));
    EXPECT_FALSE(off.IsEnabled());
    EXPECT_EQ(eIndividual, TSelfTimedTag::GetDataContent(L"Individual"));
    EXPECT_EQ(3, TSelfTimedTag::GetDataContent(L"Last"));
    // Formats that share one count take the messenger's.
    corvane.m_SelfTimed.Format = L"Bin Int";
    corvane.m_SelfTimed.NumVals = 2;
    Feed(tag, {At(10, 20, 0)});
    EXPECT_EQ(2u, Stamps(tag).size());
    EXPECT_EQ(2, tag.GetNumVals());
}

TEST_F(SelfTimedTag, ValuesByScheduledTimeThenFromTheLog) {
    TSelfTimedTag& tag = Make(L"Stage");
    tag.DataInterval = L"00:15:00";
    Feed(tag, {At(10, 0, 0), At(10, 15, 0), At(10, 30, 0)});
    const TTime ref = At(10, 40, 0);
    CSensorData r;
    int digits = -1;
    const struct {
        int line;
        bool found;
        TTime at;
    } cases[] = {{0, true, At(10, 30, 0)}, {1, true, At(10, 15, 0)}, {2, true, At(10, 0, 0)}, {3, false, At(9, 45, 0)}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.found, tag.GetSelfTimedData(c.line, r, digits, ref)) << c.line;
        if (c.found) {
            EXPECT_EQ(c.at, r.m_TimeStamp);
        }
    }
    // The fourth line was looked up in the log at 09:45.
    EXPECT_EQ(std::vector<TTime>{At(9, 45, 0)}, FakeLog::askedAt);
    FakeLog::answer = true;
    EXPECT_TRUE(tag.GetSelfTimedData(3, r, digits, ref));
    EXPECT_DOUBLE_EQ(99, r.m_Value.AsDouble());
    EXPECT_EQ(tag.GetOutput().m_RightDigits.AsInteger(), digits);
    EXPECT_TRUE(lines.HasPrefix(L"GSTD found: lbl Stage, line 3, val "));
    // A bad reading is not a value.
    Feed(tag, {});
    CSensorData bad = Reading(1, At(10, 45, 0), qualityBad);
    tag.ProcessData(bad, false);
    EXPECT_FALSE(tag.GetSelfTimedData(0, r, digits, At(10, 50, 0)));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"GSTD NOT found: lbl Stage, line 0, tRef 10:50:00"));
}

TEST_F(SelfTimedTag, ValuesByPositionAndZeroInterval) {
    // Without scheduled times, and with a DataInterval of zero from a setup, by position.
    for (const bool scheduled : {false, true}) {
        TSelfTimedTag& tag = Make(scheduled ? L"Zero" : L"Plain");
        tag.GetOutput().m_LogScheduledTime = scheduled;
        tag.DataInterval = scheduled ? L"00:00:00" : L"00:15:00";
        Feed(tag, {At(10, 1, 0), At(10, 7, 0), At(10, 45, 0)});
        CSensorData r;
        int digits = 0;
        // By position, the newest reading not after 10:40 is 10:07; 10:45 is skipped. Position 2
        // would be past the buffer, so the log is asked for index 2.
        ASSERT_TRUE(tag.GetSelfTimedData(0, r, digits, At(10, 40, 0)));  // the newest not after tRef
        EXPECT_EQ(At(10, 7, 0), r.m_TimeStamp);
        ASSERT_TRUE(tag.GetSelfTimedData(1, r, digits, At(10, 40, 0)));
        EXPECT_EQ(At(10, 1, 0), r.m_TimeStamp);
        FakeLog::askedIndex.clear();
        EXPECT_FALSE(tag.GetSelfTimedData(2, r, digits, At(10, 40, 0)));
        EXPECT_EQ(std::vector<int>{2}, FakeLog::askedIndex);
        // Ages: from the coming transmission (11:00 on the hourly grid), 0 beyond the buffer.
        EXPECT_EQ(15, tag.GetOffset(0, At(10, 40, 0)));
        EXPECT_EQ(53, tag.GetOffset(1, At(10, 40, 0)));
        EXPECT_EQ(0, tag.GetOffset(3, At(10, 40, 0)));
        EXPECT_EQ(0, tag.GetOffset(30, At(10, 40, 0)));
    }
}

TEST_F(SelfTimedTag, OffsetOnTheGrid) {
    TSelfTimedTag& tag = Make(L"Stage");
    tag.DataInterval = L"00:15:00";
    // The transmission at 11:00, the last grid point before 10:40 is 10:30: 30 minutes.
    EXPECT_EQ(30, tag.GetOffset(0, At(10, 40, 0)));
    EXPECT_EQ(30, tag.GetOffset(5, At(10, 40, 0)));
}

TEST_F(SelfTimedTag, Defaults) {
    corvane.m_SelfTimed.Interval = L"01:00:00";
    TSelfTimedTag& tag = Make(L"Stage", L"Exclude");
    // With an hourly messenger interval, the first tag becomes All on the station's 5-minute
    // interval with 60/5 = 12 values. The second stays Exclude.
    tag.SetDefaultProperties();
    EXPECT_EQ(CString(L"All"), tag.Content.AsCString());  // the measurement's main output
    EXPECT_EQ(CString(L"00:05:00"), tag.DataInterval.AsCString());
    EXPECT_EQ(12, tag.GetNumVals());
    TSelfTimedTag& second = Make(L"Second", L"Exclude");
    second.SetDefaultProperties();
    EXPECT_EQ(CString(L"Exclude"), second.Content.AsCString());
    // An interval of zero, or one longer than the messenger's hour, leaves a count of 1.
    second.DataInterval = L"00:00:00";
    second.SetDefaultNumValues();
    EXPECT_EQ(1, second.GetNumVals());
    second.DataInterval = L"02:00:00";
    second.SetDefaultNumValues();
    EXPECT_EQ(1, second.GetNumVals());
    // A schedule change leaves Individual alone.
    second.Content = L"Individual";
    second.OnScheduleChange();
    EXPECT_EQ(CString(L"02:00:00"), second.DataInterval.AsCString());
    second.Content = L"All";
    second.OnScheduleChange();
    EXPECT_EQ(CString(L"00:05:00"), second.DataInterval.AsCString());
}

TEST_F(SelfTimedTag, SequencesAndTheMessengersList) {
    TSelfTimedTag& a = Make(L"Stage");
    TSelfTimedTag& b = Make(L"Rain");
    // Sequences follow creation order. After b is set to 4, the next new tag gets 5.
    EXPECT_EQ(1, a.GetSequence());
    EXPECT_EQ(2, b.GetSequence());
    b.SetSequence(4);
    EXPECT_EQ(5, Make(L"Temp").GetSequence());
    TSelfTimedTag::ResetSequenceCounter();
    // After ResetSequenceCounter, the next tag still gets 6, not a number already in use.
    EXPECT_EQ(6, Make(L"Wind").GetSequence());
    TSelfTimedMsgr& msgr = corvane.m_SelfTimed;
    // Labels are matched without regard to case, so RAIN finds Rain at index 1.
    EXPECT_EQ(1, msgr.FindTag(L"RAIN"));
    EXPECT_EQ(-1, msgr.FindTag(L"Snow"));
    // Sorted by sequence; equal ones keep their order.
    a.SetSequence(7);
    tags[3]->SetSequence(4);
    // Sorted, the order is Rain 4, Wind 4, Temp 5, Stage 7. Rain stays ahead of Wind because it
    // was ahead before the sort.
    msgr.SortTags();
    std::vector<std::wstring> order;
    for (int i = 0; i < msgr.GetTagCount(); ++i) order.push_back(msgr.GetTag(i)->GetLabel().GetString());
    EXPECT_EQ((std::vector<std::wstring>{L"Rain", L"Wind", L"Temp", L"Stage"}), order);
    // Rain and Wind share 4.
    std::vector<CString> messages;
    EXPECT_FALSE(msgr.ValidateSequences(messages));
    EXPECT_EQ(std::vector<CString>{L"SelfTimed sequences overlap"}, messages);
    // NIFC matches values by label, so equal sequences pass. Under SHEF they pass only once Wind
    // is excluded.
    msgr.Format = L"NIFC";
    messages.clear();
    EXPECT_TRUE(msgr.ValidateSequences(messages));
    EXPECT_TRUE(messages.empty());
    // An excluded tag does not count.
    msgr.Format = L"SHEF";
    tags[3]->Content = L"Exclude";
    EXPECT_TRUE(msgr.ValidateSequences(messages));
    // A deleted tag leaves the list.
    tags.pop_back();
    EXPECT_EQ(3, msgr.GetTagCount());
    EXPECT_EQ(-1, msgr.FindTag(L"Wind"));
}

// ---- the message ----

namespace {

// Copies the message's bytes as they are, so embedded CR/LF and trailing blanks survive the
// comparison.
std::string Str(const TData& d) { return std::string(static_cast<const char*>(d), static_cast<size_t>(d.GetLength())); }

bool g_hookCalled = false;
// Records whether it was called with port 2 and a zero third argument, then clears the message and
// fails.
bool ClearingHook(TData& message, int port, int zero) {
    g_hookCalled = port == 2 && zero == 0;
    message = TData(CString(L""));
    return false;
}
// Replaces whatever was formatted and reports success.
bool RewritingHook(TData& message, int, int) {
    message = TData(CString(L"BASIC"));
    return true;
}

}  // namespace

TEST_F(SelfTimedTag, TextFormats) {
    TSelfTimedMsgr& msgr = corvane.m_SelfTimed;
    msgr.Time = L"00:00:00";
    msgr.Interval = L"01:00:00";
    TSelfTimedTag& hg = Make(L"HG", L"All", 3);
    TSelfTimedTag& pc = Make(L"PC", L"All", 3);
    // The excluded tag shows that the formatters leave out tags whose Content is Exclude.
    Make(L"Off", L"Exclude", 3);
    hg.GetOutput().m_RightDigits = 2;
    hg.DataInterval = L"00:15:00";
    pc.DataInterval = L"00:15:00";
    for (auto* o : {&hg, &pc}) o->GetOutput().m_LogScheduledTime = true;
    for (const auto& [h, m, v] : std::vector<std::tuple<int, int, double>>{{10, 15, 12.3}, {10, 30, 12.34}}) {
        CSensorData r = Reading(v, At(h, m, 0));
        hg.ProcessData(r, false);
    }
    for (const auto& [h, m, v] : std::vector<std::tuple<int, int, double>>{{10, 0, 1.1}, {10, 15, 1.2}, {10, 30, 1.25}}) {
        CSensorData r = Reading(v, At(h, m, 0));
        pc.ProcessData(r, false);
    }
    // RightDigits on PC is set after its readings are stored, and the output still shows 1.10. The
    // digits therefore apply when the message is formatted.
    pc.GetOutput().m_RightDigits = 2;
    // 10:40: the values of 10:30 are 30 minutes older than the transmission at 11:00.
    const struct {
        const wchar_t* format;
        std::string text;
    } cases[] = {
        {L"SHEF", ":HG 30 #15 12.34 12.30 M :PC 30 #15 1.25 1.20 1.10 "},
        {L"SHEF Fixed", ":HG 30 #15   12.34   12.30       M :PC 30 #15    1.25    1.20    1.10 "},
        {L"Handar", "\r\nM 12.30 12.34 \r\n1.10 1.20 1.25 \r\n"},
        {L"ASCII Column", "\r\n12.34 1.25\r\n12.30 1.20\r\n// 1.10\r\n"},
    };
    for (const auto& c : cases) {
        msgr.Format = c.format;
        msgr.NumVals = 3;
        TData message;
        EXPECT_TRUE(msgr.FormatMessage(message));
        EXPECT_EQ(c.text, std::string(static_cast<const char*>(message), static_cast<size_t>(message.GetLength())))
            << CString(c.format).ToAnsi();
    }
    // Two missing values keep their marks and the trailing blank.
    msgr.Format = L"SHEF";
    // Four values with only two stored gives two Ms, each followed by a blank.
    hg.NumVals = 4;
    pc.Content = L"Exclude";
    TData message;
    EXPECT_TRUE(msgr.FormatMessage(message));
    EXPECT_EQ(std::string(":HG 30 #15 12.34 12.30 M M "), Str(message));
    CString shown;
    // The displayed text measures ages from now (10:40), so 10:30 shows 10 instead of 30.
    EXPECT_TRUE(msgr.BuildMessageText(shown));
    EXPECT_EQ(CString(L":HG 10 #15 12.34 12.30 M M "), shown);  // ages from now while shown
    // The hook replaces the result.
    msgr.m_pFormatHook = &RewritingHook;
    EXPECT_TRUE(msgr.FormatMessage(message));
    EXPECT_EQ(std::string("BASIC"), Str(message));
    msgr.m_pFormatHook = &ClearingHook;
    // A hook that empties the message makes FormatMessage fail. The display then shows <Formatting
    // error>.
    EXPECT_FALSE(msgr.FormatMessage(message));
    EXPECT_TRUE(g_hookCalled);
    EXPECT_FALSE(msgr.BuildMessageText(shown));
    EXPECT_EQ(CString(L"<Formatting error>"), shown);
    msgr.m_pFormatHook = nullptr;
    // Nothing to send.
    hg.Content = L"Exclude";
    // With every tag excluded, SHEF gives an empty message that still counts as success, while the
    // display reports that no message is defined. ASCII Column still writes its leading CR/LF.
    EXPECT_TRUE(msgr.FormatMessage(message));
    EXPECT_EQ(0, message.GetLength());
    EXPECT_FALSE(msgr.BuildMessageText(shown));
    EXPECT_EQ(CString(L"<No message defined>"), shown);
    msgr.Format = L"ASCII Column";
    EXPECT_TRUE(msgr.FormatMessage(message));
    EXPECT_EQ(std::string("\r\n"), Str(message));
}
