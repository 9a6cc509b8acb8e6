// The port map and exclusive opening.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/files/root.h"
#include "serial_helpers.h"

namespace {

// A new root's map holds a single entry, and lookup ignores case: "com1:" finds the mapping stored
// under COM1:.
TEST(SerialMap, NewRootMapsCom1Only) {
    std::vector<CString> names = CommPortNames();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_STREQ(names[0].GetString(), L"COM1:");
    EXPECT_EQ(CommPortMapping(L"com1:"), "pty assume=CTS,DSR");
}

TEST(SerialMap, UnmappedAndBadEntriesFailWithFileNotFound) {
    {
        // The truncating stream replaces the whole map. The inner block closes it, so the text is
        // on disk before any port is opened.
        std::ofstream map(StatePath("ports"), std::ios::trunc);
        map << "# comment\n\n"
               "COM2: = sim:COM2\n"
               "COM3: = bogus:x\n"
               "COM4: = tty:\n"
               "COM5: = sim:COM5 assume=XYZ\n"
               "COM2: = sim:other\n"  // a repeated name: the first entry holds
               "no equals sign here\n"
               "COM 6: = sim:x\n";
    }
    // Only COM2: opens, in either case. The rest fail for one of these: no colon, an unknown
    // scheme, an empty tty path, an unknown assume flag, an unlisted name, or a space in the name.
    struct Row {
        const wchar_t* name;
        bool opens;
    } rows[] = {
        {L"COM2:", true}, {L"com2:", true}, {L"COM2", false}, {L"COM3:", false},
        {L"COM4:", false}, {L"COM5:", false}, {L"COM9:", false}, {L"COM 6:", false},
    };
    for (const Row& r : rows) {
        HANDLE h = OpenPort(r.name);
        if (r.opens) {
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << testing::PrintToString(std::wstring(r.name));
            // The reported name is the map's spelling, so opening through "com2:" still yields
            // "COM2:".
            EXPECT_STREQ(CommPortName(h).GetString(), L"COM2:");
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << testing::PrintToString(std::wstring(r.name));
            // Malformed entries and unlisted names give the same ERROR_FILE_NOT_FOUND, so a caller
            // cannot tell them apart.
            EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
        }
    }
    // The second COM2: line is ignored: both the mapping and the simulated line come from the
    // first entry.
    EXPECT_EQ(CommPortMapping(L"COM2:"), "sim:COM2");
    EXPECT_EQ(sim::LineOfPort(L"COM2:"), "COM2");
}

TEST(SerialMap, SetAndRemoveEntries) {
    ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:radio loop"));
    ASSERT_TRUE(SetCommPortMapping(L"GPR1:", "sim:cell-data"));
    // After replacement the list reads COM1:, com3:, GPR1:. The entry keeps its slot but takes the
    // spelling of the latest set.
    ASSERT_TRUE(SetCommPortMapping(L"com3:", "sim:radio"));  // replaces, keeping its place
    std::vector<CString> names = CommPortNames();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_STREQ(names[1].GetString(), L"com3:");
    EXPECT_STREQ(names[2].GetString(), L"GPR1:");
    EXPECT_EQ(CommPortMapping(L"COM3:"), "sim:radio");
    // An empty mapping removes the entry, so the count falls from 3 to 2.
    ASSERT_TRUE(SetCommPortMapping(L"COM3:", ""));
    EXPECT_EQ(CommPortMapping(L"COM3:"), "");
    EXPECT_EQ(CommPortNames().size(), 2u);
    // A newline in the name or in the mapping is refused. The second case shows such text would
    // otherwise begin a further line of the map.
    EXPECT_FALSE(SetCommPortMapping(L"COM3:\nCOM4:", "sim:x"));
    EXPECT_FALSE(SetCommPortMapping(L"COM3:", "sim:x\nCOM4: = tty:/dev/tty"));
}

TEST(SerialMap, OpenArguments) {
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:COM2"));
    struct Row {
        DWORD access, share, creation;
    } rows[] = {
        {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING},
        {GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS},
        {0, 0, OPEN_EXISTING},
    };
    for (const Row& r : rows) {
        // Each row breaks one open rule (sharing, a creation mode other than OPEN_EXISTING, or
        // zero access), and each gives ERROR_INVALID_PARAMETER.
        EXPECT_EQ(CreateFile(L"COM2:", r.access, r.share, nullptr, r.creation, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // Handles that are not ports.
    EXPECT_FALSE(SetCommMask(nullptr, EV_RXCHAR));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    DCB d{};
    EXPECT_FALSE(GetCommState(ev, &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(ev, &d, 1, &n, nullptr));
    EXPECT_FALSE(IsCommHandle(ev));
    CloseHandle(ev);
}

TEST(SerialMap, ExclusiveOpenWithinTheProcess) {
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:COM2"));
    HANDLE a = OpenPort(L"COM2:");
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(IsCommHandle(a));
    // While the first handle is open, a second open in the same process fails with
    // ERROR_ACCESS_DENIED.
    EXPECT_EQ(OpenPort(L"COM2:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A duplicated handle keeps the port open; the last close lets it go.
    HANDLE dup = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), a, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
    ASSERT_TRUE(CloseHandle(a));
    // The duplicate still holds the port after the original is closed.
    EXPECT_EQ(OpenPort(L"COM2:"), INVALID_HANDLE_VALUE);
    DCB d{};
    EXPECT_TRUE(GetCommState(dup, &d));
    ASSERT_TRUE(CloseHandle(dup));
    HANDLE b = OpenPort(L"COM2:");
    EXPECT_NE(b, INVALID_HANDLE_VALUE);
    // A closed handle is no port any more.
    CloseHandle(b);
    // The stale value of b no longer names a port.
    EXPECT_FALSE(GetCommState(b, &d));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(SerialMap, ExclusiveOpenAcrossProcesses) {
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:COM2"));
    int ready[2];
    // The pipe makes the parent wait until the child has tried to open the port.
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE h = OpenPort(L"COM2:");
        char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        for (;;) pause();  // holds the port until killed
    }
    // With its own write end closed, the parent's read sees end-of-file if the child dies without
    // writing. The assert then fails instead of hanging.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(OpenPort(L"COM2:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // SIGKILL runs no cleanup in the child, so the port must be freed by process death alone.
    // waitpid reaps the child before the reopen.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    HANDLE h = OpenPort(L"COM2:");
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
}

}  // namespace
