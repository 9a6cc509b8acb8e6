// zavo-boot: starts the simulated station of $ZAVO_ROOT (default ./station) and keeps it
// running: boots again after a board reset, powers off on SIGTERM, SIGINT or SIGHUP.
#include <cstdio>
#include <string>

#include "platform/boot/launcher.h"

int main() {
    Launcher launcher(LauncherSettingsFromEnvironment(), [](const std::string& line) {
        std::fprintf(stdout, "zavo-boot: %s\n", line.c_str());
        std::fflush(stdout);
    });
    return launcher.Run();
}
