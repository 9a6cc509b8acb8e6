// The station's side of the simulated line's socket (platform/serial/simwire.h): served while a
// port of this process has the line open.
#pragma once
#include <string>

namespace sim {

// Starts serving the line's socket (a port on it has opened). Any thread, any lock held.
void ServeLine(const std::string& line);
// Stops serving it (the port has closed): the socket goes at once, a far end attached through
// it is let go shortly after. Any thread, any lock held.
void StopServingLine(const std::string& line);

}  // namespace sim
