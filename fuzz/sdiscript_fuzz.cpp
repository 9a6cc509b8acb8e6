// The SDI-12 sensors' script of the device-simulator program: read or refused with a message
// naming its line; what is read is a set of sensors the simulator can answer for.
// fuzz-links: DeviceSim
#include <set>
#include <string>
#include <vector>

#include "fuzzsupport.h"
#include "platform/sim/sdiscript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return -1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<sim::SdiSensor> sensors;
    std::string error;
    if (!sim::ParseSdiScript(text, sensors, error)) {
        FUZZ_CHECK(!error.empty() && sensors.empty());
        return 0;
    }
    FUZZ_CHECK(error.empty() && !sensors.empty());
    std::set<char> addresses;
    for (const sim::SdiSensor& s : sensors) {
        FUZZ_CHECK(addresses.insert(s.address).second);
        FUZZ_CHECK(!s.values.empty() && s.values.size() <= 9);
        FUZZ_CHECK(s.seconds >= 0 && s.seconds <= 999);
        for (const std::string& v : s.values) {
            FUZZ_CHECK(v.size() >= 2 && v.size() <= 9 && (v[0] == '+' || v[0] == '-'));
            FUZZ_CHECK(v.find_first_not_of("0123456789.", 1) == std::string::npos);
        }
    }
    return 0;
}
