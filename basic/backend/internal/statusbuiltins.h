// The station status function (systat.cpp), which the interpreter runs itself.
#pragma once
#include "basic/backend/value.h"

class TBasicRunState;

namespace basicstatus {

// Systat of the dereferenced argument: an Array is the call form, anything else a query by
// number or a station command by text. Answers the result; error as the function sets it.
TBasicValue Systat(const TBasicValue& argument, int& error, TBasicRunState& runState);

}  // namespace basicstatus
