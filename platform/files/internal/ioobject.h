// The inside of handles that carry data: what a platform object implements to be read and
// written through ReadFile, WriteFile and FlushFileBuffers (platform/files/handleio.h).
#pragma once
#include "platform/kernel/internal/waitable.h"

namespace platform {

class IoObject : public KernelObject {
public:
    // Each sets the last error when it fails.
    virtual bool IoRead(void* buf, DWORD n, DWORD* got) = 0;
    virtual bool IoWrite(const void* buf, DWORD n, DWORD* written) = 0;
    virtual bool IoFlush() = 0;
    // A device's control request with its input block (DeviceIoControl, handleio.h); none by
    // default.
    virtual bool IoControl(DWORD code, const void* in, DWORD inSize, DWORD* returned);
};

}  // namespace platform
