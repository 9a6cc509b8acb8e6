// The Modbus library's option lists. The register type, value type and word order lists hold
// positions (a property using them stores the index of the chosen entry); the others hold texts.
#pragma once
#include "modbus_api.h"
#include "setup/selection.h"

extern MODBUS_API TSelectionInfo g_siCOMPorts;
extern MODBUS_API TSelectionInfo g_siRegisterTypes;
extern MODBUS_API TSelectionInfo g_siWriteableRegisterTypes;
extern MODBUS_API TSelectionInfo g_siValueTypes;
extern MODBUS_API TSelectionInfo g_siMSWTypes;
extern MODBUS_API TSelectionInfo g_siBaudRates;
extern MODBUS_API TSelectionInfo g_siParities;
extern MODBUS_API TSelectionInfo g_siProtocols;
extern MODBUS_API TSelectionInfo g_siDeviceTypes;
