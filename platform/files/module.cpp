/*
 * Maps the modules the dynamic loader reports to module handles, board-path file names and version
 * records, and loads libraries by board path. Each module's ZavoModuleVersion object records its
 * version in a shared map keyed by the module's load base while the module is loaded. The version
 * calls find a record by matching a file name or handle to a loaded module's base. The list of
 * loaded modules is rebuilt with dl_iterate_phdr on every call rather than cached. LoadLibrary,
 * GetProcAddress and FreeLibrary keep their own map of dlopen handles and counts per base, under a
 * separate mutex.
 */
#include "platform/files/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/files/boardpath.h"
#include "platform/files/root.h"
#include "platform/text/errors.h"
#include "platform/text/strings.h"
#include "platform/kernel/internal/lifetime.h"

namespace {

// The last error for a module that is not loaded, or a library that is refused or does not load.
constexpr DWORD kModNotFound = 126;
// The version calls report a file without a version record with this error.
constexpr DWORD kResourceType = ERROR_FILE_NOT_FOUND;  // no version resource

// The four version parts and the build date as a C string of at most 11 characters, kept
// terminated by the constructor.
struct VersionRecord {
    WORD v[4];
    char date[12];
};

// The block GetFileVersionInfo hands out: the fixed information, then the build date.
struct VersionBlock {
    VS_FIXEDFILEINFO fixed;
    wchar_t date[12];
};

struct Versions {
    std::mutex mu;
    std::map<uintptr_t, VersionRecord> byBase;  // module base -> version
};

// The one shared version map, reached through platform::Lasting.
Versions& TheVersions() { return platform::Lasting<Versions>(); }

// The load base of the object that holds the address, as dladdr reports it; 0 for null or an
// address in no loaded object, which callers treat as no module.
uintptr_t BaseOf(const void* address) {
    Dl_info info{};
    if (!address || !::dladdr(address, &info) || !info.dli_fbase) return 0;
    return reinterpret_cast<uintptr_t>(info.dli_fbase);
}

struct LoadedModule {
    uintptr_t base = 0;
    std::string path;  // empty for the program
    bool program = false;
};

// One entry per loaded object, in dl_iterate_phdr's order. The base comes from passing the first
// PT_LOAD segment's address through BaseOf, so it equals the base that ZavoModuleVersion records
// for the same module and the map lookups agree.
std::vector<LoadedModule> LoadedModules() {
    std::vector<LoadedModule> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* list = static_cast<std::vector<LoadedModule>*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                if (info->dlpi_phdr[i].p_type != PT_LOAD) continue;
                LoadedModule m;
                m.base = BaseOf(reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr));
                m.path = info->dlpi_name ? info->dlpi_name : "";
                // dl_iterate_phdr reports the main program first, so the first entry kept is
                // marked as the program.
                m.program = list->empty();  // the program comes first
                if (m.base) list->push_back(m);
                // Only the first loadable segment of an object is used, so each object gives at
                // most one entry.
                break;
            }
            // Returning 0 lets the iteration go on to the next object.
            return 0;
        },
        &out);
    return out;
}

// The text after the last '/', or the whole path when there is none.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProgramPath() {
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so the string is built from the byte count; a failed
    // read gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The short name a library is asked for by: "Logger" for libLogger.so, LOGGER.DLL or Logger.
std::wstring ShortName(std::wstring name) {
    const size_t sep = name.find_last_of(L"\\/");
    if (sep != std::wstring::npos) name = name.substr(sep + 1);
    for (const wchar_t* ext : {L".so", L".dll", L".exe"}) {
        const size_t n = std::wcslen(ext);
        if (name.size() > n && EqualNoCase(name.substr(name.size() - n), ext)) {
            name.resize(name.size() - n);
            break;
        }
    }
    if (name.size() > 3 && EqualNoCase(name.substr(0, 3), L"lib")) name = name.substr(3);
    return name;
}

std::wstring ProgramBoardPath() {
    // A non-empty ZAVO_PROGRAM is taken as the board path as it stands.
    if (const char* p = std::getenv("ZAVO_PROGRAM"); p && *p) return AnsiToWide(p);
    std::wstring name = HostNameToBoard(BaseName(ProgramPath()));
    // A host executable "station" becomes "\Windows\station.exe"; a name already ending in ".exe"
    // in any case keeps it.
    if (name.size() < 4 || !EqualNoCase(name.substr(name.size() - 4), L".exe")) name += L".exe";
    return L"\\Windows\\" + name;
}

std::wstring ModuleBoardPath(const LoadedModule& m) {
    if (m.program) return ProgramBoardPath();
    // No file lies below a root folder not made yet; asking would make it while a library loads.
    char* real = StationRootInPlace() ? ::realpath(m.path.c_str(), nullptr) : nullptr;
    std::wstring board;
    // A library whose real path lies in the board file system answers that board path; any other
    // falls back to "\Windows\" and its file name.
    const bool inside = real && HostPathToBoard(real, board);
    std::free(real);
    if (inside) return board;
    return L"\\Windows\\" + HostNameToBoard(BaseName(m.path));
}

// A null handle names the program, the first entry; any other handle must equal a module's base
// exactly.
bool FindModule(HMODULE module, LoadedModule& out) {
    const auto all = LoadedModules();
    if (!module) {
        if (all.empty()) return false;
        out = all.front();
        return true;
    }
    for (const auto& m : all)
        if (m.base == reinterpret_cast<uintptr_t>(module)) {
            out = m;
            return true;
        }
    return false;
}

// The version record of the module whose file name is given.
bool VersionOfFile(LPCWSTR fileName, VersionRecord& out) {
    if (!fileName) return false;
    for (const auto& m : LoadedModules()) {
        // The whole board path is compared, without regard to case, so the name must be the full
        // path as GetModuleFileName gives it. The first module that matches decides the result.
        if (!EqualNoCase(ModuleBoardPath(m), fileName)) continue;
        Versions& v = TheVersions();
        // The lock covers only the map lookup; listing modules and building their paths happen
        // outside it.
        std::lock_guard<std::mutex> guard(v.mu);
        auto it = v.byBase.find(m.base);
        if (it == v.byBase.end()) return false;
        out = it->second;
        return true;
    }
    return false;
}

}  // namespace

ZavoModuleVersion::ZavoModuleVersion(WORD major, WORD minor, WORD third, WORD fourth, const char* buildDate) {
    // The object's own address names the module it is linked into; an address in no loaded module
    // records nothing.
    const uintptr_t base = BaseOf(this);
    if (!base) return;
    VersionRecord r{{major, minor, third, fourth}, {}};
    // r.date was value-initialized and at most 11 bytes are copied, so the date stays terminated;
    // a longer date is cut to 11 characters.
    if (buildDate) std::strncpy(r.date, buildDate, sizeof r.date - 1);
    Versions& v = TheVersions();
    std::lock_guard<std::mutex> guard(v.mu);
    // A second registration for the same base replaces the first.
    v.byBase[base] = r;
}

ZavoModuleVersion::~ZavoModuleVersion() {
    // Removes the record under the base the constructor used, so version queries for the module
    // fail once it unloads.
    const uintptr_t base = BaseOf(this);
    Versions& v = TheVersions();
    std::lock_guard<std::mutex> guard(v.mu);
    v.byBase.erase(base);
}

HMODULE GetModuleHandle(LPCWSTR name) {
    const auto all = LoadedModules();
    if (!name) {
        if (all.empty()) return nullptr;
        return reinterpret_cast<HMODULE>(all.front().base);
    }
    // Short names are compared, so "LOGGER.DLL", "Logger" and "libLogger.so" all match a module
    // whose file is libLogger.so. An empty name gives an empty short name, which matches no
    // module.
    const std::wstring want = ShortName(name);
    for (const auto& m : all) {
        // The program's entry has an empty path, so its name comes from /proc/self/exe.
        const std::wstring have = ShortName(HostNameToBoard(BaseName(m.program ? ProgramPath() : m.path)));
        if (!want.empty() && EqualNoCase(have, want)) return reinterpret_cast<HMODULE>(m.base);
    }
    SetLastError(kModNotFound);
    return nullptr;
}

HMODULE GetModuleOfAddress(const void* address) {
    const uintptr_t base = BaseOf(address);
    if (!base) SetLastError(kModNotFound);
    return reinterpret_cast<HMODULE>(base);
}

// The module is checked before the buffer, so an unknown module reports 126 even with a bad
// buffer.
DWORD GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) {
    LoadedModule m;
    if (!FindModule(module, m)) {
        SetLastError(kModNotFound);
        return 0;
    }
    if (!buffer || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring path = ModuleBoardPath(m);
    // At most size - 1 characters are copied and terminated; the answer leaves out the terminator.
    // A 21-character path into a buffer of 10 copies 9 and answers 9, with no error set.
    const DWORD n = static_cast<DWORD>(std::min<size_t>(path.size(), size - 1));
    std::wmemcpy(buffer, path.c_str(), n);
    buffer[n] = 0;
    return n;
}

DWORD GetFileVersionInfoSize(LPCWSTR fileName, LPDWORD handle) {
    // The size is that of the fixed VersionBlock for every module that has a version record.
    if (handle) *handle = 0;
    VersionRecord r;
    if (!VersionOfFile(fileName, r)) {
        SetLastError(kResourceType);
        return 0;
    }
    return sizeof(VersionBlock);
}

BOOL GetFileVersionInfo(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
    VersionRecord r;
    if (!data || length < sizeof(VersionBlock) || !VersionOfFile(fileName, r)) {
        // A buffer that is given but too short reports ERROR_INVALID_PARAMETER; a null buffer or a
        // file without a record reports the not-found error.
        SetLastError(data && length < sizeof(VersionBlock) ? ERROR_INVALID_PARAMETER : kResourceType);
        return FALSE;
    }
    VersionBlock b{};
    b.fixed.dwSignature = 0xFEEF04BD;
    b.fixed.dwStrucVersion = 0x00010000;
    b.fixed.dwFileVersionMS = (DWORD(r.v[0]) << 16) | r.v[1];
    b.fixed.dwFileVersionLS = (DWORD(r.v[2]) << 16) | r.v[3];
    b.fixed.dwProductVersionMS = b.fixed.dwFileVersionMS;
    b.fixed.dwProductVersionLS = b.fixed.dwFileVersionLS;
    b.fixed.dwFileFlagsMask = 0x3F;
    const std::wstring date = AnsiToWide(r.date);
    // b was value-initialized and at most 11 characters are copied, so the date stays terminated.
    std::wmemcpy(b.date, date.c_str(), std::min<size_t>(date.size(), 11));
    std::memcpy(data, &b, sizeof b);
    return TRUE;
}

// The answers point into the caller's block. The signature check refuses a block that
// GetFileVersionInfo did not fill. "\" must match exactly, while "\BuildDate" matches in any case,
// and its length counts the terminator.
BOOL VerQueryValue(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (!block || !subBlock || !buffer) return FALSE;
    auto* b = static_cast<const VersionBlock*>(block);
    if (b->fixed.dwSignature != 0xFEEF04BD) return FALSE;
    if (std::wcscmp(subBlock, L"\\") == 0) {
        *buffer = const_cast<VS_FIXEDFILEINFO*>(&b->fixed);
        if (length) *length = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (EqualNoCase(subBlock, L"\\BuildDate")) {
        *buffer = const_cast<wchar_t*>(b->date);
        if (length) *length = static_cast<UINT>(std::wcslen(b->date) + 1);
        return TRUE;
    }
    return FALSE;
}

bool GetModuleVersionNumbers(HMODULE module, WORD version[4]) {
    LoadedModule m;
    // A null handle asks for the program's version, as FindModule takes it.
    if (!version || !FindModule(module, m)) return false;
    Versions& v = TheVersions();
    std::lock_guard<std::mutex> guard(v.mu);
    auto it = v.byBase.find(m.base);
    if (it == v.byBase.end()) return false;
    std::memcpy(version, it->second.v, sizeof it->second.v);
    return true;
}

// ---- libraries loaded by name ----

namespace {

// The last error GetProcAddress sets when it finds no export.
constexpr DWORD kProcNotFound = 127;

// The dlopen handle and the number of LoadLibrary calls that FreeLibrary has not yet released.
struct LoadedLibrary {
    void* handle;  // dlopen's
    int count;
};

struct Libraries {
    std::mutex mu;
    // Keyed by the base that LoadLibrary answers as the module.
    std::map<uintptr_t, LoadedLibrary> byBase;
};

Libraries& TheLibraries() {
    static Libraries* l = new Libraries();  // outlives any library still loaded at exit
    return *l;
}

// A '/' must follow the prefix, so "/a/Windows2/x" is not inside "/a/Windows"; the folder itself
// is not inside itself.
bool IsInside(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
}

// The real host path of a library file the station may load, or "".
std::string ConfinedLibraryPath(LPCWSTR name) {
    std::wstring boardPath = name;
    // A bare name is looked up in "\Windows": "Logger.so" becomes "\Windows\Logger.so".
    if (boardPath.find_first_of(L"\\/") == std::wstring::npos) boardPath = L"\\Windows\\" + boardPath;
    const std::vector<std::wstring> parts = SplitBoardPath(boardPath);
    // The first component must be one of the two allowed folders, and something must follow it.
    if (parts.size() < 2 || !(EqualNoCase(parts[0], L"Flash Disk") || EqualNoCase(parts[0], L"Windows")))
        return std::string();
    BoardPath file;
    BoardPath folder;
    if (!ResolveBoardPath(boardPath.c_str(), file) || !file.exists || file.isDirectory) return std::string();
    if (!ResolveBoardPath(parts[0].c_str(), folder) || !folder.exists || !folder.isDirectory) return std::string();
    // Both real paths are resolved, so a symbolic link anywhere on the way that leads out of the
    // folder's real location fails IsInside.
    char* real = ::realpath(file.host.c_str(), nullptr);
    char* realFolder = ::realpath(folder.host.c_str(), nullptr);
    std::string result;
    struct stat st{};
    if (real && realFolder && IsInside(real, realFolder) && ::stat(real, &st) == 0 && S_ISREG(st.st_mode))
        result = real;
    std::free(real);
    std::free(realFolder);
    return result;
}

}  // namespace

HMODULE LoadLibrary(LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(kModNotFound);
        return nullptr;
    }
    const std::string path = ConfinedLibraryPath(name);
    // RTLD_NOW binds every symbol at load, so a library with an unresolved symbol fails here
    // rather than at its first call; RTLD_LOCAL keeps its symbols out of the global scope.
    void* handle = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
        if (handle) ::dlclose(handle);
        SetLastError(kModNotFound);
        return nullptr;
    }
    // The link map's l_addr is the value answered as the module and used as the map key.
    const uintptr_t base = static_cast<uintptr_t>(map->l_addr);
    Libraries& l = TheLibraries();
    std::lock_guard<std::mutex> g(l.mu);
    // A base already present means the library was loaded before by an earlier call.
    auto [it, added] = l.byBase.emplace(base, LoadedLibrary{handle, 1});
    if (!added) {
        ::dlclose(handle);  // dlopen counted it again; one count per LoadLibrary is ours
        ++it->second.count;
    }
    return reinterpret_cast<HMODULE>(base);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    Libraries& l = TheLibraries();
    std::lock_guard<std::mutex> g(l.mu);
    // Only modules that LoadLibrary loaded are found, so the program and libraries linked at start
    // get null with 127, as does a null name.
    auto it = l.byBase.find(reinterpret_cast<uintptr_t>(module));
    void* address = it != l.byBase.end() && name ? ::dlsym(it->second.handle, name) : nullptr;
    if (!address) SetLastError(kProcNotFound);
    return address;
}

BOOL FreeLibrary(HMODULE module) {
    Libraries& l = TheLibraries();
    std::lock_guard<std::mutex> g(l.mu);
    auto it = l.byBase.find(reinterpret_cast<uintptr_t>(module));
    if (it == l.byBase.end()) {
        SetLastError(kModNotFound);
        return FALSE;
    }
    // The last release closes the dlopen handle and drops the entry, so later calls with the same
    // handle fail with 126.
    if (--it->second.count == 0) {
        ::dlclose(it->second.handle);
        l.byBase.erase(it);
    }
    return TRUE;
}
