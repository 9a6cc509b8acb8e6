/*
 * Formats the values of the twelve fire-weather fields. kFields gives each field's label, its line
 * in the NIFC and NFDRS layouts, whether each layout needs it, and its Kind. FieldText turns a
 * value into fixed-width text by that Kind, and falls back to the Kind's missing mark.
 */
#include "base/values/firewx.h"

#include <cmath>

namespace firewx {

const Field kFields[kFieldCount] = {
    {L"PCH", 1, 1, true, true, Kind::Hundredths},   {L"USH", 2, 2, true, true, Kind::Integer},
    {L"UDH", 3, 3, true, true, Kind::Integer},      {L"TAH", 4, 4, true, true, Kind::Integer},
    {L"MTH", 5, 11, true, false, Kind::Integer},    {L"XRH", 6, 5, true, true, Kind::Integer},
    {L"VBH", 7, 6, true, true, Kind::Tenths},       {L"PAH", 8, 8, false, false, Kind::Hundredths},
    {L"UGX", 9, 9, false, false, Kind::Integer},    {L"UPH", 10, 10, false, false, Kind::Integer},
    {L"MMH", 11, 12, false, false, Kind::Integer},  {L"RDH", 12, 7, false, true, Kind::Integer4},
};

// Each mark is as wide as the text of its Kind: five characters for Hundredths, three for Integer,
// four for Tenths and Integer4.
const wchar_t* MissingMark(Kind k) {
    switch (k) {
        case Kind::Hundredths: return L"/////";
        case Kind::Integer: return L"///";
        default: return L"////";
    }
}

// Ranges are tested on the double, before any conversion to an integer.
CString FieldText(Kind k, double v) {
    CString s;
    if (!std::isfinite(v)) return MissingMark(k);
    v += 0.0;  // no "-0.00"
    switch (k) {
        // Up to the largest value that still prints as 99.99 (or 99.9): 99.994 is sent as 99.99.
        case Kind::Hundredths:
            s.Format(L"%05.2f", v);
            // A value of 99.995 or more rounds to "100.00", which is six characters, so it gets
            // the mark.
            return v < 0 || s.GetLength() > 5 ? CString(MissingMark(k)) : s;
        case Kind::Tenths:
            s.Format(L"%04.1f", v);
            return v < 0 || s.GetLength() > 4 ? CString(MissingMark(k)) : s;
        case Kind::Integer: {
            const double t = std::trunc(v);
            if (t < -98 || t > 999) return MissingMark(k);
            const int n = static_cast<int>(t);
            // Negative values keep their sign within three characters: -5 prints as "-05" and -98
            // as "-98", which is why -98 is the lower bound.
            s.Format(n < 0 ? L"%+03i" : L"%03i", n);
            return s;
        }
        case Kind::Integer4: {
            const double t = std::trunc(v);
            if (t < 0 || t > 9999) return MissingMark(k);
            s.Format(L"%04i", static_cast<int>(t));
            return s;
        }
    }
    return s;
}

}  // namespace firewx
