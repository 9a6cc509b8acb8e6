// Station notifications (time change): registrations and firing.
#include "platform/waitable.h"

namespace platform {
void FireTimeChange() {}
}  // namespace platform
