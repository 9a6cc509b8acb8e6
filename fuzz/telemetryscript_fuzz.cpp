// The telemetry devices' script of the device-simulator program: read or refused with a message
// naming its line; what is read is commands the kind knows, with their values in range.
// fuzz-links: DeviceSim
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "platform/sim/iridiumsbd.h"
#include "platform/sim/telemetryscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 16384) return -1;
    // The first byte picks the kind.
    static const char* const kKinds[] = {"transmitter", "cellular", "sbd", "alert"};
    const std::string kind = kKinds[data[0] % 4];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<sim::TelemetryCommand> commands;
    std::string error;
    if (!sim::ParseTelemetryScript(kind, text, commands, error)) {
        FUZZ_CHECK(error.rfind("line ", 0) == 0 && commands.empty());
        return 0;
    }
    FUZZ_CHECK(error.empty());
    for (const sim::TelemetryCommand& c : commands) {
        FUZZ_CHECK(!c.word.empty() && c.word.find_first_of(" \t\r\n") == std::string::npos);
        FUZZ_CHECK(c.number >= 0 && c.number <= 600000);
        if (c.word == "sms") FUZZ_CHECK(kind == "cellular" && !c.from.empty() && !c.text.empty() && c.action);
        if (c.word == "mt")
            FUZZ_CHECK(kind == "sbd" && !c.text.empty() && c.text.size() <= sim::IridiumSBD::kMaxMT && c.action);
        if (c.word == "baud") FUZZ_CHECK(c.number == 300 || c.number == 1200 || c.number == 2400);
        if (c.word == "ring") FUZZ_CHECK(c.action && kind != "transmitter" && kind != "alert");
    }
    return 0;
}
