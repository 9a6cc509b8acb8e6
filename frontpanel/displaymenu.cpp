/*
 * Implements the front-panel menu, a list of item pointers walked by a key loop. Run shows the
 * current item, or an end line past the last one. It sends typed characters to a letter search and
 * hands every other event to OnEvent; the OnUp, OnDown, OnSet and OnRight overrides move the index
 * or pass SET or RIGHT to the current item. Run and TInlineMenu::Show publish themselves in the
 * static current-menu pointers and restore the previous values on exit, so nested menus unwind in
 * order. Items are rebuilt through RebuildMenu and BuildMenu, or only their terminal text is
 * prepared while a terminal is active.
 */
#include "frontpanel/displaymenu.h"

#include <cwctype>

#include "base/services/report.h"
#include "frontpanel/dorsel.h"

// Atomic because the terminal server's threads read these pointers while the panel thread swaps
// them in Run and Show.
std::atomic<TDisplayMenu*> TDisplayMenu::s_pCurrentMenu{nullptr};
std::atomic<TInlineMenu*> TDisplayMenu::s_pCurrentInlineMenu{nullptr};

namespace {

// Makes the letter search ignore case, so a typed 'm' finds an item named "Main".
wchar_t Upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }

// The letter an item is found by: the first of its name line.
wchar_t Initial(const TDisplayItem* item) { return item ? Upper(item->m_strName.GetAt(0)) : 0; }

// Run returns these unchanged, while LEFT and CANCEL become EVENT_REFRESH. Each enclosing loop
// therefore sees them and ends too.
bool EndsMenu(EDisplayEvents e) { return e == TIMEOUT || e == APPSHUTDOWN || e == EVENT_DISPLAYTAKEN; }

}  // namespace

TDisplayMenu::TDisplayMenu() { Init(); }

// Clearing the build flag keeps Run from calling RebuildMenu, which would drop these items for
// whatever BuildMenu adds. Setting always build would still rebuild them.
TDisplayMenu::TDisplayMenu(TDisplayItem* items, int count) {
    Init();
    for (int i = 0; i < count; ++i) m_Items.push_back(&items[i]);
    m_bBuildNeeded = false;
}

TDisplayMenu::~TDisplayMenu() { RemoveItems(); }

void TDisplayMenu::Init() {
    m_strName = L"Menu Title";
    m_strValue = L"RIGHT shows details";
    m_bValueShown = false;
    m_bOpens = true;
    m_Items.clear();
    m_bRunning = false;
    m_nIndex = 0;
    m_nRestoreIndex = 0;
    m_bRollover = true;
    m_bShowEnd = true;
    m_strEndText = L"End Menu";
    m_bTitle = true;
    m_bBuildNeeded = true;
    m_bAlwaysBuild = false;
    m_bValuesFirst = false;
}

int TDisplayMenu::AddItem(TDisplayItem& item) {
    m_Items.push_back(&item);
    // The new item is last, so its index is count-1.
    return GetItemCount() - 1;
}

int TDisplayMenu::AddAuto(TAutoItem& item) {
    const int index = AddItem(item);
    item.SetOwner(this, index);
    return index;
}

TDisplayItem* TDisplayMenu::GetItem(int index) const {
    if (index < 0 || index >= GetItemCount()) return nullptr;
    return m_Items[static_cast<size_t>(index)];
}

// The end-line index and out-of-range indexes give no item, so nothing happens. Items not marked
// owned are only dropped from the list.
void TDisplayMenu::RemoveItem(int index) {
    TDisplayItem* item = GetItem(index);
    if (!item) return;
    m_Items.erase(m_Items.begin() + index);
    if (item->m_bOwned) delete item;
}

// Only the first matching pointer is removed; an item not in the menu is ignored.
void TDisplayMenu::RemoveItem(TDisplayItem& item) {
    for (int i = 0; i < GetItemCount(); ++i) {
        if (m_Items[static_cast<size_t>(i)] == &item) {
            RemoveItem(i);
            return;
        }
    }
}

void TDisplayMenu::RemoveItems() {
    // The swap leaves m_Items empty before any delete runs. Null entries are skipped.
    std::vector<TDisplayItem*> items;
    items.swap(m_Items);
    for (TDisplayItem* item : items)
        if (item && item->m_bOwned) delete item;
}

void TDisplayMenu::SetTitle(const CString& title) {
    m_strName = title;
    // A title of "Setup" gives the end line "End Setup".
    m_strEndText = L"End " + title;
}

EDisplayEvents TDisplayMenu::OnRunExit(EDisplayEvents event) { return event; }
void TDisplayMenu::BuildMenu() {}
void TDisplayMenu::UpdateEnd() {}
void TDisplayMenu::UpdateItem(int) {}
void TDisplayMenu::UpdateText() {}

// Runs only when a build is needed or always wanted. It deletes the owned old items and lets
// BuildMenu add new ones. Clearing the flag stops Run's loop from rebuilding on every pass.
void TDisplayMenu::RebuildMenu() {
    if (!m_bBuildNeeded && !m_bAlwaysBuild) return;
    RemoveItems();
    BuildMenu();
    m_bBuildNeeded = false;
}

void TDisplayMenu::UpdateDisplays() {
    if (!dorsel.IsTerminalActive())
        RebuildMenu();
    else
        UpdateTerminal();
}

void TDisplayMenu::UpdateTerminal() {
    PrepareTerminalText();
    dorsel.GetFpiServer().UpdateText(true);
}

// m_nIndex is set to each item in turn, so UpdateItem and the item see it as current, and is
// restored afterwards. Inline menus and items that open no screen prepare their own text, which
// recurses through nested menus. Items that open a screen only refresh their own line.
void TDisplayMenu::PrepareTerminalText() {
    if (!dorsel.IsTerminalActive()) return;
    const int keep = m_nIndex;
    RebuildMenu();
    for (int i = 0; i < GetItemCount(); ++i) {
        m_nIndex = i;
        UpdateItem(i);
        TDisplayItem* item = m_Items[static_cast<size_t>(i)];
        if (item->m_bInline || !item->m_bOpens)
            item->PrepareTerminalText();
        else
            item->UpdateText();
    }
    m_nIndex = keep;
    UpdateText();
}

// An inline menu adds the count of its own visible items, whatever its own visible flag. For
// example, two visible items plus an inline menu with three visible items give 5.
int TDisplayMenu::NumVisibleItems() {
    int n = 0;
    for (TDisplayItem* item : m_Items) {
        if (item->m_bInline)
            n += static_cast<TDisplayMenu*>(item)->NumVisibleItems();
        else if (item->m_bVisible)
            ++n;
    }
    return n;
}

// The end line and out-of-range indexes have no item and are never shown entries.
bool TDisplayMenu::IsShownEntry(int index) {
    TDisplayItem* item = GetItem(index);
    if (!item) return false;
    if (item->m_bInline && static_cast<TDisplayMenu*>(item)->NumVisibleItems() > 0) return true;
    return item->m_bVisible;
}

// Steps forward cyclically, wrapping from count-1 to 0, so it never lands on the end line. stop
// guarantees an end. From an item, a full cycle returns to the index itself. From the end line,
// stop is the last shown item, or 0 if there is none. Example: count 3, index 1, items 2 and 0
// hidden; p goes 2, 0, then 1, which is stop, so 1 is returned.
int TDisplayMenu::NextVisibleItem(int index) {
    const int count = GetItemCount();
    if (count == 0) return index;
    int stop = index;
    if (IsEndList(index)) {
        stop = count - 1;
        while (stop > 0 && !IsShownEntry(stop)) --stop;
    }
    int p = index;
    for (;;) {
        p = p + 1 >= count ? 0 : p + 1;
        if (IsShownEntry(p) || p == stop) return p;
    }
}

EDisplayEvents TDisplayMenu::ShowEnd() {
    UpdateEnd();
    // A temporary item carries the end text. The key it returns goes back to Run, whose OnEvent
    // then moves off the end line.
    TDisplayItem end(m_strEndText, L"", L"");
    return end.Show(EVENT_REFRESH);
}

// Searches from the inline menu's first item, not from its current index, and goes depth-first
// into nested inline menus. A match sets the index at every level on the way down.
bool TDisplayMenu::HandleInlineSearch(TDisplayMenu& menu, wchar_t k) {
    for (int i = 0; i < menu.GetItemCount(); ++i) {
        TDisplayItem* item = menu.m_Items[static_cast<size_t>(i)];
        const bool match = item->m_bInline ? HandleInlineSearch(*static_cast<TDisplayMenu*>(item), k) : Initial(item) == k;
        if (match) {
            menu.m_nIndex = i;
            return true;
        }
    }
    return false;
}

void TDisplayMenu::SearchLetter(wchar_t c) {
    const wchar_t k = Upper(c);
    const int count = GetItemCount();
    if (count == 0) return;
    // Starts from a shown position, so the cycle below can come back to start.
    if (GetItem(m_nIndex) && !GetItem(m_nIndex)->m_bVisible) m_nIndex = NextVisibleItem(m_nIndex);
    const int start = m_nIndex;
    // From the end line the search ends at the last item shown, as the end line is no item.
    int last = -1;
    if (IsEndList(start)) {
        last = count - 1;
        while (last > 0 && !IsShownEntry(last)) --last;
    }
    // Example: items "Alpha", "Beta", "Apply" with index 0. Typing 'a' tries Beta and then Apply,
    // leaving index 2; typing 'a' again wraps to Alpha. With no match, the index ends back at
    // start.
    for (;;) {
        m_nIndex = NextVisibleItem(m_nIndex);
        TDisplayItem* item = GetItem(m_nIndex);
        // A match inside an inline menu leaves this index on the inline menu, with its own index
        // on the match.
        if (item && item->m_bInline) {
            if (HandleInlineSearch(*static_cast<TDisplayMenu*>(item), k)) return;
        } else if (Initial(item) == k) {
            return;
        }
        if (m_nIndex == start) return;
        if (m_nIndex == last) {
            m_nIndex = start;
            return;
        }
    }
}

EDisplayEvents TDisplayMenu::Run() {
    // The restore index is used once and then reset, so later runs start at the top unless it is
    // set again.
    m_nIndex = m_nRestoreIndex;
    m_nRestoreIndex = 0;
    m_bBuildNeeded = m_bBuildNeeded || m_bAlwaysBuild;
    TDisplayMenu* const savedMenu = s_pCurrentMenu.exchange(this);
    TInlineMenu* const savedInline = s_pCurrentInlineMenu.exchange(nullptr);
    m_bRunning = true;

    EDisplayEvents last = EVENT_REFRESH;
    EDisplayEvents event = EVENT_REFRESH;
    for (;;) {
        if (m_bBuildNeeded) {
            UpdateDisplays();
            // Rebuilding may shrink the list. Any index past the last item, the end line included,
            // falls back to 0: an index of 5 after a rebuild to 3 items becomes 0.
            if (m_nIndex < 0 || m_nIndex > GetItemCount() - 1) m_nIndex = 0;
        }
        // Also items that turned invisible meanwhile: passing over them would never end.
        if (NumVisibleItems() <= 0) {
            event = EVENT_REFRESH;
            break;
        }
        // The end line gets UpdateEnd inside ShowEnd instead.
        if (!IsEndList(m_nIndex)) UpdateItem(m_nIndex);
        if (IsEndList(m_nIndex) || !GetItem(m_nIndex))
            event = ShowEnd();
        else
            event = m_Items[static_cast<size_t>(m_nIndex)]->Show(last);
        if (Dorsel::IsKeyEvent(event)) {
            SearchLetter(KeyChar(event));
            // last keeps the key event, and the next Show receives it. An inline menu found by the
            // search then keeps the index HandleInlineSearch set instead of starting at its first
            // item.
            last = event;
            continue;
        }
        event = OnEvent(event);
        last = event;
        if (EndsMenu(event)) break;
        // The parent only redraws and stays open.
        if (event == CANCEL || event == LEFT) {
            event = EVENT_REFRESH;
            break;
        }
    }

    // OnRunExit may change the result. A TIMEOUT result resets the position, so the next run
    // starts at the top.
    const EDisplayEvents result = OnRunExit(event);
    if (result == TIMEOUT) {
        m_nIndex = 0;
        m_nRestoreIndex = 0;
    }
    m_bRunning = false;
    // The parent menu, if any, becomes current again.
    s_pCurrentMenu = savedMenu;
    s_pCurrentInlineMenu = savedInline;
    return result;
}

EDisplayEvents TDisplayMenu::Show(EDisplayEvents first) {
    // With a title, the menu shows as one item in its parent; SET or RIGHT then reaches OnSet or
    // OnRight, which call Run. An invisible menu without a title passes first back unchanged.
    if (m_bTitle) return TDisplayItem::Show(first);
    if (m_bVisible) return Run();
    return first;
}

// Outside Run the index stays and DOWN goes to the parent. Example with 3 items and the end line
// shown: 0, 1, 2, 3 (end), then 0 with rollover; without rollover it stays at 3.
EDisplayEvents TDisplayMenu::OnDown() {
    if (!m_bRunning) return DOWN;
    const int count = GetItemCount();
    if (m_nIndex + 1 < count + (m_bShowEnd ? 1 : 0))
        m_nIndex = m_nIndex + 1;
    else if (m_bRollover)
        m_nIndex = 0;
    return DOWN;
}

// From 0 with rollover the index wraps to count, the end line, when it is shown, and to count-1
// otherwise.
EDisplayEvents TDisplayMenu::OnUp() {
    if (!m_bRunning) return UP;
    if (m_nIndex - 1 >= 0)
        m_nIndex = m_nIndex - 1;
    else if (m_bRollover)
        m_nIndex = GetItemCount() - 1 + (m_bShowEnd ? 1 : 0);
    return UP;
}

// When not running, the menu is being entered from its parent. When running on the end line, no
// item exists, so a debug line is logged and the screen is refreshed.
EDisplayEvents TDisplayMenu::OnSet() {
    if (!m_bRunning) return Run();
    if (GetItem(m_nIndex)) return OnSetSubItem();
    Report.Debug(L"Bad index in TDisplayMenu::OnSet()");
    return EVENT_REFRESH;
}

EDisplayEvents TDisplayMenu::OnRight() {
    if (!m_bRunning) return Run();
    if (m_nIndex < GetItemCount() && GetItem(m_nIndex)) return OnRightSubItem();
    Report.Debug(L"Bad index in TDisplayMenu::OnRight()");
    return EVENT_REFRESH;
}

// Leaves the index on an item, never on the end line. An empty list gives 0.
void TDisplayMenu::KeepIndexInItems() {
    const int count = GetItemCount();
    if (m_nIndex > count - 1) m_nIndex = count - 1;
    if (m_nIndex < 0) m_nIndex = 0;
}

// Callers check that an item exists at the index. The opens flag is read before the item handles
// the key.
EDisplayEvents TDisplayMenu::PassToSubItem(EDisplayEvents key) {
    TDisplayItem* item = GetItem(m_nIndex);
    const bool opens = item->m_bOpens;
    const EDisplayEvents result = item->OnEvent(key);
    // After a screen it led to, the items may have changed, so the menu is rebuilt and the index
    // clamped.
    if (opens) {
        // The screen it led to has ended: this menu shows again.
        UpdateDisplays();
        KeepIndexInItems();
    }
    return result;
}

EDisplayEvents TDisplayMenu::OnSetSubItem() { return PassToSubItem(SET); }

EDisplayEvents TDisplayMenu::OnRightSubItem() { return PassToSubItem(RIGHT); }

// ---- TInlineMenu ----

TInlineMenu::TInlineMenu() { InitInline(); }

TInlineMenu::TInlineMenu(TDisplayItem* items, int count) : TDisplayMenu(items, count) { InitInline(); }

// m_bInline makes parents count and search it through its items. Clearing m_bOpens makes
// PassToSubItem skip the rebuild and makes PrepareTerminalText recurse into it.
void TInlineMenu::InitInline() {
    m_bInline = true;
    m_bOpens = false;
    m_bShowEnd = true;
}

EDisplayEvents TInlineMenu::Show(EDisplayEvents first) {
    // An invisible inline menu passes the event on, so the parent moves past it.
    if (!m_bVisible) return first;
    TInlineMenu* const savedInline = s_pCurrentInlineMenu.exchange(this);
    if (!dorsel.IsTerminalActive())
        RebuildMenu();
    else
        PrepareTerminalText();
    m_bRunning = true;

    EDisplayEvents event = first;
    const int count = GetItemCount();
    if (count == 0) {
        // An empty inline menu returns UP or DOWN so the parent keeps its direction; any other
        // event becomes DOWN.
        event = (first == UP || first == DOWN) ? first : DOWN;
    } else {
        // Entering upward starts at the last item. A key event keeps the index the parent's search
        // set, and a plain item then only redraws, while a nested inline menu receives the key so
        // it keeps its own index. Anything else starts at the first item.
        if (first == UP) {
            m_nIndex = count - 1;
        } else if (Dorsel::IsKeyEvent(first)) {
            if (!GetItem(m_nIndex)) m_nIndex = 0;
            if (!GetItem(m_nIndex)->m_bInline) event = EVENT_REFRESH;
        } else {
            m_nIndex = 0;
        }
        for (;;) {
            UpdateItem(m_nIndex);
            event = m_Items[static_cast<size_t>(m_nIndex)]->Show(event);
            if (Dorsel::IsKeyEvent(event)) {
                const wchar_t k = Upper(KeyChar(event));
                int found = -1;
                // Searches only forward inside this menu, without wrapping. With no match, the key
                // event is returned and the parent's Run continues the search.
                for (int i = m_nIndex + 1; i < count && found < 0; ++i)
                    if (Initial(m_Items[static_cast<size_t>(i)]) == k) found = i;
                if (found < 0) break;  // the parent searches further
                m_nIndex = found;
                event = EVENT_REFRESH;
                continue;
            }
            event = OnEvent(event);
            // Moving past either end lands on the end-line index and leaves. Example: 2 items,
            // index 0, UP with rollover gives index 2, which equals count, so UP is returned and
            // the parent moves up.
            if (EndsMenu(event) || event == CANCEL || event == LEFT || IsEndList(m_nIndex)) break;
        }
    }

    m_bRunning = false;
    s_pCurrentInlineMenu = savedInline;
    return event;
}
