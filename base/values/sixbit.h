// Pseudo-binary numbers of telemetry messages: one to three printable characters of six bits.
#pragma once
#include "utils_api.h"

// The value moved half a unit of the last kept decimal away from zero, so that a following
// truncation rounds half away from zero. The unit is 1/10^decimals for 0 to 15 decimals and
// 1/100 for any other count.
UTILS_API double Round(double value, int decimals);

// Writes characters (limited to 1..3) six-bit characters of the value, scaled by 10^decimals,
// rounded and clamped to the range the characters hold (two's complement when signed). The
// most significant group comes first; a group g is written as 0x40 + g, except 63, written
// as '?'. No terminating zero is written.
UTILS_API void ConvertTo6BitBinary(double value, int characters, int decimals, bool isSigned, char* buffer);
