// The dynamic pages of the station's web server and the socket servers of Basic programs
// (WEBSERVER): each request or connection runs a public Basic routine on the thread that serves it.
#include <memory>
#include <vector>

#include "base/net/socketserver.h"
#include "base/services/locks.h"
#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/backend/internal/taskbuiltins.h"
#include "basic/backend/runtime.h"
#include "basic/host/basic.h"
#include "basic/host/internal/manager.h"
#include "basic/host/webpage.h"

namespace {

// Also the offset where the function name starts in the path, so "cgi-bin/Show?a=1" yields a name
// beginning at index 8.
constexpr size_t kCgiPrefix = 8;  // "cgi-bin/"
// How long ServerThread waits for a UDP datagram's bytes after seeing them pending.
constexpr int kDatagramReadMs = 1000;

// Only ASCII capitals are folded, so "CGI-BIN/x" matches; a path shorter than eight characters
// fails before any character is read.
bool StartsWithCgi(const std::string& path) {
    static const char kPrefix[] = "cgi-bin/";
    if (path.size() < kCgiPrefix) return false;
    for (size_t i = 0; i < kCgiPrefix; ++i) {
        char c = path[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i]) return false;
    }
    return true;
}

// 0 to 15 for a hexadecimal digit, -1 otherwise; BasicUrlDecode decodes a "%" only when both
// following characters give 0 or more.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copies by length, not to the first zero byte, so binary request and reply bytes survive.
std::string Bytes(const TData& d) { return std::string(d(), static_cast<size_t>(d.GetLength())); }
std::string Bytes(const CString& text) { return Bytes(TData(text)); }
TData Data(const std::string& s) { return TData(s.data(), static_cast<int>(s.size())); }

// The program context of a request or connection: counted in, so that stopping waits for it.
class TEntered {
public:
    // m_bIn records whether EnterRun admitted the call; LeaveRun runs only then, so a refused
    // entry leaves the runtime's count unchanged.
    explicit TEntered(TBasicRuntime& rt) : m_Runtime(rt), m_bIn(rt.EnterRun()) {}
    ~TEntered() {
        if (m_bIn) m_Runtime.LeaveRun();
    }
    TEntered(const TEntered&) = delete;
    TEntered& operator=(const TEntered&) = delete;
    bool In() const { return m_bIn; }

private:
    TBasicRuntime& m_Runtime;
    bool m_bIn;
};

// HandleWebPage checks this twice because a stop can begin while WEB_MANAGER runs.
bool Ready(TBasicMgr& mgr) { return mgr.m_bReady.load() && !mgr.m_Runtime.IsStopping(); }

// The reply of the CGI function, empty when it failed.
TData CallCgi(TBasicRuntime& rt, const CString& peer, const TBasicCgiCall& call) {
    // Element 0 is the result and starts empty, 1 the peer, and the decoded values follow from 2:
    // "cgi-bin/Show?a=1&b=2" calls CGI_Show with peer, "1", "2".
    TBasicValue locals;
    locals.SetArray();
    locals.Element(0)->SetString("");
    locals.Element(1)->SetString(peer);
    for (size_t i = 0; i < call.values.size(); ++i)
        locals.Element(static_cast<int>(i) + 2)->SetString(Data(call.values[i]));
    int error = 0;
    rt.CallFunction(error, CString(call.function.c_str()), locals, TTime::GetCurrentTime());
    // An error gives an empty reply, which leaves the answer to the web server.
    return error == BASIC_ERR_OK ? locals.ElementRef(0).Deref().ToBytes() : TData();
}

// A socket server of a program: every connection (every datagram for UDP) runs its SUB with the
// connection as a file number.
class TBasicWebServer : public TSocketServer, public TBasicWebServerBase {
public:
    // A protocol of 1 opens a UDP server; any other value opens TCP.
    TBasicWebServer(TBasicRuntime& rt, const CString& routine, int port, int protocol)
        : TSocketServer(protocol == 1 ? UDPSocket : TCPSocket),
          m_Runtime(rt),
          m_strRoutine(routine),
          m_nPort(port),
          m_nProtocol(protocol) {}
    // Stopping here is what makes erasing the server from the manager's list stop it.
    ~TBasicWebServer() override { StopServer(); }

    const CString& GetRoutine() const { return m_strRoutine; }
    // The port asked for (0: any) and the protocol (1 UDP, else TCP).
    int GetAskedPort() const { return m_nPort; }
    int GetProtocol() const { return m_nProtocol; }

    void ServerThread(TServerThread*, TSocket& socket) override {
        // The runtime that started it: the manager's, whose readiness counts, or a test's own.
        TBasicMgr& mgr = TBasicMgr::Get();
        TBasicRuntime& rt = m_Runtime;
        // Only the manager's runtime is gated on readiness; a server started on another runtime
        // serves regardless.
        if (&rt == &mgr.m_Runtime && !mgr.m_bReady.load()) return;
        const TEntered entered(rt);
        if (!entered.In()) return;
        const std::shared_ptr<TBasicFileTable> files = rt.GetFileTable();
        int error = 0, number = 0;
        // The connection becomes a file number the SUB reads and writes; without one the SUB is
        // not called.
        files->AttachSocket(&socket, error, number);
        if (error != BASIC_ERR_OK) return;

        // TCP connections pass an empty datagram; for UDP only the bytes already pending are read,
        // and a failed read also gives an empty one.
        TData datagram("");
        if (socket.IsUDP()) {
            const int count = socket.GetInputCount(0);
            if (count > 0) {
                TData buf(count);
                const int got = socket.Read(buf(), count, kDatagramReadMs);
                datagram = TData(buf(), got > 0 ? got : 0);
            }
        }
        CString ip;
        int peerPort = 0;
        socket.GetConnectName(ip, peerPort);

        // The SUB's parameters are the file number, the datagram, the peer address, the local port
        // actually bound and the peer's port.
        TBasicValue locals;
        locals.SetArray();
        locals.Element(0)->SetInteger(number);
        locals.Element(1)->SetString(datagram);
        locals.Element(2)->SetString(ip);
        locals.Element(3)->SetInteger(GetPort());
        locals.Element(4)->SetInteger(peerPort);
        rt.CallSub(error, m_strRoutine, locals, TTime::GetCurrentTime());
        // Closed whether or not the SUB failed, so the file number does not outlive the
        // connection.
        files->Close(error, number);
    }

private:
    TBasicRuntime& m_Runtime;
    CString m_strRoutine;
    int m_nPort;
    int m_nProtocol;
};

}  // namespace

// ---- the request split ----

std::string BasicUrlDecode(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < value.size() && HexDigit(value[i + 1]) >= 0 && HexDigit(value[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Only values are kept, names dropped: "a=1&b=2" gives "1", "2"; "a=1&flag&b=2" gives only "1"
// because a segment without "=" ends the whole list.
void BasicWebParameters(const std::string& text, size_t start, std::vector<std::string>& values) {
    size_t pos = start;
    while (pos <= text.size()) {
        size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        // The "=" is searched from one past the segment's start; past the text's end there is
        // none, which ends an empty or "&"-terminated text.
        const size_t eq = pos + 1 <= text.size() ? text.find('=', pos + 1) : std::string::npos;
        if (eq == std::string::npos || eq > end) return;
        values.push_back(BasicUrlDecode(text.substr(eq + 1, end - eq - 1)));
        // The last segment ends the text; otherwise the next starts after the "&".
        if (end == text.size()) return;
        pos = end + 1;
    }
}

bool BasicCgiRequest(const std::string& method, const std::string& path, const std::string& request, TBasicCgiCall& call) {
    // Cleared first, so a false result leaves no function name or values from an earlier call.
    call = TBasicCgiCall{};
    if (!StartsWithCgi(path)) return false;
    if (method == "GET") {
        const size_t q = path.find('?', kCgiPrefix);
        // The name runs to the first "?" and keeps its case, e.g. "cgi-bin/Show?a=1" gives
        // "CGI_Show" and values parsed from index 13.
        call.function = "CGI_" + path.substr(kCgiPrefix, q == std::string::npos ? std::string::npos : q - kCgiPrefix);
        if (q != std::string::npos) BasicWebParameters(path, q + 1, call.values);
        return true;
    }
    if (method == "POST") {
        // A POST's name is the whole rest of the path; its values come from the body after the
        // first blank line.
        call.function = "CGI_" + path.substr(kCgiPrefix);
        const size_t blank = request.find("\r\n\r\n");
        // A request that starts with the blank line yields no values.
        if (blank != std::string::npos && blank > 0) BasicWebParameters(request, blank + 4, call.values);
        return true;
    }
    return false;
}

// ---- TBasic ----

TData TBasic::HandleWebPage(SOCKET socket, const CString& peer, const TData& method, const CString& path,
                            const TData& request) {
    TData reply;
    TBasicMgr& mgr = TBasicMgr::Get();
    TBasicRuntime& rt = mgr.m_Runtime;
    const TEntered entered(rt);
    if (!entered.In()) return reply;

    // Looked up under the modules' lock: a reload may be clearing the names meanwhile.
    rt.m_ModulesLock.LockRead();
    // A function counts only when it is public and compiled into a program with an entry point.
    const TSymbol* manager = rt.m_Functions.Lookup(L"WEB_MANAGER");
    const bool served = manager && manager->m_nKind == SYMBOL_PUBLIC_FUNCTION && manager->m_pProgram &&
                        manager->m_nEntry >= 0;
    rt.m_ModulesLock.UnLockRead();
    if (Ready(mgr) && served) {
        // The connection stays the web server's: the file number and the wrapper only borrow it.
        TSocket borrowed(socket);
        const std::shared_ptr<TBasicFileTable> files = rt.GetFileTable();
        int error = 0, number = 0;
        files->AttachSocket(&borrowed, error, number);
        if (error == BASIC_ERR_OK) {
            TBasicValue locals;
            locals.SetArray();
            // WEB_MANAGER's parameters: the result, the connection's file number, the peer, the
            // method, the path and the whole request.
            locals.Element(0)->SetString("");
            locals.Element(1)->SetInteger(number);
            locals.Element(2)->SetString(peer);
            locals.Element(3)->SetString(method);
            locals.Element(4)->SetString(path);
            locals.Element(5)->SetString(request);
            rt.CallFunction(error, L"WEB_MANAGER", locals, TTime::GetCurrentTime());
            if (error == BASIC_ERR_OK) reply = locals.ElementRef(0).Deref().ToBytes();
            files->Close(error, number);
        }
        // Detached before the wrapper is destroyed, so it no longer holds the web server's handle.
        borrowed.SetSocket(INVALID_SOCKET);
    }
    // The CGI route runs only when WEB_MANAGER is absent, failed or answered nothing, and the
    // programs are still ready.
    if (reply.IsEmpty() && Ready(mgr)) {
        TBasicCgiCall call;
        if (BasicCgiRequest(Bytes(method), Bytes(path), Bytes(request), call)) reply = CallCgi(rt, peer, call);
    }
    return reply;
}

// The exported C entry hands each request to the global Basic facade.
TData HandleWebPage(SOCKET socket, const CString& peer, const TData& method, const CString& path, const TData& request) {
    return Basic.HandleWebPage(socket, peer, method, path, request);
}

// ---- WEBSERVER ----

void basictasks::WebServer(TBasicBuiltinFrame& f) {
    f.SetError(0);
    TBasicMgr& mgr = TBasicMgr::Get();
    TBasicRuntime& rt = f.GetRuntime();
    const CString routine = f.ArgText(0);
    // With only the routine's name, every server of that routine is stopped (case ignored);
    // finding none is an error.
    if (f.GetCount() == 1) {
        // Deleted outside the section: deleting a server waits for its connections.
        std::vector<std::unique_ptr<TBasicWebServerBase>> stopped;
        {
            TCriticalLock lock(rt.m_CallLock);
            for (auto it = mgr.m_WebServers.begin(); it != mgr.m_WebServers.end();) {
                // The list holds base pointers, so only entries that are socket servers of this
                // file are compared.
                auto* server = dynamic_cast<TBasicWebServer*>(it->get());
                if (server && server->GetRoutine().CompareNoCase(routine) == 0) {
                    stopped.push_back(std::move(*it));
                    it = mgr.m_WebServers.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (stopped.empty()) f.SetError(BASIC_ERR_SUBROUTINE_NOT_FOUND);
        return;
    }
    // Starting needs exactly three arguments: routine, port and protocol.
    if (f.GetCount() != 3) {
        f.SetError(BASIC_ERR_INVALID_ARGUMENT);
        return;
    }
    const int port = f.ArgInteger(1);
    TCriticalLock lock(rt.m_CallLock);
    auto server = std::make_unique<TBasicWebServer>(rt, routine, port, f.ArgInteger(2));
    // On failure the server is destroyed on return and never enters the list.
    if (server->StartServer(port) != 0) {
        f.SetError(BASIC_ERR_REMOTE_COMM_ERROR);
        return;
    }
    const int got = server->GetPort();
    mgr.m_WebServers.push_back(std::move(server));
    // Port 0 lets the system choose; the port it chose is written back into the second argument.
    if (port == 0) f.WriteBack(1, TBasicValue(got));
}
