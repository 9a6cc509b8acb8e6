// \Windows\Launch.exe stand-in: "/BACKUP <path> [/QUIET] [/FILTER <path>]" writes the registry
// store to the backup file, only the keys that begin with one of the filter file's lines when a
// filter is given. The backup holds the station's secrets (the internal login among them), so
// it is readable by the station's user alone. Then it waits and exits as configured (standin.h);
// a command line it does not understand, or a backup it cannot write, ends it with 2.
#include <algorithm>
#include <cwctype>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/atomicfile.h"
#include "platform/files/files.h"
#include "platform/files/registry.h"
#include "standin.h"

namespace {

std::wstring Upper(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return s;
}

// The argument of a switch: up to the next " /" switch or the end; empty when absent.
std::wstring Argument(const std::wstring& line, const std::wstring& name, bool& present) {
    const std::wstring upper = Upper(line);
    const size_t at = upper.find(name);
    present = at != std::wstring::npos;
    if (!present) return std::wstring();
    size_t start = at + name.size();
    while (start < line.size() && line[start] == L' ') ++start;
    size_t end = line.size();
    for (const wchar_t* other : {L" /QUIET", L" /FILTER", L" /BACKUP"}) {
        const size_t next = upper.find(other, start);
        if (next != std::wstring::npos) end = std::min(end, next);
    }
    std::wstring arg = line.substr(start, end - start);
    while (!arg.empty() && arg.back() == L' ') arg.pop_back();
    return arg;
}

bool ReadBoardText(const std::wstring& path, std::string& text) {
    CFile file;
    if (!file.Open(path.c_str(), CFile::modeRead | CFile::shareDenyNone)) return false;
    return ReadToEnd(file, text);
}

// The store's text with only the keys under the prefixes: a key's block runs from its "[...]"
// line to the next one.
std::string Filtered(const std::string& store, const std::string& filter) {
    std::vector<std::wstring> prefixes;
    std::istringstream lines(filter);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\\')) line.pop_back();
        size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
        line = line.substr(first);
        if (!line.empty() && line[0] == '[') line = line.substr(1);
        if (!line.empty() && line.back() == ']') line.pop_back();
        prefixes.push_back(Upper(AnsiToWide(line)));
    }
    // What is before the first key is kept; a key under a prefix whole; a key above one (its
    // parents, up to the root key) without its values, so that the backup restores as a store.
    enum { drop, header, whole } keep = whole;
    std::string out;
    std::istringstream in(store);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] == '[') {
            const size_t close = line.find(']');
            const std::wstring key = Upper(AnsiToWide(line.substr(1, close == std::string::npos ? 0 : close - 1)));
            keep = drop;
            for (const std::wstring& p : prefixes) {
                if (key.compare(0, p.size(), p) == 0 && (key.size() == p.size() || key[p.size()] == L'\\'))
                    keep = whole;
                else if (keep == drop && p.compare(0, key.size(), key) == 0 && p.size() > key.size() &&
                         p[key.size()] == L'\\')
                    keep = header;
            }
            if (keep != drop) out += line + "\n";
            continue;
        }
        if (keep == whole || (keep == header && line.empty())) out += line + "\n";
    }
    return out;
}

// The backup; false when the command line is not understood or the backup cannot be written.
bool Backup(const std::string& commandLine) {
    const std::wstring line = AnsiToWide(commandLine);
    bool backup = false, hasFilter = false;
    const std::wstring target = Argument(line, L"/BACKUP", backup);
    const std::wstring filterPath = Argument(line, L"/FILTER", hasFilter);
    if (!backup || target.empty() || (hasFilter && filterPath.empty())) return false;
    std::string text = RegistryExportText();
    if (hasFilter) {
        std::string filter;
        if (!ReadBoardText(filterPath, filter)) return false;
        text = Filtered(text, filter);
    }
    return ReplaceBoardFile(target.c_str(), text.data(), text.size(), true);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string commandLine = standin::CommandLine(argc, argv);
    const bool done = Backup(commandLine);
    // Recorded once the backup is on the disk.
    standin::Record("Launch.exe", commandLine);
    if (!done) return 2;
    return standin::WaitAndExit(L"Launch.exe", L"LaunchRelease");
}
