// The property editor item: its choices, its text, editing on SET and hiding.
#include <gtest/gtest.h>

#include "buses/i2c/tests/i2c_bus_helpers.h"
#include "frontpanel/displaymenu.h"
#include "frontpanel/editproperty.h"
#include "frontpanel_harness.h"
#include "setup/property.h"
#include "setup/selection.h"

namespace {

// The three choices for the array-and-count constructor; their order gives the indices the tests
// check: 0 None, 1 Radio, 2 Modem.
const wchar_t* kDevices[] = {L"None", L"Radio", L"Modem"};

// Builds a text property: Init takes the value first, then the name.
TProperty Text(const wchar_t* name, const wchar_t* value) {
    TProperty p;
    p.Init(value, name);
    return p;
}

// Construction with choices matches "radio" to index 1 and rewrites the property in the choice's
// own spelling, yet this does not count as a change.
TEST(EditPropertyItem, ChoicesFollowTheValueWithoutRegardToCase) {
    TProperty device = Text(L"Device", L"radio");
    TEditProperty item(device, kDevices, 3);
    EXPECT_EQ(1, item.GetSelectionIdx());
    EXPECT_EQ(CString(L"Radio"), device.AsCString());
    EXPECT_EQ(CString(L"Radio"), item.GetSelection());
    EXPECT_FALSE(item.IsChanged());
    EXPECT_EQ(CString(L"Press SET to change"), item.m_strHint);
    EXPECT_EQ(4000, item.m_nNormalTime);

    // A value that is no choice: SetSelection takes the first; SetProperty keeps the value.
    TProperty other = Text(L"Device", L"Satellite");
    // "Satellite" matches none of the three choices, so construction sets the index to 0 and
    // overwrites the property with "None".
    TEditProperty second(other, TStringArray{L"None", L"Radio", L"Modem"});
    EXPECT_EQ(0, second.GetSelectionIdx());
    EXPECT_EQ(CString(L"None"), other.AsCString());
    second.SetProperty(TValue(L"Satellite"));
    EXPECT_EQ(0, second.GetSelectionIdx());
    EXPECT_EQ(CString(L"Satellite"), other.AsCString());
    // "MODEM" finds index 2 whatever its case.
    second.SetProperty(TValue(L"MODEM"));
    EXPECT_EQ(2, second.GetSelectionIdx());

    // An empty list changes nothing; without choices SetProperty leaves no selection.
    second.SetSelection(TStringArray{});
    // The empty list leaves the three earlier choices in place.
    EXPECT_EQ(3u, second.m_Choices.size());
    TProperty plain = Text(L"Plain", L"x");
    // Without choices the index stays -1 and GetSelection gives an empty string.
    TEditProperty third(plain);
    EXPECT_EQ(-1, third.GetSelectionIdx());
    third.SetProperty(TValue(L"y"));
    EXPECT_EQ(-1, third.GetSelectionIdx());
    EXPECT_EQ(CString(), third.GetSelection());
}

TEST(EditPropertyItem, SetSelectionIdx) {
    // Collects the report lines written while it lives, so the debug message below can be looked
    // up.
    ReportLines lines;
    TProperty device = Text(L"Device", L"Modem");
    TEditProperty item(device, kDevices, 3);
    item.SetSelectionIdx(0);
    EXPECT_EQ(0, item.GetSelectionIdx());
    EXPECT_EQ(CString(L"None"), device.AsCString());
    // Index 3 is one past the last of three choices: it is reported at debug level, and both the
    // index and the property keep their values (0 and "None").
    item.SetSelectionIdx(3);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Bad idx (3) in edit property"));
    EXPECT_EQ(0, item.GetSelectionIdx());
    EXPECT_EQ(CString(L"None"), device.AsCString());
}

TEST(EditPropertyItem, TheTextOfTheValue) {
    const wchar_t* modes[] = {L"Off", L"Slow", L"Fast"};
    // Through this selection info the integer 2 is shown as the third name, "Fast".
    TSelectionInfo byIndex(modes, 3, L"", false, false, false, true);
    TProperty mode;
    mode.Init(2, L"Mode");
    mode.SetSelectionInfo(&byIndex);
    TEditProperty item(mode);
    item.UpdateText();
    EXPECT_EQ(CString(L"Mode"), item.m_strName);
    EXPECT_EQ(CString(L"Fast"), item.m_strValue);

    TProperty on;
    on.Init(1, L"Enabled");
    // With the yes/no meta type the integer 1 is shown as "Yes".
    on.SetMetaType(TProperty::metaYesNo);
    TEditProperty yes(on);
    yes.UpdateText();
    EXPECT_EQ(CString(L"Yes"), yes.m_strValue);
}

TEST(EditPropertyItem, ReadOnlyNeitherEditsNorStopsTakingTurns) {
    TFrontPanelHarness panel;
    TProperty count;
    count.Init(7, L"Count");
    TEditProperty item(count);
    item.SetReadOnly(true);
    dorsel.Write(L"Before", L"edit");
    // A read-only item's OnSet returns 0 at once, leaves the display as it was ("Before|edit"
    // stays) and marks no change.
    EXPECT_EQ(0, item.OnSet());
    EXPECT_EQ(CString(L"Before|edit"), panel.Screen());
    EXPECT_FALSE(item.IsChanged());

    panel.Start([&] { return item.Show(EVENT_REFRESH); });
    EXPECT_EQ(CString(L"Count|7"), panel.Screen());
    // After 4000 ms (the m_nNormalTime checked above) the value line gives way to the hint; SET
    // still ends Show and comes back as its result.
    panel.Advance(4000);
    EXPECT_EQ(CString(L"Count|Press SET to change"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
}

TEST(EditPropertyItem, OnSetEditsAndPassesOnlySystemEventsUp) {
    TFrontPanelHarness panel;
    TProperty count;
    count.Init(7, L"Count");
    TEditProperty item(count);

    panel.Start([&] { return item.OnSet(); });
    // Without choices the editor shows the integer as a sign and ten digits.
    EXPECT_EQ(CString(L"Count|+0000000007"), panel.Screen());
    // UP and then CANCEL drop the edit, so OnSet answers 0 and the count stays 7.
    panel.Press({UP, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(7, count.AsInteger());
    EXPECT_FALSE(item.IsChanged());

    panel.Start([&] { return item.OnSet(); });
    panel.Press({UP, SET});
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(8, count.AsInteger());
    EXPECT_TRUE(item.IsChanged());
    // Cleared so that the timeout case below shows by itself that it marks no change.
    item.ClearChanged();

    // A 5000 ms timeout makes OnSet end with TIMEOUT; ResetTimeout afterwards undoes it for the
    // later steps.
    dorsel.SetTimeout(5000);
    panel.Start([&] { return item.OnSet(); });
    panel.Advance(5000);
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
    EXPECT_FALSE(item.IsChanged());
    dorsel.ResetTimeout();

    // With choices: a choice among them.
    TProperty device = Text(L"Device", L"None");
    TEditProperty choice(device, kDevices, 3);
    panel.Start([&] { return choice.OnSet(); });
    EXPECT_EQ(CString(L"Device|None"), panel.Screen());
    // Two UP presses go from None (0) through Radio to Modem (2).
    panel.Press({UP, UP});
    EXPECT_EQ(CString(L"Device|Modem"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(CString(L"Modem"), device.AsCString());
    EXPECT_EQ(2, choice.GetSelectionIdx());
    EXPECT_TRUE(choice.IsChanged());
    panel.Start([&] { return choice.OnSet(); });
    // APPSHUTDOWN is passed up as the result, and the property keeps "Modem".
    panel.Press(APPSHUTDOWN);
    EXPECT_EQ(unsigned(APPSHUTDOWN), panel.Finish());
    EXPECT_EQ(CString(L"Modem"), device.AsCString());
}

TEST(EditPropertyItem, AHiddenPropertyHidesItsItem) {
    TFrontPanelHarness panel;
    TProperty first = Text(L"First", L"1");
    TProperty second = Text(L"Second", L"2");
    TDisplayMenu menu;
    menu.SetTitle(L"Settings");
    menu.EnableTitle(false);
    // The items are made with new and given to the menu by reference; the menu's end line "End
    // Settings" follows the last visible item.
    auto* a = new TEditProperty(first);
    auto* b = new TEditProperty(second);
    menu.AddItem(*a);
    menu.AddItem(*b);
    menu.SetBuildNeeded(false);

    panel.Start([&] { return menu.Run(); });
    EXPECT_EQ(CString(L"First|1"), panel.Screen());
    // Hiding takes effect only when b is next shown: DOWN reaches b, finds it hidden and moves on
    // to the end line.
    second.Hide();
    panel.Press(DOWN);  // hidden at its next showing: passed over to the end line
    EXPECT_EQ(CString(L"End Settings|"), panel.Screen());
    EXPECT_FALSE(b->m_bVisible);
    // Shown again, the item is reached by UP from the end line.
    second.Show(true);
    panel.Press(UP);
    EXPECT_EQ(CString(L"Second|2"), panel.Screen());
    // LEFT leaves the menu, and Run answers 0.
    panel.Press(LEFT);
    EXPECT_EQ(0u, panel.Finish());
}

}  // namespace

namespace {

TEST(EditPropertyItem, AMaskedItemShowsAFixedMaskOrNothing) {
    TFrontPanelHarness panel;
    TProperty password = Text(L"Password", L"secret");
    TEditProperty item(password);
    // Once masked, UpdateText puts MASKED_VALUE in place of the value, so "secret" and "a" look
    // the same.
    item.SetMasked(true);
    item.UpdateText();
    EXPECT_EQ(CString(L"Password"), item.m_strName);
    EXPECT_EQ(CString(TEditProperty::MASKED_VALUE), item.m_strValue);
    password = L"a";
    item.UpdateText();
    EXPECT_EQ(CString(TEditProperty::MASKED_VALUE), item.m_strValue) << "the mask tells nothing of the length";

    // Its editor masks too; an empty text shows nothing.
    panel.Start([&] { return item.OnSet(); });
    // The editor line is 20 columns wide: a single '*' and then blanks, not one '*' per character.
    EXPECT_EQ(CString(L"Password|*                   "), panel.Screen());
    // LEFT and then SET clear the text; the last SET accepts the empty value, which counts as a
    // change.
    panel.Press(LEFT);
    panel.Press(SET);  // clear
    panel.Press(SET);
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(CString(L""), password.AsCString());
    EXPECT_TRUE(item.IsChanged());
    // With an empty value the masked item shows an empty string, not the mask.
    item.UpdateText();
    EXPECT_EQ(CString(L""), item.m_strValue);
}

}  // namespace
