// Who Remote is and what it runs on: the product (from the board record and the operating
// system's version), the names it gives peers, its own file and version, the option text and the
// end flag. Written during start-up before any other thread exists; the station name and the
// base name may be rewritten later (port reconfiguration), so readers on other threads take
// copies through StationNameCopy.
#pragma once
#include <atomic>
#include <mutex>

#include "platform/text/strings.h"
#include "platform/kernel/types.h"

extern CString g_mainAppFile;    // "Norvo.exe" at load; the main program's file name
extern CString g_modelName;      // "Norvo2" at load
extern CString g_modelTitle;     // the model name, with " CE6" on a version-6 system
extern CString g_stationName;    // "NORVO" at load; the family name, then /F, then station.dat
extern CString g_baseName;       // "BASE" at load; the /T value
extern CString g_remoteVersion;  // "?" at load; GetModuleVersion() once the family is known
extern CString g_modulePath;     // the running program file's board path
extern bool g_runsFromWindows;   // g_modulePath begins with "\WINDOWS"
extern bool g_isCurrentFamily;   // board type 3 or 5
extern bool g_isEarlierFamily;   // any other board type, or no board record
extern int g_isCE6;              // -1 until worked out, then 0 or 1 (kept)
extern CString g_options;        // the option text
extern CString g_pendingOptions; // option text handed to a port reconfiguration
extern std::atomic<bool> g_appEnding;

// Guards the station name and the base name against a reader on another thread.
extern std::mutex g_identityLock;
CString StationNameCopy();

// The switches that set flags.
struct TRemoteOptions {
    bool Debug = false;      // /DEBUG: no supervision of the main program
    bool AutoLogon = false;  // /AUTOLOGON: serial sessions log in by themselves
    bool NoCom1 = false;     // /NOCOM1: no session on COM1
};
extern TRemoteOptions g_remoteOptions;

// Fills the identity values from the operating system's version (read once) and the board
// record. Never fails: a board record that cannot be read counts as an unknown board type.
void DetectProduct();

// Remote's own file version: "%d.%d.%d" (major, minor, build) in the current family, else
// "%d.%d.%d.%d", each number its low 8 bits; "Unknown" when the file has no version record.
CString GetModuleVersion();
// The date the program was built, "Mmm dd yyyy".
CString GetBuildDate();

// g_modulePath (read with room for 64 characters) and g_runsFromWindows.
void ReadModulePath();

// Every value back to its value at load (tests).
void ResetIdentity();
