// The communications calls on port handles, and the handle I/O calls.
#include <poll.h>

#include <cwctype>

#include "platform/serial/internal/commport.h"
#include "platform/files/internal/cardvolume.h"
#include "platform/net/timesvc.h"
#include "platform/text/errors.h"

namespace comm {

Nanos ClockNow() { return platform::MonotonicNs(); }

// Waits until the wake descriptor, or the extra one when extraFd is not negative, becomes
// readable, or until the deadline, with sim::kNever turned into the platform's no-deadline value.
// Which one woke it is not returned, so callers recheck their state.
void ClockWait(int wakeFd, int extraFd, Nanos deadline) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {extraFd, POLLIN, 0}};
    platform::PollUntil(fds, extraFd >= 0 ? 2 : 1, deadline == sim::kNever ? platform::kNoDeadline : deadline);
}

std::shared_ptr<CommPort> PortOf(HANDLE h) { return platform::LookupHandleAs<CommPort>(h); }

}  // namespace comm

using comm::PortOf;

namespace {

// Compares whole names without case: the loop stops at the first end, and the last test requires
// both ends together, so "ntp0:" matches "NTP0:" but "NTP0:X" does not.
bool CompareDeviceName(LPCWSTR name, LPCWSTR device) {
    for (; *name && *device; ++name, ++device)
        if (std::towupper(*name) != std::towupper(*device)) return false;
    return *name == *device;
}

}  // namespace

namespace platform {

// Default for objects without control codes: the returned count is zeroed and the call fails with
// ERROR_NOT_SUPPORTED.
bool IoObject::IoControl(DWORD, const void*, DWORD, DWORD* returned) {
    if (returned) *returned = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

}  // namespace platform

HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES*, DWORD creation, DWORD,
                  HANDLE) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Names are tried in order: the time-service device, a card volume, then the port map. A name
    // in none of them fails with ERROR_FILE_NOT_FOUND, and the first two skip the port checks
    // below.
    if (CompareDeviceName(name, timesvc::kDevice)) return timesvc::OpenDevice();
    if (platform::IsCardVolumeName(name)) return platform::OpenCardVolume(access, creation);
    if (CommPortMapping(name).empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A port is opened whole and alone, as an existing device.
    if (creation != OPEN_EXISTING || shareMode != 0 || (access & (GENERIC_READ | GENERIC_WRITE)) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DWORD err = 0;
    auto port = comm::OpenPort(name, err);
    if (!port) {
        // OpenPort supplies its own error, for example ERROR_ACCESS_DENIED when another opening
        // holds the port's lock.
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = platform::InsertHandle(port);
    SetLastError(ERROR_SUCCESS);
    return h;
}

BOOL ReadFile(HANDLE h, void* buf, DWORD n, DWORD* got, void* overlapped) {
    // The count is zeroed first, so it reads 0 on every failure, a refused overlapped call or an
    // unknown handle included.
    if (got) *got = 0;
    if (overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Dispatches through IoObject, so the handle's own object decides how to read; a handle of
    // another kind gives no object and FALSE.
    auto obj = platform::LookupHandleAs<platform::IoObject>(h);
    if (!obj) return FALSE;
    return obj->IoRead(buf, n, got) ? TRUE : FALSE;
}

BOOL WriteFile(HANDLE h, const void* buf, DWORD n, DWORD* written, void* overlapped) {
    if (written) *written = 0;
    if (overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto obj = platform::LookupHandleAs<platform::IoObject>(h);
    if (!obj) return FALSE;
    return obj->IoWrite(buf, n, written) ? TRUE : FALSE;
}

BOOL DeviceIoControl(HANDLE h, DWORD code, void* in, DWORD inSize, void*, DWORD, DWORD* returned, void* overlapped) {
    if (returned) *returned = 0;
    if (overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto obj = platform::LookupHandleAs<platform::IoObject>(h);
    if (!obj) return FALSE;
    // The input buffer and its size are passed on but the output buffer is not, so no control code
    // can return data.
    return obj->IoControl(code, in, inSize, returned) ? TRUE : FALSE;
}

BOOL FlushFileBuffers(HANDLE h) {
    auto obj = platform::LookupHandleAs<platform::IoObject>(h);
    if (!obj) return FALSE;
    return obj->IoFlush() ? TRUE : FALSE;
}

// Declares a local named port, so a function can use it once, and returns FALSE for a handle that
// is not a port.
#define PORT_OR_FAIL(h)     \
    auto port = PortOf(h);  \
    if (!port) return FALSE

BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue) {
    PORT_OR_FAIL(h);
    return port->Setup(inQueue, outQueue);
}
BOOL GetCommState(HANDLE h, DCB* dcb) {
    PORT_OR_FAIL(h);
    return port->GetState(dcb);
}
BOOL SetCommState(HANDLE h, DCB* dcb) {
    PORT_OR_FAIL(h);
    return port->SetState(dcb);
}
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    PORT_OR_FAIL(h);
    return port->GetTimeouts(t);
}
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) {
    PORT_OR_FAIL(h);
    return port->SetTimeouts(t);
}
BOOL SetCommMask(HANDLE h, DWORD mask) {
    PORT_OR_FAIL(h);
    return port->SetMask(mask);
}
BOOL GetCommMask(HANDLE h, DWORD* mask) {
    PORT_OR_FAIL(h);
    return port->GetMask(mask);
}
BOOL WaitCommEvent(HANDLE h, DWORD* mask, void* overlapped) {
    // Only the blocking wait is offered; an overlapped request fails before the handle is looked
    // up.
    if (overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    PORT_OR_FAIL(h);
    return port->WaitEvent(mask);
}
BOOL EscapeCommFunction(HANDLE h, DWORD func) {
    PORT_OR_FAIL(h);
    return port->Escape(func);
}
// Both go through EscapeCommFunction with the break codes and so share its handle check.
BOOL SetCommBreak(HANDLE h) { return EscapeCommFunction(h, SETBREAK); }
BOOL ClearCommBreak(HANDLE h) { return EscapeCommFunction(h, CLRBREAK); }
BOOL GetCommModemStatus(HANDLE h, DWORD* status) {
    PORT_OR_FAIL(h);
    return port->ModemStatus(status);
}
BOOL ClearCommError(HANDLE h, DWORD* errors, COMSTAT* stat) {
    PORT_OR_FAIL(h);
    return port->ClearError(errors, stat);
}
BOOL PurgeComm(HANDLE h, DWORD flags) {
    PORT_OR_FAIL(h);
    return port->Purge(flags);
}
BOOL CommSetUartMode(HANDLE h, int mode) {
    PORT_OR_FAIL(h);
    return port->SetUartMode(mode);
}
int CommGetUartMode(HANDLE h) {
    // Returns -1 rather than FALSE for a handle that is not a port.
    auto port = PortOf(h);
    return port ? port->UartMode() : -1;
}
CString CommPortName(HANDLE h) {
    // Looks the handle up as any object and narrows it, giving an empty name for handles of other
    // kinds instead of failing.
    auto port = platform::LookupHandle(h);
    auto p = std::dynamic_pointer_cast<comm::CommPort>(port);
    return p ? p->Name() : CString();
}
bool IsCommHandle(HANDLE h) {
    return std::dynamic_pointer_cast<comm::CommPort>(platform::LookupHandle(h)) != nullptr;
}
