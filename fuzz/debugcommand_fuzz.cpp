// The debug commands over any argument text against the simulated board, and the argument
// parsing of PASSTHRU, RESTART and UPGRADE. The first byte picks the debug word; the rest is the
// argument text. Whatever comes: no crash, no hang, the session's lock free at the end, and a
// dump or fill never reaches further than its bound.
// fuzz-links: RemoteCore
#include <thread>

#include "fuzzsupport.h"
#include "platform/board/boardtest.h"
#include "remote/programs/bootlist.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/sessionpaths.h"
#include "remote/tests/sessiontest.h"

namespace {

// The words that change nothing lasting outside the simulated board (registry writes, recorded
// power states, the memory tests' gigabytes and the leak stay out).
const wchar_t* const kWords[] = {L"msg",   L"pin", L"turn", L"force", L"i2c", L"usbon", L"usboff", L"d",
                                 L"i",     L"iw",  L"id",   L"f",     L"o",   L"ow",    L"od",     L"regr",
                                 L"regrs", L"modules", L"exception", L"cemgrc.exe", L"memtest 0x"};

void Setup() {
    static bool done = false;
    if (done) return;
    done = true;
    fuzz::RunVirtualClock();
    boardtest::SetResetHook([](const std::wstring&) {});
    TRemoteSession::LineHandler = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    FuzzedDataProvider in(data, size);
    const size_t pick = in.ConsumeIntegral<uint8_t>();
    const std::wstring arguments = fuzz::Text(in.ConsumeRemainingBytesAsString());

    // The pass-through's switches and settings, RESTART's boot-list check and UPGRADE's choices.
    CString text(arguments.c_str());
    RemoveOption(text, L"/HW");
    RemoveOption(text, L"/ECHO");
    RemoveOption(text, L"/BREAK");
    RemoveOption(text, L"/CONTROL");
    int number = 0, dataBits = 0, parity = 0, stopBits = 0;
    CString device;
    DWORD baud = 0;
    if (ParseSerialSettings(text, number, device, baud, dataBits, parity, stopBits)) {
        FUZZ_CHECK(device.GetLength() >= 1 && device[device.GetLength() - 1] == L':');
        FUZZ_CHECK(parity >= 0 && parity <= 4);
        FUZZ_CHECK(stopBits >= 0 && stopBits <= 2);
    }
    if (RemoteArgumentsFit(CString(arguments.c_str()))) {
        FUZZ_CHECK(arguments.size() < 260);
        for (wchar_t c : arguments) FUZZ_CHECK(c >= 32 && c <= 126);
    }

    sessiontest::TMemorySession t;
    TRemoteSession& s = *t.Session;
    s.NoCarrierCheck = true;
    s.LoggedIn = true;
    s.UserName = L"op";
    s.UserLevel = 1;
    s.DebugCommands = true;
    s.PromptOn = false;
    s.CurrentDir = L"\\Flash Disk";
    const std::wstring word = kWords[pick % (sizeof kWords / sizeof kWords[0])];
    const std::wstring line = word + L" " + arguments;
    {
        TCriticalLock hold(s.PortWriteLock);
        s.ProcessLine(line.c_str());
    }
    // A dump shows at most its bound: 4,096 rows of 16 bytes and the closing line end.
    const std::string out = t.Port->TakeOutput();
    if (word == L"d") {
        size_t rows = 0;
        for (size_t at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at + 2)) ++rows;
        FUZZ_CHECK(rows <= 4096 + 1);
    }
    bool free = false;
    std::thread([&] {
        free = s.PortWriteLock.LockTry();
        if (free) s.PortWriteLock.Unlock();
    }).join();
    FUZZ_CHECK(free);
    s.LoggedIn = s.LoginPending = false;
    return 0;
}
