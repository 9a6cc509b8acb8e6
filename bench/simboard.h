// What the benchmarks on the simulated board share: a station root of their own, and the I2C
// bus with its modules.
#pragma once
#include "benchroot.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "platform/board/boardconfig.h"
#include "platform/kernel/sync.h"

namespace simboard {

// The modules on the simulated bus: so many analog and digital ones, no display.
inline void PlugModules(int analog, int digital) {
    BoardConfig::SetInt(L"Modules", L"Analog", analog);
    BoardConfig::SetInt(L"Modules", L"Digital", digital);
    BoardConfig::SetInt(L"Modules", L"Display", 0);
}

// The bus manager runs with every plugged module addressed; false when they did not all answer.
inline bool BusRunning(int modules) {
    i2cMgr.StartThread();
    for (int i = 0; i < 1000 && i2cMgr.GetDeviceCount() < modules; ++i) Sleep(10);
    return i2cMgr.GetDeviceCount() == modules;
}

// The modules plugged, addressed and in the module list (numbered from 1 per kind).
inline bool ModulesListed(int analog, int digital) {
    PlugModules(analog, digital);
    BusRunning(analog + digital);
    IOModList.OnAppInit();
    const auto all = [&] {
        for (int i = 1; i <= analog; ++i)
            if (!IOModList.GetAnalogIO(i)) return false;
        for (int i = 1; i <= digital; ++i)
            if (!IOModList.GetDigitalIO(i)) return false;
        return true;
    };
    for (int i = 0; i < 1000 && !all(); ++i) Sleep(10);
    return all();
}

}  // namespace simboard
