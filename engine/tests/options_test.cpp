// The option lists are built while the library loads, on the station root of that moment. Each
// case prepares a root of its own and runs this test again in a child process on it, so the
// child's Engine library meets the prepared flash disk when it loads; the child checks the
// lists, the parent the files they left.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/outputs/logrec.h"
#include "engine/core/selections.h"
#include "platform/files/root.h"
#include "setup/tests/helpers.h"

// The process environment, copied for the child with the root and case variables replaced.
extern char** environ;

namespace {

// Set only in a child process. Its presence makes the test take the child's branch, and its value
// is the index into Cases() that the child checks.
constexpr const char* kCaseVariable = "ZAVO_ENGINE_OPTIONS_CASE";

using Files = std::map<std::string, std::string>;  // name in "Flash Disk" -> bytes

// Each case holds the files prepared under a fresh root, the list the child's library builds from
// them, and the file contents the parent expects to find once the child has ended.
struct ListCase {
    const char* what;
    Files before;                               // written before the library loads
    const TSelectionInfo* list;                 // checked in the child
    std::vector<std::wstring> entries;          // the list's first entries (all when complete)
    // True means the list must hold exactly `entries`; false means it only has to begin with them.
    bool complete;
    Files after;                                // the files as the library left them
};

// Built once as a function-local static in the same order in both processes, so the index passed
// through the environment names the same case in parent and child.
const std::vector<ListCase>& Cases() {
    static const std::vector<ListCase> cases = {
        {"no files: built-in entries, files written",
         {},
         &g_siUnits,
         {L"%", L"A", L"A-h"},
         false,
         {{"Resistors.txt", "10\r\n20\r\n47\r\n100\r\n200\r\n470\r\n1000\r\n"},
          {"SettlingTime.txt", "10\r\n20\r\n50\r\n100\r\n200\r\n500\r\n1000\r\n"},
          {"DigitalFilterValue.txt", "0\r\n3\r\n10\r\n"},
          {"CountsPerTurn.txt", "100\r\n254\r\n256\r\n400\r\n800\r\n"}}},
        {"units file decides the units",
         {{"Units.txt", "mV\r\nV\r\n"}},
         &g_siUnits,
         {L"mV", L"V"},
         true,
         {{"Units.txt", "mV\r\nV\r\n"}}},
        {"counts per turn sorted as numbers and rewritten",
         {{"CountsPerTurn.txt", "800\r\n100\r\n1024\r\n"}},
         &g_siCountsPerTurn,
         {L"100", L"800", L"1024"},
         true,
         {{"CountsPerTurn.txt", "100\r\n800\r\n1024\r\n"}}},
        {"a file without CR reads as empty and is kept as its owner wrote it",
         {{"Units.txt", "mV\nV\n"}},
         &g_siUnits,
         {},
         true,
         {{"Units.txt", "mV\nV\n"}}},
    };
    return cases;
}

// Reads the whole file as raw bytes, so line ends are compared as written. A missing file reads as
// an empty string and fails any non-empty expectation.
std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the current test in a child on the root, with the case's number; its exit status.
int RunChild(const std::string& root, size_t index) {
    // The filter names only the running test, so the child runs this test alone and takes the
    // getenv branch instead of spawning again.
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v(*e);
        // Removes any inherited root or case variable (prefix match at position 0), so the values
        // pushed below are the only ones the child sees.
        if (v.rfind("ZAVO_ROOT=", 0) != 0 && v.rfind(kCaseVariable, 0) != 0) env.push_back(v);
    }
    env.push_back("ZAVO_ROOT=" + root);
    env.push_back(std::string(kCaseVariable) + "=" + std::to_string(index));
    env.push_back("ZAVO_TEST_CHILD=1");
    // On Linux this path is the running test binary, so the child is this same executable.
    std::string exe = "/proc/self/exe";
    std::vector<char*> argv{exe.data(), filter.data(), nullptr};
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A normal exit yields its status. A child killed by a signal yields 128 plus the signal
    // number, which can never be 0. A failed spawn or wait yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The child's part: the lists as this process's library built them.
void CheckLists(const ListCase& c) {
    // The exact count is checked only for complete cases; the next check keeps GetAt within the
    // list for the entries compared.
    ASSERT_TRUE(c.list);
    if (c.complete) {
        ASSERT_EQ(c.entries.size(), static_cast<size_t>(c.list->GetCount()));
    }
    ASSERT_GE(static_cast<size_t>(c.list->GetCount()), c.entries.size());
    for (size_t i = 0; i < c.entries.size(); ++i)
        EXPECT_EQ(c.entries[i], c.list->GetAt(static_cast<int>(i)).str()) << c.what << ", entry " << i;
}

}  // namespace

TEST(EngineOptions, ListsFromFlashDiskAtLoad) {
    if (const char* child = std::getenv(kCaseVariable)) {
        CheckLists(Cases().at(std::strtoul(child, nullptr, 10)));
        return;
    }
    // Each case gets its own directory, case0, case1 and so on, so files that one child writes
    // never meet another case's library.
    for (size_t i = 0; i < Cases().size(); ++i) {
        const ListCase& c = Cases()[i];
        const std::string root = StationRoot() + "/case" + std::to_string(i);
        std::filesystem::create_directories(root + "/Flash Disk");
        for (const auto& [name, bytes] : c.before) {
            std::ofstream out(root + "/Flash Disk/" + name, std::ios::binary);
            out << bytes;
        }
        // Nonzero when the child's assertions failed, or when it could not be started or was
        // killed.
        ASSERT_EQ(0, RunChild(root, i)) << c.what;
        for (const auto& [name, bytes] : c.after) EXPECT_EQ(bytes, ReadHost(root + "/Flash Disk/" + name)) << c.what;
    }
}

// The count of 50 and the file contents hold only because this process loaded on a root with no
// Units.txt, so the built-in list was written out.
TEST(EngineOptions, BuiltInUnitsAreSortedWithoutRegardToCase) {
    // This process's root was fresh when the library loaded.
    ASSERT_EQ(50, g_siUnits.GetCount());
    for (int i = 1; i < g_siUnits.GetCount(); ++i)
        EXPECT_LE(CompareNoCase(g_siUnits.GetAt(i - 1).str(), g_siUnits.GetAt(i).str()), 0) << i;
    std::string expected;
    // The expected file is each entry in list order, in ANSI, followed by CR LF.
    for (int i = 0; i < g_siUnits.GetCount(); ++i) expected += g_siUnits.GetAt(i).ToAnsi() + "\r\n";
    EXPECT_EQ(expected, ReadBytes(L"\\Flash Disk\\Units.txt"));
}

TEST(EngineOptions, FixedListsKeepTheirOrder) {
    const struct {
        const TSelectionInfo& list;
        std::vector<std::wstring> entries;
    } cases[] = {
        {g_siFullScale, {L"0-5V/+-2.5V", L"78mV"}},
        {g_siFilterNotch, {L"50", L"60", L"250", L"500"}},
        {g_siDiffResistanceParam, {L"R1+R2", L"R1/R2"}},
        {g_siCircumferences, {L"Foot", L"Half-Meter", L"Other"}},
        {g_siQuadSEUnits, {L"Feet", L"Meters"}},
        {g_siEdges, {L"Rising", L"Falling", L"Both"}},
        {g_siPB200Params, {L"Dir", L"Speed", L"BP", L"AT", L"RH", L"DewPoint", L"LAT", L"LON"}},
        {g_siROCSpans, {L"SinceLastTx", L"SinceLastMeasurement"}},
        {g_siAlarmLogging, {L"InAndOut", L"Always", L"Never"}},
        {g_siSwPwr, {L"None", L"SW-5", L"SW-12", L"DigOut"}},
    };
    for (const auto& c : cases) {
        // The entries' first element labels a failure; every case below has at least one.
        ASSERT_EQ(c.entries.size(), static_cast<size_t>(c.list.GetCount())) << c.entries[0];
        for (size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(c.entries[i], c.list.GetAt(static_cast<int>(i)).str());
        // Fixed lists refuse additions, are not indexed and have no option file.
        EXPECT_FALSE(c.list.CanAdd());
        EXPECT_FALSE(c.list.IsByIndex());
        EXPECT_TRUE(c.list.GetOptionFile().IsEmpty());
    }
    // The four lists backed by files: open to additions, sorted and numeric. Units is sorted but
    // not numeric, which is why it sorts without regard to case instead of by value.
    for (const TSelectionInfo* l : {&g_siResistors, &g_siSettlingTimes, &g_siDigitalFilterValues, &g_siCountsPerTurn})
        EXPECT_TRUE(l->CanAdd() && l->IsSorted() && l->IsNumeric() && !l->IsByIndex());
    EXPECT_TRUE(g_siUnits.CanAdd() && g_siUnits.IsSorted() && !g_siUnits.IsNumeric());
}

TEST(EngineOptions, AnAddedEntryIsSortedIntoItsFile) {
    // The numeric sort puts 150 between 100 and 200, and the whole file is rewritten in that
    // order.
    ASSERT_TRUE(g_siResistors.AddSelection(L"150"));
    EXPECT_EQ("10\r\n20\r\n47\r\n100\r\n150\r\n200\r\n470\r\n1000\r\n", ReadBytes(L"\\Flash Disk\\Resistors.txt"));
}

TEST(EngineOptions, DefaultFieldFormatAndModule) {
    EXPECT_EQ(CString(L"<name> <val> <qual>"), TLogRec::GetDefaultFormat());
    // The default format is process-wide, so later tests in this process see "<val>".
    TLogRec::SetDefaultFormat(L"<val>");
    EXPECT_EQ(CString(L"<val>"), TLogRec::GetDefaultFormat());
    EXPECT_STREQ(L"\\Windows\\libEngine.so", GetEnginePath());
    EXPECT_STRNE(L"Unknown", GetEngineVersion());
}
