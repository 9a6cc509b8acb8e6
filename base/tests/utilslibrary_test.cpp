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

#include "base/boardapi.h"
#include "base/report.h"
#include "base/utils.h"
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

// Runs this executable in the folder only to list its tests (the libraries load, and nothing
// else happens), with ZAVO_ROOT as given (unset when null). Its exit code.
int ListTestsIn(const std::string& folder, const char* root) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("ZAVO_ROOT=", 0) != 0) env.emplace_back(*e);
    if (root) env.push_back(std::string("ZAVO_ROOT=") + root);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return -1;
    self[n] = 0;
    char list[] = "--gtest_list_tests";
    char* argv[] = {self, list, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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
