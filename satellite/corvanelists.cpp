/*
 * Builds the library's fixed selection lists from static string tables and guards entry 0 of the
 * self-timed type list with one mutex. Each table goes to its TSelectionInfo with a count that
 * Count derives at compile time, so adding a string to a table lengthens its list with no other
 * edit. Entry 0 is read and rewritten only while that mutex is held. Other indexes are read
 * through GetSelfTimedTypeAt without it.
 */
#include "satellite/corvanelists.h"

#include <mutex>

namespace {

const LPCTSTR kSelfTimedTypes[] = {L"GOES 100",        L"GOES 300",    L"GOES 1200", L"EUMET SRDCP 100", L"INSAT",
                                   L"Japan MTSAT 100", L"Feng Yun FY", L"ARGOS",     L"SCD",             L"ARGOS/SCD",
                                   L"Japan MTSAT 300", L"INSAT TDMA",  L"EUMET HRDCP 1200"};
const LPCTSTR kSelfTimedFormats[] = {L"SHEF", L"SHEF Fixed", L"Bin Int", L"Bin Non-Int",
                                     L"NIFC", L"NFDRS",      L"Handar",  L"ASCII Column"};
const LPCTSTR kRandomTypes[] = {L"GOES 100",        L"GOES 300",    L"GOES 1200",       L"EUMET SRDCP 100",
                                L"Japan MTSAT 100", L"Feng Yun FY", L"Japan MTSAT 300", L"EUMET HRDCP 1200"};
const LPCTSTR kRandomFormats[] = {L"Bin Int", L"Bin Non-Int"};
const LPCTSTR kRandomTxContent[] = {L"Include", L"Exclude"};
const LPCTSTR kTxAlarmModes[] = {L"Off", L"TxIn"};
const LPCTSTR kDataContent[] = {L"All", L"Individual", L"Exclude"};

// The array is taken by reference so N is deduced from the table itself. For example,
// kRandomFormats gives 2 and kSelfTimedTypes gives 13.
template <size_t N>
constexpr int Count(const LPCTSTR (&)[N]) {
    return static_cast<int>(N);
}

// A function-local static is built on its first call, so the mutex exists whenever entry 0 is
// first touched, whatever order the globals are initialised in.
std::mutex& Entry0Lock() {
    static std::mutex m;
    return m;
}

}  // namespace

TSelectionInfo g_siSelfTimedTypes(kSelfTimedTypes, Count(kSelfTimedTypes), L"", false, false, false, false);
TSelectionInfo g_siSelfTimedFormats(kSelfTimedFormats, Count(kSelfTimedFormats), L"", false, false, false, false);
TSelectionInfo g_siRandomTypes(kRandomTypes, Count(kRandomTypes), L"", false, false, false, false);
TSelectionInfo g_siRandomFormats(kRandomFormats, Count(kRandomFormats), L"", false, false, false, false);
TSelectionInfo g_siRandomTxContent(kRandomTxContent, Count(kRandomTxContent), L"", false, false, false, false);
TSelectionInfo g_siTxAlarmModes(kTxAlarmModes, Count(kTxAlarmModes), L"", false, false, false, false);
TSelectionInfo g_siCorvaneDataContent(kDataContent, Count(kDataContent), L"", false, false, false, false);

CString GetSelfTimedTypeEntry0() {
    std::lock_guard<std::mutex> g(Entry0Lock());
    return g_siSelfTimedTypes.GetAt(0);
}

void SetSelfTimedTypeEntry0(const CString& text) {
    std::lock_guard<std::mutex> g(Entry0Lock());
    // On an empty list nothing is written. Text equal to the current entry is not written again
    // either.
    if (g_siSelfTimedTypes.GetCount() > 0 && g_siSelfTimedTypes.GetAt(0) != text) g_siSelfTimedTypes[0] = text;
}

CString GetSelfTimedTypeAt(int index) {
    // Only index 0 takes the lock. Any other index goes straight to GetAt, and its range is left
    // to GetAt.
    if (index == 0) return GetSelfTimedTypeEntry0();
    return g_siSelfTimedTypes.GetAt(index);
}
