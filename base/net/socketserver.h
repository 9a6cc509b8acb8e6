// TSocketServer: the listening server every server of the system derives from. It listens on
// one port with a thread of its own and serves each accepted TCP connection on a thread of its
// own (TServerThread), at most a fixed number at a time; a datagram server serves every
// datagram on the listen thread. TSocketClient is the socket that a client owns.
#pragma once
#include <vector>

#include "utils_api.h"
#include "base/net/socket.h"
#include "base/net/thread.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/handles.h"

class TSocketServer;

// The front panel's terminal service (local peers only).
constexpr int FPI_PORT = 52735;

class UTILS_API TServerThread : public TThread {
public:
    TServerThread(TSocketServer& server, SOCKET socket, int id);
    ~TServerThread() override;

    // Finished, or the thread is not running.
    bool IsDone() const { return m_bFinished || TThread::IsDone(); }

    TSocket m_Socket;
    // Manual reset, not signalled: for a derived server to hand requests to the connection and
    // to wait for its answer. The base classes do not use them: each is made when first used.
    platform::LazyEvent m_hEvents[3];
    unsigned char m_Result = 0;
    std::atomic<bool> m_bFinished{false};
    TSocketServer& m_Server;

protected:
    void ThreadLoop() override;
};

class UTILS_API TSocketServer {
public:
    // A stopped server with a listening socket of the type. The bind address is a dotted
    // address or "localhost"; none means every local address. A server for local peers only
    // binds "127.0.0.1".
    explicit TSocketServer(TSocketType type, const wchar_t* bindAddress = nullptr);
    virtual ~TSocketServer();
    TSocketServer(const TSocketServer&) = delete;
    TSocketServer& operator=(const TSocketServer&) = delete;

    // 0 when listening; the platform's failure value of bind or listen (the reason in
    // WSAGetLastError), or 10091 when the listen thread could not be made. Port 0 lets the
    // platform choose; GetPort then tells the port. Called on a stopped server only.
    int StartServer(int port);
    // As StartServer; when the port cannot be had, reports an Error naming the server, the port
    // and the reason, and tries again every second on a thread of its own until it listens or
    // the server is stopped. Answers the first try's result.
    int StartServerRetrying(int port, const wchar_t* name);
    // Stops listening (and trying to), ends every connection and the listen thread; always 0.
    int StopServer();
    void SetMaxServers(int n);
    // While the list is frozen, the listen thread deletes no thread object, so a caller that
    // walks the list keeps valid pointers.
    void FreezeServerList();
    void UnFreezeServerList();
    bool IsDone() const { return m_bDone; }
    bool IsUDP() const { return m_bUDP; }
    int GetPort() const { return m_nPort; }

    // Serves one connection and returns when it is done (it must return when its socket is
    // aborted). A datagram server gets the listening socket and no thread, reads the datagram
    // and answers it.
    virtual void ServerThread(TServerThread* thread, TSocket& socket);

protected:
    virtual TServerThread* CreateServerThread(SOCKET socket);
    virtual void PrepareToRun(TServerThread* thread);

    // Derived servers read the list under the list lock.
    std::vector<TServerThread*> m_ServerList;
    CRITICAL_SECTION m_ListLock;
    int m_nPort = 0;
    int m_nMaxServers = 35;
    int m_nFreezeCount = 0;
    TSocket m_ListenSocket;
    platform::UniqueHandle m_hListenThread;
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<bool> m_bDone{true};
    bool m_bUDP;
    sockaddr_in m_LastPeer{};
    platform::UniqueHandle m_hStopEvent;
    platform::UniqueHandle m_hThreadEndedEvent;
    in_addr m_BindAddress{};
    // Trying again to listen: the thread, its stop event, and the lock that keeps a start of
    // the thread apart from StopServer.
    platform::UniqueHandle m_hRetryThread;
    platform::UniqueHandle m_hRetryStopEvent;
    CRITICAL_SECTION m_RetryLock;
    CString m_strRetryName;
    int m_nRetryPort = 0;

private:
    friend class TServerThread;
    static DWORD ListenThreadProc(void* param);
    static DWORD RetryThreadProc(void* param);
    // Names the port as the host sees it, and the reason.
    void ReportStartFailure(int error, int port, const wchar_t* name);
    void ListenTCP();
    void ListenUDP();
    int BindListenSocket();
    void ReapLocked();
    // Connections of the list that count against the limit.
    int ServingLocked() const;
};

class UTILS_API TSocketClient : public TSocket {
public:
    TSocketClient();
    // Closes a connection that is still there, without draining.
    ~TSocketClient() override;
};
