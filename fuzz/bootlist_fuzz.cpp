// The boot list ("\flash disk\Autoexec.bat"): any bytes give lines in file order, each with a
// line number inside the file, a program and a command line that are pieces of that line
// (never a line end inside; the command line neither starts nor ends with a blank).
// fuzz-links: ZavoBootCore
#include <string>
#include <string_view>

#include "fuzzsupport.h"
#include "platform/boot/bootlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    int lines = 1;
    for (char c : text) lines += c == '\n';
    int previous = 0;
    for (const BootLine& b : ParseBootList(text)) {
        FUZZ_CHECK(b.number > previous && b.number <= lines);
        previous = b.number;
        FUZZ_CHECK(b.program.find('\n') == std::string::npos);
        FUZZ_CHECK(b.commandLine.find('\n') == std::string::npos);
        if (!b.commandLine.empty()) {
            FUZZ_CHECK(b.commandLine.front() != ' ' && b.commandLine.front() != '\t');
            FUZZ_CHECK(b.commandLine.back() != ' ' && b.commandLine.back() != '\t' && b.commandLine.back() != '\r');
            FUZZ_CHECK(text.find(b.commandLine) != std::string_view::npos);
        }
        FUZZ_CHECK(text.find(b.program) != std::string_view::npos);
    }
    return 0;
}
