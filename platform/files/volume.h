// Volumes of the board: each folder directly below "\" ("Flash Disk", "SD Card", ...) is one,
// and "\" itself is another. A volume reports the host's real sizes unless the board
// configuration ([Volume <name>]: Size, Free, WriteFaultAfter) or a test sets them:
//   - Free: the free bytes; writes that grow files use them up, deletions give them back, and a
//     write that needs more fails with 112 after writing what fits;
//   - WriteFaultAfter: after that many more bytes written, every write fails with 112.
// The counts are kept per process.
#pragma once
#include "platform_api.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The volume of a host path below the root: the first folder name, or "" for "\" itself.
PLATFORM_API std::wstring VolumeOfHostPath(const std::string& hostPath);

struct VolumeSpace {
    uint64_t total = 0;
    uint64_t free = 0;       // free to the caller
    uint64_t totalFree = 0;  // free on the volume
};
// The space of the volume that holds the host path; false when the host cannot tell.
PLATFORM_API bool QueryVolumeSpace(const std::string& hostPath, VolumeSpace& space);

// Every write to a board file goes through these two (BoardWriteAll does). Begin answers how
// many of the count bytes may be written at the descriptor's position (or at offset, when it is
// 0 or more); End reports how many were written, and ends the process when a power cut struck.
struct VolumeWrite {
    std::wstring volume;
    bool limited = false;
    uint64_t growth = 0;  // bytes beyond the file's end that the allowed part adds
    size_t allowed = 0;
    bool powerCut = false;  // the process ends once the allowed part is written
};
PLATFORM_API size_t VolumeBeginWrite(int fd, size_t count, VolumeWrite& w, int64_t offset = -1);
PLATFORM_API void VolumeEndWrite(const VolumeWrite& w, size_t written);

// A file of this size left the volume (deletion, a move to another volume).
PLATFORM_API void VolumeReleased(const std::string& hostPath, uint64_t bytes);
// A file of this size arrived without BoardWriteAll (a move from another volume).
PLATFORM_API void VolumeConsumed(const std::string& hostPath, uint64_t bytes);

// ---- test hooks ----
// Sets a volume's limits; -1 leaves that one unset (the host's real value, or no fault).
// The counts restart from the given values.
PLATFORM_API void TestSetVolumeLimits(const wchar_t* volume, int64_t size, int64_t freeBytes, int64_t writeFaultAfter);
// Back to the board configuration's values.
PLATFORM_API void TestClearVolumeLimits();

// Power cuts in the middle of a write: the write numbered `writeNumber` (1 for the first one
// after this call) to a file whose host path begins with `hostPath` keeps its first `keep` bytes,
// and then the process ends at once, with no exit work, with POWER_CUT_EXIT_STATUS. Number 0
// cuts nothing and only counts. Writes and cut points are deterministic, so a cut replays.
constexpr int POWER_CUT_EXIT_STATUS = 86;
PLATFORM_API void TestSetPowerCut(const std::string& hostPath, uint64_t writeNumber, uint64_t keep);
// A probe runs before every write to the chosen files (numbered from 1, with its size); writes
// made while it runs are neither counted nor cut. Within it, TestCutThisWrite sets a power cut
// for the write about to happen (a probe forks, and the child cuts the write).
using PowerCutProbe = void (*)(void* context, uint64_t writeNumber, size_t count);
PLATFORM_API void TestSetPowerCutProbe(const std::string& hostPath, PowerCutProbe probe, void* context);
PLATFORM_API void TestCutThisWrite(uint64_t keep);
// The sizes of the writes to the chosen files since the power cut was set.
PLATFORM_API std::vector<size_t> TestPowerCutWrites();
PLATFORM_API void TestClearPowerCut();
// Flushes to the disk (CFile::Flush, FlushData) return at once while set: for tests that cut
// the power many times, where what a cut leaves does not depend on them.
PLATFORM_API void TestSkipDiskFlushes(bool skip);
PLATFORM_API bool DiskFlushesSkipped();

namespace platform {
// Storage cards come and go with their folders ("\SD Card", "\USB Card", "\CF Card"): a
// watcher on the root sets the station's device-change registrations when one does. Started by
// the first device-change registration of the process.
PLATFORM_API void EnsureCardWatcher();
}  // namespace platform
