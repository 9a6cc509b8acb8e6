// Where a test finds the build it belongs to: the folder of the built programs and the source
// tree the build was configured from. Read at run time, never from the compiler (__FILE__), so
// that an object file from the compiler cache, made in another clone, still finds its own tree.
// Header only; include it as "testsupport/buildtree.h".
#pragma once
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace testsupport {

// The folder of the built programs: the one that holds the running executable.
inline std::filesystem::path BuildBinDir() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

inline std::string BuiltProgram(const char* name) { return (BuildBinDir() / name).string(); }

// The source tree of the build, as its cache names it.
inline std::filesystem::path SourceDir() {
    std::ifstream cache(BuildBinDir().parent_path() / "CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

}  // namespace testsupport
