// The staged unpack: a whole archive reaches the target folder only at the commit; a cut, damaged
// or refused archive leaves the target as it was and no staging folder; a staging folder left by
// a power cut goes at the next start.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/services/paths.h"
#include "base/tests/zip_helpers.h"
#include "base/transfer/stagedunzip.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"

namespace {

using namespace ziptest;

std::string BoardFile(const CString& board) {
    std::string host;
    if (!MapBoardPath(board.GetString(), host)) return "<unmapped>";
    std::ifstream f(host, std::ios::binary);
    if (!f) return "<missing>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteBoardFile(const wchar_t* board, const std::string& data) {
    CFile f(board, CFile::modeCreate | CFile::modeWrite);
    f.Write(data.data(), UINT(data.size()));
    f.Close();
}

const CString kTarget = L"\\Flash Disk\\Zavo";
const CString kStaging = L"\\Flash Disk\\Zavo.staging";

class StagedUnzip : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateDirectory(kTarget, nullptr));
        WriteBoardFile(L"\\Flash Disk\\Zavo\\old.upg", "old package");
        WriteBoardFile(L"\\Flash Disk\\Zavo\\same.txt", "old same");
        const std::string big = Pattern(30000, 9);
        z.Add(L"same.txt", "new same", 8);
        z.Add(L"sub\\");
        z.Add(L"sub\\deep\\b.ker", big.data(), DWORD(big.size()));
        z.Close();
        bigData = big;
    }
    // The archive fed in pieces of 1000 bytes; the last result.
    unsigned long Feed(TStagedUnzip& u, const std::string& zip) {
        bool more = false, done = false;
        for (size_t at = 0; at < zip.size(); at += 1000) {
            unsigned long r = u.Unpack(zip.data() + at, DWORD(std::min<size_t>(1000, zip.size() - at)), more, done);
            while (r == 0 && more) r = u.Unpack(nullptr, 0, more, done);
            if (r != 0) return r;
        }
        return 0;
    }
    void ExpectTargetUntouched() {
        EXPECT_EQ("old package", BoardFile(L"\\Flash Disk\\Zavo\\old.upg"));
        EXPECT_EQ("old same", BoardFile(L"\\Flash Disk\\Zavo\\same.txt"));
        EXPECT_FALSE(Path::DirExists(L"\\Flash Disk\\Zavo\\sub"));
        EXPECT_FALSE(Path::DirExists(kStaging));
    }
    MemZip z;
    std::string bigData;
};

TEST_F(StagedUnzip, AWholeArchiveReachesTheTargetOnlyAtTheCommit) {
    TStagedUnzip u(kTarget);
    ASSERT_TRUE(u.BeginStaging());
    ASSERT_EQ(0u, Feed(u, z.out));
    EXPECT_TRUE(u.Complete());
    EXPECT_EQ(2, u.StagedFiles());
    // Staged beside the target, nothing in the target yet.
    EXPECT_EQ("new same", BoardFile(kStaging + L"\\same.txt"));
    EXPECT_EQ("old same", BoardFile(L"\\Flash Disk\\Zavo\\same.txt"));
    ASSERT_TRUE(u.Commit());
    EXPECT_EQ("new same", BoardFile(L"\\Flash Disk\\Zavo\\same.txt"));
    EXPECT_EQ(bigData, BoardFile(L"\\Flash Disk\\Zavo\\sub\\deep\\b.ker"));
    EXPECT_EQ("old package", BoardFile(L"\\Flash Disk\\Zavo\\old.upg"));
    EXPECT_FALSE(Path::DirExists(kStaging));
    EXPECT_FALSE(u.Commit());  // once
}

TEST_F(StagedUnzip, CutDamagedOrRefusedArchivesLeaveNothing) {
    std::string damaged = z.out;
    // A byte of the big entry's deflated data, or its CRC in the descriptor.
    const size_t desc = damaged.rfind(std::string("PK\x07\x08", 4));
    ASSERT_NE(std::string::npos, desc);
    damaged[desc + 4] ^= 0x55;
    struct Case {
        const char* what;
        std::string zip;
        bool fails;  // the unpacker answers an error (a cut is seen only at the end)
    } cases[] = {
        {"cut", z.out.substr(0, z.out.size() / 2), false},
        {"cut before the central directory", z.out.substr(0, z.out.find(std::string("PK\x01\x02", 4))), false},
        {"bad CRC", damaged, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            TStagedUnzip u(kTarget);
            ASSERT_TRUE(u.BeginStaging());
            EXPECT_EQ(c.fails, Feed(u, c.zip) != 0);
            EXPECT_FALSE(u.Complete());
            EXPECT_FALSE(u.Commit());
        }
        ExpectTargetUntouched();
    }
}

// Mapping every entry below a folder, as an upgrade maps its archive's top folder.
class Mapped : public TStagedUnzip {
public:
    Mapped() : TStagedUnzip(kTarget) { SetUnzipBaseDir(L"\\"); }
    CString lastTarget;

protected:
    bool User_CreateFile(const CString& path, DWORD attributes) override {
        lastTarget = kTarget + path;  // "\" + name: the name straight below the target
        return StageFile(lastTarget, attributes);
    }
};

TEST_F(StagedUnzip, PathsOutsideTheTargetOrNotPlainAreRefused) {
    for (const wchar_t* name : {L"ok.txt", L".\\x.txt", L"a\\.\\x.txt", L"a\\\\x.txt", L"c:x.txt"}) {
        SCOPED_TRACE(CString(name).ToAnsi());
        MemZip a;
        a.Add(name, "data", 4);
        a.Close();
        Mapped u;
        ASSERT_TRUE(u.BeginStaging());
        const bool plain = CString(name) == L"ok.txt";
        EXPECT_EQ(plain, Feed(u, a.out) == 0);
        EXPECT_EQ(plain, u.Complete());
        u.Discard();
    }
    // The path of the target itself, a sibling that starts alike, a climb, and other folders.
    struct Probe : TStagedUnzip {
        Probe() : TStagedUnzip(kTarget) {}
        using TStagedUnzip::StageFile;
    };
    for (const wchar_t* target : {L"\\Flash Disk\\Zavo", L"\\Flash Disk\\Zavo2\\x", L"\\Flash Disk\\Zavo\\..\\x",
                                  L"\\Flash Disk\\x", L"\\Windows\\x"}) {
        SCOPED_TRACE(CString(target).ToAnsi());
        Probe s;
        ASSERT_TRUE(s.BeginStaging());
        EXPECT_FALSE(s.StageFile(target, 0));
        EXPECT_FALSE(s.Complete());
    }
    ExpectTargetUntouched();
    EXPECT_FALSE(Path::FileExists(L"\\Windows\\x"));
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\x"));

    struct PathCase {
        const wchar_t* path;
        bool plain;
    } paths[] = {{L"a", true},     {L"a\\b.txt", true}, {L"", false},      {L"\\a", false}, {L"a\\", false},
                 {L"a\\\\b", false}, {L".", false},       {L"a\\..\\b", false}, {L"..", false},  {L"C:a", false},
                 {L"a/b", false}, {L"a\tb", false}};
    for (const PathCase& p : paths)
        EXPECT_EQ(p.plain, TStagedUnzip::IsPlainRelativePath(p.path)) << CString(p.path).ToAnsi();
}

TEST_F(StagedUnzip, AStagingFolderLeftByAPowerCutGoesAtTheNextStart) {
    ASSERT_TRUE(CreateDirectory(kStaging, nullptr));
    ASSERT_TRUE(CreateDirectory(kStaging + L"\\sub", nullptr));
    WriteBoardFile(L"\\Flash Disk\\Zavo.staging\\sub\\half.upg", "half");
    TStagedUnzip u(kTarget);
    ASSERT_TRUE(u.BeginStaging());
    EXPECT_FALSE(Path::FileExists(kStaging + L"\\sub\\half.upg"));
    ASSERT_EQ(0u, Feed(u, z.out));
    ASSERT_TRUE(u.Commit());
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\Zavo\\sub\\half.upg"));
    // A missing target folder is made.
    MemZip one;
    one.Add(L"x.txt", "x", 1);
    one.Close();
    TStagedUnzip fresh(L"\\Flash Disk\\New\\");
    ASSERT_TRUE(fresh.BeginStaging());
    ASSERT_EQ(0u, Feed(fresh, one.out));
    ASSERT_TRUE(fresh.Commit());
    EXPECT_EQ("x", BoardFile(L"\\Flash Disk\\New\\x.txt"));
}

}  // namespace
