// Every station library loaded into one process, as the loader loads them for the main program:
// each library's load line "<path> ver <version>" in the report log, after the lines of the
// libraries it links and once its own globals and theirs are built; then every library closed
// again and the process ended (under the sanitize preset LeakSanitizer checks that end).
//
// The test links the base library only (the report log is one of its globals, so its own load
// line passes while the default filters hide Debug: its globals are checked instead). The others
// are opened by their full paths beside the test, the library that links the most first.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/services/report.h"
#include "base/services/utils.h"
#include "bxpsupport/bxp.h"
#include "cellular/gprsmgr.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "engine/core/engine.h"
#include "engine/outputs/logrec.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/outputtag.h"
#include "engine/core/selections.h"
#include "frontpanel/dorsel.h"
#include "logs/logmanager/pentar.h"
#include "modbus/mbmgr.h"
#include "modbus/mbselections.h"
#include "modbus/mbtags.h"
#include "platform/files/debug.h"
#include "platform/files/fileapi.h"
#include "ports/coms.h"
#include "setup/propertypaths.h"
#include "setup/selection.h"
#include "setup/setup.h"
#include "setup/station.h"

namespace {

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string Folder() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1);
}

std::string FileOf(const std::string& library) { return Folder() + "lib" + library + ".so"; }

// ---- what each library builds when it loads ----

// A global of a library, looked up in the library (null when it is not there).
template <class T>
T* Global(void* library, const char* name) {
    return static_cast<T*>(::dlsym(library, name));
}

// An object whose construction left nothing but zero bytes cannot be told from one not yet
// built; every global checked this way holds a lock, a handle or a virtual table.
template <class T>
bool NonZero(const T* object) {
    if (!object) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(object);
    return std::any_of(bytes, bytes + sizeof(T), [](unsigned char b) { return b != 0; });
}

bool ListOf(void* library, const char* name, int count) {
    const auto* list = Global<TSelectionInfo>(library, name);
    return list && (count < 0 ? list->GetCount() > 0 : list->GetCount() == count);
}

bool OnFlashDisk(const wchar_t* file) { return GetFileAttributes(file) != INVALID_FILE_ATTRIBUTES; }

using Check = std::function<bool(void* library)>;

struct Library {
    bool loadLine;                            // reports "%s ver %s" when it loads
    std::vector<std::pair<std::string, Check>> globals;  // in the order they are built
};

// The globals of each library, the last-built first where the order is fixed: once that one is
// built, so are those before it.
const std::map<std::string, Library>& Libraries() {
    static const std::map<std::string, Library> libraries = {
        {"Utils", {false, {}}},
        {"Station",
         {true,
          {{"g_siTxProtocols (the last selection list)", [](void* l) { return ListOf(l, "g_siTxProtocols", 2); }},
           {"g_siNames", [](void* l) { return ListOf(l, "g_siNames", -1); }},
           {"Setup", [](void* l) { return NonZero(Global<TSetup>(l, "Setup")); }},
           {"Station (its start time)",
            [](void* l) {
                const auto* s = Global<TStation>(l, "Station");
                return s && s->GetTimeOfAppInit().GetTicks() != 0;
            }},
           {"SetupPropertyMgr", [](void* l) { return NonZero(Global<TSetupPropertyManager>(l, "SetupPropertyMgr")); }}}}},
        {"Logger", {false, {}}},
        {"Pentar", {true, {{"Pentar", [](void* l) { return NonZero(Global<TPentar>(l, "Pentar")); }}}}},
        {"i2c",
         {true,
          {{"i2cMgr", [](void* l) { return NonZero(Global<I2CMGR>(l, "i2cMgr")); }},
           {"IOModList", [](void* l) { return NonZero(Global<CIOModList>(l, "IOModList")); }}}}},
        // The SDI-12 driver builds its object at start-up, not at load.
        {"SDI", {true, {}}},
        {"Coms", {false, {{"Coms", [](void* l) { return NonZero(Global<TComs>(l, "Coms")); }}}}},
        {"Ulvik", {false, {{"BXP", [](void* l) { return NonZero(Global<TBXP>(l, "BXP")); }}}}},
        {"Dorsel",
         {true,
          {{"dorsel (time-out 300000, flash 2000)",
            [](void* l) {
                const auto* d = Global<Dorsel>(l, "dorsel");
                return d && d->GetTimeout() == 300000 && d->GetFlashDuration() == 2000;
            }}}}},
        {"Modbus",
         {true,
          {{"MBMgr", [](void* l) { return NonZero(Global<TMBMgr>(l, "MBMgr")); }},
           {"g_siCOMPorts", [](void* l) { return ListOf(l, "g_siCOMPorts", -1); }},
           {"g_siDeviceTypes", [](void* l) { return ListOf(l, "g_siDeviceTypes", -1); }},
           {"mbTags", [](void* l) { return NonZero(Global<TMBTagList>(l, "mbTags")); }}}}},
        {"Engine",
         {true,
          {{"g_siSwPwr (the last global)", [](void* l) { return ListOf(l, "g_siSwPwr", 4); }},
           {"Engine",
            [](void* l) {
                const auto* e = Global<CEngine>(l, "Engine");
                return e && e->m_hRunningEvent && e->m_hStopEvent;
            }},
           {"g_siResistors and \\Flash Disk\\Resistors.txt",
            [](void* l) { return ListOf(l, "g_siResistors", 7) && OnFlashDisk(L"\\Flash Disk\\Resistors.txt"); }},
           {"LogRecs", [](void* l) { return NonZero(Global<TLogRecList>(l, "LogRecs")); }},
           {"muxMgr", [](void* l) { return NonZero(Global<TMuxMgr>(l, "muxMgr")); }},
           {"g_siUnits and \\Flash Disk\\Units.txt",
            [](void* l) { return ListOf(l, "g_siUnits", -1) && OnFlashDisk(L"\\Flash Disk\\Units.txt"); }},
           {"g_outputTagProviders",
            [](void* l) { return NonZero(Global<TOutputTagProviders>(l, "g_outputTagProviders")); }}}}},
        {"Telemetry",
         {false,
          {{"g_siTxAlarmMode", [](void* l) { return ListOf(l, "g_siTxAlarmMode", 3); }},
           {"g_siDataContent", [](void* l) { return ListOf(l, "g_siDataContent", 4); }},
           {"TelemetryDeviceLock", [](void* l) { return NonZero(Global<TRWLock>(l, "TelemetryDeviceLock")); }}}}},
        {"Basic",
         {true,
          {{"Basic (the last global)", [](void* l) { return ::dlsym(l, "Basic") != nullptr; }},
           {"BasicMgr (its virtual table)",
            [](void* l) {
                // The manager's type is the library's own: its first word, the virtual table
                // pointer, is set once it is built.
                const auto* m = static_cast<const void* const*>(::dlsym(l, "BasicMgr"));
                return m && *m;
            }}}}},
        {"GPRS",
         {true,
          {{"GPRSMgr (the last global)", [](void* l) { return NonZero(Global<TGPRSMgr>(l, "GPRSMgr")); }},
           {"TGPRS::si3gBand", [](void* l) { return ListOf(l, "_ZN5TGPRS8si3gBandE", 8); }}}}},
        // The setup menus: no load line; the reference choices hold "None" and no measurements
        // list is shown yet.
        {"Vessa",
         {false,
          {{"TMeasurementsMenu::m_pMeasurementsMenu (null)",
            [](void* l) {
                auto* const* menu = Global<void*>(l, "_ZN17TMeasurementsMenu19m_pMeasurementsMenuE");
                return menu && *menu == nullptr;
            }},
           {"the measurement and output choices (\"None\")",
            [](void* l) {
                for (const char* name : {"_ZN5vessa19g_siMeasurementListE", "_ZN5vessa14g_siOutputListE"}) {
                    const auto* list = Global<TSelectionInfo>(l, name);
                    if (!list || list->GetCount() != 1 || (*list)[0] != CString(L"None")) return false;
                }
                return true;
            }},
           {"TInputMenu::m_siDCTagList", [](void* l) { return NonZero(Global<TSelectionInfo>(l, "_ZN10TInputMenu13m_siDCTagListE")); }}}}},
    };
    return libraries;
}

// ---- what the loader does ----

// The station libraries a loaded library needs directly (its DT_NEEDED entries).
std::set<std::string> Needs(void* handle, const std::set<std::string>& station) {
    std::set<std::string> needs;
    link_map* map = nullptr;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return needs;
    const char* strings = nullptr;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
    if (!strings) return needs;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        if (d->d_tag != DT_NEEDED) continue;
        std::string file = strings + d->d_un.d_val;  // libX.so
        if (file.rfind("lib", 0) != 0 || file.size() < 7) continue;
        file = file.substr(3, file.size() - 6);
        if (station.count(file)) needs.insert(file);
    }
    return needs;
}

struct LoadLine {
    std::string library;
    std::vector<std::string> unbuilt;  // "<library>: <global>" not built when the line came
};

std::vector<LoadLine>* g_lines = nullptr;
const std::set<std::string>* g_station = nullptr;

// The library a load line names: "\Windows\libX.so ver 1.2.3" is X.
std::string LibraryOfLine(const std::wstring& text) {
    const size_t ver = text.find(L".so ver ");
    const size_t lib = text.rfind(L"\\lib", ver);
    if (ver == std::wstring::npos || lib == std::wstring::npos) return "";
    const std::wstring name = text.substr(lib + 4, ver - lib - 4);
    return std::string(name.begin(), name.end());
}

// What is not built yet of a library, looked up in it while it loads.
std::vector<std::string> Unbuilt(const std::string& name) {
    std::vector<std::string> missing;
    const auto it = Libraries().find(name);
    if (it == Libraries().end()) return missing;
    void* handle = ::dlopen(FileOf(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return {name + ": not loaded"};
    for (const auto& [global, built] : it->second.globals)
        if (!built(handle)) missing.push_back(name + ": " + global);
    ::dlclose(handle);
    return missing;
}

// Runs on the loading thread while a library's initialisation runs: what it and every library
// it needs have built by the time of its load line.
void OnReportLine(void*, int level, LPCTSTR text) {
    if (level != REPORT_DEBUG || !g_lines) return;
    const std::string name = LibraryOfLine(text);
    if (name.empty() || !g_station->count(name)) return;
    LoadLine line{name, Unbuilt(name)};
    void* handle = ::dlopen(FileOf(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle) {
        std::set<std::string> seen;
        std::vector<std::string> todo(1, name);
        while (!todo.empty()) {
            const std::string next = todo.back();
            todo.pop_back();
            void* h = ::dlopen(FileOf(next).c_str(), RTLD_NOW | RTLD_NOLOAD);
            if (!h) continue;
            for (const std::string& need : Needs(h, *g_station))
                if (seen.insert(need).second) todo.push_back(need);
            ::dlclose(h);
        }
        for (const std::string& need : seen)
            for (std::string& m : Unbuilt(need)) line.unbuilt.push_back(std::move(m));
        ::dlclose(handle);
    }
    g_lines->push_back(std::move(line));
}

std::string DebugOutput() {
    std::ifstream in(DebugLogPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Loaded(const std::string& name) {
    void* h = ::dlopen(FileOf(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

}  // namespace

TEST(LibraryLoad, TheSetupMenusRegisterOneOutputTagProviderWhileLoaded) {
    const std::vector<std::string> names = Words(ZAVO_STATION_LIBRARIES);
    if (std::find(names.begin(), names.end(), "Vessa") == names.end()) GTEST_SKIP() << "Vessa is not built";
    void* engine = ::dlopen(FileOf("Engine").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, engine) << ::dlerror();
    auto* list = Global<TOutputTagProviders>(engine, "g_outputTagProviders");
    ASSERT_NE(nullptr, list);
    // The test links the base library only: the list's count is called through the library.
    using Count = int (*)(TOutputTagProviders*);
    auto count = reinterpret_cast<Count>(::dlsym(engine, "_ZN19TOutputTagProviders8GetCountEv"));
    ASSERT_NE(nullptr, count);
    const int before = count(list);
    void* vessa = ::dlopen(FileOf("Vessa").c_str(), RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, vessa) << ::dlerror();
    EXPECT_EQ(before + 1, count(list));
    using Text = LPCTSTR (*)();
    auto version = reinterpret_cast<Text>(::dlsym(vessa, "GetVessaVersion"));
    auto path = reinterpret_cast<Text>(::dlsym(vessa, "GetVessaPath"));
    ASSERT_NE(nullptr, version);
    ASSERT_NE(nullptr, path);
    EXPECT_STREQ(L"\\Windows\\libVessa.so", path());
    EXPECT_STREQ(CString(ZAVO_PROJECT_VERSION).c_str(), version());
    EXPECT_EQ(0, ::dlclose(vessa));
    // Unloaded there and then, or kept by the loader to the end of the process.
    if (!Loaded("Vessa")) {
        EXPECT_EQ(before, count(list));
    }
    EXPECT_EQ(0, ::dlclose(engine));
}

TEST(LibraryLoad, EveryLibraryReportsItsLoadInOrderWithItsGlobalsBuiltAndClosesCleanly) {
    const std::vector<std::string> names = Words(ZAVO_STATION_LIBRARIES);
    const std::set<std::string> station(names.begin(), names.end());
    ASSERT_EQ(1u, station.count("Utils"));
    for (const std::string& name : names)
        EXPECT_EQ(1u, Libraries().count(name)) << name << ": a station library this test does not know yet";

    // The base library loaded with the test, under the default filters: Debug (its load line)
    // is not shown. No other station library is in the process yet.
    EXPECT_EQ(-258, Report.GetSerialDebugFilter());
    EXPECT_STREQ(L"\\Windows\\libUtils.so", GetUtilsPath());
    for (const std::string& name : names) {
        if (name != "Utils") {
            ASSERT_FALSE(Loaded(name)) << name << " was loaded with the test";
        }
    }

    // As the main program's /DEBUG /BYPASS: Debug lines to the debug output.
    Report.SetSerialDebugFilter(REPORT_DEBUG | REPORT_STATUS | REPORT_WARNING | REPORT_ERROR);
    Report.SetBypass(true);
    std::vector<LoadLine> lines;
    g_lines = &lines;
    g_station = &station;
    Report.Hook(&OnReportLine, nullptr);
    Report.SetFilter(&OnReportLine, REPORT_DEBUG);

    // The library that links the most first: the loader brings the libraries it needs first.
    std::vector<void*> handles;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (*it == "Utils") continue;
        void* h = ::dlopen(FileOf(*it).c_str(), RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(nullptr, h) << ::dlerror();
        handles.push_back(h);
    }
    Report.UnHook(&OnReportLine);
    g_lines = nullptr;

    // Each library with a load line reported it once, after the libraries it needs.
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(at.emplace(lines[i].library, i).second) << lines[i].library << " reported its load twice";
        EXPECT_TRUE(lines[i].unbuilt.empty()) << lines[i].library << "'s load line came before: "
                                              << ::testing::PrintToString(lines[i].unbuilt);
    }
    const std::string shown = DebugOutput();
    size_t previous = 0;
    for (const LoadLine& line : lines) {
        const size_t pos = shown.find("\\Windows\\lib" + line.library + ".so ver " + ZAVO_PROJECT_VERSION, previous);
        EXPECT_NE(std::string::npos, pos) << line.library << "'s load line is not in the debug output:\n" << shown;
        if (pos != std::string::npos) previous = pos;
    }
    for (const std::string& name : names) {
        if (name == "Utils") continue;
        const bool expected = Libraries().at(name).loadLine;
        EXPECT_EQ(expected, at.count(name) == 1) << name << (expected ? " did not report its load" : " reported a load");
        void* h = ::dlopen(FileOf(name).c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(nullptr, h);
        for (const std::string& need : Needs(h, station)) {
            if (at.count(name) && at.count(need)) {
                EXPECT_LT(at[need], at[name]) << name << " reported its load before " << need << ", which it needs";
            }
        }
        ::dlclose(h);
        EXPECT_TRUE(Unbuilt(name).empty()) << ::testing::PrintToString(Unbuilt(name));
    }

    // Closed in the reverse order: each library unloads there and then, or, where the loader
    // keeps it (a debug build's unique symbols mark a library not to be deleted), at the end of
    // the process, as at the end of the main program.
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) EXPECT_EQ(0, ::dlclose(*it)) << ::dlerror();
}
