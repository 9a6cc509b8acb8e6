// The tokenizer over texts from files and replies, with delimiters and quotes from the input.
// With one delimiter, no quotes and empty pieces kept, the pieces joined again give the text.
// fuzz-links: Utils
#include <string>

#include "base/values/tokenizer.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool keepEmpty = in.ConsumeBool();
    const bool withQuotes = in.ConsumeBool();
    const std::wstring delimiters = fuzz::Text(in.ConsumeRandomLengthString(4));
    const std::wstring quotes = fuzz::Text(in.ConsumeRandomLengthString(3));
    const std::wstring text = fuzz::Text(in.ConsumeRemainingBytesAsString());
    CTokenizer tok(text.c_str(), delimiters.c_str(), keepEmpty, withQuotes ? quotes.c_str() : nullptr);
    const int n = tok.NumberOfTokens();
    FUZZ_CHECK(n >= 0);
    std::wstring joined;
    for (int i = -1; i <= n; ++i) {
        const wchar_t* t = tok.ReturnToken(i);
        FUZZ_CHECK(t != nullptr);
        if (i < 0 || i == n) {
            FUZZ_CHECK(*t == L'\0');
            continue;
        }
        FUZZ_CHECK(tok.CheckForString(t));
        if (i > 0) joined += delimiters.empty() ? L"" : delimiters.substr(0, 1);
        joined += t;
    }
    if (keepEmpty && !withQuotes && delimiters.size() == 1) FUZZ_CHECK(joined == text);
    if (delimiters.empty() && !withQuotes && !text.empty()) FUZZ_CHECK(n == 1 && joined == text);
    return 0;
}
