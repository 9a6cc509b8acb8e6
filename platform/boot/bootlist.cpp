/*
 * Splits the boot list's text into lines and each kept line into a program path and its command
 * line. Blanks and carriage returns are trimmed at both ends, and blank and REM lines are dropped.
 * A quoted path runs to its closing quote; an unquoted path runs to the first blank after any of
 * the board's blank-holding folder prefixes.
 */
#include "platform/boot/bootlist.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsRemark(std::string_view line) {
    if (line.size() < 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if ((line[i] | 0x20) != "rem"[i]) return false;
    return line.size() == 3 || IsBlank(line[3]);
}

// The board's own folders whose names hold a blank. The board's boot lists name programs on them
// without quotes ("\Flash Disk\Zavo.exe /DEBUG"), so an unquoted path that begins with one of
// them is read past that blank.
constexpr std::string_view kBlankFolders[] = {"\\flash disk\\", "\\sd card\\", "\\usb card\\", "\\cf card\\"};

size_t BlankFolderPrefix(std::string_view line) {
    for (std::string_view folder : kBlankFolders) {
        if (line.size() < folder.size()) continue;
        bool same = true;
        for (size_t i = 0; i < folder.size() && same; ++i) {
            const char c = line[i] == '/' ? '\\' : line[i];
            // Forward slashes count as backslashes and capitals are folded, so "/Flash Disk/"
            // matches the first prefix.
            same = (c >= 'A' && c <= 'Z' ? char(c | 0x20) : c) == folder[i];
        }
        if (same) return folder.size();
    }
    return 0;
}

}  // namespace

std::vector<BootLine> ParseBootList(std::string_view text) {
    std::vector<BootLine> out;
    int number = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // number counts every line, blank ones included, so it stays the line's position in the
        // file.
        pos = end + 1;
        ++number;
        while (!line.empty() && (IsBlank(line.front()) || line.front() == '\r')) line.remove_prefix(1);
        while (!line.empty() && (IsBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
        if (line.empty() || IsRemark(line)) continue;

        BootLine b;
        b.number = number;
        size_t rest = 0;
        if (line.front() == '"') {
            const size_t close = line.find('"', 1);
            // An unclosed quote keeps the line with only its number set, so the launcher sees an
            // empty program.
            if (close == std::string_view::npos) {
                out.push_back(b);
                continue;
            }
            // A pair of quotes with nothing between them also gives an empty program.
            b.program = line.substr(1, close - 1);
            rest = close + 1;
        } else {
            // Example: for "\Flash Disk\Zavo.exe /DEBUG" the prefix gives 12, the scan stops at
            // the blank after "Zavo.exe", and the command line is "/DEBUG".
            rest = BlankFolderPrefix(line);
            while (rest < line.size() && !IsBlank(line[rest])) ++rest;
            b.program = line.substr(0, rest);
        }
        while (rest < line.size() && IsBlank(line[rest])) ++rest;
        b.commandLine = line.substr(rest);
        out.push_back(std::move(b));
    }
    return out;
}
