// The choices of a DevicePort setting (a SendTime measurement's, a GetTag input's): the serial
// ports of the registry on which the station protocol runs (radios, direct lines, BXP, RS-485),
// by their display names in upper case, in port-number order.
#pragma once

class TSelectionInfo;

namespace vessa {

// Adds those ports' names to the list; the caller puts its own first entries in before.
void AddStationProtocolPorts(TSelectionInfo& list);

}  // namespace vessa
