// The library's global objects, built in this order when the library loads: the Modbus manager,
// the option lists, the register tags; the library announces itself once they exist.
#include <iterator>

#include "base/services/report.h"
#include "modbus/mbdata.h"
#include "modbus/mbmgr.h"
#include "modbus/mbselections.h"
#include "modbus/mbtags.h"

namespace {

// These are the option texts of the selection lists below; each list takes its count from its
// array through std::size, so an added entry needs no other change.
const LPCTSTR kCOMPorts[] = {L"COM2:", L"COM3:", L"COM4:", L"COM6:", L"COM7:", L"COM8:", L"COM9:"};
const LPCTSTR kRegisterTypes[] = {L"Discrete Input", L"Coil", L"Input Register", L"Holding Register"};
const LPCTSTR kWriteableRegisterTypes[] = {L"Coil", L"Holding Register"};
const LPCTSTR kValueTypes[] = {L"short", L"ushort", L"int", L"uint", L"float", L"discrete"};
const LPCTSTR kMSWTypes[] = {L"Low Reg", L"Hi Reg"};
const LPCTSTR kBaudRates[] = {L"300",   L"1200",  L"2400",  L"4800",  L"9600",
                              L"19200", L"38400", L"56000", L"57600", L"115200"};
const LPCTSTR kParities[] = {L"Even", L"Odd", L"None"};
const LPCTSTR kProtocols[] = {L"RTU", L"ASCII"};
const LPCTSTR kDeviceTypes[] = {L"Serial", L"TCP/IP"};

}  // namespace

// Globals of one file are built in the order they are defined, so the manager exists before the
// lists and the tags.
TMBMgr MBMgr;

// Built in, no option file, neither editable nor sorted.
TSelectionInfo g_siCOMPorts(kCOMPorts, static_cast<int>(std::size(kCOMPorts)), L"", false, false, false, false);
// The register, value and MSW lists differ from the other lists only in the last argument, which
// is true for them.
TSelectionInfo g_siRegisterTypes(kRegisterTypes, static_cast<int>(std::size(kRegisterTypes)), L"", false, false,
                                 false, true);
TSelectionInfo g_siWriteableRegisterTypes(kWriteableRegisterTypes, static_cast<int>(std::size(kWriteableRegisterTypes)),
                                          L"", false, false, false, false);
TSelectionInfo g_siValueTypes(kValueTypes, static_cast<int>(std::size(kValueTypes)), L"", false, false, false, true);
TSelectionInfo g_siMSWTypes(kMSWTypes, static_cast<int>(std::size(kMSWTypes)), L"", false, false, false, true);
TSelectionInfo g_siBaudRates(kBaudRates, static_cast<int>(std::size(kBaudRates)), L"", false, false, false, false);
TSelectionInfo g_siParities(kParities, static_cast<int>(std::size(kParities)), L"", false, false, false, false);
TSelectionInfo g_siProtocols(kProtocols, static_cast<int>(std::size(kProtocols)), L"", false, false, false, false);
TSelectionInfo g_siDeviceTypes(kDeviceTypes, static_cast<int>(std::size(kDeviceTypes)), L"", false, false, false,
                               false);

// The tag list is built after the option lists, since it is defined after them.
TMBTagList mbTags;

namespace {

// This is a static object whose constructor writes the library's path and version to the debug
// report; because it is defined last, it runs after every object above has been built.
struct TLibraryEntry {
    TLibraryEntry() { Report.Debug(L"%s ver %s", GetModbusPath(), GetModbusVersion()); }
} g_LibraryEntry;

}  // namespace
