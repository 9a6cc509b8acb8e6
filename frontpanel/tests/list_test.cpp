// Lists, selection lists and select items through the scripted-key harness.
#include <gtest/gtest.h>

#include "buses/i2c/tests/i2c_bus_helpers.h"
#include "frontpanel/displaylist.h"
#include "frontpanel_harness.h"

namespace {

// Builds n entries named "Entry 0" to "Entry n-1", so an entry's number always equals its index;
// for example, Numbered(3) gives Entry 0, Entry 1 and Entry 2.
TStringArray Numbered(int n) {
    TStringArray entries;
    for (int i = 0; i < n; ++i) {
        CString e;
        e.Format(L"Entry %d", i);
        entries.push_back(e);
    }
    return entries;
}

// An idle list shows its title and a fixed value. A running list shows two entries, and then the
// scroll hint takes the second line. SET and RIGHT do not end a plain list; CANCEL ends it with 0
// and clears the current-list pointer.
TEST(DisplayList, IdleItShowsItsTitleRunningTwoEntries) {
    TFrontPanelHarness panel;
    TDisplayList list(L"Fruit", Numbered(3));
    // UpdateText fills the idle name, value and end text before the list has run, so the fields
    // can be checked without the harness.
    list.UpdateText();
    EXPECT_EQ(CString(L"Fruit"), list.m_strName);
    EXPECT_EQ(CString(L"RIGHT shows details"), list.m_strValue);
    EXPECT_FALSE(list.m_bValueShown);
    EXPECT_TRUE(list.m_bShowEnd);
    EXPECT_EQ(CString(L"End Fruit"), list.m_strEndText);

    panel.Start([&] { return list.ShowNow(); });
    EXPECT_EQ(CString(L"Entry 0|Entry 1"), panel.Screen());
    EXPECT_EQ(&list, TVirtualDisplayList::GetCurrentList());
    // After 4000 ms only the second line changes: the first still holds the current entry, and the
    // next entry gives way to the hint.
    panel.Advance(4000);
    EXPECT_EQ(CString(L"Entry 0|UP|DOWN scrolls list"), panel.Screen());
    panel.Press(SET);  // a plain list is only viewed
    panel.Press(RIGHT);
    EXPECT_FALSE(panel.Done());
    panel.Press(CANCEL);
    // CANCEL finishes with 0 rather than its own code, unlike APPSHUTDOWN in the head test.
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(nullptr, TVirtualDisplayList::GetCurrentList());
    EXPECT_FALSE(list.m_bValueShown);
    EXPECT_EQ(0, list.m_nNormalTime);

    // The default list has no end entry.
    TDisplayList plain;
    EXPECT_EQ(CString(L"Untitled list"), plain.m_strTitle);
    EXPECT_FALSE(plain.m_bShowEnd);
}

// Five entries have indexes 0 to 4, and the end entry takes index 5. On screen it stands alone
// with an empty second line. DOWN from it wraps to 0, and UP from 0 wraps back to 5.
TEST(DisplayList, FiveEntriesWithTheEndEntryWrapBothWays) {
    TFrontPanelHarness panel;
    TDisplayList list(L"Five", Numbered(5));
    list.SetRestoreIndex(4);
    panel.Start([&] { return list.ShowNow(); });
    EXPECT_EQ(CString(L"Entry 4|End Five"), panel.Screen());
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"End Five|"), panel.Screen());
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"Entry 0|Entry 1"), panel.Screen());
    panel.Press(UP);
    EXPECT_EQ(CString(L"End Five|"), panel.Screen());
    EXPECT_EQ(5, list.GetIndex());
    panel.Press(LEFT);
    EXPECT_EQ(0u, panel.Finish());
}

TEST(DisplayList, TypedSpaceAndBackspacePage) {
    TFrontPanelHarness panel;
    // With and without the end entry: paging forward stops at the last entry.
    for (bool showEnd : {false, true}) {
        TDisplayList list(L"Hundred", Numbered(100));
        list.m_bShowEnd = showEnd;
        list.SetRestoreIndex(3);
        panel.Start([&] { return list.ShowNow(); });
        // Each row sets an index, presses a key and checks the index that results. Paging moves 21
        // entries. For example, space from 3 gives 24; space from 90 would give 111, which is
        // clamped to 99 even when the end entry 100 exists; the other key from 30 gives 9, and
        // from 10 it is clamped to 0.
        const struct {
            int from;
            EDisplayEvents key;
            int to;
        } pages[] = {{3, KeyEvent(L' '), 24}, {90, KeyEvent(L' '), 99}, {10, EDisplayEvents(0xFF08), 0},
                     {30, EDisplayEvents(0xFF08), 9}};
        for (const auto& p : pages) {
            // SetIndex moves the cursor without a key, so each row starts from its own index
            // whatever the previous row left.
            list.SetIndex(p.from);
            panel.Press(p.key);
            EXPECT_EQ(p.to, list.GetIndex()) << p.from << " " << showEnd;
        }
        panel.Press(LEFT);
        EXPECT_EQ(0u, panel.Finish());
    }
}

// The "\n" after a carriage return makes no entry of its own, while two carriage returns in a row
// make an empty entry. That is why "A\r\nB\r\rC" gives four entries.
TEST(DisplayList, TextLinesEndAtCarriageReturns) {
    TDisplayList list(L"Text", L"A\r\nB\r\rC");
    ASSERT_EQ(4u, list.m_Entries.size());
    EXPECT_EQ(CString(L"A"), list.m_Entries[0]);
    EXPECT_EQ(CString(L"B"), list.m_Entries[1]);
    EXPECT_EQ(CString(L""), list.m_Entries[2]);
    EXPECT_EQ(CString(L"C"), list.m_Entries[3]);

    // Control characters are dropped; a trailing carriage return leaves no empty last entry.
    list.Set(L"x\ty\r");
    ASSERT_EQ(1u, list.m_Entries.size());
    EXPECT_EQ(CString(L"xy"), list.m_Entries[0]);

    // Insert clamps its position. A negative position puts the entry first, and one past the end
    // appends it, as Add does.
    list.Insert(L"first", -5);
    list.Insert(L"last", 99);
    list.Add(L"added");
    const TStringArray want = {L"first", L"xy", L"last", L"added"};
    EXPECT_EQ(want, list.m_Entries);
}

// With the head shown, two entries give four indexes: head 0, entries 1 and 2, end 3.
// GetValidRange returns false when either bound is out of range and clamps that bound: -1 becomes
// 0, and 4 becomes 3.
TEST(DisplayList, TheHeadAndTheValidRange) {
    TDisplayList list(L"Head", Numbered(2));
    list.m_bHeadShown = true;
    list.m_strHeadText = L"Top";
    int first = -1, last = 3;
    EXPECT_FALSE(list.GetValidRange(first, last));  // 4 entries: head, 2, end
    EXPECT_EQ(0, first);
    EXPECT_EQ(3, last);
    first = 1, last = 3;
    EXPECT_TRUE(list.GetValidRange(first, last));
    first = 0, last = 4;
    EXPECT_FALSE(list.GetValidRange(first, last));
    EXPECT_EQ(3, last);

    TFrontPanelHarness panel;
    panel.Start([&] { return list.ShowNow(); });
    // The head text comes before the first entry, so two DOWNs reach Entry 1, with the end text
    // below it.
    EXPECT_EQ(CString(L"Top|Entry 0"), panel.Screen());
    panel.Press({DOWN, DOWN});
    EXPECT_EQ(CString(L"Entry 1|End Head"), panel.Screen());
    panel.Press(APPSHUTDOWN);
    EXPECT_EQ(unsigned(APPSHUTDOWN), panel.Finish());
}

// A list without entries returns 0 at once and sets the index to -1, so no harness run is needed.
TEST(SelectList, SelectAnswersTheChosenEntry) {
    TFrontPanelHarness panel;
    int index = 7;
    TSelectList empty(L"Nothing");
    EXPECT_EQ(0, empty.Select(index));
    EXPECT_EQ(-1, index);

    const wchar_t* fruit[] = {L"Apple", L"Banana", L"Cherry", L"Damson"};
    TSelectList list(L"Fruit", fruit, 4);
    EXPECT_FALSE(list.m_bShowEnd);
    EXPECT_TRUE(list.m_bTermValueLine);
    EXPECT_FALSE(list.m_bTermBothLines);
    panel.Start([&] { return list.Select(index); });
    // The title stays on the first line and the current entry takes the second; after 4000 ms the
    // selection hint replaces the entry.
    EXPECT_EQ(CString(L"Fruit|Apple"), panel.Screen());
    panel.Advance(4000);
    EXPECT_EQ(CString(L"Fruit|SET to select"), panel.Screen());
    panel.Press({DOWN, DOWN});
    EXPECT_EQ(CString(L"Fruit|Cherry"), panel.Screen());
    panel.Press(SET);
    // SET ends the selection with SET's code and writes the chosen index, Cherry at 2, to the
    // caller.
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(2, index);

    panel.Start([&] { return list.Select(index); });
    // LEFT ends with 0 and sets the index to -1 even though DOWN had moved the cursor.
    panel.Press({DOWN, LEFT});
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(-1, index);

    // The system events pass up; so does the display being taken.
    panel.Start([&] { return list.Select(index); });
    panel.Press(APPSHUTDOWN);
    EXPECT_EQ(unsigned(APPSHUTDOWN), panel.Finish());
    EXPECT_EQ(-1, index);
}

TEST(SelectList, AnIndexOutOfRangeIsShownAndLogged) {
    ReportLines lines;
    TSelectList list(L"Two", Numbered(2));
    // The test sets m_bRunning by hand around UpdateText instead of running the list, then clears
    // it. Index 5 against 2 entries yields both the shown text and the debug line with both
    // numbers.
    list.m_bRunning = true;
    list.SetIndex(5);
    list.UpdateText();
    list.m_bRunning = false;
    EXPECT_EQ(CString(L"Idx out of range 5"), list.m_strValue);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Index 5 out of range 2 in DisplayList"));
}

// Without choices, the only entry is the end entry, so OnSet returns 0 at once without a harness
// run.
TEST(SelectItem, WithoutChoicesItShowsTheEndAndEndsAtOnce) {
    TFrontPanelHarness panel;
    TSelectItem item(L"Port");
    item.UpdateText();
    EXPECT_EQ(CString(L"End List"), item.m_strValue);
    EXPECT_EQ(CString(L"Press SET to change"), item.m_strHint);
    EXPECT_EQ(0, item.OnSet());
    EXPECT_FALSE(item.m_bChoosing);
}

TEST(SelectItem, SelectingByTextAndByIndex) {
    ReportLines lines;
    const wchar_t* choices[] = {L"Radio", L"Modem"};
    TSelectItem item(L"Device", choices, 2);
    // A new item with choices has no selection: its index is -1, its text is empty, and the
    // constructor logs one bad-index line.
    EXPECT_EQ(-1, item.GetSelectionIdx());
    EXPECT_EQ(CString(), item.GetSelection());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Bad index in set selection"));
    item.Select(CString(L"Modem"));
    EXPECT_EQ(1, item.GetSelectionIdx());
    // An unknown text is appended as a new choice and selected; the match is case-sensitive, so
    // "SATELLITE" adds a fourth choice.
    item.Select(CString(L"Satellite"));
    EXPECT_EQ(2, item.GetSelectionIdx());
    EXPECT_EQ(3u, item.m_Choices.size());
    item.Select(CString(L"SATELLITE"));  // case matters
    EXPECT_EQ(3, item.GetSelectionIdx());
    EXPECT_EQ(4u, item.m_Choices.size());
    EXPECT_EQ(CString(L"SATELLITE"), item.GetSelection());
    // Index 9 is out of range: the selection stays at 3 and a second bad-index line is logged.
    item.Select(9);
    EXPECT_EQ(3, item.GetSelectionIdx());
    EXPECT_EQ(2, lines.Count(REPORT_DEBUG, L"Bad index in set selection"));
    item.Select(0);
    item.UpdateText();
    EXPECT_EQ(CString(L"Radio"), item.m_strValue);
}

TEST(SelectItem, ChoosingInPlace) {
    TFrontPanelHarness panel;
    const wchar_t* choices[] = {L"None", L"Radio", L"Modem"};
    TSelectItem item(L"Device", choices, 3);
    item.Select(1);
    panel.Start([&] { return item.OnSet(); });
    EXPECT_EQ(CString(L"Device|Radio"), panel.Screen());
    // From Radio at index 1, two DOWNs pass Modem and reach the end entry.
    panel.Press(DOWN);
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"Device|End List"), panel.Screen());
    // SET on the end entry goes on at the first choice.
    panel.Press(SET);
    EXPECT_FALSE(panel.Done());
    EXPECT_EQ(CString(L"Device|None"), panel.Screen());
    // With rollover on, UP from the first choice wraps to the end entry; then UP and SET choose
    // Modem, index 2, and the default hint returns.
    panel.Press(UP);
    EXPECT_EQ(CString(L"Device|End List"), panel.Screen());
    panel.Press({UP, SET});
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(2, item.GetSelectionIdx());
    EXPECT_EQ(CString(L"Press SET to change"), item.m_strHint);

    // CANCEL leaves the selection; without rollover the cursor stays at the ends.
    item.EnableRollover(false);
    panel.Start([&] { return item.OnSet(); });
    // Starting at Modem, the first DOWN reaches the end entry, and the next two stay there because
    // rollover is off.
    panel.Press({DOWN, DOWN, DOWN});
    EXPECT_EQ(CString(L"Device|End List"), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(2, item.GetSelectionIdx());

    // A time-out passes up.
    dorsel.SetTimeout(10000);
    panel.Start([&] { return item.OnSet(); });
    // Nothing is pressed, so after the 10000 ms timeout OnSet ends with TIMEOUT instead of 0.
    panel.Advance(10000);
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
}

}  // namespace
