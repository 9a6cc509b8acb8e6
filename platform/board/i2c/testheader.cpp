/*
 * Answers what the self-test header fixture presents to analog module 1, digital module 1 and the
 * serial link, reading the "Test Header" section of the board configuration on each call. Fitted
 * gates every answer. Cut looks a wire name up, without regard to case, in the section's Cut list,
 * and a cut wire's normal value is replaced by its broken-wire reading. LinkCarries also asks the
 * simulated I2C modules whether an auxiliary output is on.
 */
#include "platform/board/i2c/testheader.h"

#include <cwctype>
#include <map>

#include "platform/board/boardconfig.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/board/i2c/i2cdigital.h"

namespace testheader {

namespace {

const wchar_t kSection[] = L"Test Header";
constexpr double kFloating = 0.5;   // volts on a channel whose wire is cut
constexpr double kOpenLoop = 0.02;  // amperes a cut 4-20 mA loop reads

// Keys are matched exactly by the map, so they must use the module's own case, unlike the lookup
// in Cut.
const std::map<std::wstring, double>& AnalogWires() {
    static const std::map<std::wstring, double> wires = {
        {L"Channel1", 1.25},         {L"Channel4", 2.5},          {L"Channel6", 0},
        {L"Channel8", 0},            {L"Channel10", 0},           {L"Channel1Differential", 0},
        {L"Channel3Differential", 0}, {L"Channel5Differential", 0}, {L"Channel7Differential", 0},
        {L"Channel1Current", 0.001202}, {L"Channel2Current", 0},
    };
    return wires;
}

std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

}  // namespace

bool Fitted() { return BoardConfig::GetInt(kSection, L"Fitted", 0) != 0; }

bool Cut(const std::wstring& wire) {
    const std::wstring list = Lower(BoardConfig::GetString(kSection, L"Cut"));
    const std::wstring name = Lower(wire);
    // The list is walked token by token; the <= lets an empty token after a trailing separator be
    // compared as well. Consecutive separators give empty tokens, which match only an empty name.
    // Example: "line1, link" yields "line1", "" and "link".
    for (size_t at = 0; at <= list.size();) {
        const size_t end = list.find_first_of(L" ,\t", at);
        if (list.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at) == name) return true;
        if (end == std::wstring::npos) break;
        at = end + 1;
    }
    return false;
}

bool AnalogValue(int module, const std::wstring& key, double& value) {
    if (module != 1 || !Fitted()) return false;
    const auto it = AnalogWires().find(key);
    if (it == AnalogWires().end()) return false;
    // A key ending in "Current" is a 4-20 mA loop, so a cut "Channel1Current" reads kOpenLoop,
    // 0.02, while a cut "Channel4" reads kFloating, 0.5.
    const bool current = key.size() > 7 && key.compare(key.size() - 7, 7, L"Current") == 0;
    value = Cut(key) ? (current ? kOpenLoop : kFloating) : it->second;
    return true;
}

int DigitalSource(int module, int line) {
    if (module != 1 || !Fitted()) return 0;
    int source = 0;
    switch (line) {
        case 1: case 3: source = 5; break;
        case 4: source = 6; break;
        case 2: source = -1; break;
        default: return 0;
    }
    return Cut(L"Line" + std::to_wstring(line)) ? -2 : source;
}

bool PulledUp(int module, int line) {
    return module == 1 && (line == 5 || line == 6) && Fitted() && !Cut(L"Line" + std::to_wstring(line));
}

bool LinkCarries() {
    if (!Fitted() || Cut(L"Link")) return false;
    // A module that is not found counts as an output that is off.
    const i2csim::DigitalModule* digital = i2csim::FindDigital(1);
    const i2csim::AnalogModule* analog = i2csim::FindAnalog(1);
    return (digital && digital->AuxOn()) || (analog && analog->Aux1());
}

}  // namespace testheader
