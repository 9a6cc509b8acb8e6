// The boot list, "\flash disk\Autoexec.bat": one program per line, its board path first and then
// its command line. A path with blanks is written in double quotes, except that a path on one of
// the board's folders with a blank in its name ("\Flash Disk\Zavo.exe /DEBUG") needs none, as on
// the board. Blank lines and REM lines are skipped. The text is the board's 8-bit text, kept byte for byte.
#pragma once
#include <string>
#include <string_view>
#include <vector>

struct BootLine {
    int number = 0;           // line number in the file, from 1
    std::string program;      // board path, without quotes
    std::string commandLine;  // the rest of the line after the blanks that follow the path
};

// The lines to run, in file order. A line whose quoted path has no closing quote, or an empty
// path, is kept with an empty program, so that the launcher can report it.
std::vector<BootLine> ParseBootList(std::string_view text);
