// The port a GetTag input or a SendTime measurement reaches another station through, as the
// station-protocol library numbers it.
#pragma once
#include "platform/text/strings.h"

// The decimal value of the second-to-last character less 1 ("COM3:" is 2); -1 for "None" and
// for a character that is not a digit; -2 for "TCP/IP".
inline int StationPortIndex(const CString& port) {
    if (port == L"TCP/IP") return -2;
    if (port == L"None" || port.GetLength() <= 2) return -1;
    const wchar_t c = port[port.GetLength() - 2];
    return (c >= L'0' && c <= L'9') ? c - L'0' - 1 : -1;
}
