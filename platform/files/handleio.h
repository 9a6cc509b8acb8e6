// Handles that carry data: CreateFile, ReadFile, WriteFile, FlushFileBuffers and DeviceIoControl
// over any platform object that carries data (files/internal/ioobject.h). CreateFile opens the
// devices of the port map ("COM1:", "GPR1:", ...), the time service's "NTP0:" (net/timesvc.h)
// and the SD card's volume device (files/cardvolume.h); other devices and files join here as
// the platform gains them (the system's own files go through CFile, platform/files/files.h).
#pragma once
#include "platform_api.h"
#include "platform/kernel/types.h"

struct SECURITY_ATTRIBUTES;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// INVALID_HANDLE_VALUE with the last error on failure: 2 for a name that is not a device of
// the port map.
PLATFORM_API HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* sa, DWORD creation,
                  DWORD flags, HANDLE templateFile);
// `overlapped` must be null: the system makes no overlapped calls.
PLATFORM_API BOOL ReadFile(HANDLE h, void* buf, DWORD n, DWORD* got, void* overlapped);
PLATFORM_API BOOL WriteFile(HANDLE h, const void* buf, DWORD n, DWORD* written, void* overlapped);
PLATFORM_API BOOL FlushFileBuffers(HANDLE h);
// A control request to a device handle, with an input block; no device of the platform answers
// with data. Codes a device does not know fail with 50. `overlapped` must be null.
PLATFORM_API BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize,
                                  DWORD* returned, void* overlapped);
