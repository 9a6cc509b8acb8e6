// Basic programs that act on the station as a whole: the station clock, report lines, starting
// programs, rebooting, the board's registers, checksums, formatting, random numbers; and the
// station-command bridge against a recording server on the loopback address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/services/boardapi.h"
#include "base/services/locks.h"
#include "base/services/report.h"
#include "base/values/bxpdata.h"
#include "basic/backend/errors.h"
#include "basic/backend/stationcommand.h"
#include "basic/tests/basicrunner.h"
#include "platform/board/boardtest.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "platform/net/net.h"
#include "testsupport/ports.h"
#include "testsupport/process.h"
#include "testsupport/reportlines.h"

namespace {

using basictest::BasicStation;

// Basic source from lines separated by '|'.
std::string Lines(const std::string& body) {
    std::string text;
    for (char c : body) text += c == '|' ? std::string("\r\n") : std::string(1, c);
    return text + "\r\n";
}

// Runs the body as the function Test (errors resumed) on a fresh station; the result's bytes.
std::string Eval(BasicStation& station, const std::string& body) {
    EXPECT_TRUE(station.Load({{"TEST.BAS", Lines("PUBLIC FUNCTION Test|ON ERROR RESUME NEXT|" + body +
                                                 "|END FUNCTION")}}))
        << station.CompileResult();
    station.Run();
    TBasicValue v;
    station.Call(L"Test", {}, &v);
    return basictest::BytesOf(v);
}
std::string Eval(const std::string& body) {
    BasicStation station;
    return Eval(station, body);
}

// ---- checksums, formatting, random numbers, the do-nothing built-ins ----

TEST(BasicSystem, ComputeCrc) {
    // The 0x1021 rows as binascii.crc_hqx computes them; the reflected 0x8005 row as a bitwise
    // reflected CRC-16 (0xA001, from 0) computes it.
    struct Case {
        const char* call;
        int value;
    } cases[] = {
        {"COMPUTECRC(65535, 4129, \"123456789\")", 10673},  // 0x29B1
        {"COMPUTECRC(0, 4129, \"123456789\")", 12739},      // 0x31C3
        {"COMPUTECRC(0, &H38005, \"123456789\")", 47933},   // 0xBB3D
        {"COMPUTECRC(10, 0, \"abc\")", 304},
        {"COMPUTECRC(&H1234, 4129, \"\")", 4660},           // no data: the initial value
        {"COMPUTECRC(&H12345, 4129, 7)", 0x2345},          // not a String: no data, 16 bits
        {"COMPUTECRC(65535, 4129, CHR(0) & CHR(255))", 1023},
        {"COMPUTECRC(-1, 0, CHR(255))", 254},              // additive: 32 bits
    };
    for (const Case& c : cases) EXPECT_EQ(Eval(std::string("Test = ") + c.call), std::to_string(c.value)) << c.call;
}

TEST(BasicSystem, FormatIsTypeSafe) {
    struct Case {
        const char* call;
        const char* text;
    } cases[] = {
        {"FORMAT(\"%d-%s\", 5, \"x\")", "5-x"},
        {"FORMAT(\"%5.2f\", 3.14159)", " 3.14"},
        {"FORMAT(\"%e\", 1.0)", "1.000000e+000"},
        {"FORMAT(\"%g/%x/%05d\", 0.5, 255, -42)", "0.5/ff/-0042"},
        {"FORMAT(\"100%%\")", "100%"},
        {"FORMAT(\"no values\")", "no values"},
        // A misfit prints "<?>" and reads nothing; "%n" writes nothing.
        {"FORMAT(\"%s\", 5)", "<?>"},
        {"FORMAT(\"%n/%d\", 5, 6)", "<?>/6"},
        {"FORMAT(\"%d %d %d\", 1)", "1 <?> <?>"},
        // A Time value is one argument (its text): the values after it keep their conversions.
        {"FORMAT(\"%d %s %d\", 1, DATESERIAL(2026, 1, 2), 2)", "1 01/02/2026 00:00:00:000 2"},
        {"FORMAT(\"%d %d\", DATESERIAL(2026, 1, 2), 7)", "<?> 7"},
        {"FORMAT(\"%s\", CHR(200) & \"A\")", "\xC8" "A"},
    };
    for (const Case& c : cases) EXPECT_EQ(Eval(std::string("Test = ") + c.call), c.text) << c.call;
}

TEST(BasicSystem, RandomNumbersAndTheBuiltinsThatDoNothing) {
    EXPECT_EQ(Eval("Test = RND(5, 5)"), "5.");
    EXPECT_EQ(Eval("Bad = 0|FOR I = 1 TO 2000|X = RND|IF X < 0 OR X > 1 THEN Bad = Bad + 1|"
                   "Y = RND(10)|IF Y < 0 OR Y > 10 THEN Bad = Bad + 1|"
                   "Z = RND(-3, -2)|IF Z < -3 OR Z > -2 THEN Bad = Bad + 1|NEXT I|Test = Bad"),
              "0");
    // Not always the same number.
    EXPECT_EQ(Eval("Same = 0|A = RND|FOR I = 1 TO 20|IF RND = A THEN Same = Same + 1|NEXT I|Test = Same"), "0");

    EXPECT_EQ(Eval("X = 7|SETSPEED 9600|Test = X & \" \" & ERR"), "7 0");
    EXPECT_EQ(Eval("X = MSGBOX(\"a\", 1)|Test = X & \" \" & ERR"), "0 18");
    EXPECT_EQ(Eval("X = MSGBOX(\"a\")|Y = ISNORVO|Test = Y & \" \" & ERR"), "0 18") << "the error word stays";
}

TEST(BasicSystem, MessagesAtTheirLevels) {
    BasicStation station;
    testsupport::ReportLines lines(REPORT_STATUS | REPORT_WARNING | REPORT_ERROR);
    EXPECT_EQ(Eval(station, "ERRORMSG \"pump failed\"|WARNINGMSG \"50% full\"|STATUSMSG 42|Test = ERR"), "0");
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"pump failed"));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"50% full"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"42"));
}

// ---- the board ----

TEST(BasicSystem, RegistersAndBusBytesOfTheSimulatedBoard) {
    EXPECT_EQ(Eval("OUT &H1500001C, &HA1|Test = INP(&H1500001C) & \" \" & ERR"), "161 0");
    // The board's error LED (API_GetErrorLED answers the state the base library stored).
    EXPECT_EQ(Eval("OUT &H14A00000, &H20|Test = ERR"), "0");
    EXPECT_TRUE(boardtest::ErrorLed());
    EXPECT_EQ(Eval("OUT &H14B00000, &H20|Test = ERR"), "0");
    EXPECT_FALSE(boardtest::ErrorLed());
    // Addresses outside the table read 0; writes there are only recorded.
    EXPECT_EQ(Eval("Test = INP(&H30000000) & \" \" & PEEK(&H30000010)"), "0 0");
    EXPECT_EQ(Eval("POKE &H30000010, &H1A5|Test = PEEK(&H30000010)"), "0");
    const auto writes = boardtest::StrayWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().address, 0x30000010u);
    EXPECT_EQ(writes.back().value, 0xA5u) << "the low byte";
    EXPECT_EQ(writes.back().width, 8);
    // A 64-bit argument passes as 32 bits.
    EXPECT_EQ(Eval("OUT &H1500001C + 65536.0 * 65536.0, 65536.0 * 65536.0 + 7|Test = INP(&H1500001C)"), "7");
}

TEST(BasicSystem, SetDateAndSetTimeChangeOnlyTheirFields) {
    BasicStation station;
    BasicStation::SetClock(basictest::ParseClock("2026-03-04 05:06:07.089"));
    TRTCChange change;
    const auto clock = [] {
        SYSTEMTIME st{};
        MsToSystemTime(StationLocalMs(), &st);
        char text[80];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
                      st.wMinute, st.wSecond, st.wMilliseconds);
        return std::string(text);
    };
    const auto changed = [&] { return WaitForSingleObject(change.GetHandle(), 0) == WAIT_OBJECT_0; };
    ASSERT_TRUE(station.Load({{"TEST.BAS", Lines("PUBLIC FUNCTION D(V)|DATE = V|END FUNCTION|"
                                                 "PUBLIC FUNCTION T(V)|TIME = V|END FUNCTION")}}))
        << station.CompileResult();
    station.Run();
    ASSERT_EQ(station.Call(L"D", {TBasicValue(TTime(2027, 11, 12, 23, 59, 58, 0))}), 0);
    EXPECT_EQ(clock(), "2027-11-12 05:06:07.089");
    EXPECT_TRUE(changed());
    ASSERT_EQ(station.Call(L"T", {TBasicValue(TTime(2001, 1, 1, 13, 14, 15, 999))}), 0);
    EXPECT_EQ(clock(), "2027-11-12 13:14:15.089");
    EXPECT_TRUE(changed());
    ASSERT_EQ(station.Call(L"T", {TBasicValue(TTimeSpan(((2 * 24 + 6) * 3600 + 7 * 60 + 8) * 1000LL))}), 0);
    EXPECT_EQ(clock(), "2027-11-12 06:07:08.089");
    EXPECT_TRUE(changed());
    // A value that is no date: the clock refuses it, nobody is told.
    ASSERT_EQ(station.Call(L"D", {TBasicValue(5)}), 0);
    EXPECT_EQ(clock(), "2027-11-12 06:07:08.089");
    EXPECT_FALSE(changed());
}

TEST(BasicSystem, RebootSignalsTheMainProgramAndArmsItsWatchdog) {
    testsupport::Channel go;
    const pid_t child = testsupport::Fork([&] {
        if (go.Receive() != 'g') return 1;
        BasicStation station;
        return Eval(station, "REBOOT|Test = ERR") == "0" ? 0 : 2;
    });
    // The main program's watcher holds the event.
    HANDLE reboot = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    ASSERT_NE(reboot, nullptr);
    go.Send('g');
    EXPECT_EQ(WaitForSingleObject(reboot, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(testsupport::Reap(child), 0);
    bool armed = false;
    for (const boardtest::WatchdogState& w : boardtest::Watchdogs()) {
        if (w.name != L"Basic") continue;
        armed = true;
        EXPECT_EQ(w.periodMs, 60000u);
        EXPECT_TRUE(w.started);
    }
    EXPECT_TRUE(armed);
    CloseHandle(reboot);
}

// A program that records how it was started: its file name, its argument count and its first
// argument, one line a start, in a file beside it.
void InstallRecorder(const std::string& board, const std::string& out) {
    const std::string folder = board.substr(0, board.rfind('\\'));
    CreateDirectory(CString(folder.c_str()), nullptr);
    std::string host, hostOut;
    ASSERT_TRUE(MapBoardPath(CString(board.c_str()), host));
    ASSERT_TRUE(MapBoardPath(CString(out.c_str()), hostOut));
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    {
        std::ofstream script(host);
        script << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"${0##*/}\" \"$#\" \"$1\" >> '" << hostOut << "'\n";
    }
    ::chmod(host.c_str(), 0755);
}

// The recorder's lines once there are n of them (the program runs on its own, not waited for).
std::vector<std::string> Recorded(const std::string& out, size_t n) {
    std::string host;
    MapBoardPath(CString(out.c_str()), host);
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        lines.clear();
        std::ifstream in(host);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        if (lines.size() >= n) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lines;
}

TEST(BasicSystem, ShellStartsBoardProgramsWithoutAShell) {
    InstallRecorder("\\Flash Disk\\rec.exe", "\\Flash Disk\\rec.out");
    InstallRecorder("\\Flash Disk\\Tools\\rec.exe", "\\Flash Disk\\rec.out");
    InstallRecorder("\\Flash Disk\\Tools\\probe.sh", "\\Flash Disk\\rec.out");
    BasicStation station(false);
    ASSERT_TRUE(station.Load({{"TEST.BAS", Lines("PUBLIC FUNCTION S(P, A)|ON ERROR RESUME NEXT|SHELL P, A|S = ERR|"
                                                 "END FUNCTION|PUBLIC FUNCTION C(D)|CHDIR D|C = ERR|END FUNCTION")}}));
    station.Run();
    const auto shell = [&](const char* program, const char* arguments) {
        TBasicValue v;
        station.Call(L"S", {TBasicValue(program), TBasicValue(arguments)}, &v);
        return v.ArgInteger();
    };
    // A bare name in the current directory gets ".exe"; the arguments are one text, shell
    // syntax included, that nothing interprets.
    EXPECT_EQ(shell("rec", "a b \"c d\" ; $(touch x) | `id`"), 0);
    EXPECT_EQ(Recorded("\\Flash Disk\\rec.out", 1),
              std::vector<std::string>{"rec.exe|1|a b \"c d\" ; $(touch x) | `id`"});
    // A path from the root holding a '.' runs as it is.
    EXPECT_EQ(shell("\\Flash Disk\\Tools\\probe.sh", ""), 0);
    // SHELL does not wait for the program: its line is awaited before the next one starts.
    EXPECT_EQ(Recorded("\\Flash Disk\\rec.out", 2).size(), 2u);
    // A relative name with a folder, from another current directory.
    TBasicValue e;
    station.Call(L"C", {TBasicValue("\\Flash Disk\\Tools")}, &e);
    ASSERT_EQ(e.ArgInteger(), 0);
    EXPECT_EQ(shell("rec", "x"), 0);
    EXPECT_EQ(Recorded("\\Flash Disk\\rec.out", 3),
              (std::vector<std::string>{"rec.exe|1|a b \"c d\" ; $(touch x) | `id`", "probe.sh|1|", "rec.exe|1|x"}));
    // Nothing to run, or outside the station: 22.
    EXPECT_EQ(shell("missing", ""), BASIC_ERR_SHELL_FAILED);
    EXPECT_EQ(shell("\\Flash Disk\\Tools", ""), BASIC_ERR_SHELL_FAILED);
    EXPECT_EQ(shell("..\\..\\..\\bin\\sh", "-c id"), BASIC_ERR_SHELL_FAILED);
    EXPECT_EQ(shell("/bin/sh", "-c id"), BASIC_ERR_SHELL_FAILED);
}

// ---- the station-command bridge ----

TEST(BasicStationCommand, WordsAndArguments) {
    struct Case {
        const wchar_t* line;
        int index;
        const wchar_t* word;
        const wchar_t* arguments;
    } cases[] = {
        {L"info", 4, L"info", L""},
        {L"List  Logs ", 10, L"list", L"Logs"},
        {L"\"get\" M1", 7, L"get", L"M1"},
        {L"\"GET\"M1", 7, L"get", L""},
        {L"\"get M1", -1, L"", L""},
        {L"dir", -1, L"dir", L""},
        {L" info", -1, L" info", L""},
        {L"SET  M1 Name  North ", 8, L"set", L"M1 Name  North"},
        {L"", -1, L"", L""},
        {L"sms", 11, L"sms", L""},
        {L"station", 0, L"station", L""},
    };
    for (const Case& c : cases) {
        CString word, arguments;
        EXPECT_EQ(SplitStationCommand(c.line, word, arguments), c.index) << c.line;
        EXPECT_EQ(word, CString(c.word)) << c.line;
        EXPECT_EQ(arguments, CString(c.arguments)) << c.line;
    }
}

// A server on the local BXP server's port that answers each connection with its scripted
// messages (each but the last waiting for the client's acknowledgement) and records every byte
// the client sent.
class RecordingServer {
public:
    // hangUp: the connection closes right after the last message.
    explicit RecordingServer(std::vector<std::vector<unsigned char>> replies, bool hangUp = false)
        : m_Replies(std::move(replies)), m_bHangUp(hangUp) {
        m_Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(StationPort(BXP_PORT)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_bListening = ::bind(m_Listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_Listen, 4) == 0;
        if (m_bListening) m_Thread = std::thread([this] { Serve(); });
    }
    ~RecordingServer() {
        ::shutdown(m_Listen, SHUT_RDWR);
        if (m_Thread.joinable()) m_Thread.join();
        ::close(m_Listen);
    }
    bool Listening() const { return m_bListening; }
    // What the client sent, once it closed.
    std::vector<unsigned char> Received() {
        if (m_Thread.joinable()) m_Thread.join();
        return m_Received;
    }

    // One message: the fields inside a Data field, as the local BXP server wraps them.
    static std::vector<unsigned char> Message(const std::vector<std::pair<int, std::string>>& fields) {
        std::vector<unsigned char> inner;
        for (const auto& [op, data] : fields) {
            inner.push_back(static_cast<unsigned char>(op));
            inner.push_back(static_cast<unsigned char>(data.size() & 0xFF));
            inner.push_back(static_cast<unsigned char>(data.size() >> 8));
            inner.insert(inner.end(), data.begin(), data.end());
        }
        std::vector<unsigned char> m{static_cast<unsigned char>(TProtoOpcode::Data),
                                     static_cast<unsigned char>(inner.size() & 0xFF),
                                     static_cast<unsigned char>(inner.size() >> 8)};
        m.insert(m.end(), inner.begin(), inner.end());
        return m;
    }

private:
    // n bytes, or fewer when the client closed.
    bool ReadSome(int fd, size_t n) {
        while (n > 0) {
            unsigned char buf[512];
            const ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
            if (got <= 0) return false;
            m_Received.insert(m_Received.end(), buf, buf + got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    void Serve() {
        const int fd = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The request: one field.
        if (ReadSome(fd, 3)) {
            const size_t len = m_Received[1] | (m_Received[2] << 8);
            bool ok = ReadSome(fd, len);
            for (size_t i = 0; ok && i < m_Replies.size(); ++i) {
                ok = ::send(fd, m_Replies[i].data(), m_Replies[i].size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(m_Replies[i].size());
                if (ok && i + 1 < m_Replies.size()) ok = ReadSome(fd, 4);
            }
            // Whatever else comes until the client closes.
            while (ok && !m_bHangUp && ReadSome(fd, 1)) {
            }
        }
        ::close(fd);
    }

    std::vector<std::vector<unsigned char>> m_Replies;
    bool m_bHangUp;
    int m_Listen = -1;
    bool m_bListening = false;
    std::thread m_Thread;
    std::vector<unsigned char> m_Received;
};

std::string Text(const char* s) { return std::string(s) + '\0'; }

class BasicBridge : public testing::Test {
protected:
    void SetUp() override { ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0); }
};

TEST_F(BasicBridge, RequestAcknowledgementsAndReply) {
    using R = RecordingServer;
    constexpr int kCmd = 129, kData = 130, kEnd = 131;
    RecordingServer server({R::Message({{kCmd, Text("INFO.TXT")}, {kData, Text("Station ")}}),
                            R::Message({{kData, Text("North")}}),
                            R::Message({{kData, Text(" is up\r\n")}, {kEnd, ""}, {kData, Text("late")}})});
    ASSERT_TRUE(server.Listening());
    CString reply;
    int error = -1;
    EXPECT_TRUE(RunStationCommand(L"info", reply, error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(reply, CString(L"Station North is up\r\n"));
    const std::vector<unsigned char> expected = {0x81, 0x0B, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x42, 0x61, 0x73,
                                                 0x69, 0x63, 0x00, 0x00, 0x01, 0x00, 0x82, 0x00, 0x01, 0x00, 0x82};
    EXPECT_EQ(server.Received(), expected);
}

TEST_F(BasicBridge, TheWordsIndexAndArgumentsInTheRequest) {
    struct Case {
        const wchar_t* line;
        std::vector<unsigned char> request;
    } cases[] = {
        {L"List  Logs ", {0x81, 0x0F, 0x00, 10, 0, 0, 0, 'L', 'o', 'g', 's', 0, 'B', 'a', 's', 'i', 'c', 0}},
        {L"\"get\" M1", {0x81, 0x0D, 0x00, 7, 0, 0, 0, 'M', '1', 0, 'B', 'a', 's', 'i', 'c', 0}},
    };
    for (const Case& c : cases) {
        RecordingServer server({RecordingServer::Message({{131, ""}})});
        ASSERT_TRUE(server.Listening());
        CString reply;
        int error = -1;
        EXPECT_TRUE(RunStationCommand(c.line, reply, error));
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(reply.IsEmpty());
        EXPECT_EQ(server.Received(), c.request) << c.line;
    }
}

TEST_F(BasicBridge, NoCommandNoServerAndABrokenExchange) {
    CString reply = L"old";
    int error = -1;
    EXPECT_FALSE(RunStationCommand(L"dir", reply, error));
    // Nothing listens: 30 and an empty reply.
    reply = L"old";
    EXPECT_TRUE(RunStationCommand(L"info", reply, error));
    EXPECT_EQ(error, BASIC_ERR_REMOTE_COMM_ERROR);
    EXPECT_TRUE(reply.IsEmpty());
    // The server goes after the first part: what came stays, with 30.
    {
        RecordingServer server({RecordingServer::Message({{130, Text("part")}})}, true);
        ASSERT_TRUE(server.Listening());
        EXPECT_TRUE(RunStationCommand(L"show", reply, error));
        EXPECT_EQ(error, BASIC_ERR_REMOTE_COMM_ERROR);
        EXPECT_EQ(reply, CString(L"part"));
    }
}

}  // namespace
