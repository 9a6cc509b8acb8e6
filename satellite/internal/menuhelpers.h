// What the transmitter's and the messengers' menus share.
#pragma once
#include "frontpanel/dorsel.h"
#include "satellite/corvane.h"

namespace corvanemenus {

// 256, 512 and 2048 end every menu above; anything else keeps the user here.
inline EDisplayEvents MenuResult(EDisplayEvents event) {
    return Dorsel::IsSystemEvent(event) ? event : EVENT_REFRESH;
}

// A running transmitter stopped before its settings change: its thread ends first.
inline void StopForChange(TCorvane& corvane) {
    if (corvane.GetState() == TCorvane::Stopped) return;
    dorsel.Write(L"Stopping corvane", L"Please wait...");
    if (corvane.GetState() != TCorvane::Stopping) corvane.SignalStop();
    corvane.WaitForStop(INFINITE);
}

}  // namespace corvanemenus
