// The self-test's test header: a fixture wired to analog module 1, digital module 1 and the
// serial ports COM4 and COM5, configured in the board configuration's "[Test Header]" section:
//   Fitted = 1          the header is on the modules and the ports
//   Cut = Line1, Link   the wires broken (fault switches), by name, blank or comma separated
// Its wires, by name:
//   Channel1, Channel4, Channel6, Channel8, Channel10     single-ended voltages 1.25, 2.5, 0, 0, 0
//   Channel1Differential, Channel3Differential,
//   Channel5Differential, Channel7Differential            differential voltages, 0
//   Channel1Current, Channel2Current                      4-20 mA loops, 1.202 mA and 0
//   Line1, Line3, Line4                                   digital inputs 1 and 3 from line 5, 4 from 6
//   Line2                                                 digital input 2 from the SW5 output
//   Line5, Line6                                          pull-ups: the lines read high undriven
//   Link                                                  COM4 to COM5 and back, carried only while
//                                                         the digital or the analog module's
//                                                         auxiliary (switched 12 V) output is on
// A cut voltage wire leaves its channel floating (0.5 V), a cut loop reads 20 mA, a cut digital
// wire reads low, a cut link carries nothing.
#pragma once
#include <string>

#include "platform_api.h"

namespace testheader {

PLATFORM_API bool Fitted();
PLATFORM_API bool Cut(const std::wstring& wire);
// The value the header puts on an analog module 1 channel for a reading (the channel's key
// as the module names it: "Channel4", "Channel1Differential", "Channel2Current"); false where
// the header drives nothing.
PLATFORM_API bool AnalogValue(int module, const std::wstring& key, double& value);
// What drives an input line of digital module 1: 0 nothing, 5 or 6 that line, -1 the SW5
// output; a cut wire is -2 (reads low).
PLATFORM_API int DigitalSource(int module, int line);
// A line the header pulls up (reads high while nothing drives it).
PLATFORM_API bool PulledUp(int module, int line);
// Whether the COM4/COM5 link carries bytes now.
PLATFORM_API bool LinkCarries();

}  // namespace testheader
