// Cellular modem replies of any bytes through the reply readers: the comma-separated fields, the
// +CSQ reader, the trimming and the hiding of secrets in report lines. A reply comes from the
// modem; nothing that reads it may crash, hang or answer values outside their range.
// fuzz-links: GPRS
#include <cstdint>
#include <string>

#include "cellular/modem.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int n = in.ConsumeIntegralInRange<int>(-2, 12);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    CString reply;
    for (char c : bytes) reply += c;

    const CString field = TModem::ExtractCsv(reply, n);
    FUZZ_CHECK(field.GetLength() <= reply.GetLength());
    if (n < 1) FUZZ_CHECK(field.IsEmpty());

    const CString trimmed = TModem::Trim(reply);
    for (int i = 0; i < trimmed.GetLength(); ++i) FUZZ_CHECK(trimmed[i] >= 32 && trimmed[i] <= 126);

    int strength = 12345, quality = 12345;
    if (TModem::ParseCsq(reply, strength, quality)) {
        FUZZ_CHECK(strength == 99 || (strength >= -113 && strength <= -51 && (strength & 1)));
        FUZZ_CHECK(quality == 990 || (quality >= 1 && quality <= 181));
    } else {
        FUZZ_CHECK(strength == 12345 && quality == 12345);
    }

    const CString shown = TModem::Redacted(reply);
    CString upper = reply;
    upper.MakeUpper();
    if (upper.Find(L"+CPIN=") >= 0) FUZZ_CHECK(shown.Right(4) == CString(L"****"));
    return 0;
}
