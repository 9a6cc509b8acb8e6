// Port detection from the active serial drivers of the registry, whatever their names: each
// subkey's "Name" comes from the input (one name per line). Detection adds only ports within
// the registry's range, always the board's port 4, and every port it lists has a device name
// and a display name of its number.
// fuzz-links: Coms Utils
#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

#include "base/services/regaccess.h"
#include "fuzzsupport.h"
#include "platform/files/registry.h"
#include "ports/coms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Registry::DeleteNode(HKEY_LOCAL_MACHINE, L"Drivers\\Active");
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int i = 0; i < 16 && start <= bytes.size(); ++i) {
        const size_t end = std::min(bytes.find('\n', start), bytes.size());
        const std::wstring name = fuzz::Text(bytes.substr(start, end - start));
        start = end + 1;
        wchar_t sub[32];
        std::swprintf(sub, 32, L"Drivers\\Active\\%02d", i);
        if (HKEY key = Registry::CreateKey(HKEY_LOCAL_MACHINE, sub)) {
            Registry::SetString(key, L"Name", name.c_str());
            Registry::CloseKey(key);
        }
    }
    TComs coms;
    std::vector<unsigned> ports;
    coms.ListPorts(ports);
    FUZZ_CHECK(coms.IsPort(4));
    FUZZ_CHECK(static_cast<int>(ports.size()) == coms.GetPortCount());
    for (unsigned p : ports) {
        FUZZ_CHECK(p <= static_cast<unsigned>(TComs::MAX_PORT));
        CString expected;
        expected.Format(L"COM%u:", p);
        FUZZ_CHECK(coms.GetDisplayName(static_cast<int>(p)) == expected);
        FUZZ_CHECK(!coms.IsReserved(static_cast<int>(p)));
    }
    return 0;
}
