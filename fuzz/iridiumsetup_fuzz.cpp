// The Iridium manager's setup section as a setup file holds it (the input is what stands between
// "<IridiumMgr>" and "</IridiumMgr>"; it comes from users, laptops and damaged cards). Whatever it
// holds, the section reads without a crash or a hang, every device it makes sits on its own
// reserved port, and what is written reads back to the same text.
// fuzz-links: Iridium Telemetry Coms Engine Station Utils Platform
#include <string>

#include "devicemgrsection.h"
#include "fuzzsupport.h"
#include "iridium/iridiummgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (fuzz::UsePorts(L"IRIDIUM"), true);
    (void)ready;
    const std::wstring text = fuzz::Text(std::string(reinterpret_cast<const char*>(data), size));
    fuzz::CheckSection(IridiumMgr, text, false);
    return 0;
}
