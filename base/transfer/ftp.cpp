/*
 * Drives an FTP session over one control connection and, for each transfer, a passive data
 * connection. Connect reads the greeting and logs in. Every command then goes through Command,
 * which sends one line and gathers the reply, including multi-line replies, and judges success by
 * the reply's first digit. Put, Get, Store, Append and the listing commands each set the type,
 * open a data channel with PASV before sending the transfer command, and move data in 1024-byte
 * pieces while checking a manual-reset cancel event; they then close the data socket and read the
 * server's completion reply. Uploads and downloads go through a ".partial" name that is renamed
 * only after success, which also lets a later call resume. A C interface wraps a heap-allocated
 * client behind an opaque handle.
 */
#include "base/transfer/ftp.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "base/values/data.h"
#include "base/services/report.h"
#include "base/ports/tcpport.h"
#include "platform/files/atomicfile.h"
#include "platform/files/files.h"
#include "platform/kernel/sync.h"

namespace {

// Transfer buffer size. Each receive loop ends as soon as one read returns fewer than this many
// bytes, and Put ends when a file read does.
constexpr int Piece = 1024;

// Reply codes beginning 1, 2 or 3 count as success; codes beginning 4 or 5, or anything else,
// count as failure.
bool Positive(const CString& reply) {
    const wchar_t c = reply[0];
    return c == L'1' || c == L'2' || c == L'3';
}

// CR, LF or NUL in an argument would end the command line early and start another.
bool Unsafe(const CString& text) {
    for (wchar_t c : text.str())
        if (c == L'\r' || c == L'\n' || c == L'\0') return true;
    return false;
}

// The finished download takes the local name in one step: a power cut leaves the old file or
// the new one, never neither.
bool Replace(const CString& partial, const CString& local) {
    return ReplaceBoardFileWith(partial, local) != FALSE;
}

}  // namespace

// The cancel event is manual-reset and starts unset, so a Cancel stays signalled until the next
// transfer resets it at its start.
TFTP::TFTP(const CString& host, int port, const CString& user, const CString& password)
    : m_Host(host), m_User(user), m_Password(password), m_Port(port),
      m_hCancel(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

// The event handle is closed only if CreateEvent returned one.
TFTP::~TFTP() {
    Close();
    if (m_hCancel) CloseHandle(m_hCancel);
}

// The table is indexed by the numeric result, so its order follows the result values: for example,
// 15 gives "Operation was cancelled". A code outside the table gives an empty string, not null.
const wchar_t* TFTP::GetErrorStr(int result) {
    static const wchar_t* const texts[] = {
        L"Success", L"Could not connect", L"Could not login", L"File does not exist", L"Command denied",
        L"Could not rename partial file", L"Could not establish data channel",
        L"Could not connect to data channel", L"Could not store to destination", L"Could not open source",
        L"Could not create destination", L"Could not read from source", L"Could not write to destination",
        L"Failure while sending data", L"Server did not report success", L"Operation was cancelled",
        L"Not connected", L"Invalid handle"};
    if (result < 0 || result >= int(sizeof texts / sizeof texts[0])) return L"";
    return texts[result];
}

// Reads and writes on the control connection each wait at most TimeoutMs in total; the interval
// and per-byte fields stay zero.
void TFTP::SetTimeout(CTcpPort& port) {
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = TimeoutMs;
    t.WriteTotalTimeoutConstant = TimeoutMs;
    port.SetTimeouts(t);
}

// Any earlier session is dropped first. The empty command sends nothing and only reads the
// greeting, which must be positive before USER and PASS are tried. A failure at any step closes
// everything.
TFTP::TResult TFTP::Connect() {
    Close();
    if (m_Socket.Connect(m_Host, m_Port, TCPSocket) != 0) {
        m_Socket.Close(false);
        return CouldNotConnect;
    }
    m_pPort = std::make_unique<CTcpPort>(m_Socket);
    SetTimeout(*m_pPort);
    m_pPort->OpenComm();
    CString reply;
    if (!Command(L"", L"", reply) || !USER(m_User) || !PASS(m_Password)) {
        Close();
        return CouldNotLogin;
    }
    return Success;
}

// The port wrapper is closed and freed before the socket it wraps, and the socket is closed only
// while it holds one, so Close may be called again safely on an already closed client.
void TFTP::Close() {
    if (m_pPort) {
        m_pPort->CloseComm();
        m_pPort.reset();
    }
    if (m_Socket.GetSocket() != INVALID_SOCKET) m_Socket.Close(true);
}

bool TFTP::IsConnected() { return m_pPort && m_pPort->IsOpen(); }

void TFTP::Cancel() { SetEvent(m_hCancel); }

bool TFTP::IsCancelled() const { return WaitForSingleObject(m_hCancel, 0) == WAIT_OBJECT_0; }

// Reads one reply line byte by byte: CR bytes are dropped, and LF ends the line without being
// stored. A line reaching MaxLine bytes is logged, cleared and fails. If no byte arrives at all,
// the result is false.
bool TFTP::LineInput(std::string& line) {
    line.clear();
    unsigned char b = 0;
    bool any = false;
    while (m_pPort && m_pPort->GetChar(&b)) {
        any = true;
        if (b == '\n') return true;
        if (b == '\r') continue;
        if (line.size() >= MaxLine) {
            Report.Error(L"FTP: LineInput length > 1MB!");
            line.clear();
            return false;
        }
        line.push_back(char(b));
    }
    return any;  // a time-out after the first byte ends the line as read
}

// With an empty command nothing is sent and only a reply is read; this is how the greeting and the
// completion reply after a transfer are picked up. A command or argument holding CR, LF or NUL is
// refused before anything is sent. Stale input is flushed first, so the reply read belongs to this
// command.
bool TFTP::Command(const CString& command, const CString& argument, CString& reply) {
    reply.Empty();
    if (!m_pPort) return false;
    if (!command.IsEmpty()) {
        if (Unsafe(command) || Unsafe(argument)) return false;
        m_pPort->FlushInput();
        CString text = command;
        if (!argument.IsEmpty()) text += L" " + argument;
        std::string line = text.ToAnsi() + "\r\n";
        if (!m_pPort->Put(line.data(), int(line.size()))) return false;
    }
    std::string line;
    if (!LineInput(line)) return false;
    std::string all = line;
    // A first line such as "230-Welcome" opens a multi-line reply that runs to the first line
    // starting "230 ". The lines in between are kept, each ending in CRLF, but that closing line
    // is not added to the reply. A read failure ends the gathering with what was read so far.
    if (line.size() >= 4 && line[3] == '-') {
        std::string end = line.substr(0, 3) + " ";
        all += "\r\n";
        while (LineInput(line)) {
            if (line.compare(0, end.size(), end) == 0) break;
            all += line + "\r\n";
            // A later line with a dash in fourth place resets the closing code to that line's own
            // first three characters.
            if (line.size() >= 4 && line[3] == '-') end = line.substr(0, 3) + " ";
        }
    }
    reply = CString(AnsiToWide(all));
    return Positive(reply);
}

bool TFTP::USER(const CString& user) {
    CString r;
    return Command(L"USER", user, r);
}
bool TFTP::PASS(const CString& password) {
    CString r;
    return Command(L"PASS", password, r);
}
bool TFTP::TYPE(const CString& type) {
    CString r;
    return Command(L"TYPE", type, r);
}
bool TFTP::STOR(const CString& name) {
    CString r;
    return Command(L"STOR", name, r);
}
bool TFTP::RETR(const CString& name) {
    CString r;
    return Command(L"RETR", name, r);
}
bool TFTP::RNFR(const CString& name) {
    CString r;
    return Command(L"RNFR", name, r);
}
bool TFTP::RNTO(const CString& name) {
    CString r;
    return Command(L"RNTO", name, r);
}
bool TFTP::PASV(CString& reply) { return Command(L"PASV", L"", reply); }

bool TFTP::ABOR() {
    CString r;
    return Command(L"ABOR", L"", r);
}
bool TFTP::CDUP() {
    CString r;
    return Command(L"CDUP", L"", r);
}
bool TFTP::QUIT() {
    CString r;
    return Command(L"QUIT", L"", r);
}
bool TFTP::REIN() {
    CString r;
    return Command(L"REIN", L"", r);
}
bool TFTP::ACCT(const CString& arg) {
    CString r;
    return Command(L"ACCT", arg, r);
}
bool TFTP::CWD(const CString& arg) {
    CString r;
    return Command(L"CWD", arg, r);
}
bool TFTP::DELE(const CString& arg) {
    CString r;
    return Command(L"DELE", arg, r);
}
bool TFTP::MKD(const CString& arg) {
    CString r;
    return Command(L"MKD", arg, r);
}
bool TFTP::RMD(const CString& arg) {
    CString r;
    return Command(L"RMD", arg, r);
}
bool TFTP::SMNT(const CString& arg) {
    CString r;
    return Command(L"SMNT", arg, r);
}
bool TFTP::REST(DWORD offset) {
    CString r, arg;
    arg.Format(L"%lu", static_cast<unsigned long>(offset));
    return Command(L"REST", arg, r);
}
// RNTO is sent even when RNFR fails, and the rename counts only if both replies are positive.
bool TFTP::REN(const CString& from, const CString& to) {
    const bool a = RNFR(from);
    const bool b = RNTO(to);
    return a && b;
}
// The number follows the three-digit code and a space: "213 4096" gives Mid(4) = "4096", and so a
// size of 4096.
bool TFTP::SIZE(const CString& name, DWORD& size) {
    CString r;
    if (!Command(L"SIZE", name, r)) return false;
    size = WcsToUL(r.Mid(4), nullptr, 10);
    return true;
}
bool TFTP::HELP(const CString& arg, CString& reply) { return Command(L"HELP", arg, reply); }
bool TFTP::SITE(const CString& arg, CString& reply) { return Command(L"SITE", arg, reply); }
bool TFTP::STAT(const CString& arg, CString& reply) { return Command(L"STAT", arg, reply); }
bool TFTP::PWD(CString& reply) { return Command(L"PWD", L"", reply); }
bool TFTP::SYST(CString& reply) { return Command(L"SYST", L"", reply); }
bool TFTP::LIST(const CString& arg, CString& listing) { return GETCMD(L"LIST", arg, listing); }
bool TFTP::NLST(const CString& arg, CString& listing) { return GETCMD(L"NLST", arg, listing); }

// The text before "(" must hold at least one character and may hold only spaces, letters, digits
// and dots. Six comma-separated numbers are then read. For "227 Entering Passive Mode
// (10,0,0,7,19,137)" the port is 19 * 256 + 137 = 5001. Fewer than six numbers fails.
bool TFTP::ParsePasv(const CString& reply, CString& host, int& port) {
    const std::string text = reply.ToAnsi();
    int h1 = 0, h2 = 0, h3 = 0, h4 = 0, p1 = 0, p2 = 0;
    if (std::sscanf(text.c_str(), "%*[ 0-9A-Za-z.](%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) < 6)
        return false;
    host.Format(L"%d.%d.%d.%d", h1, h2, h3, h4);
    port = p1 * 256 + p2;
    return true;
}

TFTP::TResult TFTP::EstablishDataChannel(TSocket& data) {
    CString reply, named, peer;
    int port = 0, controlPort = 0;
    if (!PASV(reply) || !ParsePasv(reply, named, port)) return CouldNotEstablishData;
    // Only the port is the server's to choose: the data goes to the host we logged in to.
    if (!m_Socket.GetConnectName(peer, controlPort)) return CouldNotEstablishData;
    // A port outside 1 to 65535 is refused before any connect is tried, and a failed connect is
    // reported apart from a failed PASV.
    if (port < 1 || port > 65535 || data.Connect(peer, port, TCPSocket) != 0) return CouldNotConnectData;
    return Success;
}

// A file that cannot be opened or measured gives 0, so to the callers a missing file and an empty
// one look alike. Lengths are cut to 32 bits.
DWORD TFTP::GetFileLen(const CString& path) {
    CFile f;
    if (!f.Open(path, CFile::modeRead | CFile::shareDenyNone)) return 0;
    try {
        return DWORD(f.GetLength());
    } catch (...) {
        return 0;
    }
}

// Sends at most 1024 bytes at a time and checks for cancel before each piece. It stops at the
// first short write, and m_Sent grows by each piece written.
TFTP::TResult TFTP::SendPieces(TSocket& data, const BYTE* bytes, DWORD length) {
    for (DWORD pos = 0; pos < length;) {
        if (IsCancelled()) return Cancelled;
        const int n = int(std::min<DWORD>(Piece, length - pos));
        if (data.Write(reinterpret_cast<const char*>(bytes + pos), n, int(TimeoutMs)) < n) return SendFailure;
        m_Sent += DWORD(n);
        pos += DWORD(n);
    }
    return Success;
}

// The upload goes to the remote name plus ".partial" and is renamed to the real name only after
// the server confirms the data.
TFTP::TResult TFTP::Put(const CString& local, const CString& remote, bool resume) {
    if (!m_pPort) return NotConnected;
    m_Sent = 0;
    ResetEvent(m_hCancel);
    if (!TYPE(m_Type)) return CommandDenied;
    const CString partial = remote + L".partial";
    DWORD offset = 0;
    // With resume, the server's partial file decides where to start. If it is as long as the local
    // file, only the rename is done. If it is longer, the upload restarts at 0. Otherwise it
    // continues: a 3000-byte partial of a 5000-byte file sends bytes 3000 to 4999.
    if (resume) {
        DWORD size = 0;
        if (SIZE(partial, size)) {
            if (size == GetFileLen(local)) return REN(partial, remote) ? Success : CouldNotRename;
            offset = size > GetFileLen(local) ? 0 : size;
        }
    }
    TSocket data(TCPSocket);
    // PASV has to come before STOR, so the data connection is opened first. REST, when accepted,
    // must come before STOR; a refused REST falls back to sending the whole file from 0.
    if (const TResult r = EstablishDataChannel(data)) return r;
    CFile file;
    if (!file.Open(local, CFile::modeRead | CFile::shareDenyNone)) {
        data.Close(false);
        return CouldNotOpenSource;
    }
    if (offset && !REST(offset)) offset = 0;
    if (!STOR(partial)) {
        data.Close(false);
        return CouldNotStore;
    }
    TResult result = Success;
    try {
        file.Seek(offset, CFile::begin);
        // Progress starts at the resume offset, so it counts the whole file and not just this
        // session.
        m_Sent = offset;
        BYTE buf[Piece];
        for (;;) {
            if (IsCancelled()) {
                result = Cancelled;
                break;
            }
            const UINT got = file.Read(buf, Piece);
            if (got && data.Write(reinterpret_cast<const char*>(buf), int(got), int(TimeoutMs)) < int(got)) {
                result = SendFailure;
                break;
            }
            m_Sent += got;
            // A read shorter than a piece, including 0 at the end of the file, ends the loop.
            if (got < UINT(Piece)) break;
        }
    } catch (...) {
        // A seek or read failure on the local file becomes CouldNotReadSource.
        result = CouldNotReadSource;
    }
    file.Abort();
    // The data socket is closed first; only then is the server's completion reply read. An earlier
    // error takes precedence over a missing reply.
    data.Close(true);
    CString reply;
    if (!Command(L"", L"", reply) && result == Success) result = NoSuccessReply;
    // The rename runs only if every earlier step succeeded; otherwise the partial file stays on
    // the server for a later resume.
    if (result == Success && !REN(partial, remote)) result = CouldNotRename;
    return result;
}

TFTP::TResult TFTP::Get(const CString& remote, const CString& local, bool resume) {
    if (!m_pPort) return NotConnected;
    m_Retrieved = 0;
    ResetEvent(m_hCancel);
    if (!TYPE(m_Type)) return CommandDenied;
    DWORD remoteSize = 0;
    // The remote size is required up front; without it the download fails as FileDoesNotExist.
    if (!SIZE(remote, remoteSize)) return FileDoesNotExist;
    const CString partial = local + L".partial";
    DWORD offset = 0;
    // With resume, a local ".partial" file of exactly the remote size is only moved into place. A
    // longer one is rewritten from 0, and a shorter one continues at its own length. An absent or
    // empty partial file starts at 0.
    if (resume) {
        const DWORD have = GetFileLen(partial);
        if (have != 0) {
            if (have == remoteSize) {
                return Replace(partial, local) ? Success : CouldNotRename;
            }
            offset = have > remoteSize ? 0 : have;
        }
    }
    TSocket data(TCPSocket);
    if (const TResult r = EstablishDataChannel(data)) return r;
    if (offset && !REST(offset)) offset = 0;
    CFile file;
    UINT mode = CFile::modeWrite | CFile::modeCreate | CFile::shareDenyNone;
    // When resuming, opening without truncation keeps the bytes already received; otherwise the
    // partial file starts empty.
    if (offset) mode |= CFile::modeNoTruncate;
    if (!file.Open(partial, mode)) {
        data.Close(false);
        return CouldNotCreateDestination;
    }
    if (offset) {
        try {
            // A failed seek is ignored, and writing goes on from wherever the file position is.
            file.Seek(offset, CFile::begin);
        } catch (...) {
        }
        m_Retrieved = offset;
    }
    if (!RETR(remote)) {
        file.Abort();
        data.Close(false);
        return CouldNotReadSource;
    }
    TResult result = Success;
    char buf[Piece];
    for (;;) {
        if (IsCancelled()) {
            result = Cancelled;
            break;
        }
        const int got = data.Read(buf, Piece, int(TimeoutMs));
        if (got > 0) {
            try {
                file.Write(buf, UINT(got));
            } catch (...) {
                result = CouldNotWriteDestination;
                break;
            }
            m_Retrieved += DWORD(got);
        }
        // A read shorter than a piece, 0 included, is taken as the end of the data.
        if (got < Piece) break;
    }
    data.Close(true);
    try {
        // The data is flushed and the file closed before the completion reply and the rename, so
        // the renamed file is complete. A failure here reports CouldNotWriteDestination unless an
        // earlier error already stands.
        file.FlushData();
        file.Close();
    } catch (...) {
        file.Abort();
        if (result == Success) result = CouldNotWriteDestination;
    }
    CString reply;
    if (!Command(L"", L"", reply) && result == Success) result = NoSuccessReply;
    if (result == Success) {
        if (!Replace(partial, local)) result = CouldNotRename;
    }
    return result;
}

TFTP::TResult TFTP::Store(const TData& buffer, const CString& remote) { return SendBuffer(buffer, remote, false); }

TFTP::TResult TFTP::Append(const TData& buffer, const CString& remote) { return SendBuffer(buffer, remote, true); }

// Shared by Store and Append. For append, the remote file must exist: its size, say 200, is sent
// as REST 200 so that STOR continues at its end. A remote size of 0 sends no REST, and the REST
// reply is not checked.
TFTP::TResult TFTP::SendBuffer(const TData& buffer, const CString& remote, bool append) {
    if (!m_pPort) return NotConnected;
    m_Sent = 0;
    ResetEvent(m_hCancel);
    if (!TYPE(m_Type)) return CommandDenied;
    DWORD size = 0;
    if (append && !SIZE(remote, size)) return FileDoesNotExist;
    TSocket data(TCPSocket);
    if (const TResult r = EstablishDataChannel(data)) return r;
    if (size) REST(size);
    if (!STOR(remote)) {
        data.Close(false);
        return CouldNotStore;
    }
    // The whole buffer is sent from its first byte, and m_Sent counts from 0.
    TResult result = SendPieces(data, static_cast<const BYTE*>(static_cast<const void*>(buffer)), DWORD(buffer.GetLength()));
    data.Close(true);
    CString reply;
    if (!Command(L"", L"", reply) && result == Success) result = NoSuccessReply;
    return result;
}

// Gathers everything the data connection delivers for LIST or NLST into one string. The data
// channel is opened before the command, and the completion reply is read after the data socket
// closes. A cancel or a negative final reply returns false, though the listing keeps the bytes
// already read.
bool TFTP::GETCMD(const CString& command, const CString& argument, CString& listing) {
    listing.Empty();
    m_Retrieved = 0;
    ResetEvent(m_hCancel);
    if (!m_pPort || !TYPE(m_Type)) return false;
    TSocket data(TCPSocket);
    if (EstablishDataChannel(data) != Success) return false;
    CString reply;
    if (!Command(command, argument, reply)) {
        data.Close(false);
        return false;
    }
    bool ok = true;
    std::string bytes;
    char buf[Piece];
    for (;;) {
        if (IsCancelled()) {
            ok = false;
            break;
        }
        const int got = data.Read(buf, Piece, int(TimeoutMs));
        if (got > 0) {
            bytes.append(buf, size_t(got));
            m_Retrieved += DWORD(got);
        }
        if (got < Piece) break;
    }
    listing = CString(AnsiToWide(bytes));
    data.Close(true);
    if (!Command(L"", L"", reply)) ok = false;
    return ok;
}

// ---- the client as a handle ----

namespace {

TFTP* Client(HFTP h) { return static_cast<TFTP*>(h); }

// The text lives in the client's m_TextResult, so the returned pointer stays good until the next
// text query on the same handle or Ftp_Close. A null handle gives an empty literal, and a client
// that is not connected gives an empty result.
const wchar_t* Text(HFTP h, bool (TFTP::*query)(const CString&, CString&), const wchar_t* arg) {
    TFTP* f = Client(h);
    if (!f) return L"";
    f->m_TextResult.Empty();
    if (f->IsConnected()) (f->*query)(CString(arg), f->m_TextResult);
    return f->m_TextResult;
}

const wchar_t* Text(HFTP h, bool (TFTP::*query)(CString&)) {
    TFTP* f = Client(h);
    if (!f) return L"";
    f->m_TextResult.Empty();
    if (f->IsConnected()) (f->*query)(f->m_TextResult);
    return f->m_TextResult;
}

// A null handle or a missing connection gives false without sending anything.
bool Bool(HFTP h, bool (TFTP::*cmd)()) {
    TFTP* f = Client(h);
    return f && f->IsConnected() && (f->*cmd)();
}

bool Bool(HFTP h, bool (TFTP::*cmd)(const CString&), const wchar_t* arg) {
    TFTP* f = Client(h);
    return f && f->IsConnected() && (f->*cmd)(CString(arg));
}

// The text narrowed to one byte a character.
TData Narrow(const wchar_t* text) {
    std::string s;
    // Each wide character keeps only its low byte, and a null pointer gives empty data.
    for (const wchar_t* p = text; p && *p; ++p) s.push_back(char(*p));
    return TData(s.data(), int(s.size()));
}

}  // namespace

extern "C" {

// The nothrow form gives a null handle if allocation fails, and every function below that takes a
// handle checks it for null.
HFTP Ftp_Open(const wchar_t* host, int port, const wchar_t* user, const wchar_t* password) {
    return new (std::nothrow) TFTP(CString(host), port, CString(user), CString(password));
}
// Deleting runs the destructor, which closes the connection and the cancel event. A result of 1
// means a client was freed; 0 means the handle was null.
int Ftp_Close(HFTP ftp) {
    if (!ftp) return 0;
    delete Client(ftp);
    return 1;
}
// The connect result is returned as its TResult number, which Ftp_GetErrorStr turns into text.
int Ftp_Connect(HFTP ftp) { return ftp ? Client(ftp)->Connect() : TFTP::InvalidHandle; }
bool Ftp_IsConnected(HFTP ftp) { return ftp && Client(ftp)->IsConnected(); }
void Ftp_Cancel(HFTP ftp) {
    if (ftp) Client(ftp)->Cancel();
}
void Ftp_SetFileType(HFTP ftp, const wchar_t* type) {
    if (ftp) Client(ftp)->SetFileType(CString(type));
}
DWORD Ftp_GetBytesSent(HFTP ftp) { return ftp ? Client(ftp)->GetBytesSent() : 0; }
DWORD Ftp_GetBytesRetrieved(HFTP ftp) { return ftp ? Client(ftp)->GetBytesRetrieved() : 0; }
const wchar_t* Ftp_GetErrorStr(int result) { return TFTP::GetErrorStr(result); }
int Ftp_Put(HFTP ftp, const wchar_t* local, const wchar_t* remote, int resume) {
    if (!ftp) return TFTP::InvalidHandle;
    if (!Client(ftp)->IsConnected()) return TFTP::NotConnected;
    // Any nonzero resume value asks for a resumed transfer.
    return Client(ftp)->Put(CString(local), CString(remote), resume != 0);
}
int Ftp_Get(HFTP ftp, const wchar_t* remote, const wchar_t* local, int resume) {
    if (!ftp) return TFTP::InvalidHandle;
    if (!Client(ftp)->IsConnected()) return TFTP::NotConnected;
    return Client(ftp)->Get(CString(remote), CString(local), resume != 0);
}
int Ftp_Store(HFTP ftp, const wchar_t* text, const wchar_t* remote) {
    if (!ftp) return TFTP::InvalidHandle;
    if (!Client(ftp)->IsConnected()) return TFTP::NotConnected;
    return Client(ftp)->Store(Narrow(text), CString(remote));
}
int Ftp_Append(HFTP ftp, const wchar_t* text, const wchar_t* remote) {
    if (!ftp) return TFTP::InvalidHandle;
    if (!Client(ftp)->IsConnected()) return TFTP::NotConnected;
    return Client(ftp)->Append(Narrow(text), CString(remote));
}
bool Ftp_ABOR(HFTP ftp) { return Bool(ftp, &TFTP::ABOR); }
bool Ftp_CDUP(HFTP ftp) { return Bool(ftp, &TFTP::CDUP); }
bool Ftp_QUIT(HFTP ftp) { return Bool(ftp, &TFTP::QUIT); }
bool Ftp_REIN(HFTP ftp) { return Bool(ftp, &TFTP::REIN); }
bool Ftp_ACCT(HFTP ftp, const wchar_t* arg) { return Bool(ftp, &TFTP::ACCT, arg); }
bool Ftp_CWD(HFTP ftp, const wchar_t* arg) { return Bool(ftp, &TFTP::CWD, arg); }
bool Ftp_DELE(HFTP ftp, const wchar_t* arg) { return Bool(ftp, &TFTP::DELE, arg); }
bool Ftp_MKD(HFTP ftp, const wchar_t* arg) { return Bool(ftp, &TFTP::MKD, arg); }
bool Ftp_RMD(HFTP ftp, const wchar_t* arg) { return Bool(ftp, &TFTP::RMD, arg); }
bool Ftp_SMNT(HFTP ftp, const wchar_t* arg) { return Bool(ftp, &TFTP::SMNT, arg); }
bool Ftp_REST(HFTP ftp, DWORD offset) { return ftp && Client(ftp)->IsConnected() && Client(ftp)->REST(offset); }
bool Ftp_REN(HFTP ftp, const wchar_t* from, const wchar_t* to) {
    return ftp && Client(ftp)->IsConnected() && Client(ftp)->REN(CString(from), CString(to));
}
// A result of 0 stands both for a failure and for a zero-byte remote file.
DWORD Ftp_SIZE(HFTP ftp, const wchar_t* name) {
    DWORD size = 0;
    if (!ftp || !Client(ftp)->IsConnected() || !Client(ftp)->SIZE(CString(name), size)) return 0;
    return size;
}
const wchar_t* Ftp_HELP(HFTP ftp, const wchar_t* arg) { return Text(ftp, &TFTP::HELP, arg); }
const wchar_t* Ftp_SITE(HFTP ftp, const wchar_t* arg) { return Text(ftp, &TFTP::SITE, arg); }
const wchar_t* Ftp_STAT(HFTP ftp, const wchar_t* arg) { return Text(ftp, &TFTP::STAT, arg); }
const wchar_t* Ftp_LIST(HFTP ftp, const wchar_t* arg) { return Text(ftp, &TFTP::LIST, arg); }
const wchar_t* Ftp_NLST(HFTP ftp, const wchar_t* arg) { return Text(ftp, &TFTP::NLST, arg); }
const wchar_t* Ftp_PWD(HFTP ftp) { return Text(ftp, &TFTP::PWD); }
const wchar_t* Ftp_SYST(HFTP ftp) { return Text(ftp, &TFTP::SYST); }
}
