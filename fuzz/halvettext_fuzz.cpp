// What a terminal types in the text GETTAG dialogue of a serial port (anything a person or a
// line fault sends): the entry keeps at most its length, echoes no more than it was sent plus
// the take-backs and the line end, ends at the first carriage return, and reads as a finite
// number.
// fuzz-links: Halvet Utils Platform
#include <cmath>
#include <string>

#include "fuzzsupport.h"
#include "serialprotocol/porthandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TTypedEntry entry;
    std::string echo;
    size_t taken = 0;
    for (size_t i = 0; i < size; ++i) {
        const bool wasDone = entry.IsDone();
        const size_t before = echo.size();
        const bool done = entry.Put(data[i], echo);
        FUZZ_CHECK(done == entry.IsDone());
        FUZZ_CHECK(echo.size() - before <= 3);
        if (wasDone) FUZZ_CHECK(echo.size() == before);
        if (!wasDone) ++taken;
        FUZZ_CHECK(static_cast<int>(entry.GetText().size()) <= TTypedEntry::MaxLength);
        if (done && !wasDone) FUZZ_CHECK(data[i] == 13);
    }
    FUZZ_CHECK(taken <= size);
    const double v = entry.GetValue().AsDouble();
    FUZZ_CHECK(std::isfinite(v));
    FUZZ_CHECK(entry.GetValue().GetRightDigits() == 6);
    return 0;
}
