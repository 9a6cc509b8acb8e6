// The output menu: its entries and their path prefix, the tag menus after the output's own, the
// settings that follow the logging mode, a new record made from RecordID and RIGHT to the record,
// AlarmLogging by the logging interval, SET on the entry as a live measurement, and the locks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/core/measops.h"
#include "frontpanel/editproperty.h"
#include "setup/setup.h"
#include "setupmenus/measurementmenu.h"
#include "setupmenus/tests/outputmenutest.h"

using menuwalk::Walk;
using outputmenutest::kData;

namespace {

using Names = std::vector<std::wstring>;

class OutputMenu : public outputmenutest::OutputMenus {};

// The entries of an output not in a record, alarms none.
Names OwnLogging(const std::wstring& p) {
    return {p + L"Name",    p + L"Units",       p + L"RightDigits",   p + L"Processing",      p + L"Display",
            p + L"Log",     p + L"LogScheduledTime", p + L"LoggingInterval", p + L"RecordID", p + L"Add Alarm",
            p + L"IsBXPCurData", p + L"WebDisplay"};
}

TEST_F(OutputMenu, EntriesNameTheOutputAndTagMenusComeLast) {
    outputmenutest::MenuTagProvider provider;
    Add(L"Instantaneous");
    // The Add above made M1, so this output is M2's first, hence the "M2.O1" prefix.
    TOutput& o = Output(L"Instantaneous", L"Level");  // M2.O1
    // Tags are created after the output exists, so this output gets a MenuTag.
    provider.CreateTags();
    TOutputMenu menu(o);
    EXPECT_EQ(CString(L"M2.O1: Level"), menu.m_strName);
    EXPECT_EQ(o.GetStatusLine(), menu.m_strValue);
    EXPECT_EQ(CString(L"RIGHT more, SET meas"), menu.m_strHint);
    EXPECT_EQ(CString(L"End M2.O1: Level"), menu.m_strEndText);

    panel().Start([&] { return menu.Run(); });
    Names expected = OwnLogging(L"M2.O1: ");
    // The library's own Modbus tag first, then the test's.
    expected.push_back(L"M2.O1: MODBUS");
    expected.push_back(L"M2.O1: Tag menu");
    expected.push_back(L"End M2.O1: Level");
    Names shown;
    // Lines longer than the display are compared by the items themselves.
    for (TDisplayItem* item : menu.m_Items) {
        // Inline items are submenus whose own items show as entries of this menu, so they are
        // rebuilt and listed flat.
        if (item->m_bInline) {
            static_cast<TDisplayMenu*>(item)->RebuildMenu();
            for (TDisplayItem* sub : static_cast<TDisplayMenu*>(item)->m_Items)
                shown.push_back(std::wstring(sub->GetLine1().GetString()));
            continue;
        }
        auto* setting = dynamic_cast<TEditProperty*>(item);
        // Hidden settings are not shown on the display, so they are left out.
        if (setting && setting->GetProperty().IsHidden()) continue;
        item->UpdateText();
        shown.push_back(std::wstring(item->GetLine1().GetString()));
    }
    shown.push_back(std::wstring(menu.m_strEndText.GetString()));
    EXPECT_EQ(expected, shown);
    // The last two items are the tag menus, MODBUS first, so that is where the first tag menu is
    // found.
    EXPECT_EQ(static_cast<int>(menu.m_Items.size()) - 2, menu.GetFirstTagMenu());

    // On the display: the same entries in the same order, and the hints of RecordID.
    Names rows = Rest();
    ASSERT_EQ(expected.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(expected[i].substr(0, 20), rows[i].substr(0, 20)) << i;
    Close();
    panel().Start([&] { return menu.Run(); });
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M2.O1: RecordID"));
    // Left on RecordID, the second line cycles: the value, then after 4 s one hint, then after 5
    // more seconds the other.
    Walk(panel(), {{{}, nullptr, L"<None>"},
                   {{menuwalk::Wait(4000)}, nullptr, L"Press SET to change"},
                   {{menuwalk::Wait(5000)}, nullptr, L"RIGHT for more"}});
    EXPECT_TRUE(menu.GetPropertyItem(o.m_RecordID)->ShowTerminalRightArrow());
    Close();
}

TEST_F(OutputMenu, ANewRecordIDMakesTheRecordAndSwitchesTheLoggingSettings) {
    TMeasurement& m = Add(L"Instantaneous");
    // The interval and time are set so the new record can be checked for copying them.
    m.m_Interval = L"00:10:00";
    m.m_Time = L"00:05:00";
    TOutput& o = *m.m_Outputs.front();
    o.SetName(L"Stage");
    o.m_Log = kData;
    TSelectionInfo& ids = *LogRecs.GetSelectionInfo();
    // Only the choice is added; no record exists until it is chosen.
    ids.AddSelection(L"Rec1");  // as the editor adds a new entry

    TOutputMenu menu(o);
    Open(menu, L"M1.O1: RecordID");
    // Pick gives LEFT, then one UP for each entry before Rec1, then SET.
    Walk(panel(), {{{SET}, L"RecordID", L"<None>"}, {Pick(ids, L"Rec1"), L"M1.O1: RecordID", L"Rec1"}});
    ASSERT_NE(-1, LogRecs.Find(L"Rec1"));
    TLogRec& r = *LogRecs.Get(L"Rec1");
    EXPECT_EQ(CString(kData), r.m_LogFile.AsCString());
    EXPECT_EQ(CString(L"00:10:00"), r.m_Interval.AsCString());
    EXPECT_EQ(CString(L"00:05:00"), r.m_Time.AsCString());
    ASSERT_EQ(1, r.NumFields());
    EXPECT_EQ(o.GetLogField(), r.GetField(0));
    EXPECT_EQ(1, o.m_Sequence.AsInteger());
    // Inside a record, the output's own logging settings are hidden, and Sequence and Format are
    // shown in their place.
    EXPECT_TRUE(o.m_Log.IsHidden() && o.m_LogScheduledTime.IsHidden() && o.m_LoggingInterval.IsHidden());
    EXPECT_FALSE(o.m_Sequence.IsHidden() || o.m_Format.IsHidden());
    Walk(panel(), {{{DOWN}, L"M1.O1: Sequence", L"1"}, {{DOWN}, L"M1.O1: Format", nullptr}});

    // Back to "<None>": the output's own logging settings again, and no record made.
    Walk(panel(), {{{UP, UP, SET}, L"RecordID", L"Rec1"}, {Pick(ids, L"<None>"), L"M1.O1: RecordID", L"<None>"}});
    // Choosing "<None>" keeps the record but removes the output's field from it.
    EXPECT_EQ(1, LogRecs.GetSize());
    EXPECT_EQ(nullptr, o.GetLogField());
    EXPECT_EQ(0, r.NumFields());
    EXPECT_FALSE(o.m_Log.IsHidden() || o.m_LogScheduledTime.IsHidden() || o.m_LoggingInterval.IsHidden());
    EXPECT_TRUE(o.m_Sequence.IsHidden() && o.m_Format.IsHidden());
    // With the record left, LoggingInterval is visible again just above RecordID.
    Walk(panel(), {{{UP}, L"M1.O1: LoggingInterval", nullptr}});
    Close();
}

TEST_F(OutputMenu, AnOutputJoiningARecordGoesToItsEnd) {
    TLogRec& r = MakeRecord(L"Rec1");
    TOutput& first = Output(L"Instantaneous", L"Stage");
    TOutput& second = Output(L"Instantaneous", L"Flow");
    first.m_RecordID = L"Rec1";
    // The first output joins the record directly, without the menu.
    first.OnChangeRecordID();
    ASSERT_EQ(1, r.NumFields());

    TOutputMenu menu(second);
    Open(menu, L"M2.O1: RecordID");
    Walk(panel(), {{{SET}, L"RecordID", nullptr}, {Pick(*LogRecs.GetSelectionInfo(), L"Rec1"), nullptr, L"Rec1"}});
    EXPECT_EQ(1, LogRecs.GetSize()) << "the record exists: none is made";
    // The joining output takes the next sequence number, 2, and field index 1.
    EXPECT_EQ(2, second.m_Sequence.AsInteger());
    ASSERT_EQ(2, r.NumFields());
    EXPECT_EQ(second.GetLogField(), r.GetField(1));
    Close();
}

TEST_F(OutputMenu, RightOnRecordIDOpensTheRecordItNames) {
    MakeRecord(L"Rec1");
    TOutput& o = Output(L"Instantaneous", L"Stage");
    o.m_RecordID = L"Ghost";  // names no record
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: RecordID");
    // RIGHT on an ID that names no record stays on the entry.
    Walk(panel(), {{{RIGHT}, L"M1.O1: RecordID", L"Ghost"}});

    o.m_RecordID = L"Rec1";
    o.OnChangeRecordID();
    // RIGHT on a real record opens its menu; CANCEL returns to the output's entry.
    Walk(panel(), {{{RIGHT}, L"RecordID", L"Rec1"},
                   {{DOWN}, L"LogFile", nullptr},
                   {{CANCEL}, L"M1.O1: RecordID", L"Rec1"}});
    Close();
}

TEST_F(OutputMenu, AlarmLoggingShowsOnlyWithALoggingGridOfItsOwn) {
    TMeasurement& m = Add(L"Instantaneous");
    m.m_Interval = L"00:15:00";
    TOutput& o = *m.m_Outputs.front();
    // An alarm is added so that AlarmLogging has an alarm setting to follow.
    o.m_Alarms.push_back(new TAlarm(o));
    const struct {
        const wchar_t* logging;
        bool shown;
    } cases[] = {{L"00:00:00", false}, {L"00:15:00", false}, {L"01:00:00", true}};
    for (const auto& c : cases) {
        o.m_LoggingInterval = c.logging;
        TOutputMenu menu(o);
        panel().Start([&] { return menu.Run(); });
        EXPECT_EQ(c.shown, !o.m_AlarmLogging.IsHidden()) << CString(c.logging).ToAnsi();
        Close();
    }

    // Chosen in the menu, the grid shows AlarmLogging among the alarms' settings at once.
    o.m_LoggingInterval = L"00:00:00";
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: LoggingInterval");
    // The list is filled before Pick reads the entry's index from it.
    o.PopulateLoggingIntervalList();
    Walk(panel(), {{{SET}, L"LoggingInterval", L"00:00:00"},
                   {Pick(*o.m_LoggingInterval.GetSelectionInfo(), L"01:00:00"), nullptr, L"01:00:00"}});
    const Names rest = Rest();
    EXPECT_NE(std::find(rest.begin(), rest.end(), L"M1.O1: AlarmLogging"), rest.end());
    Close();
}

TEST_F(OutputMenu, SetOnTheEntryMeasuresLiveWhenTheMeasurementCan) {
    // runs is static so the capture-less lambda can reach it.
    static std::atomic<int> runs{0};
    auto count = [](TMeasurement&, const TTime&, bool live, bool) {
        if (live) ++runs;
    };
    SetMeasOperationForTest(eInstantaneous, count);
    SetMeasOperationForTest(eAverage, count);
    const struct {
        const wchar_t* type;
        const wchar_t* hint;
        int runs;
    } cases[] = {{L"Average", L"RIGHT shows details", 0}, {L"Instantaneous", L"RIGHT more, SET meas", 1}};
    for (const auto& c : cases) {
        runs = 0;
        TMeasurement& m = Add(c.type);
        m.m_MeasName = L"Level";
        TMeasurementMenu menu(m);
        const std::wstring entry = m.m_Outputs.front()->GetTitle().GetString();
        Open(menu, entry.c_str());
        Walk(panel(), {{{menuwalk::Wait(4000)}, entry.c_str(), c.hint}});
        panel().Press(SET);
        panel().Advance(1000);
        EXPECT_EQ(c.runs, runs.load()) << CString(c.type).ToAnsi();
        // After SET the cursor stays on the output's entry.
        EXPECT_TRUE(menuwalk::Matches(entry.c_str(), menuwalk::Row(panel(), 0))) << "SET stays on the entry";
        Close();
        // The measurements are cleared so that each case starts with an empty list.
        stationlist::ClearMeasurements();
    }
}

TEST_F(OutputMenu, EditsNeedTheSetupAndTheOutput) {
    TOutput& o = Output(L"Instantaneous", L"Stage");
    o.m_RightDigits = 2;
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: RightDigits");

    // The setup is locked elsewhere: refused with a message, nothing changes.
    ASSERT_TRUE(::Setup.LockWrite(0));
    Walk(panel(), {{{SET}, L"RightDigits", nullptr}, {{UP, SET}, L"Updating...", L""}});
    // The failure message names the lock, and after CANCEL the value is still 2.
    Walk(panel(), {{{menuwalk::Wait(1000)}, L"Failed to update:", L"Setup is locked"},
                   {{CANCEL}, L"M1.O1: RightDigits", L"2"}});
    ::Setup.UnlockWrite();
    EXPECT_EQ(2, o.m_RightDigits.AsInteger());

    // The output is busy for longer than a second: dropped without a message.
    ASSERT_TRUE(o.LockExecute(0));
    Walk(panel(), {{{SET, UP, SET, menuwalk::Wait(1000)}, L"M1.O1: RightDigits", L"2"}});
    o.UnlockExecute();
    EXPECT_EQ(2, o.m_RightDigits.AsInteger());

    // Free: stored, and no lock stays held.
    Walk(panel(), {{{SET, UP, SET}, L"M1.O1: RightDigits", L"3"}});
    EXPECT_EQ(3, o.m_RightDigits.AsInteger());
    // Both locks can be taken again at once, so the edit released them.
    EXPECT_TRUE(::Setup.LockWrite(0));
    ::Setup.UnlockWrite();
    EXPECT_TRUE(o.LockExecute(0));
    o.UnlockExecute();
    Close();
}

TEST_F(OutputMenu, ANewNameRenamesTheOutputsCurrentDataTag) {
    TOutput& o = Output(L"Instantaneous", L"Stage");
    Output(L"Instantaneous", L"Flow");
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: Name");
    // "Flow" is taken: the tag makes the name unique.
    Walk(panel(), {{{SET, LEFT, SET}, L"Name", nullptr}});
    panel().Type(L"Flow");
    panel().Press(SET);
    EXPECT_NE(CString(L"Stage"), o.GetName());
    EXPECT_NE(CString(L"Flow"), o.GetName());
    // The output's current-data tag carries the same name the output ended with.
    EXPECT_EQ(o.GetDCTag()->GetName(), o.GetName());
    Close();
}

}  // namespace
