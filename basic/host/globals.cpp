// The library's global objects, built in this order when the library loads: the manager, then
// the facade; the library announces itself once they exist.
#include "base/services/report.h"
#include "basic/host/basic.h"
#include "basic/host/internal/manager.h"

TBasicMgr BasicMgr;
TBasic Basic;

namespace {

struct TLibraryEntry {
    TLibraryEntry() { Report.Debug(L"%s ver %s", GetBasicPath(), GetBasicVersion()); }
} g_LibraryEntry;

}  // namespace
