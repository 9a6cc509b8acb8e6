// The main menu: the top of the front panel. Whenever a key wakes the display the main loop logs
// the panel in and shows it; it logs the user in, then shows the recent errors (while there are
// any), the station name and clock, the recording state, the alarm state and the alarm
// transmissions, then the sub-menus. CANCEL brings the user home (the errors entry when there are
// errors, else the recording item); CANCEL at home leaves. It also owns the error list and reacts
// to a new SD card (event 1024).
#pragma once
#include <array>

#include "bxpsupport/bxp.h"
#include "frontpanel/displaymenu.h"
#include "mainprogram/menus/diagnostics.h"
#include "mainprogram/menus/errorlist.h"
#include "mainprogram/menus/sdcardops.h"
#include "mainprogram/menus/stationsetup.h"

class TProperty;

// Whether the satellite transmitter sends (self-timed or random transmissions enabled): the
// transmitter manager's answer; tests put their own here.
extern bool (*MainMenuCorvaneTxEnabled)();
// The SD-card insertion dialogue run when a card wakes the display (AutoDownloadLog); tests put
// their own here.
extern EDisplayEvents (*MainMenuAutoDownloadLog)();

// The entries of the main menu by position; an entry whose menu is not part of the program yet
// has no item (see TMainMenu::IndexOf).
enum EMainMenuPos {
    posErrors = 0,
    posStationTime = 1,
    posRecording = 2,
    posAlarmStatus = 3,
    posAlarmTx = 4,
    posCurrentOutputs = 5,
    posLoggedData = 6,
    posStationSetup = 7,
    posSDCard = 8,
    posTerminalOps = 9,
    posDiagnostics = 10,
    MAIN_MENU_POSITIONS = 11,
};

class TStationTimeItem : public TDisplayItem {
public:
    explicit TStationTimeItem(TSetHoldOff& holdOff);
    void UpdateText() override;
    EDisplayEvents OnSet() override;

private:
    TSetHoldOff& m_HoldOff;
};

class TRecordingItem : public TDisplayItem {
public:
    TRecordingItem();
    void UpdateText() override;
    EDisplayEvents OnSet() override;

private:
    bool m_bHadHint = false;
};

class TAlarmStatusItem : public TDisplayItem {
public:
    TAlarmStatusItem();
    void UpdateText() override;
};

class TAlarmTxMenu;

// Hears of alerts, alarm enabling and recording, and has the alarm-transmission items and the
// main menu rebuilt; safe on any thread.
class TAlarmTxObserver : public TAlarmMgr {
public:
    TAlarmTxObserver(TAlarmTxMenu& menu, TDisplayMenu* mainMenu) : m_Menu(menu), m_pMainMenu(mainMenu) {}
    void OnRaiseAlert(int alert) override;
    void OnClearAlert(int alert) override;
    void OnChangeAlarm() override {}
    void OnEnableAlarm() override;
    void OnDisableAlarm() override;
    void OnEngineStart() override;
    void OnEngineStop() override;
    CString GetStatus() override { return CString(); }

private:
    void Mark();
    TAlarmTxMenu& m_Menu;
    TDisplayMenu* m_pMainMenu;
};

class TAlarmTxMenu : public TInlineMenu {
public:
    explicit TAlarmTxMenu(TDisplayMenu* mainMenu);
    void BuildMenu() override;

private:
    TAlarmTxObserver m_Observer;
};

class TAlarmAckItem : public TDisplayItem {
public:
    explicit TAlarmAckItem(int port);
    void UpdateText() override;
    EDisplayEvents OnSet() override;
    int m_nPort;
};

class TAlarmEnableItem : public TDisplayItem {
public:
    TAlarmEnableItem();
    void UpdateText() override;
    EDisplayEvents OnSet() override;
};

class TMainMenu : public TDisplayMenu {
public:
    static constexpr const wchar_t* ANONYMOUS = L"Anonymous";

    TMainMenu();
    ~TMainMenu() override;

    EDisplayEvents Show(EDisplayEvents first) override;
    EDisplayEvents OnEvent(EDisplayEvents event) override;
    EDisplayEvents OnLeft() override;
    EDisplayEvents Run() override;
    void BuildMenu() override;
    void UpdateItem(int index) override;

    // Makes the SD Card Operations entry index and answers RIGHT; before the items are built it
    // remembers the card for the build and answers 0.
    EDisplayEvents SelectSDCardItem(int& index);
    // The item index of a position, -1 when the position has no item.
    int IndexOf(EMainMenuPos pos) const { return m_Positions[static_cast<size_t>(pos)]; }

    bool ErrorsPresent() { return m_ErrorList.ErrorsPresent(); }
    TErrorList& GetErrorList() { return m_ErrorList; }

private:
    void Place(EMainMenuPos pos, TDisplayItem& item);

    TErrorList m_ErrorList;
    TSetHoldOff m_HoldOff;
    TErrorsMenu* m_pErrorsMenu = nullptr;
    TDisplayMenu* m_pSDCardMenu = nullptr;
    TDisplayMenu* m_pTerminalMenu = nullptr;
    bool m_bPendingSDCard = false;
    std::array<int, MAIN_MENU_POSITIONS> m_Positions{};
};
