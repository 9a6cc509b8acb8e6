// The script of the device-simulator program's SDI-12 sensors: a small text file, one sensor a
// line.
//
//     # a comment; blank lines are skipped
//     <address> <value> [<value> ...] [seconds=<n>] [ready=<ms>]
//
//   address  one of 0-9, A-Z, a-z, once per file;
//   value    a decimal number as the sensor sends it: an optional sign ('+' is added when there
//            is none), at most 7 digits and one decimal point ("12.5", "-0.25", "+1013");
//            1 to 9 values, which aM!, aMC!, aC! and aCC! measure and aD0!.. answer;
//   seconds  the measurement time aM! announces (0-999, default 1); the data are ready after it
//            and the sensor sends its service request;
//   ready    the milliseconds the measurement really takes (0-999000; default: the seconds
//            announced), after which the service request comes.
//
// Example:  0 +12.5 +3.25 seconds=1
#pragma once
#include <string>
#include <vector>

#include "devicesim_api.h"
#include "platform/sim/sdisensor.h"

namespace sim {

// Reads a script; false with a message naming the line ("line 3: ...") when it is not valid.
DEVICESIM_API bool ParseSdiScript(const std::string& text, std::vector<SdiSensor>& sensors, std::string& error);

}  // namespace sim
