// The error list of the main menu: the last ten warnings, errors and fatal lines that any part of
// the station writes to the report log, newest first, and the board's error LED, on while the
// list holds anything. The report hook files each line as pending, on whatever thread writes it;
// the front-panel thread merges the pending lines into the shown ones when the errors menu is
// built or scrolled, so a line never moves the entry the user is looking at.
//
// TErrorsMenu ("Errors present") shows the list as the main menu's first entry; SET inside it
// clears everything, once the user has setup rights.
#pragma once
#include <deque>

#include "base/services/locks.h"
#include "frontpanel/displaymenu.h"

class TErrorsMenu;

// The hold-off of SET after the main menu starts: a key pressed while the display woke up must
// not act on the first entry.
class TSetHoldOff {
public:
    static constexpr unsigned long HOLD_OFF_MS = 500;
    void Start();
    // True when the SET is to be ignored; the first SET after the hold-off clears the stamp.
    bool Swallow();

private:
    unsigned long m_dwStamp = 0;
    bool m_bActive = false;
};

class TErrorList {
public:
    static constexpr int MAX_ENTRIES = 10;
    static constexpr int REPORT_MASK = 28;  // Warning, Error, Fatal

    // Hooks itself on the report log.
    TErrorList();
    // Unhooks, forgets every entry and turns the LED off.
    ~TErrorList();
    TErrorList(const TErrorList&) = delete;
    TErrorList& operator=(const TErrorList&) = delete;

    // Any entry, pending or shown; the errors menu then shows and is rebuilt.
    bool ErrorsPresent();
    // The report hook.
    static void OnReport(void* context, int level, LPCTSTR text);
    void Add(const CString& text);

    // Under the lock: the pending entries go to the front of the shown ones, the oldest beyond
    // ten are deleted; answers how many were deleted.
    int Merge();
    // Deletes every entry, hides the errors menu and turns the LED off.
    void Clear();
    // A copy of the shown entries, newest first.
    std::vector<TDisplayItem*> Shown();
    int PendingCount();

    TCriticalSection& Lock() { return m_Lock; }
    void SetMenu(TErrorsMenu* menu);

private:
    static void Trim(std::deque<TDisplayItem*>& list);

    TCriticalSection m_Lock;
    std::deque<TDisplayItem*> m_Pending;
    std::deque<TDisplayItem*> m_Shown;
    TErrorsMenu* m_pMenu = nullptr;
};

class TErrorsMenu : public TDisplayMenu {
public:
    TErrorsMenu(TErrorList& list, TSetHoldOff* holdOff);
    ~TErrorsMenu() override;

    EDisplayEvents OnSet() override;
    EDisplayEvents OnUp() override;
    EDisplayEvents OnDown() override;
    void BuildMenu() override;

private:
    void MergeKeepingPlace();

    TErrorList& m_List;
    TSetHoldOff* m_pHoldOff;
};
