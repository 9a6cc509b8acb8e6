// What a data modem answers to a command (any bytes a modem or a line fault gives), and phone
// numbers from a transferred setup through the dial check: an answer gives 0 only when it begins
// with the digit 0, 255 for no number, and no crash; a number that passes holds no command text
// (no ";", no control character, no letter but the dial modifiers and a leading D).
// fuzz-links: Halvet Utils Platform
#include <string>

#include "fuzzsupport.h"
#include "serialprotocol/porthandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The answer as ModemCommand collects it: up to the first carriage return.
    const std::string answer = bytes.substr(0, bytes.find('\r'));
    const int result = ParseModemResult(answer);
    if (result == 0) FUZZ_CHECK(!answer.empty() && answer[0] == '0');
    bool digit = false;
    for (char c : answer) digit = digit || (c >= '1' && c <= '9');
    if (!digit && !(answer.size() && answer[0] == '0')) FUZZ_CHECK(result == MODEM_NO_ANSWER);
    FUZZ_CHECK(IsFailedCall(result) == (result == 3 || result == 4 || result == 6 || result == 7 || result == 8 ||
                                        result == MODEM_NO_ANSWER));

    const CString number(AnsiToWide(bytes));
    if (IsDialString(number)) {
        for (int i = 0; i < number.GetLength(); ++i) {
            const wchar_t c = number[i];
            FUZZ_CHECK(c >= 0x20 && c != L';');
            const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
            if (letter) FUZZ_CHECK(std::wstring(L"WPTwpt").find(c) != std::wstring::npos || (c == L'D' && i == 0));
        }
    }
    return 0;
}
