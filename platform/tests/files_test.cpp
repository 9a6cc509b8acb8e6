/*
 * Tests the CFile layer over the station root: reading, writing, seeking and truncating, and how
 * host errno values become file-exception causes and error codes. It also covers positional I/O,
 * the power-cut test hook that cuts a chosen write short and ends the process, error texts, and
 * the byte layouts of shared Win32 records. The last tests cover making a received program
 * executable and recording power-state requests. Most tests create files under the Flash Disk
 * folder and some check them through the host path below StationRoot.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "platform/text/errors.h"
#include "platform/files/files.h"
#include "platform/files/root.h"
#include "platform/files/volume.h"
#include "testsupport/process.h"

namespace {

// Returns 0 when the open succeeds; otherwise returns the cause that the failed open stored in the
// exception object.
int CauseOfOpen(const wchar_t* name, UINT flags) {
    CFileException e;
    CFile f;
    if (f.Open(name, flags, &e)) return 0;
    return e.m_cause;
}

TEST(CFile, WriteReadSeekLength) {
    CFile f;
    ASSERT_TRUE(f.Open(L"\\Flash Disk\\test.bin", CFile::modeCreate | CFile::modeReadWrite));
    f.Write("hello world", 11);
    EXPECT_EQ(11u, f.GetLength());
    f.Seek(6, CFile::begin);
    char buf[16] = {};
    EXPECT_EQ(5u, f.Read(buf, sizeof buf));
    EXPECT_STREQ("world", buf);
    // After five bytes are read from offset 6, the position is at 11, the end of the file, so this
    // read returns 0.
    EXPECT_EQ(0u, f.Read(buf, 4));  // end of file is a short read, not an error
    f.SetLength(5);
    EXPECT_EQ(5u, f.GetLength());
    f.Flush();
    f.Close();

    // modeCreate|modeNoTruncate keeps the content; modeCreate alone empties it.
    CFile g(L"\\Flash Disk\\test.bin", CFile::modeCreate | CFile::modeNoTruncate | CFile::modeRead);
    EXPECT_EQ(5u, g.GetLength());
    g.Close();
    CFile h(L"\\Flash Disk\\test.bin", CFile::modeCreate | CFile::modeWrite);
    EXPECT_EQ(0u, h.GetLength());
}

TEST(CFile, ErrorCauses) {
    EXPECT_EQ(CFileException::fileNotFound, CauseOfOpen(L"\\Flash Disk\\missing.txt", CFile::modeRead));
    EXPECT_EQ(CFileException::badPath, CauseOfOpen(L"\\No Such Folder\\x.txt", CFile::modeCreate | CFile::modeWrite));
    // The failed open also sets this thread's last error, here 3 for the bad path.
    EXPECT_EQ(3u, GetLastError());
    ::mkdir((StationRoot() + "/Flash Disk/locked").c_str(), 0500);
    // The folder is read and execute only, so an ordinary user cannot create files in it; root
    // bypasses that, so the refusal is checked only for other users.
    if (geteuid() != 0) {  // root is never refused
        EXPECT_EQ(CFileException::accessDenied, CauseOfOpen(L"\\Flash Disk\\locked\\x", CFile::modeCreate | CFile::modeWrite));
    }
    // Opening a folder as a file is refused as access denied, and so is the \.station\clock name.
    EXPECT_EQ(CFileException::accessDenied, CauseOfOpen(L"\\Flash Disk", CFile::modeRead));
    EXPECT_EQ(CFileException::accessDenied, CauseOfOpen(L"\\.station\\clock", CFile::modeRead));

    // The errno table behind the causes.
    const struct {
        int err;
        int cause;
        DWORD code;
    } table[] = {
        {ENOENT, 2, 2}, {ENOTDIR, 3, 3}, {EACCES, 5, 5}, {ENOSPC, 13, 112}, {EMFILE, 4, 87}, {EIO, 10, 87},
    };
    // Each row pairs an errno with the cause and the error code it should map to. Cause and code
    // differ for ENOSPC, EMFILE and EIO.
    for (const auto& r : table) {
        EXPECT_EQ(r.cause, ErrnoToFileCause(r.err)) << r.err;
        EXPECT_EQ(r.code, ErrnoToError(r.err)) << r.err;
    }
    EXPECT_EQ(14, static_cast<int>(CFileException::endOfFile));

    // Throwing forms.
    try {
        CFile f(L"\\Flash Disk\\missing.txt", CFile::modeRead);
        FAIL() << "no exception";
    } catch (const CFileException& e) {
        EXPECT_EQ(CFileException::fileNotFound, e.m_cause);
        EXPECT_EQ(CString(L"\\Flash Disk\\missing.txt"), e.m_strFileName);
    }
}

TEST(CFile, DiskFullIsCause13) {
    // /dev/full fails every write with ENOSPC, the host's own "disk full".
    int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    errno = 0;
    // BoardWriteAll returns false and leaves ENOSPC in errno, which maps to cause 13.
    EXPECT_FALSE(BoardWriteAll(fd, "x", 1));
    EXPECT_EQ(13, ErrnoToFileCause(errno));
    ::close(fd);
}

TEST(CFile, PositionalReadWriteKeepThePosition) {
    CFile f;
    ASSERT_TRUE(f.Open(L"\\Flash Disk\\pos.bin", CFile::modeCreate | CFile::modeReadWrite));
    f.Write("0123456789", 10);
    f.Seek(2, CFile::begin);
    // WriteAt puts "ab" at offset 6 without moving the position of 2 left by Seek. ReadAt(6)
    // therefore sees "ab" then the old "89", and the position is still 2.
    f.WriteAt(6, "ab", 2);
    char buf[16] = {};
    EXPECT_EQ(4u, f.ReadAt(6, buf, 8));  // short at the end of the file
    EXPECT_EQ(std::string("ab89"), std::string(buf, 4));
    EXPECT_EQ(2u, f.GetPosition());
    f.FlushData();
}

// A power cut set on the second write to a file keeps that write's first bytes and ends the
// process at once; writes to other files and earlier writes are whole.
TEST(PowerCut, CutsTheChosenWriteAndEndsTheProcess) {
    const std::string host = StationRoot() + "/Flash Disk/cut.bin";
    const pid_t pid = testsupport::Fork([&] {
        CFile other, f;
        if (!other.Open(L"\\Flash Disk\\other.bin", CFile::modeCreate | CFile::modeWrite)) return 1;
        if (!f.Open(L"\\Flash Disk\\cut.bin", CFile::modeCreate | CFile::modeWrite)) return 1;
        // Arms the cut for the second write to cut.bin, keeping 3 of its bytes. The write to
        // other.bin is not counted against cut.bin.
        TestSetPowerCut(host, 2, 3);
        f.Write("first", 5);
        other.Write("whole", 5);
        f.WriteAt(10, "second", 6);
        return 0;  // not reached
    });
    EXPECT_EQ(POWER_CUT_EXIT_STATUS, testsupport::Reap(pid));
    struct stat st{};
    ASSERT_EQ(0, ::stat(host.c_str(), &st));
    // The 13 bytes are the first write's 5, a gap up to offset 10, and the 3 kept bytes of
    // "second".
    EXPECT_EQ(13, st.st_size);
    CFile f;
    ASSERT_TRUE(f.Open(L"\\Flash Disk\\cut.bin", CFile::modeRead));
    char buf[16] = {};
    EXPECT_EQ(13u, f.Read(buf, 16));
    EXPECT_EQ(0, std::memcmp(buf, "first", 5));
    EXPECT_EQ(0, std::memcmp(buf + 10, "sec", 3));
    EXPECT_EQ(5, ::stat((StationRoot() + "/Flash Disk/other.bin").c_str(), &st) == 0 ? static_cast<int>(st.st_size) : -1);

    // Number 0 only counts: the sizes of the writes, in order.
    TestSetPowerCut(host, 0, 0);
    f.Close();
    ASSERT_TRUE(f.Open(L"\\Flash Disk\\cut.bin", CFile::modeReadWrite));
    f.Write("abc", 3);
    f.WriteAt(100, "de", 2);
    EXPECT_EQ((std::vector<size_t>{3, 2}), TestPowerCutWrites());
    TestClearPowerCut();
}

TEST(Errors, TextsAndWsaMapping) {
    EXPECT_EQ(CString(L"The system cannot find the file specified."), ErrorText(2));
    EXPECT_EQ(CString(L"No such host is known."), ErrorText(11001));
    // A code with no text comes back as its decimal number.
    EXPECT_EQ(CString(L"12345"), ErrorText(12345));
    wchar_t buf[128];
    EXPECT_GT(FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, buf, 128, nullptr), 0u);
    EXPECT_STREQ(L"Access is denied.\r\n", buf);
    // FormatMessage returns 0 for a code with no text.
    EXPECT_EQ(0u, FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4242, 0, buf, 128, nullptr));
    EXPECT_EQ(WSAECONNREFUSED, ErrnoToWSA(ECONNREFUSED));
    EXPECT_EQ(WSAEWOULDBLOCK, ErrnoToWSA(EAGAIN));
    EXPECT_EQ(WSAETIMEDOUT, ErrnoToWSA(ETIMEDOUT));
    SetLastError(183);
    // The last error is per thread: a new thread starts at 0 and leaves this thread's 183 alone.
    std::thread([] { EXPECT_EQ(0u, GetLastError()); }).join();  // per thread
    EXPECT_EQ(183u, GetLastError());
}

TEST(Layouts, TravellingRecords) {
    EXPECT_EQ(28u, sizeof(DCB));
    EXPECT_EQ(20u, sizeof(COMMTIMEOUTS));
    EXPECT_EQ(16u, sizeof(SYSTEMTIME));
    EXPECT_EQ(8u, sizeof(FILETIME));
    EXPECT_EQ(4u, sizeof(DWORD));
    EXPECT_EQ(4u, sizeof(ULONG));
    // The flag word's bits sit where the remote port services expect them.
    DCB dcb{};
    dcb.fParity = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    DWORD flags;
    // Skips DCBlength and BaudRate, the two DWORDs before the flag word.
    memcpy(&flags, reinterpret_cast<const char*>(&dcb) + 8, 4);
    // fParity is bit 1, fDtrControl starts at bit 4 and fRtsControl at bit 12. So
    // DTR_CONTROL_ENABLE adds 1 << 4 and RTS_CONTROL_HANDSHAKE adds 2 << 12.
    EXPECT_EQ((1u << 1) | (1u << 4) | (2u << 12), flags);
}

}  // namespace

#include "platform/board/boardtest.h"
#include "platform/board/power.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"

TEST(ProgramFiles, AReceivedProgramIsMadeRunnable) {
    const wchar_t* path = L"\\Flash Disk\\made.exe";
    CFile f;
    ASSERT_TRUE(f.Open(path, CFile::modeCreate | CFile::modeWrite));
    f.Write("x", 1);
    f.Close();
    std::string host;
    ASSERT_TRUE(MapBoardPath(path, host));
    // A freshly written file is not executable until MakeProgramFile runs on it; a folder or a
    // missing file is refused.
    EXPECT_NE(0, ::access(host.c_str(), X_OK));
    ASSERT_TRUE(MakeProgramFile(path));
    EXPECT_EQ(0, ::access(host.c_str(), X_OK));
    EXPECT_FALSE(MakeProgramFile(L"\\Flash Disk"));
    EXPECT_FALSE(MakeProgramFile(L"\\Flash Disk\\missing.exe"));
    ::DeleteFile(path);
}

TEST(SystemPower, StatesOtherThanResetAreRecorded) {
    const size_t before = board::RequestedPowerStates().size();
    EXPECT_EQ(ERROR_SUCCESS, SetSystemPowerState(L"UserIdle", 0, POWER_FORCE));
    EXPECT_EQ(ERROR_SUCCESS, SetSystemPowerState(nullptr, POWER_STATE_IDLE, POWER_FORCE));
    // An unknown state flag is rejected and not recorded.
    EXPECT_EQ(ERROR_NOT_SUPPORTED, SetSystemPowerState(nullptr, 0x4000, 0));
    const auto states = board::RequestedPowerStates();
    ASSERT_EQ(before + 2, states.size());
    EXPECT_EQ(L"UserIdle", states[before]);
    EXPECT_EQ(L"IDLE", states[before + 1]);
    // Off is a power off, which under the test hook only calls the hook.
    std::wstring said;
    boardtest::SetResetHook([&said](const std::wstring& reason) { said = reason; });
    // With the reset hook set, a power off only calls the hook with a reason starting "Power off:
    // ", and nothing is added to the recorded states.
    EXPECT_EQ(ERROR_SUCCESS, SetSystemPowerState(nullptr, POWER_STATE_OFF, POWER_FORCE));
    boardtest::ClearResetHook();
    EXPECT_EQ(0u, said.find(L"Power off: "));
    EXPECT_EQ(before + 2, board::RequestedPowerStates().size());
}
