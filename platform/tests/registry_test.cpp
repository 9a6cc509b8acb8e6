/*
 * Exercises the emulated registry against the station's on-disk store: value types and sizes, key
 * and value names, ordered enumeration, deletion rules, the text import and export, and sharing
 * between processes. Work that must cross a process boundary runs either in a forked child
 * (InChild) or in a fresh exec of this test binary (RunHelper) that reruns a disabled test on the
 * same root. Tests read the raw store with StoreText and compare it with RegistryExportText, or
 * feed it back through RegistryImportText, which must accept it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text/errors.h"
#include "platform/files/registry.h"
#include "platform/files/root.h"

namespace {

// Runs one disabled helper test of this program in a fresh process on the same root; answers
// its exit status.
int RunHelper(const char* test) {
    // Created in the parent so the exec'd child finds the same root instead of making its own.
    StationRoot();  // the root exists before the child looks for it
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string filter = std::string("--gtest_filter=") + test;
        // The child reruns this binary with only the named disabled test selected; 127 reports
        // that the exec itself failed.
        execl("/proc/self/exe", "PlatformTests", filter.c_str(), "--gtest_also_run_disabled_tests", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A normal exit gives its status; death by a signal is folded into 128 + the signal number,
    // e.g. SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs f in a forked child and answers the child's exit status in the same 128 + signal form as
// RunHelper.
template <class F>
int InChild(F&& f) {
    const pid_t pid = fork();
    if (pid == 0) {
        f();
        // _exit skips the child's atexit and test-framework teardown, so the parent's test run is
        // not reported twice; f may exit earlier with its own code.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

HKEY Create(const wchar_t* path) {
    HKEY k = nullptr;
    DWORD disp = 0;
    // EXPECT rather than ASSERT because the helper returns a value; on failure the caller gets a
    // null handle.
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp));
    return k;
}

LONG SetDword(HKEY k, const wchar_t* name, DWORD v) {
    return RegSetValueEx(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The byte count is units × sizeof(wchar_t) and includes only the terminators the caller put into
// units, e.g. the 14 units of the Text value give 14 × sizeof(wchar_t) bytes.
LONG SetText(HKEY k, const wchar_t* name, const std::wstring& units, DWORD type = REG_SZ) {
    return RegSetValueEx(k, name, 0, type, reinterpret_cast<const BYTE*>(units.data()),
                         static_cast<DWORD>(units.size() * sizeof(wchar_t)));
}

DWORD GetDword(HKEY k, const wchar_t* name, DWORD def = 0xDEAD) {
    DWORD v = 0, type = 0, size = sizeof v;
    // The fixed size of 4 bytes makes a longer value fail here, so any missing, longer or
    // non-DWORD value reads as def (0xDEAD unless given).
    if (RegQueryValueEx(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS) return def;
    return type == REG_DWORD ? v : def;
}

// Reads the raw store file under the station state directory, byte for byte.
std::string StoreText() {
    std::ifstream f(StationStateDir() + "/registry");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Nine units: "one", NUL, "two", NUL and the final NUL that ends the list.
const std::wstring kMulti(L"one\0two\0\0", 9);
const BYTE kBinary[] = {0x00, 0xFF, 0x10, 0x7F};

void WriteTypeTable() {
    HKEY k = Create(L"Software\\Test");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k, L"Dword", 0x12345678));
    ASSERT_EQ(ERROR_SUCCESS, SetText(k, L"Text", std::wstring(L"caf\u00E9 \"q\" \\ \r\n", 13) + L'\0'));
    ASSERT_EQ(ERROR_SUCCESS, SetText(k, L"Multi", kMulti, REG_MULTI_SZ));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(k, L"Binary", 0, REG_BINARY, kBinary, sizeof kBinary));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueEx(k, L"", 0, REG_SZ, nullptr, 0));  // the default value, empty
    RegCloseKey(k);
}

void CheckTypeTable() {
    HKEY k = nullptr;
    // Key and value names differ in case from those written, so lookups must ignore case.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"software\\TEST", 0, KEY_READ, &k));
    EXPECT_EQ(0x12345678u, GetDword(k, L"DWORD"));
    const struct {
        const wchar_t* name;
        DWORD type;
        std::vector<BYTE> bytes;
    } rows[] = {
        {L"Text", REG_SZ,
         [] {
             const std::wstring t = std::wstring(L"caf\u00E9 \"q\" \\ \r\n", 13) + L'\0';
             return std::vector<BYTE>(reinterpret_cast<const BYTE*>(t.data()),
                                      reinterpret_cast<const BYTE*>(t.data() + t.size()));
         }()},
        {L"Multi", REG_MULTI_SZ,
         std::vector<BYTE>(reinterpret_cast<const BYTE*>(kMulti.data()),
                           reinterpret_cast<const BYTE*>(kMulti.data() + kMulti.size()))},
        {L"binary", REG_BINARY, std::vector<BYTE>(kBinary, kBinary + sizeof kBinary)},
        {L"", REG_SZ, {}},
    };
    // Each row is checked three ways: a size probe with no buffer, a buffer one byte short, and a
    // buffer one byte larger than needed, whose returned size must still be the exact size.
    for (const auto& r : rows) {
        DWORD type = 0, size = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, r.name, nullptr, &type, nullptr, &size));
        EXPECT_EQ(r.type, type);
        ASSERT_EQ(r.bytes.size(), size);
        std::vector<BYTE> buf(size + 1);
        // A buffer one byte short: 234 and the size needed.
        if (size > 0) {
            DWORD shortSize = size - 1;
            EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueEx(k, r.name, nullptr, nullptr, buf.data(), &shortSize));
            EXPECT_EQ(size, shortSize);
        }
        DWORD full = static_cast<DWORD>(buf.size());
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, r.name, nullptr, &type, buf.data(), &full));
        EXPECT_EQ(size, full);
        buf.resize(full);
        EXPECT_EQ(r.bytes, buf);
    }
    // A reader that wants a DWORD learns the value's type.
    DWORD type = 0, v = 0, size = sizeof v;
    // The Text value is longer than the 4-byte buffer, so the call fails with ERROR_MORE_DATA yet
    // still fills in the REG_SZ type.
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueEx(k, L"Text", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueEx(k, L"Missing", nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(k);
}

// Disabled so it only runs when RunHelper selects it in a fresh process.
TEST(RegistryHelper, DISABLED_CheckTypeTable) { CheckTypeTable(); }

TEST(Registry, TypesSurviveAProcessRestart) {
    WriteTypeTable();
    CheckTypeTable();
    // The helper process has no in-memory state, so it passes only if every type was stored and
    // parsed back exactly.
    EXPECT_EQ(0, RunHelper("RegistryHelper.DISABLED_CheckTypeTable"));
}

// Each open names a key with a different case from the others, and each seeded value is checked
// for its type as well as its value.
TEST(Registry, FreshRootHoldsTheSeed) {
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Comm", 0, KEY_READ, &k));
    EXPECT_EQ(0u, GetDword(k, L"BootCount"));
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Services\\TIMESVC", 0, KEY_READ, &k));
    EXPECT_EQ(1209600000u, GetDword(k, L"refresh"));
    EXPECT_EQ(3600000u, GetDword(k, L"recoveryrefresh"));
    DWORD type = 0, size = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, L"server", nullptr, &type, nullptr, &size));
    EXPECT_EQ(REG_MULTI_SZ, type);
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK", 0, KEY_READ, &k));
    EXPECT_EQ(0u, GetDword(k, L"FixedInternalPorts"));
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"System\\Brenik\\Telit2", 0, KEY_READ, &k));
    EXPECT_EQ(0u, GetDword(k, L"IgnoreDSR"));
    RegCloseKey(k);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Drivers\\Unimodem\\Settings", 0, KEY_READ, &k));
    wchar_t buf[16] = {};
    // The size passed is in bytes: 16 wide characters.
    size = sizeof buf;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueEx(k, L"Reset", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_STREQ(L"AT\r", buf);
    RegCloseKey(k);
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Comm\\CS8900A1\\Parms\\TcpIp", 0, KEY_READ, &k));
    EXPECT_EQ(1u, GetDword(k, L"EnableDHCP"));
    RegCloseKey(k);
    // Keys the system makes itself are not there.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"System\\Brenik\\Logs", 0, KEY_READ, &k));
}

TEST(Registry, KeysNamesAndEnumeration) {
    // The trailing backslash must not make a different key from the one without it.
    HKEY logs = Create(L"System\\Brenik\\Logs\\");
    HKEY a = nullptr;
    DWORD disp = 0;
    // Created relative to logs with a leading backslash; the next call opening it from the root
    // with another case proves the two are one key.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(logs, L"\\Flash Disk\\data.log", 0, nullptr, 0, 0, nullptr, &a, &disp));
    EXPECT_EQ(REG_CREATED_NEW_KEY, disp);
    HKEY b = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"System\\Brenik\\Logs\\Flash Disk\\DATA.LOG", 0,
                                            nullptr, 0, 0, nullptr, &b, &disp));
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disp);
    ASSERT_EQ(ERROR_SUCCESS, SetDword(a, L"Size", 7));
    EXPECT_EQ(7u, GetDword(b, L"size"));
    RegCloseKey(a);
    RegCloseKey(b);

    // Subkeys and values enumerate in creation order.
    HKEY p = Create(L"Software\\Order");
    // Each name becomes both a subkey and a DWORD value of p, in the order zeta, Alpha, mid, which
    // is neither sorted nor case-sorted.
    for (const wchar_t* n : {L"zeta", L"Alpha", L"mid"}) {
        HKEY c = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(p, n, 0, nullptr, 0, 0, nullptr, &c, nullptr));
        RegCloseKey(c);
        SetDword(p, n, 1);
    }
    std::vector<std::wstring> keys, values;
    for (DWORD i = 0;; ++i) {
        wchar_t name[260];
        DWORD len = 260;
        const LONG r = RegEnumKeyEx(p, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(ERROR_SUCCESS, r);
        // The returned length counts characters without the terminator.
        EXPECT_EQ(wcslen(name), len);
        keys.push_back(name);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[260];
        DWORD len = 260;
        const LONG r = RegEnumValue(p, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(ERROR_SUCCESS, r);
        values.push_back(name);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"zeta", L"Alpha", L"mid"}), keys);
    EXPECT_EQ(keys, values);
    wchar_t small[4];
    DWORD len = 4;
    // Four characters fit for "zeta" but not its terminator, so a length of 4 is one short.
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyEx(p, 0, small, &len, nullptr, nullptr, nullptr, nullptr));

    // A key with subkeys is not deleted; deleting index 0 repeatedly empties the parent.
    HKEY deep = Create(L"Software\\Order\\mid\\deeper");
    RegCloseKey(deep);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKey(p, L"mid"));
    // A relative path with several parts deletes the leaf only, after which mid has no subkeys and
    // can go.
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKey(p, L"MID\\Deeper"));
    // Each deletion shifts the rest down, so index 0 always names the next remaining subkey until
    // none is left.
    for (;;) {
        wchar_t name[260];
        DWORD n = 260;
        if (RegEnumKeyEx(p, 0, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteKey(p, name));
    }
    wchar_t name[260];
    len = 260;
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyEx(p, 0, name, &len, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKey(p, L"zeta"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValue(p, L"ALPHA"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValue(p, L"Alpha"));
    EXPECT_EQ(ERROR_SUCCESS, RegFlushKey(HKEY_LOCAL_MACHINE));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(p));
    // A handle closed once is no longer valid.
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(p));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKey(HKEY_LOCAL_MACHINE, L""));
}

TEST(Registry, OddNamesRoundTripThroughTheFile) {
    // Each name holds a character that the text format must escape or encode: a bracket, a percent
    // sign, a tab and a non-ASCII letter.
    const wchar_t* names[] = {L"a]b", L"100%", L"tab\there", L"caf\u00E9"};
    for (const wchar_t* n : names) {
        HKEY k = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyEx(HKEY_CURRENT_USER, n, 0, nullptr, 0, 0, nullptr, &k, nullptr));
        ASSERT_EQ(ERROR_SUCCESS, SetDword(k, n, 5));
        RegCloseKey(k);
    }
    const std::string before = RegistryExportText();
    ASSERT_TRUE(RegistryImportText(before));
    EXPECT_EQ(before, RegistryExportText());
    // The store file itself holds the same text as the export.
    EXPECT_EQ(before, StoreText());
    // An unknown root makes the whole import fail, and the store file stays as it was.
    EXPECT_FALSE(RegistryImportText("[HKEY_NOWHERE\\x]\n"));
    EXPECT_EQ(before, StoreText());
}

TEST(Registry, SecondProcessSeesChanges) {
    HKEY k = Create(L"Software\\Shared");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k, L"Value", 1));
    // The child reads the parent's write, then writes an existing and a new value; its exit codes
    // 1 to 4 name the step that failed.
    EXPECT_EQ(0, InChild([] {
        HKEY c = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Software\\Shared", 0, 0, &c) != ERROR_SUCCESS) _exit(1);
        if (GetDword(c, L"Value") != 1) _exit(2);
        if (SetDword(c, L"Value", 2) != ERROR_SUCCESS) _exit(3);
        if (SetDword(c, L"Other", 3) != ERROR_SUCCESS) _exit(4);
    }));
    // The parent's handle, opened before the child ran, sees both of the child's writes.
    EXPECT_EQ(2u, GetDword(k, L"Value"));
    EXPECT_EQ(3u, GetDword(k, L"Other"));
    RegCloseKey(k);
}

TEST(Registry, TwoWritersLoseNothing) {
    HKEY k = Create(L"Software\\Race");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k, L"Counter", 0));
    RegCloseKey(k);
    // Each process increments one DWORD 1,000 times under a lock of their own, and sets values of
    // its own without one: neither the counter nor a value may get lost.
    auto writer = [](const wchar_t* prefix) {
        HKEY c = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Software\\Race", 0, 0, &c) != ERROR_SUCCESS) _exit(1);
        const int m = open((StationRoot() + "/race.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m < 0) _exit(2);
        for (DWORD i = 0; i < 1000; ++i) {
            if (flock(m, LOCK_EX) != 0) _exit(3);
            const DWORD v = GetDword(c, L"Counter");
            if (SetDword(c, L"Counter", v + 1) != ERROR_SUCCESS) _exit(4);
            flock(m, LOCK_UN);
            // Values set at i = 0, 10, … 990 make 100 per writer, with no lock around them.
            if (i % 10 == 0 && SetDword(c, (prefix + std::to_wstring(i)).c_str(), i) != ERROR_SUCCESS) _exit(5);
        }
        _exit(0);
    };
    const pid_t a = fork();
    if (a == 0) writer(L"A");
    const pid_t b = fork();
    if (b == 0) writer(L"B");
    int sa = 0, sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << sa;
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << sb;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Software\\Race", 0, 0, &k));
    // 2 writers × 1000 increments; a single lost update would leave less.
    EXPECT_EQ(2000u, GetDword(k, L"Counter"));
    DWORD count = 0;
    for (;; ++count) {
        wchar_t name[32];
        DWORD len = 32;
        if (RegEnumValue(k, count, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    }
    // Counter plus 100 values from each writer: 1 + 100 + 100 = 201.
    EXPECT_EQ(201u, count);
    EXPECT_EQ(990u, GetDword(k, L"A990"));
    // Lower case on purpose: value names ignore case, so this finds B990.
    EXPECT_EQ(990u, GetDword(k, L"b990"));
    RegCloseKey(k);
}

TEST(Registry, KilledWriterLeavesALoadableFile) {
    HKEY k = Create(L"Software\\Killed");
    const pid_t pid = fork();
    if (pid == 0) {
        // The child inherits k across the fork and writes V0, V1, … until it is killed.
        for (DWORD i = 0;; ++i) SetDword(k, (L"V" + std::to_wstring(i)).c_str(), i);
    }
    // Wait (on progress, not on time) until the writer is well under way, then kill it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    DWORD seen = 0;
    // Counts the values the parent can see, so the kill lands only after at least 50 writes have
    // reached the store.
    while (seen < 50 && std::chrono::steady_clock::now() < limit) {
        seen = 0;
        wchar_t name[32];
        // The length is in and out, so it is reset to 32 before each call.
        for (DWORD len = 32; RegEnumValue(k, seen, name, &len, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
             len = 32)
            ++seen;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_GE(seen, 50u);
    // The file parses strictly and holds an unbroken run of values.
    ASSERT_TRUE(RegistryImportText(StoreText()));
    DWORD n = 0;
    while (GetDword(k, (L"V" + std::to_wstring(n)).c_str()) == n) ++n;
    EXPECT_GE(n, seen);
    EXPECT_EQ(0xDEADu, GetDword(k, (L"V" + std::to_wstring(n + 1)).c_str()));
    EXPECT_EQ(ERROR_SUCCESS, SetDword(k, L"After", 1));
    RegCloseKey(k);
}

TEST(Registry, CrashBeforeRenameKeepsThePreviousStore) {
    HKEY k = Create(L"Software\\Crash");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k, L"Kept", 1));
    const std::string before = StoreText();
    // The test expects the store to end the child with 77 before the rename; InChild's own exit 0
    // would mean the writes went through.
    EXPECT_EQ(77, InChild([k] {
        TestRegistryCrashBeforeRename(true);
        SetDword(k, L"Kept", 2);
        SetDword(k, L"Lost", 3);
    }));
    // Neither write of the child reached the store: the file, Kept and the absence of Lost are all
    // as before.
    EXPECT_EQ(before, StoreText());
    EXPECT_EQ(1u, GetDword(k, L"Kept"));
    EXPECT_EQ(0xDEADu, GetDword(k, L"Lost"));
    // The writer that comes next is not disturbed by the leftover.
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k, L"Kept", 4));
    EXPECT_EQ(4u, GetDword(k, L"Kept"));
    RegCloseKey(k);
}

}  // namespace

namespace {

// A damaged store reads as what can be read of it, never as a crash.
TEST(Registry, DamagedStoreIsReadLeniently) {
    HKEY k = Create(L"Software\\Damage");
    ASSERT_EQ(ERROR_SUCCESS, SetDword(k, L"Before", 1));
    RegCloseKey(k);
    const std::string path = StationStateDir() + "/registry";
    // The first text mixes good rows with bad ones of each kind; the second is noise; the third is
    // empty.
    const char* rows[] = {
        ("[HKEY_LOCAL_MACHINE\\Software\\Damage]\n\"Good\"=dword:00000002\n\"Bad\"=dword:12\n\"Worse\"=sz:\"unterminated\n"
         "\"Hex\"=hex:0g,00\n\"Esc\"=sz:\"\\u{123456789}\"\n[HKEY_LOCAL_MACHINE\\a%zz\n[HKEY_NOWHERE\\x]\n\"Orphan\"=dword:00000001\n"),
        "\x01\x02\xff\xfe[[[[\n]]]]\"\"==::\n@=hex(zz):\n",
        "",
    };
    for (const char* text : rows) {
        {
            // Overwritten directly, so the next open reads the damaged file rather than the last
            // good store.
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f << text;
        }
        HKEY d = nullptr;
        const LONG r = RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Software\\Damage", 0, KEY_READ, &d);
        // Only the first text holds the key; for the others the open may fail, and only a crash
        // would be an error.
        if (r == ERROR_SUCCESS) {
            EXPECT_EQ(2u, GetDword(d, L"Good"));
            EXPECT_EQ(0xDEADu, GetDword(d, L"Bad"));
            EXPECT_EQ(0xDEADu, GetDword(d, L"Orphan"));
            RegCloseKey(d);
        }
        // Writing again gives a store that reads back strictly.
        HKEY w = Create(L"Software\\After");
        ASSERT_EQ(ERROR_SUCCESS, SetDword(w, L"V", 3));
        RegCloseKey(w);
        // After one write the store must again be text that strict import accepts.
        EXPECT_TRUE(RegistryImportText(StoreText()));
    }
}

}  // namespace
