/*
 * Builds the Inputs and Outputs diagnostic menus from the engine's measurements on every entry.
 * Each input gets a sub-menu with its calibration, I/O config, mux, mux channel, raw value and a
 * Setup entry. SET on an input or on its raw value asks the engine for a live reading, pauses and
 * forces a redraw. The Setup entry and each output's RIGHT open that object's setup menu behind
 * the setup-rights gate. SET on Setup and an output's RIGHT save the setup afterwards; RIGHT on
 * Setup does not.
 */
#include "mainprogram/menus/iodiagnostics.h"

#include <memory>

#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/advancedsettings.h"
#include "mainprogram/menus/login.h"
#include "platform/kernel/clock.h"
#include "setup/setup.h"
#include "setupmenus/calibration.h"
#include "setupmenus/inputmenu.h"
#include "setupmenus/outputmenu.h"

namespace {

constexpr int kLinesBeforeHint = 4000;
constexpr int kRefreshMs = 1000;
// A quick reading finishes within this; the next refresh shows a slower one.
constexpr DWORD kLiveSettleMs = 250;

// A live reading on the engine's thread, then the shown entry draws again at once.
void StartLiveReading(TInput& input) {
    // The request's handle is closed at once; the reading itself is not waited on.
    if (HANDLE h = input.RequestLiveExecute()) CloseHandle(h);
    Sleep(kLiveSettleMs);
    dorsel.Write(EVENT_REFRESH);
}

// The setup menu of an input or an output, past the setup-rights gate, with a save after it
// when asked for.
EDisplayEvents RunSetupMenu(TDisplayMenu& menu, bool save) {
    const EDisplayEvents gate = SetupRightsGate();
    if (!GatePassed(gate)) return MenuAnswer(gate);
    const EDisplayEvents result = menu.Run();
    // The save follows whatever the menu answered, a time-out included.
    if (save) Setup.SaveAsync();
    return MenuAnswer(result);
}

// Both mux items are hidden when the input's mux setting reads "None".
bool HasMux(const TInput& input) { return input.m_Mux.AsCString() != L"None"; }

}  // namespace

// ---- TInputsDiagnosticsMenu ----

TInputsDiagnosticsMenu::TInputsDiagnosticsMenu() {
    SetTitle(L"Inputs");
    // Rebuilt on every entry, so inputs added or removed in setup show up.
    SetAlwaysBuild(true);
    TInputsDiagnosticsMenu::UpdateText();
}

void TInputsDiagnosticsMenu::UpdateText() {
    int count = 0;
    for (TMeasurement* m : Measurements)
        if (m) count += m->GetInputCount();
    m_strName.Format(L"Inputs (%d)", count);
}

void TInputsDiagnosticsMenu::BuildMenu() {
    for (TMeasurement* m : Measurements) {
        if (!m) continue;
        for (TInput* input : m->m_Inputs)
            if (input) AddItem(*new TInputDiagnosticMenu(*input));
    }
}

// ---- TInputDiagnosticMenu ----

TInputDiagnosticMenu::TInputDiagnosticMenu(TInput& input) : m_Input(input) {
    SetTitle(L"Input Diagnostic");
    m_strHint = L"RIGHT more, SET meas";
    m_nNormalTime = kLinesBeforeHint;
    m_bValueShown = true;
    m_nRefreshPeriod = kRefreshMs;
    SetBuildNeeded(true);
    TInputDiagnosticMenu::UpdateText();
}

void TInputDiagnosticMenu::UpdateText() {
    // A "*" after the moniker marks an input whose m_bMeasured is set.
    m_strName.Format(L"%s%s: %s", m_Input.GetQualifiedMoniker().GetString(), m_Input.m_bMeasured ? L"*" : L"",
                     m_Input.GetMeasName().GetString());
    m_strValue = m_Input.GetStatusLine();
}

EDisplayEvents TInputDiagnosticMenu::OnSet() {
    if (m_bRunning) {
        // The index is taken before the sub-item acts, so the item that acted is the one
        // refreshed.
        const int index = m_nIndex;
        const EDisplayEvents result = OnSetSubItem();
        UpdateItem(index);
        return result;
    }
    // Outside its own list, SET on the input's line takes a live reading instead of opening it.
    StartLiveReading(m_Input);
    return EDisplayEvents(0);
}

void TInputDiagnosticMenu::BuildMenu() {
    AddItem(*new TInputCalibrateItem(m_Input));
    AddItem(*new TInputIOConfigItem(m_Input));
    AddItem(*new TInputMuxItem(m_Input));
    AddItem(*new TInputMuxChannelItem(m_Input));
    AddItem(*new TInputRawValueItem(m_Input));
    // Kept so that OnSetSubItem and OnRightSubItem can recognise the Setup entry.
    m_pSetupItem = new TDisplayItem(m_Input.GetFullName() + L": Setup", L"", L"SET to edit setup");
    m_pSetupItem->m_bOpens = true;
    AddItem(*m_pSetupItem);
}

EDisplayEvents TInputDiagnosticMenu::RunSetup(bool save) {
    // A fresh setup menu on each call; UpdateDisplays afterwards shows any change it made.
    TInputMenu menu(m_Input, nullptr);
    menu.SetTitle(m_Input.GetFullName() + L": Setup");
    const EDisplayEvents result = RunSetupMenu(menu, save);
    UpdateDisplays();
    return result;
}

EDisplayEvents TInputDiagnosticMenu::OnSetSubItem() {
    // SET on Setup saves afterwards; RIGHT, just below, opens the same menu without a save.
    if (m_pSetupItem && GetItem(m_nIndex) == m_pSetupItem) return RunSetup(true);
    return MenuAnswer(TDisplayMenu::OnSetSubItem());
}

EDisplayEvents TInputDiagnosticMenu::OnRightSubItem() {
    if (m_pSetupItem && GetItem(m_nIndex) == m_pSetupItem) return RunSetup(false);
    return TDisplayMenu::OnRightSubItem();
}

// ---- the input's items ----

TInputItem::TInputItem(TInput& input) : m_Input(input) {
    m_strHint.Empty();
    m_nRefreshPeriod = kRefreshMs;
}

CString TInputItem::Line1(const wchar_t* text) const {
    CString line;
    // Shared first line of every input item: moniker, measured mark and the item's label.
    line.Format(L"%s%s: %s", m_Input.GetQualifiedMoniker().GetString(), m_Input.m_bMeasured ? L"*" : L"", text);
    return line;
}

TInputCalibrateItem::TInputCalibrateItem(TInput& input) : TInputItem(input) {
    m_strHint = L"SET to calibrate";
    m_nNormalTime = kLinesBeforeHint;
    TInputCalibrateItem::UpdateText();
}

EDisplayEvents TInputCalibrateItem::Show(EDisplayEvents first) {
    // Checked again on each show, so the calibrate entry follows the input's current support.
    m_bVisible = m_Input.SupportsCalibration();
    return TInputItem::Show(first);
}

void TInputCalibrateItem::UpdateText() {
    m_strName = Line1(L"Calibrate");
    m_strValue = m_Input.GetStatusLine();
}

EDisplayEvents TInputCalibrateItem::OnSet() { return MenuAnswer(Calibrate(&m_Input)); }

TInputIOConfigItem::TInputIOConfigItem(TInput& input) : TInputItem(input) { TInputIOConfigItem::UpdateText(); }

void TInputIOConfigItem::UpdateText() {
    m_strName = Line1(L"I/O Config");
    m_strValue = m_Input.GetIOConfig();
}

TInputMuxItem::TInputMuxItem(TInput& input) : TInputItem(input) { TInputMuxItem::UpdateText(); }

EDisplayEvents TInputMuxItem::Show(EDisplayEvents first) {
    // The flag follows the setting also while the item is hidden.
    UpdateText();
    return TInputItem::Show(first);
}

void TInputMuxItem::UpdateText() {
    m_strName = Line1(L"Mux");
    m_strValue = m_Input.m_Mux.AsCString();
    // Also called from Show, so visibility follows the mux setting on each show.
    m_bVisible = HasMux(m_Input);
}

TInputMuxChannelItem::TInputMuxChannelItem(TInput& input) : TInputMuxItem(input) {
    // Inherits TInputMuxItem::Show, whose virtual UpdateText call lands here, so the channel
    // item's visibility is refreshed on each show too.
    TInputMuxChannelItem::UpdateText();
}

void TInputMuxChannelItem::UpdateText() {
    m_strName = Line1(L"MuxChannel");
    m_strValue = m_Input.m_MuxChannel.AsCString();
    m_bVisible = HasMux(m_Input);
}

TInputRawValueItem::TInputRawValueItem(TInput& input) : TInputItem(input) {
    m_strHint = L"Press SET to measure";
    m_nNormalTime = kLinesBeforeHint;
    TInputRawValueItem::UpdateText();
}

void TInputRawValueItem::UpdateText() {
    m_strName = Line1(L"Raw Val");
    m_strValue = m_Input.GetRawStatusLine();
}

EDisplayEvents TInputRawValueItem::OnSet() {
    // Same live reading as SET on the input's line; the raw status line shows it on redraw.
    StartLiveReading(m_Input);
    return EDisplayEvents(0);
}

// ---- outputs ----

TOutputsDiagnosticsMenu::TOutputsDiagnosticsMenu() {
    SetTitle(L"Outputs");
    SetAlwaysBuild(true);
    TOutputsDiagnosticsMenu::UpdateText();
}

void TOutputsDiagnosticsMenu::UpdateText() {
    int count = 0;
    for (TMeasurement* m : Measurements)
        if (m) count += m->GetOutputCount();
    m_strName.Format(L"Outputs (%d)", count);
}

void TOutputsDiagnosticsMenu::BuildMenu() {
    for (TMeasurement* m : Measurements) {
        if (!m) continue;
        for (TOutput* output : m->m_Outputs)
            if (output) AddItem(*new TOutputDiagnosticItem(*output));
    }
}

TOutputDiagnosticItem::TOutputDiagnosticItem(TOutput& output) : TCurrentOutputItem(output) {
    m_strHint = L"RIGHT to edit SETUP";
    TOutputDiagnosticItem::UpdateText();
}

bool TOutputDiagnosticItem::ShowTerminalRightArrow() { return true; }

void TOutputDiagnosticItem::UpdateText() {
    TCurrentOutputItem::UpdateText();
    // The hint "RIGHT to view log" from the current-output item is replaced, because RIGHT here
    // opens the setup. If that hint is absent, the hints stay as they are.
    const int index = FindStringInArray(m_AltHints, L"RIGHT to view log");
    if (index >= 0) m_AltHints[static_cast<size_t>(index)] = L"RIGHT to edit SETUP";
}

EDisplayEvents TOutputDiagnosticItem::OnRight() {
    // A fresh output setup menu on each RIGHT, saved after it returns.
    TOutputMenu menu(GetOutput());
    return RunSetupMenu(menu, true);
}
