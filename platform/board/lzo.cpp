/*
 * Wraps liblzo2's LZO1X-1 compressor and safe decompressor behind the global Lzo object, counting
 * calls and byte totals in relaxed atomics that the getters read. The library is initialised on
 * first use by a function-local static, and each compression allocates its own work memory, so
 * several threads can compress at once. The two exported functions report the Platform module's
 * path and version.
 */
#include "platform/board/lzo.h"

#include <lzo1x.h>

#include <memory>
#include <new>
#include <string>

#include "platform/files/module.h"
#include "platform/text/format.h"

// Constant-initialised, so it is usable while other libraries' globals are being built.
constinit LZO Lzo;

namespace {

bool LibraryReady() {
    // lzo_init runs once, under the static's thread-safe initialisation; a failure is remembered,
    // and every later call then returns without output.
    static const bool ready = lzo_init() == LZO_E_OK;
    return ready;
}

}  // namespace

void LZO::Compress(const BYTE* in, int len, BYTE* out, int& outLen) {
    outLen = 0;
    // The call is counted before its arguments are checked, so a rejected call raises
    // CompressCount but not CompressedIn.
    compressCalls_.fetch_add(1, std::memory_order_relaxed);
    if (!in || !out || len <= 0 || !LibraryReady()) return;
    compressIn_.fetch_add(static_cast<DWORD>(len), std::memory_order_relaxed);
    // Work memory per call: compressions of several logs run at once.
    std::unique_ptr<unsigned char[]> work(new (std::nothrow) unsigned char[LZO1X_1_MEM_COMPRESS]);
    if (!work) return;
    lzo_uint produced = 0;
    // On a library failure outLen stays 0 and CompressedOut is not raised, although CompressedIn
    // already was.
    if (lzo1x_1_compress(in, static_cast<lzo_uint>(len), out, &produced, work.get()) != LZO_E_OK) return;
    outLen = static_cast<int>(produced);
    compressOut_.fetch_add(static_cast<DWORD>(produced), std::memory_order_relaxed);
}

bool LZO::Decompress(const BYTE* in, int len, BYTE* out, int& outLen) {
    // outLen is both the room on entry and the result, so it is saved before being cleared.
    const int room = outLen;
    outLen = 0;
    decompressCalls_.fetch_add(1, std::memory_order_relaxed);
    if (!in || !out || len <= 0 || room <= 0 || !LibraryReady()) return false;
    decompressIn_.fetch_add(static_cast<DWORD>(len), std::memory_order_relaxed);
    // produced starts as the room; lzo1x_decompress_safe takes it as the output limit and
    // overwrites it with the count written.
    lzo_uint produced = static_cast<lzo_uint>(room);
    const int r = lzo1x_decompress_safe(in, static_cast<lzo_uint>(len), out, &produced, nullptr);
    // The image ends with its own end marker; what follows it is padding.
    if (r != LZO_E_OK && r != LZO_E_INPUT_NOT_CONSUMED) return false;
    // A reported length beyond the room is treated as a damaged image.
    if (produced > static_cast<lzo_uint>(room)) return false;
    outLen = static_cast<int>(produced);
    decompressOut_.fetch_add(static_cast<DWORD>(produced), std::memory_order_relaxed);
    return true;
}

LPCTSTR GetLZOPath() {
    thread_local wchar_t path[261];
    // On failure the path is emptied instead of keeping an earlier call's text; the 261-wide
    // buffer leaves room for a terminator after 260 characters.
    if (GetModuleFileName(GetModuleHandle(L"Platform"), path, 260) == 0) path[0] = L'\0';
    return path;
}

LPCTSTR GetLZOVersion() {
    thread_local std::wstring text;
    WORD v[4] = {};
    // Only the first three of the four version words are printed.
    text = GetModuleVersionNumbers(GetModuleHandle(L"Platform"), v) ? WFormat(L"%d.%d.%d", v[0], v[1], v[2])
                                                                 : std::wstring(L"Unknown");
    return text.c_str();
}
