// The station's web server on loopback: the request-line table, file bodies, the weblog page,
// Basic's dynamic pages first (curl as the browser), requests in pieces and the time bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "basic/host/basic.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "engine/tests/stationlist.h"
#include "platform/files/atomicfile.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/vclock.h"
#include "platform/net/net.h"
#include "setup/setup.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/reportlines.h"
#include "testsupport/shell.h"
#include "testsupport/webrequest.h"
#include "web/internet.h"

namespace {

// The whole reply for a missing or refused file. No status line comes before it, so tests compare
// the entire reply to this string.
const std::string kNotFound = "<body><h1>404 Not Found</h1></body>";

// Writes a file into the web folder, and the name may hold a subfolder after a backslash.
// ASSERT_TRUE in a void helper returns only from the helper, so the test goes on after a failed
// write.
void Put(const wchar_t* name, const std::string& bytes) {
    ASSERT_TRUE(ReplaceBoardFile((CString(L"\\Flash Disk\\web\\") + name).GetString(), bytes.data(), bytes.size()));
}

// Gives the host path behind a board path, so tests can make symbolic links the server must refuse
// to follow. The success flag of MapBoardPath is ignored.
std::string Host(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    return host;
}

// A raw client: connects, sends the pieces it is given, reads until the server closes.
class Client {
public:
    // Connects to the station's port 80 shifted by the test offset. A failed connect leaves m_fd
    // negative, and Connected reports that.
    Client() : m_fd(testsupport::ConnectLoopback(StationPort(80), 60)) {}
    ~Client() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Connected() const { return m_fd >= 0; }
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE. A short or failed send
    // fails the test.
    void Send(const std::string& bytes) { ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
    std::string ReadAll() {
        std::string out;
        char buf[4096];
        // Reads until recv returns 0 or an error, so the reply is whole only because the server
        // closes each connection after one request.
        for (ssize_t n; (n = ::recv(m_fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }
    // Still open and silent: nothing to read and no close.
    bool Idle() {
        char c;
        // MSG_DONTWAIT returns at once. Only EAGAIN counts as idle: a close gives 0 and a pending
        // byte gives 1, and that byte is then consumed.
        const ssize_t n = ::recv(m_fd, &c, 1, MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int m_fd;
};

// One request per connection. EXPECT rather than ASSERT lets the test go on, and a failed connect
// then shows up as a failed send.
std::string Ask(const std::string& request) {
    Client c;
    EXPECT_TRUE(c.Connected());
    c.Send(request);
    return c.ReadAll();
}

using testsupport::Shell;

class WebServer : public testing::Test {
protected:
    void SetUp() override {
        // The server and the clients run on port 80 plus a chosen offset, and an offset of zero
        // fails SetUp.
        ASSERT_NE(testsupport::ChoosePortOffset(80), 0);
        CreateDirectory(L"\\Flash Disk\\web", nullptr);
    }
    // Kept apart from SetUp so each test can place files and outputs before the server starts.
    // IsDone false means the server came up.
    void Start() {
        Internet.OnAppInit();
        ASSERT_FALSE(Internet.IsDone());
    }
    // Clears the measurements so the next test's weblog starts with no outputs.
    void TearDown() override {
        Internet.OnAppExit();
        stationlist::ClearMeasurements();
    }
};

TEST_F(WebServer, RequestLinesServeTheirFiles) {
    Put(L"index.html", "INDEX");
    Put(L"data.htm", "DATA");
    // SanitizeFileName turns the "?" of a query into "!", so this file answers "GET
    // /page.html?x=1".
    Put(L"page.html!x=1", "QUERY");
    // Percent escapes are not decoded, so the name keeps "%20" as it is.
    Put(L"my%20page.html", "PERCENT");
    CreateDirectory(L"\\Flash Disk\\web\\Sub", nullptr);
    CreateDirectory(L"\\Flash Disk\\Windows", nullptr);
    Put(L"Sub\\Deep.txt", "DEEP");
    ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\Windows\\x.txt", "FLASH", 5));
    ASSERT_TRUE(ReplaceBoardFile(L"\\Windows\\x.txt", "WINDOWS", 7));
    ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\secret.txt", "SECRET", 6));
    // Both links lead outside the web folder: one to a file and one to the folder above it.
    // ConfinedWebPath follows links, so the table expects 404 for each.
    ASSERT_EQ(::symlink(Host(L"\\Flash Disk\\secret.txt").c_str(), (Host(L"\\Flash Disk\\web") + "/link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(Host(L"\\Flash Disk").c_str(), (Host(L"\\Flash Disk\\web") + "/up").c_str()), 0);
    Start();
    // An empty expected reply is a connection the server closes without an answer: an unknown or
    // lower-case method, or a POST that no Basic page takes. A bare "GET" has an empty name and
    // gets the index.
    const struct {
        std::string request, reply;
    } cases[] = {
        {"GET / HTTP/1.0\r\n\r\n", "INDEX"},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "INDEX"},
        {"GET /INDEX.HTML HTTP/1.0\r\n\r\n", "INDEX"},  // the folder is matched case-blind
        {"GET /data.htm\r\n", "DATA"},                  // no version: no headers to wait for
        {"GET /HTTP/x\r\n", kNotFound},                // a path is no version
        {"GET /page.html?x=1 HTTP/1.0\r\n\r\n", "QUERY"},
        {"GET /my%20page.html HTTP/1.0\r\n\r\n", "PERCENT"},
        {"GET /sub/deep.txt HTTP/1.0\r\n\r\n", "DEEP"},
        {"GET /sub\\deep.txt HTTP/1.0\r\n\r\n", "DEEP"},
        {"GET /../Windows/x.txt HTTP/1.0\r\n\r\n", kNotFound},
        {"GET /..\\Windows\\x.txt HTTP/1.0\r\n\r\n", kNotFound},
        {"GET /sub/../../secret.txt HTTP/1.0\r\n\r\n", kNotFound},
        {"GET /link.txt HTTP/1.0\r\n\r\n", kNotFound},
        {"GET /up/secret.txt HTTP/1.0\r\n\r\n", kNotFound},
        {std::string("GET /data.htm\0.x HTTP/1.0\r\n\r\n", 29), kNotFound},
        {"GET /WebLog HTTP/1.0\r\n\r\n", kNotFound},
        {"GET /missing.html HTTP/1.0\r\n\r\n", kNotFound},
        {"GET\r\n", "INDEX"},
        {"GETX\r\n", ""},
        {"get / HTTP/1.0\r\n\r\n", ""},
        {"POST /form HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", ""},
    };
    // Each case uses a fresh connection, and a failure prints the request that caused it.
    for (const auto& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.request;
    // The table gives 404 for "WebLog", while here the lower-case name gets the page. So the
    // built-in name is matched by case, unlike files in the folder.
    EXPECT_EQ(Ask("GET /weblog HTTP/1.0\r\n\r\n").substr(0, 6), "<head>");
}

// With no index.html, both "/" and "/index.html" fall back to the weblog. With no outputs, that
// page shows the no-sensors line.
TEST_F(WebServer, MissingIndexServesTheWebLog) {
    Start();
    const std::string page = Ask("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.substr(0, 6), "<head>");
    EXPECT_NE(page.find("<BR>No sensors logging data for web access\r\n<BR>\r\n"), std::string::npos);
    EXPECT_EQ(Ask("GET /index.html HTTP/1.0\r\n\r\n").substr(0, 6), "<head>");
}

TEST_F(WebServer, FilesGoOutByteForByte) {
    // 10240 is kPieceSize, so a fills exactly one piece and b spills one byte into a second. The
    // two byte patterns differ, so a repeated or swapped piece would show.
    std::string a(10240, '\0'), b(10241, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + 3);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 13 + 1);
    Put(L"a.bin", a);
    Put(L"b.bin", b);
    Put(L"empty.txt", "");
    Start();
    EXPECT_TRUE(Ask("GET /a.bin HTTP/1.0\r\n\r\n") == a);
    EXPECT_TRUE(Ask("GET /b.bin HTTP/1.0\r\n\r\n") == b);
    EXPECT_EQ(Ask("GET /empty.txt HTTP/1.0\r\n\r\n"), "");
}

// Quality 0, 1 and 2 are expected as GOOD, BAD and UNDEFINED. 'X' shows as X, and 7 shows as U.
// Hidden has web display off and so has no row.
TEST_F(WebServer, WebLogShowsOutputsForTheWeb) {
    TMeasurement& m = stationlist::PlaceMeasurement(L"Constant");
    const struct {
        const wchar_t* name;
        int quality;
        bool web;
    } outputs[] = {{L"Stage", 0, true}, {L"Bad", 1, true}, {L"Hidden", 0, false}, {L"Undef", 2, true},
                   {L"<b>Ex", 'X', true}, {L"Odd", 7, true}};
    std::vector<CString> data;
    for (const auto& o : outputs) {
        auto* out = new TOutput(m, o.name);
        m.AddOutput(out);
        out->m_WebDisplay = o.web;
        CSensorData d;
        d.m_TimeStamp = TTime(2026, 3, 2, 9, 5, 7, 0);
        d.m_Value = 1.5;
        d.m_Units = L"ft<";
        d.m_Quality = o.quality;
        out->SetData(d);
        // The expected value text comes from the output's own FormatData, so the test does not
        // depend on how numbers are formatted.
        data.push_back(out->GetData().FormatData());
    }
    Start();
    const std::string page = Ask("GET /weblog HTTP/1.0\r\n\r\n");
    const auto row = [&](int i, const char* name, const char* quality) {
        std::string value = CString(data[static_cast<size_t>(i)]).ToAnsi();
        // The test takes the last formatted character to be the unit's "<", which the page must
        // send as "&lt;".
        value = value.substr(0, value.size() - 1) + "&lt;";
        // Output numbers follow each output's place in the measurement. Hidden's O3 is skipped,
        // not reused, so row(3) is M1.O4.
        return "<TR><TD>M1.O" + std::to_string(i + 1) + "</TD><TD>" + name +
               "</TD><TD>09:05:07</TD><TD>03/02/2026</TD><TD>" + quality + "</TD><TD>" + value + "</TD></TR>";
    };
    const std::string rows = row(0, "Stage", "GOOD") + row(1, "Bad", "BAD") + row(3, "Undef", "UNDEFINED") +
                             row(4, "&lt;b&gt;Ex", "X") + row(5, "Odd", "U");
    const std::string head =
        "<TR><TH>Output</TH><TH>Name</TH><TH>Time</TH><TH>Date</TH><TH>Quality</TH><TH>Data</TH></TR>";
    ASSERT_NE(page.find(head), std::string::npos) << page;
    // Everything after the header row must be exactly the visible rows and the closing tags.
    EXPECT_EQ(page.substr(page.find(head) + head.size()), rows + "</TABLE></h1></body>");
    // No raw "<b>" anywhere proves the name "<b>Ex" was escaped.
    EXPECT_EQ(page.find("<b>"), std::string::npos);
    // The page must open with a refresh every 10 seconds.
    EXPECT_EQ(page.find("<head><Meta http-equiv=\"Refresh\"content=\"10\"></head><body><h1><P ALIGN=CENTER>"), 0u);
}

TEST_F(WebServer, BasicAnswersFirst) {
    CreateDirectory(L"\\Flash Disk\\web\\cgi-bin", nullptr);
    // The file sits at the sanitised name of the query URL, so without Basic the request falls
    // through to it.
    Put(L"cgi-bin\\set!a=1&b=two+words", "FILE");
    Start();
    // Single quotes keep the shell from acting on "?" and "&" in the URL.
    const std::string url = "'http://127.0.0.1:" + std::to_string(StationPort(80)) + "/cgi-bin/set?a=1&b=two+words'";
    // Basic not ready: the file of that name.
    EXPECT_EQ(Shell("curl -s --http0.9 --max-time 30 " + url), "FILE");
    // The test expects P to receive the peer address and A and B the query values, with "+"
    // decoded to a space.
    const std::string source = "PUBLIC FUNCTION CGI_SET(P, A, B)\r\nCGI_SET = P & \",\" & A & \",\" & B\r\n"
                               "END FUNCTION\r\n";
    ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\WEB.BAS", source.data(), source.size()));
    Basic.OnAppInit();
    // On failure, the compiler's error is streamed out.
    ASSERT_TRUE(Basic.IsRunning()) << Basic.GetLastCompilerError().ToAnsi();
    EXPECT_EQ(Shell("curl -s --http0.9 --max-time 30 " + url), "127.0.0.1,1,two words");
    Basic.OnAppExit();
}

// Pages asked while Basic reloads its programs: each request gets the program's answer or the
// file, and the reload's clearing of the names never meets a look-up.
TEST_F(WebServer, BasicReloadsWhileRequestsCome) {
    CreateDirectory(L"\\Flash Disk\\web\\cgi-bin", nullptr);
    Put(L"cgi-bin\\set!a=1", "FILE");
    Start();
    std::atomic<bool> done{false};
    std::atomic<int> asked{0};
    // Only the asker thread writes odd, and it is read after join, so it needs no lock. It keeps
    // at most five samples.
    std::vector<std::string> odd;
    // The first request before the first reload, the others beside the reloads.
    std::thread asker([&] {
        while (!done) {
            const std::string page = Ask("GET /cgi-bin/set?a=1\r\n\r\n");
            ++asked;
            // rfind at position 0 is a prefix test that accepts the answer of any of the reloaded
            // programs.
            if (page != "FILE" && page.rfind("127.0.0.1,1,", 0) != 0 && odd.size() < 5) odd.push_back(page);
        }
    });
    for (int i = 0; i < 20; ++i) {
        const std::string source = "PUBLIC FUNCTION CGI_SET(P, A)\r\nCGI_SET = P & \",\" & A & \"," +
                                   std::to_string(i) + "\"\r\nEND FUNCTION\r\n";
        ASSERT_TRUE(ReplaceBoardFile(L"\\Flash Disk\\WEB.BAS", source.data(), source.size()));
        Basic.OnAppInit();
    }
    // The requests go on a little after the last reload.
    for (const int before = asked; asked < before + 3;) std::this_thread::yield();
    done = true;
    asker.join();
    // Gtest evaluates the streamed odd.front() only when the expectation fails, which means odd is
    // not empty.
    EXPECT_TRUE(odd.empty()) << odd.front();
    // Once the reloads settle, the answer comes from the last program written, the one with i =
    // 19.
    EXPECT_EQ(Ask("GET /cgi-bin/set?a=1\r\n\r\n"), "127.0.0.1,1,19");
    Basic.OnAppExit();
}

TEST_F(WebServer, OverlongHeadersAreRefused) {
    Put(L"index.html", "INDEX");
    Start();
    // The header runs past kHeadLimit of 8192 bytes before its blank line.
    EXPECT_EQ(Ask("GET / HTTP/1.0\r\nX-Long: " + std::string(9000, 'a') + "\r\n\r\n"), "");
    // A request line with no line end that is longer than the head limit.
    EXPECT_EQ(Ask("GET /" + std::string(9000, 'a')), "");
    // The declared body is over kBodyLimit of 65536 bytes, and the expected empty reply shows it
    // is refused.
    EXPECT_EQ(Ask("POST /f HTTP/1.0\r\nContent-Length: 99999999\r\n\r\nabc"), "");
    // After the refusals, the server still serves a normal request.
    EXPECT_EQ(Ask("GET / HTTP/1.0\r\n\r\n"), "INDEX");
}

TEST_F(WebServer, EmptyRequestLogsTheRecvLineOnly) {
    testsupport::ReportLines lines(testsupport::kAllLevels);
    Start();
    { Client c; ASSERT_TRUE(c.Connected()); }
    // Waits for the recv line before stopping the server, so the count below sees it. Lines with
    // "HTTP Server" are left out of the count.
    ASSERT_TRUE(lines.WaitFor(L"WebServer::Failure on recv, returned "));
    Internet.OnAppExit();
    std::vector<std::wstring> web;
    for (const std::wstring& t : lines.Texts())
        if (t.find(L"WebServer::") != std::wstring::npos && t.find(L"HTTP Server") == std::wstring::npos)
            web.push_back(t);
    ASSERT_EQ(web.size(), 2u);
    EXPECT_EQ(web[0].find(L"WebServer::Connection accepted on socket "), 0u);
    EXPECT_EQ(web[1].find(L"WebServer::Failure on recv, returned "), 0u);
}

// ---- under the virtual clock ----

class WebServerTimed : public WebServer {
protected:
    void SetUp() override {
        // The virtual clock is chosen before anything starts, so the server's waits run on it and
        // RunFor moves them on.
        ASSERT_TRUE(VirtualClock::Select());
        WebServer::SetUp();
    }
};

TEST_F(WebServerTimed, RequestInSegmentsIsServedWhole) {
    Put(L"data.htm", "DATA");
    Start();
    Client c;
    ASSERT_TRUE(c.Connected());
    c.Send("GET /data");
    ASSERT_TRUE(VirtualClock::RunFor(100));
    c.Send(".htm HTTP/1.0\r\n");
    ASSERT_TRUE(VirtualClock::RunFor(100));
    // The version line has arrived but the blank line has not. RequestState still needs more, so
    // the server stays silent.
    EXPECT_TRUE(c.Idle());
    c.Send("Host: x\r\n\r\n");
    EXPECT_EQ(c.ReadAll(), "DATA");
}

// A setup being replaced holds the weblog page back until it is done.
TEST_F(WebServerTimed, WebLogWaitsForTheSetup) {
    Start();
    // While the setup is held for writing, the weblog request gets no answer even after a
    // simulated second.
    ASSERT_TRUE(::Setup.LockWrite(1000));
    Client c;
    c.Send("GET /weblog HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(VirtualClock::RunFor(1000));
    EXPECT_TRUE(c.Idle());
    ::Setup.UnlockWrite();
    EXPECT_EQ(c.ReadAll().substr(0, 6), "<head>");
}

TEST_F(WebServerTimed, IdleConnectionsEndAfterSixtySeconds) {
    Put(L"index.html", "INDEX");
    Start();
    std::vector<std::unique_ptr<Client>> idle;
    // All 35 connections stay open through 59 simulated seconds and are closed, unanswered, by 61
    // seconds, since kWaitMs is 60000.
    for (int i = 0; i < 35; ++i) {
        idle.push_back(std::make_unique<Client>());
        ASSERT_TRUE(idle.back()->Connected());
    }
    ASSERT_TRUE(VirtualClock::RunFor(59000));
    for (auto& c : idle) EXPECT_TRUE(c->Idle());
    ASSERT_TRUE(VirtualClock::RunFor(2000));
    for (auto& c : idle) EXPECT_EQ(c->ReadAll(), "");
    // A version-less "GET" without its line end is served when the wait ends.
    Client partial;
    // A "GET" that never ends its line is handed on as it came when the wait runs out. Its empty
    // name serves the index.
    partial.Send("GET");
    ASSERT_TRUE(VirtualClock::RunFor(61000));
    EXPECT_EQ(partial.ReadAll(), "INDEX");
    Client again;
    // New connections are still served after the time-outs.
    again.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(again.ReadAll(), "INDEX");
}

// ---- a browser on port 80 ----

// Browsers take HTTP/0.9 replies only from port 80, so the server runs with no port offset in a
// network namespace of its own (root only), with chromium-headless-shell as the browser.
TEST(WebServerBrowser, ChromiumShowsTheWebLog) {
    if (Shell("command -v chromium-headless-shell").empty()) GTEST_SKIP() << "chromium-headless-shell is not installed";
    // The namespace change happens in a child, so the test process keeps its own network.
    const pid_t child = testsupport::Fork([] {
        // 77 means no namespace could be made here, and the parent skips.
        if (::unshare(CLONE_NEWNET) != 0) return 77;
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return 77;
        // A new network namespace starts with loopback down, so it is brought up before the server
        // binds.
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return 77;
        ::close(s);
        ::unsetenv("ZAVO_PORT_OFFSET");
        CreateDirectory(L"\\Flash Disk\\web", nullptr);
        // A server of its own: the global one's socket belongs to the namespace it was made in.
        TInternet server;
        server.OnAppInit();
        if (server.IsDone()) return 2;
        // mktemp -d gives the browser a fresh profile. 2>&1 keeps its errors in dom, so the
        // printout on failure shows them.
        const std::string dom = Shell("chromium-headless-shell --no-sandbox --user-data-dir=$(mktemp -d) "
                                      "--dump-dom http://127.0.0.1/weblog 2>&1");
        server.OnAppExit();
        if (dom.find("No sensors logging data for web access") != std::string::npos &&
            dom.find("Data acquired at") != std::string::npos)
            return 0;
        // Prints at most the last 1500 characters of what the browser returned.
        std::fprintf(stderr, "the browser showed: %s\n", dom.substr(dom.size() > 1500 ? dom.size() - 1500 : 0).c_str());
        return 3;
    });
    // The child's exit code decides the result: 77 skips, and 0 passes.
    const int rc = testsupport::Reap(child);
    if (rc == 77) GTEST_SKIP() << "no network namespace of its own here";
    EXPECT_EQ(rc, 0);
}

}  // namespace
