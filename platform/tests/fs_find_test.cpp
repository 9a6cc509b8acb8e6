/*
 * Checks the file search and attribute calls on the board tree kept under the host root. It covers
 * the pattern matcher on its own, sorted listings through FindFirstFile and FindNextFile, the
 * root's listing, stored attribute bits and file times. Touch makes files through CFile, and List
 * runs one search and gathers names and attributes; most tests use them before checking results.
 * Each failing call is followed at once by GetLastError, so the order of calls inside a check
 * matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/text/errors.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/root.h"

namespace {

// Makes the file through CFile with modeCreate and writes the given text; the default empty text
// writes no bytes.
void Touch(const wchar_t* path, const char* text = "") {
    CFile f(path, CFile::modeCreate | CFile::modeWrite);
    f.Write(text, static_cast<UINT>(strlen(text)));
}

// Runs one search to its end and returns the names in the order found, adding each entry's
// attributes to attrs when given. A pattern with no match returns an empty vector at once, with no
// error check; otherwise the last FindNextFile must fail with ERROR_NO_MORE_FILES and FindClose
// must succeed.
std::vector<std::wstring> List(const wchar_t* pattern, std::vector<DWORD>* attrs = nullptr) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATA fd;
    HANDLE h = FindFirstFile(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        out.push_back(fd.cFileName);
        if (attrs) attrs->push_back(fd.dwFileAttributes);
    } while (FindNextFile(h, &fd));
    EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_TRUE(FindClose(h));
    return out;
}

// Each row pairs a pattern and a name with the expected result. Matching ignores case, and the
// whole name must be used up, so *.log rejects data.log.bak and *a*b rejects xaxxbc while taking
// xaxxb (star on x, a, star on xx, b). A ? takes exactly one character, and a trailing .* also
// accepts names with no dot, as README and abc show.
TEST(FileSearch, PatternTable) {
    const struct {
        const wchar_t* pattern;
        const wchar_t* name;
        bool match;
    } rows[] = {
        {L"*.*", L"README", true},     {L"*.*", L"data.log", true},     {L"*", L"README", true},
        {L"*.log", L"DATA.LOG", true}, {L"*.log", L"data.log.bak", false}, {L"*.LOG", L"data.log", true},
        {L"*_CE6.upg", L"zavo_ce6.UPG", true}, {L"*_CE6.upg", L"zavo.upg", false},
        {L"?.bas", L"a.bas", true},    {L"?.bas", L"ab.bas", false},     {L"a*.*", L"abc", true},
        {L"a*.*", L"bc", false},       {L"*.kdmp", L"Zavo.kdmp", true},  {L"data.log", L"DATA.log", true},
        {L"*a*b", L"xaxxb", true},     {L"*a*b", L"xaxxbc", false},
    };
    // The pattern and name are streamed with each failure because every row runs through the same
    // check.
    for (const auto& r : rows)
        EXPECT_EQ(r.match, MatchFilePattern(r.pattern, r.name))
            << testing::PrintToString(std::wstring(r.pattern)) << " " << testing::PrintToString(std::wstring(r.name));
}

// The listing is sorted without regard to case (alpha.TXT before Beta.txt, README before Sub),
// includes the folder Sub, and leaves out the . and .. entries.
TEST(FileSearch, ListsSortedWithoutDotEntries) {
    Touch(L"\\Flash Disk\\README");
    Touch(L"\\Flash Disk\\data.log", "12345");
    Touch(L"\\Flash Disk\\Beta.txt");
    Touch(L"\\Flash Disk\\alpha.TXT");
    ASSERT_TRUE(CreateDirectory(L"\\Flash Disk\\Sub", nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"alpha.TXT", L"Beta.txt", L"data.log", L"README", L"Sub"}),
              List(L"\\Flash Disk\\*.*"));
    // Forward slashes, a lower-case folder name and an upper-case pattern still find data.log
    // under its stored spelling, and a name with no wildcard finds just the file it names.
    EXPECT_EQ((std::vector<std::wstring>{L"data.log"}), List(L"/flash disk/*.LOG"));
    EXPECT_EQ((std::vector<std::wstring>{L"data.log"}), List(L"\\Flash Disk\\DATA.LOG"));

    // The find data carries size and times: data.log holds the five bytes 12345, so the low size
    // word is 5 and the high word 0, and the last-write time must be filled in.
    WIN32_FIND_DATA fd;
    HANDLE h = FindFirstFile(L"\\Flash Disk\\data.log", &fd);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(5u, fd.nFileSizeLow);
    EXPECT_EQ(0u, fd.nFileSizeHigh);
    EXPECT_NE(0u, fd.ftLastWriteTime.dwHighDateTime);
    FindClose(h);

    // A pattern with no match in an existing folder fails with ERROR_FILE_NOT_FOUND, while a
    // missing folder gives ERROR_PATH_NOT_FOUND.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFile(L"\\Flash Disk\\*.bas", &fd));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFile(L"\\No Such\\*.*", &fd));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_FALSE(FindClose(h));  // closed already
}

// The root lists only these three folders, so the station's state folder never shows. A card
// folder carries FILE_ATTRIBUTE_STORAGE_CARD both in the listing and from GetFileAttributes, while
// Flash Disk and the root itself are plain folders.
TEST(FileSearch, RootHidesTheStationStateAndMarksCards) {
    ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr));
    std::vector<DWORD> attrs;
    const auto names = List(L"\\*", &attrs);
    ASSERT_EQ((std::vector<std::wstring>{L"Flash Disk", L"SD Card", L"Windows"}), names);
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, attrs[0]);
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_STORAGE_CARD, attrs[1]);
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_STORAGE_CARD, GetFileAttributes(L"\\sd card"));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributes(L"\\"));
    // A card is present while its folder exists.
    ASSERT_TRUE(RemoveDirectory(L"\\SD Card"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(L"\\SD Card"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

// A new file reads back as FILE_ATTRIBUTE_NORMAL, and a name starting with a dot reads as hidden
// until other bits are set on it.
TEST(FileAttributes, StoredBitsReadOnlyAndDotNames) {
    Touch(L"\\Flash Disk\\a.txt");
    Touch(L"\\Flash Disk\\.hidden");
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributes(L"\\Flash Disk\\a.txt"));
    EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN, GetFileAttributes(L"\\Flash Disk\\.hidden"));

    const DWORD rows[] = {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_ARCHIVE,
                          FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY};
    // Each row is set through an upper-case spelling and read back through the lower-case one,
    // both from GetFileAttributes and from a one-entry listing. The last row leaves the file
    // read-only for the host check that follows.
    for (DWORD a : rows) {
        ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\A.TXT", a));
        EXPECT_EQ(a, GetFileAttributes(L"\\Flash Disk\\a.txt"));
        std::vector<DWORD> listed;
        List(L"\\Flash Disk\\a.txt", &listed);
        ASSERT_EQ(1u, listed.size());
        EXPECT_EQ(a, listed[0]);
    }
    struct stat st{};
    ASSERT_EQ(0, ::stat((StationRoot() + "/Flash Disk/a.txt").c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & S_IWUSR);  // read-only is the owner's write bit
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\a.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributes(L"\\Flash Disk\\a.txt"));
    // Cleared bits on a dot-name un-hide it.
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\.hidden", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributes(L"\\Flash Disk\\.hidden"));

    // A missing file in an existing folder and a path through a missing folder give different
    // errors.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(L"\\Flash Disk\\missing"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(L"\\Missing\\x"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

// Write and access times are set while the creation time is passed as null. The last-write value
// must come back word for word, and FileTimeToUnix must return the same seconds and nanoseconds.
TEST(FileTimes, RoundTripAndCreationKeptByRename) {
    Touch(L"\\Flash Disk\\t.txt");
    // 2021-06-01 12:00:00.1234567 UTC.
    const FILETIME set = FileTimeFromUnix(1622548800, 123456700);
    ASSERT_TRUE(SetFileTimes(L"\\Flash Disk\\t.txt", nullptr, &set, &set));
    FILETIME c{}, a{}, w{};
    ASSERT_TRUE(GetFileTimes(L"\\Flash Disk\\t.txt", &c, &a, &w));
    EXPECT_EQ(set.dwLowDateTime, w.dwLowDateTime);
    EXPECT_EQ(set.dwHighDateTime, w.dwHighDateTime);
    EXPECT_EQ(set.dwLowDateTime, a.dwLowDateTime);
    int64_t s = 0, ns = 0;
    ASSERT_TRUE(FileTimeToUnix(w, s, ns));
    EXPECT_EQ(1622548800, s);
    EXPECT_EQ(123456700, ns);

    // Renaming a folder keeps its creation time; both words are compared before and after the
    // MoveFile.
    ASSERT_TRUE(CreateDirectory(L"\\Windows\\DumpFiles", nullptr));
    ASSERT_TRUE(CreateDirectory(L"\\Windows\\DumpFiles\\Zavo 1", nullptr));
    FILETIME before{}, after{};
    ASSERT_TRUE(GetFileTimes(L"\\Windows\\DumpFiles\\Zavo 1", &before, nullptr, nullptr));
    ASSERT_TRUE(MoveFile(L"\\Windows\\DumpFiles\\Zavo 1", L"\\Windows\\DumpFiles\\Zavo 1 reported"));
    ASSERT_TRUE(GetFileTimes(L"\\Windows\\DumpFiles\\Zavo 1 reported", &after, nullptr, nullptr));
    EXPECT_EQ(before.dwLowDateTime, after.dwLowDateTime);
    EXPECT_EQ(before.dwHighDateTime, after.dwHighDateTime);

    // GetFileAttributesEx and an open CFile must report the same last-write time that SetFileTimes
    // stored.
    WIN32_FILE_ATTRIBUTE_DATA info{};
    ASSERT_TRUE(GetFileAttributesEx(L"\\Flash Disk\\t.txt", GetFileExInfoStandard, &info));
    EXPECT_EQ(set.dwLowDateTime, info.ftLastWriteTime.dwLowDateTime);
    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, info.dwFileAttributes);

    CFile f(L"\\Flash Disk\\t.txt", CFile::modeRead);
    FILETIME fw{};
    ASSERT_TRUE(f.GetFileTime(nullptr, nullptr, &fw));
    EXPECT_EQ(set.dwLowDateTime, fw.dwLowDateTime);
}

}  // namespace
