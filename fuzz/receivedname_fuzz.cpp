// Names from outside the station (the YMODEM header of a received file, an upgrade archive's
// entry path) checked by the one plain-name check before they are put below a folder: a name
// that passes names exactly one entry of that folder, and a relative path that passes stays
// below it, component for component.
// fuzz-links: Utils Platform
#include <string>
#include <vector>

#include "base/services/paths.h"
#include "base/transfer/stagedunzip.h"
#include "fuzzsupport.h"
#include "platform/files/boardpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 600) return -1;
    const CString name(fuzz::Text(std::string(reinterpret_cast<const char*>(data), size)).c_str());
    if (Path::IsPlainFileName(name)) {
        const std::vector<std::wstring> parts = SplitBoardPath((L"\\Flash Disk\\" + name).GetString());
        FUZZ_CHECK(parts.size() == 2);
        FUZZ_CHECK(parts[0] == L"Flash Disk");
        FUZZ_CHECK(parts[1] == name.GetString());
        FUZZ_CHECK(TStagedUnzip::IsPlainRelativePath(name));
    }
    if (TStagedUnzip::IsPlainRelativePath(name)) {
        const std::vector<std::wstring> parts = SplitBoardPath((L"\\Flash Disk\\Zavo\\" + name).GetString());
        FUZZ_CHECK(parts.size() >= 3);
        FUZZ_CHECK(parts[0] == L"Flash Disk" && parts[1] == L"Zavo");
        size_t components = 1;
        for (int i = 0; i < name.GetLength(); ++i) components += name[i] == L'\\' ? 1 : 0;
        FUZZ_CHECK(parts.size() == 2 + components);
    }
    return 0;
}
