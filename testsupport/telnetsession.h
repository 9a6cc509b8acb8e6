// Test support: Debian's telnet client driven by testsupport/telnetsession.py (pexpect in a
// pseudo-terminal): log in, send one line, read to the prompt. Header only; include it as
// "testsupport/telnetsession.h".
#pragma once
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "testsupport/buildtree.h"

namespace testsupport {

struct TelnetResult {
    bool ok = false;      // the prompt came back after the line
    std::string output;   // the line's echo, its output and the prompt (the transcript on failure)
};

// The port is the real one (with the station's offset added by the caller).
inline TelnetResult TelnetLine(int port, const std::string& user, const std::string& password,
                               const std::string& line) {
    const std::string script = (SourceDir() / "testsupport" / "telnetsession.py").string();
    auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    const std::string command = "python3 " + quote(script) + " " + std::to_string(port) + " " + quote(user) + " " +
                                quote(password) + " " + quote(line) + " 2>&1";
    TelnetResult r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int status = ::pclose(p);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

}  // namespace testsupport
