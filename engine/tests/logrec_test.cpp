/*
 * Tests log records, where each output's log field formats its reading through format tokens, the
 * fields are kept in the order of their sequence numbers, and a record writes one line to the data
 * log once every field that is due in the current period has posted. Each fixture test runs on a
 * virtual clock at 10:15:05. Field gives every output a measurement of its own, with a reading
 * stamped 10:15:00 and a period from 10:15 to 10:30. Lines reads the log back and checks that each
 * entry is a record named Rec at 10:15:00. The last test drives two schedule threads for 1000
 * seconds and expects one whole line each second.
 */
#include <gtest/gtest.h>

#include "outputtest.h"

using namespace outputtest;

namespace {

constexpr const wchar_t* kData = L"\\Flash Disk\\data.log";

class LogRecords : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::UseVirtualClockAt(At(10, 15, 5));
        MakeLog(kData);
    }
    void TearDown() override { Pentar.Empty(); }

    // An output of its own measurement, in the record, with a current reading.
    TOutput& Field(const CString& name, double value, const CString& format = L"<name> <val> <qual>") {
        // The measurement's index is its place in station.list, and the measurement is also added
        // to Measurements.
        const int m = static_cast<int>(station.list.size());
        station.list.push_back(std::make_unique<TMeasurement>());
        station.list.back()->m_nIndex = m;
        Bare(*station.list.back());
        Measurements.push_back(station.list.back().get());
        TOutput& o = station.Add(name, m);
        // The reading is stamped 10:15:00 with units "ft", which the <units> token prints.
        CSensorData d = Reading(value, At(10, 15, 0));
        d.m_Units = L"ft";
        o.SetData(d);
        EXPECT_TRUE(o.AddToLogRecord(L"Rec", format));
        // Current run at 10:15 and next at 10:30, so the reading belongs to the current period.
        SetTimes(o, At(10, 15, 0), At(10, 30, 0));
        return o;
    }
    static void SetTimes(TOutput& o, const TTime& current, const TTime& next) {
        TMeasurement& m = o.GetMeasurement();
        // The run times are written under the measurement's m_semTimes lock.
        m.m_semTimes.Lock();
        m.m_tmRunStart = current;
        m.m_tmNextRun = next;
        m.m_semTimes.Unlock();
    }
    TLogRec& Record() { return *LogRecs.Get(L"Rec"); }
    std::vector<std::wstring> Lines() {
        std::vector<std::wstring> out;
        for (const Entry& e : Entries(kData)) {
            EXPECT_TRUE(e.record);
            EXPECT_EQ(e.name, L"Rec");
            EXPECT_EQ(e.time, At(10, 15, 0));
            out.push_back(e.value);
        }
        return out;
    }

    ReportLines lines;
    Station station{0};
    // Tests call MakeRecord before Field, so the record Rec exists when AddToLogRecord runs.
    void MakeRecord(const wchar_t* separator = L",", bool hanging = false) {
        auto* r = new TLogRec();
        r->m_RecordID = L"Rec";
        r->m_Separator = separator;
        r->m_HangingSeparator = hanging;
        LogRecs.Add(r);
    }
};

}  // namespace

TEST_F(LogRecords, FieldFormats) {
    MakeRecord();
    const struct {
        const wchar_t* format;
        bool posted;
        const wchar_t* text;
    } cases[] = {
        {L"Level", true, L"Level"},
        {L"<name>=<val>", true, L"Stage=4.25"},
        {L"<NAME> <Val> <qual> <units>", true, L"Stage 4.25 G ft"},
        {L"name val", true, L"name val"},
        {L"<name> <val> <qual> <units>", false, L"Stage ??? U "},
    };
    TOutput& o = Field(L"Stage", 4.25);
    for (const auto& c : cases) {
        o.m_Format = c.format;
        TLogField field(o);
        if (c.posted) field.Post();
        EXPECT_EQ(field.Format(), CString(c.text)) << CString(c.format).ToAnsi();
    }
    TLogField level(o);
    o.m_Format = L"Level";
    // Initialize splits the constant format into a single constant token, and the format has no
    // name token.
    level.Initialize();
    ASSERT_EQ(level.GetTokenCount(), 1);
    EXPECT_EQ(level.GetTokenType(0), TLogField::eConst);
    EXPECT_FALSE(level.FormatIncludesName());

    // Parse cuts through the constant text, then up to the separator.
    CString line = L"Level, x 3,Level 9", text;
    EXPECT_TRUE(level.Parse(line, text, L","));
    EXPECT_EQ(text, CString(L"Level"));
    EXPECT_EQ(line, CString(L" x 3,Level 9"));
    o.m_Format = L"<val>";
    TLogField value(o);
    EXPECT_TRUE(value.Parse(line, text, L","));
    EXPECT_EQ(text, CString(L" x 3"));
    EXPECT_TRUE(level.Parse(line, text, L","));
    EXPECT_EQ(text, CString(L"Level 9"));
    EXPECT_TRUE(line.IsEmpty());
    line = L"nothing";
    // A line without the constant text fails to parse and is reported.
    EXPECT_FALSE(level.Parse(line, text, L","));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Failed field parse: const data not found"));
}

TEST_F(LogRecords, SequencesAndIDs) {
    MakeRecord();
    // An empty record and an unknown record ID both give 1.
    EXPECT_EQ(Record().ComputeNextSequence(), 1);
    EXPECT_EQ(LogRecs.ComputeNextSequence(L"Nowhere"), 1);
    TOutput& a = Field(L"A", 1);
    TOutput& b = Field(L"B", 2);
    TOutput& c = Field(L"C", 3);
    // Each output is moved into Rec with a new sequence; of two equal sequences, the one added
    // later comes first.
    for (auto [o, seq] : {std::pair<TOutput*, int>{&a, 2}, {&b, 1}, {&c, 2}}) {
        o->RemoveFromLogRecord();
        o->m_Sequence = seq;
        o->m_RecordID = L"Rec";
        o->OnChangeRecordID();
    }
    // 2, 1, 2 added: 1, then the second 2, then the first.
    EXPECT_EQ(Record().GetField(0), b.GetLogField());
    EXPECT_EQ(Record().GetField(1), c.GetLogField());
    EXPECT_EQ(Record().GetField(2), a.GetLogField());
    EXPECT_EQ(Record().GetField(3), nullptr);
    c.m_Sequence = 4;
    LogRecs.Sort(L"Rec");
    EXPECT_EQ(Record().GetField(2), c.GetLogField());
    // With sequences 1, 2 and 4 in the record, the next sequence computed is 3, not one past the
    // largest.
    EXPECT_EQ(Record().ComputeNextSequence(), 3);
    EXPECT_EQ(LogRecs.ComputeNextSequence(L"Rec"), 3);

    // An empty ID and "<None>" are not valid record IDs.
    EXPECT_FALSE(TLogRecList::IsValidRecordID(L""));
    EXPECT_FALSE(TLogRecList::IsValidRecordID(L"<None>"));
    EXPECT_TRUE(TLogRecList::IsValidRecordID(L"Record01"));
    EXPECT_FALSE(LogRecs.AddField(nullptr));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"NULL field added in TLogRecList::AddField()"));
}

TEST_F(LogRecords, LineOnceTheRecordIsComplete) {
    const struct {
        const wchar_t* separator;
        bool hanging;
        const wchar_t* line;
    } cases[] = {
        {L",", false, L"Stage 12.5 G,Temp 3.2 G"},
        {L", ", false, L"Stage 12.5 G, Temp 3.2 G"},
        {L", ", true, L"Stage 12.5 G, Temp 3.2 G, "},
    };
    for (const auto& c : cases) {
        MakeRecord(c.separator, c.hanging);
        TOutput& stage = Field(L"Stage", 12.5);
        TOutput& temp = Field(L"Temp", 3.2);
        // Each case erases the log so that Lines sees only its own output.
        Pentar.GetByName(kData)->EraseData();
        LogRecs.Log(stage.GetLogField());
        // Only one of the two fields has posted, so no line yet.
        EXPECT_TRUE(Lines().empty());
        LogRecs.Log(temp.GetLogField());
        EXPECT_EQ(Lines(), std::vector<std::wstring>{c.line});
        // The posts are cleared with the line.
        EXPECT_FALSE(stage.GetLogField()->IsPosted());
        // Measurements and records are cleared so the next case starts with a fresh Rec.
        Measurements.clear();
        station.list.clear();
        Station::ForgetRecords();
    }
}

TEST_F(LogRecords, LaterMeasurementsAndCollisions) {
    MakeRecord();
    TOutput& stage = Field(L"Stage", 12.5);
    TOutput& temp = Field(L"Temp", 3.2);
    TOutput& off = Field(L"Off", 1.0);
    // A disabled measurement does not hold the line back.
    off.GetMeasurement().m_Enable = false;
    // Temp's measurement is already in the next period: it does not hold the line back.
    SetTimes(temp, At(10, 30, 0), At(10, 30, 0));
    LogRecs.Log(stage.GetLogField());
    // Temp's measurement has moved on to the next period, so Stage's post alone completes the
    // line, and Temp prints as unposted.
    EXPECT_EQ(Lines(), std::vector<std::wstring>{L"Stage 12.5 G,Temp ??? U"});

    // A second post in one period keeps the first value.
    SetTimes(temp, At(10, 15, 0), At(10, 30, 0));
    LogRecs.Log(stage.GetLogField());
    CSensorData d = stage.GetData();
    d.m_Value = 99.0;
    stage.SetData(d);
    // A second post by Stage in the same period is reported as a collision and keeps 12.5, not 99.
    LogRecs.Log(stage.GetLogField());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M2.O1: Stage: collision with previous post") ||
                lines.Has(REPORT_DEBUG, L"M1.O1: Stage: collision with previous post"));
    LogRecs.Log(temp.GetLogField());
    EXPECT_EQ(Lines().back(), L"Stage 12.5 G,Temp 3.2 G");

    // A field whose record went: a warning, nothing logged.
    TLogField* field = temp.GetLogField();
    TLogRec* record = &Record();
    LogRecs.Remove(record);
    LogRecs.Log(field);
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Log record Rec not found"));
    // Added back so the record stays in the list.
    LogRecs.Add(record);
}

// Two schedule threads post the two fields of one record: one whole line per period.
TEST(LogRecordThreads, OneLinePerPeriod) {
    enginetest::UseVirtualClockAt(At(10, 0, 0));
    Report.SetBypass(true);
    MakeLog(kData);
    auto* record = new TLogRec();
    record->m_RecordID = L"Rec";
    // The record and both measurements run every second.
    record->m_Interval = L"00:00:01";
    LogRecs.Add(record);
    Station station(2);
    for (int i = 0; i < 2; ++i) {
        station.M(i).m_Interval = L"00:00:01";
        TOutput& o = station.Add(i == 0 ? L"A" : L"B", i);
        ASSERT_TRUE(o.AddToLogRecord(L"Rec", L"<name> <val> <qual>"));
    }
    enginetest::Recorder::Get().Install(eInstantaneous);
    // Each run posts the measurement's index plus one, so A posts 1 and B posts 2.
    enginetest::Recorder::Get().body = [](TMeasurement& m, const TTime& t, bool live) {
        CSensorData d = Reading(m.m_nIndex + 1.0, t);
        m.m_Outputs[0]->ProcessData(d, live);
    };
    Engine.Start(false);
    bool ran = true;
    // Ten steps of 100,000 virtual ms make 1000 seconds; the loop stops early if RunFor returns
    // false, which the assert after it catches.
    for (int step = 0; step < 10 && ran; ++step) ran = VirtualClock::RunFor(100000);
    enginetest::StopRecording();
    ASSERT_TRUE(ran);

    const std::vector<Entry> entries = Entries(kData);
    EXPECT_EQ(entries.size(), 1000u);
    TTime expect = At(10, 0, 1);
    for (const Entry& e : entries) {
        // One line per second from 10:00:01, each holding both fields.
        ASSERT_EQ(e.time, expect);
        ASSERT_EQ(e.value, L"A 1.00 G,B 2.00 G");
        expect = expect + TTimeSpan(1000);
    }
    Pentar.Empty();
}
