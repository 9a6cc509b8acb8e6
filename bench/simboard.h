// What the benchmarks on the simulated board share: a station root of their own, and the I2C
// bus with its modules.
#pragma once
#include <unistd.h>

#include <cstring>

#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "platform/board/boardconfig.h"
#include "platform/kernel/sync.h"

namespace simboard {

// The libraries fix the station root while they load, so it is chosen before any of them: a
// program started without one starts again at once with a fresh root.
inline void ChooseRoot(int, char** argv, char** envp) {
    static char root[] = "ZAVO_ROOT=/tmp/zavo-bench-XXXXXX";
    static char* env[1024];
    size_t n = 0;
    for (char** e = envp; e && *e; ++e) {
        if (std::strncmp(*e, "ZAVO_ROOT=", 10) == 0) return;
        if (n < 1022) env[n++] = *e;
    }
    env[n++] = root;
    env[n] = nullptr;
    execve("/proc/self/exe", argv, env);
}
__attribute__((section(".preinit_array"), used)) static void (*const kChooseRoot)(int, char**, char**) = ChooseRoot;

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
