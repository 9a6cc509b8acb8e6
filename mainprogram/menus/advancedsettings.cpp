/*
 * Edits five live station settings from the front panel. BuildMenu copies the current values into
 * properties and clears their modified flags each time the menu is built, and OnSet writes back
 * only values that differ from the live ones. Terminal colours are kept as codes 30..37 and
 * 130..137 and shown as indexes into the colour names through the two conversion functions.
 */
#include "mainprogram/menus/advancedsettings.h"

#include <cmath>
#include <iterator>

#include "base/services/report.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "mainprogram/menus/login.h"
#include "ports/coms.h"
#include "setup/selection.h"

namespace {
const LPCTSTR kColorNames[] = {L"Black",    L"Red",        L"Green",        L"Yellow",        L"Blue",
                               L"Purple",   L"Cyan",       L"Gray",         L"Dark Gray",     L"Bright Red",
                               L"Bright Green", L"Bright Yellow", L"Bright Blue", L"Bright Purple",
                               L"Bright Cyan", L"White"};
// Through TerminalColorToIndex these defaults give index 15 (137 - 122) and index 4 (34 - 30), the
// same default indexes that OnSet passes to TerminalIndexToColor.
constexpr int DEFAULT_TEXT_COLOR = 137;
constexpr int DEFAULT_BKGND_COLOR = 34;
}  // namespace

TSelectionInfo g_siTerminalTextColors(kColorNames, static_cast<int>(std::size(kColorNames)), L"", false, false, false,
                                      true);
TSelectionInfo g_siTerminalBkgndColors(kColorNames, 8, L"", false, false, false, true);

int TerminalColorToIndex(int color, int defaultColor) {
    if (color >= 30 && color <= 37) return color - 30;
    if (color >= 130 && color <= 137) return color - 122;
    // An unknown code is converted as the default; a default outside both ranges gives 0, so the
    // recursion stops after one step: 99 with default 137 gives 15.
    return color == defaultColor ? 0 : TerminalColorToIndex(defaultColor, defaultColor);
}

int TerminalIndexToColor(int index, int defaultIndex) {
    if (index >= 0 && index <= 7) return index + 30;
    if (index >= 8 && index <= 15) return index + 122;
    // Index 20 with default 15 gives 137; a default outside 0..15 gives 30.
    return index == defaultIndex ? 30 : TerminalIndexToColor(defaultIndex, defaultIndex);
}

int FindStringInArray(const TStringArray& array, const CString& text) {
    for (size_t i = 0; i < array.size(); ++i)
        if (array[i] == text) return static_cast<int>(i);
    return -1;
}

TAdvancedSettingsMenu::TAdvancedSettingsMenu() {
    SetTitle(L"Advanced Settings");
    SetAlwaysBuild(true);
    m_FixedInternalPorts.SetMetaType(TProperty::metaYesNo);
    m_TextColor.SetSelectionInfo(&g_siTerminalTextColors);
    m_BkgndColor.SetSelectionInfo(&g_siTerminalBkgndColors);
}

void TAdvancedSettingsMenu::BuildMenu() {
    m_FixedInternalPorts = TComs::FixedInternalPorts();
    m_DisplayTimeout = static_cast<int>(dorsel.GetTimeout() / 1000);
    m_FlashDuration = static_cast<double>(dorsel.GetFlashDuration()) * 0.001;
    m_FlashDuration.SetRightDigits(1);
    int text = 0, bkgnd = 0;
    dorsel.GetDefaultTerminalColors(text, bkgnd);
    m_TextColor = TerminalColorToIndex(text, DEFAULT_TEXT_COLOR);
    m_BkgndColor = TerminalColorToIndex(bkgnd, DEFAULT_BKGND_COLOR);
    // Flags are cleared after loading, so IsModified in OnSet reflects only the user's edits.
    for (TProperty* p : {&m_FixedInternalPorts, &m_DisplayTimeout, &m_FlashDuration, &m_TextColor, &m_BkgndColor}) {
        p->ClearModified();
        AddItem(*new TEditProperty(*p));
    }
}

EDisplayEvents TAdvancedSettingsMenu::OnSet() {
    const bool open = m_bRunning;
    const EDisplayEvents result = TDisplayMenu::OnSet();
    // When the menu was not running before the base call, nothing is applied.
    if (!open) return MenuAnswer(result);

    const bool fixed = m_FixedInternalPorts.AsInteger() != 0;
    // Written when either the new or the current value is on; skipped only when both are off.
    if (fixed || TComs::FixedInternalPorts()) {
        Report.Debug(L"Updating FixedInternalPorts: %d", fixed ? 1 : 0);
        TComs::FixedInternalPorts(fixed);
    }

    int seconds = m_DisplayTimeout.AsInteger();
    if (seconds != static_cast<int>(dorsel.GetTimeout() / 1000)) {
        // A shorter time-out would close every prompt before a key could answer it.
        if (seconds < MIN_DISPLAY_TIMEOUT_S) {
            seconds = MIN_DISPLAY_TIMEOUT_S;
            m_DisplayTimeout = seconds;
        }
        // Checked again after clamping: with a current 10 s and 5 typed, the clamp gives 10 and
        // nothing is written.
        if (seconds != static_cast<int>(dorsel.GetTimeout() / 1000)) {
            Report.Debug(L"Overriding display timeout: %d", seconds);
            dorsel.SetTimeout(static_cast<DWORD>(seconds) * 1000);
        }
    }

    const double flash = m_FlashDuration.AsDouble();
    if (flash != static_cast<double>(dorsel.GetFlashDuration()) * 0.001) {
        Report.Debug(L"Overriding display flash duration: %1.1f", flash);
        // 1.5 s becomes 1500 ms; zero or a negative value becomes 0.
        dorsel.SetFlashDuration(flash > 0 ? static_cast<DWORD>(flash * 1000) : 0);
    }

    if (m_TextColor.IsModified() || m_BkgndColor.IsModified()) {
        const int text = TerminalIndexToColor(m_TextColor.AsInteger(), 15);
        const int bkgnd = TerminalIndexToColor(m_BkgndColor.AsInteger(), 4);
        // Cleared so that a later SET with no colour change does not write the colours again.
        m_TextColor.ClearModified();
        m_BkgndColor.ClearModified();
        dorsel.SetDefaultTerminalColors(text, bkgnd, true);
    }
    return MenuAnswer(result);
}
