// Test support: the standard output of a shell command (a real peer such as curl). Header only;
// include it as "testsupport/shell.h".
#pragma once
#include <cstdio>
#include <string>

namespace testsupport {

inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace testsupport
