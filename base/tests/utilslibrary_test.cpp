#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/report.h"
#include "base/utils.h"
#include "platform/files/debug.h"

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

}  // namespace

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
