// The library's global objects, built in this order when the library loads and destroyed in
// the reverse order when it unloads. The option lists with a file read it, or write it with
// their built-in entries when it is missing.
#include <string>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/outputs/logrec.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/outputtag.h"
#include "engine/core/selections.h"
#include "platform/files/files.h"

namespace {

// Built-in entries: each ended by a NUL, the series by an empty entry.
constexpr LPCTSTR kResistors = L"10\0" L"20\0" L"47\0" L"100\0" L"200\0" L"470\0" L"1000\0";
constexpr LPCTSTR kFullScale = L"0-5V/+-2.5V\0" L"78mV\0";
constexpr LPCTSTR kFilterNotch = L"50\0" L"60\0" L"250\0" L"500\0";
constexpr LPCTSTR kSettlingTimes = L"10\0" L"20\0" L"50\0" L"100\0" L"200\0" L"500\0" L"1000\0";
constexpr LPCTSTR kDigitalFilterValues = L"0\0" L"3\0" L"10\0";
constexpr LPCTSTR kDiffResistanceParam = L"R1+R2\0" L"R1/R2\0";
constexpr LPCTSTR kCountsPerTurn = L"100\0" L"254\0" L"256\0" L"400\0" L"800\0";
constexpr LPCTSTR kCircumferences = L"Foot\0" L"Half-Meter\0" L"Other\0";
constexpr LPCTSTR kQuadSEUnits = L"Feet\0" L"Meters\0";
constexpr LPCTSTR kEdges = L"Rising\0" L"Falling\0" L"Both\0";
constexpr LPCTSTR kPB200Params = L"Dir\0" L"Speed\0" L"BP\0" L"AT\0" L"RH\0" L"DewPoint\0" L"LAT\0" L"LON\0";
constexpr LPCTSTR kUnits =
    L"A\0" L"A-h\0" L"atm\0" L"avg\0" L"C\0" L"cal/cm2\0" L"cfs\0" L"cm\0" L"deg\0" L"deg C\0" L"deg F\0" L"F\0"
    L"ft\0" L"ft/s\0" L"gal\0" L"g/l\0" L"gpm\0" L"hPa\0" L"hrs\0" L"Hz\0" L"in\0" L"in-Hg\0" L"in/hr\0" L"joules\0"
    L"km/hr\0" L"kPa\0" L"knot\0" L"KWh\0" L"Ly\0" L"m\0" L"mA\0" L"mb\0" L"min\0" L"MJ/m2\0" L"mm\0" L"mph\0"
    L"mV\0" L"mW\0" L"m/s\0" L"ohms\0" L"psi\0" L"ratio\0" L"sec\0" L"S/m\0" L"std\0" L"torr\0" L"V\0" L"W\0"
    L"W/m2\0" L"%\0";
constexpr LPCTSTR kROCSpans = L"SinceLastTx\0" L"SinceLastMeasurement\0";
constexpr LPCTSTR kAlarmLogging = L"InAndOut\0" L"Always\0" L"Never\0";
constexpr LPCTSTR kSwPwr = L"None\0" L"SW-5\0" L"SW-12\0" L"DigOut\0";

// A list with a file writes itself back once built, so the file holds the entries in the
// list's order (sorted). The list writes through the station's one safe replace. A file that
// already holds exactly that is left alone, and so is a file that gave no entries at all (a
// file with LF-only line ends reads as empty): rewriting it would lose what its owner wrote.
bool RewriteOptionFile(TSelectionInfo& list) {
    if (list.GetOptionFile().IsEmpty() || list.GetCount() == 0) return true;
    std::string bytes;
    for (const CString& entry : list) bytes += entry.ToAnsi() + "\r\n";
    std::string current;
    CFile file;
    if (file.Open(list.GetOptionFile(), CFile::modeRead | CFile::shareDenyNone)) {
        try {
            char buf[4096];
            for (UINT n; current.size() <= bytes.size() && (n = file.Read(buf, sizeof buf)) > 0;) current.append(buf, n);
        } catch (const CFileException&) {
            current.clear();
        }
        file.Abort();
    }
    return current == bytes || list.SaveFile();
}

}  // namespace

// Arguments after the entries: option file, extendable, sorted, sorted as numbers, stores index.

CEngine Engine;

TSelectionInfo g_siResistors(kResistors, L"\\Flash Disk\\Resistors.txt", true, true, true, false);
const bool g_bResistorsWritten = RewriteOptionFile(g_siResistors);
TSelectionInfo g_siFullScale(kFullScale, L"", false, false, false, false);
TSelectionInfo g_siFilterNotch(kFilterNotch, L"", false, false, false, false);
TSelectionInfo g_siSettlingTimes(kSettlingTimes, L"\\Flash Disk\\SettlingTime.txt", true, true, true, false);
const bool g_bSettlingTimesWritten = RewriteOptionFile(g_siSettlingTimes);
TSelectionInfo g_siDigitalFilterValues(kDigitalFilterValues, L"\\Flash Disk\\DigitalFilterValue.txt", true, true,
                                       true, false);
const bool g_bDigitalFilterValuesWritten = RewriteOptionFile(g_siDigitalFilterValues);
TSelectionInfo g_siDiffResistanceParam(kDiffResistanceParam, L"", false, false, false, false);
TSelectionInfo g_siCountsPerTurn(kCountsPerTurn, L"\\Flash Disk\\CountsPerTurn.txt", true, true, true, false);
const bool g_bCountsPerTurnWritten = RewriteOptionFile(g_siCountsPerTurn);
TSelectionInfo g_siCircumferences(kCircumferences, L"", false, false, false, false);
TSelectionInfo g_siQuadSEUnits(kQuadSEUnits, L"", false, false, false, false);
TSelectionInfo g_siEdges(kEdges, L"", false, false, false, false);
TSelectionInfo g_siPB200Params(kPB200Params, L"", false, false, false, false);

CString TLogRec::m_strDefaultFormat(L"<name> <val> <qual>");
TLogRecList LogRecs;

// The measurements, then the multiplexer manager.

std::vector<TMeasurement*> Measurements;

TMuxMgr muxMgr;

TSelectionInfo g_siUnits(kUnits, L"\\Flash Disk\\Units.txt", true, true, false, false);
const bool g_bUnitsWritten = RewriteOptionFile(g_siUnits);
TSelectionInfo g_siROCSpans(kROCSpans, L"", false, false, false, false);
TSelectionInfo g_siAlarmLogging(kAlarmLogging, L"", false, false, false, false);

TOutputTagProviders g_outputTagProviders;

TSelectionInfo g_siSwPwr(kSwPwr, L"", false, false, false, false);

namespace {

// The library announces itself once its objects exist.
struct TLibraryEntry {
    TLibraryEntry() { Report.Debug(L"%s ver %s", GetEnginePath(), GetEngineVersion()); }
} g_LibraryEntry;

}  // namespace
