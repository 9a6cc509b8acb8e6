#include "remote/sessions/telnetserver.h"

#include <cstring>
#include <string>

#include "platform/net/net.h"
#include "remote/sessions/packetloop.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"

const char* TelnetRefusalText() {
    return g_isCurrentFamily ? "Zavo: No telnet connections remaining.\r\n"
                             : "Norvo2: No telnet connections remaining.\r\n";
}

TTelnetServer::~TTelnetServer() {
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_bEnding = true;
        for (TRemoteSession* s : m_Running) s->SetStop(true);
    }
    StopServer();
}

void TTelnetServer::ServerThread(TServerThread*, TSocket& socket) {
    auto refuse = [&socket] {
        const char* text = TelnetRefusalText();
        socket.Write(text, static_cast<int>(std::strlen(text)), 0);
    };
    TSessionRef session;
    int slot = FIRST_SLOT;
    g_Sessions.LockTableForChange();
    while (slot <= LAST_SLOT && g_Sessions.Get(slot)) ++slot;
    if (slot > LAST_SLOT) {
        refuse();
        g_Sessions.UnlockTable();
        return;
    }
    TPortSpec kind;
    kind.Kind = L"COM";
    kind.IsDirect = true;
    kind.ReplyTimeoutMs = 60000;
    kind.Retries = 1;
    kind.WaitTimeoutMs = 60000;
    kind.KeyDelayMs = 1000;
    const std::wstring number = std::to_wstring(slot);
    try {
        // The session owns the connection from here; the server's socket keeps no handle.
        auto own = std::make_unique<TSocket>(INVALID_SOCKET);
        own->SetPeer(socket.GetPeer());
        own->SetSocket(socket.SetSocket(INVALID_SOCKET));
        // A shell answers in small pieces (an echo, a line, the 0x03 of machine mode): held back
        // until the peer acknowledged the one before, each answer would wait out the peer's
        // delayed acknowledgement (some 40 ms a line).
        const int noDelay = 1;
        winsock::setsockopt(own->GetSocket(), WS_IPPROTO_TCP, WS_TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                            sizeof noDelay);
        session = std::make_shared<TRemoteSession>(slot, CString((L"NET" + number + L":115200").c_str()),
                                                   CString((L"COM" + number + L":").c_str()), 115200, kind,
                                                   own.get());
        own.release();
    } catch (const std::bad_alloc&) {
        session.reset();
    }
    if (!session) {
        refuse();
        g_Sessions.UnlockTable();
        return;
    }
    g_Sessions.Set(slot, session);
    g_Sessions.UnlockTable();
    bool ending = false;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Running.insert(session.get());
        ending = m_bEnding;
    }
    if (!ending) {
        session->Start();
        RunPacketLoop(*session);
    }
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_Running.erase(session.get());
    }
    g_Sessions.LockTableForChange();
    g_Sessions.Take(slot);
    session.reset();  // the last reference: the link stops and the port closes
    g_Sessions.UnlockTable();
}
