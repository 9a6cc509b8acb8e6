// Replacing a file in one step, the one way the station replaces a file: the new contents go to
// a temporary file in the target's folder, every write and the close are checked, the data is
// synced, the temporary file is renamed over the target and the folder is synced. Whatever step
// fails, the old file stays whole and readable and no temporary file is left behind; a power
// cut leaves either the old file or the new one.
#pragma once
#include <cstddef>

#include "platform_api.h"
#include "platform/kernel/types.h"

// The steps of a replace, for the caller that must tell them apart and for fault injection.
enum class ReplaceStep { none, create, write, sync, close, rename, syncFolder };

// Replaces the board file with size bytes of data (creating it when missing). ownerOnly makes
// the new file readable by the station's user alone (files that hold passwords). FALSE with the
// last error set when it failed; failed (when given) receives the step. A read-only target is
// refused (5), like a write to it.
PLATFORM_API BOOL ReplaceBoardFile(LPCTSTR boardPath, const void* data, size_t size, bool ownerOnly = false,
                                   ReplaceStep* failed = nullptr);

// Puts a file already written in the same folder in place of the target (the target may be
// missing): the source is synced, renamed over the target, and the folder synced. The source
// stays where it was when this fails before the rename.
PLATFORM_API BOOL ReplaceBoardFileWith(LPCTSTR sourcePath, LPCTSTR targetPath, ReplaceStep* failed = nullptr);

// A replace first removes the temporary files that earlier replaces of its target left when
// their process ended before the rename (a power cut, a kill); this does the same without a
// replace, for a file whose next replace may be far off.
PLATFORM_API void DropDeadReplaceTemporaries(LPCTSTR boardPath);

// ---- test hooks ----
// The next replace of this process fails at the step, as if the host had refused it (an I/O
// error). ReplaceStep::none clears it. Write faults come from the volumes (volume.h).
PLATFORM_API void TestFailNextReplaceAt(ReplaceStep step);
