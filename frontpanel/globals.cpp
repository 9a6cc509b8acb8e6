// The library's global objects: the front-panel manager, then the menus' current pointers
// (displaymenu.cpp); the library announces itself once they exist.
#include "base/services/report.h"
#include "frontpanel/dorsel.h"

Dorsel dorsel;

namespace {

struct TLibraryEntry {
    TLibraryEntry() { Report.Debug(L"%s ver %s", GetDorselPath(), GetDorselVersion()); }
} g_LibraryEntry;

}  // namespace
