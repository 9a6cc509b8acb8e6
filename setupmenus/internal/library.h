// The choice lists of the library that live as long as it is loaded (library.cpp makes them in
// the order the library's objects are made).
#pragma once
#include "vessa_api.h"

class TSelectionInfo;

namespace vessa {

// The measurement and the output choices of a Reference input: the value is the position.
extern VESSA_API TSelectionInfo g_siMeasurementList;
extern VESSA_API TSelectionInfo g_siOutputList;

}  // namespace vessa
