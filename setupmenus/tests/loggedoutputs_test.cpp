// The logged-output viewer: the shared walk of the log viewers, which entries are the output's
// (sensor names with case, record IDs without), an empty view, the jumps by time and the help
// page of terminals, an unknown log, and the longest and damaged entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/outputs/logrec.h"
#include "frontpanel/tests/terminal_client.h"
#include "logs/logfile/logformat.h"
#include "setupmenus/loggedoutputs.h"
#include "setupmenus/tests/logviewwalk.h"
#include "setupmenus/tests/outputmenutest.h"

using outputmenutest::kData;

namespace {

// Each test's Stage output logs to kData. Log looks that log up by name in Pentar on each call,
// and AppendAt writes a sensor entry in ft at the given time, failing the test if the append
// fails.
class LoggedOutputs : public outputmenutest::OutputMenus {
protected:
    CLogDesc& Log() { return *Pentar.GetByName(kData); }
    TOutput& Stage() {
        TOutput& o = Output(L"Instantaneous", L"Stage");
        o.m_Log = kData;
        return o;
    }
    void View(TViewLoggedOutputsItem& viewer) { panel().Start([&viewer] { return viewer.Run(); }); }
    void Close() {
        panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }
    std::wstring Row(int r) { return menuwalk::Row(panel(), r); }
    void AppendAt(const TTime& t, const wchar_t* name, const wchar_t* value) {
        ASSERT_TRUE(Log().AppendSensor(t.GetTicks(), name, L"ft", 0, value));
    }
};

// Runs the shared log-viewer walk over 60 filled entries, so this viewer has to page and scroll
// like the others.
TEST_F(LoggedOutputs, TheViewersWalk) {
    TOutput& o = Stage();
    logviewwalk::Fill(Log(), 60);
    TViewLoggedOutputsItem viewer(o);
    View(viewer);
    logviewwalk::Walk(panel(), Log(), 60);
    Close();
}

// Flow and Stage share record Rec1 with a "," separator, Stage in the second field with format
// <val>. The viewer keeps sensor entries whose name matches exactly and records whose ID matches
// ignoring case, so "Flow 4.00,5.00" shows as Stage 5.00.
TEST_F(LoggedOutputs, OnlyTheOutputsOwnEntries) {
    TOutput& o = Stage();
    TLogRec& r = MakeRecord(L"Rec1");
    r.m_Separator = L",";
    TOutput& flow = Output(L"Instantaneous", L"Flow");
    flow.m_Sequence = 1;
    o.m_Sequence = 2;
    for (TOutput* f : {&flow, &o}) {
        f->m_RecordID = L"Rec1";
        f->OnChangeRecordID();
    }
    // OnChangeRecordID put both outputs into the record, which now has two fields.
    ASSERT_EQ(2, r.NumFields());
    o.m_Format = L"<val>";
    o.GetLogField()->Initialize();
    CLogDesc& log = Log();
    const LONGLONG t = logviewwalk::EntryTime(0).GetTicks();
    ASSERT_TRUE(log.AppendSensor(t, L"Stage", L"ft", 0, L"1.00"));
    ASSERT_TRUE(log.AppendSensor(t + 1000, L"stage", L"ft", 0, L"2.00"));  // not its name
    ASSERT_TRUE(log.AppendSensor(t + 2000, L"Flow", L"cfs", 0, L"3.00"));
    ASSERT_TRUE(log.AppendNote(t + 3000, L"a note"));
    ASSERT_TRUE(log.AppendRecord(t + 4000, L"rec1", L"Flow 4.00,5.00"));  // its record, by another case
    ASSERT_TRUE(log.AppendRecord(t + 5000, L"Rec2", L"6.00,7.00"));
    TViewLoggedOutputsItem viewer(o);
    View(viewer);
    // The view opens on the newest matching entry, and each UP goes to an older one.
    EXPECT_EQ(L"Stage 5.00", Row(0));
    panel().Press(UP);
    EXPECT_EQ(L"Stage 1.00 G ft", Row(0));
    panel().Press(UP);
    EXPECT_EQ(L"Beginning of log", Row(0));
    Close();
}

// An empty log shows "No data in log". So does a log whose entries all carry names other than the
// output's, once it is renamed Level, and UP does not move off that line.
TEST_F(LoggedOutputs, NoDataInLog) {
    TOutput& o = Stage();
    TViewLoggedOutputsItem viewer(o);
    View(viewer);
    EXPECT_EQ(L"No data in log", Row(0));
    Close();
    // Only other outputs' entries.
    logviewwalk::Fill(Log(), 3);
    for (int i = 3; i < 6; ++i) logviewwalk::Append(Log(), i, L"Flow");
    o.SetName(L"Level");
    View(viewer);
    EXPECT_EQ(L"No data in log", Row(0));
    panel().Press(UP);
    EXPECT_EQ(L"No data in log", Row(0));
    Close();
}

// A missing log file shows the two-line failure, and the viewer ends by itself with 0, without a
// key.
TEST_F(LoggedOutputs, AnUnknownLog) {
    TOutput& o = Stage();
    o.m_Log = L"\\Flash Disk\\none.log";
    TViewLoggedOutputsItem viewer(o);
    View(viewer);
    EXPECT_EQ(L"Failed loading log!", Row(0));
    EXPECT_EQ(L"Log not found!", Row(1));
    EXPECT_EQ(0u, panel().Finish());
}

// Seven Stage entries over two years drive the terminal's jump keys. Upper case jumps back and
// lower case forward by day, month or year to the first entry at or after the target time, and
// each jump writes "Searching..." to the terminal.
TEST_F(LoggedOutputs, JumpsByTime) {
    TOutput& o = Stage();
    const struct {
        TTime t;
        const wchar_t* value;
    } entries[] = {
        {TTime(2025, 11, 20, 9, 0, 0, 0), L"1"}, {TTime(2025, 12, 10, 9, 0, 0, 0), L"2"},
        {TTime(2026, 1, 5, 0, 0, 0, 0), L"3"},   {TTime(2026, 3, 1, 0, 0, 0, 0), L"4"},
        {TTime(2026, 3, 1, 12, 0, 0, 0), L"5"},  {TTime(2026, 3, 2, 0, 0, 0, 0), L"6"},
        {TTime(2026, 3, 2, 10, 15, 0, 0), L"7"},
    };
    for (const auto& e : entries) AppendAt(e.t, L"Stage", e.value);
    TViewLoggedOutputsItem viewer(o);
    TTerminalClient term(panel());
    term.Send("\x16\x0b");  // VT100, start
    View(viewer);
    const struct {
        wchar_t key;
        const wchar_t* shown;
    } keys[] = {
        {L'D', L"Stage 6 G ft"},   // 00:00 of the entry's day
        {L'D', L"Stage 4 G ft"},   // there already: 00:00 of the day before
        {L'd', L"Stage 6 G ft"},   // the next day's first
        {L'M', L"Stage 4 G ft"},   // 1 February: the first after it
        {L'M', L"Stage 3 G ft"},   // there already: 1 January
        {L'M', L"Stage 2 G ft"},   // from January: 1 December of the year before
        {L'm', L"Stage 3 G ft"},   // from December: 1 January of the next year
        {L'Y', L"Stage 1 G ft"},   // 1 January 2025
        {L'y', L"Stage 3 G ft"},   // 1 January 2026
        {L'x', L"Stage 3 G ft"},   // no meaning: nothing changes
        {L'e', L"End of log"},
        {L'b', L"Beginning of log"},
    };
    for (const auto& k : keys) {
        // Emptying the terminal's output before each key makes sure the "Searching..." found
        // afterwards came from that key.
        term.Take();
        panel().Type(k.key);
        EXPECT_EQ(std::wstring(k.shown), Row(0)) << static_cast<char>(k.key);
        EXPECT_NE(std::string::npos, term.Take().find("Searching...")) << static_cast<char>(k.key);
    }
    panel().Press(DOWN);
    EXPECT_EQ(L"Stage 1 G ft", Row(0));
    panel().Press(UP);
    panel().Press(UP);
    panel().Press(UP);
    EXPECT_EQ(L"Stage 7 G ft", Row(0)) << "e then UP: the newest";
    Close();
}

// The "?" key draws a help page on the terminal, rendered here as latin-1 rows. Rows 5, 7, 13 and
// 15 are checked for the title, the paging keys, the year keys and the closing prompt.
TEST_F(LoggedOutputs, TheHelpPageOfTerminals) {
    TOutput& o = Stage();
    logviewwalk::Fill(Log(), 3);
    TViewLoggedOutputsItem viewer(o);
    TTerminalClient term(panel());
    term.Send("\x16\x0b");
    View(viewer);
    term.Take();
    panel().Type(L'?');
    const auto screen = RenderTerminal(term.Take(), "latin-1");
    ASSERT_GT(screen.size(), 15u);
    EXPECT_EQ(0u, screen[5].find("Special keys for viewing logged data:")) << screen[5];
    EXPECT_EQ(0u, screen[7].find("space - Page Down       backspace - Page Up")) << screen[7];
    EXPECT_EQ(0u, screen[13].find("    y - Year+                   Y - Year-")) << screen[13];
    EXPECT_EQ(0u, screen[15].find("Press Enter to continue:")) << screen[15];
    // The next key only ends the page.
    panel().Press(SET);
    // Text(2) is the newest of the three filled entries, where the view stood before the help
    // page.
    EXPECT_EQ(logviewwalk::Text(2), Row(0));
    Close();
}

// The name and units are LOG_MAX_NAME - 1 long and the value LOG_MAX_TEXT - 1, which makes an
// entry text the window cuts to exactly kMaxText. The cut text still begins with the output's
// name.
TEST_F(LoggedOutputs, TheLongestEntriesAreShownCut) {
    TOutput& o = Stage();
    o.SetName(std::wstring(LOG_MAX_NAME - 1, L'N').c_str());
    const std::wstring value(LOG_MAX_TEXT - 1, L'7');
    CLogDesc& log = Log();
    const std::wstring units(LOG_MAX_NAME - 1, L'u');
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(log.AppendSensor(logviewwalk::EntryTime(i).GetTicks(), static_cast<LPCTSTR>(o.GetName()),
                                     units.c_str(), 0, value.c_str()));
    TViewLoggedOutputsItem viewer(o);
    View(viewer);
    const TLogWindow& window = viewer.GetWindow();
    ASSERT_GE(window.GetSize(), 1);
    const TLogWindowEntry* entry = window.GetEntry(window.GetFirst());
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(TLogWindow::kMaxText, entry->text.GetLength());
    EXPECT_EQ(0, entry->text.Find(o.GetName()));
    // Two UPs from the newest of three entries reach the oldest, whose time shows on row 1.
    panel().Press(UP);
    panel().Press(UP);
    EXPECT_EQ(logviewwalk::Time(0), Row(1));
    Close();
}

// Entries of any bytes (a log copied from a damaged card): every character from 1 to 255 in the
// units and the value, at the longest the format allows.
TEST_F(LoggedOutputs, EntriesOfAnyBytesAreShownCut) {
    // bytes holds each code from 1 to 255 once. It is repeated and then cut to LOG_MAX_TEXT - 1,
    // so the value is as long as the format allows.
    std::wstring bytes;
    for (int c = 1; c < 256; ++c) bytes += static_cast<wchar_t>(c);
    std::wstring value;
    while (value.size() < static_cast<size_t>(LOG_MAX_TEXT - 1)) value += bytes;
    value.resize(LOG_MAX_TEXT - 1);
    const std::wstring name(LOG_MAX_NAME - 1, L'S');
    TOutput& o = Stage();
    o.m_Name = name.c_str();  // as read from a setup: the entries' name
    CLogDesc& log = Log();
    // Entry i takes its units from offset i of bytes, its value from offset i, and i * 9 as the
    // quality byte. That product runs from 0 to 261, and the BYTE cast keeps the low byte, so i =
    // 29 gives 5.
    for (int i = 0; i < 30; ++i) {
        const std::wstring units = bytes.substr(static_cast<size_t>(i), LOG_MAX_NAME - 1);
        ASSERT_TRUE(log.AppendSensor(logviewwalk::EntryTime(i).GetTicks(), name.c_str(), units.c_str(),
                                     static_cast<BYTE>(i * 9), value.substr(static_cast<size_t>(i)).c_str()));
    }
    TViewLoggedOutputsItem viewer(o);
    View(viewer);
    // The view opens on entry 29, the newest, and each UP goes one older, so step i shows the time
    // of entry 29 - i. Each entry's text stays within kMaxText.
    for (int i = 0; i < 30; ++i) {
        const TLogWindowEntry* entry = viewer.GetWindow().GetEntry(viewer.GetIndex());
        ASSERT_NE(nullptr, entry) << i;
        EXPECT_LE(entry->text.GetLength(), TLogWindow::kMaxText);
        EXPECT_EQ(logviewwalk::Time(29 - i), Row(1));
        panel().Press(UP);
    }
    // After 30 UPs the cursor has passed the oldest entry.
    EXPECT_EQ(L"Beginning of log", Row(0));
    Close();
}

}  // namespace
