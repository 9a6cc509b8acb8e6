// The self-test's results file as the tests read and prepare it on the host.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files/root.h"

namespace selftestfile {

inline std::string Path() { return StationRoot() + "/Flash Disk/test_results.txt"; }

inline std::string Read() {
    std::ostringstream text;
    text << std::ifstream(Path(), std::ios::binary).rdbuf();
    return text.str();
}

inline void Write(const std::string& bytes) { std::ofstream(Path(), std::ios::binary | std::ios::trunc) << bytes; }

}  // namespace selftestfile
