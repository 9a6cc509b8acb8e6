/*
 * Turns line-oriented scripts for four telemetry device kinds into lists of TelemetryCommand.
 * ParseTelemetryScript splits the text into lines, skips blank lines and '#' lines, and takes the
 * first word and the trimmed rest of each line. Command checks them against the kind's vocabulary
 * and fills in number, text, from or action. Number does the range check the number commands
 * share. A bad line clears the list and reports "line N: reason", while an empty script succeeds
 * with no commands.
 */
#include "telemetryscript.h"

#include <cerrno>
#include <cstdlib>

#include "platform/sim/iridiumsbd.h"

namespace sim {
namespace {

bool Number(const std::string& text, long long low, long long high, long long& value) {
    // Only digits are accepted, at most 12 of them, so strtoll cannot overflow and a sign or blank
    // is refused.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) return false;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || v < low || v > high) return false;
    value = v;
    return true;
}

// One line's command for the kind; false with the reason.
bool Command(const std::string& kind, const std::string& word, const std::string& rest, TelemetryCommand& c,
             std::string& why) {
    c.word = word;
    // On success the value is left in c.number.
    auto number = [&](long long low, long long high) {
        if (Number(rest, low, high, c.number)) return true;
        why = word + " takes a number from " + std::to_string(low) + " to " + std::to_string(high);
        return false;
    };
    // bare marks commands that take no argument as actions.
    auto bare = [&] {
        c.action = true;
        if (rest.empty()) return true;
        why = word + " takes nothing after it";
        return false;
    };
    if (kind == "transmitter") {
        if (word == "status") {
            // status keeps the rest as it is, even when it is empty.
            c.text = rest;
            return true;
        }
        if (word == "delay") return number(0, 60000);
        why = "unknown command \"" + word + "\" (status <text>, delay <ms>)";
        return false;
    }
    if (kind == "cellular") {
        if (word == "signal") return number(0, 99);
        if (word == "ring") return bare();
        if (word == "sms") {
            // The first word is the sender and the text starts after the blanks: "sms 123 hi
            // there" gives from "123" and text "hi there". "sms 123" fails.
            const size_t blank = rest.find_first_of(" \t");
            const size_t text = blank == std::string::npos ? std::string::npos : rest.find_first_not_of(" \t", blank);
            if (text == std::string::npos) {
                why = "sms takes the sender and the text";
                return false;
            }
            c.from = rest.substr(0, blank);
            c.text = rest.substr(text);
            c.action = true;
            return true;
        }
        why = "unknown command \"" + word + "\" (signal <rssi>, sms <from> <text>, ring)";
        return false;
    }
    if (kind == "sbd") {
        if (word == "signal") return number(0, 5);
        if (word == "session") return number(0, 600000);
        if (word == "ring") return bare();
        if (word == "mt") {
            // The mt text must be 1 to IridiumSBD::kMaxMT bytes long.
            if (rest.empty() || rest.size() > IridiumSBD::kMaxMT) {
                why = "mt takes a text of 1 to " + std::to_string(IridiumSBD::kMaxMT) + " bytes";
                return false;
            }
            c.text = rest;
            c.action = true;
            return true;
        }
        why = "unknown command \"" + word + "\" (signal <0-5>, session <ms>, mt <text>, ring)";
        return false;
    }
    if (kind == "alert") {
        // The range check runs first, then only three rates are accepted, so "baud 600" fails.
        if (word == "baud" && Number(rest, 300, 2400, c.number) &&
            (c.number == 300 || c.number == 1200 || c.number == 2400))
            return true;
        why = "unknown command \"" + word + (rest.empty() ? "" : " " + rest) + "\" (baud 300|1200|2400)";
        return false;
    }
    why = "no script for \"" + kind + "\"";
    return false;
}

}  // namespace

bool IsTelemetryKind(const std::string& kind) {
    return kind == "transmitter" || kind == "cellular" || kind == "sbd" || kind == "alert";
}

bool ParseTelemetryScript(const std::string& kind, const std::string& text, std::vector<TelemetryCommand>& commands,
                          std::string& error) {
    commands.clear();
    error.clear();
    // An unknown kind fails before any line is read.
    if (!IsTelemetryKind(kind)) {
        error = "no script for \"" + kind + "\"";
        return false;
    }
    size_t at = 0;
    // number counts every line, blank and comment lines too, so errors name the line in the file.
    for (int number = 1; at < text.size(); ++number) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        // When the text ends with '\n', at moves past the end, so no empty line follows.
        at = end + 1;
        // A trailing CR is dropped so that CRLF files parse the same way.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        // '#' starts a comment only as the first non-blank character; a '#' further on stays part
        // of rest.
        if (start == std::string::npos || line[start] == '#') continue;
        const size_t wordEnd = line.find_first_of(" \t", start);
        const std::string word = line.substr(start, wordEnd == std::string::npos ? std::string::npos : wordEnd - start);
        std::string rest;
        if (wordEnd != std::string::npos) {
            const size_t restAt = line.find_first_not_of(" \t", wordEnd);
            if (restAt != std::string::npos) rest = line.substr(restAt);
            // Trailing blanks are trimmed, so rest is empty when only blanks follow the word.
            const size_t last = rest.find_last_not_of(" \t");
            rest.erase(last == std::string::npos ? 0 : last + 1);
        }
        TelemetryCommand c;
        std::string why;
        if (!Command(kind, word, rest, c, why)) {
            commands.clear();
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        commands.push_back(c);
    }
    return true;
}

}  // namespace sim
