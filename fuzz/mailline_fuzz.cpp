// Mailbox lines of any bytes through the cellular diagnostic menu's shortening. The lines come
// from the remote communications program; shortening may not crash or lengthen a line.
// fuzz-links: GPRS
#include <cstdint>
#include <string>

#include "cellular/gprsdiagmenu.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    CString line;
    for (char c : bytes) line += static_cast<wchar_t>(static_cast<unsigned char>(c));
    const CString shown = TGPRSDiagnosticMenu::ShortenMailLine(line);
    FUZZ_CHECK(shown.GetLength() <= line.GetLength());
    if (line.GetLength() <= 20) FUZZ_CHECK(shown == line);
    return 0;
}
