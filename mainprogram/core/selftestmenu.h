// The "Selftest" menu: an edit item for each switch of the self-test (the Ethernet switch only
// when the board is not Velk) and the item that starts a forced run. Leaving the menu asks for a
// save of the setup, as the SNTP menu does (TSetupSavingMenu).
#pragma once
#include "frontpanel/displaymenu.h"

// A menu of setup settings: its run, then an asynchronous save of the setup.
class TSetupSavingMenu : public TDisplayMenu {
public:
    EDisplayEvents Run() override;
};

class TSelfTestMenu : public TSetupSavingMenu {
public:
    TSelfTestMenu();
    void BuildMenu() override;
};

// "Run Selftest": stops recording (asking first), runs the self-test with force under the board
// watchdog "Selftest" and offers to start recording again when the run stopped it.
class TSelfTestRunItem : public TDisplayItem {
public:
    static constexpr DWORD WATCHDOG_MS = 3600000;

    TSelfTestRunItem();
    ~TSelfTestRunItem() override;
    // The event that ended the run, 0 when it was CANCEL.
    EDisplayEvents OnSet() override;
};
