// Items and menus through the scripted-key harness: showing, hints taking turns, scrolling on
// RIGHT, moving, the end line, letter search, sub-menus and inline menus.
#include <gtest/gtest.h>

#include <vector>

#include "frontpanel/displaymenu.h"
#include "frontpanel_harness.h"

namespace {

// Makes a heap item with an empty value and hint and sets its visibility directly. The tests hand
// these items to menus through AddItem and never delete them themselves.
TDisplayItem* Item(const wchar_t* name, bool visible = true) {
    auto* item = new TDisplayItem(name, L"", L"");
    item->m_bVisible = visible;
    return item;
}

// A menu over items given once; nothing is built over them.
TDisplayMenu* Menu(const wchar_t* title, std::initializer_list<TDisplayItem*> items, TDisplayMenu* menu = nullptr) {
    // A menu passed in, such as a TInlineMenu, is filled in place; otherwise a new TDisplayMenu is
    // made.
    if (!menu) menu = new TDisplayMenu;
    menu->SetTitle(title);
    for (TDisplayItem* item : items) menu->AddItem(*item);
    menu->SetBuildNeeded(false);
    return menu;
}

// An item with an empty value keeps its hint on the second line, and m_nNormalTime is 0, so
// nothing alternates. SET passes up with its own code.
TEST(DisplayItem, ThreeStringsWithoutValueShowTheHintForGood) {
    TFrontPanelHarness panel;
    TDisplayItem item(L"Battery", L"", L"12.6 V");
    EXPECT_FALSE(item.m_bValueShown);
    EXPECT_EQ(0, item.m_nNormalTime);
    panel.Start([&] { return item.Show(EVENT_REFRESH); });
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(CString(L"Battery|12.6 V"), panel.Screen());
        panel.Advance(4000);
    }
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());

    // With a value, value and hint take turns; without a hint the defaults stay.
    TDisplayItem both(L"Name", L"Value", L"Hint");
    // With both value and hint, the value shows first and m_nNormalTime is 4000.
    EXPECT_TRUE(both.m_bValueShown);
    EXPECT_EQ(4000, both.m_nNormalTime);
    EXPECT_EQ(CString(L"Hint"), both.m_strHint);
    // An empty hint leaves the default hint and a normal time of 0, so the value never gives way.
    TDisplayItem plain(L"Name", L"Value", L"");
    EXPECT_EQ(0, plain.m_nNormalTime);
    EXPECT_EQ(CString(L"RIGHT shows details"), plain.m_strHint);
}

// The value shows for 4000 ms and the hint for 1000 ms, a 5000 ms cycle: value at 0 to 3999, hint
// at 4000 to 4999, value again at 5000, hint at 9000, value at 10000. With a timeout of 12000,
// Show is still running at 11999 and ends with TIMEOUT at 12000.
TEST(DisplayItem, ValueAndHintTakeTurnsUntilTheTimeOut) {
    TFrontPanelHarness panel;
    dorsel.SetTimeout(12000);
    TDisplayItem item(L"Name", L"Value", L"Hint");
    panel.Start([&] { return item.Show(EVENT_REFRESH); });
    const struct {
        uint64_t at;
        const wchar_t* screen;
    } script[] = {{0, L"Name|Value"},    {3999, L"Name|Value"}, {4000, L"Name|Hint"}, {4999, L"Name|Hint"},
                  {5000, L"Name|Value"}, {9000, L"Name|Hint"},  {10000, L"Name|Value"}};
    // Advance takes a step rather than a time, so each row advances by its time minus the time
    // already reached.
    uint64_t now = 0;
    for (const auto& s : script) {
        panel.Advance(s.at - now);
        now = s.at;
        EXPECT_EQ(CString(s.screen), panel.Screen()) << s.at;
    }
    panel.Advance(11999 - now);
    EXPECT_FALSE(panel.Done());
    panel.Advance(1);
    EXPECT_TRUE(panel.Done());
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
    EXPECT_FALSE(dorsel.TimedOut());  // the item's own reads leave the latch alone
}

// Alternate hints replace the single hint in turn. Each 4000 ms of value is followed by 1000 ms of
// the next one: First, Second, then First again.
TEST(DisplayItem, AlternateHintsTakeTurns) {
    TFrontPanelHarness panel;
    TDisplayItem item(L"Name", L"Value", L"Hint");
    item.m_AltHints = {L"First", L"Second"};
    panel.Start([&] { return item.Show(EVENT_REFRESH); });
    for (const wchar_t* hint : {L"First", L"Second", L"First"}) {
        panel.Advance(4000);
        EXPECT_EQ(CString(L"Name|") + hint, panel.Screen());
        panel.Advance(1000);
        EXPECT_EQ(CString(L"Name|Value"), panel.Screen());
    }
    panel.Press(UP);
    EXPECT_EQ(unsigned(UP), panel.Finish());
}

// RIGHT ends Show with its own code when the value fits in twenty characters. A 25-character value
// scrolls instead: after 2000 ms, 25 - 20 = 5 characters have gone, so the line shows
// value.Mid(5). SET then ends Show and puts the text back at its start.
TEST(DisplayItem, RightScrollsATextThatDoesNotFit) {
    TFrontPanelHarness panel;
    TDisplayItem fits(L"Short", L"Fits in twenty", L"");
    panel.Start([&] { return fits.Show(EVENT_REFRESH); });
    panel.Press(RIGHT);
    EXPECT_EQ(unsigned(RIGHT), panel.Finish());

    const CString value = L"A value of 25 characters.";
    TDisplayItem longer(L"Long", value, L"");
    panel.Start([&] { return longer.Show(EVENT_REFRESH); });
    panel.Press(RIGHT);
    EXPECT_FALSE(panel.Done());  // scrolling instead
    panel.Advance(2000);
    EXPECT_EQ(value.Mid(5), panel.Line(1));  // at the end
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(value, panel.Line(1));  // back at the start
}

// ---- moving in a menu ----

struct Move {
    // One movement case: rollover and end line on or off, the start index, the keys pressed and
    // the expected index after each key. With three items, the end line is index 3.
    bool rollover, showEnd;
    int start;
    std::vector<EDisplayEvents> keys;
    std::vector<int> indexes;  // after each key
};

// Rows in order: with both settings on, the cursor goes to the end line and wraps both ways;
// without rollover it stops at 3 and at 0; without the end line, DOWN from 2 wraps to 0; and UP
// from 0 reaches the end line.
TEST(DisplayMenu, MovingAndTheEndLine) {
    const Move moves[] = {
        {true, true, 1, {DOWN, DOWN, DOWN, UP}, {2, 3, 0, 3}},   // the end line, then around
        {false, true, 1, {DOWN, DOWN, DOWN, UP, UP, UP, UP}, {2, 3, 3, 2, 1, 0, 0}},
        {true, false, 2, {DOWN, UP}, {0, 2}},
        {true, true, 0, {UP, UP}, {3, 2}},
    };
    TFrontPanelHarness panel;
    for (const Move& m : moves) {
        // A fresh menu for each row, so no setting or index carries into the next row.
        std::unique_ptr<TDisplayMenu> menu(Menu(L"Test", {Item(L"A"), Item(L"B"), Item(L"C")}));
        menu->EnableRollover(m.rollover);
        menu->EnableShowEnd(m.showEnd);
        menu->SetRestoreIndex(m.start);
        panel.Start([&] { return menu->Run(); });
        EXPECT_EQ(m.start, menu->GetIndex());
        for (size_t i = 0; i < m.keys.size(); ++i) {
            panel.Press(m.keys[i]);
            EXPECT_EQ(m.indexes[i], menu->GetIndex()) << "key " << i;
            EXPECT_EQ(m.indexes[i] == 3 ? CString(L"End Test") : CString(L"ABC"[m.indexes[i]]), panel.Line(0));
        }
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
    }
}

// A menu that builds its items (invisible ones too) each time it is built.
class TBuiltMenu : public TDisplayMenu {
public:
    // Keeps name and visibility pairs; each call to BuildMenu adds fresh items from them.
    explicit TBuiltMenu(std::vector<std::pair<const wchar_t*, bool>> items) : m_Spec(std::move(items)) {}
    void BuildMenu() override {
        for (const auto& [name, visible] : m_Spec) AddItem(*Item(name, visible));
    }
    std::vector<std::pair<const wchar_t*, bool>> m_Spec;
};

TEST(DisplayMenu, InvisibleItemsAreSkipped) {
    TFrontPanelHarness panel;
    // Both built items are invisible, so Run ends at once with 0, although GetItemCount still
    // counts 2, and the current-menu pointer is reset.
    TBuiltMenu none({{L"A", false}, {L"B", false}});
    panel.Start([&] { return none.Run(); });
    EXPECT_EQ(0u, panel.Finish());
    EXPECT_EQ(2, none.GetItemCount());
    EXPECT_EQ(nullptr, TDisplayMenu::GetCurrentMenu());

    std::unique_ptr<TDisplayMenu> menu(Menu(L"Some", {Item(L"A"), Item(L"B", false), Item(L"C")}));
    panel.Start([&] { return menu->Run(); });
    const struct {
        EDisplayEvents key;
        int index;
    } script[] = {{DOWN, 2}, {UP, 0}, {UP, 3}, {UP, 2}};
    for (const auto& s : script) {
        panel.Press(s.key);
        EXPECT_EQ(s.index, menu->GetIndex());
    }
    panel.Press(LEFT);
    EXPECT_EQ(0u, panel.Finish());

    // Items that all turn invisible while the menu runs end it, rather than being passed over
    // for ever.
    menu->EnableShowEnd(false);
    panel.Start([&] { return menu->Run(); });
    // The items are hidden while the menu runs, so the next DOWN finds none visible and the run
    // ends with 0.
    for (TDisplayItem* item : menu->m_Items) item->m_bVisible = false;
    panel.Press(DOWN);
    EXPECT_EQ(0u, panel.Finish());
}

TEST(DisplayMenu, SetAndRightOnTheEndLine) {
    TFrontPanelHarness panel;
    ReportLines lines;
    std::unique_ptr<TDisplayMenu> menu(Menu(L"Test", {Item(L"A")}));
    // Index 1 is the end line of a one-item menu. SET and RIGHT there do not end the run; each
    // logs a debug line instead.
    menu->SetRestoreIndex(1);
    panel.Start([&] { return menu->Run(); });
    panel.Press({SET, RIGHT});
    EXPECT_FALSE(panel.Done());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Bad index in TDisplayMenu::OnSet()"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Bad index in TDisplayMenu::OnRight()"));
    EXPECT_EQ(CString(L"End Test"), panel.Line(0));
    panel.Press(LEFT);
    EXPECT_EQ(0u, panel.Finish());
}

// Items are Alpha 0, Modem 1 and Main 2, with the end line at 3. The search starts after the
// current item and wraps, and a lowercase letter matches a capital. For example, M from 2 wraps to
// Modem at 1; a letter with no match leaves the index where it was; with Main hidden, m from Modem
// finds only Modem again.
TEST(DisplayMenu, LetterSearch) {
    const struct {
        int start;
        wchar_t letter;
        int found;
        bool lastHidden;  // the last item invisible
    } cases[] = {
        {0, L'm', 1, false}, {1, L'm', 2, false}, {2, L'M', 1, false}, {0, L'x', 0, false},
        {3, L'm', 1, false}, {3, L'x', 3, false}, {3, L'a', 0, false},
        // From the end line with the last item hidden the search still ends.
        {3, L'x', 3, true},  {3, L'm', 1, true},  {1, L'm', 1, true},
    };
    TFrontPanelHarness panel;
    for (const auto& c : cases) {
        std::unique_ptr<TDisplayMenu> menu(Menu(L"Search", {Item(L"Alpha"), Item(L"Modem"), Item(L"Main", !c.lastHidden)}));
        menu->SetRestoreIndex(c.start);
        panel.Start([&] { return menu->Run(); });
        panel.Type(c.letter);
        EXPECT_EQ(c.found, menu->GetIndex()) << c.start << " " << char(c.letter) << " " << c.lastHidden;
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
    }
}

// The menu tree of the sub-menu tests: Top (A, Sub (X, Y), Z).
struct Tree {
    Tree() {
        // Sub is index 1 of Top, so DOWN from A followed by SET or RIGHT enters it.
        sub = Menu(L"Sub", {Item(L"X"), Item(L"Y")});
        top.reset(Menu(L"Top", {Item(L"A"), sub, Item(L"Z")}));
    }
    std::unique_ptr<TDisplayMenu> top;
    TDisplayMenu* sub;  // owned by top
};

TEST(DisplayMenu, ATimeOutInASubMenuEndsEveryMenu) {
    TFrontPanelHarness panel;
    dorsel.SetTimeout(1000);
    Tree tree;
    panel.Start([&] { return tree.top->Run(); });
    panel.Press({DOWN, SET});
    EXPECT_EQ(tree.sub, TDisplayMenu::GetCurrentMenu());
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"Y"), panel.Line(0));
    panel.Advance(1000);
    // The timeout passes up through Sub and then Top as TIMEOUT. Both indexes are reset to 0 and
    // no menu stays current, so the next run starts at A and, inside Sub, at X.
    EXPECT_EQ(unsigned(TIMEOUT), panel.Finish());
    EXPECT_EQ(0, tree.top->GetIndex());
    EXPECT_EQ(0, tree.sub->GetIndex());
    EXPECT_EQ(nullptr, TDisplayMenu::GetCurrentMenu());
    // Both start at their first item next time.
    panel.Start([&] { return tree.top->Run(); });
    EXPECT_EQ(CString(L"A"), panel.Line(0));
    panel.Press({DOWN, SET});
    EXPECT_EQ(CString(L"X"), panel.Line(0));
    panel.Press({LEFT, CANCEL});
    EXPECT_EQ(0u, panel.Finish());
}

TEST(DisplayMenu, LeftInASubMenuReturnsToItsTitle) {
    TFrontPanelHarness panel;
    Tree tree;
    panel.Start([&] { return tree.top->Run(); });
    // RIGHT enters a sub-menu as SET does.
    panel.Press({DOWN, RIGHT, DOWN});
    EXPECT_EQ(CString(L"Y"), panel.Line(0));
    EXPECT_EQ(tree.sub, TDisplayMenu::GetCurrentMenu());
    // LEFT leaves only the sub-menu. Top keeps index 1 and shows Sub's name with the default hint.
    panel.Press(LEFT);
    EXPECT_FALSE(panel.Done());
    EXPECT_EQ(1, tree.top->GetIndex());
    EXPECT_EQ(tree.top.get(), TDisplayMenu::GetCurrentMenu());
    EXPECT_EQ(CString(L"Sub|RIGHT shows details"), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

TEST(DisplayMenu, InlineMenusContinueIntoTheirParent) {
    TFrontPanelHarness panel;
    auto* in = new TInlineMenu;
    Menu(L"Network", {Item(L"I1"), Item(L"I2")}, in);  // its own name is never shown
    std::unique_ptr<TDisplayMenu> top(Menu(L"Top", {Item(L"A"), in, Item(L"B")}));
    // The inline menu's two items count in place of the inline menu itself: A, I1, I2 and B make
    // 4.
    EXPECT_EQ(4, top->NumVisibleItems());
    panel.Start([&] { return top->Run(); });
    // Top's index stays 1 while the cursor is on the inline items, and the current-inline-menu
    // pointer is set only then.
    panel.Type(L'n');  // nothing shown begins with N
    EXPECT_EQ(CString(L"A"), panel.Line(0));
    const struct {
        EDisplayEvents key;
        const wchar_t* shown;
        int topIndex;
        bool inInline;
    } script[] = {{DOWN, L"I1", 1, true}, {DOWN, L"I2", 1, true}, {DOWN, L"B", 2, false},
                  {UP, L"I2", 1, true},   {UP, L"I1", 1, true},   {UP, L"A", 0, false}};
    for (const auto& s : script) {
        panel.Press(s.key);
        EXPECT_EQ(CString(s.shown), panel.Line(0));
        EXPECT_EQ(s.topIndex, top->GetIndex()) << s.shown;
        EXPECT_EQ(s.inInline ? in : nullptr, TDisplayMenu::GetCurrentInlineMenu()) << s.shown;
    }
    // A letter finds an item of the inline menu.
    panel.Type(L'i');
    EXPECT_EQ(CString(L"I1"), panel.Line(0));
    panel.Type(L'i');
    EXPECT_EQ(CString(L"I2"), panel.Line(0));
    panel.Type(L'b');
    EXPECT_EQ(CString(L"B"), panel.Line(0));
    panel.Press(LEFT);
    EXPECT_EQ(0u, panel.Finish());
}

// An auto item's text comes from its menu, written again every second.
class TCounterMenu : public TDisplayMenu {
public:
    TCounterMenu() { SetTitle(L"Counter"); }
    // Adds one auto item on each build and counts the builds.
    void BuildMenu() override {
        AddAuto(*new TAutoItem(L"Count", L"0", L""));
        builds++;
    }
    void UpdateItem(int index) override {
        // Writes the update count into the item's value on each call, then increments it.
        if (TDisplayItem* item = GetItem(index)) item->m_strValue.Format(L"%d", updates++);
    }
    int builds = 0;
    int updates = 0;
};

TEST(DisplayMenu, AutoItemsRefreshEverySecond) {
    TFrontPanelHarness panel;
    TCounterMenu menu;
    panel.Start([&] { return menu.Run(); });
    EXPECT_EQ(1, menu.builds);
    // The starting count is not fixed by the test, so only differences are compared: 3000 ms adds
    // 3, one update each second.
    const CString first = panel.Line(1);
    panel.Advance(3000);
    EXPECT_EQ(_wtoi(first) + 3, _wtoi(panel.Line(1)));
    // A refresh event wakes the item at once.
    panel.Press(EVENT_REFRESH);
    EXPECT_EQ(_wtoi(first) + 5, _wtoi(panel.Line(1)));  // the menu's own update, then the item's
    panel.Press(LEFT);
    EXPECT_EQ(0u, panel.Finish());
    // Finishing the run does not rebuild the menu. With SetAlwaysBuild, the next Run calls
    // BuildMenu again.
    EXPECT_EQ(1, menu.builds);
    menu.SetAlwaysBuild(true);
    panel.Start([&] { return menu.Run(); });
    EXPECT_EQ(2, menu.builds);
    panel.Press(CANCEL);
    EXPECT_EQ(0u, panel.Finish());
}

}  // namespace
