// Path names, existence, lists, deleting, the flash-disk-first lookup and the storage cards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/services/paths.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "printers.h"

namespace {

// Creates or truncates the file and fills it with that many 'x' bytes. An ASSERT inside a void
// helper returns only from the helper, so the calling test goes on.
void MakeFile(const wchar_t* path, size_t bytes = 0) {
    CFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeCreate | CFile::modeWrite)) << CString(path).ToAnsi();
    const std::string data(bytes, 'x');
    if (bytes) f.Write(data.data(), static_cast<UINT>(bytes));
    f.Close();
}

// CreateDirectory fails on a folder that already exists, so each test makes a given folder once.
void MakeDir(const wchar_t* path) { ASSERT_TRUE(CreateDirectory(path, nullptr)) << CString(path).ToAnsi(); }

void SetAttributes(const wchar_t* path, DWORD attributes) { ASSERT_TRUE(SetFileAttributes(path, attributes)); }

// Builds the expected arrays in the order given, because the comparisons with the listings depend
// on order.
TStringArray List(std::initializer_list<const wchar_t*> items) {
    TStringArray out;
    for (const wchar_t* s : items) out.emplace_back(s);
    return out;
}

// The program's own file name, as the launcher passes it on.
class ProgramName {
public:
    // A null path unsets ZAVO_PROGRAM, which stands for a program started by hand. The destructor
    // always unsets it, so no case leaks its value into the next one.
    explicit ProgramName(const char* boardPath) {
        if (boardPath)
            ::setenv("ZAVO_PROGRAM", boardPath, 1);
        else
            ::unsetenv("ZAVO_PROGRAM");
    }
    ~ProgramName() { ::unsetenv("ZAVO_PROGRAM"); }
};

}  // namespace

// ---- name parts ----

TEST(PathNames, PartsOfAPath) {
    using Fn = CString (*)(const CString&);
    struct Case {
        const char* fn;
        Fn f;
        const wchar_t* path;
        const wchar_t* expected;
    };
    // No dot gives an empty result from RemoveExtension rather than the path, as does a name that
    // is only a dot and an extension. GetExtension takes the last dot anywhere in the path, while
    // GetBaseName uses only the final component. GetDirOrFlashDisk falls back to \Flash Disk for a
    // bare name or a file in the root.
    const Case cases[] = {
        {"GetFileName", Path::GetFileName, L"abc", L"abc"},
        {"GetFileName", Path::GetFileName, L"\\Flash Disk\\x.txt", L"x.txt"},
        {"GetFileName", Path::GetFileName, L"\\Flash Disk\\", L""},
        {"GetDirectory", Path::GetDirectory, L"abc", L""},
        {"GetDirectory", Path::GetDirectory, L"\\Flash Disk\\x.txt", L"\\Flash Disk\\"},
        {"GetBaseName", Path::GetBaseName, L"\\Flash Disk\\readme", L"readme"},
        {"GetBaseName", Path::GetBaseName, L"\\Flash Disk\\data.old.log", L"data.old"},
        {"GetBaseName", Path::GetBaseName, L"\\a.b\\c", L"c"},
        {"GetExtension", Path::GetExtension, L"\\Flash Disk\\data.log", L"log"},
        {"GetExtension", Path::GetExtension, L"\\Flash Disk\\readme", L""},
        {"GetExtension", Path::GetExtension, L"\\a.b\\c", L"b\\c"},  // the last dot of the whole path
        {"GetExtensionWithDot", Path::GetExtensionWithDot, L"prog.BAS", L".BAS"},
        {"GetExtensionWithDot", Path::GetExtensionWithDot, L"prog", L""},
        {"RemoveExtension", Path::RemoveExtension, L"\\Flash Disk\\readme", L""},
        {"RemoveExtension", Path::RemoveExtension, L"\\Flash Disk\\data.log", L"\\Flash Disk\\data"},
        {"RemoveExtension", Path::RemoveExtension, L".profile", L""},
        {"RemoveExtension", Path::RemoveExtension, L"a.", L"a"},
        {"GetVolume", Path::GetVolume, L"\\SD Card\\a\\b.log", L"\\SD Card"},
        {"GetVolume", Path::GetVolume, L"\\SD Card", L"\\SD Card"},
        {"GetVolume", Path::GetVolume, L"\\", L"\\"},
        {"GetDirOrFlashDisk", Path::GetDirOrFlashDisk, L"\\x.log", L"\\Flash Disk"},
        {"GetDirOrFlashDisk", Path::GetDirOrFlashDisk, L"x.log", L"\\Flash Disk"},
        {"GetDirOrFlashDisk", Path::GetDirOrFlashDisk, L"\\SD Card\\logs\\*.log", L"\\SD Card\\logs"},
    };
    // The trace names the function and the path, so a failing row can be told apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " of " + CString(c.path).ToAnsi());
        EXPECT_EQ(CString(c.expected), c.f(c.path));
    }
}

TEST(PathNames, JoiningDirectoriesAndExtensions) {
    // An empty name gives the folder, and a separator is added only when the folder lacks one. A
    // name that starts with a backslash is kept as it is, and an empty folder leaves the name
    // under the root.
    EXPECT_EQ(CString(L"\\SD Card"), Path::AddDir(L"", L"\\SD Card"));
    EXPECT_EQ(CString(L"\\SD Card\\a.txt"), Path::AddDir(L"a.txt", L"\\SD Card\\"));
    EXPECT_EQ(CString(L"\\SD Card\\a.txt"), Path::AddDir(L"a.txt", L"\\SD Card"));
    EXPECT_EQ(CString(L"\\x\\a.txt"), Path::AddDir(L"\\x\\a.txt", L"\\SD Card"));
    EXPECT_EQ(CString(L"\\a.txt"), Path::AddDir(L"a.txt", L""));

    // AddExtIfNeeded compares extensions without regard to case, so .BAS counts as .bas; a
    // different extension is kept and the new one is appended. AddExt replaces any extension.
    EXPECT_EQ(CString(L"prog.BAS"), Path::AddExtIfNeeded(L"prog.BAS", L".bas"));
    EXPECT_EQ(CString(L"prog.txt.bas"), Path::AddExtIfNeeded(L"prog.txt", L".bas"));
    EXPECT_EQ(CString(L"prog.bas"), Path::AddExtIfNeeded(L"prog", L".bas"));
    EXPECT_EQ(CString(L"prog.bas"), Path::AddExt(L"prog.txt", L".bas"));
    EXPECT_EQ(CString(L"prog.bas"), Path::AddExt(L"prog", L".bas"));
}

// ---- existence ----

TEST(PathExists, FilesFoldersAndVolumes) {
    MakeFile(L"\\Flash Disk\\f.txt");
    MakeDir(L"\\Flash Disk\\d");
    MakeDir(L"\\Flash Disk\\marked");
    // Extra attributes on a folder must not make the directory test fail, so the checks below
    // cannot compare against the directory attribute alone.
    SetAttributes(L"\\Flash Disk\\marked", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    MakeDir(L"\\SD Card");

    EXPECT_TRUE(Path::FileExists(L"\\Flash Disk\\f.txt"));
    // Lookups ignore case.
    EXPECT_TRUE(Path::FileExists(L"\\FLASH DISK\\F.TXT"));
    EXPECT_FALSE(Path::DirExists(L"\\Flash Disk\\f.txt"));
    // A folder is never a file, whatever further attributes it carries.
    for (const wchar_t* dir : {L"\\Flash Disk\\d", L"\\Flash Disk\\marked", L"\\SD Card", L"\\Flash Disk", L"\\"}) {
        SCOPED_TRACE(CString(dir).ToAnsi());
        EXPECT_FALSE(Path::FileExists(dir));
        EXPECT_TRUE(Path::DirExists(dir));
    }
    // A path that runs through a file, or that lies on a volume that is missing, is neither a file
    // nor a folder.
    for (const wchar_t* missing : {L"\\Flash Disk\\none", L"\\Flash Disk\\f.txt\\x", L"\\USB Card\\a"}) {
        SCOPED_TRACE(CString(missing).ToAnsi());
        EXPECT_FALSE(Path::FileExists(missing));
        EXPECT_FALSE(Path::DirExists(missing));
    }
    // Only the volume component is checked: \SD Card exists even though logs does not.
    EXPECT_TRUE(Path::VolumeExists(L"\\SD Card\\logs\\a.log"));
    EXPECT_FALSE(Path::VolumeExists(L"\\CF Card\\logs\\a.log"));
}

// ---- lists ----

TEST(PathLists, FilesAndFoldersOfAFolder) {
    MakeFile(L"\\Flash Disk\\b.log");
    MakeFile(L"\\Flash Disk\\a.txt");
    MakeFile(L"\\Flash Disk\\hidden.log");
    SetAttributes(L"\\Flash Disk\\hidden.log", FILE_ATTRIBUTE_HIDDEN);
    MakeFile(L"\\Flash Disk\\system.log");
    SetAttributes(L"\\Flash Disk\\system.log", FILE_ATTRIBUTE_SYSTEM);
    MakeDir(L"\\Flash Disk\\logs");
    MakeDir(L"\\Flash Disk\\secret");
    SetAttributes(L"\\Flash Disk\\secret", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);

    // GetFileList appends after "kept" and leaves out hidden files, system files and folders. In
    // the expected order a.txt comes first, although b.log was made first.
    TStringArray files = List({L"kept"});
    Path::GetFileList(L"\\Flash Disk\\", files, L"*.*");
    EXPECT_EQ(List({L"kept", L"a.txt", L"b.log"}), files);

    TStringArray logs;
    // The pattern matches regardless of case, and hidden.log and system.log still stay out.
    Path::GetFileList(L"\\Flash Disk\\", logs, L"*.LOG");
    EXPECT_EQ(List({L"b.log"}), logs);

    TStringArray dirs;
    // Folder names come back in brackets with [.] and [..] first, and the hidden folder secret is
    // left out.
    Path::GetDirList(L"\\Flash Disk\\", dirs, L"*");
    EXPECT_EQ(List({L"[.]", L"[..]", L"[logs]"}), dirs);

    TStringArray both;
    // Folders come first, then the files that match the pattern.
    Path::GetDirAndFileList(L"\\Flash Disk\\", both, L"*.log");
    EXPECT_EQ(List({L"[.]", L"[..]", L"[logs]", L"b.log"}), both);
}

TEST(PathLists, MissingFolderStillListsDotEntries) {
    TStringArray dirs;
    // A missing folder still yields the two dot entries, while its file list stays empty.
    Path::GetDirList(L"\\Flash Disk\\none\\", dirs, L"*");
    EXPECT_EQ(List({L"[.]", L"[..]"}), dirs);
    TStringArray files;
    Path::GetFileList(L"\\Flash Disk\\none\\", files, L"*");
    EXPECT_TRUE(files.empty());
}

TEST(PathLists, NamesPathsAndSizesOfAPattern) {
    MakeDir(L"\\SD Card");
    MakeFile(L"\\SD Card\\a.log", 100);
    MakeFile(L"\\SD Card\\b.log", 23);
    MakeDir(L"\\SD Card\\c.log");
    TStringArray names, paths;
    // Answers the total size of the matched files, 100 + 23 = 123 bytes. The folder c.log matches
    // the pattern but stays out of both lists, and paths runs parallel to names.
    EXPECT_EQ(123, Path::GetFileDirList(L"\\SD Card\\*.log", names, paths));
    EXPECT_EQ(List({L"a.log", L"b.log"}), names);
    EXPECT_EQ(List({L"\\SD Card\\a.log", L"\\SD Card\\b.log"}), paths);

    TStringArray none1, none2;
    EXPECT_EQ(0, Path::GetFileDirList(L"\\SD Card\\*.bas", none1, none2));
    EXPECT_TRUE(none1.empty());
    EXPECT_TRUE(none2.empty());
}

// ---- deleting ----

TEST(PathDelete, FilesOfAPattern) {
    MakeFile(L"\\Flash Disk\\a.log");
    MakeFile(L"\\Flash Disk\\b.log");
    SetAttributes(L"\\Flash Disk\\b.log", FILE_ATTRIBUTE_READONLY);
    MakeFile(L"\\Flash Disk\\keep.txt");

    // The count is added to, not reset: no match returns false and leaves 5, then the two logs
    // make 7. The read-only b.log is deleted too.
    int count = 5;
    EXPECT_FALSE(Path::DeleteFiles(L"\\Flash Disk\\*.bas", &count));
    EXPECT_EQ(5, count);
    EXPECT_TRUE(Path::DeleteFiles(L"\\Flash Disk\\*.log", &count));
    EXPECT_EQ(7, count);
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\a.log"));
    EXPECT_FALSE(Path::FileExists(L"\\Flash Disk\\b.log"));
    EXPECT_TRUE(Path::FileExists(L"\\Flash Disk\\keep.txt"));
    // The count pointer is optional.
    EXPECT_TRUE(Path::DeleteFiles(L"\\Flash Disk\\keep.txt"));
}

TEST(PathDelete, FolderWithEverythingInIt) {
    MakeDir(L"\\SD Card");
    MakeDir(L"\\SD Card\\Zavo");
    MakeFile(L"\\SD Card\\Zavo\\a.log");
    MakeFile(L"\\SD Card\\Zavo\\readme");
    SetAttributes(L"\\SD Card\\Zavo\\readme", FILE_ATTRIBUTE_READONLY);
    MakeDir(L"\\SD Card\\Zavo\\old");
    MakeFile(L"\\SD Card\\Zavo\\old\\b.log");
    MakeDir(L"\\SD Card\\Zavo\\old\\older");
    SetAttributes(L"\\SD Card\\Zavo\\old\\older", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY);

    int count = 0;
    // Read-only files and folders are removed too. The count is 6: a.log, readme and b.log, plus
    // older, old and Zavo itself. Removing the folder again fails and adds nothing.
    EXPECT_TRUE(Path::RemoveFolder(L"\\SD Card\\Zavo", &count));
    EXPECT_EQ(6, count);  // three files and three folders
    EXPECT_FALSE(Path::DirExists(L"\\SD Card\\Zavo"));
    EXPECT_TRUE(Path::DirExists(L"\\SD Card"));

    count = 0;
    EXPECT_FALSE(Path::RemoveFolder(L"\\SD Card\\Zavo", &count));
    EXPECT_EQ(0, count);
}

// ---- flash disk first ----

TEST(FlashDiskFirst, FileOnTheFlashDiskHidesTheSystemFile) {
    MakeFile(L"\\Flash Disk\\x.bas");
    MakeFile(L"\\Flash Disk\\a.bas");
    MakeDir(L"\\Flash Disk\\dir.bas");
    // X.BAS differs from the flash disk's x.bas only in case and is still hidden by it. The folder
    // dir.bas matches the pattern and is listed like a file.
    MakeFile(L"\\Windows\\X.BAS");
    MakeFile(L"\\Windows\\w.bas");
    MakeDir(L"\\Release");
    MakeFile(L"\\Release\\r.bas");
    MakeFile(L"\\Flash Disk\\other.txt");

    struct Case {
        const char* program;
        TStringArray expected;
    };
    // Started by hand or from \Windows, the list is the flash disk followed by \Windows. Run from
    // the flash disk, only the flash disk is searched, with its name matched regardless of case.
    // Run from any other folder, only that folder is searched.
    const Case cases[] = {
        {nullptr, List({L"\\Flash Disk\\a.bas", L"\\Flash Disk\\dir.bas", L"\\Flash Disk\\x.bas", L"\\Windows\\w.bas"})},
        {"\\Windows\\Zavo.exe",
         List({L"\\Flash Disk\\a.bas", L"\\Flash Disk\\dir.bas", L"\\Flash Disk\\x.bas", L"\\Windows\\w.bas"})},
        {"\\FLASH DISK\\zavo.EXE", List({L"\\Flash Disk\\a.bas", L"\\Flash Disk\\dir.bas", L"\\Flash Disk\\x.bas"})},
        {"\\Release\\Zavo.exe", List({L"\\Release\\r.bas"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program ? c.program : "started by hand");
        // The object is scoped to one iteration, so the variable is restored before the next case.
        ProgramName program(c.program);
        TStringArray list;
        EXPECT_TRUE(GetFileList(list, L"*.bas"));
        EXPECT_EQ(c.expected, list);
    }
}

TEST(FlashDiskFirst, FirstMatchOrNothing) {
    MakeFile(L"\\Windows\\AIO.ROM");
    CString path = L"unchanged";
    // When nothing matches, false is returned and the path is left alone. A match gives the file's
    // stored spelling. A flash-disk file added later wins over the \Windows one.
    EXPECT_FALSE(GetFileMatch(path, L"LCD.ROM"));
    EXPECT_EQ(CString(L"unchanged"), path);
    EXPECT_TRUE(GetFileMatch(path, L"aio.rom"));
    EXPECT_EQ(CString(L"\\Windows\\AIO.ROM"), path);
    MakeFile(L"\\Flash Disk\\aio.rom");
    EXPECT_TRUE(GetFileMatch(path, L"AIO.ROM"));
    EXPECT_EQ(CString(L"\\Flash Disk\\aio.rom"), path);

    // The list is appended to; a list that had entries is not empty.
    TStringArray list = List({L"earlier"});
    // The result says whether the list has entries, not whether anything matched, so an earlier
    // entry makes it true.
    EXPECT_TRUE(GetFileList(list, L"none.*"));
    EXPECT_EQ(List({L"earlier"}), list);
}

// ---- storage cards ----

TEST(StorageCards, CardComesAndGoesWithItsFolder) {
    TStorageCards cards;
    EXPECT_EQ(TStorageCards::NONE, cards.InstalledCards());
    EXPECT_EQ(0, cards.NumInstalled());

    MakeDir(L"\\SD Card");
    // Presence is kept from the last scan until RefreshList runs again.
    EXPECT_FALSE(cards.IsSDPresent());  // until the list is refreshed
    cards.RefreshList();
    EXPECT_TRUE(cards.IsSDPresent());
    EXPECT_FALSE(cards.IsUSBPresent());
    EXPECT_EQ(1, cards.NumInstalled());

    MakeDir(L"\\USB Card");
    MakeDir(L"\\CF Card");
    cards.RefreshList();
    EXPECT_EQ(3, cards.NumInstalled());
    EXPECT_TRUE(cards.IsPresent(TStorageCards::SD_CARD));
    // A mask counts as present only when all of its cards are. Removing the SD folder turns 7 into
    // 6, so the SD card is the bit of value 1.
    EXPECT_TRUE(cards.IsPresent(7ul));
    TStorageCards copy(cards);

    ASSERT_TRUE(RemoveDirectory(L"\\SD Card"));
    cards.RefreshList();
    EXPECT_FALSE(cards.IsSDPresent());
    EXPECT_TRUE(cards.IsUSBPresent());
    EXPECT_TRUE(cards.IsCFPresent());
    EXPECT_FALSE(cards.IsPresent(7ul));
    EXPECT_TRUE(cards.IsPresent(6ul));
    EXPECT_EQ(2, cards.NumInstalled());
    // The copy keeps the snapshot it was made from until it is assigned again.
    EXPECT_EQ(7u, static_cast<DWORD>(copy.InstalledCards()));
    copy = cards;
    EXPECT_EQ(6u, static_cast<DWORD>(copy.InstalledCards()));

    // A file of the card's name is no card.
    MakeFile(L"\\SD Card");
    TStorageCards again;
    EXPECT_FALSE(again.IsSDPresent());
}

// A name from outside names one entry of the folder it is put in.
TEST(PathNames, APlainFileNameIsOneComponent) {
    const struct {
        const wchar_t* name;
        bool plain;
    } cases[] = {
        {L"x.bas", true},         {L"My Program.BAS", true}, {L"..x", true},         {L"a.b.c", true},
        {L"", false},             {L".", false},             {L"..", false},         {L"../x.bas", false},
        {L"a\\b.bas", false},     {L"a/b.bas", false},       {L"C:x.bas", false},    {L"\\flash disk\\x", false},
        {L"x\x01.bas", false},     {L"x\r", false},           {L"x\x7f", false},
    };
    // Names with extra dots or spaces are accepted. Empty names, "." and "..", either kind of
    // slash, a drive colon and control characters up to and including 0x7f are refused.
    for (const auto& c : cases) EXPECT_EQ(c.plain, Path::IsPlainFileName(c.name)) << CString(c.name).ToAnsi();
}
