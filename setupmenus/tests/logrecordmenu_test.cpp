// The log record menus: renaming a record and its outputs with it, the fields in sequence order
// and re-sorted by a new Sequence, the fields entry, a new Format in the next logged line, and the
// record list's lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/outputs/logrec.h"
#include "logs/logfile/logcursor.h"
#include "logs/logmanager/logdesc.h"
#include "setup/selection.h"
#include "setupmenus/logrecordmenu.h"
#include "setupmenus/tests/outputmenutest.h"

using menuwalk::Wait;
using menuwalk::Walk;
using outputmenutest::kData;

namespace {

using Names = std::vector<std::wstring>;

class LogRecordMenu : public outputmenutest::OutputMenus {
protected:
    // An output of a measurement of its own, in the record at the sequence given.
    TOutput& Field(const wchar_t* name, const wchar_t* record, int sequence) {
        TOutput& o = Output(L"Instantaneous", name);
        o.m_RecordID = record;
        o.m_Sequence = sequence;
        o.OnChangeRecordID();
        EXPECT_NE(nullptr, o.GetLogField());
        return o;
    }
    static Names FieldNames(const TLogRec& r) {
        Names out;
        for (int i = 0; i < r.NumFields(); ++i) out.push_back(r.GetField(i)->GetName().GetString());
        return out;
    }
    // The newest record line of the data log.
    static std::wstring LastRecordLine() {
        CLogDesc* log = Pentar.GetByName(kData);
        if (!log) return L"";
        LOGCURSOR c(log->GetLog());
        if (!c.GotoBottom() || c.IsNote() || !c.IsRecord()) return L"";
        LONGLONG t = 0;
        wchar_t name[LOG_NAME_CHARS] = {}, text[LOG_TEXT_CHARS] = {};
        return c.ReadRecord(t, name, text) ? std::wstring(text) : std::wstring();
    }
};

TEST_F(LogRecordMenu, RenamingARecordTakesItsOutputsAlong) {
    TLogRec& r = MakeRecord(L"Rec1");
    MakeRecord(L"Rec2");
    TOutput& stage = Field(L"Stage", L"Rec1", 1);
    TOutput& flow = Field(L"Flow", L"Rec1", 2);
    TLogRecordMenu menu(r);
    EXPECT_EQ(CString(L"Rec1"), menu.m_strName);
    panel().Start([&] { return menu.Run(); });
    Walk(panel(), {{{}, L"RecordID", L"Rec1"}, {{SET, LEFT, SET}, L"RecordID", nullptr}});
    panel().Type(L"Main");
    panel().Press(SET);
    EXPECT_EQ(CString(L"Main"), r.GetRecordID());
    EXPECT_EQ(CString(L"Main"), stage.m_RecordID.AsCString());
    EXPECT_EQ(CString(L"Main"), flow.m_RecordID.AsCString());
    EXPECT_EQ(0, LogRecs.Find(L"Main"));
    EXPECT_EQ(-1, LogRecs.Find(L"Rec1"));
    EXPECT_EQ(stage.GetLogFile(), CString(kData)) << "the outputs still log through it";
    // The outputs' choice of records follows the new name.
    const TSelectionInfo& ids = *LogRecs.GetSelectionInfo();
    EXPECT_GE(ids.FindIndex(L"Main"), 0);
    EXPECT_EQ(-1, ids.FindIndex(L"Rec1"));
    // Title and end line follow.
    EXPECT_EQ(CString(L"Main"), menu.m_strName);
    Walk(panel(), {{{UP}, L"End Main", nullptr}});

    // Another record's ID is refused: outputs find their record by it.
    Walk(panel(), {{{DOWN, SET, LEFT, SET}, L"RecordID", nullptr}});
    panel().Type(L"Rec2");
    Walk(panel(), {{{SET}, L"Failed to update:", L"Record ID in use"}, {{CANCEL}, L"RecordID", L"Main"}});
    EXPECT_EQ(CString(L"Main"), stage.m_RecordID.AsCString());
    Close();
}

TEST_F(LogRecordMenu, FieldsInSequenceOrderAndReSortedByANewSequence) {
    TLogRec& r = MakeRecord(L"Rec1");
    Field(L"Stage", L"Rec1", 1);
    TOutput& flow = Field(L"Flow", L"Rec1", 2);
    Field(L"Temp", L"Rec1", 3);
    TLogRecordMenu menu(r);
    panel().Start([&] { return menu.Run(); });
    EXPECT_EQ((Names{L"RecordID", L"LogFile", L"Interval", L"Time", L"Separator", L"HangingSeparator", L"Fields (3)",
                     L"End Rec1"}),
              Rest());
    // SET on the fields entry does nothing; RIGHT opens the list.
    Walk(panel(), {{{UP, SET}, L"Fields (3)", nullptr}, {{RIGHT}, L"Stage", nullptr}});
    EXPECT_EQ((Names{L"Stage", L"Flow", L"Temp", L"End Fields"}), Rest());

    // Flow's Sequence to 5: after Temp in the record and in the list.
    Walk(panel(), {{{DOWN, DOWN, RIGHT}, L"Sequence", L"2"}, {{SET}, L"Sequence", nullptr}});
    panel().Press({UP, UP, UP, SET});
    EXPECT_EQ(5, flow.m_Sequence.AsInteger());
    EXPECT_EQ((Names{L"Stage", L"Temp", L"Flow"}), FieldNames(r));
    Walk(panel(), {{{CANCEL}, nullptr, nullptr}});
    panel().Press(DOWN);  // from wherever the list put the cursor, to its first entry
    while (menuwalk::Row(panel(), 0) != L"Stage") panel().Press(DOWN);
    EXPECT_EQ((Names{L"Stage", L"Temp", L"Flow", L"End Fields"}), Rest());
    Close();
}

TEST_F(LogRecordMenu, ANewFormatShowsInTheNextLoggedLine) {
    TLogRec& r = MakeRecord(L"Rec1");
    r.m_Interval = L"00:15:00";
    TOutput& o = Field(L"Stage", L"Rec1", 1);
    o.m_Format = L"<val>";
    o.GetLogField()->Initialize();
    TMeasurement& m = o.GetMeasurement();
    // The measurement's current sample is the record's current period.
    const TTime now = TTime::GetCurrentTime();
    const TTime current = r.CurrentScheduledTime(now);
    m.m_semTimes.Lock();
    m.m_tmRunStart = current;
    m.m_tmNextRun = r.NextScheduledTime(now);
    m.m_semTimes.Unlock();
    auto log = [&](double value) {
        CSensorData reading = o.GetData();
        reading.m_Value = value;
        reading.m_Quality = qualityGood;
        reading.m_TimeStamp = reading.m_TimeTaken = current;
        testsupport::OnThread([&] {
            o.ProcessData(reading, false);
            return 0;
        });
    };
    log(1.5);
    EXPECT_EQ(L"1.50", LastRecordLine());

    TLogFieldMenu menu(*o.GetLogField());
    Open(menu, L"Format");
    Walk(panel(), {{{SET}, L"Format", L"<val>"}, {Pick(g_siFieldFormats, L"<name> <val>"), L"Format", L"<name> <val>"}});
    Close();
    log(2.5);
    EXPECT_EQ(L"Stage 2.50", LastRecordLine());

    // The same from the output's menu.
    TOutputMenu outputMenu(o);
    Open(outputMenu, L"M1.O1: Format");
    Walk(panel(), {{{SET}, L"Format", nullptr}, {Pick(g_siFieldFormats, L"<name> <val> <qual>"), L"M1.O1: Format", nullptr}});
    Close();
    log(3.5);
    EXPECT_EQ(L"Stage 3.50 G", LastRecordLine());
}

TEST_F(LogRecordMenu, ABusyRecordListRefusesTheEdit) {
    TLogRec& r = MakeRecord(L"Rec1");
    TLogRecordMenu menu(r);
    Open(menu, L"Separator");
    ASSERT_TRUE(LogRecs.LockWrite(0));
    Walk(panel(), {{{SET, SET, Wait(1000)}, L"Failed to update:", L"Record in use"}, {{CANCEL}, L"Separator", L","}});
    LogRecs.UnlockWrite();
    EXPECT_EQ(CString(L","), r.m_Separator.AsCString());
    Close();
}

}  // namespace
