/*
 * Tests storage cards, which the station treats as top-level folders with card names. Creating or
 * removing such a folder sets the registered DeviceChange event. The card's volume device opens
 * only while its folder exists, and its format control can empty the card. Card paths match
 * regardless of case or slash direction, and the tests make and remove the card folders both
 * through host calls and through the station's own API.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/cardvolume.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/files/handleio.h"
#include "platform/kernel/handles.h"
#include "platform/text/errors.h"
#include "platform/kernel/notify.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"

namespace {

// A path exists when GetFileAttributes finds any attributes for it.
bool Exists(const wchar_t* path) { return GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES; }

// A card is its folder: inserting or removing one sets the registered "DeviceChange".
TEST(StorageCards, FolderComingAndGoingIsADeviceChange) {
    HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, L"DeviceChange");
    ASSERT_NE(nullptr, ev);
    // Registers the named event so that device changes set it. The event is auto-reset, so each
    // wait below consumes one change.
    ASSERT_TRUE(CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\DeviceChange", NOTIFICATION_EVENT_DEVICE_CHANGE));
    const std::string card = StationRoot() + "/SD Card";
    ASSERT_EQ(0, ::mkdir(card.c_str(), 0755));  // inserted from outside the station
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 1000));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_STORAGE_CARD, GetFileAttributes(L"\\SD Card"));
    // Removal finds the card folder regardless of the case of its name.
    ASSERT_TRUE(RemoveDirectory(L"\\sd card"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 1000));
    ASSERT_TRUE(CreateDirectory(L"\\USB Card", nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 1000));
    // Other folders and files are no card.
    ASSERT_TRUE(CreateDirectory(L"\\Other", nullptr));
    ASSERT_TRUE(CreateDirectory(L"\\Flash Disk\\SD Card", nullptr));
    // The 200 ms timeout shows that neither a non-card top-level folder nor a card-named folder
    // below Flash Disk signals a change.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 200));
    CloseHandle(ev);
}

// The card's volume device opens only while the card is there; its format control empties the
// card, leaves the folder, and fails as set or on a bad options block.
TEST(StorageCards, TheVolumeDeviceFormatsTheCard) {
    const DWORD rw = GENERIC_READ | GENERIC_WRITE;
    RemoveDirectory(L"\\SD Card");
    // With no card folder the volume cannot be opened, and the last error is path not found.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFile(SD_CARD_VOLUME, rw, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(ERROR_PATH_NOT_FOUND, GetLastError());
    ASSERT_TRUE(CreateDirectory(L"\\SD Card", nullptr));
    ASSERT_TRUE(CreateDirectory(L"\\SD Card\\Zavo", nullptr));
    {
        CFile f(L"\\SD Card\\Zavo\\a.bas", CFile::modeCreate | CFile::modeWrite);
        f.Write("x", 1);
    }
    {
        CFile f(L"\\SD Card\\top.txt", CFile::modeCreate | CFile::modeWrite);
        f.Write("y", 1);
    }
    // A link out of the card is removed, not followed.
    const std::string outside = StationRoot() + "/Flash Disk/keep.txt";
    { CFile f(L"\\Flash Disk\\keep.txt", CFile::modeCreate | CFile::modeWrite); }
    ASSERT_EQ(0, ::symlink(outside.c_str(), (StationRoot() + "/SD Card/link").c_str()));
    ASSERT_EQ(0, ::symlink((StationRoot() + "/Flash Disk").c_str(), (StationRoot() + "/SD Card/dirlink").c_str()));
    // The volume device refuses CREATE_ALWAYS even while the card is present.
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFile(SD_CARD_VOLUME, rw, 0, nullptr, CREATE_ALWAYS, 0, nullptr));

    // Upper case, lower case with forward slashes, and mixed case all name the same volume.
    for (const wchar_t* name : {L"\\SD CARD\\VOL:", L"/sd card/vol:", L"\\SD Card\\VOL:"}) {
        platform::UniqueHandle h(CreateFile(name, rw, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(h) << CString(name).ToAnsi();
    }
    platform::UniqueHandle h(CreateFile(SD_CARD_VOLUME, rw, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(h);
    DWORD options[4] = {0x101, 0, 0, 0};
    DWORD returned = 7;
    // An 8-byte options block is too short and is rejected as an invalid parameter; the unknown
    // control code below is reported as not supported.
    EXPECT_FALSE(DeviceIoControl(h.get(), IOCTL_DISK_FORMAT_VOLUME, options, 8, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(DeviceIoControl(h.get(), 0x70224, options, sizeof options, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    // The injected failure hits only the next format, so the call after it succeeds.
    TestFailNextCardFormat(ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeviceIoControl(h.get(), IOCTL_DISK_FORMAT_VOLUME, options, sizeof options, nullptr, 0, &returned,
                                 nullptr));
    EXPECT_TRUE(Exists(L"\\SD Card\\Zavo\\a.bas")) << "a failed format leaves the card as it was";
    ASSERT_TRUE(DeviceIoControl(h.get(), IOCTL_DISK_FORMAT_VOLUME, options, sizeof options, nullptr, 0, &returned,
                                nullptr));
    // A successful format reports no returned bytes, overwriting the 7 set above.
    EXPECT_EQ(0u, returned);
    EXPECT_TRUE(Exists(L"\\SD Card"));
    WIN32_FIND_DATA data{};
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFile(L"\\SD Card\\*", &data)) << "the card is empty";
    // The link targets outside the card survive the format, so the links were removed rather than
    // followed.
    EXPECT_TRUE(Exists(L"\\Flash Disk\\keep.txt"));
    EXPECT_TRUE(Exists(L"\\Flash Disk"));
    // A card taken out while open: the format fails.
    ASSERT_TRUE(RemoveDirectory(L"\\SD Card"));
    EXPECT_FALSE(DeviceIoControl(h.get(), IOCTL_DISK_FORMAT_VOLUME, options, sizeof options, nullptr, 0, &returned,
                                 nullptr));
}

}  // namespace
