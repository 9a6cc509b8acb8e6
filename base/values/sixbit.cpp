/*
 * Encodes a number as one to three printable six-bit characters. Round adds half a unit, so
 * truncating after scaling rounds half away from zero; the result is then clamped and split into
 * groups.
 */
#include "base/values/sixbit.h"

#include <cmath>
#include <cstdint>

double Round(double value, int decimals) {
    const double p = (decimals >= 0 && decimals <= 15) ? std::pow(10.0, decimals) : 100.0;
    return value >= 0 ? value + 0.5 / p : value - 0.5 / p;
}

void ConvertTo6BitBinary(double value, int characters, int decimals, bool isSigned, char* buffer) {
    if (!buffer) return;
    const int n = characters < 1 ? 1 : (characters > 3 ? 3 : characters);
    const int bits = 6 * n;
    const int64_t lo = isSigned ? -(int64_t(1) << (bits - 1)) : 0;
    const int64_t hi = isSigned ? (int64_t(1) << (bits - 1)) - 1 : (int64_t(1) << bits) - 1;

    // Clamp while still a double: a value beyond the integer range (or not a number) must
    // not reach the conversion.
    const double scaled = std::trunc(std::pow(10.0, decimals) * Round(value, decimals));
    int64_t i;
    if (std::isnan(scaled))
        i = 0;
    else if (scaled <= static_cast<double>(lo))
        i = lo;
    else if (scaled >= static_cast<double>(hi))
        i = hi;
    else
        i = static_cast<int64_t>(scaled);

    const uint64_t word = static_cast<uint64_t>(i) & ((uint64_t(1) << bits) - 1);
    for (int k = 0; k < n; ++k) {
        const unsigned g = static_cast<unsigned>((word >> (6 * (n - 1 - k))) & 0x3F);
        buffer[k] = static_cast<char>(g == 63 ? 0x3F : 0x40 + g);
    }
}
