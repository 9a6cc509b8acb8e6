// The SDI-12 sensors' script of the device-simulator program.
#include "platform/sim/sdiscript.h"

#include <cctype>
#include <sstream>

namespace sim {

namespace {

// A value as the sensor sends it, or "" when the text is not one.
std::string WireValue(const std::string& text) {
    std::string v = text;
    if (v.empty()) return std::string();
    // A value with no sign gets '+', so "12.5" becomes "+12.5". The loop then starts at index 1
    // and skips the sign.
    if (v[0] != '+' && v[0] != '-') v.insert(v.begin(), '+');
    int digits = 0, points = 0;
    // Only digits and at most one point may follow the sign. Any other character, such as in
    // "1e3", rejects the whole word.
    for (size_t i = 1; i < v.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(v[i]))) {
            digits++;
        } else if (v[i] == '.') {
            points++;
        } else {
            return std::string();
        }
    }
    // "+." and a lone "-" have no digits, and "12345678" has eight, so all three are rejected.
    if (digits < 1 || digits > 7 || points > 1) return std::string();
    return v;
}

}  // namespace

bool ParseSdiScript(const std::string& text, std::vector<SdiSensor>& sensors, std::string& error) {
    sensors.clear();
    error.clear();
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // fail also empties sensors, so a false return never leaves part of a list behind. number is
    // the 1-based line just read.
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number) + ": " + why;
        sensors.clear();
        return false;
    };
    while (std::getline(in, line)) {
        number++;
        const size_t hash = line.find('#');
        // Everything from '#' on is dropped. A line that is then blank fails the first >> and is
        // skipped, but it still counts toward number.
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string word;
        if (!(words >> word)) continue;
        if (word.size() != 1 || !std::isalnum(static_cast<unsigned char>(word[0])))
            return fail("\"" + word + "\" is not a sensor address (0-9, A-Z, a-z)");
        SdiSensor s;
        s.address = word[0];
        // Only sensors from earlier lines are checked, so the second line with the same address is
        // the one reported.
        for (const SdiSensor& o : sensors)
            if (o.address == s.address) return fail("sensor " + word + " is given twice");
        s.values.clear();
        s.seconds = 1;
        while (words >> word) {
            if (word.rfind("seconds=", 0) == 0) {
                const std::string n = word.substr(8);
                // At most three digits are allowed, so "seconds=1000" fails here before stoi could
                // see it.
                if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
                    return fail("seconds must be 0 to 999");
                s.seconds = std::stoi(n);
                continue;
            }
            if (word.rfind("ready=", 0) == 0) {
                const std::string n = word.substr(6);
                if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos)
                    return fail("ready must be 0 to 999000 milliseconds");
                // Six digits bound the number before it is converted, and the check below still
                // rejects 999001 to 999999 ms.
                s.readyAfter = std::stoll(n) * kMs;
                if (s.readyAfter > 999000 * kMs) return fail("ready must be 0 to 999000 milliseconds");
                continue;
            }
            const std::string v = WireValue(word);
            if (v.empty()) return fail("\"" + word + "\" is not a value (a sign, at most 7 digits, one point)");
            // The check runs before the push, so a tenth value fails the line.
            if (s.values.size() == 9) return fail("more than 9 values");
            s.values.push_back(v);
        }
        if (s.values.empty()) return fail("sensor " + std::string(1, s.address) + " has no values");
        sensors.push_back(s);
    }
    // A script with only comments and blank lines is an error, not an empty bus.
    if (sensors.empty()) {
        error = "no sensor in the script";
        return false;
    }
    return true;
}

}  // namespace sim
