// The Log Records menu: the proposed IDs, the unique and non-blank ID, a record made whatever
// the Interval editor answers, the next record from the last one's settings, and a deleted
// record's outputs let go.
#include <gtest/gtest.h>

#include "engine/core/measurement.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "mainprogram/menus/logrecordsmenu.h"
#include "setupmenus/tests/outputmenutest.h"

using menuwalk::Text;
using menuwalk::Wait;
using menuwalk::Walk;
using outputmenutest::kData;

namespace {

// idxDefaultMeasurement is static and the tests set it, so TearDown puts it back to -1 after
// ending any panel call and before the base teardown.
class LogRecordsWalk : public outputmenutest::OutputMenus {
protected:
    void TearDown() override {
        EndPanelCall();
        TMeasurement::idxDefaultMeasurement = -1;
        OutputMenus::TearDown();
    }
};

}  // namespace

TEST_F(LogRecordsWalk, TheProposedIDCountsTheRecords) {
    TLogRecordsMenu menu;
    // The proposed ID is "Record" followed by the record count plus one: no records give Record01
    // and three give Record04.
    panel().Start([&] { return menu.AddLogRecord(); });
    Walk(panel(), {{{}, L"Edit RecordID", L"Record01*"}});
    // CANCEL at the ID editor makes no record, as the count of 3 below shows.
    panel().Press(CANCEL);
    panel().Finish();
    for (const wchar_t* id : {L"A", L"B", L"C"}) MakeRecord(id);
    panel().Start([&] { return menu.AddLogRecord(); });
    Walk(panel(), {{{}, L"Edit RecordID", L"Record04*"}});
    panel().Press(CANCEL);
    panel().Finish();
    EXPECT_EQ(3, LogRecs.GetSize());
    // OnSet lists the records before the fixed items and puts the record count in the menu's name.
    panel().Start([&] { return menu.OnSet(); });
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"B", L"C", L"Add record", L"Delete record", L"End Log Records"}),
              menuwalk::Entries(panel()));
    EXPECT_EQ(CString(L"Log Records (3)"), menu.m_strName);
    panel().Press(LEFT);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(LogRecordsWalk, ATakenThenABlankIDAreRefusedAndCancelAtIntervalStillMakesTheRecord) {
    // With one record the proposal is Record02, which is already taken, so the first SET is
    // refused.
    MakeRecord(L"Record02");
    TMeasurement::idxDefaultMeasurement = -1;
    TLogRecordsMenu menu;
    panel().Start([&] { return menu.AddLogRecord(); });
    // Each refusal shows for 5000 ms and then the editor returns; once Main is accepted, CANCEL at
    // the Interval editor still leaves a record, with 00:15:00 and 00:00:00 because no measurement
    // is the default.
    Walk(panel(), {
        {{SET}, L"ID must be unique", L"Please try again"},
        {{Wait(5000)}, L"Edit RecordID", L"Record02*"},
        {{LEFT, SET, SET}, L"ID can't be blank", L"Please try again"},
        {{Wait(5000), Text(L"Main")}, L"Edit RecordID", L"Main*"},
        {{SET}, L"Interval*", nullptr},
    });
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
    TLogRec* record = LogRecs.Get(CString(L"Main"));
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(CString(L"00:15:00"), record->m_Interval.AsCString());
    EXPECT_EQ(CString(L"00:00:00"), record->m_Time.AsCString());
}

TEST_F(LogRecordsWalk, TheDefaultMeasurementsTimesThenTheLastRecordsSettings) {
    TOutput& o = Output(L"Instantaneous", L"Stage");
    o.GetMeasurement().m_Interval = L"00:05:00";
    o.GetMeasurement().m_Time = L"00:01:00";
    // Measurement index 0 is the default, so the first record takes its interval and time.
    TMeasurement::idxDefaultMeasurement = 0;
    TLogRecordsMenu menu;
    panel().Start([&] { return menu.AddLogRecord(); });
    Walk(panel(), {{{SET}, L"Interval*", nullptr}});
    panel().Press(CANCEL);
    panel().Finish();
    ASSERT_NE(nullptr, LogRecs.Get(CString(L"Record01")));
    EXPECT_EQ(CString(L"00:05:00"), LogRecs.Get(CString(L"Record01"))->m_Interval.AsCString());

    // With no default measurement, Record02 copies Record01's interval and time instead of taking
    // the fixed 00:15:00.
    TMeasurement::idxDefaultMeasurement = -1;
    panel().Start([&] { return menu.AddLogRecord(); });
    Walk(panel(), {{{SET}, L"Interval*", nullptr}});
    panel().Press(CANCEL);
    panel().Finish();
    TLogRec* next = LogRecs.Get(CString(L"Record02"));
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(CString(L"00:05:00"), next->m_Interval.AsCString());
    EXPECT_EQ(CString(L"00:01:00"), next->m_Time.AsCString());
}

TEST_F(LogRecordsWalk, DeletingARecordLetsGoOfItsOutputs) {
    MakeRecord(L"Rec1");
    std::vector<TOutput*> outputs;
    for (const wchar_t* name : {L"A", L"B", L"C"}) {
        TOutput& o = Output(L"Instantaneous", name);
        o.m_RecordID = L"Rec1";
        // OnChangeRecordID attaches each output to Rec1 through its own log field, three fields in
        // all.
        o.OnChangeRecordID();
        ASSERT_NE(nullptr, o.GetLogField());
        outputs.push_back(&o);
    }
    ASSERT_EQ(3, LogRecs.Get(CString(L"Rec1"))->NumFields());
    TLogRecordsMenu menu;
    panel().Start([&] { return menu.DeleteLogRecord(); });
    Walk(panel(), {{{}, L"Select Record ID", L"Rec1"}, {{SET}, L"Delete Rec1?", nullptr}});
    // SET answers the delete question, after which each output is set to <None> and loses its log
    // field.
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_EQ(nullptr, LogRecs.Get(CString(L"Rec1")));
    for (TOutput* o : outputs) {
        EXPECT_EQ(CString(L"<None>"), CString(o->m_RecordID));
        EXPECT_EQ(nullptr, o->GetLogField());
    }
    // With no records left, nothing is asked.
    panel().Start([&] { return menu.DeleteLogRecord(); });
    // DeleteLogRecord returns 0 without showing a screen when no record is left.
    EXPECT_EQ(0u, panel().Finish());
}
