#include "base/users/remoteops.h"

#include "platform/kernel/sync.h"

TRemoteOps* RemoteOps = nullptr;

namespace {

constexpr int kClaimed = 0;
constexpr int kAnswered = 1;
constexpr int kReleased = 2;
constexpr int kWriteMs = 10000;
constexpr DWORD kAnswerMs = 120000;
// The rest of a message once its first bytes came.
constexpr int kFieldMs = 10000;
constexpr unsigned int kNone = 0xFFFFFFFFu;

// The message is whole fields, each within the message.
bool WellFormed(const TBXPData& msg) {
    const TData data = msg.Get();
    const int n = data.GetLength();
    int pos = 0;
    while (pos < n) {
        if (n - pos < 3) return false;
        const int len = static_cast<unsigned char>(data[pos + 1]) | (static_cast<unsigned char>(data[pos + 2]) << 8);
        if (len > n - pos - 3) return false;
        pos += 3 + len;
    }
    return n > 0;
}

bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

}  // namespace

TRemoteOps::TRemoteOps() : TSocketServer(TCPSocket, nullptr) {
    StartServerRetrying(GUI_PORT, L"Remote operations server");
}

TRemoteOps::~TRemoteOps() {
    // A connection waiting for its release must not hold the stop up.
    m_bStopping = true;
    EnterCriticalSection(&m_ListLock);
    for (TServerThread* t : m_ServerList) SetEvent(t->m_hEvents[kReleased].get());
    LeaveCriticalSection(&m_ListLock);
    StopServer();
}

void TRemoteOps::ServerThread(TServerThread* thread, TSocket& socket) {
    while (!m_bStopping) {
        if (socket.GetInputCount(INFINITE) < 0) break;
        TBXPData msg;
        if (!socket.Read(msg, kFieldMs) || !WellFormed(msg)) {
            // A field cut short or longer than what follows: this connection ends.
            socket.Abort();
            break;
        }
        // The answer to a request: the connection is claimed and has not answered yet.
        // Anything else came unasked and is dropped.
        EnterCriticalSection(&m_ListLock);
        const bool answer = IsSet(thread->m_hEvents[kClaimed].get()) && !IsSet(thread->m_hEvents[kAnswered].get());
        const bool accepted = answer && msg.GetFirstOpcode() == TProtoOpcode::Ack;
        if (answer) {
            thread->m_Result = accepted;
            SetEvent(thread->m_hEvents[kAnswered].get());
        }
        LeaveCriticalSection(&m_ListLock);
        // A refusal is freed by the asking LockClient itself, before it moves on; the accepting
        // connection belongs to the caller until it is released.
        if (!accepted) continue;
        WaitForSingleObject(thread->m_hEvents[kReleased].get(), INFINITE);
        EnterCriticalSection(&m_ListLock);
        ResetEvent(thread->m_hEvents[kReleased].get());
        ResetEvent(thread->m_hEvents[kAnswered].get());
        ResetEvent(thread->m_hEvents[kClaimed].get());
        LeaveCriticalSection(&m_ListLock);
    }
    EnterCriticalSection(&m_ListLock);
    thread->m_Result = 0;
    SetEvent(thread->m_hEvents[kAnswered].get());
    SetEvent(thread->m_hEvents[kClaimed].get());
    thread->m_bFinished = true;
    LeaveCriticalSection(&m_ListLock);
}

unsigned int TRemoteOps::LockClient(TBXPData& request) {
    FreezeServerList();
    for (size_t i = 0;; ++i) {
        TServerThread* candidate = nullptr;
        EnterCriticalSection(&m_ListLock);
        for (; i < m_ServerList.size(); ++i) {
            TServerThread* t = m_ServerList[i];
            if (!t->m_bFinished && !t->TThread::IsDone() && !IsSet(t->m_hEvents[kClaimed].get())) {
                // A release left over from an earlier reservation must not end this one.
                ResetEvent(t->m_hEvents[kReleased].get());
                ResetEvent(t->m_hEvents[kAnswered].get());
                SetEvent(t->m_hEvents[kClaimed].get());
                candidate = t;
                break;
            }
        }
        LeaveCriticalSection(&m_ListLock);
        if (!candidate) break;
        if (candidate->m_Socket.Write(request, kWriteMs))
            WaitForSingleObject(candidate->m_hEvents[kAnswered].get(), kAnswerMs);
        // Under the list lock the answer is final: a later message counts as unasked.
        EnterCriticalSection(&m_ListLock);
        const bool accepted = IsSet(candidate->m_hEvents[kAnswered].get()) && candidate->m_Result;
        if (!accepted && !candidate->m_bFinished) {
            // Refused, or no answer: the connection is free again before the next one is asked,
            // so that a LockClient that follows finds it.
            ResetEvent(candidate->m_hEvents[kAnswered].get());
            ResetEvent(candidate->m_hEvents[kClaimed].get());
        }
        const SOCKET id = candidate->m_Socket.GetSocket();
        LeaveCriticalSection(&m_ListLock);
        if (accepted) {
            UnFreezeServerList();
            return static_cast<unsigned int>(id);
        }
    }
    UnFreezeServerList();
    return kNone;
}

void TRemoteOps::UnLockClient(unsigned int id) {
    EnterCriticalSection(&m_ListLock);
    for (TServerThread* t : m_ServerList) {
        const SOCKET s = t->m_Socket.GetSocket();
        if (s == INVALID_SOCKET || static_cast<unsigned int>(s) == id) SetEvent(t->m_hEvents[kReleased].get());
    }
    LeaveCriticalSection(&m_ListLock);
}
