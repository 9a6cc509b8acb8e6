// What a voice modem sends the station (command answers with DLE-shielded events, doubled DLEs,
// touch-tone keys, stray bytes), as the remote communications program hands it over in pieces,
// read by the voice modem handler's command dialogue, its idle reader and its key wait: a command's
// result is never negative, the event bits are only those of known codes, a key is one of the
// touch-tone keys, and nothing waits past its time.
// fuzz-links: Halvet Utils Platform
// fuzz-options: -max_len=4096
#include <cstring>
#include <string>
#include <vector>

#include "base/ports/socketcomm.h"
#include "fuzzsupport.h"
#include "loopback.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/net/net.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/speechmodem.h"

namespace {

// The modem's bytes as the remote program's port data fields (ComData), in pieces.
void Feed(SOCKET peer, FuzzedDataProvider& in, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t piece = std::min(bytes.size() - at, size_t(1) + in.ConsumeIntegralInRange<size_t>(0, 300));
        std::string field(3, '\0');
        field[0] = static_cast<char>(86);
        field[1] = static_cast<char>(piece & 0xFF);
        field[2] = static_cast<char>(piece >> 8);
        field.append(bytes, at, piece);
        winsock::send(peer, field.data(), static_cast<int>(field.size()), 0);
        at += piece;
    }
}

constexpr uint32_t kKnownEvents = 0x1 | 0x2 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800 |
                                  0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x20000 | 0x40000 | 0x80000;

bool IsKey(char c) {
    return c == 0 || c == '#' || c == '*' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'D');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    return fuzzloop::Listen() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    static TComSetup setup;
    setup.SetPort(2);
    TSpeechModem modem(setup, 2);
    platform::UniqueHandle running(CreateEvent(nullptr, TRUE, FALSE, nullptr));
    modem.TestSetManagerStopped(running.get());
    modem.TestSetStopRequest(false);
    CSocketComm& port = modem.TestPort();
    COMMTIMEOUTS t{0, 0, 20, 0, 0};
    port.SetCommTimeouts(&t);
    SOCKET peer = fuzzloop::Connect(port.GetClient());
    FUZZ_CHECK(peer != INVALID_SOCKET);
    FuzzedDataProvider pieces(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    Feed(peer, pieces, bytes);
    for (int round = 0; round < 8; ++round) {
        const ULONGLONG start = GetTickCount64();
        const int result = modem.Command(CString(), 10);
        FUZZ_CHECK(result >= 0);
        if (round % 2) modem.HandleInput();
        // A wait with nothing more to come would only take its time.
        if ((modem.GetEvents() & SPEECH_DTMF) || port.KeyPressed()) FUZZ_CHECK(IsKey(modem.WaitForDTMF(20)));
        FUZZ_CHECK(IsKey(modem.GetDigit()));
        FUZZ_CHECK((modem.GetEvents() & ~kKnownEvents) == 0);
        // Each wait ends in its time (a read after a DLE adds at most its own time-out).
        FUZZ_CHECK(GetTickCount64() - start < 5000);
        if (!port.KeyPressed()) break;
    }
    closesocket(peer);
    return 0;
}
