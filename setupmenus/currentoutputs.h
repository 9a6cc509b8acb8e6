// The live values of the station's outputs, for the main menu: TCurrentOutputsMenu is an inline
// menu with one TCurrentOutputItem per displayed output of every enabled measurement, made afresh
// each time it is shown. An entry shows the output's title and value, refreshed every second, and
// flashes what its keys do: RIGHT views the output's logged values, SET writes a value back to the
// measurement's first input ("kick-back") when the measurement takes one and the reading is good,
// otherwise it measures live.
#pragma once
#include "frontpanel/displaymenu.h"
#include "vessa_api.h"

class TOutput;

class VESSA_API TCurrentOutputsMenu : public TInlineMenu {
public:
    TCurrentOutputsMenu();
    ~TCurrentOutputsMenu() override;
    void BuildMenu() override;
};

class VESSA_API TCurrentOutputItem : public TDisplayItem {
public:
    explicit TCurrentOutputItem(TOutput& output);
    ~TCurrentOutputItem() override;

    // A terminal shows a right arrow on logged outputs.
    bool ShowTerminalRightArrow() override;
    void UpdateText() override;
    EDisplayEvents OnSet() override;
    EDisplayEvents OnRight() override;

    TOutput& GetOutput() const { return m_Output; }

private:
    // SET with kick-back: the value edited, then written under the measurement's execute lock.
    EDisplayEvents KickBack();

    TOutput& m_Output;
    bool m_bLogged = false;
};
