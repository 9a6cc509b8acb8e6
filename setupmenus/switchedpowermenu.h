// TSwitchedPowerMenu: the "SwitchedPwr" sub-menu of an input: the output that powers the input's
// sensor only while it is read (Source: "None", "SW-5", "SW-12" or "DigOut"), its module, the
// line of a digital output, and the sensor's warm-up time. Each change holds the setup's write
// lock and the input's execute lock. OnCreate holds the prompts of a new input.
#pragma once
#include "frontpanel/displaymenu.h"
#include "vessa_api.h"

class TInput;

class VESSA_API TSwitchedPowerMenu : public TDisplayMenu {
public:
    explicit TSwitchedPowerMenu(TInput* input);

    // "SwitchedPwr" over the Source.
    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    // The prompts of a new input: the source, then what it needs. The last event.
    EDisplayEvents OnCreate();

private:
    TInput* m_pInput;
};
