#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/listing.h"
#include "base/services/boardapi.h"
#include "base/services/report.h"
#include "base/services/utils.h"
#include "platform/board/boardtest.h"
#include "platform/files/debug.h"
#include "platform/files/root.h"

extern char** environ;

namespace {

std::string DebugLog() {
    std::ifstream in(DebugLogPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Loads a station library that links Utils (and is not loaded yet) with lines bypassed to the
// debug output; answers that output.
std::string LoadWithFilter(int filter) {
    Report.SetSerialDebugFilter(filter);
    Report.SetBypass(true);
    // By its full path: beside the test executable (a sanitizer's runtime may stand in as the
    // caller of dlopen, without the executable's search path).
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    dir = dir.substr(0, dir.rfind('/') + 1);
    void* lib = ::dlopen((dir + "libSDI.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(nullptr, lib) << ::dlerror();
    return DebugLog();
}

using testsupport::ListTestsIn;

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

}  // namespace

// A program started without a station (the test list is made so) loads the library and its
// globals without making the default station folder, or a named one that is not there yet; a
// test root's template leaves nothing behind either.
TEST(UtilsLibrary, LoadingMakesNoStationFolder) {
    const std::string folder = StationRoot() + "/empty";
    ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
    const std::string later = folder + "/later", temporary = folder + "/zavo-test-XXXXXX";
    for (const char* root : {static_cast<const char*>(nullptr), later.c_str(), temporary.c_str()}) {
        SCOPED_TRACE(root ? root : "unset");
        ASSERT_EQ(0, ListTestsIn(folder, root));
        EXPECT_EQ(std::vector<std::string>{}, Names(folder));
    }
}

// A station that is there gets its error LED switched off by the load, as before.
TEST(UtilsLibrary, LoadingSwitchesTheLedOfAStationThatIsThereOff) {
    API_SetErrorLED(true);
    ASSERT_TRUE(boardtest::ErrorLed());
    const unsigned writes = boardtest::ErrorLedWrites();
    ASSERT_EQ(0, ListTestsIn(StationRoot(), StationRoot().c_str()));
    EXPECT_FALSE(boardtest::ErrorLed());
    EXPECT_EQ(writes + 1, boardtest::ErrorLedWrites());
}

TEST(UtilsLibrary, PathIsOneBufferNamingTheLibraryAndVersionIsTheBuilds) {
    LPCTSTR first = GetUtilsPath();
    LPCTSTR second = GetUtilsPath();
    EXPECT_EQ(first, second);
    EXPECT_STREQ(L"\\Windows\\libUtils.so", first);
    const std::string v = ZAVO_PROJECT_VERSION;
    const std::wstring want(v.begin(), v.end());
    EXPECT_STREQ(want.c_str(), GetUtilsVersion());
    EXPECT_TRUE(InternetSetOptionInt(nullptr, 2, 30000));
}

TEST(UtilsLibrary, LoadLineHiddenWithTheDefaultFilters) {
    const std::string out = LoadWithFilter(Report.GetSerialDebugFilter());
    EXPECT_EQ(std::string::npos, out.find("libSDI.so ver ")) << out;
}

TEST(UtilsLibrary, LoadLineShownWithDebugInTheFilter) {
    const std::string out = LoadWithFilter(REPORT_DEBUG | REPORT_STATUS);
    const std::string v = ZAVO_PROJECT_VERSION;
    EXPECT_NE(std::string::npos, out.find("\\Windows\\libSDI.so ver " + v)) << out;
}
