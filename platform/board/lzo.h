// LZO: the log engine's compressor, LZO1X-1 over liblzo2, with the process-wide statistics
// that the log descriptor prints. One global object, `Lzo`, serves every library; any number
// of threads may compress at once.
#pragma once
#include <atomic>

#include "platform_api.h"
#include "platform/kernel/types.h"

class PLATFORM_API LZO {
public:
    constexpr LZO() = default;
    LZO(const LZO&) = delete;
    LZO& operator=(const LZO&) = delete;

    // The most bytes Compress can produce from len bytes (liblzo2's own worst case). Every
    // output buffer given to Compress holds at least this much.
    static constexpr int MaxCompressed(int len) { return len + len / 16 + 64 + 3; }

    // Compresses len bytes of in into out (at least MaxCompressed(len) bytes) and sets outLen
    // to the image's length; 0 for an empty input or when the library fails.
    void Compress(const BYTE* in, int len, BYTE* out, int& outLen);

    // Decompresses an image, which may be followed by padding (0xFF bytes up to the end of the
    // last block): outLen gives the room at out on entry and the decompressed length on a
    // true result. A damaged image gives false with outLen 0, and nothing is written beyond
    // the room given.
    bool Decompress(const BYTE* in, int len, BYTE* out, int& outLen);

    // Statistics, in the order the log descriptor reads them.
    DWORD CompressedIn() const { return compressIn_.load(std::memory_order_relaxed); }
    DWORD CompressedOut() const { return compressOut_.load(std::memory_order_relaxed); }
    DWORD CompressCount() const { return compressCalls_.load(std::memory_order_relaxed); }
    DWORD DecompressedIn() const { return decompressIn_.load(std::memory_order_relaxed); }
    DWORD DecompressedOut() const { return decompressOut_.load(std::memory_order_relaxed); }
    DWORD DecompressCount() const { return decompressCalls_.load(std::memory_order_relaxed); }

private:
    std::atomic<DWORD> compressIn_{0};
    std::atomic<DWORD> compressOut_{0};
    std::atomic<DWORD> compressCalls_{0};
    std::atomic<DWORD> decompressIn_{0};
    std::atomic<DWORD> decompressOut_{0};
    std::atomic<DWORD> decompressCalls_{0};
};

extern PLATFORM_API LZO Lzo;

// The LZO library's module (it is part of Platform): its board path and its version
// "major.minor.third", as the main program's module table lists every library. The texts stay
// valid in the calling thread until its next call.
extern "C" {
PLATFORM_API LPCTSTR GetLZOPath();
PLATFORM_API LPCTSTR GetLZOVersion();
}
