/*
 * Parses the board configuration's text for a simulated input into a shape and up to three
 * numbers, and evaluates that shape at a tick. Parse builds a fresh SimSignal and copies it over
 * the object only once every word is a finite number and any period is positive, so a failed parse
 * leaves the earlier signal in place.
 */
#include "platform/board/i2c/simsignal.h"

#include <cmath>
#include <sstream>
#include <vector>

#include "platform/text/strings.h"

namespace {

bool Number(const std::wstring& word, double& out) {
    wchar_t* end = nullptr;
    out = WcsToD(word.c_str(), &end);
    // A word is accepted only when the conversion consumed at least one character and stopped at
    // the terminator, so "1.5x" and "" fail; inf and nan are refused too.
    return end && end != word.c_str() && *end == 0 && std::isfinite(out);
}

}  // namespace

bool SimSignal::Parse(const std::wstring& text) {
    std::wistringstream in(text);
    std::vector<std::wstring> w;
    for (std::wstring s; in >> s;) w.push_back(s);
    if (w.empty()) return false;
    SimSignal s;
    double v[3] = {};
    size_t first = 1;
    // A single word is a bare constant whose number is w[0], so first drops to 0.
    if (w.size() == 1) {
        s.shape = Constant;
        first = 0;
    } else if (EqualNoCase(w[0], L"constant") && w.size() == 2) {
        s.shape = Constant;
    } else if (EqualNoCase(w[0], L"ramp") && w.size() == 4) {
        s.shape = Ramp;
    } else if (EqualNoCase(w[0], L"sine") && w.size() == 4) {
        s.shape = Sine;
    } else {
        return false;
    }
    // v[i - first] fills v from index 0 whatever first is; a constant fills only v[0], leaving b
    // and periodMs at 0.
    for (size_t i = first; i < w.size(); ++i)
        if (!Number(w[i], v[i - first])) return false;
    s.a = v[0];
    s.b = v[1];
    s.periodMs = v[2];
    // At divides by the period for ramp and sine, so a zero or negative period is refused.
    if (s.shape != Constant && !(s.periodMs > 0)) return false;
    *this = s;
    return true;
}

double SimSignal::At(uint64_t tickMs) const {
    switch (shape) {
    case Constant: return a;
    case Ramp: {
        // Example: "ramp 0 10 1000" at tick 2500 gives phase 500 / 1000 = 0.5 and returns 5.
        const double phase = std::fmod(static_cast<double>(tickMs), periodMs) / periodMs;
        return a + (b - a) * phase;
    }
    case Sine: return a + b * std::sin(2.0 * M_PI * std::fmod(static_cast<double>(tickMs), periodMs) / periodMs);
    }
    return a;
}
