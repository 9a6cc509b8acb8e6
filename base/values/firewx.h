// The fields of the NIFC and NFDRS fire-weather messages: the twelve labels, the line each takes
// in either layout, which layout requires it, and the text of a field's value.
#pragma once
#include "platform/text/strings.h"
#include "utils_api.h"

namespace firewx {

enum class Kind { Hundredths, Tenths, Integer, Integer4 };

struct Field {
    const wchar_t* label;
    int nifcLine, nfdrsLine;
    bool nifcNeeds, nfdrsNeeds;
    Kind kind;
};

constexpr int kFieldCount = 12;
extern UTILS_API const Field kFields[kFieldCount];

// "/////", "////" or "///".
UTILS_API const wchar_t* MissingMark(Kind k);
// The field's text; its missing mark for a value out of range or no number.
UTILS_API CString FieldText(Kind k, double v);

}  // namespace firewx
