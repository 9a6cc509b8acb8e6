// The self-test's results file as a power-up reads it, over any bytes: the decision whether the
// last run ended cleanly (or must be recovered) and the summary shown to the operator. The
// summary always begins with one of the three status lines and then holds the file's text.
// fuzz-links: ZavoCore Utils
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzzsupport.h"
#include "mainprogram/core/selftest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    const bool clean = TSelfTest::EndedCleanly(file);
    FUZZ_CHECK(clean == TSelfTest::EndedCleanly(file));
    FUZZ_CHECK(!file.empty() || clean);
    const CString summary = TSelfTest::Summary(&file);
    const bool known = summary.Find(L"Stauts: ABORT\r") == 0 || summary.Find(L"Status: FAIL\r") == 0 ||
                       summary.Find(L"Status: PASS\r") == 0;
    FUZZ_CHECK(known);
    // The status line, then the file's text (up to a NUL byte, as 8-bit text reads).
    FUZZ_CHECK(static_cast<size_t>(summary.GetLength()) <= 14 + std::max<size_t>(20, file.size()));
    return 0;
}
