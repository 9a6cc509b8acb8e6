// Crash dumps as the start-up's report reads them from "\Windows\DumpFiles": whatever the
// bytes, the report ends quickly with a bounded number of lines, each of bounded length, and
// always names the dump.
// fuzz-links: ZavoCore Utils
#include <cstdint>
#include <string>

#include "base/services/report.h"
#include "fuzzsupport.h"
#include "mainprogram/core/crashdumps.h"

namespace {

struct Counter {
    uint64_t lines = 0;
    size_t longest = 0;
    bool named = false;
};
Counter g_count;

void Count(void*, int, LPCTSTR text) {
    ++g_count.lines;
    const std::wstring t(text ? text : L"");
    g_count.longest = std::max(g_count.longest, t.size());
    if (t == L"Found minidump in fuzz.kdmp") g_count.named = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Report.SetSerialDebugFilter(0);  // no line leaves the process
    Report.Hook(&Count, nullptr);
    Report.SetFilter(&Count, REPORT_DEBUG | REPORT_STATUS | REPORT_WARNING | REPORT_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_count = Counter();
    TMemoryDumpSource source(data, size);
    ReportDumpFrom(source, L"fuzz.kdmp");
    FUZZ_CHECK(g_count.named);
    FUZZ_CHECK(g_count.lines <= 16 + size / 2);
    FUZZ_CHECK(g_count.longest <= 6000);
    return 0;
}
