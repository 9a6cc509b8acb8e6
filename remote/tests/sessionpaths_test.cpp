// The shell's shared operations: paths against the current folder, words and options of
// command lines, registry roots, extensions, hexadecimal numbers, wildcard expansion, deletion
// and the figures of the station's processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "remote/service/servicesession.h"
#include "remote/sessions/sessionpaths.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/sessiontest.h"

namespace {

TEST(SessionPaths, JoinAndResolve) {
    const struct {
        const wchar_t *name, *folder, *want;
    } rows[] = {
        {L"LOG.TXT", L"\\Flash Disk", L"\\Flash Disk\\LOG.TXT"},
        {L"LOG.TXT", L"\\", L"\\LOG.TXT"},
        {L"\\Windows\\a.txt", L"\\Flash Disk", L"\\Windows\\a.txt"},
        {L"\\", L"\\Flash Disk", L"\\"},
        {L"", L"\\Flash Disk", L"\\Flash Disk"},
    };
    // A relative name is appended with one backslash, and a root folder is not doubled. An
    // absolute name is kept as it is, and an empty name gives the folder itself.
    for (const auto& r : rows) EXPECT_EQ(CString(r.want), JoinPath(r.name, r.folder)) << CString(r.name).ToAnsi();
    sessiontest::TMemorySession m;
    // The memory session's current folder is \Flash Disk, so relative names resolve under it.
    EXPECT_EQ(CString(L"\\Flash Disk\\a"), ResolvePath(*m.Session, L"a"));
    EXPECT_EQ(CString(L"\\Flash Disk"), ResolveFolderOf(*m.Session, L"a.txt"));
    // ResolveFolderOf resolves the name first and then drops its last part, keeping a relative
    // subfolder.
    EXPECT_EQ(CString(L"\\Flash Disk\\sub"), ResolveFolderOf(*m.Session, L"sub\\a.txt"));
    EXPECT_EQ(CString(L"\\Windows"), FolderOf(L"\\Windows\\a.txt"));
    // A name directly under the root comes back whole rather than as a bare backslash.
    EXPECT_EQ(CString(L"\\a.txt"), FolderOf(L"\\a.txt"));
    int at = 0;
    // ResolveToken reads the word starting at at and resolves only that; the rest of the line is
    // not used.
    EXPECT_EQ(CString(L"\\Flash Disk\\x.log"), ResolveToken(*m.Session, L"x.log y", at));
}

TEST(SessionPaths, Texts) {
    int at = 0;
    EXPECT_EQ(CString(L"one"), ReadToken(L"one two", at));
    // ReadToken moves at past the word and its space, so the second call returns the next word.
    EXPECT_EQ(CString(L"two"), ReadToken(L"one two", at));
    at = 0;
    // Double quotes group a name that holds spaces, and the quotes are dropped from the result.
    EXPECT_EQ(CString(L"my long name"), ReadToken(L"\"my long name\" rest", at));
    EXPECT_EQ(CString(L"rest"), ReadToken(L"\"my long name\" rest", at));

    CString line = L"DIR /P";
    EXPECT_TRUE(RemoveOption(line, L"/P"));
    EXPECT_EQ(CString(L"DIR"), line);
    line = L"DIR /PX";
    // Only a whole option matches, so /PX is left alone and the line is unchanged.
    EXPECT_FALSE(RemoveOption(line, L"/P"));
    EXPECT_EQ(CString(L"DIR /PX"), line);
    line = L"dir /p/w";
    // Matching ignores case, and the space before the option goes with it, which joins dir and /w.
    EXPECT_TRUE(RemoveOption(line, L"/P"));
    EXPECT_EQ(CString(L"dir/w"), line);

    CString key = L"hklm\\Software";
    // Short and long root names are accepted in any case, and the root and its backslash are taken
    // off the key.
    EXPECT_EQ(HKEY_LOCAL_MACHINE, ParseRegistryRoot(key));
    EXPECT_EQ(CString(L"Software"), key);
    key = L"HKEY_USERS\\x";
    EXPECT_EQ(HKEY_USERS, ParseRegistryRoot(key));
    key = L"HKXX\\x";
    // An unknown root gives nullptr and leaves the key untouched.
    EXPECT_EQ(nullptr, ParseRegistryRoot(key));
    EXPECT_EQ(CString(L"HKXX\\x"), key);

    // Only the last extension is replaced; a name without one gets the new extension appended.
    EXPECT_EQ(CString(L"a.b.bak"), ReplaceExtension(L"a.b.txt", L".bak"));
    EXPECT_EQ(CString(L"noext.bak"), ReplaceExtension(L"noext", L".bak"));
    // The text is cut to 64 characters, and control characters become dots.
    EXPECT_EQ(64, PrintableText(CString(L'x', 100)).GetLength());
    EXPECT_EQ(CString(L"a.b"), PrintableText(L"a\x01" L"b"));
    // Reading starts after the given index, here after the underscore, and takes capital hex
    // digits up to the first other character.
    EXPECT_EQ(0x1Fu, ParseHexAfter(L"LOG_1F.TXT", 3));
    EXPECT_EQ(0x1u, ParseHexAfter(L"LOG_1f.TXT", 3));  // small letters are no digits
    // A negative index gives 0.
    EXPECT_EQ(0u, ParseHexAfter(L"LOG_1F", -1));
}

TEST(SessionPaths, ExpandAndDelete) {
    sessiontest::TMemorySession m;
    m.Session->CurrentDir = L"\\Flash Disk\\exp";
    // The host folder behind the board path is removed first, so files left from an earlier run
    // cannot appear in the expansion.
    std::filesystem::remove_all(remotetest::HostPath(L"\\Flash Disk\\exp"));
    CreateDirectory(L"\\Flash Disk\\exp", nullptr);
    CreateDirectory(L"\\Flash Disk\\exp\\folder.d", nullptr);
    remotetest::WriteBoardFile(L"\\Flash Disk\\exp\\a.txt", "a");
    remotetest::WriteBoardFile(L"\\Flash Disk\\exp\\NODOT", "n");
    remotetest::WriteBoardFile(L"\\Flash Disk\\exp\\ro.txt", "r");
    std::vector<CString> names, paths;
    // The pattern *.* also matches a name without a dot, and folders are left out of names.
    ExpandFileSpec(*m.Session, L"*.*", names, paths);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<CString>{L"NODOT", L"a.txt", L"ro.txt"}), names);  // no folder
    names.clear();
    paths.clear();
    ExpandFileList(*m.Session, L"a.txt \"ro.txt\"", names, paths);
    // Each listed name, quoted or not, is resolved against the current folder, in the order given.
    EXPECT_EQ((std::vector<CString>{L"\\Flash Disk\\exp\\a.txt", L"\\Flash Disk\\exp\\ro.txt"}), paths);
    ASSERT_TRUE(SetFileAttributes(L"\\Flash Disk\\exp\\ro.txt", FILE_ATTRIBUTE_READONLY));
    // A read-only file is deleted as well.
    EXPECT_TRUE(DeleteFiles(*m.Session, L"ro.txt"));
    EXPECT_FALSE(remotetest::BoardFileExists(L"\\Flash Disk\\exp\\ro.txt"));
    // A pattern that matches nothing makes DeleteFiles return false.
    EXPECT_FALSE(DeleteFiles(*m.Session, L"nothing*.txt"));
    std::filesystem::remove_all(remotetest::HostPath(L"\\Flash Disk\\exp"));
}

TEST(SessionPaths, ProcessFigures) {
    uint64_t time = 0;
    EXPECT_EQ(0u, ProcessHeapBytes(::getpid()));  // not a station process
    EXPECT_FALSE(ProcessThreadTime(::getpid(), time));
    // Once the process is registered with the board under a station path, both figures become
    // available.
    ASSERT_TRUE(board::RegisterProcess(::getpid(), L"\\Windows\\Zavo.exe", L""));
    EXPECT_GT(ProcessHeapBytes(::getpid()), 0u);
    EXPECT_TRUE(ProcessThreadTime(::getpid(), time));
}

}  // namespace
