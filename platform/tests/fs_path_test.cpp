/*
 * Checks how board paths map to host paths below the station root and back; board paths may use
 * backslashes or slashes, any case, and dot segments. Map wraps MapBoardPath and clears err first,
 * so a code left from an earlier call is never read as this call's. ResolveBoardPath gives a
 * fuller answer about what exists, and BoardNameToHost and HostNameToBoard convert single names
 * between wide text and host bytes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/files/boardpath.h"
#include "platform/text/errors.h"
#include "platform/files/files.h"
#include "platform/files/root.h"

namespace {

std::string Root() { return StationRoot(); }

bool Map(const wchar_t* board, std::string& host, DWORD& err) {
    err = 0;
    return MapBoardPath(board, host, &err);
}

// The file is made under the spelling Flash Disk/x. Three other spellings map to that one host
// path, and opening through yet another spelling reads the three bytes back.
TEST(BoardPath, CaseAndSeparatorsNameTheSameFile) {
    {
        CFile f(L"\\Flash Disk\\x", CFile::modeCreate | CFile::modeWrite);
        f.Write("abc", 3);
    }
    std::string a, b, c;
    DWORD err;
    ASSERT_TRUE(Map(L"\\flash disk\\x", a, err));
    ASSERT_TRUE(Map(L"/Flash Disk/X", b, err));
    ASSERT_TRUE(Map(L"FLASH DISK\\x", c, err));  // a relative name starts at "\"
    EXPECT_EQ(Root() + "/Flash Disk/x", a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    CFile g(L"/FLASH DISK/X", CFile::modeRead);
    char buf[4] = {};
    EXPECT_EQ(3u, g.Read(buf, 3));
    EXPECT_STREQ("abc", buf);
}

// The mkdir makes Logs with a capital L, so logs resolves to it while the new leaf New.Log keeps
// its own case. Each row gives either the host path below the root or the expected error. Dot
// segments collapse, a reference to .station in any case or through .. is denied, and doubled or
// trailing separators drop out.
TEST(BoardPath, MappingTable) {
    ::mkdir((Root() + "/Flash Disk/Logs").c_str(), 0755);
    const struct {
        const wchar_t* board;
        bool ok;
        const char* host;  // below the root
        DWORD error;
    } rows[] = {
        {L"\\", true, "", 0},
        {L"\\Flash Disk", true, "/Flash Disk", 0},
        {L"\\flash disk\\logs\\New.Log", true, "/Flash Disk/Logs/New.Log", 0},  // new names keep their case
        {L"\\Flash Disk\\.\\logs\\..\\Logs\\a", true, "/Flash Disk/Logs/a", 0},
        {L"\\Flash Disk\\..\\..\\..\\etc\\passwd", false, nullptr, ERROR_PATH_NOT_FOUND},  // "\etc" is missing
        {L"\\..\\..\\x", true, "/x", 0},  // ".." never climbs above "\"
        {L"\\No Such\\x", false, nullptr, ERROR_PATH_NOT_FOUND},
        {L"\\.station", false, nullptr, ERROR_ACCESS_DENIED},
        {L"\\.STATION\\registry", false, nullptr, ERROR_ACCESS_DENIED},
        {L"\\Flash Disk\\..\\.station\\board.ini", false, nullptr, ERROR_ACCESS_DENIED},
        {L"\\Flash Disk\\MBPentarCOM2:.dat", true, "/Flash Disk/MBPentarCOM2:.dat", 0},
        {L"\\\\Flash Disk//Logs\\", true, "/Flash Disk/Logs", 0},
    };
    // The host path is compared only when both the row and the call succeed, and the error only
    // when the row expects a failure, so a wrong success or failure shows as the first check
    // alone.
    for (const auto& r : rows) {
        std::string host;
        DWORD err;
        const bool ok = Map(r.board, host, err);
        EXPECT_EQ(r.ok, ok) << testing::PrintToString(std::wstring(r.board));
        if (r.ok && ok) {
            EXPECT_EQ(Root() + r.host, host);
        }
        if (!r.ok) {
            EXPECT_EQ(r.error, err) << testing::PrintToString(std::wstring(r.board));
        }
    }
}

// Links pointing out of the root, to a missing target, or into the station state folder are all
// refused. A relative link to another folder inside the root is followed, and the mapped path
// keeps the link's own name, win.
TEST(BoardPath, SymlinksDoNotLeaveTheRoot) {
    const std::string fd = Root() + "/Flash Disk";
    ASSERT_EQ(0, ::symlink("/etc", (fd + "/out").c_str()));
    ASSERT_EQ(0, ::symlink("/etc/passwd", (fd + "/pw").c_str()));
    ASSERT_EQ(0, ::symlink("/nonexistent/dangling", (fd + "/dangling").c_str()));
    ASSERT_EQ(0, ::symlink((Root() + "/.station").c_str(), (fd + "/state").c_str()));
    ASSERT_EQ(0, ::symlink("../Windows", (fd + "/win").c_str()));  // inside the root: fine
    std::string host;
    DWORD err;
    EXPECT_FALSE(Map(L"\\Flash Disk\\out\\passwd", host, err));
    EXPECT_EQ(ERROR_ACCESS_DENIED, err);
    EXPECT_FALSE(Map(L"\\Flash Disk\\pw", host, err));
    EXPECT_FALSE(Map(L"\\Flash Disk\\dangling", host, err));
    EXPECT_FALSE(Map(L"\\Flash Disk\\state\\registry", host, err));
    EXPECT_TRUE(Map(L"\\Flash Disk\\WIN\\x.dll", host, err));
    EXPECT_EQ(fd + "/win/x.dll", host);

    // Opening with modeCreate through the dangling link fails, and nothing is made at the link's
    // host target.
    CFileException e;
    CFile f;
    EXPECT_FALSE(f.Open(L"\\Flash Disk\\dangling", CFile::modeCreate | CFile::modeWrite, &e));
    struct stat st{};
    EXPECT_NE(0, ::stat("/nonexistent/dangling", &st));
}

// ResolveBoardPath reports whether the path exists and is a folder, gives each name as spelled on
// disk, and for a missing leaf gives the host path of its parent; the root is flagged as isRoot.
TEST(BoardPath, ResolveTellsWhatExists) {
    ::mkdir((Root() + "/SD Card").c_str(), 0755);
    BoardPath bp;
    DWORD err = 0;
    ASSERT_TRUE(ResolveBoardPath(L"\\sd card", bp, &err));
    EXPECT_TRUE(bp.exists);
    EXPECT_TRUE(bp.isDirectory);
    ASSERT_EQ(1u, bp.names.size());
    EXPECT_EQ(L"SD Card", bp.names[0]);  // the name as it is on disk
    ASSERT_TRUE(ResolveBoardPath(L"\\sd card\\New.txt", bp, &err));
    EXPECT_FALSE(bp.exists);
    EXPECT_EQ(Root() + "/SD Card", bp.parentHost);
    ASSERT_TRUE(ResolveBoardPath(L"\\", bp, &err));
    EXPECT_TRUE(bp.isRoot);

    // HostPathToBoard turns a host path below the root into a backslash board path and refuses a
    // host path outside the root.
    std::wstring board;
    ASSERT_TRUE(HostPathToBoard(Root() + "/SD Card/a.log", board));
    EXPECT_EQ(L"\\SD Card\\a.log", board);
    EXPECT_FALSE(HostPathToBoard("/etc/passwd", board));
}

TEST(BoardPath, HostNamesAreUtf8) {
    EXPECT_EQ("caf\xC3\xA9", BoardNameToHost(L"caf\u00E9"));
    EXPECT_EQ(L"caf\u00E9", HostNameToBoard("caf\xC3\xA9"));
    EXPECT_EQ(L"caf\u00E9", HostNameToBoard("caf\xE9"));  // not UTF-8: byte for byte
    {
        CFile f(L"\\Flash Disk\\Caf\u00C9.txt", CFile::modeCreate | CFile::modeWrite);
    }
    std::string host;
    DWORD err;
    ASSERT_TRUE(Map(L"\\flash disk\\caf\u00E9.TXT", host, err));
    EXPECT_EQ(Root() + "/Flash Disk/Caf\xC3\x89.txt", host);
}

}  // namespace
