// Zip archives: the streaming writer, the streaming reader, and the reader that makes real folders
// and files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/tests/zip_helpers.h"
#include "base/transfer/yzip.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"

namespace {

using namespace ziptest;

// Reads the host file behind a board path into a string. The markers "<unmapped>" and "<missing>"
// make a failed lookup show up as a mismatch rather than as an empty string that could equal an
// empty entry.
std::string HostFile(const wchar_t* board) {
    std::string host;
    if (!MapBoardPath(board, host)) return "<unmapped>";
    std::ifstream f(host, std::ios::binary);
    if (!f) return "<missing>";
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Creates or truncates the board file and writes all the data in one call.
void WriteBoardFile(const wchar_t* board, const std::string& data) {
    CFile f(board, CFile::modeCreate | CFile::modeWrite);
    f.Write(data.data(), UINT(data.size()));
    f.Close();
}

// ---- the writer ----

TEST(ZipWriter, NamesMethodsAndFolderEntries) {
    MemZip z;
    const std::string csv = Pattern(5000, 1), packed = Pattern(300, 2);
    // Backslashes in entry names come out as forward slashes, and a folder added by name alone
    // gets a trailing "/", as the checks below show.
    ASSERT_EQ(z.Add(L"logs\\day1.csv", csv.data(), DWORD(csv.size())), 0u);
    ASSERT_EQ(z.Add(L"backup.ZIP", packed.data(), DWORD(packed.size())), 0u);
    ASSERT_EQ(z.Add(L"data"), 0u);
    ASSERT_EQ(z.Add(L"empty.txt", "", 0), 0u);
    ASSERT_EQ(z.Close(), 0u);
    const auto list = Central(z.out);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "logs/day1.csv");
    EXPECT_EQ(list[0].method, 8);
    EXPECT_EQ(list[0].uncompressed, csv.size());
    EXPECT_LT(list[0].compressed, csv.size());
    EXPECT_EQ(list[1].name, "backup.ZIP");
    EXPECT_EQ(list[1].method, 0);
    EXPECT_EQ(list[1].compressed, packed.size());
    EXPECT_EQ(list[2].name, "data/");
    EXPECT_EQ(list[2].method, 0);
    EXPECT_EQ(list[2].compressed, 0u);
    EXPECT_EQ(list[2].uncompressed, 0u);
    EXPECT_EQ(list[2].attributes, 0x41C00010u);
    EXPECT_EQ(list[0].attributes, 0x80000000u);
    // Every entry, stored or deflated, sets flag 8, which moves its sizes to a trailing data
    // descriptor, and carries a 9-byte "UT" extra field in the central directory.
    for (const auto& e : list) {
        EXPECT_EQ(e.flags, 8);
        ASSERT_EQ(e.extra.size(), 9u);
        EXPECT_EQ(e.extra.substr(0, 5), std::string("UT\x05\x00\x07", 5));
        // The local header and its 17-byte time stamp.
        EXPECT_EQ(Le32(z.out, e.offset), 0x04034B50u);
        // Offset 28 of a local header is the extra-field length, so the local copy of the time
        // field is 17 bytes against 9 in the central directory.
        EXPECT_EQ(Le16(z.out, e.offset + 28), 17);
    }
    // The stored entry carries its size in the local header; the deflated one does not.
    EXPECT_EQ(Le32(z.out, list[1].offset + 18), packed.size());
    // At offset 18 the deflated entry leaves its compressed size zero, yet the uncompressed size
    // at offset 22 is still filled in.
    EXPECT_EQ(Le32(z.out, list[0].offset + 18), 0u);
    EXPECT_EQ(Le32(z.out, list[0].offset + 22), csv.size());

    MemUnzip u;
    bool done = false;
    // The reader gets every file back. The folder entry yields no file, and names gain a leading
    // backslash and use backslash separators.
    ASSERT_EQ(Feed(u, z.out, 0, done), 0u);
    EXPECT_TRUE(done);
    EXPECT_EQ(u.files["\\logs\\day1.csv"], csv);
    EXPECT_EQ(u.files["\\backup.ZIP"], packed);
    EXPECT_EQ(u.files["\\empty.txt"], "");
}

TEST(ZipWriter, StreamsOfUndeclaredSize) {
    struct Case {
        const wchar_t* name;
        unsigned long result;
        size_t entries;
    } cases[] = {{L"x.zip", TZip::ZR_SIZE, 0}, {L"x.TGZ", TZip::ZR_SIZE, 0}, {L"x.txt", 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.name).ToAnsi());
        MemZip z;
        z.stream = "0123456789";
        EXPECT_EQ(z.Add(c.name, static_cast<CFile*>(nullptr)), c.result);
        EXPECT_EQ(z.Close(), 0u);
        const auto list = Central(z.out);
        ASSERT_EQ(list.size(), c.entries);
        if (c.entries) {
            EXPECT_EQ(list[0].uncompressed, 10u);
        }
    }
    // An empty stream stored is an empty entry.
    MemZip z;
    EXPECT_EQ(z.Add(L"nothing.zip", static_cast<CFile*>(nullptr)), 0u);
}

TEST(ZipWriter, ClosedArchivesBadArgumentsAndTheEmptyArchive) {
    MemZip z;
    EXPECT_EQ(z.Close(), 0u);
    // Closing with no entries writes only the end record: its four-byte signature and 18 zero
    // bytes, 22 bytes in all.
    EXPECT_EQ(z.out, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    const size_t written = z.out.size();
    // After Close, the archive refuses new entries with ZR_ENDED, and a second Close succeeds
    // without writing a byte.
    EXPECT_EQ(z.Add(L"a.txt", "x", 1), TZip::ZR_ENDED);
    EXPECT_EQ(z.Close(), 0u);
    EXPECT_EQ(z.out.size(), written);

    MemZip y;
    EXPECT_EQ(y.Add(L"", "x", 1), TZip::ZR_ARGS);
    EXPECT_EQ(y.Add(L"a", "x", 1, 5), TZip::ZR_ARGS);
    // Names are limited to 259 characters: 260 fails and 259 passes.
    EXPECT_EQ(y.Add(CString(L'n', 260), "x", 1), TZip::ZR_ARGS);
    EXPECT_EQ(y.Add(CString(L'n', 259), "x", 1), 0u);
    EXPECT_EQ(y.Add(CString(L'n', 259)), TZip::ZR_ARGS);  // with its "/" the folder is too long
    // A source path that does not exist gives ZR_NOFILE, and a failing output gives ZR_WRITE.
    EXPECT_EQ(y.Add(L"missing.txt", L"\\Flash Disk\\missing.txt"), TZip::ZR_NOFILE);
    y.failWrites = true;
    EXPECT_EQ(y.Add(L"b.txt", "x", 1), TZip::ZR_WRITE);
}

TEST(ZipWriter, DosTimeStamp) {
    SYSTEMTIME st{};
    st.wYear = 2024;
    st.wMonth = 3;
    st.wDay = 17;
    st.wHour = 10;
    st.wMinute = 20;
    st.wSecond = 31;
    // DOS time keeps seconds in two-second steps and counts years from 1980. So 31 seconds gives
    // 15, and the date word packs day 17, month 3 and 2024 - 1980 = 44.
    const DWORD dos = TZip::DosDateTime(st);
    EXPECT_EQ(dos & 31, 15u);
    EXPECT_EQ((dos >> 5) & 63, 20u);
    EXPECT_EQ((dos >> 11) & 31, 10u);
    EXPECT_EQ(dos >> 16, 17u | 3u << 5 | 44u << 9);
}

TEST(ZipWriter, FilesByPathCarryTheirAttributesAndTimes) {
    WriteBoardFile(L"\\Flash Disk\\ro.txt", "read only");
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\ro.txt", FILE_ATTRIBUTE_READONLY));
    FILETIME when = FileTimeFromUnix(1700000000, 0);
    ASSERT_TRUE(SetFileTimes(L"\\Flash Disk\\ro.txt", nullptr, &when, &when));
    MemZip z;
    ASSERT_EQ(z.Add(L"ro.txt", L"\\Flash Disk\\ro.txt"), 0u);
    CFile open(L"\\Flash Disk\\ro.txt", CFile::modeRead);
    open.Seek(3, CFile::begin);  // a seekable handle is rewound
    // "read only" is 9 bytes, so a full 9-byte entry shows the handle was read from its start
    // despite the seek to 3.
    ASSERT_EQ(z.AddSized(L"again.txt", &open, 9), 0u);
    ASSERT_EQ(z.Close(), 0u);
    const auto list = Central(z.out);
    ASSERT_EQ(list.size(), 2u);
    for (const auto& e : list) {
        // Both the entry added by path and the one added by open handle carry the same high
        // attribute word, the read-only bit, and the file's modification time as the first time
        // value in the extra field.
        EXPECT_EQ(e.attributes & 0xFFFF0000u, 0x81000000u);
        EXPECT_EQ(e.attributes & FILE_ATTRIBUTE_READONLY, 1u);
        EXPECT_EQ(Le32(e.extra, 5), 1700000000u);
        EXPECT_EQ(e.uncompressed, 9u);
    }
}

// ---- the reader ----

std::string SampleArchive() {
    // Holds a folder, a name with a forward slash, a name with a backslash and an empty file, so
    // three of the four entries are files. Return values go unchecked here because the writer
    // tests cover them.
    MemZip z;
    const std::string a = Pattern(40000, 3), b = Pattern(100, 4);
    z.Add(L"sub");
    z.Add(L"sub/a.txt", a.data(), DWORD(a.size()));
    z.Add(L"sub\\b.gz", b.data(), DWORD(b.size()));
    z.Add(L"c.txt", "", 0);
    z.Close();
    return z.out;
}

TEST(ZipReader, PiecesOfAnySizeUnpackAlike) {
    const std::string zip = SampleArchive();
    MemUnzip whole;
    bool done = false;
    ASSERT_EQ(Feed(whole, zip, 0, done), 0u);
    EXPECT_TRUE(done);
    ASSERT_EQ(whole.files.size(), 3u);
    EXPECT_EQ(whole.files["\\sub\\a.txt"], Pattern(40000, 3));
    // Piece sizes from one byte upward must give the same events and files, with each of the three
    // files closed exactly once.
    for (size_t piece : {size_t(1), size_t(7), size_t(1000), size_t(17000)}) {
        SCOPED_TRACE(piece);
        MemUnzip u;
        ASSERT_EQ(Feed(u, zip, piece, done), 0u);
        EXPECT_TRUE(done);
        EXPECT_EQ(u.events, whole.events);
        EXPECT_EQ(u.files, whole.files);
        EXPECT_EQ(u.closes, 3);
    }
}

TEST(ZipReader, FoldersBelowTheBaseFolder) {
    MemZip z;
    z.Add(L"a\\b\\");
    z.Close();
    MemUnzip u;
    EXPECT_EQ(u.SetUnzipBaseDir(L"\\Upgrade"), 0u);
    bool done = false;
    ASSERT_EQ(Feed(u, z.out, 0, done), 0u);
    // A nested folder entry makes each folder level in turn, parent first, under the base folder.
    EXPECT_EQ(u.events, (std::vector<std::string>{"dir \\Upgrade\\a", "dir \\Upgrade\\a\\b"}));
}

TEST(ZipReader, NamesLeavingTheBaseFolderAreRefused) {
    // The last one is too long: the joined path is limited to 259 characters.
    for (const CString& name : {CString(L"..\\x"), CString(L"\\x"), CString(L"C:\\x"), CString(L"a/../../x"),
                                CString(L"a\\..\\x\\"), CString(L'n', 251)}) {
        SCOPED_TRACE(name.ToAnsi().substr(0, 20));
        MemZip z;
        z.Add(name, "evil", 4);
        z.Close();
        MemUnzip u;
        // With the 9-character base "\Upgrade\", the 251-character name joins to 260 characters,
        // one past the limit.
        u.SetUnzipBaseDir(L"\\Upgrade\\");
        bool done = false;
        // A refused name stops the work before any event, and done stays false.
        EXPECT_EQ(Feed(u, z.out, 0, done), TUnzip::UZ_REFUSED);
        EXPECT_TRUE(u.events.empty());
        EXPECT_FALSE(done);
    }
}

TEST(ZipReader, CrcSignaturesAndTheEnd) {
    const std::string data = Pattern(3000, 5);
    MemZip z;
    z.Add(L"f.txt", data.data(), DWORD(data.size()));
    z.Close();
    // A wrong CRC in the data descriptor: the file is written in full and closed.
    std::string bad = z.out;
    const size_t desc = bad.find(std::string("PK\x07\x08", 4));
    ASSERT_NE(desc, std::string::npos);
    // Flips a byte of the CRC stored right after the descriptor signature. The data itself is
    // untouched, so the whole file is still written and closed before UZ_CRC is reported.
    bad[desc + 4] ^= 0x55;
    MemUnzip u;
    bool done = false;
    EXPECT_EQ(Feed(u, bad, 0, done), TUnzip::UZ_CRC);
    EXPECT_EQ(u.files["\\f.txt"], data);
    EXPECT_EQ(u.closes, 1);

    // Another signature.
    MemUnzip v;
    std::string other = z.out;
    // Changing the fourth byte of the first signature makes it unknown, and the reader stops
    // before creating anything.
    other[3] = 9;
    EXPECT_EQ(Feed(v, other, 0, done), TUnzip::UZ_SIGNATURE);
    EXPECT_TRUE(v.events.empty());

    // The first central header ends the work; later calls do nothing.
    MemUnzip w;
    // Bytes after the central directory are never parsed. A later call holding a new local header
    // still returns 0 with more false and adds no file.
    ASSERT_EQ(Feed(w, z.out + "garbage after the archive", 0, done), 0u);
    EXPECT_TRUE(done);
    bool more = true;
    EXPECT_EQ(w.UnzipBytes("PK\x03\x04 more", 9, more, done), 0u);
    EXPECT_TRUE(done);
    EXPECT_FALSE(more);
    EXPECT_EQ(w.files.size(), 1u);
}

TEST(ZipReader, InputThatCannotGoOnEndsInAnError) {
    const std::string zip = SampleArchive();
    // Cut inside a header, inside deflated data, inside stored data: the piece is taken, and going
    // on without new input is an error, never a request for more without end.
    MemZip s;
    s.Add(L"s.zip", "stored data here", 16);
    s.Close();
    for (const std::string& cut : {zip.substr(0, 20), zip.substr(0, 5000), s.out.substr(0, 60)}) {
        SCOPED_TRACE(cut.size());
        MemUnzip u;
        bool more = true, done = false;
        ASSERT_EQ(u.UnzipBytes(cut.data(), DWORD(cut.size()), more, done), 0u);
        EXPECT_FALSE(more);
        EXPECT_FALSE(done);
        // The call with no bytes ends the input, and the reader reports UZ_SIGNATURE instead of
        // asking for more.
        EXPECT_EQ(u.UnzipBytes(nullptr, 0, more, done), TUnzip::UZ_SIGNATURE);
        EXPECT_FALSE(more);
    }
    // A local header larger than the work buffer.
    std::string big("PK\x03\x04", 4);
    big += std::string(22, '\0');
    // At offset 26 the name length and extra length both read 0xFFFF, asking for 65535 + 65535 =
    // 131070 header bytes past the fixed 30. The reader refuses this at once instead of waiting
    // for them.
    big += std::string("\xFF\xFF\xFF\xFF", 4);
    big += std::string(20000, 'n');
    MemUnzip u;
    bool more = false, done = false;
    EXPECT_EQ(u.UnzipBytes(big.data(), DWORD(big.size()), more, done), TUnzip::UZ_SIGNATURE);
    EXPECT_FALSE(more);
    EXPECT_TRUE(u.events.empty());
}

// ---- real files ----

class YUnzipFiles : public ::testing::Test {
protected:
    // Each test starts with an empty base folder and a file outside it holding "precious", which
    // the link test checks is never overwritten.
    void SetUp() override {
        ASSERT_TRUE(CreateDirectory(L"\\Upgrade", nullptr));
        ASSERT_TRUE(CreateDirectory(L"\\Flash Disk\\keep", nullptr));
        WriteBoardFile(L"\\Flash Disk\\keep\\target.txt", "precious");
    }
    unsigned long Unpack(const std::string& zip) {
        YUNZIP u;
        EXPECT_EQ(u.SetUnzipBaseDir(L"\\Upgrade"), 0u);
        bool done = false;
        // Feeding in pieces of 333 bytes makes the file writer see headers and data split across
        // calls.
        return Feed(u, zip, 333, done);
    }
};

TEST_F(YUnzipFiles, UnpacksAndReplaces) {
    // A 5000-byte file already at c.txt must end up empty, so an existing file is replaced rather
    // than written over in place.
    WriteBoardFile(L"\\Upgrade\\c.txt", std::string(5000, 'o'));
    ASSERT_EQ(Unpack(SampleArchive()), 0u);
    EXPECT_EQ(HostFile(L"\\Upgrade\\sub\\a.txt"), Pattern(40000, 3));
    EXPECT_EQ(HostFile(L"\\Upgrade\\sub\\b.gz"), Pattern(100, 4));
    EXPECT_EQ(HostFile(L"\\Upgrade\\c.txt"), "");
}

TEST_F(YUnzipFiles, SymbolicLinksBelowTheBaseFolderAreNotFollowed) {
    std::string upgrade, keep;
    ASSERT_TRUE(MapBoardPath(L"\\Upgrade", upgrade));
    ASSERT_TRUE(MapBoardPath(L"\\Flash Disk\\keep", keep));
    // One link points a folder below the base at the outside folder, and the other points a file
    // below the base at the outside file. An entry through either link must be refused, leaving
    // the target's text unchanged.
    ASSERT_EQ(::symlink(keep.c_str(), (upgrade + "/dir").c_str()), 0);
    ASSERT_EQ(::symlink((keep + "/target.txt").c_str(), (upgrade + "/file.txt").c_str()), 0);
    for (const wchar_t* name : {L"dir/target.txt", L"file.txt"}) {
        SCOPED_TRACE(CString(name).ToAnsi());
        MemZip z;
        z.Add(name, "overwritten", 11);
        z.Close();
        EXPECT_EQ(Unpack(z.out), TUnzip::UZ_REFUSED);
        EXPECT_EQ(HostFile(L"\\Flash Disk\\keep\\target.txt"), "precious");
    }
}

}  // namespace
