// A terminal's bytes as the front panel's terminal server receives them: one connection sends the
// input (keys, escape sequences, mode keys, telnet option bytes) and stops sending. The session
// logs in, turns every byte into the key the terminal table gives (checked against a model of
// that table here), ends at F1, Ctrl+C or the end of the input, and releases the display; the
// server takes the next connection.
// fuzz-links: Dorsel Utils
// The server's session threads live on between inputs, and the leak check after each input counts
// what their thread-local records hold as leaked (seen now and then, never on replay); leaks are
// looked for at the end of the run, once the server has stopped and every thread it ran has gone
// (the C library releases a thread's records only as the thread itself ends).
// fuzz-options: -detect_leaks=0
#include <cstdlib>
#include <string>
#include <vector>

#include "base/net/socketserver.h"
#include "frontpanel/dorsel.h"
#include "fuzzsupport.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/net/net.h"
#include "testsupport/ports.h"

namespace {

// The events a session queues for the bytes (redraw requests left out: the reads consume them).
std::vector<unsigned> Model(const uint8_t* data, size_t size) {
    std::vector<unsigned> events;
    bool started = false;
    for (size_t i = 0; i < size;) {
        const uint8_t b = data[i++];
        if (started && b < 32 && b != 13 && b != 27 && b != 8) continue;
        int key = b;
        if (b == 27) {
            if (i >= size) break;  // the read after ESC meets the end
            const uint8_t next = data[i++];
            if (next == '[' || next == 'O') {
                if (i >= size) break;
                const uint8_t last = data[i++];
                key = -1;
                if (next == '[' && last == 'A') key = 21;
                if (next == '[' && last == 'B') key = 4;
                if (next == '[' && last == 'C') key = 18;
                if (next == '[' && last == 'D') key = 12;
                if (next == 'O' && last == 'P') key = 3;
            }
        }
        if (key == 3) break;
        switch (key) {
            case 4: events.push_back(DOWN); break;
            case 8: events.push_back(0xFF08); break;
            case 11: started = true; break;
            case 12: events.push_back(LEFT); break;
            case 13: events.push_back(SET); break;
            case 18: events.push_back(RIGHT); break;
            case 21: events.push_back(UP); break;
            case 27: events.push_back(CANCEL); break;
            default:
                if (key >= 32 && key <= 126) events.push_back(0xFF00u + static_cast<unsigned>(key));
                break;
        }
    }
    return events;
}

// The next event within ms (256 when none came); reading what the terminal was sent meanwhile,
// so that its pictures never fill the connection.
unsigned NextEvent(TSocketClient& client, DWORD ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        const EDisplayEvents e = dorsel.Read(10);
        if (e == EVENT_DISPLAYTAKEN) dorsel.Logout();
        if (e != TIMEOUT) return e;
        char buf[4096];
        while (client.GetInputCount(0) > 0 && client.Read(buf, sizeof buf, 1) > 0) {
        }
        if (GetTickCount() - start > ms) return TIMEOUT;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    static const bool started = [] {
        const bool ok = testsupport::ChoosePortOffset(FPI_PORT) >= 0 && dorsel.OnAppInit();
        // The server's threads are gone before the leak check at exit looks at what they held.
        std::atexit([] {
            dorsel.OnAppExit();
            FUZZ_CHECK(WaitEndedThreadsGone(60000));
        });
        return ok;
    }();
    FUZZ_CHECK(started);

    TSocketClient client;
    FUZZ_CHECK(client.Connect(L"127.0.0.1", FPI_PORT, TCPSocket) == 0);
    FUZZ_CHECK(NextEvent(client, 10000) == EVENT_DISPLAYTAKEN);
    FUZZ_CHECK(NextEvent(client, 10000) == SET);
    FUZZ_CHECK(dorsel.IsTerminalActive());
    if (size > 0) FUZZ_CHECK(client.Write(reinterpret_cast<const char*>(data), static_cast<int>(size), 5000) ==
                             static_cast<int>(size));
    // Nothing more comes: the session reads to the end and finishes.
    winsock::shutdown(client.GetSocket(), SD_SEND);

    std::vector<unsigned> events;
    for (;;) {
        const unsigned e = NextEvent(client, 10000);
        FUZZ_CHECK(e != TIMEOUT);  // the session ends and says so
        if (e == EVENT_DISPLAYTAKEN) break;
        events.push_back(e);
    }
    FUZZ_CHECK(events == Model(data, size));
    client.Close(false);
    for (int i = 0; i < 1000 && dorsel.IsTerminalActive(); ++i) Sleep(1);
    FUZZ_CHECK(!dorsel.IsTerminalActive());
    return 0;
}
