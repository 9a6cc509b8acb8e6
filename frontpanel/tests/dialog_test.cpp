// Dorsel's dialogs through the scripted-key harness: WriteScroll, messages, questions, choices,
// paged text and the choice of a data log.
#include <gtest/gtest.h>

#include "buses/i2c/tests/i2c_bus_helpers.h"
#include "frontpanel/dorsel.h"
#include "frontpanel_harness.h"
#include "logs/logmanager/pentar.h"

namespace {

// Screen() joins the two display lines with "|". A null second line shows the key hint, and an
// empty string shows an empty line.
TEST(WriteScroll, TheHintOfANullAndOfAnEmptySecondLine) {
    TFrontPanelHarness panel;
    panel.Start([&] { return dorsel.WriteScroll(L"Short", nullptr, nullptr, INFINITE); });
    EXPECT_EQ(CString(L"Short|LEFT, RIGHT, CANCEL"), panel.Screen());
    panel.Press(RIGHT);
    EXPECT_EQ(unsigned(RIGHT), panel.Finish());

    panel.Start([&] { return dorsel.WriteScroll(L"Short", L"", nullptr, INFINITE); });
    EXPECT_EQ(CString(L"Short|"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());

    // Its own limit answers 256 and leaves the latch alone.
    panel.Start([&] { return dorsel.WriteScroll(L"Short", L"Lines", nullptr, 3000); });
    EXPECT_EQ(CString(L"Short|Lines"), panel.Screen());
    // WriteScroll's own 3000 ms limit ends it, but TimedOut() stays false.
    panel.Advance(3000);
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
    EXPECT_FALSE(dorsel.TimedOut());
}

TEST(WriteScroll, ALongLineRunsOutAtTheKeyWaitTimeOut) {
    TFrontPanelHarness panel;
    // Here the key-wait time-out is what ends the scroll: the call is still running at 9000 ms,
    // has ended by 10100 ms, and TimedOut() is set.
    dorsel.SetTimeout(10000);
    const CString line = L"A line of twenty-five ch";
    panel.Start([&] { return dorsel.WriteScroll(line, L"", nullptr, INFINITE); });
    panel.Advance(9000);
    EXPECT_FALSE(panel.Done());
    panel.Advance(1100);
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
    EXPECT_TRUE(dorsel.TimedOut());
    EXPECT_EQ(line, panel.Line(0));  // reset to the start
}

TEST(YesNo, TypedAnswersAndOtherKeys) {
    TFrontPanelHarness panel;
    // Each case is a key sequence and the answer it must give. 'y' means SET, 'n' or 'N' means
    // CANCEL, other keys are passed over until SET or CANCEL, and APPSHUTDOWN comes straight back.
    const struct {
        std::vector<EDisplayEvents> keys;
        unsigned result;
    } cases[] = {{{KeyEvent(L'y')}, SET},           {{KeyEvent(L'n')}, CANCEL},
                 {{KeyEvent(L'x'), UP, SET}, SET},  {{LEFT, DOWN, CANCEL}, CANCEL},
                 {{KeyEvent(L'N')}, CANCEL},        {{APPSHUTDOWN}, APPSHUTDOWN}};
    for (const auto& c : cases) {
        panel.Start([&] { return dorsel.YesNo(L"Delete log?"); });
        EXPECT_EQ(CString(L"Delete log?|SET=YES, CANCEL=NO"), panel.Screen());
        for (EDisplayEvents key : c.keys) panel.Press(key);
        // The key count shows which case failed.
        EXPECT_EQ(c.result, panel.Finish()) << c.keys.size();
    }
}

TEST(YesNo, ALongQuestionScrollsAndLeftAtItsStartAsksAgain) {
    TFrontPanelHarness panel;
    // The question is 5 characters longer than the 20-character line, so after 3000 ms the line
    // shows Mid(5).
    const CString question = L"Erase every data log now?";  // 25 characters
    panel.Start([&] { return dorsel.YesNo(question); });
    panel.Advance(3000);
    EXPECT_EQ(question.Mid(5), panel.Line(0));  // scrolled to its end
    panel.Press(LEFT);                          // backwards
    panel.Advance(3000);
    EXPECT_EQ(question.Left(20), panel.Line(0));  // back at the start
    panel.Press(LEFT);
    // LEFT at the start of the scroll does not end the question; the full question is shown again
    // and scrolls once more.
    EXPECT_FALSE(panel.Done());  // the scroll ended with LEFT: asked again
    EXPECT_EQ(question, panel.Line(0));
    panel.Advance(3000);
    EXPECT_EQ(question.Mid(5), panel.Line(0));
    panel.Type(L'y');
    EXPECT_EQ(unsigned(SET), panel.Finish());
}

TEST(MessageFlash, AnswersZeroAfterTheFlashOrAnEarlierKey) {
    TFrontPanelHarness panel;
    // A duration of -1 takes the flash length: 2000 ms by default (1999 ms is not enough), then
    // 500 ms after SetFlashDuration(500). The answer is 0.
    panel.Start([&] { return dorsel.MessageFlash(L"Saved", L"setup", -1); });
    EXPECT_EQ(CString(L"Saved|setup"), panel.Screen());
    panel.Advance(1999);
    EXPECT_FALSE(panel.Done());
    panel.Advance(1);
    EXPECT_EQ(0u, panel.Finish());

    dorsel.SetFlashDuration(500);
    panel.Start([&] { return dorsel.MessageFlash(L"Saved", L"setup", -1); });
    panel.Advance(500);
    EXPECT_EQ(0u, panel.Finish());

    // An explicit 5000 ms flash ends on a key, and the key is returned.
    panel.Start([&] { return dorsel.MessageFlash(L"Saved", L"setup", 5000); });
    panel.Advance(1000);
    panel.Press(DOWN);
    EXPECT_EQ(unsigned(DOWN), panel.Finish());
}

TEST(Message, OneHintOrTwoTakeTurnsWithTheValue) {
    TFrontPanelHarness panel;
    panel.Start([&] { return dorsel.Message(L"Battery", L"12.6 V"); });
    EXPECT_EQ(CString(L"Battery|12.6 V"), panel.Screen());
    // Without a hint the value stays on the second line, still there at 6000 ms.
    panel.Advance(6000);
    EXPECT_EQ(CString(L"Battery|12.6 V"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());

    panel.Start([&] { return dorsel.Message(L"Battery", L"12.6 V", L"SET to go on"); });
    panel.Advance(4000);
    EXPECT_EQ(CString(L"Battery|SET to go on"), panel.Screen());
    panel.Press(LEFT);
    EXPECT_EQ(unsigned(LEFT), panel.Finish());

    panel.Start([&] { return dorsel.Message(L"Battery", L"12.6 V", L"First", L"Second"); });
    // With two hints the second line shows the first hint at 4000 ms, the second at 9000 ms and
    // the value again at 10000 ms.
    panel.Advance(4000);
    EXPECT_EQ(CString(L"Battery|First"), panel.Screen());
    panel.Advance(5000);
    EXPECT_EQ(CString(L"Battery|Second"), panel.Screen());
    panel.Advance(1000);
    EXPECT_EQ(CString(L"Battery|12.6 V"), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());

    // The key-wait time-out ends it.
    dorsel.SetTimeout(7000);
    // After SetTimeout(7000) an unanswered message ends with TIMEOUT at 7000 ms.
    panel.Start([&] { return dorsel.Message(L"Battery", L"12.6 V"); });
    panel.Advance(7000);
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
}

TEST(EditSelection, AnEmptyListSaysSoForTwoSeconds) {
    TFrontPanelHarness panel;
    int index = 3;
    const TStringArray none;
    // An empty list shows its notice for 2000 ms and answers CANCEL; index keeps its old value of
    // 3.
    panel.Start([&] { return dorsel.EditSelection(none, index, L"Fruit", false); });
    EXPECT_EQ(CString(L"No items found|to choose from!"), panel.Screen());
    panel.Advance(1999);
    EXPECT_FALSE(panel.Done());
    panel.Advance(1);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(3, index);

    // A key ends the message early; the answer stays CANCEL.
    panel.Start([&] { return dorsel.EditSelection(none, index, L"Fruit", false); });
    panel.Press(SET);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
}

TEST(EditSelection, KeysAndLetters) {
    TFrontPanelHarness panel;
    const TStringArray fruit = {L"Apple", L"Banana", L"Cherry"};
    int index = 0;
    panel.Start([&] { return dorsel.EditSelection(fruit, index, L"Fruit", false); });
    EXPECT_EQ(CString(L"Fruit|Apple"), panel.Screen());
    // A typed letter jumps to the entry that begins with it, and 'c' gives Cherry. UP from the
    // last entry comes round to the first; DOWN from the first goes to the last.
    panel.Type(L'c');
    EXPECT_EQ(CString(L"Fruit|Cherry"), panel.Screen());
    panel.Press(UP);
    EXPECT_EQ(CString(L"Fruit|Apple"), panel.Screen());
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"Fruit|Cherry"), panel.Screen());
    panel.Press(LEFT);
    EXPECT_EQ(CString(L"Fruit|Apple"), panel.Screen());
    panel.Type(L'z');  // no entry begins with it
    EXPECT_EQ(CString(L"Fruit|Apple"), panel.Screen());
    panel.Press(RIGHT);  // not editable: ignored
    // Neither RIGHT with editing off nor the card-change event ends the choice. The hints follow
    // at 4000 ms and 9000 ms.
    panel.Press(EVENT_CARDCHANGE);
    panel.Advance(4000);
    EXPECT_EQ(CString(L"Fruit|UP|DOWN scrolls list"), panel.Screen());
    panel.Advance(5000);
    EXPECT_EQ(CString(L"Fruit|LEFT for top"), panel.Screen());
    panel.Press({UP, UP});
    EXPECT_EQ(0, index);  // not stored before SET
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(2, index);

    // CANCEL leaves the index; RIGHT stores it when editing is allowed; an index outside
    // starts at the first entry.
    panel.Start([&] { return dorsel.EditSelection(fruit, index, L"Fruit", false); });
    EXPECT_EQ(CString(L"Fruit|Cherry"), panel.Screen());
    panel.Press({UP, CANCEL});
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(2, index);
    index = 9;
    const wchar_t* words[] = {L"one", L"two"};
    // Index 9 is outside two entries, so the choice starts on "one". With editing allowed the
    // second hint is "RIGHT to edit", and RIGHT stores the highlighted 1.
    panel.Start([&] { return dorsel.EditSelection(words, 2, index, L"Words", true); });
    EXPECT_EQ(CString(L"Words|one"), panel.Screen());
    panel.Advance(4000);
    panel.Advance(5000);
    EXPECT_EQ(CString(L"Words|RIGHT to edit"), panel.Screen());
    panel.Press({UP, RIGHT});
    EXPECT_EQ(unsigned(RIGHT), panel.Finish());
    EXPECT_EQ(1, index);
}

TEST(EditSelection, ValuesWithLabels) {
    TFrontPanelHarness panel;
    // Collects the report output so that lines.Has can check the debug line.
    ReportLines lines;
    const TStringArray values = {L"9600", L"19200"};
    const TStringArray labels = {L"Slow", L"Fast"};
    int index = 0;
    // These calls run without panel.Start and answer CANCEL without waiting for keys: for arrays
    // of 2 and 1 entries, for index 2 of two values, and for empty arrays.
    EXPECT_EQ(CANCEL, dorsel.EditSelection(values, index, TStringArray{L"one"}, false));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Value and label arrays different sizes (2 and 1)"));
    index = 2;
    EXPECT_EQ(CANCEL, dorsel.EditSelection(values, index, labels, false));
    index = 0;
    EXPECT_EQ(CANCEL, dorsel.EditSelection(TStringArray{}, index, TStringArray{}, false));

    panel.Start([&] { return dorsel.EditSelection(values, index, labels, false); });
    // The label is on the first line and the value on the second; UP moves from index 0 to 1.
    EXPECT_EQ(CString(L"Slow|9600"), panel.Screen());
    panel.Press(UP);
    EXPECT_EQ(CString(L"Fast|19200"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(1, index);
}

TEST(DisplayPage, LinesBreakAtLineEndsAndWords) {
    TFrontPanelHarness panel;
    // Empty text answers CANCEL at once.
    EXPECT_EQ(CANCEL, dorsel.DisplayPage(L""));

    panel.Start([&] { return dorsel.DisplayPage(L"A\r\n\r\nB"); });
    // The empty line between the two CRLF pairs is not shown.
    EXPECT_EQ(CString(L"A|B"), panel.Screen());
    panel.Press(DOWN);  // nothing follows: nothing moves
    EXPECT_EQ(CString(L"A|B"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());

    // Words are not cut when a space lies within the last 11 characters; tabs are spaces.
    const CString text = L"The station measures\trivers and reservoirs every fifteen minutes.\r\nEnd";
    panel.Start([&] { return dorsel.DisplayPage(text); });
    // "rivers and reservoir" is the first 20 characters. Its last space, at index 10, lies within
    // the last 11, so the line ends after it as "rivers and ". In the same way "reservoirs every
    // fif" gives "reservoirs every ".
    EXPECT_EQ(CString(L"The station measures|rivers and "), panel.Screen());
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"rivers and |reservoirs every "), panel.Screen());
    panel.Press(RIGHT);  // ignored
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"reservoirs every |fifteen minutes."), panel.Screen());
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"fifteen minutes.|End"), panel.Screen());
    panel.Press(DOWN);  // at the end
    EXPECT_EQ(CString(L"fifteen minutes.|End"), panel.Screen());
    panel.Press(UP);
    EXPECT_EQ(CString(L"reservoirs every |fifteen minutes."), panel.Screen());
    // A typed key moves down two lines, from "reservoirs every " to "End", with an empty line
    // after it.
    panel.Type(L'x');  // the next two lines
    EXPECT_EQ(CString(L"End|"), panel.Screen());
    panel.Press({UP, UP, UP, UP});
    EXPECT_EQ(CString(L"The station measures|rivers and "), panel.Screen());
    panel.Press(LEFT);
    EXPECT_EQ(unsigned(LEFT), panel.Finish());

    // A word longer than the line with no space before it is cut at 20 characters.
    panel.Start([&] { return dorsel.DisplayPage(L"abcdefghijklmnopqrstuvwxyz"); });
    // With no space to break at, the 26 letters are cut after the 20th.
    EXPECT_EQ(CString(L"abcdefghijklmnopqrst|uvwxyz"), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
}

TEST(SelectLog, ChoosesAmongTheLogsOrNone) {
    TFrontPanelHarness panel;
    ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(L"\\Flash Disk\\river.log"), 8192, true, false)));
    ASSERT_TRUE(Pentar.CreateLog(new CLogDesc(CString(L"\\Flash Disk\\rain.log"), 8192, true, false)));
    // Newest first: rain, river.

    CString name = L"no such log";
    panel.Start([&] { return dorsel.SelectLog(name, true); });
    // A name not among the logs starts on "<None>", and SET on it gives an empty name.
    EXPECT_EQ(CString(L"Select Log|<None>"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(), name);

    // The name matches ignoring case, and the log's own spelling is shown.
    name = L"\\FLASH DISK\\RIVER.LOG";
    panel.Start([&] { return dorsel.SelectLog(name, true); });
    EXPECT_EQ(CString(L"Select Log|\\Flash Disk\\river.log"), panel.Screen());
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"\\Flash Disk\\rain.log"), name);

    // Without "<None>" an unknown name starts on the first log; LEFT changes nothing.
    name = L"gone";
    // Without "<None>" an unknown name starts on the first log. With two logs DOWN twice comes
    // back to it, and LEFT answers 0 and keeps the name.
    panel.Start([&] { return dorsel.SelectLog(name, false); });
    EXPECT_EQ(CString(L"Select Log|\\Flash Disk\\rain.log"), panel.Screen());
    panel.Press({DOWN, DOWN});
    EXPECT_EQ(CString(L"Select Log|\\Flash Disk\\rain.log"), panel.Screen());  // two logs: around
    panel.Press(LEFT);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(CString(L"gone"), name);
    Pentar.Empty();
}

}  // namespace
