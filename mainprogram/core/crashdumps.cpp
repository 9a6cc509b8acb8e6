/*
 * Reads a crash dump through a TDumpSource and writes what it finds to the report log as warnings:
 * the OS build, the bucket's event, application and module names and versions, and the exception's
 * process, thread, code, address and 17 register words. TDumpReader refuses offsets above
 * 0x7FFFFFFF and treats short reads as failures. ReportDumpFrom walks the stream directory named
 * in the header, with every count bounded by the source size. ReportCrashDump puts a file behind a
 * source. ReportNewCrashDumps reports the first .kdmp in each folder not yet marked and renames
 * that folder so later scans skip it.
 */
#include "mainprogram/core/crashdumps.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/services/report.h"
#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/text/errors.h"

namespace {

constexpr DWORD kSystemInfoStream = 0x8001;
constexpr DWORD kExceptionStream = 0x8002;
constexpr DWORD kBucketStream = 0x800A;
// Each directory entry is 12 bytes, with the stream type at byte 0 and the stream's location at
// byte 8.
constexpr uint64_t kDirectoryEntrySize = 12;
constexpr uint32_t kMaxStringChars = 1024;  // a name longer than this is no name but damage
// When every suffix up to this count is taken, the folder is not renamed and is reported again on
// the next scan.
constexpr int kMaxRenameTries = 100000;

// Little-endian assembly; for example, bytes 01 02 00 00 give 0x201, which is 513.
uint32_t Le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

class TDumpReader {
public:
    explicit TDumpReader(TDumpSource& source) : m_source(source) {}

    // A whole block at the offset; a short block fails without a message.
    bool ReadBlock(uint64_t offset, unsigned char* buffer, size_t size) {
        // The warning's %u shows only the low 32 bits of the refused offset.
        if (offset > 0x7FFFFFFFu) {
            Report.Warning(L"Failed ReadBlock seek to location %u.", static_cast<unsigned>(offset));
            return false;
        }
        // A partial read counts as a failure, so callers never see half-filled buffers.
        return m_source.ReadAt(offset, buffer, size) == size;
    }

    // A count of characters and the 16-bit characters; as much as the file holds, cut at the
    // longest name a dump carries.
    CString ReadString(uint64_t offset) {
        CString text;
        if (offset > 0x7FFFFFFFu) {
            Report.Warning(L"Failed ReadString seek to location %u.", static_cast<unsigned>(offset));
            return text;
        }
        unsigned char count[4];
        if (m_source.ReadAt(offset, count, 4) != 4) {
            Report.Warning(L"Failed ReadString length read.");
            return text;
        }
        // Example: wanted 5000 with 300 bytes after start gives left 150, so n is 150; wanted 5000
        // with plenty of room gives n 1024.
        const uint32_t wanted = Le32(count);
        const uint64_t start = offset + 4;
        const uint64_t left = m_source.Size() > start ? (m_source.Size() - start) / 2 : 0;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({wanted, left, kMaxStringChars}));
        std::vector<unsigned char> raw(size_t(n) * 2);
        // got counts only whole 16-bit characters actually returned, so an odd trailing byte is
        // dropped.
        const size_t got = n ? m_source.ReadAt(start, raw.data(), raw.size()) / 2 : 0;
        std::wstring chars;
        chars.reserve(got);
        for (size_t i = 0; i < got; ++i) {
            const wchar_t c = static_cast<wchar_t>(Le16(&raw[i * 2]));
            // The text ends at the first zero character even if the count says more.
            if (c == 0) break;
            chars += c;
        }
        // Warns when fewer characters than asked, up to the cap, came back. Wanted 5000 with 150
        // available warns; wanted 2000 with room yields 1024 with no warning.
        if (got < std::min<uint64_t>(wanted, kMaxStringChars)) Report.Warning(L"Failed ReadString tchar read.");
        text = CString(chars.c_str());
        return text;
    }

    uint64_t Size() const { return m_source.Size(); }

private:
    TDumpSource& m_source;
};

CString Version(uint32_t high, uint32_t low) {
    CString v;
    v.Format(L"%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
    return v;
}

}  // namespace

// Returns fewer bytes near the end and 0 past it; for example, size 10, offset 8 and count 4 copy
// 2 bytes.
size_t TMemoryDumpSource::ReadAt(uint64_t offset, void* buffer, size_t count) {
    if (offset >= m_size) return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(count, m_size - offset));
    std::memcpy(buffer, m_data + offset, n);
    return n;
}

// Any code not listed gives "Unknown exception".
LPCTSTR ExceptionCodeText(DWORD code) {
    switch (code) {
        case 0x80000002: return L"Datatype misalignment";
        case 0x80000003: return L"Breakpoint reached";
        case 0x80000004: return L"Single step instruction";
        case 0xC0000005: return L"Access violation";
        case 0xC0000006: return L"Memory page could not be accessed";
        case 0xC000001D: return L"Illegal instruction";
        case 0xC0000025: return L"Can't continue from noncontinuable exception";
        case 0xC0000026: return L"Invalid disposition";
        case 0xC000008C: return L"Array bounds exceeded";
        case 0xC000008D: return L"Floating point operand denormal";
        case 0xC000008E: return L"Floating point divide by zero";
        case 0xC000008F: return L"Inexact floating result";
        case 0xC0000090: return L"Invalid floating point operation";
        case 0xC0000091: return L"Floating point overflow";
        case 0xC0000092: return L"Floating point op resulted in stack under/overflow";
        case 0xC0000093: return L"Floating point underflow";
        case 0xC0000094: return L"Integer divide by zero";
        case 0xC0000095: return L"Integer overflow";
        case 0xC0000096: return L"Attemp to execute private instruction";
        case 0xC00000FD: return L"Stack overflow";
        default: return L"Unknown exception";
    }
}

// Values that are never found stay zero or empty. The header gives the stream count at byte 8 and
// the directory offset at byte 12. If the header read fails, only the "Found minidump" line is
// written.
void ReportDumpFrom(TDumpSource& source, const CString& path) {
    TDumpReader reader(source);
    bool haveSystem = false, haveBucket = false, haveException = false;
    uint32_t build = 0;
    CString eventType, appName, moduleName, appVersion, moduleVersion;
    uint32_t excOffset = 0;
    uint32_t threadId = 0, processId = 0, excCode = 0, excAddress = 0;
    uint32_t regs[17] = {};

    unsigned char header[32];
    if (reader.ReadBlock(0, header, sizeof header)) {
        const uint64_t directory = Le32(header + 12);
        // A damaged count cannot take the reader past the bytes the directory can hold.
        const uint64_t room = reader.Size() > directory ? (reader.Size() - directory) / kDirectoryEntrySize : 0;
        const uint64_t streams = std::min<uint64_t>(Le32(header + 8), room);
        // Field entries of every exception stream together: no more than the file can hold, so
        // that many directory entries naming one stream cannot multiply the work.
        uint64_t fieldBudget = reader.Size() / 8;
        for (uint64_t i = 0; i < streams; ++i) {
            unsigned char entry[kDirectoryEntrySize];
            // The walk ends at the first entry that cannot be read.
            if (!reader.ReadBlock(directory + kDirectoryEntrySize * i, entry, sizeof entry)) break;
            const uint32_t type = Le32(entry);
            const uint64_t at = Le32(entry + 8);
            if (type == kSystemInfoStream) {
                unsigned char info[64];
                if (reader.ReadBlock(at, info, sizeof info)) build = Le32(info + 28);
                // Set even if the info block fails to read, so the report then shows build 0.
                haveSystem = true;
            } else if (type == kBucketStream) {
                unsigned char p[64];
                if (reader.ReadBlock(at, p, sizeof p)) {
                    // The bucket block holds string offsets at 4, 12 and 28, version pairs at
                    // 20/24 and 36/40, and the exception offset at 44.
                    eventType = reader.ReadString(Le32(p + 4));
                    appName = reader.ReadString(Le32(p + 12));
                    appVersion = Version(Le32(p + 20), Le32(p + 24));
                    moduleName = reader.ReadString(Le32(p + 28));
                    moduleVersion = Version(Le32(p + 36), Le32(p + 40));
                    excOffset = Le32(p + 44);
                }
                haveBucket = true;
            } else if (type == kExceptionStream) {
                // A later exception stream overwrites the values taken from an earlier one.
                haveException = true;
                unsigned char eh[32];
                if (!reader.ReadBlock(at, eh, sizeof eh)) continue;
                // The first two 16-bit words give the header and record sizes; the thread and
                // process ids follow at 12 and 16.
                const uint64_t headerSize = Le16(eh);
                const uint64_t recordSize = Le16(eh + 2);
                threadId = Le32(eh + 12);
                processId = Le32(eh + 16);
                unsigned char record[16];
                // The code is read from the record's start and the address from its byte 12. Both
                // are skipped when the stated record size is under 16.
                if (recordSize >= sizeof record && reader.ReadBlock(at + headerSize, record, sizeof record)) {
                    excCode = Le32(record);
                    excAddress = Le32(record + 12);
                }
                // The field list follows right after the header and the record.
                const uint64_t listStart = at + headerSize + recordSize;
                unsigned char lh[16];
                if (!reader.ReadBlock(listStart, lh, sizeof lh)) continue;
                const uint64_t listHeaderSize = Le16(lh);
                const uint64_t entrySize = Le16(lh + 2);
                uint64_t fields = Le32(lh + 4);
                uint64_t dataAt = Le32(lh + 12);
                const uint64_t entriesAt = listStart + listHeaderSize;
                // Entries shorter than their two words cannot be read; the count is bounded by
                // the entries the file can hold.
                if (entrySize < 8) fields = std::min<uint64_t>(fields, 1);
                else fields = std::min<uint64_t>(fields, reader.Size() > entriesAt ? (reader.Size() - entriesAt) / entrySize : 0);
                fields = std::min(fields, fieldBudget);
                // The budget is shared by all exception streams, so repeated directory entries for
                // one stream draw from the same total.
                fieldBudget -= fields;
                for (uint64_t k = 0; k < fields; ++k) {
                    unsigned char fe[8];
                    if (entrySize < sizeof fe || !reader.ReadBlock(entriesAt + k * entrySize, fe, sizeof fe)) {
                        // Warns only when entries remained after the one that failed.
                        if (k + 1 < fields) Report.Warning(L"Abandoning remaining field info structures due to read failure.");
                        break;
                    }
                    const uint32_t fieldType = Le32(fe);
                    const uint32_t fieldSize = Le32(fe + 4);
                    // Type 2 carries 17 register words at the current data offset, and type 3 is
                    // passed over silently. Data blocks lie back to back, so the offset advances
                    // by each field's size whatever its type.
                    if (fieldType == 2) {
                        unsigned char block[17 * 4];
                        if (reader.ReadBlock(dataAt, block, sizeof block))
                            for (int w = 0; w < 17; ++w) regs[w] = Le32(block + 4 * w);
                    } else if (fieldType != 3) {
                        Report.Warning(L"Unrecognized/unhandled exception stream field info type in dump file.");
                    }
                    dataAt += fieldSize;
                }
            } else {
                Report.Debug(L"Unrecognized/unhandled stream type in dump file.");
            }
        }
    }

    // Written even when nothing could be read, so every opened dump leaves at least this line.
    Report.Warning(L"Found minidump in %s", path);
    if (haveSystem) Report.Warning(L"OS build=%u", build);
    if (haveBucket)
        Report.Warning(L"Event type=%s, app=%s, app ver=%s, module=%s, mod ver=%s, exc offset=0x%x", eventType, appName,
                       appVersion, moduleName, moduleVersion, excOffset);
    if (haveException) {
        Report.Warning(L"ProcessID=0x%x, ThreadID=0x%x, exc code=0x%x (%s), exc address=0x%x", processId, threadId, excCode,
                       ExceptionCodeText(excCode), excAddress);
        // Register words are printed by position: word 16 as PC, 0 as PSR, 14 as SP, 15 as LR,
        // then 1 to 13 as R1 to R13.
        Report.Warning(L"Int reg dump: PC=0x%x, PSR=0x%x, SP=0x%x, LR=0x%x, R1=0x%x, R2=0x%x, R3=0x%x, R4=0x%x, R5=0x%x, "
                       L"R6=0x%x, R7=0x%x, R8=0x%x, R9=0x%x, R10=0x%x, R11=0x%x, R12=0x%x, R13=0x%x",
                       regs[16], regs[0], regs[14], regs[15], regs[1], regs[2], regs[3], regs[4], regs[5], regs[6], regs[7],
                       regs[8], regs[9], regs[10], regs[11], regs[12], regs[13]);
    }
}

namespace {

class TFileDumpSource : public TDumpSource {
public:
    // The length is taken once here, and every bound in the reader uses this value.
    explicit TFileDumpSource(CFile& file) : m_file(file), m_size(file.GetLength()) {}
    uint64_t Size() const override { return m_size; }
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) override {
        try {
            // Any exception from the file read becomes 0 bytes, which the reader treats as a
            // failed read.
            return m_file.ReadAt(offset, buffer, static_cast<UINT>(count));
        } catch (...) {
            return 0;
        }
    }

private:
    CFile& m_file;
    uint64_t m_size;
};

}  // namespace

bool ReportCrashDump(const CString& path) {
    CFile file;
    if (!file.Open(path, CFile::modeRead | CFile::shareDenyNone)) {
        Report.Warning(L"Failed to open minidump file.");
        return false;
    }
    TFileDumpSource source(file);
    ReportDumpFrom(source, path);
    // Abort closes the file without throwing on close errors.
    file.Abort();
    return true;
}

// Returns true when at least one dump file could be opened.
bool ReportNewCrashDumps() {
    const CString root = L"\\Windows\\DumpFiles\\";
    bool opened = false;
    std::vector<CString> folders;
    WIN32_FIND_DATA fd;
    HANDLE find = FindFirstFile(root + L"*.*", &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) folders.push_back(root + fd.cFileName);
        } while (FindNextFile(find, &fd));
        FindClose(find);
    }
    for (const CString& folder : folders) {
        // The match is on the whole path, so a folder already renamed with "Reported" is skipped.
        if (folder.Find(L"Reported") >= 0) continue;
        WIN32_FIND_DATA dump;
        HANDLE d = FindFirstFile(folder + L"\\*.kdmp", &dump);
        if (d == INVALID_HANDLE_VALUE) continue;
        FindClose(d);
        // Only the first .kdmp found in a folder is reported, and the folder is renamed even if
        // that file failed to open.
        if (ReportCrashDump(folder + L"\\" + dump.cFileName)) opened = true;
        for (int n = 1; n <= kMaxRenameTries; ++n) {
            CString target;
            // Example: the first free name among "<folder> Reported 001", "002" and so on is
            // chosen.
            target.Format(L"%s Reported %03d", folder, n);
            if (GetFileAttributes(target) != INVALID_FILE_ATTRIBUTES) continue;
            // A failed rename is logged and not retried, so that folder is reported again on the
            // next scan.
            if (!MoveFile(folder, target)) Report.Warning(L"Failed renaming %s: %d", folder, static_cast<int>(GetLastError()));
            break;
        }
    }
    return opened;
}
