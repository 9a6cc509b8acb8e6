// "Advanced Settings" of Station Setup: whether the internal serial ports have fixed purposes,
// the front panel's display time-out and message flash duration, and the colours of terminal
// sessions. Reloaded from the live settings whenever it is entered; every SET applies them.
#pragma once
#include "frontpanel/displaymenu.h"
#include "platform/text/strings.h"
#include "setup/property.h"

class TSelectionInfo;

// 16 text colours ("Black" .. "White") and the first 8 of them for the background; a value is
// the index in the list.
extern TSelectionInfo g_siTerminalTextColors;
extern TSelectionInfo g_siTerminalBkgndColors;

// 30..37 -> 0..7, 130..137 -> 8..15; any other code counts as the default code.
int TerminalColorToIndex(int color, int defaultColor);
// 0..7 -> 30..37, 8..15 -> 130..137; any other index counts as the default index.
int TerminalIndexToColor(int index, int defaultIndex);
// The index of the first element equal to the text (case counts), or -1.
int FindStringInArray(const TStringArray& array, const CString& text);

// The shortest display time-out that still leaves the panel usable.
constexpr int MIN_DISPLAY_TIMEOUT_S = 10;

class TAdvancedSettingsMenu : public TDisplayMenu {
public:
    TAdvancedSettingsMenu();
    void BuildMenu() override;
    EDisplayEvents OnSet() override;

private:
    TProperty m_FixedInternalPorts{L"FixedInternalPorts"};
    TProperty m_DisplayTimeout{L"Display timeout (s)"};
    TProperty m_FlashDuration{L"Flash Duration (s)"};
    TProperty m_TextColor{L"Terminal Text Color"};
    TProperty m_BkgndColor{L"Terminal Bkgnd Color"};
};
