/*
 * Keeps the report log's warnings and errors as display items in two lists under one lock. Add
 * runs on the reporting thread and pushes to the front of the pending list. The errors menu, on
 * the front-panel thread, moves the pending entries into the shown list when it is built and
 * before each scroll while open. The list owns every entry; the menu only borrows the pointers. A
 * confirmed SET inside the menu deletes all entries, hides the menu and turns the LED off.
 * TSetHoldOff ignores SET for 500 ms after Start.
 */
#include "mainprogram/menus/errorlist.h"

#include "base/services/report.h"
#include "base/values/ttime.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/login.h"
#include "platform/kernel/clock.h"

// ---- TSetHoldOff ----

void TSetHoldOff::Start() {
    m_dwStamp = GetTickCount();
    m_bActive = true;
}

bool TSetHoldOff::Swallow() {
    if (!m_bActive) return false;
    // Unsigned subtraction survives the tick counter wrapping: a stamp of 0xFFFFFF00 and a current
    // tick of 0x100 give 0x200 (512), which is past the hold-off.
    if (GetTickCount() - m_dwStamp < HOLD_OFF_MS) return true;
    // Once the hold-off has run out, later SETs skip the tick check.
    m_bActive = false;
    return false;
}

// ---- TErrorList ----

TErrorList::TErrorList() {
    Report.Hook(&TErrorList::OnReport, this);
    // Only the levels in REPORT_MASK reach OnReport.
    Report.SetFilter(&TErrorList::OnReport, REPORT_MASK);
}

TErrorList::~TErrorList() {
    // Unhooking before the lists are deleted keeps Add from running on entries that are being
    // freed.
    Report.UnHook(&TErrorList::OnReport);
    m_Lock.Lock();
    for (TDisplayItem* e : m_Pending) delete e;
    for (TDisplayItem* e : m_Shown) delete e;
    m_Pending.clear();
    m_Shown.clear();
    m_Lock.Unlock();
    Report.SetErrorLED(false);
}

void TErrorList::OnReport(void* context, int /*level*/, LPCTSTR text) { static_cast<TErrorList*>(context)->Add(text); }

void TErrorList::Add(const CString& text) {
    const TTime now = TTime::GetCurrentTime();
    CString when;
    when.Format(L"%02d/%02d/%04d %02d:%02d:%02d", now.GetMonth(), now.GetDay(), now.GetYear(), now.GetHour(),
                now.GetMinute(), now.GetSecond());
    auto* entry = new TDisplayItem(text, when, L"SET clears all");
    entry->m_nNormalTime = 4000;
    entry->m_dwHintTime = 1000;
    entry->m_bOwned = false;  // the list's, never the menu's
    m_Lock.Lock();
    m_Pending.push_front(entry);
    // The pending list alone is also capped, so a burst while the menu is never opened keeps only
    // the ten newest.
    Trim(m_Pending);
    // Each new line makes the errors menu visible and due for a rebuild.
    if (m_pMenu) {
        m_pMenu->m_bVisible = true;
        m_pMenu->SetBuildNeeded(true);
    }
    m_Lock.Unlock();
    Report.SetErrorLED(true);
}

void TErrorList::Trim(std::deque<TDisplayItem*>& list) {
    while (list.size() > static_cast<size_t>(MAX_ENTRIES)) {
        // The oldest entries are at the back, so the eleventh and later are deleted.
        delete list.back();
        list.pop_back();
    }
}

bool TErrorList::ErrorsPresent() {
    m_Lock.Lock();
    const bool present = !m_Pending.empty() || !m_Shown.empty();
    if (present && m_pMenu) {
        m_pMenu->m_bVisible = true;
        m_pMenu->SetBuildNeeded(true);
    }
    m_Lock.Unlock();
    return present;
}

int TErrorList::Merge() {
    m_Lock.Lock();
    // Pending entries go in ahead of the shown ones, keeping the order newest first. Example: 8
    // shown and 4 pending give 12, the 2 oldest are deleted, and 2 is returned.
    m_Shown.insert(m_Shown.begin(), m_Pending.begin(), m_Pending.end());
    m_Pending.clear();
    int dropped = 0;
    while (m_Shown.size() > static_cast<size_t>(MAX_ENTRIES)) {
        delete m_Shown.back();
        m_Shown.pop_back();
        ++dropped;
    }
    m_Lock.Unlock();
    return dropped;
}

void TErrorList::Clear() {
    m_Lock.Lock();
    if (m_pMenu) {
        // The menu's borrowed pointers are dropped before the entries are deleted.
        m_pMenu->m_Items.clear();
        m_pMenu->m_bVisible = false;
        m_pMenu->SetBuildNeeded(true);
    }
    for (TDisplayItem* e : m_Pending) delete e;
    for (TDisplayItem* e : m_Shown) delete e;
    m_Pending.clear();
    m_Shown.clear();
    m_Lock.Unlock();
    Report.SetErrorLED(false);
}

std::vector<TDisplayItem*> TErrorList::Shown() {
    m_Lock.Lock();
    // The pointers are still owned by the list; only the vector is the caller's.
    std::vector<TDisplayItem*> copy(m_Shown.begin(), m_Shown.end());
    m_Lock.Unlock();
    return copy;
}

int TErrorList::PendingCount() {
    m_Lock.Lock();
    const int n = static_cast<int>(m_Pending.size());
    m_Lock.Unlock();
    return n;
}

void TErrorList::SetMenu(TErrorsMenu* menu) {
    m_Lock.Lock();
    m_pMenu = menu;
    m_Lock.Unlock();
}

// ---- TErrorsMenu ----

TErrorsMenu::TErrorsMenu(TErrorList& list, TSetHoldOff* holdOff) : m_List(list), m_pHoldOff(holdOff) {
    SetTitle(L"Errors present");
    m_strEndText = L"End Errors";
    EnableShowEnd(true);
    m_Items.reserve(10);
    SetBuildNeeded(true);
    m_bOpens = true;
    m_List.SetMenu(this);
    // The menu starts hidden unless the list already holds entries.
    m_bVisible = m_List.ErrorsPresent();
}

TErrorsMenu::~TErrorsMenu() {
    // The menu is detached under the list's lock so that Add cannot reach it halfway through.
    m_List.Lock().Lock();
    m_List.SetMenu(nullptr);
    m_Items.clear();  // the entries stay with the list
    m_List.Lock().Unlock();
}

void TErrorsMenu::BuildMenu() {
    // Merge and copy happen in one hold of the lock, so no Add lands between them.
    m_List.Lock().Lock();
    m_List.Merge();
    m_Items = m_List.Shown();
    m_List.Lock().Unlock();
}

void TErrorsMenu::MergeKeepingPlace() {
    m_List.Lock().Lock();
    if (m_List.PendingCount() > 0) {
        const int dropped = m_List.Merge();
        // Example: 10 on show, 3 pending; the merge makes 13 and drops 3, so added = 10 - 10 + 3 =
        // 3, and index 2 becomes 5, the same entry.
        const int added = static_cast<int>(m_List.Shown().size()) - static_cast<int>(m_Items.size()) + dropped;
        m_Items = m_List.Shown();
        // The entry on show keeps its place: the new ones came in above it, the dropped ones
        // went from below.
        int index = m_nIndex + added;
        // Keeps the index no higher than the item count.
        if (index > GetItemCount()) index = GetItemCount();
        m_nIndex = index;
    }
    m_List.Lock().Unlock();
}

EDisplayEvents TErrorsMenu::OnUp() {
    // New lines are taken in only while the menu is open, just before the scroll moves.
    if (m_bRunning) MergeKeepingPlace();
    return TDisplayMenu::OnUp();
}

EDisplayEvents TErrorsMenu::OnDown() {
    if (m_bRunning) MergeKeepingPlace();
    return TDisplayMenu::OnDown();
}

EDisplayEvents TErrorsMenu::OnSet() {
    // A SET inside the hold-off does nothing, whether the menu is open or not.
    if (m_pHoldOff && m_pHoldOff->Swallow()) return EDisplayEvents(0);
    if (!m_bRunning) return TDisplayMenu::OnSet();
    // The gate and the confirmation prompt use the hint area; it is switched back on every path.
    dorsel.SetPromptInHintArea(true);
    EDisplayEvents answer = SetupRightsGate();
    if (GatePassed(answer)) answer = dorsel.YesNo(L"Clear all errors?");
    dorsel.SetPromptInHintArea(false);
    if (answer == SET) {
        m_List.Clear();
        // CANCEL leaves the now empty and hidden menu.
        return CANCEL;
    }
    return MenuAnswer(answer);
}
