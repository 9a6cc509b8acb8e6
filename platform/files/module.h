// Module identity: each library and program of the station knows its file and a four-part
// version fixed when it was built. Module handles are the load addresses the dynamic loader
// reports. Paths are board paths: "\Windows\" and the library's file name (a library loaded from
// the station's folders answers where it lies), so host paths never appear in station output.
#pragma once
#include "platform_api.h"
#include "platform/kernel/types.h"

// The module of a library by name: "LOGGER.DLL", "Logger", "libLogger.so" and a path ending in
// one of them all name libLogger.so. Null names the program. Null with 126 when not loaded.
PLATFORM_API HMODULE GetModuleHandle(LPCWSTR name);
// The module that holds the address (a function or object of the caller's).
PLATFORM_API HMODULE GetModuleOfAddress(const void* address);
// "\Windows\libLogger.so"; for the program the board path it was started from, or
// "\Windows\<program>.exe". Answers the length copied (cut to the buffer), 0 for an unknown module.
PLATFORM_API DWORD GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size);

// The version resource of a module, found by its file name as GetModuleFileName gives it.
// A file without one (not a module of the station, or not loaded) has size 0.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;  // major << 16 | minor
    DWORD dwFileVersionLS;  // third << 16 | fourth
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
PLATFORM_API DWORD GetFileVersionInfoSize(LPCWSTR fileName, LPDWORD handle);
PLATFORM_API BOOL GetFileVersionInfo(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// Sub-block "\" gives the VS_FIXEDFILEINFO; "\BuildDate" the build date "Mmm dd yyyy".
PLATFORM_API BOOL VerQueryValue(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

// The version numbers directly; false for a module without a version.
PLATFORM_API bool GetModuleVersionNumbers(HMODULE module, WORD version[4]);

// Each module registers its version while it loads, through one object of this type that the
// build adds to it (cmake/zavo.cmake); it unregisters as the module unloads.
class PLATFORM_API ZavoModuleVersion {
public:
    ZavoModuleVersion(WORD major, WORD minor, WORD third, WORD fourth, const char* buildDate);
    ~ZavoModuleVersion();
    ZavoModuleVersion(const ZavoModuleVersion&) = delete;
    ZavoModuleVersion& operator=(const ZavoModuleVersion&) = delete;
};

// ---- libraries loaded by name (Basic's DECLARE ... LIB) ----
using FARPROC = void*;
// Loads a library of the station's own folders: a board path to a regular file in "\Flash Disk"
// or "\Windows" (no symlink leading out of them), or a bare name, looked up in "\Windows" only;
// never the host's library path. Answers the module (as GetModuleHandle names it), counted once
// per call; null with 126 when the file is refused, missing or does not load.
PLATFORM_API HMODULE LoadLibrary(LPCWSTR name);
// The export of a module that LoadLibrary loaded, by its name; null with 127 when it has none.
PLATFORM_API FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Releases one LoadLibrary of the module; the last release unloads it.
PLATFORM_API BOOL FreeLibrary(HMODULE module);
