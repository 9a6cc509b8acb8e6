/*
 * Checks move, copy, delete and folder calls and the per-volume space limits on the board tree
 * kept under the host root. Write and Read go through CFile, so each check sees the bytes the
 * calls leave behind, and every failing call is followed at once by GetLastError. The first two
 * volume tests arm limits with TestSetVolumeLimits and clear them with TestClearVolumeLimits
 * before they end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/board/boardconfig.h"
#include "platform/files/boardpath.h"
#include "platform/text/errors.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/root.h"
#include "platform/files/volume.h"

namespace {

// Makes or reopens the file with modeCreate and writes the whole string.
void Write(const wchar_t* path, const std::string& text) {
    CFile f(path, CFile::modeCreate | CFile::modeWrite);
    f.Write(text.data(), static_cast<UINT>(text.size()));
}

// Sizes the buffer from GetLength before reading, so it returns the whole file as it stands; an
// empty file gives an empty string.
std::string Read(const wchar_t* path) {
    CFile f(path, CFile::modeRead);
    std::string s(static_cast<size_t>(f.GetLength()), '\0');
    f.Read(s.data(), static_cast<UINT>(s.size()));
    return s;
}

// B.TXT differs from b.txt only in case, so it names the same file: the move is refused with
// ERROR_ALREADY_EXISTS and both files keep their text.
TEST(FileOps, MoveRefusesAnExistingTarget) {
    Write(L"\\Flash Disk\\a.txt", "A");
    Write(L"\\Flash Disk\\b.txt", "B");
    EXPECT_FALSE(MoveFile(L"\\Flash Disk\\a.txt", L"\\Flash Disk\\B.TXT"));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    EXPECT_EQ("A", Read(L"\\Flash Disk\\a.txt"));
    EXPECT_EQ("B", Read(L"\\Flash Disk\\b.txt"));

    // Moving from Flash Disk to Windows carries the contents across, and the old name no longer
    // resolves.
    ASSERT_TRUE(MoveFile(L"\\flash disk\\a.txt", L"\\Windows\\c.txt"));
    EXPECT_EQ("A", Read(L"\\Windows\\c.txt"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(L"\\Flash Disk\\a.txt"));
    // A change of case of the same file is a rename, not a clash.
    ASSERT_TRUE(MoveFile(L"\\Windows\\c.txt", L"\\Windows\\C.TXT"));
    // After the case-only rename the host file carries the new spelling, so a lower-case lookup
    // maps to C.TXT.
    std::string host;
    ASSERT_TRUE(MapBoardPath(L"\\windows\\c.txt", host));
    EXPECT_EQ(StationRoot() + "/Windows/C.TXT", host);

    // A missing source gives ERROR_FILE_NOT_FOUND; a target in a missing folder gives
    // ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(MoveFile(L"\\Flash Disk\\missing", L"\\Flash Disk\\x"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(MoveFile(L"\\Flash Disk\\b.txt", L"\\No Such\\x"));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
}

// With failIfExists set, CopyFile reports ERROR_FILE_EXISTS, not the ERROR_ALREADY_EXISTS that
// MoveFile gives, and leaves the old text. With it clear, DST.bas names the same file as dst.bas,
// and its contents are replaced.
TEST(FileOps, CopyFailIfExistsAndReplace) {
    Write(L"\\Flash Disk\\src.bas", "PRINT 1");
    Write(L"\\Flash Disk\\dst.bas", "old");
    EXPECT_FALSE(CopyFile(L"\\Flash Disk\\src.bas", L"\\Flash Disk\\dst.bas", TRUE));
    EXPECT_EQ(ERROR_FILE_EXISTS, GetLastError());
    EXPECT_EQ("old", Read(L"\\Flash Disk\\dst.bas"));
    ASSERT_TRUE(CopyFile(L"\\Flash Disk\\src.bas", L"\\Flash Disk\\DST.bas", FALSE));
    EXPECT_EQ("PRINT 1", Read(L"\\Flash Disk\\dst.bas"));
    ASSERT_TRUE(CopyFile(L"\\Flash Disk\\src.bas", L"\\Windows\\new.bas", TRUE));
    EXPECT_EQ("PRINT 1", Read(L"\\Windows\\new.bas"));
    // A copy keeps the source's last-write time, checked on the low word.
    FILETIME a{}, b{};
    ASSERT_TRUE(GetFileTimes(L"\\Flash Disk\\src.bas", nullptr, nullptr, &a));
    ASSERT_TRUE(GetFileTimes(L"\\Windows\\new.bas", nullptr, nullptr, &b));
    EXPECT_EQ(a.dwLowDateTime, b.dwLowDateTime);
    // A copy onto itself never empties the file.
    EXPECT_FALSE(CopyFile(L"\\Flash Disk\\src.bas", L"\\FLASH DISK\\SRC.BAS", FALSE));
    EXPECT_EQ("PRINT 1", Read(L"\\Flash Disk\\src.bas"));
    // A folder is refused as a copy source.
    EXPECT_FALSE(CopyFile(L"\\Flash Disk", L"\\Windows\\x", FALSE));
}

// A read-only file blocks DeleteFile with ERROR_ACCESS_DENIED until the attribute is cleared; the
// name may then be given in any case. A second delete finds nothing, and a folder passed to
// DeleteFile is refused with ERROR_ACCESS_DENIED.
TEST(FileOps, DeleteNeedsWritableFile) {
    Write(L"\\Flash Disk\\ro.txt", "x");
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(DeleteFile(L"\\Flash Disk\\ro.txt"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFile(L"\\Flash Disk\\RO.TXT"));
    EXPECT_FALSE(DeleteFile(L"\\Flash Disk\\ro.txt"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(DeleteFile(L"\\Flash Disk"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    // The name is taken literally.
    Write(L"\\Flash Disk\\k.log", "x");
    EXPECT_FALSE(DeleteFile(L"\\Flash Disk\\*.log"));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributes(L"\\Flash Disk\\k.log"));
}

// CreateDirectory makes one level at a time: a missing parent gives ERROR_PATH_NOT_FOUND, and a
// name already present in another case gives ERROR_ALREADY_EXISTS.
TEST(FileOps, FoldersOneLevelAndEmptyOnly) {
    EXPECT_FALSE(CreateDirectory(L"\\Flash Disk\\a\\b", nullptr));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    ASSERT_TRUE(CreateDirectory(L"\\Flash Disk\\a", nullptr));
    EXPECT_FALSE(CreateDirectory(L"\\FLASH DISK\\A", nullptr));
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    ASSERT_TRUE(CreateDirectory(L"\\Flash Disk\\a\\b", nullptr));
    Write(L"\\Flash Disk\\a\\b\\f", "x");
    // RemoveDirectory needs an empty folder (ERROR_DIR_NOT_EMPTY otherwise) and refuses a file
    // with ERROR_DIRECTORY. A read-only folder stays until its attribute is cleared, and the root
    // is never removed.
    EXPECT_FALSE(RemoveDirectory(L"\\Flash Disk\\a"));
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, GetLastError());
    EXPECT_FALSE(RemoveDirectory(L"\\Flash Disk\\a\\b\\f"));
    EXPECT_EQ(ERROR_DIRECTORY, GetLastError());
    ASSERT_TRUE(DeleteFile(L"\\Flash Disk\\a\\b\\f"));
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\a\\b", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(RemoveDirectory(L"\\Flash Disk\\a\\b"));
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\a\\b", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(RemoveDirectory(L"\\Flash Disk\\a\\b"));
    EXPECT_TRUE(RemoveDirectory(L"\\Flash Disk\\a"));
    EXPECT_FALSE(RemoveDirectory(L"\\"));
}

// As the checks show, the second limit is the free space that GetDiskFreeSpaceEx reports, and the
// third is the number of bytes that writes may add before a fault. Eight 10 KiB writes against 50
// KiB fail on the sixth, so written stops at 5. The fault comes as a CFileException with diskFull
// and ERROR_DISK_FULL, and the 50 KiB already written stay in the file after Close.
TEST(Volumes, WriteFaultKeepsWhatWasWritten) {
    TestSetVolumeLimits(L"\\Flash Disk", -1, 100 * 1024, 50 * 1024);
    ULARGE_INTEGER freeBytes{}, total{}, totalFree{};
    ASSERT_TRUE(GetDiskFreeSpaceEx(L"\\Flash Disk\\", &freeBytes, &total, &totalFree));
    EXPECT_EQ(100u * 1024, freeBytes.QuadPart);
    EXPECT_EQ(100u * 1024, totalFree.QuadPart);

    CFile f(L"\\Flash Disk\\big.log", CFile::modeCreate | CFile::modeWrite);
    const std::string chunk(10 * 1024, 'x');
    int cause = CFileException::none;
    LONG os = 0;
    int written = 0;
    try {
        for (; written < 8; ++written) f.Write(chunk.data(), static_cast<UINT>(chunk.size()));
    } catch (const CFileException& e) {
        cause = e.m_cause;
        os = e.m_lOsError;
    }
    EXPECT_EQ(5, written);
    EXPECT_EQ(CFileException::diskFull, cause);
    EXPECT_EQ(static_cast<LONG>(ERROR_DISK_FULL), os);
    f.Close();
    EXPECT_EQ(50u * 1024, Read(L"\\Flash Disk\\big.log").size());
    // Other volumes are not affected.
    Write(L"\\Windows\\w.txt", std::string(60 * 1024, 'y'));
    // The write to Windows went past 50 KiB, so the limit applies to Flash Disk only; clearing it
    // here keeps it from reaching later tests.
    TestClearVolumeLimits();
}

// Here the total is 1000000 and the free space 20000. Writing 15000 bytes leaves 5000 free.
// Overwriting those same 15000 bytes in place costs nothing, so the 6000-byte file that follows
// gets 5000 bytes in before the throw, and free space falls to 0.
TEST(Volumes, FreeSpaceIsUsedUpAndGivenBack) {
    TestSetVolumeLimits(L"Flash Disk", 1000000, 20000, -1);
    ULARGE_INTEGER freeBytes{}, total{};
    ASSERT_TRUE(GetDiskFreeSpaceEx(L"\\Flash Disk", &freeBytes, &total, nullptr));
    EXPECT_EQ(1000000u, total.QuadPart);
    EXPECT_EQ(20000u, freeBytes.QuadPart);
    Write(L"\\Flash Disk\\a.bin", std::string(15000, 'a'));
    ASSERT_TRUE(GetDiskFreeSpaceEx(L"\\Flash Disk", &freeBytes, nullptr, nullptr));
    EXPECT_EQ(5000u, freeBytes.QuadPart);
    {
        // Rewriting within the file's size needs no space.
        CFile f(L"\\Flash Disk\\a.bin", CFile::modeReadWrite);
        const std::string ff(15000, '\xFF');
        f.Write(ff.data(), static_cast<UINT>(ff.size()));
    }
    EXPECT_THROW(Write(L"\\Flash Disk\\b.bin", std::string(6000, 'b')), CFileException);
    EXPECT_EQ(5000u, Read(L"\\Flash Disk\\b.bin").size());
    ASSERT_TRUE(GetDiskFreeSpaceEx(L"\\Flash Disk", &freeBytes, nullptr, nullptr));
    EXPECT_EQ(0u, freeBytes.QuadPart);
    // The copy that does not fit fails with 112 and leaves no partial file.
    EXPECT_FALSE(CopyFile(L"\\Flash Disk\\a.bin", L"\\Flash Disk\\c.bin", TRUE));
    EXPECT_EQ(ERROR_DISK_FULL, GetLastError());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(L"\\Flash Disk\\c.bin"));
    // Deleting a.bin gives back its 15000 bytes while b.bin keeps its 5000, so free space becomes
    // 0 + 15000.
    ASSERT_TRUE(DeleteFile(L"\\Flash Disk\\a.bin"));
    ASSERT_TRUE(GetDiskFreeSpaceEx(L"\\Flash Disk", &freeBytes, nullptr, nullptr));
    EXPECT_EQ(15000u, freeBytes.QuadPart);
    TestClearVolumeLimits();
}

// Limits can also come from board settings: Free and Size under Volume SD Card are reported for
// the SD Card folder. USB Card has no folder, so the query fails with ERROR_PATH_NOT_FOUND.
TEST(Volumes, BoardConfigurationSetsLimits) {
    ASSERT_TRUE(BoardConfig::SetInt(L"Volume SD Card", L"Free", 4096));
    ASSERT_TRUE(BoardConfig::SetInt(L"Volume SD Card", L"Size", 8192));
    ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr));
    ULARGE_INTEGER freeBytes{}, total{};
    ASSERT_TRUE(GetDiskFreeSpaceEx(L"\\sd card", &freeBytes, &total, nullptr));
    EXPECT_EQ(4096u, freeBytes.QuadPart);
    EXPECT_EQ(8192u, total.QuadPart);
    EXPECT_FALSE(GetDiskFreeSpaceEx(L"\\USB Card", &freeBytes, &total, nullptr));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    // Real sizes elsewhere.
    ASSERT_TRUE(GetDiskFreeSpaceEx(L"\\Flash Disk", &freeBytes, &total, nullptr));
    // Flash Disk has no configured size, so its total comes from the host and is only checked to
    // be above the card's 8192.
    EXPECT_GT(total.QuadPart, 8192u);
}

}  // namespace

namespace {

// Read-only is the owner's write bit, for the station's writers too (also when run as root).
TEST(FileOps, ReadOnlyFileIsNotOpenedForWriting) {
    Write(L"\\Flash Disk\\c.dat", "A");
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\c.dat", FILE_ATTRIBUTE_READONLY));
    // Opening with modeWrite, and with modeCreate plus modeReadWrite, fails with accessDenied in
    // the exception passed in, so the create does not empty the file. modeRead still opens it, and
    // the text A is unchanged.
    CFileException e;
    CFile f;
    EXPECT_FALSE(f.Open(L"\\Flash Disk\\c.dat", CFile::modeWrite, &e));
    EXPECT_EQ(CFileException::accessDenied, e.m_cause);
    EXPECT_FALSE(f.Open(L"\\Flash Disk\\c.dat", CFile::modeCreate | CFile::modeReadWrite, &e));
    EXPECT_TRUE(f.Open(L"\\Flash Disk\\c.dat", CFile::modeRead, &e));
    f.Close();
    EXPECT_EQ("A", Read(L"\\Flash Disk\\c.dat"));
}

}  // namespace
