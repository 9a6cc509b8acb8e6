// The library's global objects, built in this order when the library loads: the selection
// lists first (they may create their option files), then the setup manager, the station and the
// property paths (whose providers, globals of later libraries, register as those load).
#include "base/services/report.h"
#include "setup/propertypaths.h"
#include "setup/selection.h"
#include "setup/setup.h"
#include "setup/station.h"

namespace {

// Each array is the built-in entry list of one selection, and Count passes its length, so adding
// an entry needs no count changed elsewhere.
const LPCTSTR kAlarmTypes[] = {L"HiLimit", L"LowLimit", L"HiROC"};
const LPCTSTR kNames[] = {L"AirTemp", L"BaroPress", L"Battery", L"DewPoint", L"Door",   L"Flow",    L"Frequency",
                          L"Period",  L"Rain",      L"RelHumid", L"Solar",   L"SolRad", L"Stage",   L"Switch",
                          L"TipBkt",  L"WaterLevel", L"Wind",    L"WindDir", L"WindSpeed"};
// Unlike kTimes, this list includes one second. Times and Durations share kTimes but keep separate
// option files.
const LPCTSTR kIntervals[] = {L"00:00:00", L"00:00:01", L"00:00:10", L"00:00:30", L"00:01:00",
                              L"00:05:00", L"00:10:00", L"00:15:00", L"00:30:00", L"01:00:00",
                              L"02:00:00", L"06:00:00", L"12:00:00", L"24:00:00"};
const LPCTSTR kTimes[] = {L"00:00:00", L"00:00:10", L"00:00:30", L"00:01:00", L"00:05:00",
                          L"00:10:00", L"00:15:00", L"00:30:00", L"01:00:00", L"02:00:00",
                          L"06:00:00", L"12:00:00", L"24:00:00"};
const LPCTSTR kSDICmds[] = {L"0M!", L"0D0!", L"0V!", L"0C!", L"0I!"};
const LPCTSTR kFieldFormats[] = {L"<val>",        L"<val> <units>",      L"<val> <qual>",
                                 L"<val> <units> <qual>", L"<name> <val>", L"<name> <val> <qual>",
                                 L"<name> <val> <units> <qual>"};
const LPCTSTR kDiffResTypes[] = {L"4-wire", L"5-wire"};
const LPCTSTR kTempUnits[] = {L"Celsius", L"Fahrenheit"};
const LPCTSTR kBPUnits[] = {L"in-Hg", L"mb"};
const LPCTSTR kSolarUnits[] = {L"Ly", L"W/m2"};
const LPCTSTR kWindUnits[] = {L"ft/sec", L"km/hr", L"knot", L"mph", L"m/s"};
const LPCTSTR kETUnits[] = {L"cm", L"in", L"mm"};
const LPCTSTR kETType[] = {L"ETo", L"ETr", L"ETWater"};
const LPCTSTR kDevicePort[] = {L"None", L"TCP/IP"};
const LPCTSTR kLoggingIntervals[] = {L"00:00:00"};
const LPCTSTR kVWCalUnits[] = {L"Digits", L"Hz"};
const LPCTSTR kTxModes[] = {L"Fallback", L"All Servers"};
const LPCTSTR kTxProtocols[] = {L"Ombrivex Cloud", L"None"};

// Count takes the array by reference, so N comes from the array's type; passing a plain pointer
// does not compile.
template <size_t N>
constexpr int Count(const LPCTSTR (&)[N]) {
    return static_cast<int>(N);
}

}  // namespace

// Arguments after the entries: option file, can add, sorted, numeric, by index.
TSelectionInfo g_siAlarmTypes(kAlarmTypes, Count(kAlarmTypes), L"", false, false, false, false);
// Names takes entries from its option file, can be added to, and is sorted.
TSelectionInfo g_siNames(kNames, Count(kNames), L"\\Flash Disk\\Names.txt", true, true, false, false);
TSelectionInfo g_siIntervals(kIntervals, Count(kIntervals), L"\\Flash Disk\\Intervals.txt", true, true, false, false);
TSelectionInfo g_siTimes(kTimes, Count(kTimes), L"\\Flash Disk\\Times.txt", true, true, false, false);
TSelectionInfo g_siDurations(kTimes, Count(kTimes), L"\\Flash Disk\\Durations.txt", true, true, false, false);
// SDI commands can be added to but are not sorted, so they keep the order given.
TSelectionInfo g_siSDICmds(kSDICmds, Count(kSDICmds), L"\\Flash Disk\\SDICmds.txt", true, false, false, false);
TSelectionInfo g_siFieldFormats(kFieldFormats, Count(kFieldFormats), L"\\Flash Disk\\FieldFormats.txt", true, true,
                                false, false);
TSelectionInfo g_siDiffResTypes(kDiffResTypes, Count(kDiffResTypes), L"", false, false, false, false);
TSelectionInfo g_siTempUnits(kTempUnits, Count(kTempUnits), L"", false, false, false, false);
TSelectionInfo g_siBPUnits(kBPUnits, Count(kBPUnits), L"", false, false, false, false);
TSelectionInfo g_siSolarUnits(kSolarUnits, Count(kSolarUnits), L"", false, false, false, false);
TSelectionInfo g_siWindUnits(kWindUnits, Count(kWindUnits), L"", false, false, false, false);
TSelectionInfo g_siETUnits(kETUnits, Count(kETUnits), L"", false, false, false, false);
TSelectionInfo g_siETType(kETType, Count(kETType), L"", false, false, false, false);
// The device port list has no option file but is sorted.
TSelectionInfo g_siDevicePort(kDevicePort, Count(kDevicePort), L"", false, true, false, false);
TSelectionInfo g_siLoggingIntervals(kLoggingIntervals, Count(kLoggingIntervals), L"", false, false, false, false);
TSelectionInfo g_siVWCalUnits(kVWCalUnits, Count(kVWCalUnits), L"", false, false, false, false);
TSelectionInfo g_siTxModes(kTxModes, Count(kTxModes), L"", false, false, false, false);
TSelectionInfo g_siTxProtocols(kTxProtocols, Count(kTxProtocols), L"", false, false, false, false);

// Within one source file, globals are built in the order they are defined, so these three are
// built after every selection list above.
TSetup Setup;
TStation Station;
TSetupPropertyManager SetupPropertyMgr;

namespace {

// The library announces itself once its objects exist.
struct TLibraryEntry {
    // Defined last, so its constructor runs once every object above exists. It logs the station
    // path and version at debug level.
    TLibraryEntry() { Report.Debug(L"%s ver %s", GetStationPath(), GetStationVersion()); }
} g_LibraryEntry;

}  // namespace
