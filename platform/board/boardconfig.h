// The board configuration: <root>/.station/board.ini, sections of "key = value" lines
// (";" and "#" start comments). Section and key names are matched without regard to case.
// The file is read again whenever it changes, so a test or the board tool can edit it while the
// station runs. A new root gets the default configuration.
#pragma once
#include "platform_api.h"
#include <cstdint>
#include <string>
#include <vector>

namespace BoardConfig {

// Values; the default when the section or key is missing (or a number does not parse).
PLATFORM_API std::wstring GetString(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"");
// Decimal, or hexadecimal with 0x; a leading '-' is allowed.
PLATFORM_API int64_t GetInt(const wchar_t* section, const wchar_t* key, int64_t def);
PLATFORM_API bool Has(const wchar_t* section, const wchar_t* key);
// The section names in file order.
PLATFORM_API std::vector<std::wstring> Sections();
// The keys of a section in file order.
PLATFORM_API std::vector<std::wstring> Keys(const wchar_t* section);

// Sets (or with a null value removes) one key and rewrites the file atomically.
PLATFORM_API bool Set(const wchar_t* section, const wchar_t* key, const wchar_t* value);
PLATFORM_API bool SetInt(const wchar_t* section, const wchar_t* key, int64_t value);

// Changes whenever the values were read again with a different content.
PLATFORM_API uint64_t Generation();

// The text of the default configuration.
PLATFORM_API const char* DefaultText();

}  // namespace BoardConfig
