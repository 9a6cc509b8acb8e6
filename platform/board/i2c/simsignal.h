// What a simulated input shows over time, as the board configuration writes it:
//   "1.25" or "constant 1.25"           a constant
//   "ramp FROM TO PERIOD"               from FROM to TO over PERIOD ms, then again from FROM
//   "sine MEAN AMPLITUDE PERIOD"        MEAN + AMPLITUDE x sin(2 pi t / PERIOD), t in ms
// Times are the platform's ticks, so a test's virtual clock moves the signal.
#pragma once
#include "platform_api.h"
#include <cstdint>
#include <string>

struct PLATFORM_API SimSignal {
    enum Shape { Constant, Ramp, Sine };
    Shape shape = Constant;
    double a = 0.0;  // the constant, the ramp's start, the sine's mean
    double b = 0.0;  // the ramp's end, the sine's amplitude
    double periodMs = 0.0;

    // False (the signal unchanged) when the text is none of the forms above.
    bool Parse(const std::wstring& text);
    double At(uint64_t tickMs) const;
};
