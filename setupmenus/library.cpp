// The setup menus library as a whole: the objects it holds while it is loaded, made in this
// order when it loads and unmade in the reverse order when it unloads (one translation unit, so
// the order is the order of the definitions below), and the library's identification.
#include "base/services/module.h"
#include "platform/files/module.h"
#include "platform/kernel/types.h"
#include "setup/selection.h"
#include "setupmenus/inputmenu.h"
#include "setupmenus/internal/library.h"
#include "setupmenus/library.h"
#include "setupmenus/measurementsmenu.h"
#include "setupmenus/modbustag.h"
#include "setupmenus/simulatemenu.h"
#include "vessa_api.h"

namespace vessa {

TSelectionInfo g_siMeasurementList(L"None\0", L"", false, false, false, true);
TSelectionInfo g_siOutputList(L"None\0", L"", false, false, false, true);

}  // namespace vessa

// Kept sorted; the current text of TagName is not added to it (a measurement's own tag stays out).
TSelectionInfo TInputMenu::m_siDCTagList(L"", false, true, false, false);

namespace {

// Registered with the engine once made: every output made from then on gets its Modbus tag.
TModbusOutputTagProvider g_ModbusOutputTagProvider;

}  // namespace

// The simulated input values, offered again on every visit of a simulation menu.
TSimulatedInputs g_SimulatedInputs(17);

TMeasurementsMenu* TMeasurementsMenu::m_pMeasurementsMenu = nullptr;

extern "C" {

LPCTSTR GetVessaPath() { return GetModulePath(GetModuleHandle(L"Vessa")); }
LPCTSTR GetVessaVersion() { return GetModuleVersion(GetModuleHandle(L"Vessa")); }

}  // extern "C"
