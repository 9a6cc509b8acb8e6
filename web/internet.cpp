// The station's HTTP server: one request per connection, Basic first, then files, the weblog
// page or the 404 body.
#include "internet.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/services/module.h"
#include "base/services/report.h"
#include "base/values/data.h"
#include "base/values/ttime.h"
#include "basic/host/basic.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "platform/files/boardpath.h"
#include "platform/files/files.h"
#include "platform/files/module.h"
#include "platform/kernel/clock.h"
#include "platform/net/net.h"
#include "platform/text/errors.h"
#include "setup/sensordata.h"
#include "setup/setup.h"

TInternet Internet;

LPCTSTR GetInternetPath() { return GetModulePath(GetModuleHandle(L"Internet")); }
LPCTSTR GetInternetVersion() { return GetModuleVersion(GetModuleHandle(L"Internet")); }

namespace web {
namespace {

// The prefix that every requested name is appended to; SanitizeFileName cuts the joined path to
// kPathLimit characters.
const char kWebFolder[] = "\\flash disk\\web\\";
// These are the only characters kept in a web file path; any other character becomes '!'. '!' is
// itself in the set, so sanitizing twice changes nothing, and '.' is allowed, so ".." components
// pass here and ConfinedWebPath must reject them.
const char kAllowed[] = "\\/0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+[];',.!@#$%^&()_={}~";
// This body is written to the socket as it stands, without its terminating NUL (sizeof - 1).
const char kNotFound[] = "<body><h1>404 Not Found</h1></body>";
// Request methods and names are cut to this many characters before they reach the debug log.
constexpr size_t kLogCut = 64;

// Folds ASCII letters only, whatever the locale, so header names compare the same everywhere.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Answers false when s ends before word does, so a match never reads past the string.
bool StartsWithNoCase(const std::string& s, size_t at, const char* word) {
    for (size_t i = 0; word[i]; ++i)
        if (at + i >= s.size() || Lower(s[at + i]) != Lower(word[i])) return false;
    return true;
}

// The Content-Length of a head (up to its blank line); -1 when it is missing or unreadable.
long long ContentLength(const std::string& head) {
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const size_t line = at + 2;
        if (StartsWithNoCase(head, line, "content-length:")) {
            // 15 is the length of "content-length:"; blanks and tabs after the colon are skipped.
            size_t p = line + 15;
            while (p < head.size() && (head[p] == ' ' || head[p] == '\t')) ++p;
            long long n = 0;
            bool any = false;
            for (; p < head.size() && head[p] >= '0' && head[p] <= '9'; ++p) {
                any = true;
                n = n * 10 + (head[p] - '0');
                // Stops as soon as the value passes kBodyLimit, so a long run of digits cannot
                // overflow n. For example, a limit of 1000 and "99999" returns 10000 at the fifth
                // digit, and the caller sees TooLarge.
                if (n > static_cast<long long>(kBodyLimit)) return n;
            }
            return any ? n : -1;
        }
        at = head.find("\r\n", line);
    }
    return -1;
}

bool IsDebug() { return (Report.GetFilter() & REPORT_DEBUG) != 0; }

CString Text(const std::string& s) { return CString(s.c_str(), static_cast<int>(s.size())); }

}  // namespace

// Decides whether the buffered bytes form a whole request. "GET /x\r\n" is Complete, because it
// has no version. "GET /x HTTP/1.1\r\nHost: a\r\n" is NeedMore until the blank line arrives. A
// POST with Content-Length 10 and 4 body bytes is NeedMore.
TRequestState RequestState(const std::string& request) {
    const size_t lineEnd = request.find("\r\n");
    // With no line end yet, more than kHeadLimit bytes can no longer hold a request line within
    // the limit.
    if (lineEnd == std::string::npos)
        return request.size() > kHeadLimit ? TRequestState::TooLarge : TRequestState::NeedMore;
    if (lineEnd > kHeadLimit) return TRequestState::TooLarge;
    // Without a version there are no headers: the line is the request.
    const std::string line = request.substr(0, lineEnd);
    const size_t b1 = line.find(' ');
    const size_t b2 = b1 == std::string::npos ? std::string::npos : line.find(' ', b1 + 1);
    if (b2 == std::string::npos || line.compare(b2 + 1, 5, "HTTP/") != 0) return TRequestState::Complete;
    const size_t blank = request.find("\r\n\r\n");
    if (blank == std::string::npos)
        return request.size() > kHeadLimit ? TRequestState::TooLarge : TRequestState::NeedMore;
    const size_t headEnd = blank + 4;
    if (headEnd > kHeadLimit) return TRequestState::TooLarge;
    // Only a POST waits for a body; any other method is complete at the blank line, even if a body
    // follows.
    if (request.compare(0, 5, "POST ") != 0) return TRequestState::Complete;
    const long long body = ContentLength(request.substr(0, headEnd));
    // A missing or unreadable length (-1) and a length of 0 both mean the head alone is the
    // request.
    if (body <= 0) return TRequestState::Complete;
    if (body > static_cast<long long>(kBodyLimit)) return TRequestState::TooLarge;
    return request.size() >= headEnd + static_cast<size_t>(body) ? TRequestState::Complete : TRequestState::NeedMore;
}

// One deadline of kWaitMs covers the whole request, not each read. The result is Request when
// RequestState says the request is complete, or when time runs out after some bytes arrived. It is
// Nothing when the peer closed, a read failed, or nothing came in time. lastResult keeps the last
// count or read result for the caller's log.
TReadResult ReadRequest(TSocket& socket, std::string& request, int& lastResult) {
    request.clear();
    lastResult = 0;
    // The arithmetic is signed so that a deadline already passed gives left <= 0 rather than
    // wrapping around.
    const int64_t deadline = static_cast<int64_t>(GetTickCount64()) + kWaitMs;
    char buf[4096];
    for (;;) {
        const int64_t left = deadline - static_cast<int64_t>(GetTickCount64());
        if (left <= 0) break;
        const int ready = socket.GetInputCount(static_cast<DWORD>(left));
        lastResult = ready;
        if (ready < 0) return TReadResult::Nothing;  // closed before the request was whole
        if (ready == 0) break;                       // time-out: what arrived is the request
        // Each read is bounded by the buffer and by the time still left before the shared
        // deadline.
        const int n = socket.Read(buf, std::min(ready, static_cast<int>(sizeof buf)), static_cast<int>(left));
        lastResult = n;
        if (n <= 0) return TReadResult::Nothing;
        request.append(buf, static_cast<size_t>(n));
        const TRequestState state = RequestState(request);
        if (state == TRequestState::TooLarge) return TReadResult::TooLarge;
        if (state == TRequestState::Complete) return TReadResult::Request;
    }
    return request.empty() ? TReadResult::Nothing : TReadResult::Request;
}

void SplitRequest(const std::string& request, std::string& method, std::string& name) {
    const size_t crlf = request.find("\r\n");
    // When the CRLF sits at position 0 or 1, the whole request is taken as the line.
    const std::string line = crlf != std::string::npos && crlf >= 2 ? request.substr(0, crlf) : request;
    const size_t b1 = line.find(' ');
    name.clear();
    // With no blank, or with a blank first, the whole line becomes the method and the name stays
    // empty.
    if (b1 == std::string::npos || b1 == 0) {
        method = line;
        return;
    }
    method = line.substr(0, b1);
    const size_t b2 = line.find(' ', b1 + 1);
    // The name runs to the second blank, or to the line's end. "GET / HTTP/1.0" gives an empty
    // name once the "/" is dropped, and HandleRequest turns that into index.html.
    name = line.substr(b1 + 1, b2 == std::string::npos ? std::string::npos : b2 - b1 - 1);
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
}

// Cutting happens before mapping, so the result never exceeds kPathLimit. A name of "a?b" becomes
// "\flash disk\web\a!b", and embedded NULs become '!' too.
std::string SanitizeFileName(const std::string& name) {
    std::string path = (kWebFolder + name).substr(0, kPathLimit);
    for (char& c : path)
        if (c == '\0' || std::string_view(kAllowed).find(c) == std::string_view::npos) c = '!';
    return path;
}

std::string SanitizeForLog(const std::string& text) {
    std::string out = text.substr(0, kLogCut);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 || u > 126) c = '.';
    }
    return out;
}

// Rejects NUL names and any ".." component. Both the folder and the file are resolved with
// realpath, which also fails for a file that does not exist. The resolved file must lie below the
// folder plus "/", so a sibling such as "web2" fails. The board path is then rebuilt from the
// resolved remainder, with every link followed.
bool ConfinedWebPath(const std::string& path, bool hasNul, CString& boardPath) {
    if (hasNul) return false;
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '\\' || path[i] == '/') {
            // Only a component that is exactly ".." is refused; "..." and "a..b" pass.
            if (path.compare(start, i - start, "..") == 0 && i - start == 2) return false;
            start = i + 1;
        }
    }
    std::string folderHost, fileHost;
    if (!MapBoardPath(L"\\flash disk\\web", folderHost) || !MapBoardPath(Text(path).GetString(), fileHost))
        return false;
    char real[PATH_MAX];
    if (!::realpath(folderHost.c_str(), real)) return false;
    const std::string folder = std::string(real) + "/";
    if (!::realpath(fileHost.c_str(), real)) return false;
    const std::string file = real;
    if (file.compare(0, folder.size(), folder) != 0) return false;
    // The file's place below the folder, with every link already followed.
    std::wstring board = L"\\flash disk\\web";
    const std::string rest = file.substr(folder.size());
    size_t from = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '/') {
            // Each host component is turned back into its board name, one at a time.
            board += L"\\" + HostNameToBoard(std::string_view(rest).substr(from, i - from));
            from = i + 1;
        }
    }
    boardPath = CString(board.c_str());
    return true;
}

// Applied to output names, data and quality text before they are placed in the weblog's table
// cells.
CString HtmlEscape(const CString& text) {
    std::wstring out;
    for (wchar_t c : std::wstring(text.GetString())) {
        switch (c) {
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'&': out += L"&amp;"; break;
        case L'"': out += L"&quot;"; break;
        default: out += c;
        }
    }
    return CString(out.c_str());
}

}  // namespace web

using namespace web;

// Up to 35 connections are served at once, each one on its own server thread.
TInternet::TInternet() : TSocketServer(TCPSocket) { SetMaxServers(35); }

// Stops the server if OnAppExit has not already done so.
TInternet::~TInternet() {
    if (!IsDone()) OnAppExit();
}

// When the server is not disabled, it listens on port 80, and a nonzero start result is reported
// as a warning.
void TInternet::OnAppInit() {
    if (m_bDisabled) {
        Report.Status(L"WebServer::HTTP Server has been disabled by registry setting");
        return;
    }
    const int result = StartServer(80);
    if (result == 0)
        Report.Debug(L"WebServer::Starting HTTP Server");
    else
        Report.Warning(L"WebServer::HTTP Server failed to start (%d)", result);
}

void TInternet::OnAppExit() {
    Report.Debug(L"WebServer::Stopping HTTP Server");
    StopServer();
    Report.Debug(L"WebServer::Stopped HTTP Server");
}

// Each connection gets exactly one request, read and handled, after which the thread returns.
// Refused or failed reads are only logged.
void TInternet::ServerThread(TServerThread*, TSocket& socket) {
    const bool debug = IsDebug();
    std::srand(static_cast<unsigned>(TTime::GetCurrentTime().GetTicks()));
    CString peer;
    int port = 0;
    socket.GetConnectName(peer, port);
    if (debug) Report.Debug(L"WebServer::Connection accepted on socket %d from %s", port, peer);
    std::string request;
    int last = 0;
    switch (ReadRequest(socket, request, last)) {
    case TReadResult::Request:
        HandleRequest(socket, request, peer);
        break;
    case TReadResult::TooLarge:
        if (debug) Report.Debug(L"WebServer::Request refused: over %d bytes", static_cast<int>(kHeadLimit));
        break;
    case TReadResult::Nothing:
        if (debug) Report.Debug(L"WebServer::Failure on recv, returned %d, error %d", last, WSAGetLastError());
        break;
    }
}

// Basic's web page handler gets the first chance, with the full request. A non-empty reply is
// written only while the socket is still connected; otherwise handling falls through to the GET
// path. Requests other than GET that Basic does not answer get no reply. The return value is true
// when something was sent in full.
bool TInternet::HandleRequest(TSocket& socket, const std::string& request, const CString& peer) {
    const bool debug = IsDebug();
    std::string method, name;
    SplitRequest(request, method, name);
    if (debug)
        Report.Debug(L"WebServer::HTTP request: %s %s", Text(SanitizeForLog(method)), Text(SanitizeForLog(name)));
    const TData reply = Basic.HandleWebPage(socket.GetSocket(), peer,
                                            TData(method.data(), static_cast<int>(method.size())), Text(name),
                                            TData(request.data(), static_cast<int>(request.size())));
    if (reply.GetLength() > 0 && socket.IsConnected()) {
        socket.Write(reply(), reply.GetLength(), kWaitMs);
        return true;
    }
    if (method != "GET") {
        if (debug) Report.Debug(L"WebServer::Unhandled request: %s", Text(SanitizeForLog(method)));
        return false;
    }
    if (name == "weblog") return SendWebLog(socket);
    return SendFile(socket, name.empty() ? std::string("index.html") : name);
}

bool TInternet::SendFile(TSocket& socket, const std::string& name) {
    const bool debug = IsDebug();
    const std::string path = SanitizeFileName(name);
    if (debug) Report.Debug(L"WebServer::Sending requested file named %s", Text(path));
    CString board;
    CFile file;
    bool open = false;
    // NUL is looked for in the raw name, because sanitizing has already replaced it with '!'.
    if (ConfinedWebPath(path, name.find('\0') != std::string::npos, board))
        open = file.Open(board.GetString(), CFile::modeRead | CFile::shareDenyNone) != FALSE;
    if (!open) {
        // CompareNoCase means a missing INDEX.HTML, in any case, also falls back to the weblog
        // page.
        if (Text(path).CompareNoCase(L"\\flash disk\\web\\index.html") == 0) {
            if (debug) Report.Debug(L"WebServer::index.html is not defined so sending weblog");
            return SendWebLog(socket);
        }
        if (debug) Report.Debug(L"WebServer::Cannot open file %s.", Text(path));
        socket.Write(kNotFound, static_cast<int>(sizeof kNotFound - 1), kWaitMs);
        return false;
    }
    // The file is copied to the socket in pieces of kPieceSize. A short write or a read exception
    // ends the copy and makes the result false.
    std::vector<char> piece(kPieceSize);
    bool ok = true;
    for (;;) {
        UINT got = 0;
        try {
            got = file.Read(piece.data(), static_cast<UINT>(kPieceSize));
        } catch (const CFileException&) {
            if (debug) Report.Debug(L"WebServer::Could not read file");
            ok = false;
            break;
        }
        if (got == 0) break;
        const int sent = socket.Write(piece.data(), static_cast<int>(got), kWaitMs);
        if (sent != static_cast<int>(got)) {
            Report.Status(L"WebServer::Send error (%d)", sent);
            ok = false;
            break;
        }
    }
    // Abort closes the file while ignoring close errors, so nothing is thrown after a failed copy.
    file.Abort();
    return ok;
}

bool TInternet::SendWebLog(TSocket& socket) {
    CString page =
        L"<head><Meta http-equiv=\"Refresh\"content=\"10\"></head><body><h1><P ALIGN=CENTER><FONT SIZE=\"3\""
        L"FACE=\"Helvetica\">"
        L"<BODY bgcolor=\"000000\" text=\"ffffff\" LINK=\"#FAFFFC\" ALINK=\"#7E1CFF\" VLINK=\"#FFFFFF\">"
        L"<FONT face=\"Courier New\" size=\"3\">"
        L"<TABLE align=\"center\" CELLSPACING=\"10\" BORDER=\"0\"><CAPTION>Data acquired at ";
    const TTime now = TTime::GetCurrentTime();
    page += WFormat(L" %02d-%02d-%04d %02d:%02d:%02d \r\n", now.GetMonth(), now.GetDay(), now.GetYear(), now.GetHour(),
                    now.GetMinute(), now.GetSecond());
    page += L"</CAPTION>";
    page += L"<TR><TH>Output</TH><TH>Name</TH><TH>Time</TH><TH>Date</TH><TH>Quality</TH><TH>Data</TH></TR>";
    int rows = 0;
    // The setup's read lock keeps a setup reload from freeing outputs under the walk.
    const bool locked = Setup.LockRead(kWaitMs);
    for (TMeasurement* m : locked ? Measurements : std::vector<TMeasurement*>()) {
        for (TOutput* o : m->m_Outputs) {
            if (!static_cast<bool>(o->m_WebDisplay)) continue;
            const CSensorData d = o->GetData();
            const TTime& t = d.m_TimeStamp;
            page += L"<TR>";
            page += WFormat(L"<TD>%s.%s</TD>", m->GetMoniker(), o->GetMoniker());
            page += WFormat(L"<TD>%s</TD>", HtmlEscape(o->GetName()));
            page += WFormat(L"<TD>%02d:%02d:%02d</TD>", t.GetHour(), t.GetMinute(), t.GetSecond());
            page += WFormat(L"<TD>%02d/%02d/%4d</TD>", t.GetMonth(), t.GetDay(), t.GetYear());
            // Quality codes 0, 1 and 2 get fixed labels; any other code is named by QualityToStr.
            switch (d.m_Quality) {
            case 0: page += L"<TD>GOOD</TD>"; break;
            case 1: page += L"<TD>BAD</TD>"; break;
            case 2: page += L"<TD>UNDEFINED</TD>"; break;
            default: page += L"<TD>" + HtmlEscape(CSensorData::QualityToStr(d.m_Quality)) + L"</TD>";
            }
            page += WFormat(L"<TD>%s</TD>", HtmlEscape(d.FormatData()));
            page += L"</TR>";
            ++rows;
        }
    }
    if (locked) Setup.UnlockRead();
    page += L"</TABLE></h1></body>";
    if (rows == 0) page += L"<BR>No sensors logging data for web access\r\n<BR>\r\n";
    // Answers true only when every character of the page was written.
    return socket.Write(page, kWaitMs) == page.GetLength();
}
