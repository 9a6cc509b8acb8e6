// The board configuration: <root>/.station/board.ini, sections of "key = value" lines
// (";" and "#" start comments). Section and key names are matched without regard to case.
// The file is read again whenever it changes, so a test or the board tool can edit it while the
// station runs. A new root gets the default configuration.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace BoardConfig {

// Values; the default when the section or key is missing (or a number does not parse).
std::wstring GetString(const wchar_t* section, const wchar_t* key, const wchar_t* def = L"");
// Decimal, or hexadecimal with 0x; a leading '-' is allowed.
int64_t GetInt(const wchar_t* section, const wchar_t* key, int64_t def);
bool Has(const wchar_t* section, const wchar_t* key);
// The section names in file order.
std::vector<std::wstring> Sections();
// The keys of a section in file order.
std::vector<std::wstring> Keys(const wchar_t* section);

// Sets (or with a null value removes) one key and rewrites the file atomically.
bool Set(const wchar_t* section, const wchar_t* key, const wchar_t* value);
bool SetInt(const wchar_t* section, const wchar_t* key, int64_t value);

// Changes whenever the values were read again with a different content.
uint64_t Generation();

// The text of the default configuration.
const char* DefaultText();

}  // namespace BoardConfig
