// The report of new crash dumps: at start-up every dump folder under "\Windows\DumpFiles" that
// has not been reported yet gets a few report lines about its crash and a new name
// ("<folder> Reported 001"), so that it is reported once.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/text/strings.h"
#include "platform/kernel/types.h"

// Where a dump's bytes come from: a file, or memory for the checks of the reader.
class TDumpSource {
public:
    virtual ~TDumpSource() = default;
    virtual uint64_t Size() const = 0;
    // Bytes read at the offset (fewer at the end).
    virtual size_t ReadAt(uint64_t offset, void* buffer, size_t count) = 0;
};

class TMemoryDumpSource : public TDumpSource {
public:
    TMemoryDumpSource(const void* data, size_t size) : m_data(static_cast<const unsigned char*>(data)), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) override;

private:
    const unsigned char* m_data;
    size_t m_size;
};

// The text of an exception code; "Unknown exception" for a code not in the table.
LPCTSTR ExceptionCodeText(DWORD code);

// Writes the report lines of one dump read from the source; the path names it in the lines.
void ReportDumpFrom(TDumpSource& source, const CString& path);
// Reports the dump file; false only when it cannot be opened.
bool ReportCrashDump(const CString& path);
// Reports and renames every unreported dump folder; true when at least one dump file could
// be opened.
bool ReportNewCrashDumps();
