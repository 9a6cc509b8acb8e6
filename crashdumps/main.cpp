// Sentiq: the crash-dump watcher.
#include <cstdlib>
#include <string>

#include "crashdumps/sentiq.h"

int main(int argc, char** argv) {
    std::string joined;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (i > 1) joined += ' ';
        joined += argv[i];
    }
    DWORD grace = TSentiq::GRACE_MS;
    // Test hook: a short grace time for the tests of the built program.
    if (const char* v = std::getenv("ZAVO_TEST_SENTIQ_GRACE_MS"); v && *v) grace = static_cast<DWORD>(std::strtoul(v, nullptr, 10));
    TSentiq sentiq(grace);
    sentiq.Run(CString(AnsiToWide(joined).c_str()));
}
