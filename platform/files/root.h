// The station root: the folder that holds one station's board file system and the platform's
// own state. Everything the platform keeps (named objects, registry, clock, ports, board) is
// per root, so stations never see each other.
#pragma once
#include "platform_api.h"
#include <string>

// $ZAVO_ROOT (default ./station), made absolute, fixed for the process at first use. A value
// ending in XXXXXX is a template: a fresh folder is made from it, passed on to the processes
// the station starts, and removed at exit unless ZAVO_KEEP_ROOT is set.
PLATFORM_API const std::string& StationRoot();

// Whether the root may be used without leaving a folder that was not there: true once it is in
// use, when its folder is there, or for a template (made fresh, removed at exit); false for a
// folder not made yet. Asked without making anything, by globals built while their library
// loads: a station not made yet has nothing for them to read, and loading does not make it.
PLATFORM_API bool StationRootInPlace();

// <root>/.station, mode 0700: the platform's own state. Created on first use.
PLATFORM_API const std::string& StationStateDir();

// A path below the state folder (made on demand for folders named with a trailing '/').
PLATFORM_API std::string StatePath(const std::string& name);
