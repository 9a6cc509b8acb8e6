// Shared by the Halvet menu tests: a menu still running when a test ends is left with CANCEL.
#pragma once
#include "frontpanel/tests/frontpanel_harness.h"

namespace halvetmenu {

inline void Unwind(TFrontPanelHarness& panel) {
    if (panel.Done()) return;
    panel.Press(CANCEL);
    panel.Press(CANCEL);
    panel.Finish();
}

}  // namespace halvetmenu
