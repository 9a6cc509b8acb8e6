// The library's global objects, built in this order when the library loads: the bus manager
// first, since everything else on the bus goes through it, then the module list.
#include "base/services/report.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"

I2CMGR i2cMgr;
CIOModList IOModList;

namespace {

// The library announces itself once its objects exist.
struct TLibraryEntry {
    TLibraryEntry() { Report.Debug(L"%s ver %s", GetI2CPath(), GetI2CVersion()); }
} g_LibraryEntry;

}  // namespace
