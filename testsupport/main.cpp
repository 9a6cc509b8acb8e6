// The main of every test executable. CTest runs one test per process (--gtest_filter names it) on
// a fresh station root. Run by hand with several tests selected, this main does the same: each
// test runs in a child process of its own on a fresh root, with its output shown when it fails,
// so the executable passes by hand exactly when it passes under CTest. ZAVO_TEST_IN_PROCESS=1
// runs the selected tests in this one process instead (as in a debugger), on one root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/helperprocess.h"

namespace {

constexpr const char* kChild = "ZAVO_TEST_CHILD";

// A fresh root per process unless the caller chose one.
void DefaultRoot() {
    if (std::getenv("ZAVO_ROOT")) return;
    const char* tmp = std::getenv("TMPDIR");
    const std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/zavo-test-XXXXXX";
    ::setenv("ZAVO_ROOT", root.c_str(), 1);
}

// The tests the filter selects, as gtest lists them (a child lists them: the filter is applied
// only while tests run).
std::vector<std::string> SelectedTests() {
    std::vector<std::string> names;
    const std::string filter = testing::GTEST_FLAG(filter);
    std::string command = "ZAVO_TEST_CHILD=1 /proc/" + std::to_string(::getpid()) + "/exe --gtest_list_tests '--gtest_filter=" +
                          filter + "'";
    if (testing::GTEST_FLAG(also_run_disabled_tests)) command += " --gtest_also_run_disabled_tests";
    FILE* list = ::popen(command.c_str(), "r");
    if (!list) return names;
    char line[4096];
    std::string suite;
    while (std::fgets(line, sizeof line, list)) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        const size_t hash = l.find("  #");
        if (hash != std::string::npos) l.erase(hash);
        if (l.empty()) continue;
        if (l[0] != ' ') {
            suite = l;
        } else {
            const std::string test = l.substr(l.find_first_not_of(' '));
            if (test.rfind("DISABLED_", 0) == 0 && !testing::GTEST_FLAG(also_run_disabled_tests)) continue;
            names.push_back(suite + test);
        }
    }
    ::pclose(list);
    return names;
}

// A filter that can select one test at most: "Suite.Name" with no pattern or list in it.
bool OneTestNamed(const std::string& filter) {
    return filter.find('.') != std::string::npos && filter.find_first_of("*?:-") == std::string::npos;
}

// Runs one test in a child of its own; its output goes to `out`. True when it passed.
bool RunInChild(const std::string& name, const std::vector<std::string>& flags, std::string& out) {
    char path[] = "/tmp/zavo-test-output-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return false;
    ::unlink(path);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setenv(kChild, "1", 1);
        std::vector<std::string> args{"test", "--gtest_filter=" + name};
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0) {
    }
    out.clear();
    char buf[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Started as a test's helper process: its body alone, no tests.
    if (const int helper = testsupport::RunHelperIfAsked(); helper >= 0) return helper;
    // Flags for the children: those gtest does not take over (it removes its own from argv).
    testing::InitGoogleTest(&argc, argv);
    std::vector<std::string> flags;
    for (int i = 1; i < argc; ++i) flags.push_back(argv[i]);
    if (testing::GTEST_FLAG(also_run_disabled_tests)) flags.push_back("--gtest_also_run_disabled_tests");

    const bool listing = testing::GTEST_FLAG(list_tests);
    const bool inProcess = std::getenv(kChild) || std::getenv("ZAVO_TEST_IN_PROCESS");
    if (listing || inProcess) {
        DefaultRoot();
        return RUN_ALL_TESTS();
    }
    // CTest names one test: no child to list what the filter selects, which under the
    // sanitizers cost as much again as the test itself.
    if (std::getenv("ZAVO_ROOT") && OneTestNamed(testing::GTEST_FLAG(filter))) return RUN_ALL_TESTS();
    const std::vector<std::string> tests = SelectedTests();
    if (tests.size() <= 1 && std::getenv("ZAVO_ROOT")) return RUN_ALL_TESTS();

    DefaultRoot();
    std::vector<std::string> failed;
    for (const std::string& name : tests) {
        const auto start = std::chrono::steady_clock::now();
        std::string out;
        const bool ok = RunInChild(name, flags, out);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        if (ok) {
            std::printf("[       OK ] %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
        } else {
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::printf("[  FAILED  ] %s (%lld ms)\n", name.c_str(), static_cast<long long>(ms));
            failed.push_back(name);
        }
        std::fflush(stdout);
    }
    std::printf("[==========] %zu tests, each in a process of its own.\n", tests.size());
    std::printf("[  PASSED  ] %zu tests.\n", tests.size() - failed.size());
    if (!failed.empty()) {
        std::printf("[  FAILED  ] %zu tests, listed below:\n", failed.size());
        for (const std::string& name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
    }
    return failed.empty() ? 0 : 1;
}
