// Basic on the network: the dynamic pages of the station's web server through the C export (a
// small web server of the test's own in front of it, curl as the browser) and the socket
// servers of programs (WEBSERVER) with socat as their peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/net/socketserver.h"
#include "basic/backend/runtime.h"
#include "basic/host/basic.h"
#include "basic/host/webpage.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "testsupport/reportlines.h"
#include "testsupport/shell.h"
#include "testsupport/webrequest.h"

namespace {

void WriteSource(const wchar_t* name, const std::string& text) {
    const CString path = CString(L"\\Flash Disk\\") + name;
    ASSERT_TRUE(ReplaceBoardFile(path, text.data(), text.size()));
}

std::string Lines(const std::string& body) {
    std::string text;
    for (char c : body) text += c == '|' ? std::string("\r\n") : std::string(1, c);
    return text + "\r\n";
}

using testsupport::Shell;

std::string Text(const TData& d) { return std::string(d(), static_cast<size_t>(d.GetLength())); }
TData Data(const std::string& s) { return TData(s.data(), static_cast<int>(s.size())); }

// Calls a public FUNCTION of the loaded programs; its result's text, or "error N".
std::string CallBasic(const wchar_t* name) {
    TBasicValue locals;
    locals.SetArray();
    int error = 0;
    TBasic::GetRuntime().CallFunction(error, name, locals, TTime::GetCurrentTime());
    const TData b = locals.ElementRef(0).Deref().ToBytes();
    return Text(b);
}

class BasicWeb : public testing::Test {
protected:
    void Start(const std::string& source) {
        WriteSource(L"WEB.BAS", Lines(source));
        Basic.OnAppInit();
        ASSERT_TRUE(Basic.IsReadyToRun()) << Basic.GetLastCompilerError().ToAnsi();
        ASSERT_TRUE(Basic.IsRunning());
    }
    void TearDown() override { Basic.OnAppExit(); }

    testsupport::ReportLines lines;
};

// ---- the dynamic pages ----

const char* const kPages =
    "PUBLIC FUNCTION CGI_STATUS(P)|CGI_STATUS = \"status \" & P|END FUNCTION|"
    "PUBLIC FUNCTION CGI_SET(P, A, B)|CGI_SET = P & \",\" & A & \",\" & B|END FUNCTION|"
    "PUBLIC FUNCTION CGI_X(P, A)|CGI_X = \"x \" & P & \",\" & A|END FUNCTION|"
    "PUBLIC FUNCTION CGI_D(P, A, B, C)|CGI_D = A & \",\" & B & \",\" & C|END FUNCTION|"
    "PUBLIC FUNCTION CGI_F(P, A, B)|CGI_F = \"f \" & A & \",\" & B|END FUNCTION|"
    "PUBLIC FUNCTION CGI_BAD(P)|CGI_BAD = 1 / 0|END FUNCTION|";

TEST_F(BasicWeb, CgiFunctionsAnswerTheirRequests) {
    Start(kPages);
    struct Case {
        const char* method;
        const char* path;
        const char* request;
        const char* reply;
    } cases[] = {
        {"GET", "cgi-bin/status", "", "status 10.1.2.3"},
        {"GET", "CGI-BIN/status", "", "status 10.1.2.3"},
        {"GET", "cgi-bin/set?a=1&b=two+words", "", "10.1.2.3,1,two words"},
        {"GET", "cgi-bin/x?flag&a=1", "", "x 10.1.2.3,0"},
        {"GET", "cgi-bin/d?a=%41%42&b=%2541&c=100%", "", "AB,%41,100%"},
        {"GET", "cgi-bin/d?a=%4g&b=%&c=%4", "", "%4g,%,%4"},
        {"POST", "cgi-bin/f", "POST /cgi-bin/f HTTP/1.1\r\nContent-Length: 7\r\n\r\na=1&b=2", "f 1,2"},
        {"POST", "cgi-bin/f?x=1", "POST /cgi-bin/f?x=1 HTTP/1.1\r\n\r\na=1", ""},
        {"get", "cgi-bin/status", "", ""},
        {"GET", "cgi-bin/none", "", ""},
        {"GET", "cgi-bin/bad", "", ""},
        {"GET", "index.html", "", ""},
    };
    for (const Case& c : cases) {
        const TData reply = HandleWebPage(INVALID_SOCKET, L"10.1.2.3", Data(c.method), CString(c.path), Data(c.request));
        EXPECT_EQ(Text(reply), c.reply) << c.method << " " << c.path;
    }

    // Basic stopped: no reply.
    Basic.StopBasic();
    EXPECT_EQ(Text(HandleWebPage(INVALID_SOCKET, L"10.1.2.3", Data("GET"), L"cgi-bin/status", Data(""))), "");
}

// The station's web server as far as Basic sees it: the request's bytes, the split of its
// first line, HandleWebPage, and its own reply when Basic gives none. After Basic's reply it
// adds a line of its own to show that the connection is still open.
class PageServer : public TSocketServer {
public:
    PageServer() : TSocketServer(TCPSocket, L"127.0.0.1") {}
    ~PageServer() override { StopServer(); }
    void ServerThread(TServerThread*, TSocket& socket) override {
        std::string request, method, path;
        if (!testsupport::ReadRequestHead(socket, request)) return;
        testsupport::SplitRequestLine(request, method, path);
        CString ip;
        int port = 0;
        socket.GetConnectName(ip, port);
        const TData reply = HandleWebPage(socket.GetSocket(), ip, Data(method), CString(path.c_str()), Data(request));
        if (reply.IsEmpty()) {
            socket.Write(CString(L"HTTP/1.0 404 Not Found\r\n\r\nno page"), 10000);
        } else {
            socket.Write(reply(), reply.GetLength(), 10000);
            socket.Write(CString(L"|still open"), 10000);
        }
        socket.Close(true);
    }
};

TEST_F(BasicWeb, WebManagerSeesEveryRequestFirst) {
    Start(std::string(kPages) +
          "PUBLIC FUNCTION WEB_MANAGER(N, P, M, PATH, R)|"
          "IF PATH = \"managed\" THEN|PRINT N, \"HTTP/1.0 200 OK\"|WEB_MANAGER = CHR(13) & CHR(10) & M & \" \" & P|"
          "END IF|END FUNCTION");
    PageServer server;
    ASSERT_EQ(server.StartServer(0), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.GetPort()) + "/";
    // WEB_MANAGER wrote the status line to the connection and gave the rest as its reply.
    EXPECT_EQ(Shell("curl -s --max-time 30 " + url + "managed"), "GET 127.0.0.1|still open");
    // Without an answer from WEB_MANAGER the CGI function answers; else the server itself.
    // (The test's CGI function answers bare text: HTTP/0.9 to curl.)
    EXPECT_EQ(Shell("curl -s --http0.9 --max-time 30 '" + url + "cgi-bin/set?a=1&b=two+words'"),
              "127.0.0.1,1,two words|still open");
    EXPECT_EQ(Shell("curl -s --max-time 30 " + url + "index.html"), "no page");
}

// ---- WEBSERVER ----

TEST_F(BasicWeb, ProgramsRunTheirOwnServers) {
    Start("STATIC TPORT = 0|STATIC UPORT = 0|"
          "PUBLIC SUB SERVE(N, D, IP, SP, PP)|PRINT N, \"hello \" & IP & \" \" & (SP = TPORT) & \" \" & LEN(D)|END SUB|"
          "PUBLIC SUB DGRAM(N, D, IP, SP, PP)|PRINT N, \"got \" & D & \" \" & (SP = UPORT)|END SUB|"
          "PUBLIC FUNCTION Begin|ON ERROR RESUME NEXT|WEBSERVER SERVE, TPORT, 0|A = ERR|WEBSERVER DGRAM, UPORT, 1|"
          "Begin = A & \" \" & ERR|END FUNCTION|"
          "PUBLIC FUNCTION Again|ON ERROR RESUME NEXT|WEBSERVER SERVE, TPORT, 0|Again = ERR|END FUNCTION|"
          "PUBLIC FUNCTION GetT|GetT = TPORT|END FUNCTION|PUBLIC FUNCTION GetU|GetU = UPORT|END FUNCTION|"
          "PUBLIC FUNCTION Halt|ON ERROR RESUME NEXT|WEBSERVER SERVE|A = ERR|WEBSERVER serve|Halt = A & \" \" & ERR|"
          "END FUNCTION");
    EXPECT_EQ(CallBasic(L"Begin"), "0 0");
    const std::string tport = CallBasic(L"GetT"), uport = CallBasic(L"GetU");
    ASSERT_NE(tport, "0") << "the port the server got";
    ASSERT_NE(uport, "0");

    EXPECT_EQ(Shell("socat -t 5 - TCP:127.0.0.1:" + tport + " </dev/null"), "hello 127.0.0.1 -1 0\r\n");
    EXPECT_EQ(Shell("printf ping | socat -t 2 - UDP:127.0.0.1:" + uport), "got ping -1\r\n");
    EXPECT_EQ(CallBasic(L"Again"), "30") << "the port is in use";

    EXPECT_EQ(CallBasic(L"Halt"), "0 17");
    EXPECT_NE(Shell("socat -t 2 - TCP:127.0.0.1:" + tport + " </dev/null 2>/dev/null; echo $?"), "0\n");

    // Stopping Basic deletes the others.
    Basic.StopBasic();
    EXPECT_EQ(lines.Count(L"Basic is now stopping all Web Servers"), 1);
}

}  // namespace
