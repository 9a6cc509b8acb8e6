/*
 * Runs the main menu and its top-level items. TMainMenu places each item at a fixed EMainMenuPos
 * slot and records the index AddItem gave it, so the code finds items through IndexOf instead of
 * fixed numbers. Run logs a user in, then runs the base menu repeatedly, switching the start item
 * between the errors menu and the recording item until the user leaves from the right one. An SD
 * card change either triggers an automatic download or marks the card's menu as pending; the next
 * build then selects that menu. The alarm items read BXP and the engine state on every refresh,
 * and an observer marks the menus for rebuild whenever the alarm or engine state changes.
 */
#include "mainprogram/menus/mainmenu.h"

#include "mainprogram/menus/loggeddata.h"

#include "base/services/boardapi.h"
#include "base/services/paths.h"
#include "base/net/remoteclients.h"
#include "base/services/report.h"
#include "base/users/users.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/logdownload.h"
#include "mainprogram/menus/login.h"
#include "mainprogram/menus/terminalops.h"
#include "setupmenus/currentoutputs.h"
#include "platform/kernel/clock.h"
#include "ports/coms.h"
#include "satellite/corvanemgr.h"
#include "setup/property.h"
#include "setup/station.h"

namespace {
bool SatelliteTx() { return CorvaneMgr.CorvaneTxEnabled(); }

CString TimeText(const TTime& t) {
    CString text;
    text.Format(L"%02d/%02d/%04d %02d:%02d:%02d", t.GetMonth(), t.GetDay(), t.GetYear(), t.GetHour(), t.GetMinute(),
                t.GetSecond());
    return text;
}
}  // namespace

// Both hooks are plain function pointers: the items call through them, so assigning another
// function changes the satellite check and the card-change download.
bool (*MainMenuCorvaneTxEnabled)() = &SatelliteTx;
EDisplayEvents (*MainMenuAutoDownloadLog)() = &AutoDownloadLog;

// ---- TStationTimeItem ----

TStationTimeItem::TStationTimeItem(TSetHoldOff& holdOff) : m_HoldOff(holdOff) {
    m_strHint = L"SET change name/time";
    // The name and time stay up 6000 ms between hints and are refreshed every 1000 ms, so the
    // clock advances each second.
    m_nNormalTime = 6000;
    m_dwHintTime = 1000;
    m_nRefreshPeriod = 1000;
    TStationTimeItem::UpdateText();
}

void TStationTimeItem::UpdateText() {
    m_strName = L"Station " + Station.GetStationName();
    m_strValue = TimeText(TTime::GetCurrentTime());
}

EDisplayEvents TStationTimeItem::OnSet() {
    // A SET the hold-off swallows does nothing, so a key press held over from the previous screen
    // does not open the editors.
    if (m_HoldOff.Swallow()) return EDisplayEvents(0);
    EDisplayEvents answer = SetupRightsGate();
    if (!GatePassed(answer)) return MenuAnswer(answer);

    CString name = Station.GetStationName();
    answer = dorsel.EditString(name, L"Station Name:", TStation::VALID_STATION_NAME_CHAR_SET);
    if (answer == SET) {
        if (Station.SetStationName(name)) {
            dorsel.Write(L"Saving station name", L"Please wait...");
            Station.SaveStationData();
            // The new name is saved before remote clients are told; a failed notice is only
            // reported and does not undo the change.
            if (!RemoteRestart(L"")) Report.Error(L"Unable to inform Remote of station name change");
        } else {
            answer = dorsel.Message(L"Invalid station name", L"Please try again");
        }
    }
    // A cancelled name edit becomes 0 here, so the time editor still follows; only a closing event
    // skips it.
    if (MenuAnswer(answer) != 0) return answer;

    TTime when = TTime::GetCurrentTime();
    answer = dorsel.EditDateTime(when, L"Current time:");
    if (answer == SET) {
        const TTime now = TTime::GetCurrentTime();
        SYSTEMTIME st{};
        // The clock is set only when the entered time differs from the current time in any field
        // down to the second, so confirming the shown time unchanged leaves the clock alone.
        const bool differs = when.GetMonth() != now.GetMonth() || when.GetDay() != now.GetDay() ||
                             when.GetYear() != now.GetYear() || when.GetHour() != now.GetHour() ||
                             when.GetMinute() != now.GetMinute() || when.GetSecond() != now.GetSecond();
        if (differs && when.GetAsSystemTime(st)) {
            Report.Status(L"Setting system time: %02d/%02d/%04d %02d:%02d:%02d from Main Menu", int(st.wMonth),
                          int(st.wDay), int(st.wYear), int(st.wHour), int(st.wMinute), int(st.wSecond));
            // The station clock: the host's clock is never touched.
            SetLocalTime(&st);
        }
    }
    UpdateText();
    return MenuAnswer(answer);
}

// ---- TRecordingItem ----

TRecordingItem::TRecordingItem() {
    m_nRefreshPeriod = 1000;
    m_dwHintTime = 1000;
    TRecordingItem::UpdateText();
}

void TRecordingItem::UpdateText() {
    const int state = static_cast<int>(Engine.GetRecState());
    // The previous hint flag is kept, because dorsel.ClearHint below depends on what the last
    // update showed, not on the new state.
    const bool hadHint = m_bHadHint;
    switch (state) {
        // State 1 shows "Starting recording" and state 3 "Stopping recording"; both show "Please
        // wait..." with no hint and return before the hint check.
        case 1:
        case 3:
            m_strName = state == 1 ? L"Starting recording" : L"Stopping recording";
            m_strValue = L"Please wait...";
            m_strHint.Empty();
            m_bValueShown = false;
            m_nNormalTime = 0;
            m_bHadHint = false;
            return;
        case 2: {
            m_strName = L"Recording is ON";
            if (MainMenuCorvaneTxEnabled()) m_strName += L"+TX";
            int active = 0;
            // Counts the enabled measurements; null slots are skipped.
            for (TMeasurement* m : Measurements)
                if (m && m->IsEnabled()) ++active;
            m_strValue.Format(L"%d Meas Active", active);
            m_strHint = L"Press SET to stop";
            m_bValueShown = true;
            m_nNormalTime = 4000;
            m_bHadHint = true;
            break;
        }
        default:
            m_strName = L"Recording is OFF";
            m_strValue = L"Press SET to start";
            m_strHint.Empty();
            m_bValueShown = false;
            m_nNormalTime = 0;
            m_bHadHint = false;
            break;
    }
    if (!hadHint) dorsel.ClearHint();
}

EDisplayEvents TRecordingItem::OnSet() {
    EDisplayEvents answer = SetupRightsGate();
    if (!GatePassed(answer)) return MenuAnswer(answer);
    answer = EDisplayEvents(0);
    // Running (2) asks before stopping, stopped (0) starts at once, and any other state does
    // nothing; the answer stays 0 unless the yes/no was shown.
    switch (static_cast<int>(Engine.GetRecState())) {
        case 2:
            answer = dorsel.YesNo(L"Stop recording?");
            if (answer == SET) Engine.Stop(true);
            break;
        case 0: Engine.Start(true); break;
        default: break;
    }
    UpdateText();
    return MenuAnswer(answer);
}

// ---- TAlarmStatusItem ----

TAlarmStatusItem::TAlarmStatusItem() {
    m_strName = L"Alarm Status: ";
    m_strHint.Empty();
    m_nRefreshPeriod = 1000;
    TAlarmStatusItem::UpdateText();
}

void TAlarmStatusItem::UpdateText() {
    // "RECOFF" whenever the engine is not running; alarms are not checked then.
    if (!Engine.IsRunning()) {
        m_strValue = L"RECOFF";
        return;
    }
    bool alarm = false;
    // "ALARM" as soon as any output of any measurement is in alarm; the outer loop stops at the
    // first measurement that has one.
    for (TMeasurement* m : Measurements) {
        if (!m) continue;
        for (TOutput* o : m->m_Outputs)
            if (o && o->GetData().InAlarm()) alarm = true;
        if (alarm) break;
    }
    m_strValue = alarm ? L"ALARM" : L"NORMAL";
}

// ---- alarm transmissions ----

void TAlarmTxObserver::Mark() {
    // Every alarm and engine event only marks the alarm menu, and the main menu when one was
    // given, for rebuild; the items are made anew at the next build.
    m_Menu.SetBuildNeeded(true);
    if (m_pMainMenu) m_pMainMenu->SetBuildNeeded(true);
}
void TAlarmTxObserver::OnRaiseAlert(int) { Mark(); }
void TAlarmTxObserver::OnClearAlert(int) { Mark(); }
void TAlarmTxObserver::OnEnableAlarm() { Mark(); }
void TAlarmTxObserver::OnDisableAlarm() { Mark(); }
void TAlarmTxObserver::OnEngineStart() { Mark(); }
void TAlarmTxObserver::OnEngineStop() { Mark(); }

TAlarmTxMenu::TAlarmTxMenu(TDisplayMenu* mainMenu) : m_Observer(*this, mainMenu) { SetBuildNeeded(true); }

void TAlarmTxMenu::BuildMenu() {
    std::vector<unsigned> ports;
    Coms.ListPorts(ports);
    // With alarms enabled there is one acknowledge item per port in alert; with alarms disabled,
    // one enable item while recording; otherwise the menu is empty.
    if (BXP.AlarmsEnabled()) {
        for (unsigned port : ports)
            if (BXP.InAlert(static_cast<int>(port))) AddItem(*new TAlarmAckItem(static_cast<int>(port)));
    } else if (static_cast<int>(Engine.GetRecState()) == 2) {
        AddItem(*new TAlarmEnableItem());
    }
}

TAlarmAckItem::TAlarmAckItem(int port) : m_nPort(port) {
    m_nNormalTime = 4000;
    m_dwHintTime = 1000;
    TAlarmAckItem::UpdateText();
}

void TAlarmAckItem::UpdateText() {
    const CString name = Coms.GetDisplayName(m_nPort);
    // Once acknowledged, the port stays listed as "Alarm Acknowledged" with no hint until the next
    // rebuild.
    if (BXP.InAlert(m_nPort)) {
        m_strName = L"Sending Alarm Txs:";
        m_strHint = L"SET to Ack Alarm";
        m_nNormalTime = 4000;
    } else {
        m_strName = L"Alarm Acknowledged:";
        m_strHint.Empty();
        m_nNormalTime = 0;
    }
    m_strValue = name;
}

EDisplayEvents TAlarmAckItem::OnSet() {
    if (BXP.InAlert(m_nPort)) {
        BXP.ClearAlert(m_nPort);
        Report.Status(L"Operator acknowledged alarms for %s", Coms.GetDisplayName(m_nPort));
    }
    UpdateText();
    // SET is always answered, even when the port was already acknowledged.
    return SET;
}

TAlarmEnableItem::TAlarmEnableItem() {
    m_dwHintTime = 1000;
    TAlarmEnableItem::UpdateText();
}

void TAlarmEnableItem::UpdateText() {
    m_strName = L"Sending Alarm Txs:";
    m_strHint.Empty();
    m_nNormalTime = 0;
    // An enable hint appears only while recording with alarms disabled.
    if (static_cast<int>(Engine.GetRecState()) != 2) {
        m_strValue = L"RECOFF";
    } else if (!BXP.AlarmsEnabled()) {
        m_strValue = L"DISABLED";
        m_strHint = L"SET to Enable Alarms";
        m_nNormalTime = 4000;
    } else {
        m_strValue = L"Enabled";
    }
}

EDisplayEvents TAlarmEnableItem::OnSet() {
    // Alarms are enabled only while recording and only when they are off, so a repeated SET does
    // nothing.
    if (static_cast<int>(Engine.GetRecState()) == 2 && !BXP.AlarmsEnabled()) {
        BXP.EnableAlarm();
        Report.Status(L"Operator enabled alarms");
    }
    UpdateText();
    return SET;
}

// ---- TMainMenu ----

TMainMenu::TMainMenu() {
    SetTitle(L"Brenik " + API_GetApp() + L": Main Menu");
    EnableTitle(false);
    m_strEndText = L"End Main";
    EnableShowEnd(true);
    // -1 marks every slot as not yet placed until BuildMenu records its index.
    m_Positions.fill(-1);
}

TMainMenu::~TMainMenu() {
    // The errors menu goes before the list it shows.
    RemoveItems();
    m_pErrorsMenu = nullptr;
}

void TMainMenu::Place(EMainMenuPos pos, TDisplayItem& item) {
    m_Positions[static_cast<size_t>(pos)] = AddItem(item);
}

void TMainMenu::BuildMenu() {
    // Slots are cleared first, so IndexOf returns -1 for anything not placed by this build.
    m_Positions.fill(-1);
    m_pErrorsMenu = new TErrorsMenu(m_ErrorList, &m_HoldOff);
    Place(posErrors, *m_pErrorsMenu);
    Place(posStationTime, *new TStationTimeItem(m_HoldOff));
    Place(posRecording, *new TRecordingItem());
    Place(posAlarmStatus, *new TAlarmStatusItem());
    Place(posAlarmTx, *new TAlarmTxMenu(this));
    Place(posCurrentOutputs, *new TCurrentOutputsMenu());
    Place(posLoggedData, *new TLoggedDataList());
    Place(posStationSetup, *new TStationSetupMenu());
    m_pSDCardMenu = new TSDCardOperationsMenu();
    Place(posSDCard, *m_pSDCardMenu);
    // Shown only when a terminal is active now: the menu is made anew on every build.
    m_pTerminalMenu = new TTerminalOperationsMenu();
    Place(posTerminalOps, *m_pTerminalMenu);
    Place(posDiagnostics, *new TDiagnosticsMenu());
    // A card change that came before the menu existed is handled here: the SD card item is
    // selected and, when SelectSDCardItem answers RIGHT, a RIGHT is written to the display so that
    // menu is entered.
    if (m_bPendingSDCard) {
        int index = m_nIndex;
        const EDisplayEvents step = SelectSDCardItem(index);
        m_nIndex = index;
        m_nRestoreIndex = index;
        if (step == RIGHT) dorsel.Write(RIGHT);
    }
}

EDisplayEvents TMainMenu::SelectSDCardItem(int& index) {
    // With nothing built yet, the request is kept pending for the next BuildMenu instead of moving
    // the cursor.
    if (GetItemCount() == 0 || IndexOf(posSDCard) < 0) {
        m_bPendingSDCard = true;
        return EDisplayEvents(0);
    }
    m_bPendingSDCard = false;
    index = IndexOf(posSDCard);
    return RIGHT;
}

void TMainMenu::UpdateItem(int index) {
    // The SD card menu is visible only while the "\SD Card" folder exists.
    if (index >= 0 && index == IndexOf(posSDCard) && m_pSDCardMenu) m_pSDCardMenu->m_bVisible = Path::DirExists(L"\\SD Card");
}

EDisplayEvents TMainMenu::OnEvent(EDisplayEvents event) {
    if (event == EVENT_CARDCHANGE) {
        int index = m_nIndex;
        const EDisplayEvents step = SelectSDCardItem(index);
        m_nIndex = index;
        return step;
    }
    return TDisplayItem::OnEvent(event);
}

EDisplayEvents TMainMenu::OnLeft() {
    m_nIndex = 0;
    return EDisplayEvents(0);
}

EDisplayEvents TMainMenu::Show(EDisplayEvents first) {
    if (first != EVENT_CARDCHANGE) return TDisplayMenu::Show(first);
    // The automatic download runs first: a closing event is passed on, and any answer other than
    // CANCEL ends with 0 without showing the menu.
    const EDisplayEvents answer = MainMenuAutoDownloadLog();
    if (MenuAnswer(answer) != 0) return answer;
    if (answer != CANCEL) return EDisplayEvents(0);
    // The card's menu opens once the user has logged in: the build selects it.
    m_bPendingSDCard = true;
    SetBuildNeeded(true);
    return TDisplayMenu::Show(EDisplayEvents(0));
}

EDisplayEvents TMainMenu::Run() {
    EDisplayEvents result = EDisplayEvents(0);
    // With no setup users, an anonymous group-1 user is logged in without a prompt; otherwise a
    // prompt is shown only when nobody is logged in, and any answer but SET ends Run with TIMEOUT.
    if (!Users.HasSetupUsers()) {
        Users.Login(TUser(ANONYMOUS, L"", 1));
    } else if (!Users.LoggedIn()) {
        Users.RemoveFilter();
        if (PromptLogin() != SET) result = TIMEOUT;
    }
    if (result == 0) {
        // Present errors put the errors menu first, unless an SD card selection is pending.
        if (m_ErrorList.ErrorsPresent() && !m_bPendingSDCard) m_nRestoreIndex = 0;
        m_HoldOff.Start();
        for (;;) {
            result = TDisplayMenu::Run();
            if (result != 0) break;
            const int left = m_nIndex;
            const bool errors = m_ErrorList.ErrorsPresent();
            const int home = IndexOf(posRecording);
            // Run ends from the errors item only while errors exist, and from the recording item
            // only while none exist; otherwise the menu reopens on the other one. For example,
            // leaving from the recording item while errors are present reopens the menu on the
            // errors menu.
            if (left == IndexOf(posErrors) && errors) break;
            if (left == home && !errors) break;
            m_nRestoreIndex = left == home ? IndexOf(posErrors) : home;
        }
    }
    // Cursor and restore index go back to 0, so the next Run starts from the top.
    m_nIndex = 0;
    m_nRestoreIndex = 0;
    return result;
}
