// Readable test output for the station's strings.
#pragma once
#include <ostream>

#include "platform/text/strings.h"

inline void PrintTo(const CString& s, std::ostream* os) { *os << '"' << s.ToAnsi() << '"'; }
