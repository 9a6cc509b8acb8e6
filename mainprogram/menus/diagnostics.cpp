/*
 * Implements the Diagnostics menu and its own items: the Basic run-state toggle, the calibration
 * clear, the firmware upgrade and the exit of the main program. Run passes the setup-rights gate
 * and notes whether Basic was running. It then runs the menu, and afterwards offers to restart
 * Basic if it was stopped inside. The debug switch is a TEditProperty over a local property. That
 * property is copied from the log manager when the menu is built and on each UpdateItem, and
 * written back after SET in OnSetSubItem.
 */
#include "mainprogram/menus/diagnostics.h"

#include "basic/host/basic.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/inputs/mux.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/selftestmenu.h"
#include "mainprogram/menus/iodiagnostics.h"
#include "mainprogram/menus/login.h"
#include "mainprogram/menus/muxselect.h"
#include "mainprogram/menus/upgrade.h"

namespace {

// The compiler's message over the whole display, until a key.
EDisplayEvents ShowCompilerError() {
    const CString text = Basic.GetLastCompilerError();
    // The message stays up with no time-out until a key; its event becomes the caller's answer
    // after a failed compile.
    return dorsel.WriteScroll(text.GetString(), L"", nullptr, INFINITE);
}

}  // namespace

// ---- TBasicStatusItem ----

TBasicStatusTexts BasicStatusTexts(bool running, bool changed, bool noPrograms, bool ready) {
    // Running with changed source and programs present gives "Basic Status: RUN" / "Press SET to
    // Compile", matching OnSet, which then recompiles and reruns instead of stopping. When
    // stopped, "no programs" is tested before "changed", so an empty set never offers Compile.
    if (running) return {L"Basic Status: RUN", !changed || noPrograms ? L"Press SET to Stop" : L"Press SET to Compile"};
    if (noPrograms) return {L"Basic Status: STOP", L"No programs to run"};
    if (changed || !ready) return {L"Basic Status: STOP", L"Press SET to Compile"};
    return {L"Basic Status: STOP", L"Press SET to Run"};
}

TBasicStatusItem::TBasicStatusItem() {
    // The one-second refresh re-reads Basic's state while the item is on show.
    m_nRefreshPeriod = 1000;
    m_bValueShown = false;
    m_strHint.Empty();
    TBasicStatusItem::UpdateText();
}

void TBasicStatusItem::UpdateText() {
    const bool changed = Basic.HasSourceChanged();
    const TBasicStatusTexts texts = BasicStatusTexts(Basic.IsRunning(), changed, Basic.NoPrograms(), Basic.IsReadyToRun());
    m_strName = texts.line1;
    m_strValue = texts.hint;
}

EDisplayEvents TBasicStatusItem::OnSet() {
    const bool changed = Basic.HasSourceChanged();
    EDisplayEvents event = EDisplayEvents(0);
    // Same split as BasicStatusTexts: stop when running unchanged or when there are no programs,
    // otherwise compile and run. With no programs and Basic already stopped, SET only redraws.
    if ((Basic.IsRunning() && !changed) || Basic.NoPrograms()) {
        if (Basic.IsRunning()) Basic.StopBasic();
    } else {
        Basic.RunBasic();
        // RunBasic compiles first; Basic not running afterwards means the compile failed.
        if (!Basic.IsRunning()) event = ShowCompilerError();
    }
    UpdateText();
    return MenuAnswer(event);
}

// ---- TClearCalDataItem ----

TClearCalDataItem::TClearCalDataItem() {
    m_bValueShown = false;
    m_strHint.Empty();
    TClearCalDataItem::UpdateText();
}

void TClearCalDataItem::UpdateText() {
    m_strName = L"Clear Cal Data";
    m_strValue = L"Press SET to clear";
}

EDisplayEvents TClearCalDataItem::OnSet() {
    const EDisplayEvents answer = dorsel.YesNo(L"Are you sure?", dorsel.GetTimeout());
    // Only SET clears. Every other answer, including CANCEL or a time-out, is returned unfiltered,
    // so it also leaves the parent menu.
    if (answer == SET) {
        Engine.DeleteUnusedCalibrationData();
        for (TMeasurement* m : Measurements) {
            // Null measurements and inputs are skipped.
            if (!m) continue;
            for (TInput* input : m->m_Inputs)
                if (input) input->RemoveCalibrationData();
        }
    }
    return answer;
}

// ---- TUpgradeFirmwareItem ----

TUpgradeFirmwareItem::TUpgradeFirmwareItem() {
    // The one-second refresh makes the value switch to "Press SET to Upgrade" as soon as upgrade
    // files appear on either medium.
    m_nRefreshPeriod = 1000;
    m_bValueShown = false;
    m_strHint.Empty();
    TUpgradeFirmwareItem::UpdateText();
}

void TUpgradeFirmwareItem::UpdateText() {
    m_strName = L"Upgrade Firmware";
    m_strValue = SDCardHasUpgrade() || FlashDiskHasUpgrade() ? L"Press SET to Upgrade" : L"Insert SD Card w/upg";
}

EDisplayEvents TUpgradeFirmwareItem::OnSet() {
    // Checked again at the key, as the media can change between the last redraw and the SET.
    if (!SDCardHasUpgrade() && !FlashDiskHasUpgrade()) return EDisplayEvents(0);
    return PerformUpgrade();
}

// ---- TExitApplicationItem ----

TExitApplicationItem::TExitApplicationItem() : TDisplayItem(L"Exit application", L"", L"Press SET to exit") {}

EDisplayEvents TExitApplicationItem::OnSet() {
    // A time-out, a shut-down or a terminal taking the display is passed up, not swallowed.
    const EDisplayEvents warned = dorsel.MessageFlash(L"This will stop all", L"processing!", -1);
    if (MenuAnswer(warned) != 0) return warned;
    const EDisplayEvents answer = dorsel.YesNo(L"Continue with exit?", dorsel.GetTimeout());
    // Only SET leads to shutdown; any other answer goes through MenuAnswer.
    return answer == SET ? APPSHUTDOWN : MenuAnswer(answer);
}

// ---- TDiagnosticsMenu ----

TDiagnosticsMenu::TDiagnosticsMenu() {
    SetTitle(L"Diagnostics");
    m_DebugToSystemLog.Init(false, L"Debug to System Log");
    m_DebugToSystemLog.SetMetaType(TProperty::metaYesNo);
}

TDiagnosticsMenu::~TDiagnosticsMenu() {
    // The editor item refers to the property: it goes first.
    RemoveItems();
}

void TDiagnosticsMenu::BuildMenu() {
    AddItem(*new TCommsDiagnosticsMenu());
    AddItem(*new TInputsDiagnosticsMenu());
    AddItem(*new TOutputsDiagnosticsMenu());
    AddItem(*new TIOModulesMenu());
    AddItem(*new TSDIToolsMenu());
    AddItem(*new TSystemStatusMenu());
    AddItem(*new TSelfTestMenu());
    AddItem(*new TBasicStatusItem());
    AddItem(*new TClearCalDataItem());
    // The property is loaded from the log manager before its editor item is made, so the first
    // show has the current switch.
    m_DebugToSystemLog = Pentar.DebugToSystemLog();
    m_pDebugItem = new TEditProperty(m_DebugToSystemLog);
    AddItem(*m_pDebugItem);
    m_pMuxItem = new TMuxSelectItem();
    AddItem(*m_pMuxItem);
    AddItem(*new TUpgradeFirmwareItem());
    AddItem(*new TExitApplicationItem());
}

void TDiagnosticsMenu::UpdateItem(int index) {
    TDisplayItem* item = GetItem(index);
    if (!item) return;
    if (item == m_pDebugItem) {
        m_DebugToSystemLog = Pentar.DebugToSystemLog();
    } else if (item == m_pMuxItem) {
        // The mux item is hidden while no mux exists, and shown again once one is counted.
        m_pMuxItem->m_bVisible = muxMgr.GetCount() > 0;
    }
}

EDisplayEvents TDiagnosticsMenu::OnSetSubItem() {
    const EDisplayEvents result = TDisplayMenu::OnSetSubItem();
    // The base call has already applied the edit to the local property; the switch is written back
    // only when the debug item was the one selected.
    if (m_pDebugItem && GetItem(m_nIndex) == m_pDebugItem) {
        Pentar.DebugToSystemLog(m_DebugToSystemLog.AsInteger() != 0);
        return MenuAnswer(result);
    }
    return result;
}

EDisplayEvents TDiagnosticsMenu::Run() {
    const EDisplayEvents gate = SetupRightsGate();
    if (!GatePassed(gate)) return MenuAnswer(gate);
    const bool basicRan = Basic.IsRunning();

    EDisplayEvents result = TDisplayMenu::Run();

    // Example: Basic ran on entry, the user stopped it through the Basic item and left normally;
    // "Restart Basic?" is asked. It is not asked when the menu ended with a nonzero MenuAnswer, or
    // when there are no programs.
    if (MenuAnswer(result) == 0 && basicRan && !Basic.IsRunning() && !Basic.NoPrograms()) {
        const EDisplayEvents answer = dorsel.YesNo(L"Restart Basic?", dorsel.GetTimeout());
        if (answer == SET) {
            // A failed compile replaces the result with the compiler message's event.
            Basic.RunBasic();
            if (!Basic.IsRunning()) result = ShowCompilerError();
        } else {
            result = answer;
        }
    }
    return MenuAnswer(result);
}
