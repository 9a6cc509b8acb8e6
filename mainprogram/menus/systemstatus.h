// "System Status" of the Diagnostics menu: the recent report messages, the program's name and
// version with every module's version, the status texts of the communication ports and of
// Basic, the I2C bus statistics, the board's serial number, the reset count and the CPLD
// version.
//
// theRecentMessages collects Status, Warning and Error lines from the moment the program is
// loaded. The report hook files each line as pending, on whatever thread writes it; the
// front-panel thread merges the pending lines into the shown ones when the menu is built or
// scrolled, so a line never moves the entry the user is looking at.
#pragma once
#include <deque>
#include <vector>

#include "base/services/locks.h"
#include "frontpanel/displaylist.h"
#include "frontpanel/displaymenu.h"

class TRecentMessagesMenu : public TDisplayMenu {
public:
    static constexpr int MAX_ENTRIES = 10;

    // Hooks itself on the report log (Status, Warning, Error).
    TRecentMessagesMenu();
    ~TRecentMessagesMenu() override;

    // The report hook; any thread.
    static void OnReport(void* context, int level, LPCTSTR text);
    void Add(const CString& text);

    EDisplayEvents Run() override;
    void BuildMenu() override;
    EDisplayEvents OnUp() override;
    EDisplayEvents OnDown() override;

    // Lines not yet merged into the list on show.
    int PendingCount();
    // Forgets every line (the program's tests start from an empty list).
    void Clear();

private:
    // Under the lock: the pending lines to the front of the shown ones, the oldest beyond ten
    // deleted; answers how many were deleted.
    int Merge();
    void MergeKeepingPlace();

    TCriticalSection m_Lock;
    std::deque<TDisplayItem*> m_Pending;
    std::deque<TDisplayItem*> m_Shown;
};

// Lives as long as the program; the System Status menu shows it without owning it.
extern TRecentMessagesMenu theRecentMessages;

// "%s v%s" with the model and the program's version; one item per module of the module table.
class TAboutMenu : public TDisplayMenu {
public:
    TAboutMenu();
    void BuildMenu() override;
};

// The station protocol's, the port registry's and the LAN device's status, read on entry.
class TCommsStatusList : public TDisplayList {
public:
    TCommsStatusList();
    EDisplayEvents Run() override;
};

// Basic's status text, read on entry.
class TBasicStatusList : public TDisplayList {
public:
    TBasicStatusList();
    EDisplayEvents Run() override;
};

// "i2c Statistics": nineteen counters of the bus manager, two to a screen, fresh on every show.
class Ti2cStatus : public TDisplayMenu {
public:
    static constexpr int LINES = 19;

    Ti2cStatus();
    void UpdateText() override;
    void UpdateItem(int index) override;

    // The statistic lines of one snapshot, "%s:%d".
    static std::vector<CString> StatisticLines();
};

// "Num Resets" over the boot count, read whenever it is shown.
class TNumResetsItem : public TDisplayItem {
public:
    TNumResetsItem();
    void UpdateText() override;
};

class TSystemStatusMenu : public TDisplayMenu {
public:
    TSystemStatusMenu();
    void BuildMenu() override;
};
