// The local BXP server: the main program answers station-protocol requests on TCP BXP_PORT for
// peers on the station only (it binds 127.0.0.1 and checks every peer again). Each connection
// has a thread of its own (TLocalBXPConnection) that reads one message at a time, handles its
// fields in turn and answers with one message wrapped in a Data field, sometimes followed by a
// message holding only EOT.
//
// The server keeps what outlives a connection: the time up to which log data were acknowledged
// and, per user, the login records that keep a busy user's logins from flooding the log.
#pragma once
#include <map>
#include <string>

#include "base/values/bxpdata.h"
#include "base/services/locks.h"
#include "base/services/report.h"
#include "base/net/socketserver.h"
#include "base/values/ttime.h"
#include "platform/text/strings.h"

class LOGCURSOR;

// What a peer may set as its packet size: a TagData slice or a TimeTag packet must fit the 16-bit
// field length, and a setup slice must hold at least one byte.
inline constexpr int BXP_MIN_PACKET_SIZE = 256;
inline constexpr int BXP_MAX_PACKET_SIZE = 60000;
// A user's login reports are held back after five logins within this window.
inline constexpr DWORD LOGIN_WINDOW_MS = 600000;
inline constexpr DWORD LOGIN_QUIET_MS = 61000;

class TLocalBXPConnection : public TServerThread {
public:
    TLocalBXPConnection(TSocketServer& server, SOCKET socket);
    ~TLocalBXPConnection() override;

    // One command of the text command line (textcommands.cpp); writes its own reply messages on
    // the socket.
    virtual void RunCommand(TSocket& socket, int command, const CString& argument, const CString& user);
    // A reply message of the command line: the file name (129), the text (130) and, for the last
    // message, the end (131). An intermediate message waits for the peer's Ack. A text too long
    // for one message goes in several, each acknowledged.
    bool SendSpecial(TSocket& socket, const CString& text, bool final, const CString& fileName = CString());
    bool SendSpecialEnd(TSocket& socket, const CString& text) { return SendSpecial(socket, text, true); }

    // The command line's selected log and its cursor.
    CString m_strLogName = L"DATA.LOG";
    LOGCURSOR* m_pLogCursor = nullptr;

private:
    void ShowOrMeasure(TSocket& socket, const CString& argument, bool measure);
    void SetValue(TSocket& socket, const CString& argument, const CString& user);
    void Calibrate(TSocket& socket, const CString& argument, const CString& user);
};

class TLocalBXPServer : public TSocketServer {
public:
    // Listens on the port (BXP_PORT unless a test gives another; 0 lets the platform choose),
    // trying again every second while it is held, and asks the remote communications program
    // to watch this program. The start result is the first try's.
    explicit TLocalBXPServer(int port = BXP_PORT);
    ~TLocalBXPServer() override;

    void ServerThread(TServerThread* thread, TSocket& socket) override;
    int GetStartResult() const { return m_nStartResult; }

    TTime GetSavedLogPosition();
    void SetSavedLogPosition(const TTime& time);

    // A login notice of the user at the tick count: -1 report it, 0 hold it back, n report it
    // with the n logins of the window.
    int DecideLoginReport(const CString& user, DWORD now);
    // The result of the user's last login notice (-1 for a user without one).
    int GetLastLoginResult(const CString& user);

protected:
    TServerThread* CreateServerThread(SOCKET socket) override;

private:
    struct TLoginRecord {
        DWORD windowStart;
        DWORD lastLogin;
        DWORD count = 0;
        bool throttling = false;
        int lastResult = -1;
    };

    TTime m_tmSavedLogPosition;
    std::map<std::wstring, TLoginRecord> m_Logins;  // by the user's name in capitals
    TCriticalSection m_Lock;
    int m_nStartResult = 0;
};

// Clamps a packet size asked for by a peer.
int ClampBXPPacketSize(long long size);

class TSetupTransfer;
class TLogRetrieval;

// The requests of one connection: its reply buffer, packet size, setup transfer and log
// retrieval. The connection loop hands it each message read; it is also driven directly (tests,
// the fuzz target).
class TLocalBXPSession {
public:
    TLocalBXPSession(TLocalBXPServer& server, TLocalBXPConnection* connection);
    ~TLocalBXPSession();
    TLocalBXPSession(const TLocalBXPSession&) = delete;
    TLocalBXPSession& operator=(const TLocalBXPSession&) = delete;

    struct TOutcome {
        bool sendReply = false;  // the reply buffer holds the answer
        bool sendEOT = false;    // a message holding only EOT follows
    };
    // Handles every field of the message; the command line writes on the socket itself.
    TOutcome HandleMessage(TBXPData& message, TSocket& socket);
    // Before each message: cursors whose logs are being closed go.
    void BeforeMessage();
    TBXPData& Reply() { return m_Reply; }
    int GetPacketSize() const { return m_nPacketSize; }

private:
    enum EFieldResult { eNoReply, eReply, eEOT, eEnd };
    EFieldResult HandleField(TProtoOpcode op, TBXPData& message, int len, TSocket& socket);
    EFieldResult TagRequest(TProtoOpcode op, TBXPData& message, int len);
    EFieldResult ValueRequest(TBXPData& message, int len);
    EFieldResult ValueWrite(TBXPData& message, int len);
    void LoginNotice(TBXPData& message, int len);
    void LogoutNotice(TBXPData& message, int len);
    void Paste(TBXPData& message, int len);
    void Ack(TProtoOpcode op);
    void Nak(TProtoOpcode op);
    void ResetReply();

    TLocalBXPServer& m_Server;
    TLocalBXPConnection* m_pConnection;
    TBXPData m_Reply;
    int m_nPacketSize = DesiredBXPPacketSize;
    bool m_bReplaced = false;
    TSetupTransfer* m_pSetup;
    TLogRetrieval* m_pLogs;
};
