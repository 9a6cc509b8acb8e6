// Folder change notifications over inotify: folder names anywhere below the watched folder,
// folders made after the request included; the request of a missing folder fails; closing
// gives back the host descriptor.
#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "platform/files/changenotify.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/kernel/sync.h"
#include "platform/text/errors.h"

namespace {

int OpenDescriptors() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d && ::readdir(d)) ++n;
    if (d) ::closedir(d);
    return n;
}

TEST(ChangeNotification, FolderNamesBelowTheTreeAndNothingElse) {
    ASSERT_TRUE(CreateDirectory(L"\\Windows\\DumpFiles", nullptr));
    ASSERT_TRUE(CreateDirectory(L"\\Windows\\DumpFiles\\Old", nullptr));
    // The thread's own wake descriptor is made by its first blocking wait: before the count.
    HANDLE warm = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    WaitForSingleObject(warm, 1);
    CloseHandle(warm);
    const int before = OpenDescriptors();
    HANDLE h = FindFirstChangeNotification(L"\\windows\\dumpfiles\\", TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));

    // A file is no folder-name change.
    {
        CFile f;
        ASSERT_TRUE(f.Open(L"\\Windows\\DumpFiles\\Old\\x.kdmp", CFile::modeCreate | CFile::modeWrite));
    }
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));

    // One level down, then two levels down in the folder just made: each signals and stays
    // signalled until the next request.
    ASSERT_TRUE(CreateDirectory(L"\\Windows\\DumpFiles\\New", nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 5000));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));
    ASSERT_TRUE(FindNextChangeNotification(h));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));
    ASSERT_TRUE(CreateDirectory(L"\\Windows\\DumpFiles\\New\\Deeper", nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 5000));

    // A rename of a folder, and a folder made by another thread while this one waits.
    ASSERT_TRUE(FindNextChangeNotification(h));
    ASSERT_TRUE(MoveFile(L"\\Windows\\DumpFiles\\Old", L"\\Windows\\DumpFiles\\Old Reported 001"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 5000));
    ASSERT_TRUE(FindNextChangeNotification(h));
    std::thread maker([] { CreateDirectory(L"\\Windows\\DumpFiles\\Old Reported 001\\Later", nullptr); });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 5000));
    maker.join();

    ASSERT_TRUE(FindCloseChangeNotification(h));
    EXPECT_EQ(before, OpenDescriptors());
    EXPECT_FALSE(FindNextChangeNotification(h));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST(ChangeNotification, MissingFolderOrBadFilterFails) {
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstChangeNotification(L"\\Windows\\DumpFiles\\", TRUE, FILE_NOTIFY_CHANGE_DIR_NAME));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstChangeNotification(L"\\Nowhere\\DumpFiles", TRUE, FILE_NOTIFY_CHANGE_DIR_NAME));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstChangeNotification(L"\\Windows", TRUE, 0x10));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

// Closing the handle from another thread ends a wait on it.
TEST(ChangeNotification, CloseEndsAWait) {
    HANDLE h = FindFirstChangeNotification(L"\\Windows", FALSE, FILE_NOTIFY_CHANGE_DIR_NAME);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    std::thread closer([h] {
        Sleep(50);
        FindCloseChangeNotification(h);
    });
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(h, 10000));
    closer.join();
}

}  // namespace
