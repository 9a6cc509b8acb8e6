// A request line to the display module's socket (.station/display), as any program of the
// station's user may send it: answered "OK", "ERROR ..." or the screen ("ON"/"OFF" and two rows),
// never more keys than the line names, and nothing pressed for a refused line.
// fuzz-links: Platform
#include <string>

#include "fuzzsupport.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/board/i2c/displayserver.h"
#include "platform/board/i2c/i2cdisplay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One display module on the bus, powered (it has no address: keys are refused, the screen
    // answers).
    static const bool started = [] {
        BoardConfig::SetInt(L"Modules", L"Analog", 0);
        BoardConfig::SetInt(L"Modules", L"Digital", 0);
        BoardConfig::SetInt(L"Modules", L"Display", 1);
        HANDLE port = board::OpenI2C(4, 2);
        return port && board::SetI2CPower(port, TRUE);
    }();
    FUZZ_CHECK(started);
    const std::string request(reinterpret_cast<const char*>(data), size);
    const unsigned before = i2csim::FindDisplay(1) ? i2csim::FindDisplay(1)->Received(0) : 0;
    const std::string answer = i2csim::AnswerDisplayRequest(request);
    FUZZ_CHECK(!answer.empty() && answer.back() == '\n');
    FUZZ_CHECK(answer == "OK\n" || answer.rfind("ERROR ", 0) == 0 || answer.rfind("ON\n", 0) == 0 ||
               answer.rfind("OFF\n", 0) == 0);
    if (answer.rfind("O", 0) == 0 && answer != "OK\n") {
        // The screen: the state and two rows.
        size_t lines = 0;
        for (char c : answer) lines += c == '\n';
        FUZZ_CHECK(lines == 3);
    }
    if (i2csim::FindDisplay(1)) FUZZ_CHECK(i2csim::FindDisplay(1)->Received(0) == before);
    return 0;
}
