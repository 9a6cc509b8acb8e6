// The atomic replace for the platform's own files under <root>/.station (host paths): the same
// steps and durability as ReplaceBoardFile (platform/files/atomicfile.h), without the volume
// accounting of board files.
#pragma once
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "platform/files/atomicfile.h"

namespace platform {

// False with errno set when it failed; the old file is whole then. beforeRename (tests) runs
// once the temporary file is complete, just before the rename.
PLATFORM_API bool ReplaceHostFile(const std::string& hostPath, std::string_view bytes, mode_t mode = 0600,
                                  ReplaceStep* failed = nullptr, const std::function<void()>& beforeRename = {});

// Puts a symbolic link to target at linkPath (host paths) in one step, replacing what is there:
// made under a temporary name, renamed over, the folder synced. False with errno set.
bool ReplaceHostLink(const std::string& linkPath, const std::string& target);

}  // namespace platform
