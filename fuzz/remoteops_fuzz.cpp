// The remote-operations server meeting a client's bytes: one connection sends the input and
// closes; the server reads and drops it (or closes a malformed field's connection), and stays
// there for the next client.
// fuzz-links: Utils
// The server's connection threads live on between inputs, and the leak check after each input
// counts what their thread-local records hold as leaked (seen now and then, never on replay);
// leaks are looked for at the end of the run, once the server has stopped and every thread it
// ran has gone (the C library releases a thread's records only as the thread itself ends).
// fuzz-options: -detect_leaks=0
#include <cstdlib>
#include <memory>
#include <string>

#include "base/users/remoteops.h"
#include "base/net/socketserver.h"
#include "fuzzsupport.h"
#include "platform/kernel/sync.h"

namespace {

TRemoteOps& Server() {
    static TRemoteOps* server = [] {
        // A port of its own for each fuzzing process.
        std::srand(static_cast<unsigned>(getpid()));
        TRemoteOps* s = nullptr;
        for (int tries = 0; tries < 50; ++tries) {
            setenv("ZAVO_PORT_OFFSET", std::to_string(1001 + std::rand() % 11800).c_str(), 1);
            s = new TRemoteOps();
            if (!s->IsDone()) break;
            delete s;
            s = nullptr;
        }
        FUZZ_CHECK(s != nullptr);
        // The server's threads are gone before the leak check at exit looks at what they held.
        std::atexit([] {
            Server().StopServer();
            FUZZ_CHECK(WaitEndedThreadsGone(60000));
        });
        return s;
    }();
    return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 70000) return -1;
    TRemoteOps& server = Server();
    TSocketClient client;
    FUZZ_CHECK(client.Connect(L"127.0.0.1", GUI_PORT, TCPSocket) == 0);
    if (size > 0) client.Write(reinterpret_cast<const char*>(data), static_cast<int>(size), 5000);
    client.Close(false);
    // The server still takes a connection.
    TSocketClient next;
    FUZZ_CHECK(next.Connect(L"127.0.0.1", GUI_PORT, TCPSocket) == 0);
    next.Close(false);
    (void)server;
    return 0;
}
