#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/fileapi.h"
#include "platform/kernel/notify.h"
#include "platform/files/root.h"
#include "platform/kernel/sync.h"

namespace {

// A card is its folder: inserting or removing one sets the registered "DeviceChange".
TEST(StorageCards, FolderComingAndGoingIsADeviceChange) {
    HANDLE ev = CreateEvent(nullptr, FALSE, FALSE, L"DeviceChange");
    ASSERT_NE(nullptr, ev);
    ASSERT_TRUE(CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\DeviceChange", NOTIFICATION_EVENT_DEVICE_CHANGE));
    const std::string card = StationRoot() + "/SD Card";
    ASSERT_EQ(0, ::mkdir(card.c_str(), 0755));  // inserted from outside the station
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 1000));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_STORAGE_CARD, GetFileAttributes(L"\\SD Card"));
    ASSERT_TRUE(RemoveDirectory(L"\\sd card"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 1000));
    ASSERT_TRUE(CreateDirectory(L"\\USB Card", nullptr));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 1000));
    // Other folders and files are no card.
    ASSERT_TRUE(CreateDirectory(L"\\Other", nullptr));
    ASSERT_TRUE(CreateDirectory(L"\\Flash Disk\\SD Card", nullptr));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 200));
    CloseHandle(ev);
}

}  // namespace
