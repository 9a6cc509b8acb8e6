// Basic on the whole station: the demonstration station's program (demo/Flash Disk/Demo.bas)
// serves the engine as an input and a processing step, logs notes from a task, publishes a
// current-data tag, runs a station command and answers a web page; a program sent with the setup
// is picked up when recording starts again; and the station powers off with every task ended.
// Real time throughout: every wait polls the station with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/services/report.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/tests/bxptest.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/files/root.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
using testsupport::PollUntil;

// Generous bounds of real time: a loaded machine is slow, never wrong.
constexpr int kWaitSeconds = 120;
constexpr int kPowerOffSeconds = 60;

Clock::time_point Deadline() { return Clock::now() + std::chrono::seconds(kWaitSeconds); }

// What the program makes of the analog channel (volts; 5 V full scale, 1 V per metre).
double PercentOf(double volts) { return std::floor(volts / 5.0 * 10000 + 0.5) / 100; }

struct LogEntries {
    std::vector<std::pair<std::string, double>> readings;  // good readings: name, value
    std::vector<std::string> notes;
    size_t Notes(const std::string& text) const {
        size_t n = 0;
        for (const std::string& note : notes) n += note.find(text) != std::string::npos;
        return n;
    }
    std::vector<double> Values(const std::string& name) const {
        std::vector<double> values;
        for (const auto& [n, v] : readings)
            if (n == name) values.push_back(v);
        return values;
    }
};

// The entries of a station log, read with a cursor of the log engine while the station runs.
bool ReadLog(const wchar_t* path, LogEntries& out) {
    out = LogEntries();
    LOG log;
    if (!log.Open(path)) return false;
    {
        LOGCURSOR cursor(log);
        for (bool more = cursor.GotoTop(); more; more = cursor.MoveNext()) {
            LONGLONG time = 0;
            if (cursor.IsNote()) {
                wchar_t text[LOG_TEXT_CHARS] = {};
                if (cursor.ReadNoteSec(time, text)) out.notes.push_back(CString(text).ToAnsi());
            } else if (!cursor.IsRecord()) {
                wchar_t name[LOG_NAME_CHARS] = {}, units[LOG_NAME_CHARS] = {}, value[LOG_TEXT_CHARS] = {};
                BYTE quality = 0xFF;
                if (cursor.ReadSensorSec(time, name, units, quality, value) && quality == 0)
                    out.readings.emplace_back(CString(name).ToAnsi(), std::wcstod(value, nullptr));
            }
        }
    }
    log.Close();
    return true;
}

std::string FileText(const std::string& file) {
    std::ostringstream text;
    text << std::ifstream(file, std::ios::binary).rdbuf();
    return text.str();
}

// The demonstration station booted by the launcher with its SDI-12 sensor attached.
struct BootedStation {
    const std::string launcherOutput = StationRoot() + "/.station/test-launcher";
    testsupport::StationLeftovers leftovers;
    testsupport::StationProgram simulator{testsupport::BuiltProgram(testsupport::kDeviceSimProgram),
                                          testsupport::DeviceSimArgs(StationRoot())};
    testsupport::StationProgram launcher{testsupport::BuiltProgram(testsupport::kLauncherProgram), {},
                                         kPowerOffSeconds, launcherOutput};
};

// The texts of a station command through the local BXP server, joined.
std::string Command(bxptest::ClientProcess& client, const std::string& word, const std::string& argument,
                    const std::string& outFile) {
    const std::string code = "texts = c.special(COMMANDS.index('" + word + "'), '" + argument +
                             "', 'test')\n"
                             "open('" + outFile + "', 'w', encoding='latin-1').write(''.join(texts))\n";
    const std::string error = client.Run(code);
    return error.empty() ? FileText(outFile) : "failed: " + error;
}

}  // namespace

TEST(BasicStation, DemoProgramServesTheEngineTagsPagesAndCommands) {
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    const int offset = testsupport::ChoosePortOffset(BXP_PORT);
    ASSERT_GT(offset, 0) << "no free port offset";
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    const double volts = std::stod(CString(BoardConfig::GetString(L"Analog 1", L"Channel1").c_str()).ToAnsi());
    const double percent = PercentOf(volts);
    const std::string state = StationRoot() + "/.station/";

    BootedStation station;
    ASSERT_GT(station.simulator.Pid(), 0);
    ASSERT_GT(station.launcher.Pid(), 0);
    const int port = BXP_PORT + offset;
    ASSERT_TRUE(PollUntil(Deadline(), [&] { return testsupport::CanConnect(port); }))
        << "the local BXP server did not open\n" << FileText(station.launcherOutput);
    bxptest::ClientProcess client(port);

    // data.log: readings of the Basic input with the value the function computes, of the Basic
    // processing step, and the task's notes.
    LogEntries data;
    const bool logged = PollUntil(Deadline(), [&] {
        return ReadLog(L"\\Flash Disk\\data.log", data) && data.Values("StagePct").size() >= 2 &&
               !data.Values("StageCm").empty() && data.Notes("Demo note ") >= 1;
    });
    ASSERT_TRUE(logged) << data.Values("StagePct").size() << " StagePct, " << data.Values("StageCm").size()
                        << " StageCm, " << data.Notes("Demo note ") << " notes";
    for (double v : data.Values("StagePct")) EXPECT_NEAR(v, percent, 0.005);
    // The converter's 24 bits, times 100, shown with two digits.
    for (double v : data.Values("StageCm")) EXPECT_NEAR(v, volts * 100, 0.006);

    // Current data: the tag the program declares, with the values its GET_ function gives; its
    // second value is its alarm word, clear at this stage, so the station is not in alarm.
    std::ostringstream curdata;
    curdata << "cd = c.curdata()\n"
               "values = cd['Tank']\n"
               "assert len(values) == 2, values\n"
               "assert abs(values[0][2] - " << percent << ") < 0.001, values\n"
               "assert values[1] == (1, T_ALARM, 0), values\n";
    EXPECT_EQ("", client.Run(curdata.str()));

    // The station command "info" as the test sees it live: its "Recent Status" lines come at once,
    // while the system log gets them when the log manager next writes (once a minute); the log
    // is read when the station is off.
    const std::string said = state + "test-command";
    std::string info;
    // text in the info, in a line newer than the newest that holds after ("" for anywhere);
    // the newest status line comes first.
    auto infoShows = [&](const std::string& text, const std::string& after) {
        return PollUntil(Deadline(), [&] {
            info = Command(client, "info", "", said);
            const size_t at = info.find(text);
            return at != std::string::npos && (after.empty() || at < info.find(after));
        });
    };

    // The task's station command: the first line of "info", reported.
    EXPECT_TRUE(infoShows("Station info: Recent Status:", "")) << info;

    // The program's web page, asked as the station's peers ask it.
    const std::string page = state + "test-page";
    const std::string curl = "curl --http0.9 -s -m 60 -o " + page + " http://127.0.0.1:" +
                             std::to_string(80 + offset) + "/cgi-bin/status";
    EXPECT_EQ(0, std::system(curl.c_str()));
    char stage[64];
    std::snprintf(stage, sizeof stage, "Stage: %.2f %% of full scale", percent);
    EXPECT_NE(std::string::npos, FileText(page).find(stage)) << FileText(page);

    // A program with a compile error sent with the setup: loaded ten seconds later, with
    // recording off; recording on reloads the programs, the load fails and Basic stays stopped.
    const std::string original = FileText(StationRoot() + "/Flash Disk/Demo.bas");
    ASSERT_FALSE(original.empty());
    const std::string broken = state + "test-broken.bas", mended = state + "test-mended.bas";
    std::ofstream(broken, std::ios::binary) << original << "Level = (1 + )\r\n";
    const long errorLine = std::count(original.begin(), original.end(), '\n') + 1;
    std::ofstream(mended, std::ios::binary) << original;
    auto sendWithSetup = [&](const std::string& program) {
        return client.Run("tag, size, named, payload, blocks = c.setup_req()\n"
                          "assert tag == 'ZavoV2', tag\n"
                          "setup = payload.split(b'\\0')[0]\n"
                          "program = open('" + program + "', 'rb').read()\n"
                          "sent = setup + b'\\0' + b'Demo.bas\\0' + program + b'\\0' + b'\\0'\n"
                          "for r in c.send_setup('ZavoV2', '', sent):\n"
                          "    assert r[0][0] == Ack, r\n");
    };
    // The setup arrives as Zavo.ett.import, which the reload deletes once it has loaded it.
    const std::string import = StationRoot() + "/Flash Disk/Zavo.ett.import";
    auto imported = [&] {
        return PollUntil(Deadline(), [&] { return !std::filesystem::exists(import); });
    };
    ASSERT_EQ("", sendWithSetup(broken));
    ASSERT_TRUE(std::filesystem::exists(import));
    ASSERT_TRUE(imported()) << "the setup sent was not loaded";
    EXPECT_NE(std::string::npos, Command(client, "recording", "on", said).find("Recording is ON"));
    EXPECT_TRUE(infoShows("Basic Status: [Stopped]", "")) << info;

    // The mended program sent again runs after the reload: its INFO task reports once more.
    ASSERT_EQ("", sendWithSetup(mended));
    ASSERT_TRUE(std::filesystem::exists(import));
    ASSERT_TRUE(imported()) << "the second setup sent was not loaded";
    EXPECT_NE(std::string::npos, Command(client, "recording", "on", said).find("Recording is ON"));
    EXPECT_TRUE(infoShows("Basic Status: [Running]", "")) << info;
    EXPECT_TRUE(infoShows("Station info: Recent Status:", "Reloading Basic Programs")) << info;

    // Power off: the main program stops Basic, every task ends, and all within the launcher's limit.
    const std::vector<board::StationProcess> processes = board::StationProcesses();
    ASSERT_EQ(0, ::kill(station.launcher.Pid(), SIGTERM));
    EXPECT_EQ(0, station.launcher.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    for (const board::StationProcess& p : processes)
        EXPECT_FALSE(testsupport::ProcessAlive(p.pid)) << CString(p.program.c_str()).ToAnsi() << " still runs";
    const std::string launcherSaid = FileText(station.launcherOutput);
    const size_t main = launcherSaid.find("Zavo.exe (pid ", launcherSaid.find("power off"));
    ASSERT_NE(std::string::npos, main) << launcherSaid;
    EXPECT_EQ(launcherSaid.find(") ended with status 0", main), launcherSaid.find(')', main)) << launcherSaid;
    EXPECT_EQ(std::string::npos, launcherSaid.find("killed")) << launcherSaid;
    ::kill(station.simulator.Pid(), SIGTERM);
    EXPECT_EQ(0, station.simulator.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));

    // The system log: the task's line from each run of the program, the compiler's line (a long
    // line is logged in pieces, one note each) and Basic's stop with every task ended.
    LogEntries system;
    ASSERT_TRUE(ReadLog(L"\\Flash Disk\\system.log", system));
    EXPECT_EQ(2u, system.Notes("Station info: Recent Status:"));
    EXPECT_EQ(2u, system.Notes("New setup has been loaded."));
    std::string notes;
    for (const std::string& note : system.notes) notes += note;
    const size_t compileError = notes.find("Error in Basic program found \")\" but ");
    ASSERT_NE(std::string::npos, compileError) << "no compiler error line in system.log";
    const std::string where = " in line " + std::to_string(errorLine) + " of file \\Flash Disk\\Demo.bas.";
    EXPECT_NE(std::string::npos, notes.find(where, compileError)) << notes.substr(compileError, 300);
    EXPECT_GE(system.Notes("Stopping a Run Always mode Basic Program"), 1u);
    EXPECT_EQ(0u, system.Notes("Task did not shutdown gracefully"));
}

namespace {

// One request through the BXP line COM2 (its pseudo-terminal) with the test suite's client;
// true when an answer came.
bool SerialRequest(const std::string& state) {
    const std::string script = state + "test-serial.py";
    std::ofstream(script) << "import sys\nsys.path.insert(0, '" << (testsupport::SourceDir() / "testsupport").string()
                          << "')\nfrom bxpclient import *\n"
                             "s = SerialClient(sys.argv[1])\n"
                             "sys.exit(0 if s.request([(GetVersionInfo, b'')], timeout=30) else 1)\n";
    return std::system(("python3 " + script + " " + state + "pty/COM2").c_str()) == 0;
}

// A page of a station's web server (port 80 plus its offset), asked with curl; "" when none came.
std::string Page(int offset, const std::string& path, const std::string& file) {
    const std::string command = "curl --http0.9 -s -m 90 -o " + file + " http://127.0.0.1:" +
                                std::to_string(80 + offset) + "/" + path;
    return std::system(command.c_str()) == 0 ? FileText(file) : std::string();
}

}  // namespace

// The remote-station built-ins against the real remote program: a program of the station reads
// the BXP statistics and the mailbox of a port from its own Remote (SYSTAT 12 and 112), and a
// second station, on a root and port offset of its own, reads the first one's Basic tag with
// GETTAG over telnet through the first station's Remote. Both answer through pages of their
// programs, run when asked.
TEST(BasicStation, RemoteBuiltinsAgainstTheRealRemoteProgram) {
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    const int offset = testsupport::ChoosePortOffset(BXP_PORT);
    ASSERT_GT(offset, 0) << "no free port offset";
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    const double volts = std::stod(CString(BoardConfig::GetString(L"Analog 1", L"Channel1").c_str()).ToAnsi());
    const std::string state = StationRoot() + "/.station/";
    std::ofstream(StationRoot() + "/Flash Disk/Ports.bas", std::ios::binary)
        << "PUBLIC FUNCTION CGI_PORTS(P, N)\r\n"
           "  ON ERROR RESUME NEXT\r\n"
           "  S = SYSTAT(10 + VAL(N))\r\n"
           "  IF ERR <> 0 THEN\r\n"
           "    CGI_PORTS = \"error \" & ERR\r\n"
           "  ELSE\r\n"
           "    T = \"stats\"\r\n"
           "    FOR I = 0 TO 5\r\n"
           "      T = T & \" \" & S(I)\r\n"
           "    NEXT I\r\n"
           "    M = S(6)\r\n"
           "    T = T & \" mail \" & (UBOUND(M) + 1)\r\n"
           "    FOR I = 0 TO UBOUND(M)\r\n"
           "      T = T & \" [\" & M(I) & \"]\"\r\n"
           "    NEXT I\r\n"
           "    CGI_PORTS = T\r\n"
           "  END IF\r\n"
           "END FUNCTION\r\n";

    BootedStation station;
    ASSERT_GT(station.launcher.Pid(), 0);
    const int service = REMOTE_PORT + offset, telnet = 23 + offset;
    ASSERT_TRUE(PollUntil(Deadline(), [&] {
        return testsupport::CanConnect(BXP_PORT + offset) && testsupport::CanConnect(service) &&
               testsupport::CanConnect(telnet) && testsupport::CanConnect(80 + offset);
    })) << FileText(station.launcherOutput);

    // Traffic on COM2's BXP session and a mail for the mailbox; then the program's view.
    ASSERT_TRUE(SerialRequest(state)) << "no answer on COM2";
    const std::string stats = state + "test-stats";
    {
        bxptest::ClientProcess c(service);
        // Mail is relayed to the main program after Remote files it: one answer either way.
        ASSERT_EQ("", c.Run("c.request([(Mail, text('Hello from the test'))])\n"
                            "assert any('Hello from the test' in m for m in c.mailbox()), c.mailbox()\n"
                            "open('" + stats + "', 'w').write(' '.join(str(v) for v in c.bxp_stat(2)))\n"));
    }
    unsigned long counts[6] = {};
    ASSERT_EQ(6, std::sscanf(FileText(stats).c_str(), "%lu %lu %lu %lu %lu %lu", &counts[0], &counts[1], &counts[2],
                             &counts[3], &counts[4], &counts[5]))
        << FileText(stats);
    EXPECT_GE(counts[0] + counts[1], 1u) << "no packet counted on COM2";
    const std::string page = Page(offset, "cgi-bin/ports?port=2", state + "test-ports");
    unsigned long seen[6] = {};
    ASSERT_EQ(6, std::sscanf(page.c_str(), "stats %lu %lu %lu %lu %lu %lu", &seen[0], &seen[1], &seen[2], &seen[3],
                             &seen[4], &seen[5]))
        << page;
    for (int i : {0, 1, 2, 3, 5}) EXPECT_GE(seen[i], counts[i]) << i << ": " << page;
    EXPECT_NE(std::string::npos, page.find("Mail from: TCPIP, Hello from the test")) << page;
    // 112: read, then cleared; the next read starts from nothing.
    ASSERT_EQ(0u, Page(offset, "cgi-bin/ports?port=102", state + "test-ports").find("stats "));
    const std::string cleared = Page(offset, "cgi-bin/ports?port=2", state + "test-ports");
    ASSERT_EQ(6, std::sscanf(cleared.c_str(), "stats %lu %lu %lu %lu %lu %lu", &seen[0], &seen[1], &seen[2],
                             &seen[3], &seen[4], &seen[5]))
        << cleared;
    EXPECT_EQ(0u, seen[0] + seen[1] + seen[2] + seen[3] + seen[5]) << cleared;

    // The second station: its own root and port offset, the demonstration station again with a
    // program that asks the first one for its tag over telnet.
    const std::string peerRoot = StationRoot() + "/.station/peer";
    ASSERT_TRUE(testsupport::MakeDemoStation(peerRoot, error)) << error;
    std::ofstream(peerRoot + "/Flash Disk/Peer.bas", std::ios::binary)
        << "PUBLIC FUNCTION CGI_PEER(P)\r\n"
           "  ON ERROR RESUME NEXT\r\n"
           "  V = GETTAG(\"127.0.0.1:" << telnet << "\", \"*\", \"Tank:1-2\", 1, 60)\r\n"
           "  IF ERR <> 0 THEN\r\n"
           "    CGI_PEER = \"error \" & ERR\r\n"
           "  ELSE\r\n"
           "    CGI_PEER = \"Tank \" & V(0) & \" \" & V(1)\r\n"
           "  END IF\r\n"
           "END FUNCTION\r\n";
    const std::string firstOffset = std::to_string(offset);
    ::unsetenv("ZAVO_PORT_OFFSET");
    const int peerOffset = testsupport::ChoosePortOffset(80);
    ASSERT_GT(peerOffset, 0);
    ::setenv("ZAVO_PORT_OFFSET", std::to_string(peerOffset).c_str(), 1);
    ::setenv("ZAVO_ROOT", peerRoot.c_str(), 1);
    // Its launcher's group is ended as it goes, whatever happens below.
    testsupport::StationProgram peer(testsupport::BuiltProgram(testsupport::kLauncherProgram), {}, kPowerOffSeconds,
                                     peerRoot + "/.station/test-launcher");
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    ::setenv("ZAVO_PORT_OFFSET", firstOffset.c_str(), 1);
    ASSERT_GT(peer.Pid(), 0);
    ASSERT_TRUE(PollUntil(Deadline(), [&] { return testsupport::CanConnect(80 + peerOffset); }))
        << FileText(peerRoot + "/.station/test-launcher");
    std::string answer;
    EXPECT_TRUE(PollUntil(Deadline(), [&] {
        answer = Page(peerOffset, "cgi-bin/peer", state + "test-peer");
        return answer.rfind("Tank ", 0) == 0;
    })) << answer;
    double percent = 0, alarm = -1;
    ASSERT_EQ(2, std::sscanf(answer.c_str(), "Tank %lf %lf", &percent, &alarm)) << answer;
    EXPECT_NEAR(percent, PercentOf(volts), 0.001);
    EXPECT_EQ(alarm, 0);

    ASSERT_EQ(0, ::kill(peer.Pid(), SIGTERM));
    EXPECT_EQ(0, peer.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    ASSERT_EQ(0, ::kill(station.launcher.Pid(), SIGTERM));
    EXPECT_EQ(0, station.launcher.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    ::kill(station.simulator.Pid(), SIGTERM);
    EXPECT_EQ(0, station.simulator.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
}
