// Named events and mutexes shared by the station's processes.
#include "platform/errors.h"
#include "platform/waitable.h"

namespace platform {
HANDLE CreateNamedEvent(bool, bool, LPCTSTR) { SetLastError(ERROR_NOT_SUPPORTED); return nullptr; }
HANDLE OpenNamedEvent(LPCTSTR) { SetLastError(ERROR_NOT_SUPPORTED); return nullptr; }
HANDLE CreateNamedMutex(bool, LPCTSTR) { SetLastError(ERROR_NOT_SUPPORTED); return nullptr; }
HANDLE OpenNamedMutex(LPCTSTR) { SetLastError(ERROR_NOT_SUPPORTED); return nullptr; }
}  // namespace platform
