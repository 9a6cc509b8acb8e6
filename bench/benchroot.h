// A benchmark runs on a station root of its own, never on the station in the folder it is started
// from. The libraries fix the station root while they load, so it is chosen before any of them: a
// program started without one starts again at once with a fresh root.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

namespace benchroot {

inline void ChooseRoot(int, char** argv, char** envp) {
    static char root[] = "ZAVO_ROOT=/tmp/zavo-bench-XXXXXX";
    static char* env[1024];
    size_t n = 0;
    for (char** e = envp; e && *e; ++e) {
        if (std::strncmp(*e, "ZAVO_ROOT=", 10) == 0) return;
        if (n < 1022) env[n++] = *e;
    }
    if (!mkdtemp(root + 10)) return;
    env[n++] = root;
    env[n] = nullptr;
    execve("/proc/self/exe", argv, env);
}
__attribute__((section(".preinit_array"), used)) static void (*const kChooseRoot)(int, char**, char**) = ChooseRoot;

}  // namespace benchroot
