// Iridium modem replies of any bytes: through the cleaning of a command's reply (echo, "SBDRING",
// white space), the +SBDIX reader, and +SBDRB frames (length, message, checksum). A reply comes
// from the modem; nothing that reads it may crash, hang or take a message that does not check.
// fuzz-links: Iridium Telemetry Engine Station Utils Platform
#include <cstdint>
#include <string>

#include "fuzzsupport.h"
#include "iridium/iridium.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string command = in.ConsumeRandomLengthString(16);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    CString reply;
    for (char c : bytes) reply += c;
    CString word;
    for (char c : command) word += c;

    const CString cleaned = TIridium::CleanReply(reply, word);
    FUZZ_CHECK(cleaned.GetLength() <= reply.GetLength());
    if (!cleaned.IsEmpty()) {
        const auto blank = [](wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); };
        FUZZ_CHECK(!blank(cleaned[0]));
        FUZZ_CHECK(!blank(cleaned[cleaned.GetLength() - 1]));
    }

    TSBDI result;
    result.momsn = 12345;
    if (!TIridium::ParseSBDI(cleaned, result)) FUZZ_CHECK(result.momsn == 12345);

    TData frame(bytes.data(), static_cast<int>(bytes.size()));
    TData message("untouched");
    if (TIridium::DecodeSBDRB(frame, message)) {
        FUZZ_CHECK(message.GetLength() <= TIridium::MAX_MT_BUFFER);
        FUZZ_CHECK(message.GetLength() + 4 <= frame.GetLength());
        const unsigned sum = (static_cast<unsigned char>(frame[message.GetLength() + 2]) << 8) |
                             static_cast<unsigned char>(frame[message.GetLength() + 3]);
        FUZZ_CHECK(sum == TIridium::ComputeChecksum(message));
    } else {
        FUZZ_CHECK(message.GetLength() == 9);
    }
    return 0;
}
