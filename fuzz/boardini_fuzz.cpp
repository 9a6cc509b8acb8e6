// board.ini as a hand or a tool may leave it: every section and key read as text and as a number.
// Then the file is rewritten through Set and must still hold every key it had.
// fuzz-links: Platform
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "platform/board/boardconfig.h"

namespace {

bool Named(const std::wstring& name) { return name.find(L'\0') == std::wstring::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return -1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(fuzz::ReplaceStateFile("board.ini", text));
    std::vector<std::wstring> sections = BoardConfig::Sections();
    sections.push_back(L"");  // the keys before the first section
    size_t keys = 0;
    for (const std::wstring& section : sections) {
        for (const std::wstring& key : BoardConfig::Keys(section.c_str())) {
            // A name with a zero byte in it cannot be asked for by name.
            if (Named(section) && Named(key)) FUZZ_CHECK(BoardConfig::Has(section.c_str(), key.c_str()));
            (void)BoardConfig::GetString(section.c_str(), key.c_str());
            (void)BoardConfig::GetInt(section.c_str(), key.c_str(), -1);
            ++keys;
        }
    }
    (void)BoardConfig::GetInt(L"Board", L"Type", 3);
    // A change through the platform keeps what the file held, and adds the new key.
    if (!sections.empty() && keys < 64 && BoardConfig::Set(L"Fuzz", L"Added", L"-9223372036854775808")) {
        FUZZ_CHECK(BoardConfig::GetInt(L"Fuzz", L"Added", 0) == INT64_MIN);
        for (const std::wstring& section : sections)
            for (const std::wstring& key : BoardConfig::Keys(section.c_str()))
                if (Named(section) && Named(key)) FUZZ_CHECK(BoardConfig::Has(section.c_str(), key.c_str()));
    }
    return 0;
}
