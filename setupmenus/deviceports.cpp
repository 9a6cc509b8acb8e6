/*
 * Adds each communication port whose upper-cased display name starts with RADIO, DIRECT, BXP or
 * RS485 to the list, upper-cased, at most once per port.
 */
#include "setupmenus/internal/deviceports.h"

#include <vector>

#include "ports/coms.h"
#include "setup/selection.h"

namespace vessa {

void AddStationProtocolPorts(TSelectionInfo& list) {
    std::vector<unsigned> ports;
    Coms.ListPorts(ports);
    for (unsigned port : ports) {
        CString name = Coms.GetDisplayName(static_cast<int>(port));
        name.MakeUpper();
        for (const wchar_t* kind : {L"RADIO", L"DIRECT", L"BXP", L"RS485"}) {
            if (name.Find(kind) == 0) {
                list.AddSelection(name);
                break;
            }
        }
    }
}

}  // namespace vessa
