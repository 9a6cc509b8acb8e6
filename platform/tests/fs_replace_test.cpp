/*
 * Checks ReplaceBoardFile and its relatives, which swap a file's contents as a whole through a
 * temporary file beside the target and a rename, and report the step that failed as a ReplaceStep.
 * TestFailNextReplaceAt, TestSetVolumeLimits and TestSetPowerCut inject one fault at a chosen step
 * or byte. Each test then checks that the target holds the whole old text or the whole new one,
 * and that Listing shows no temporary left in the folder. Kill and power-cut cases run the writer
 * in a forked child, so the test process survives to read the result.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/internal/atomicfile.h"
#include "platform/files/root.h"
#include "platform/files/volume.h"
#include "platform/text/errors.h"
#include "testsupport/process.h"

namespace {

constexpr const wchar_t* kFile = L"\\Flash Disk\\Station.dat";

// Replaces kFile with the text; ownerOnly asks for owner-only permissions (0600 in the first
// test), and failed, when given, receives the step that broke.
bool Replace(const std::string& text, bool ownerOnly = false, ReplaceStep* failed = nullptr) {
    return ReplaceBoardFile(kFile, text.data(), text.size(), ownerOnly, failed);
}

// Sizes the buffer from GetLength, so an emptied file reads back as an empty string.
std::string Read(const wchar_t* path) {
    CFile f(path, CFile::modeRead);
    std::string s(static_cast<size_t>(f.GetLength()), '\0');
    f.Read(s.data(), static_cast<UINT>(s.size()));
    return s;
}

// The names in the file's folder: no temporary file may stay behind.
std::vector<std::wstring> Listing() {
    // A folder that cannot be searched gives an empty list, which no expectation here accepts, so
    // that failure still shows.
    std::vector<std::wstring> names;
    WIN32_FIND_DATA fd{};
    HANDLE h = FindFirstFile(L"\\Flash Disk\\*", &fd);
    if (h == INVALID_HANDLE_VALUE) return names;
    do names.push_back(fd.cFileName);
    while (FindNextFile(h, &fd));
    FindClose(h);
    return names;
}

// Returns the host permission bits of a board file, or 0 when the path does not map or stat fails.
unsigned HostMode(const wchar_t* path) {
    std::string host;
    struct stat st{};
    if (!MapBoardPath(path, host) || ::stat(host.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST(AtomicReplace, CreatesAndReplacesWithoutTrace) {
    ASSERT_TRUE(Replace("first\r\n"));
    EXPECT_EQ("first\r\n", Read(kFile));
    ASSERT_TRUE(Replace("second, longer\r\n", true));
    EXPECT_EQ("second, longer\r\n", Read(kFile));
    EXPECT_EQ(0600u, HostMode(kFile));
    // An empty text is a valid replacement and leaves a zero-length file.
    ASSERT_TRUE(Replace(""));
    EXPECT_EQ("", Read(kFile));
    EXPECT_EQ(std::vector<std::wstring>{L"Station.dat"}, Listing());
}

// For each step up to and including the rename, one armed fault makes the replace fail at that
// step with an error set, and the old text stays whole with no temporary left.
TEST(AtomicReplace, AFaultAtEachStepLeavesTheOldFileWhole) {
    ASSERT_TRUE(Replace("old contents\r\n"));
    for (ReplaceStep step : {ReplaceStep::create, ReplaceStep::write, ReplaceStep::sync, ReplaceStep::close,
                             ReplaceStep::rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        TestFailNextReplaceAt(step);
        ReplaceStep failed = ReplaceStep::none;
        EXPECT_FALSE(Replace("new contents that never land\r\n", false, &failed));
        EXPECT_EQ(step, failed);
        EXPECT_NE(ERROR_SUCCESS, GetLastError());
        EXPECT_EQ("old contents\r\n", Read(kFile));
        EXPECT_EQ(std::vector<std::wstring>{L"Station.dat"}, Listing());
    }
    // The folder sync comes after the rename: the new file is in place, the failure is told.
    TestFailNextReplaceAt(ReplaceStep::syncFolder);
    ReplaceStep failed = ReplaceStep::none;
    EXPECT_FALSE(Replace("in place\r\n", false, &failed));
    EXPECT_EQ(ReplaceStep::syncFolder, failed);
    EXPECT_EQ("in place\r\n", Read(kFile));
    // Each fault is injected once.
    EXPECT_TRUE(Replace("again\r\n"));
}

// The new text is 26 bytes, and each round lets the volume take only after bytes, from 0 to 25, so
// the write step runs out of space at every possible byte. The limit is cleared in each round, so
// the final replace, with no limit set, lands the whole new text.
TEST(AtomicReplace, AVolumeWriteFaultAtEveryByteLeavesTheOldFileWhole) {
    const std::string old = "0123456789\r\n";
    const std::string next = "the new text of the file\r\n";
    ASSERT_TRUE(Replace(old));
    for (size_t after = 0; after < next.size(); ++after) {
        SCOPED_TRACE(after);
        TestSetVolumeLimits(L"Flash Disk", -1, -1, static_cast<int64_t>(after));
        ReplaceStep failed = ReplaceStep::none;
        EXPECT_FALSE(Replace(next, false, &failed));
        EXPECT_EQ(ReplaceStep::write, failed);
        EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
        TestClearVolumeLimits();
        EXPECT_EQ(old, Read(kFile));
        EXPECT_EQ(std::vector<std::wstring>{L"Station.dat"}, Listing());
    }
    EXPECT_TRUE(Replace(next));
    EXPECT_EQ(next, Read(kFile));
}

// A read-only target is refused with ERROR_ACCESS_DENIED and keeps its text. A folder as target
// fails, and a target in a missing folder gives ERROR_PATH_NOT_FOUND.
TEST(AtomicReplace, RefusesReadOnlyFilesFoldersAndPathsOutside) {
    ASSERT_TRUE(Replace("kept"));
    ASSERT_TRUE(SetFileAttributes(kFile, FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(Replace("lost"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    ASSERT_TRUE(SetFileAttributes(kFile, FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ("kept", Read(kFile));

    EXPECT_FALSE(ReplaceBoardFile(L"\\Flash Disk", "x", 1));
    EXPECT_FALSE(ReplaceBoardFile(L"\\No Such Folder\\x.txt", "x", 1));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

// ReplaceBoardFileWith renames a finished file over a target in the same folder; the listing shows
// the source name gone afterwards.
TEST(AtomicReplace, AFileWrittenBesideTakesThePlaceOfTheTarget) {
    ASSERT_TRUE(Replace("old"));
    ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\Station.new", "new", 3));
    ASSERT_TRUE(ReplaceBoardFileWith(L"\\Flash Disk\\Station.new", kFile));
    EXPECT_EQ("new", Read(kFile));
    EXPECT_EQ(std::vector<std::wstring>{L"Station.dat"}, Listing());

    // A missing target is made; a failure before the rename leaves both files.
    ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\Other.new", "other", 5));
    TestFailNextReplaceAt(ReplaceStep::rename);
    EXPECT_FALSE(ReplaceBoardFileWith(L"\\Flash Disk\\Other.new", L"\\Flash Disk\\Other.dat"));
    EXPECT_EQ("other", Read(L"\\Flash Disk\\Other.new"));
    ASSERT_TRUE(ReplaceBoardFileWith(L"\\Flash Disk\\Other.new", L"\\Flash Disk\\Other.dat"));
    EXPECT_EQ("other", Read(L"\\Flash Disk\\Other.dat"));

    // A missing source and a source in another folder both fail, and the target keeps its text.
    EXPECT_FALSE(ReplaceBoardFileWith(L"\\Flash Disk\\Missing.new", kFile));
    EXPECT_FALSE(ReplaceBoardFileWith(L"\\Windows\\x", kFile));  // only within one folder
    EXPECT_EQ("new", Read(kFile));
}

// A writer killed at any moment leaves one whole file: the old or the new.
TEST(AtomicReplace, AKilledWriterLeavesAWholeFile) {
    // The child alternates between b (96 KiB) and a (64 KiB) without end, starting with b. The
    // Channel makes the sleep start only once the child runs, and the delay grows from 1 ms in
    // round 0 to 16.3 ms in round 9, so the kill lands at different points in the writes.
    const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
    ASSERT_TRUE(Replace(a));
    for (int round = 0; round < 10; ++round) {
        testsupport::Channel started;
        const pid_t child = testsupport::Fork([&] {
            started.Send('s');
            for (int i = 0;; ++i) Replace(i % 2 ? a : b);
            return 0;
        });
        ASSERT_EQ('s', started.Receive());
        ::usleep(static_cast<useconds_t>(1000 + round * 1700));
        ::kill(child, SIGKILL);
        // The expected status of 128 plus SIGKILL shows that the child died from the kill and did
        // not exit on its own.
        EXPECT_EQ(128 + SIGKILL, testsupport::Reap(child));
        const std::string now = Read(kFile);
        EXPECT_TRUE(now == a || now == b) << now.size();
    }
}

// A power cut in the middle of the new file's write, at any byte: the old file is whole.
TEST(AtomicReplace, APowerCutWhileWritingLeavesTheOldFileWhole) {
    // Every keep value is below the new text's 4000 bytes, so each cut falls inside the write. The
    // child never returns from Replace, and its exit status must be POWER_CUT_EXIT_STATUS.
    const std::string old = "the old contents\r\n";
    const std::string next(4000, 'n');
    ASSERT_TRUE(Replace(old));
    std::string host;
    ASSERT_TRUE(MapBoardPath(kFile, host));
    for (uint64_t keep : {uint64_t(0), uint64_t(1), uint64_t(17), uint64_t(2048), uint64_t(3999)}) {
        SCOPED_TRACE(keep);
        const pid_t child = testsupport::Fork([&] {
            TestSetPowerCut(host, 1, keep);  // the temporary file's name begins with the target's
            Replace(next);
            return 0;  // not reached
        });
        EXPECT_EQ(POWER_CUT_EXIT_STATUS, testsupport::Reap(child));
        EXPECT_EQ(old, Read(kFile));
    }
    EXPECT_TRUE(Replace(next));
    EXPECT_EQ(next, Read(kFile));
    // The temporary files the cuts left are gone with the next replace.
    EXPECT_EQ(std::vector<std::wstring>{L"Station.dat"}, Listing());
}

// What a replace clears beside its target: its own temporary files whose writer is gone (a
// power cut or a kill before the rename), and only those: not a live writer's, not another
// target's, not a name of that shape that is not one.
TEST(AtomicReplace, TheNextReplaceClearsOnlyItsOwnDeadTemporaries) {
    // gone is the pid of a child already reaped, so its temporary counts as dead, while live uses
    // this process's pid and parent uses its parent's. The names show the shape that gets cleared:
    // target name, .tmp., a pid and a count. Each kept name breaks that shape once: another
    // target, a missing pid or count, an extra suffix, a non-digit before the pid, or the target
    // in another case.
    ASSERT_TRUE(Replace("old\r\n"));
    const pid_t gone = testsupport::Fork([] { return 0; });
    ASSERT_EQ(0, testsupport::Reap(gone));
    const std::wstring dead = L"Station.dat.tmp." + std::to_wstring(gone) + L".0";
    const std::wstring live = L"Station.dat.tmp." + std::to_wstring(::getpid()) + L".7";
    const std::wstring parent = L"Station.dat.tmp." + std::to_wstring(::getppid()) + L".0";
    const std::vector<std::wstring> kept = {L"Other.dat.tmp." + std::to_wstring(gone) + L".0",
                                            L"Station.dat.tmp",
                                            L"Station.dat.tmp." + std::to_wstring(gone),
                                            L"Station.dat.tmp." + std::to_wstring(gone) + L".0.old",
                                            L"Station.dat.tmp.x" + std::to_wstring(gone) + L".0",
                                            L"station.dat.tmp." + std::to_wstring(gone) + L".0"};
    for (const std::wstring& name : kept) {
        CFile f((L"\\Flash Disk\\" + name).c_str(), CFile::modeCreate | CFile::modeWrite);
        f.Write("x", 1);
    }
    for (const std::wstring& name : {dead, live, parent}) {
        CFile f((L"\\Flash Disk\\" + name).c_str(), CFile::modeCreate | CFile::modeWrite);
        f.Write("half", 4);
    }
    // Only dead is removed, so the folder must hold the kept names, the target, and the live and
    // parent temporaries.
    ASSERT_TRUE(Replace("new\r\n"));
    EXPECT_EQ("new\r\n", Read(kFile));
    std::vector<std::wstring> want = kept;
    want.push_back(L"Station.dat");
    want.push_back(live);
    want.push_back(parent);
    std::vector<std::wstring> now = Listing();
    // Both lists are sorted the same way, so only the set of names is compared, not the listing's
    // own order.
    std::sort(want.begin(), want.end());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(want, now);
}

// ReplaceHostFile runs the same steps on a host path in the state folder. With the sync step
// failing, the file read back through stdio still holds the three bytes of one.
TEST(AtomicReplace, HostFilesOfThePlatformFollowTheSameSteps) {
    const std::string path = StatePath("replace-test");
    ASSERT_TRUE(platform::ReplaceHostFile(path, "one"));
    TestFailNextReplaceAt(ReplaceStep::sync);
    ReplaceStep failed = ReplaceStep::none;
    EXPECT_FALSE(platform::ReplaceHostFile(path, "two", 0600, &failed));
    EXPECT_EQ(ReplaceStep::sync, failed);
    FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(nullptr, f);
    char buf[8] = {};
    EXPECT_EQ(3u, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
    EXPECT_STREQ("one", buf);
}

}  // namespace
