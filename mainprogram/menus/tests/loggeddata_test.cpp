// "Logged Data": the shared walk of the log viewers over a whole log, the choice of the log, an
// empty log, the fields of a record line (known record, disabled field, unknown record) and RIGHT
// on a long entry.
#include <gtest/gtest.h>

#include <string>

#include "engine/outputs/logrec.h"
#include "logs/logfile/logformat.h"
#include "mainprogram/menus/loggeddata.h"
#include "setupmenus/tests/logviewwalk.h"
#include "setupmenus/tests/outputmenutest.h"

using outputmenutest::kData;

namespace {

// Fixture that runs a TLoggedDataList on the simulated panel; each test writes its own entries
// into the log named kData before opening the viewer.
class LoggedData : public outputmenutest::OutputMenus {
protected:
    // The log is looked up by name on each call, so entries appended here are the ones the viewer
    // reads.
    CLogDesc& Log() { return *Pentar.GetByName(kData); }
    // The list run with data.log chosen.
    void View() {
        // Run first offers the log choice, with kData as the proposed log on the second row; SET
        // takes it and the viewer opens on the newest entry.
        panel().Start([this] { return list.Run(); });
        EXPECT_EQ(L"Select Log", Row(0));
        EXPECT_EQ(std::wstring(kData), Row(1));
        panel().Press(SET);
    }
    // CANCEL leaves the viewer and then the list; Run returns 0 when nothing else was chosen.
    void Close() {
        panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    std::wstring Row(int r) { return menuwalk::Row(panel(), r); }

    // The list is a member, so its title, hints and window can still be checked after Run has
    // returned.
    TLoggedDataList list;
};

TEST_F(LoggedData, TheViewersWalk) {
    logviewwalk::Fill(Log(), 60);
    View();
    // While a log is shown, the title names its file and the help key; Close puts the plain title
    // back.
    EXPECT_EQ(CString(L"Logged Data: \\Flash Disk\\data.log - ? for Help"), list.m_strTitle);
    logviewwalk::Walk(panel(), Log(), 60);
    Close();
    EXPECT_EQ(CString(L"Logged Data"), list.m_strTitle);
    EXPECT_TRUE(list.m_AltHints.empty());
    // After closing, the window keeps no cursor into the log.
    EXPECT_EQ(nullptr, list.GetWindow().GetCursor()) << "nothing of the log stays";
}

TEST_F(LoggedData, NoLogChosenOrAnEmptyOne) {
    // CANCEL on the log choice ends Run with 0 and opens no viewer.
    panel().Start([this] { return list.Run(); });
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
    View();
    EXPECT_EQ(L"No data in log", Row(0));
    Close();
    // As an entry of the main menu.
    list.UpdateText();
    EXPECT_EQ(CString(L"Logged Data"), list.m_strName);
    EXPECT_EQ(CString(L"RIGHT to view log"), list.m_strValue);
    EXPECT_TRUE(list.ShowTerminalRightArrow());
}

TEST_F(LoggedData, EveryKindOfEntry) {
    const LONGLONG t = logviewwalk::EntryTime(0).GetTicks();
    ASSERT_TRUE(Log().AppendNote(t, L"a note"));
    ASSERT_TRUE(Log().AppendRecord(t + 1000, L"Rec1", L"1.00,2.00"));
    // The fourth argument changes the letter after the value: 1 shows as B here, where 0 shows as
    // G in RightScrollsALongEntry.
    ASSERT_TRUE(Log().AppendSensor(t + 2000, L"Flow", L"cfs", 1, L"3.00"));
    View();
    EXPECT_EQ(L"Flow 3.00 B cfs", Row(0));
    // The sensor entry is t + 2000 ms, two seconds after entry 0, so its time line keeps the first
    // 17 characters of Time(0) and ends in 02.
    EXPECT_EQ(logviewwalk::Time(0).substr(0, 17) + L"02", Row(1));
    panel().Press(UP);
    EXPECT_EQ(L"Rec1 1.00,2.00", Row(0));
    panel().Advance(4000);
    panel().Press(UP);
    EXPECT_EQ(L"a note", Row(0));
    Close();
}

TEST_F(LoggedData, TheFieldsOfARecordLine) {
    // Three outputs with sequences 1 to 3 and the record ID Rec1 become Rec1's three fields once
    // OnChangeRecordID has run for each.
    TLogRec& r = MakeRecord(L"Rec1");
    TOutput& stage = Output(L"Instantaneous", L"Stage");
    TOutput& temp = Output(L"Instantaneous", L"Temp");
    TOutput& flow = Output(L"Instantaneous", L"Flow");
    int sequence = 0;
    for (TOutput* o : {&stage, &temp, &flow}) {
        o->m_Sequence = ++sequence;
        o->m_RecordID = L"Rec1";
        o->OnChangeRecordID();
    }
    ASSERT_EQ(3, r.NumFields());
    stage.m_Format = L"<name> <val>";
    flow.m_Format = L"<val>";
    // Initialize makes the new formats take effect in the log fields; Temp keeps its format.
    for (TOutput* o : {&stage, &flow}) o->GetLogField()->Initialize();
    temp.GetMeasurement().m_Enable = false;  // not in the lines, still counted
    const LONGLONG t = logviewwalk::EntryTime(0).GetTicks();
    // The line as the station writes it: Stage by "<name> <val>", Flow by "<val>", and no part for
    // the disabled Temp.
    ASSERT_TRUE(Log().AppendRecord(t, L"Rec1", L"Stage 1.00,3.00"));
    // The empty part between the commas still counts as a part.
    ASSERT_TRUE(Log().AppendRecord(t + 1000, L"Other", L"a,b,,c"));
    View();

    // A record not among the station's: its parts by the commas.
    EXPECT_EQ(L"Other a,b,,c", Row(0));
    // "Log Record" shows at once: its first line the entry's date and time.
    panel().Press(RIGHT);
    // The Other entry is at t + 1000, so its seconds read 01.
    EXPECT_EQ(logviewwalk::Time(0).substr(0, 17) + L"01", Row(0));
    EXPECT_EQ(L"Other.1 a", Row(1));
    panel().Press({DOWN, DOWN});
    EXPECT_EQ(L"Other.2 b", Row(0));
    // The empty third part shows its name alone.
    EXPECT_EQ(L"Other.3", Row(1));
    panel().Press(DOWN);
    EXPECT_EQ(L"Other.4 c", Row(1));
    panel().Press(CANCEL);
    EXPECT_EQ(L"Other a,b,,c", Row(0)) << "back in the log";

    // The station's record: by its fields.
    panel().Press(UP);
    EXPECT_EQ(L"Rec1 Stage 1.00,3.00", Row(0));
    panel().Press(RIGHT);
    EXPECT_EQ(logviewwalk::Time(0), Row(0));
    // Each field line starts with its number; the disabled Temp has no line but keeps number 2, so
    // Flow is still 3.
    EXPECT_EQ(L"1: Stage 1.00", Row(1));
    panel().Press(DOWN);
    EXPECT_EQ(L"3 (Flow): 3.00", Row(1));
    panel().Press(DOWN);
    EXPECT_EQ(L"End Log Record", Row(1));
    panel().Press(CANCEL);
    Close();
}

TEST_F(LoggedData, RightScrollsALongEntry) {
    const std::wstring name = L"LongSensorName";
    ASSERT_TRUE(Log().AppendSensor(logviewwalk::EntryTime(0).GetTicks(), name.c_str(), L"ft", 0, L"12.50"));
    View();
    const std::wstring text = L"LongSensorName 12.50 G ft";
    // 25 characters, more than a display row holds, so RIGHT has something to scroll.
    ASSERT_EQ(25u, text.size());
    EXPECT_EQ(text, Row(0));
    panel().Press(RIGHT);
    panel().Advance(3000);
    EXPECT_NE(text, Row(0)) << "scrolled";
    panel().Press(UP);  // ends the scroll and moves
    // With a single entry, UP from it reaches the beginning.
    EXPECT_EQ(L"Beginning of log", Row(0));
    Close();
}

TEST_F(LoggedData, TheLongestEntriesAreShownCut) {
    // The longest name and text the log takes, one below LOG_MAX_NAME and LOG_MAX_TEXT.
    const std::wstring name(LOG_MAX_NAME - 1, L'N'), text(LOG_MAX_TEXT - 1, L'7');
    const LONGLONG t = logviewwalk::EntryTime(0).GetTicks();
    ASSERT_TRUE(Log().AppendSensor(t, name.c_str(), name.c_str(), 0, text.c_str()));
    ASSERT_TRUE(Log().AppendRecord(t + 1000, name.c_str(), text.c_str()));
    ASSERT_TRUE(Log().AppendNote(t + 2000, text.c_str()));
    View();
    const TLogWindow& window = list.GetWindow();
    for (int i = 0; i < 3; ++i) {
        const TLogWindowEntry* entry = window.GetEntry(list.GetIndex());
        ASSERT_NE(nullptr, entry) << i;
        // The window keeps at most kMaxText characters of each entry.
        EXPECT_LE(entry->text.GetLength(), TLogWindow::kMaxText) << i;
        panel().Press(UP);
    }
    // The record's fields come from the whole line, read again.
    panel().Press(DOWN);
    panel().Press(DOWN);
    panel().Press({RIGHT, DOWN});
    EXPECT_EQ(0u, Row(0).rfind(name + L".1 777", 0)) << "the whole name, then the text";
    panel().Press(CANCEL);
    Close();
}

}  // namespace
