// The SD card's volume device "\SD Card\VOL:": opened by CreateFile (handleio.h) only while the
// card is present, as an existing device; its one control is the disk format-volume control,
// which leaves the card empty. Nothing is read or written through it.
#pragma once
#include "platform_api.h"
#include "platform/kernel/types.h"

constexpr const wchar_t* SD_CARD_VOLUME = L"\\SD Card\\VOL:";
// Disk device, function 0x88, buffered.
constexpr DWORD IOCTL_DISK_FORMAT_VOLUME = 0x70220;
// The options block the control takes (its first word belongs to the card's file system).
constexpr DWORD CARD_FORMAT_OPTIONS_SIZE = 16;

// ---- test hook ----
// The next format control of this process fails with the error (as a card that cannot be
// written); 0 clears it.
PLATFORM_API void TestFailNextCardFormat(DWORD error);
