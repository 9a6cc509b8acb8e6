/*
 * Writes a small minidump-format crash file for a process that died on a signal, in a numbered
 * folder of its own under \Windows\DumpFiles. MakeCrashDump lays out a 32-byte header, a
 * three-entry stream directory and three streams in a little-endian byte buffer that only grows at
 * its end. The streams are system info with the OS version, a bucket pointing at three
 * length-prefixed strings, and an exception stream carrying the code mapped from the signal.
 * WriteCrashDump derives the program name, makes the folders owner-only, picks the first unused
 * numbered folder and writes the file through ReplaceBoardFile.
 */
#include "platform/boot/crashdump.h"

#include <signal.h>
#include <sys/stat.h>

#include "platform/board/board.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"

namespace {

constexpr uint32_t kSystemInfoStream = 0x8001;
constexpr uint32_t kExceptionStream = 0x8002;
constexpr uint32_t kBucketStream = 0x800A;
constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectoryEntry = 12;
constexpr size_t kSystemInfoSize = 64;
constexpr size_t kBucketSize = 64;
constexpr size_t kExceptionHeader = 32;
constexpr size_t kExceptionRecord = 80;
constexpr size_t kFieldListHeader = 16;
// The number of numbered folders tried for one program before WriteCrashDump gives up.
constexpr int kMaxFolders = 1000;

const wchar_t kDumpFolder[] = L"\\Windows\\DumpFiles";

// Put32 and Put16 write little-endian values at absolute offsets and grow the buffer if needed;
// Reserve appends zeroed space and returns its offset for later filling.
struct Writer {
    std::vector<unsigned char> bytes;

    void Put32(size_t at, uint32_t v) {
        if (bytes.size() < at + 4) bytes.resize(at + 4);
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
    }
    void Put16(size_t at, uint16_t v) {
        if (bytes.size() < at + 2) bytes.resize(at + 2);
        bytes[at] = static_cast<unsigned char>(v);
        bytes[at + 1] = static_cast<unsigned char>(v >> 8);
    }
    size_t Reserve(size_t n) {
        const size_t at = bytes.size();
        bytes.resize(at + n, 0);
        return at;
    }
    // A count of characters and the 16-bit characters.
    size_t PutString(const std::wstring& s) {
        const size_t at = Reserve(4 + 2 * s.size());
        Put32(at, static_cast<uint32_t>(s.size()));
        // A character above 0xFFFF, possible with a 32-bit wchar_t, becomes '?' so that each
        // character fits one 16-bit unit and the leading count stays right.
        for (size_t i = 0; i < s.size(); ++i) Put16(at + 4 + 2 * i, static_cast<uint16_t>(s[i] > 0xFFFF ? L'?' : s[i]));
        return at;
    }
};

// The file name of a board path without its extension.
std::wstring ProgramName(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // A dot at position 0 is kept, so ".profile" stays whole, while "\a\b.c.exe" gives "b.c".
    if (const size_t dot = name.rfind(L'.'); dot != std::wstring::npos && dot > 0) name.resize(dot);
    // A path ending in a slash leaves an empty name, which becomes "Unknown".
    return name.empty() ? std::wstring(L"Unknown") : name;
}

// A folder of the station's user alone; an existing one is kept as it is.
bool MakePrivateFolder(const wchar_t* boardPath) {
    std::string host;
    if (!MapBoardPath(boardPath, host)) return false;
    // An existing path is accepted only when it is a directory, and its permissions are left as
    // they are.
    if (::mkdir(host.c_str(), 0700) == 0) return true;
    struct stat st{};
    return errno == EEXIST && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

DWORD CrashExceptionCode(int signal) {
    switch (signal) {
        case SIGSEGV: return 0xC0000005;
        case SIGILL: return 0xC000001D;
        case SIGFPE: return 0xC0000094;
        case SIGBUS: return 0x80000002;
        // Every signal without its own case, SIGABRT included, gets this one default code.
        default: return 0xC0000025;
    }
}

bool IsCrashSignal(int signal) {
    switch (signal) {
        case SIGSEGV: case SIGILL: case SIGFPE: case SIGBUS: case SIGABRT: case SIGTRAP:
        // Fault, abort, trap and resource-limit signals count as crashes; SIGTERM, SIGKILL and the
        // rest do not.
        case SIGSYS: case SIGQUIT: case SIGXCPU: case SIGXFSZ: return true;
        default: return false;
    }
}

std::vector<unsigned char> MakeCrashDump(const std::wstring& program, int pid, int signal) {
    Writer w;
    w.Reserve(kHeaderSize);
    // "MDMP", the format's version, the stream count and the directory's offset.
    w.bytes[0] = 'M';
    w.bytes[1] = 'D';
    w.bytes[2] = 'M';
    w.bytes[3] = 'P';
    w.Put32(4, 0xA793);
    // The dump has three streams, and the directory follows the header at offset 32.
    w.Put32(8, 3);
    w.Put32(12, kHeaderSize);
    const size_t directory = w.Reserve(3 * kDirectoryEntry);
    // Fills directory slot i with the stream's type, size and offset; offsets from Reserve stay
    // valid because the buffer only grows at its end.
    auto entry = [&](int i, uint32_t type, size_t size, size_t at) {
        w.Put32(directory + kDirectoryEntry * i, type);
        w.Put32(directory + kDirectoryEntry * i + 4, static_cast<uint32_t>(size));
        w.Put32(directory + kDirectoryEntry * i + 8, static_cast<uint32_t>(at));
    };

    DWORD major = 0, minor = 0;
    board::OsVersion(major, minor);
    // System info sits at 68, after the 36-byte directory; only the OS version words at 20 and 24
    // are set, and the rest stays zero.
    const size_t system = w.Reserve(kSystemInfoSize);
    w.Put32(system + 20, major);
    w.Put32(system + 24, minor);
    entry(0, kSystemInfoStream, kSystemInfoSize, system);

    const size_t bucket = w.Reserve(kBucketSize);
    entry(1, kBucketStream, kBucketSize, bucket);
    // The strings follow the bucket block, and their absolute offsets in the file are stored in
    // the bucket at 4, 12 and 28.
    const size_t eventType = w.PutString(L"Exception");
    const size_t app = w.PutString(program + L".exe");
    const size_t module = w.PutString(program + L".exe");
    w.Put32(bucket + 4, static_cast<uint32_t>(eventType));
    w.Put32(bucket + 12, static_cast<uint32_t>(app));
    w.Put32(bucket + 28, static_cast<uint32_t>(module));

    // Exception header, record and an empty field list: the reaper knows the signal, not the
    // faulting thread's registers.
    const size_t exception = w.Reserve(kExceptionHeader + kExceptionRecord + kFieldListHeader);
    // The header and record sizes go in the first two 16-bit fields, the pid twice at 12 and 16,
    // and the exception code at the start of the record.
    w.Put16(exception, kExceptionHeader);
    w.Put16(exception + 2, kExceptionRecord);
    w.Put32(exception + 12, static_cast<uint32_t>(pid));
    w.Put32(exception + 16, static_cast<uint32_t>(pid));
    w.Put32(exception + kExceptionHeader, CrashExceptionCode(signal));
    const size_t list = exception + kExceptionHeader + kExceptionRecord;
    w.Put16(list, kFieldListHeader);
    w.Put16(list + 2, 8);
    w.Put32(list + 4, 0);
    // The buffer's size here is the file's total length, since nothing is appended after the field
    // list.
    w.Put32(list + 12, static_cast<uint32_t>(w.bytes.size()));
    // The exception stream runs to the end of the buffer: 32 + 80 + 16 = 128 bytes.
    entry(2, kExceptionStream, w.bytes.size() - exception, exception);
    return w.bytes;
}

std::wstring WriteCrashDump(const std::wstring& programPath, int pid, int signal) {
    const std::wstring program = ProgramName(programPath);
    // A \Windows that cannot be made as a private folder but already exists is still used.
    if (!MakePrivateFolder(L"\\Windows") && GetFileAttributes(L"\\Windows") == INVALID_FILE_ATTRIBUTES) return {};
    if (!MakePrivateFolder(kDumpFolder)) return {};
    const std::vector<unsigned char> dump = MakeCrashDump(program, pid, signal);
    for (int n = 1; n <= kMaxFolders; ++n) {
        // Example: a program "Zavo" tries "\Windows\DumpFiles\Zavo 1", then "Zavo 2" when that
        // folder exists.
        const std::wstring folder = std::wstring(kDumpFolder) + L"\\" + program + L" " + std::to_wstring(n);
        std::string host;
        if (!MapBoardPath(folder.c_str(), host)) return {};
        // A folder of its own: one that exists (an earlier dump, reported or not) is skipped.
        if (::mkdir(host.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return {};
        }
        const std::wstring file = folder + L"\\" + program + L".kdmp";
        // On a failed write the new folder stays and an empty path is returned, so the next dump
        // takes the next number.
        if (!ReplaceBoardFile(file.c_str(), dump.data(), dump.size(), true)) return {};
        return file;
    }
    // When all 1000 numbered folders are taken, no dump is written.
    return {};
}
