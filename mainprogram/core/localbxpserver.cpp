/*
 * Implements the local station-protocol server. Each accepted socket gets a TLocalBXPConnection
 * thread whose loop (ServerThread) reads one message at a time and hands it to a TLocalBXPSession.
 * The session rewinds the message and walks its fields. HandleField sends each opcode to engine,
 * setup, tag, value, login, command-line or clipboard actions, and all answers collect in one
 * encapsulated reply. HandleMessage then turns the field results into whether that reply, a lone
 * EOT message, or both are written. Setup transfers and log retrieval go to TSetupTransfer and
 * TLogRetrieval objects owned by the session, while the server keeps, under m_Lock, the saved log
 * position and the per-user login records that all connections share.
 */
#include "mainprogram/core/localbxpserver.h"

#include <vector>

#include "base/services/boardapi.h"
#include "base/services/customgroups.h"
#include "base/services/dctag.h"
#include "base/services/report.h"
#include "base/users/users.h"
#include "base/values/value.h"
#include "bxpsupport/bxp.h"
#include "mainprogram/core/clipboard.h"
#include "engine/core/engine.h"
#include "mainprogram/core/logretrieval.h"
#include "logs/logfile/logcursor.h"
#include "platform/kernel/clock.h"
#include "setup/propertypaths.h"
#include "setup/setup.h"
#include "mainprogram/core/setuptransfer.h"
#include "mainprogram/core/textcommands.h"

namespace {

// The wait for each message; a read that ends without one only restarts the loop after
// BeforeMessage, so an idle peer keeps its connection.
constexpr int kReadTimeout = 15000;
// The wait for each reply write; a failed write ends the connection loop.
constexpr int kWriteTimeout = 60000;

// The zero-terminated 8-bit text at the read position of the field; false (and an empty text)
// when the field has no terminated text left.
bool ReadText(TBXPData& data, int fieldLen, CString& text) {
    // Emptied first so every failing path leaves an empty text behind.
    text.Empty();
    if (fieldLen <= 0) return false;
    // One byte more than the field length, so a text filling the whole field still has room for
    // its terminator.
    std::vector<char> buf(static_cast<size_t>(fieldLen) + 1);
    if (!data.ReadString(buf.data(), static_cast<int>(buf.size()))) return false;
    text = CString(buf.data());
    return true;
}

bool ReadByte(TBXPData& data, unsigned char& v) {
    // Zeroed first so a caller sees 0 when the read fails.
    v = 0;
    return data.Read(v);
}

// A field built apart fits the 16-bit length it will be sent with.
bool FieldFits(const TBXPData& field) {
    // The first three bytes are not counted against the 16-bit length: a field of 65538 bytes
    // gives 65535 and fits, one of 65539 bytes is reported and dropped.
    if (field.Get().GetLength() - 3 <= 0xFFFF) return true;
    Report.Error(L"BXP reply of %d bytes dropped", field.Get().GetLength());
    return false;
}

std::wstring UpperName(const CString& name) {
    // Names are compared in capitals, so "bob" and "BOB" share one login record.
    CString upper = name;
    upper.MakeUpper();
    return upper.GetString();
}

}  // namespace

// Takes a long long so any DWORD a peer sends clamps without overflow: 100 gives 256, 70000 gives
// 60000, 4000 stays 4000.
int ClampBXPPacketSize(long long size) {
    if (size < BXP_MIN_PACKET_SIZE) return BXP_MIN_PACKET_SIZE;
    if (size > BXP_MAX_PACKET_SIZE) return BXP_MAX_PACKET_SIZE;
    return static_cast<int>(size);
}

// ---- the connection ----

TLocalBXPConnection::TLocalBXPConnection(TSocketServer& server, SOCKET socket) : TServerThread(server, socket, 0) {}

TLocalBXPConnection::~TLocalBXPConnection() {
    // The thread is stopped before its log cursor is deleted, since the command line and
    // BeforeMessage use that cursor from the thread.
    Stop();
    delete m_pLogCursor;
    m_pLogCursor = nullptr;
}

// ---- the server ----

TLocalBXPServer::TLocalBXPServer(int port)
    : TSocketServer(TCPSocket, L"127.0.0.1"), m_tmSavedLogPosition(TTime::GetCurrentTime()) {
    // Remote, PC software and the command line reach the program only here: a held port is
    // tried again until it is free.
    m_nStartResult = StartServerRetrying(port, L"Local BXP server");
    Report.StartWatchDog();
}

TLocalBXPServer::~TLocalBXPServer() {
    StopServer();
    StopSetupReloads();
}

TServerThread* TLocalBXPServer::CreateServerThread(SOCKET socket) {
    // Each accepted socket gets its own connection object, whose thread is started here before it
    // is handed back to the server.
    auto* connection = new TLocalBXPConnection(*this, socket);
    PrepareToRun(connection);
    connection->Run();
    return connection;
}

TTime TLocalBXPServer::GetSavedLogPosition() {
    // Locked because every session reads the position on its own connection thread when it is
    // created.
    TCriticalLock lock(m_Lock);
    return m_tmSavedLogPosition;
}

void TLocalBXPServer::SetSavedLogPosition(const TTime& time) {
    TCriticalLock lock(m_Lock);
    m_tmSavedLogPosition = time;
}

// All logins of one user, from any connection, go through one record under m_Lock. Unsigned DWORD
// subtraction keeps elapsed times right across a tick-count wraparound.
int TLocalBXPServer::DecideLoginReport(const CString& user, DWORD now) {
    TCriticalLock lock(m_Lock);
    auto it = m_Logins.find(UpperName(user));
    if (it == m_Logins.end()) {
        TLoginRecord fresh;
        fresh.windowStart = now;
        fresh.lastLogin = now;
        it = m_Logins.emplace(UpperName(user), fresh).first;
    }
    TLoginRecord& r = it->second;
    int result;
    ++r.count;
    if (!r.throttling) {
        // Trace with a 600000 ms window: logins at 0, 1, 2, 3 and 4 s raise count to 5 and are
        // each reported (-1).
        if (r.count <= 5) {
            result = -1;
        } else if (now - r.windowStart > LOGIN_WINDOW_MS) {
            r.windowStart = now;
            r.count = 1;
            result = -1;
        } else {
            // At 5 s the sixth login starts holding back: it returns 0 and counts as 1, while
            // windowStart stays at 0.
            r.throttling = true;
            r.count = 1;
            result = 0;
        }
    } else if (now - r.windowStart <= LOGIN_WINDOW_MS) {
        result = 0;
    } else {
        // A login at 600001 ms with count 2 before it returns 3, this login included. Holding back
        // stops only if 61000 ms passed since the previous login; otherwise the next window also
        // holds back.
        result = static_cast<int>(r.count);
        if (now - r.lastLogin > LOGIN_QUIET_MS) r.throttling = false;
        r.windowStart = now;
        r.count = 0;
    }
    r.lastLogin = now;
    r.lastResult = result;
    return result;
}

// -1 for an unknown user, so LogoutNotice reports the logout as it would after a reported login.
int TLocalBXPServer::GetLastLoginResult(const CString& user) {
    TCriticalLock lock(m_Lock);
    auto it = m_Logins.find(UpperName(user));
    return it == m_Logins.end() ? -1 : it->second.lastResult;
}

// The loop ends only when the socket is closed or a write fails; read timeouts just go around
// again.
void TLocalBXPServer::ServerThread(TServerThread* thread, TSocket& socket) {
    // Bound to 127.0.0.1 already; a peer from elsewhere still gets nothing.
    if (!socket.IsConnectedLocal()) return;
    // The cast yields null for a thread that is not a TLocalBXPConnection; the session handles a
    // null connection.
    TLocalBXPSession session(*this, dynamic_cast<TLocalBXPConnection*>(thread));
    bool ok = true;
    while (ok) {
        if (socket.Closed()) break;
        TBXPData message;
        const bool read = socket.Read(message, kReadTimeout);
        // Runs even after a read timeout, so cursors of closing logs are let go while the peer is
        // idle.
        session.BeforeMessage();
        if (!read) continue;
        const TLocalBXPSession::TOutcome out = session.HandleMessage(message, socket);
        if (out.sendReply) ok = socket.Write(session.Reply(), kWriteTimeout);
        // The EOT message is written only when the reply, if any, went out.
        if (ok && out.sendEOT) {
            TBXPData eot;
            eot.Write(TProtoOpcode::EOT);
            ok = socket.Write(eot, kWriteTimeout);
        }
    }
}

// ---- the requests ----

TLocalBXPSession::TLocalBXPSession(TLocalBXPServer& server, TLocalBXPConnection* connection)
    : m_Server(server),
      m_pConnection(connection),
      m_pSetup(new TSetupTransfer),
      m_pLogs(new TLogRetrieval(server, server.GetSavedLogPosition(), TTime::GetCurrentTime())) {}

// The session owns both helpers from its constructor; copying is deleted so they are never freed
// twice.
TLocalBXPSession::~TLocalBXPSession() {
    delete m_pLogs;
    delete m_pSetup;
}

void TLocalBXPSession::BeforeMessage() {
    // Two cursors are checked: the log retrieval's own and the command line's cursor kept on the
    // connection.
    m_pLogs->DropCursorOfClosingLog();
    if (m_pConnection && m_pConnection->m_pLogCursor && m_pConnection->m_pLogCursor->BeingClosed()) {
        delete m_pConnection->m_pLogCursor;
        m_pConnection->m_pLogCursor = nullptr;
    }
}

void TLocalBXPSession::ResetReply() {
    // The reply becomes a single Data field again, which HandleMessage closes with
    // StopEncapsulate.
    m_Reply.Clear();
    m_Reply.StartEncapsulate();
}

void TLocalBXPSession::Ack(TProtoOpcode op) {
    m_Reply.Write(TProtoOpcode::Ack);
    m_Reply.Write(static_cast<unsigned char>(op));
}

void TLocalBXPSession::Nak(TProtoOpcode op) {
    m_Reply.Write(TProtoOpcode::Nak);
    m_Reply.Write(static_cast<unsigned char>(op));
}

TLocalBXPSession::TOutcome TLocalBXPSession::HandleMessage(TBXPData& message, TSocket& socket) {
    ResetReply();
    message.Rewind();
    int handled = 0;
    bool replied = false, wantEOT = false, ended = false;
    TProtoOpcode op;
    int len = 0;
    // Fields are handled in order until none is left or one ends the message; later fields are
    // then ignored.
    while (!ended && message.Read(op, len)) {
        ++handled;
        // The stated length, cut at the end of what arrived.
        {
            const TData all = message.Get();
            // What remains is counted from the read position: a field stating 500 bytes with 120
            // left after its header gets len 120, and a negative remainder gives 0.
            const int avail = all.GetLength() - static_cast<int>(message.GetCharPtr(0) - all());
            if (len > avail) len = avail < 0 ? 0 : avail;
        }
        switch (HandleField(op, message, len, socket)) {
        case eNoReply:
            break;
        case eReply:
            replied = true;
            break;
        case eEOT:
            wantEOT = true;
            break;
        case eEnd:
            replied = true;
            ended = true;
            break;
        }
        // A field that dropped the reply so far.
        if (m_bReplaced) {
            // After a field dropped the earlier answers, the reply counts as sent only if
            // something beyond its three leading bytes was written since.
            m_bReplaced = false;
            replied = m_Reply.Get().GetLength() > 3;
        }
    }
    // A reply the Data field's length cannot hold would corrupt the stream.
    if (m_Reply.Get().GetLength() - 3 > 0xFFFF) {
        Report.Error(L"BXP reply of %d bytes dropped", m_Reply.Get().GetLength());
        // The whole reply is dropped and EOT is sent instead.
        ResetReply();
        replied = false;
        wantEOT = true;
    }
    m_Reply.StopEncapsulate();
    TOutcome out;
    out.sendReply = handled > 0 && replied;
    // An empty message gives EOT only, and a lone unknown opcode (eEOT) also gives EOT only. An
    // unknown opcode beside a field that replied gives the reply without EOT, and an ending field
    // gives both.
    out.sendEOT = handled == 0 || ended || (wantEOT && !replied);
    return out;
}

TLocalBXPSession::EFieldResult TLocalBXPSession::HandleField(TProtoOpcode op, TBXPData& message, int len,
                                                             TSocket& socket) {
    // Maps setup results to field results; the replaced kinds set m_bReplaced so HandleMessage
    // re-checks whether the reply still holds anything.
    auto setupResult = [this](TSetupTransfer::EResult r) {
        switch (r) {
        case TSetupTransfer::eNone:
            return eNoReply;
        case TSetupTransfer::eReplied:
            return eReply;
        case TSetupTransfer::eReplaced:
            m_bReplaced = true;
            return eReply;
        case TSetupTransfer::eEnded:
            return eEnd;
        case TSetupTransfer::eEndedReplaced:
            m_bReplaced = true;
            return eEnd;
        }
        return eNoReply;
    };
    // The raw bytes of the field before anything is read, handed with len to the helpers that
    // parse the field themselves.
    const char* data = message.GetCharPtr(0);
    switch (op) {
    case TProtoOpcode::Ack: {
        unsigned char n = 0;
        ReadByte(message, n);
        // The byte after Ack picks the action: 5 asks log retrieval for its next packet, 6 ends
        // it, and 23 continues a setup being sent. Values 24 to 26 drop the reply built so far,
        // and any other value gives EOT.
        switch (n) {
        case 5: {
            const TLogRetrieval::EResult r = m_pLogs->OnAckNext(m_Reply, m_nPacketSize);
            return r == TLogRetrieval::eReplied ? eReply : eEOT;
        }
        case 6:
            m_pLogs->OnAckEnd();
            return eEOT;
        case 23:
            if (!m_pSetup->Sending()) return eEOT;
            return setupResult(m_pSetup->OnAck(m_Reply, m_nPacketSize));
        case 24:
        case 25:
        case 26:
            // Throws away answers of earlier fields in this message; m_bReplaced makes
            // HandleMessage treat the reply as empty unless later fields add to it.
            ResetReply();
            m_bReplaced = true;
            return eNoReply;
        default:
            return eEOT;
        }
    }
    case TProtoOpcode::CurdataReq: {
        TBXPData tags;
        BXP.BuildTagList(tags, TProtoOpcode::Curdata);
        // The tag list is built apart so an oversized one is dropped alone and the message gets
        // EOT instead.
        if (!FieldFits(tags)) return eEOT;
        m_Reply.Write(TProtoOpcode::Curdata);
        m_Reply.Write(tags.GetFirstData(), tags.GetFirstLen());
        return eReply;
    }
    case TProtoOpcode::TimeTagReq: {
        const TLogRetrieval::EResult r = m_pLogs->OnRequest(m_Reply, data, len, m_nPacketSize);
        // The Nak goes after anything OnRequest wrote, and the field always counts as replied.
        if (r == TLogRetrieval::eNak) Nak(op);
        return eReply;
    }
    case TProtoOpcode::SelfTest:
    case TProtoOpcode::Mail:
        Ack(op);
        return eReply;
    case TProtoOpcode::GetStatus:
        m_Reply.Write(TProtoOpcode::SystemStatus);
        m_Reply.Write(static_cast<unsigned short>(Engine.IsRunning() ? 1 : 0));
        m_Reply.Write(static_cast<unsigned short>(0));
        return eReply;
    case TProtoOpcode::StartSDL:
        Engine.Start(false);
        Ack(op);
        return eReply;
    case TProtoOpcode::StopSDL:
        Engine.Stop(false);
        Ack(op);
        return eReply;
    case TProtoOpcode::StartTag:
    case TProtoOpcode::EvalTag:
    case TProtoOpcode::StopTag:
        return TagRequest(op, message, len);
    case TProtoOpcode::SetClock: {
        unsigned char f[6];
        // The six bytes are years since 1900, then month, day, hour, minute and second.
        if (message.Read(f, 6))
            Report.Status(L"System time changed from %02d/%02d/%04d %02d:%02d:%02d by remote command.",
                          static_cast<int>(f[1]), static_cast<int>(f[2]), static_cast<int>(f[0]) + 1900,
                          static_cast<int>(f[3]), static_cast<int>(f[4]), static_cast<int>(f[5]));
        return eNoReply;
    }
    case TProtoOpcode::EraseSetup: {
        // The engine is stopped before the setup is reinitialised, and the setup is saved only
        // when Init succeeds.
        Engine.Stop(false);
        const bool init = Setup.Init();
        if (init) Setup.SaveAsync();
        if (init)
            Ack(op);
        else
            Nak(op);
        return eReply;
    }
    case TProtoOpcode::SetupReq:
        return setupResult(m_pSetup->OnSetupReq(m_Reply, data, len, m_nPacketSize));
    case TProtoOpcode::TagInfo:
        return setupResult(m_pSetup->OnTagInfo(m_Reply, data, len));
    case TProtoOpcode::TagData:
        return setupResult(m_pSetup->OnTagData(m_Reply, data, len));
    case TProtoOpcode::TagEnd:
        return setupResult(m_pSetup->OnTagEnd(m_Reply));
    case TProtoOpcode::SetupEnd:
        return setupResult(m_pSetup->OnSetupEnd(m_Reply));
    case TProtoOpcode::ValueReq:
        return ValueRequest(message, len);
    case TProtoOpcode::Value:
        return ValueWrite(message, len);
    case TProtoOpcode::SelectControl:
    case TProtoOpcode::BeginControl:
        Nak(op);
        return eReply;
    case TProtoOpcode::Login:
        LoginNotice(message, len);
        return eNoReply;
    case TProtoOpcode::Logout:
        LogoutNotice(message, len);
        return eNoReply;
    case TProtoOpcode::ComRunHook: {
        CString user, password, text;
        // The three texts are read one after another from the field's read position, each bounded
        // by the field length.
        ReadText(message, len, user);
        ReadText(message, len, password);
        ReadText(message, len, text);
        const bool ok = CallCustomGroup(user.GetString(), password.GetString(), text.GetString());
        m_Reply.Write(ok ? TProtoOpcode::Ack : TProtoOpcode::Nak);
        m_Reply.Write(TProtoOpcode::ComRunHook);
        return eReply;
    }
    case TProtoOpcode::ComRunCommand: {
        CString a, b, c, answer;
        ReadText(message, len, a);
        ReadText(message, len, b);
        ReadText(message, len, c);
        const bool ok = CallCustomCommandParser(a.GetString(), c.GetString(), b.GetString(), answer);
        // A non-empty answer from the parser replaces the Ack or Nak.
        if (!answer.IsEmpty()) {
            m_Reply.Write(TProtoOpcode::ComRunCommand);
            m_Reply.Write(answer.GetString());
        } else {
            m_Reply.Write(ok ? TProtoOpcode::Ack : TProtoOpcode::Nak);
            m_Reply.Write(TProtoOpcode::ComRunCommand);
        }
        return eReply;
    }
    case TProtoOpcode::DebugMessage: {
        int level = 0;
        CString text;
        if (message.Read(level) && ReadText(message, len, text)) Report.DefaultHandler(level, text.GetString());
        return eNoReply;
    }
    case TProtoOpcode::SetDebugFilter: {
        int mask = 0;
        if (message.Read(mask)) Report.SetSerialDebugFilter(mask);
        return eNoReply;
    }
    case TProtoOpcode::CheckWatchDog:
        m_Reply.Write(TProtoOpcode::Ack);
        return eReply;
    case TProtoOpcode::SaveSetup:
        Setup.SaveAsync();
        Ack(op);
        return eReply;
    case TProtoOpcode::SetPacketSize: {
        DWORD size = 0;
        if (message.Read(size)) m_nPacketSize = ClampBXPPacketSize(static_cast<long long>(size));
        return eNoReply;
    }
    case TProtoOpcode::OpSpecialCmd: {
        int command = -1;
        CString argument, user;
        message.Read(command);
        ReadText(message, len, argument);
        ReadText(message, len, user);
        // Without a connection, as when the session is driven directly, a temporary connection on
        // INVALID_SOCKET runs the command, which writes its replies on the given socket.
        if (m_pConnection)
            m_pConnection->RunCommand(socket, command, argument, user);
        else
            TLocalBXPConnection(m_Server, INVALID_SOCKET).RunCommand(socket, command, argument, user);
        return eNoReply;
    }
    case TProtoOpcode::Paste:
        Paste(message, len);
        Ack(op);
        return eReply;
    default:
        return eEOT;
    }
}

TLocalBXPSession::EFieldResult TLocalBXPSession::TagRequest(TProtoOpcode op, TBXPData& message, int len) {
    CString name;
    ReadText(message, len, name);
    bool ok = false;
    // The read lock is held over the lookup and the tag call, so the tag stays in the list while
    // it is used; an empty or unknown name gets Nak.
    DCTagLock.LockRead();
    TDCTag* tag = nullptr;
    if (!name.IsEmpty() && DCTagList.Lookup(name.GetString(), tag) && tag) {
        if (op == TProtoOpcode::StartTag)
            ok = tag->StartTag();
        else if (op == TProtoOpcode::EvalTag)
            ok = tag->EvalTag();
        else
            ok = tag->StopTag();
    }
    DCTagLock.UnlockRead();
    if (ok)
        Ack(op);
    else
        Nak(op);
    return eReply;
}

TLocalBXPSession::EFieldResult TLocalBXPSession::ValueRequest(TBXPData& message, int len) {
    CString name;
    unsigned char count = 0;
    // The field holds a name, a count byte, then that many index bytes; a count of 0 gives a reply
    // holding only the name and count.
    if (!ReadText(message, len, name) || !ReadByte(message, count)) {
        Nak(TProtoOpcode::ValueReq);
        return eReply;
    }
    std::vector<unsigned char> indexes(count);
    if (count && !message.Read(indexes.data(), count)) {
        Nak(TProtoOpcode::ValueReq);
        return eReply;
    }
    TBXPData values;
    values.Write(TProtoOpcode::Value);
    values.Write(name.GetString());
    values.Write(count);
    bool isTag = false;
    DCTagLock.LockRead();
    TDCTag* tag = nullptr;
    if (!name.IsEmpty() && DCTagList.Lookup(name.GetString(), tag) && tag) {
        isTag = true;
        for (unsigned char index : indexes) {
            values.Write(index);
            int type = bxpNil, quality = 0;
            TValue value;
            // A failed read or a nonzero quality is sent as nil for that index.
            if (tag->GetTag(index, type, value, quality) && quality == 0)
                TBXP::WriteValue(values, type, value);
            else
                values.Write(static_cast<unsigned char>(bxpNil));
        }
    }
    DCTagLock.UnlockRead();
    if (!isTag) {
        // The property manager takes DCTagLock itself, after its own lock.
        TValue value;
        // An empty name or an unknown property gets Nak, and the values built so far are dropped.
        if (name.IsEmpty() || SetupPropertyMgr.Get(name, value) != SPE_OK) {
            Nak(TProtoOpcode::ValueReq);
            return eReply;
        }
        // Password settings are sent masked, never as stored.
        if (IsPasswordSetting(name)) value = MaskedPassword(value.AsCString());
        for (unsigned char index : indexes) {
            values.Write(index);
            // A setup property has only index 0; any other index is answered with nil.
            if (index == 0)
                TBXP::WriteValue(values, value);
            else
                values.Write(static_cast<unsigned char>(bxpNil));
        }
    }
    // Built apart so an oversized answer is dropped alone and the message gets EOT.
    if (!FieldFits(values)) return eEOT;
    m_Reply.Write(TProtoOpcode::Value);
    m_Reply.Write(values.GetFirstData(), values.GetFirstLen());
    return eReply;
}

TLocalBXPSession::EFieldResult TLocalBXPSession::ValueWrite(TBXPData& message, int len) {
    CString name;
    unsigned char count = 0;
    // The field holds a name, a count byte, then per entry an index byte and a typed value.
    bool ok = ReadText(message, len, name) && ReadByte(message, count) && !name.IsEmpty();
    if (ok) {
        DCTagLock.LockRead();
        TDCTag* tag = nullptr;
        const bool isTag = DCTagList.Lookup(name.GetString(), tag) && tag;
        if (isTag) {
            // Stops at the first entry that fails to read or set; entries set before it stay set.
            // A nil type asks SetTag, through its last argument, to treat the entry as nil.
            for (int i = 0; ok && i < count; ++i) {
                unsigned char index = 0;
                int type = bxpNil;
                TValue value;
                ok = ReadByte(message, index) && TBXP::ReadValue(message, type, value) &&
                     tag->SetTag(index, type, value, type == bxpNil);
            }
        }
        DCTagLock.UnlockRead();
        // The lock is already released here, keeping the property manager's lock order. Entries
        // other than a non-nil index 0 are only read past.
        if (!isTag) {
            for (int i = 0; ok && i < count; ++i) {
                unsigned char index = 0;
                int type = bxpNil;
                TValue value;
                ok = ReadByte(message, index) && TBXP::ReadValue(message, type, value);
                if (ok && index == 0 && type != bxpNil) ok = SetupPropertyMgr.Set(name, value) == SPE_OK;
            }
        }
    }
    if (ok)
        Ack(TProtoOpcode::Value);
    else
        Nak(TProtoOpcode::Value);
    return eReply;
}

void TLocalBXPSession::LoginNotice(TBXPData& message, int len) {
    CString user, password, port;
    unsigned char flag = 0;
    ReadText(message, len, user);
    ReadText(message, len, password);
    ReadText(message, len, port);
    ReadByte(message, flag);
    // A notice without a port is recorded as "Unknown" and always stores the credentials.
    if (port.IsEmpty()) {
        port = L"Unknown";
        flag = 1;
    }
    if (flag) {
        // The remote user's name, password and login tick are set together under RemoteLoginLock.
        TCriticalLock lock(RemoteLoginLock);
        RemoteUserName = user;
        RemotePassword = password;
        RemoteLoginTime = GetTickCount();
    }
    Users.LoginPort(user, port);
    // -1 reports the login, 0 holds it back silently, and a positive count reports it with that
    // many held-back logins.
    const int result = m_Server.DecideLoginReport(user, GetTickCount());
    if (result < 0)
        Report.Status(L"Remote user %s logged in on %s.", user.GetString(), port.GetString());
    else if (result > 0)
        Report.Status(L"Remote user %s logged in on %s, %d previous logins were not reported to reduce load.",
                      user.GetString(), port.GetString(), result);
}

void TLocalBXPSession::LogoutNotice(TBXPData& message, int len) {
    CString user, port;
    unsigned char flag = 0;
    ReadText(message, len, user);
    ReadText(message, len, port);
    ReadByte(message, flag);
    // A notice without a user logs out the stored remote user and always clears the stored
    // credentials.
    if (user.IsEmpty()) {
        TCriticalLock lock(RemoteLoginLock);
        user = RemoteUserName;
        flag = 1;
    }
    if (port.IsEmpty()) port = L"Unknown";
    const TTimeSpan active = Users.LogoutPort(user, port);
    // The logout is reported unless the user's last login was held back.
    if (m_Server.GetLastLoginResult(user) != 0)
        Report.Status(L"Remote user %s logged out on %s. Active for %d sec.", user.GetString(), port.GetString(),
                      static_cast<int>(active.GetTotalSeconds()));
    if (flag) {
        TCriticalLock lock(RemoteLoginLock);
        RemoteLoginTime = 0;
        RemoteUserName.Empty();
        RemotePassword.Empty();
    }
}

void TLocalBXPSession::Paste(TBXPData& message, int len) {
    CString text;
    ReadText(message, len, text);
    HWND window = API_GetMainWnd();
    // The clipboard is filled and closed before the keys are injected, so the window receiving
    // Ctrl+V can open it.
    if (window && OpenClipboard(window)) {
        Report.Debug(L"Clipboard open to paste %d chars (%s)", text.GetLength(), text.GetString());
        EmptyClipboard();
        if (!SetClipboardText(text)) Report.Debug(L"Failed setting clipboard data");
        CloseClipboard();
        constexpr BYTE kLeftControl = 0xA2;
        // Left Control is pressed, V pressed and released, then Control released, in that order.
        InjectKey(kLeftControl, false);
        InjectKey('V', false);
        InjectKey('V', true);
        InjectKey(kLeftControl, true);
    } else {
        Report.Debug(L"Failed opening clipboard");
    }
}
