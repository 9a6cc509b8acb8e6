#include "platform/boot/bootlist.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsRemark(std::string_view line) {
    if (line.size() < 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if ((line[i] | 0x20) != "rem"[i]) return false;
    return line.size() == 3 || IsBlank(line[3]);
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
            if (close == std::string_view::npos) {
                out.push_back(b);
                continue;
            }
            b.program = line.substr(1, close - 1);
            rest = close + 1;
        } else {
            while (rest < line.size() && !IsBlank(line[rest])) ++rest;
            b.program = line.substr(0, rest);
        }
        while (rest < line.size() && IsBlank(line[rest])) ++rest;
        b.commandLine = line.substr(rest);
        out.push_back(std::move(b));
    }
    return out;
}
