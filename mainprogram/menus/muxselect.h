// "Select mux channel" of the Diagnostics menu: a mux channel selected by hand for a wiring
// check. The technician chooses a mux and a first channel, connects a meter to the mux output and
// steps through the channels one by one; the mux stays in test mode from the choice to the end,
// so measurements that need it wait meanwhile (while recording, the system log marks each
// channel's interval). Front-panel thread only.
#pragma once
#include "frontpanel/displayitem.h"

class TMuxSelectItem : public TDisplayItem {
public:
    TMuxSelectItem();
    void UpdateText() override;
    // The dialogue; the last event when it is 256, 512 or 2048, else 0.
    EDisplayEvents OnSet() override;
};
