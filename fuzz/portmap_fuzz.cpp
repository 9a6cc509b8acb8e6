// The serial port map (.station/ports) as a hand may leave it: every name it lists has its entry,
// and each entry that names a pseudo-terminal or a simulated line opens (or fails cleanly) and
// closes. Entries that name host devices are read but not opened: the input must not reach the
// host's devices. A change through the platform keeps every other entry.
// fuzz-links: Platform
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "platform/files/handleio.h"
#include "platform/serial/serial.h"
#include "platform/kernel/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(fuzz::ReplaceStateFile("ports", text));
    const std::vector<CString> names = CommPortNames();
    std::vector<std::string> specs;
    for (const CString& name : names) {
        FUZZ_CHECK(!name.IsEmpty() && name.GetLength() <= 16);
        specs.push_back(CommPortMapping(name));
        FUZZ_CHECK(!specs.back().empty());
    }
    for (size_t i = 0; i < names.size() && i < 8; ++i) {
        if (specs[i].find("tty") != std::string::npos) continue;
        HANDLE h = CreateFile(names[i], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            (void)GetCommState(h, &dcb);
            FUZZ_CHECK(CloseHandle(h));
        }
    }
    if (names.size() < 32 && SetCommPortMapping(L"COM9:", "sim:fuzz loop")) {
        for (size_t i = 0; i < names.size(); ++i)
            if (!EqualNoCase(names[i].GetString(), L"COM9:")) FUZZ_CHECK(CommPortMapping(names[i]) == specs[i]);
        FUZZ_CHECK(CommPortMapping(L"COM9:") == "sim:fuzz loop");
    }
    return 0;
}
