#include "base/net/socketserver.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/services/report.h"
#include "platform/net/net.h"
#include "platform/text/errors.h"

namespace {
constexpr int kThreadNotCreated = 10091;
constexpr DWORD kRetryMs = 1000;
constexpr DWORD kFullWaitFrozenMs = 100;
constexpr DWORD kFullWaitMs = 5000;
}  // namespace

// ---- TServerThread ----

TServerThread::TServerThread(TSocketServer& server, SOCKET socket, int id)
    : TThread(id), m_Socket(socket), m_Server(server) {}

TServerThread::~TServerThread() {
    Stop();
    m_bFinished = true;
}

void TServerThread::ThreadLoop() {
    m_Server.ServerThread(this, m_Socket);
    // Finished before anyone hears of the end: the thread's done flag comes a moment later,
    // and a listen thread holding a connection back must find a free place now, not at its
    // next look five seconds on. Deleting the object meanwhile waits for this thread.
    m_bFinished = true;
    m_Socket.Close(false);
    SetEvent(m_Server.m_hThreadEndedEvent.get());
}

// ---- TSocketServer ----

TSocketServer::TSocketServer(TSocketType type, const wchar_t* bindAddress)
    : m_ListenSocket(type),
      m_bUDP(type == UDPSocket),
      m_hStopEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hThreadEndedEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)),
      m_hRetryStopEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {
    InitializeCriticalSection(&m_ListLock);
    InitializeCriticalSection(&m_RetryLock);
    m_BindAddress.s_addr = htonl(INADDR_ANY);
    if (bindAddress && *bindAddress) {
        std::string text = WideToAnsi(std::wstring_view(bindAddress));
        // A bind address that does not resolve binds nothing: StartServer then fails.
        if (ResolveIPv4(text.c_str(), m_BindAddress) != 0) m_BindAddress.s_addr = htonl(INADDR_NONE);
    }
}

TSocketServer::~TSocketServer() {
    StopServer();
    DeleteCriticalSection(&m_RetryLock);
    DeleteCriticalSection(&m_ListLock);
}

void TSocketServer::ServerThread(TServerThread*, TSocket&) {}

TServerThread* TSocketServer::CreateServerThread(SOCKET socket) {
    auto* thread = new TServerThread(*this, socket, 0);
    PrepareToRun(thread);
    thread->Run();
    return thread;
}

void TSocketServer::PrepareToRun(TServerThread* thread) { thread->m_Socket.SetPeer(m_LastPeer); }

void TSocketServer::SetMaxServers(int n) {
    EnterCriticalSection(&m_ListLock);
    m_nMaxServers = n;
    LeaveCriticalSection(&m_ListLock);
}

void TSocketServer::FreezeServerList() {
    EnterCriticalSection(&m_ListLock);
    ++m_nFreezeCount;
    LeaveCriticalSection(&m_ListLock);
}

void TSocketServer::UnFreezeServerList() {
    EnterCriticalSection(&m_ListLock);
    if (m_nFreezeCount > 0) --m_nFreezeCount;
    LeaveCriticalSection(&m_ListLock);
}

int TSocketServer::BindListenSocket() {
    if (m_BindAddress.s_addr == htonl(INADDR_NONE)) {
        WSASetLastError(WSAEADDRNOTAVAIL);
        return SOCKET_ERROR;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(m_nPort));
    a.sin_addr = m_BindAddress;
    return winsock::bind(m_ListenSocket.GetSocket(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

int TSocketServer::StartServer(int port) {
    m_bStopRequested = false;
    m_nPort = port;
    m_ListenSocket.Reset();
    ResetEvent(m_hStopEvent.get());
    ResetEvent(m_hThreadEndedEvent.get());
    int r = BindListenSocket();
    if (r != 0) return r;
    if (!m_bUDP) {
        r = winsock::listen(m_ListenSocket.GetSocket(), 0x7FFFFFFF);
        if (r != 0) return r;
    }
    m_bDone = false;
    m_hListenThread.reset(CreateThread(nullptr, 0, &TSocketServer::ListenThreadProc, this, CREATE_SUSPENDED, nullptr));
    if (!m_hListenThread) {
        m_bDone = true;
        return kThreadNotCreated;
    }
    if (port == 0) {
        CString ip;
        int chosen = 0;
        if (m_ListenSocket.GetSockName(ip, chosen)) m_nPort = chosen;
    }
    ResumeThread(m_hListenThread.get());
    return 0;
}

int TSocketServer::StartServerRetrying(int port, const wchar_t* name) {
    const int r = StartServer(port);
    if (r == 0) return 0;
    ReportStartFailure(r == SOCKET_ERROR ? WSAGetLastError() : r, port, name);
    EnterCriticalSection(&m_RetryLock);
    m_strRetryName = name;
    m_nRetryPort = port;
    ResetEvent(m_hRetryStopEvent.get());
    m_hRetryThread.reset(CreateThread(nullptr, 0, &TSocketServer::RetryThreadProc, this, 0, nullptr));
    LeaveCriticalSection(&m_RetryLock);
    return r;
}

void TSocketServer::ReportStartFailure(int error, int port, const wchar_t* name) {
    // The port the host holds: the station's ports may be shifted.
    Report.Error(L"%s cannot listen on TCP port %d: %s (%d) Trying again every second.", name, StationPort(port),
                 ErrorText(static_cast<DWORD>(error)), error);
}

DWORD TSocketServer::RetryThreadProc(void* param) {
    auto* self = static_cast<TSocketServer*>(param);
    for (;;) {
        if (WaitForSingleObject(self->m_hRetryStopEvent.get(), kRetryMs) != WAIT_TIMEOUT) return 0;
        EnterCriticalSection(&self->m_RetryLock);
        const bool stop = WaitForSingleObject(self->m_hRetryStopEvent.get(), 0) == WAIT_OBJECT_0;
        int r = -1;
        if (!stop) {
            // A socket left bound by a failed listen would refuse every later bind.
            self->m_ListenSocket.Close(false);
            r = self->StartServer(self->m_nRetryPort);
        }
        LeaveCriticalSection(&self->m_RetryLock);
        if (stop) return 0;
        if (r == 0) {
            Report.Status(L"%s listening on TCP port %d.", self->m_strRetryName, StationPort(self->m_nRetryPort));
            return 0;
        }
    }
}

DWORD TSocketServer::ListenThreadProc(void* param) {
    auto* self = static_cast<TSocketServer*>(param);
    if (self->m_bUDP) self->ListenUDP();
    else self->ListenTCP();
    self->m_ListenSocket.Close(false);
    return 0;
}

void TSocketServer::ReapLocked() {
    if (m_nFreezeCount != 0) return;
    for (size_t i = 0; i < m_ServerList.size();) {
        if (m_ServerList[i]->IsDone()) {
            delete m_ServerList[i];
            m_ServerList.erase(m_ServerList.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

int TSocketServer::ServingLocked() const {
    // A frozen list keeps its ended threads, and they take their places.
    if (m_nFreezeCount != 0) return static_cast<int>(m_ServerList.size());
    return static_cast<int>(std::count_if(m_ServerList.begin(), m_ServerList.end(),
                                          [](const TServerThread* t) { return !t->IsDone(); }));
}

void TSocketServer::ListenTCP() {
    for (;;) {
        sockaddr_in peer{};
        int len = sizeof peer;
        SOCKET conn = winsock::accept(m_ListenSocket.GetSocket(), reinterpret_cast<sockaddr*>(&peer), &len);
        if (conn == INVALID_SOCKET) return;
        // A connection beyond the limit is held (not read) until a connection thread ends.
        for (;;) {
            EnterCriticalSection(&m_ListLock);
            ResetEvent(m_hThreadEndedEvent.get());
            // The new connection's thread starts before the ended ones are deleted (deleting
            // one waits for its thread to be gone): room is what the list holds besides them.
            if (ServingLocked() < m_nMaxServers && !m_bStopRequested) {
                m_LastPeer = peer;
                m_ServerList.push_back(CreateServerThread(conn));
                ReapLocked();
                LeaveCriticalSection(&m_ListLock);
                break;
            }
            ReapLocked();
            const bool frozen = m_nFreezeCount > 0;
            LeaveCriticalSection(&m_ListLock);
            HANDLE waits[2] = {m_hStopEvent.get(), m_hThreadEndedEvent.get()};
            DWORD w = WaitForMultipleObjects(2, waits, FALSE, frozen ? kFullWaitFrozenMs : kFullWaitMs);
            if (w == WAIT_OBJECT_0 || w == WAIT_FAILED || m_bStopRequested) {
                closesocket(conn);
                return;
            }
        }
    }
}

void TSocketServer::ListenUDP() {
    for (;;) {
        int count = m_ListenSocket.GetInputCount(INFINITE);
        if (count > 0) {
            ServerThread(nullptr, m_ListenSocket);
            continue;
        }
        if (count == 0) continue;
        if (m_bStopRequested) return;
        // The socket failed: a fresh one on the same port.
        m_ListenSocket.Reset();
        if (BindListenSocket() != 0) return;
    }
}

int TSocketServer::StopServer() {
    EnterCriticalSection(&m_RetryLock);
    SetEvent(m_hRetryStopEvent.get());
    LeaveCriticalSection(&m_RetryLock);
    if (m_hRetryThread) {
        WaitForSingleObject(m_hRetryThread.get(), INFINITE);
        m_hRetryThread.reset();
    }
    if (!m_hListenThread) return 0;
    m_bStopRequested = true;
    SetEvent(m_hStopEvent.get());
    m_ListenSocket.Abort();
    EnterCriticalSection(&m_ListLock);
    for (TServerThread* t : m_ServerList) t->m_Socket.Abort();
    LeaveCriticalSection(&m_ListLock);
    WaitForSingleObject(m_hListenThread.get(), INFINITE);
    // The listen thread has ended: nothing adds to the list any more. Deleting waits for each
    // connection thread, whose handler may still take the list lock, so it is not held here.
    std::vector<TServerThread*> threads;
    EnterCriticalSection(&m_ListLock);
    threads.swap(m_ServerList);
    LeaveCriticalSection(&m_ListLock);
    // Each thread ends before its object starts to go: a connection thread may still be on its
    // way into its handler, which a derived destructor would pull from under it.
    for (TServerThread* t : threads) {
        t->Stop();
        delete t;
    }
    m_hListenThread.reset();
    m_bDone = true;
    return 0;
}

// ---- TSocketClient ----

TSocketClient::TSocketClient() : TSocket(INVALID_SOCKET) {}

TSocketClient::~TSocketClient() {
    if (GetSocket() != INVALID_SOCKET) Close(false);
}
