// Device replies of any bytes through the autodetection's readers: the modem's answer to
// "ATI3I4" (read up to its first zero byte, as the detection hands it over) and the bytes read
// after the satellite transmitter's probe. A reply comes from whatever is at the port's far
// end; the readers may not crash, read past the bytes they were given, or name a kind the
// reply does not hold.
// fuzz-links: ZavoCore Engine Vessa Dorsel Station Coms Halvet LAN Modbus Utils Platform
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "mainprogram/menus/communications.h"

namespace {

bool Holds(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The probe's reader gets exactly the bytes read, in a buffer of their own size.
    std::vector<unsigned char> bytes(data, data + size);
    const bool transmitter = IsTransmitterProbeReply(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    const bool frame = size >= 8 && data[0] == 0x55 && data[1] == 0 && data[2] == 0 && data[3] == 1;
    const bool bye = size == 6 && std::memcmp(data, "Bye.", 4) == 0;
    FUZZ_CHECK(transmitter == (frame || bye));

    // The modem reply as the detection reads it: zero-terminated.
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::string reply = text.substr(0, text.find('\0'));
    const CString kind = ClassifyModemReply(text.c_str());
    const bool voice = Holds(reply, "V3.400C-V90_2M_DLS") || Holds(reply, "CX8180");
    const bool gprs = Holds(reply, "Telit") || Holds(reply, "GC864") || Holds(reply, "HE910");
    const bool iridium = Holds(reply, "TA10003") || Holds(reply, "IRIDIUM");
    const wchar_t* expected = voice ? L"VOICE" : gprs ? L"GPRS" : iridium ? L"IRIDIUM" : L"";
    FUZZ_CHECK(kind == expected);
    return 0;
}
