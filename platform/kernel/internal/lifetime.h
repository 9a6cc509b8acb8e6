// The one lifetime rule of the platform's state: what the platform keeps for the process is made
// on first use and never destroyed, so that every library's exit work (its globals' destructors)
// may still wait, use the registry, write the report log or close a serial port. What must be
// done when the process ends (stopping a platform thread, removing a test root) is registered
// here instead: it runs after the exit work of every library and of the program, the last
// registered first (the platform is the first library to load, so its own exit work is last).
#pragma once
#include "platform_api.h"

namespace platform {

PLATFORM_API void AtPlatformExit(void (*work)());

// The state of type T for the process: made on first use, thread-safe, never destroyed.
template <class T>
T& Lasting() {
    static T* const state = new T;
    return *state;
}

}  // namespace platform
