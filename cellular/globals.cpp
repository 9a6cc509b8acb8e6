// The library's global objects, built in this order when the library loads: the choice lists of
// the cellular settings, then the manager; the library announces itself once they exist.
#include <iterator>

#include "base/services/report.h"
#include "cellular/gprs.h"
#include "cellular/gprsmgr.h"

namespace {

const LPCTSTR kPwrOnAction[] = {L"Listen", L"Connect"};
const LPCTSTR kSMSTxMode[] = {L"None", L"Scheduled", L"Fallback"};
const LPCTSTR kModemType[] = {L"Brenik HSDPA", L"Brenik GPRS", L"Janus T2"};
const LPCTSTR kNetwork[] = {L"2G+3G", L"2G Only", L"3G Only"};
const LPCTSTR k2gBand[] = {L"900+1800", L"900+1900", L"850+1800", L"850+1900"};
const LPCTSTR k3gBand[] = {L"1900+2100", L"1900", L"850", L"850+1900+2100",
                           L"850+1900", L"900",  L"900+2100", L"1700+2100"};

template <size_t N>
int Count(const LPCTSTR (&)[N]) {
    return static_cast<int>(N);
}

}  // namespace

TSelectionInfo TGPRS::siPwrOnAction(kPwrOnAction, Count(kPwrOnAction), L"", false, false, false, false);
TSelectionInfo TGPRS::siSMSTxMode(kSMSTxMode, Count(kSMSTxMode), L"", false, false, false, false);
TSelectionInfo TGPRS::siModemType(kModemType, Count(kModemType), L"", false, false, false, true);
TSelectionInfo TGPRS::siNetwork(kNetwork, Count(kNetwork), L"", false, false, false, true);
TSelectionInfo TGPRS::si2gBand(k2gBand, Count(k2gBand), L"", false, false, false, true);
TSelectionInfo TGPRS::si3gBand(k3gBand, Count(k3gBand), L"", false, false, false, true);
// No entries of its own: the operators come from the flash disk's list, which users extend.
TSelectionInfo TGPRS::siOperator(static_cast<const LPCTSTR*>(nullptr), 0, L"\\Flash Disk\\Operators.txt", true, true,
                                 false, false);

TGPRSMgr GPRSMgr;

namespace {

struct TLibraryEntry {
    TLibraryEntry() { Report.Debug(L"%s ver %s", GetGPRSPath(), GetGPRSVersion()); }
} g_LibraryEntry;

}  // namespace
