// The whole station: the demonstration station (the main program and Remote) booted by the
// launcher with the SDI-12 sensor attached by the device-simulator program, reached through the
// main program's local BXP server with the test suite's client, powered off with SIGTERM, and its
// data log read afterwards with the log engine. Real time throughout: every wait polls the station with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/net/socketserver.h"
#include "base/services/report.h"
#include "base/users/remoteops.h"
#include "base/values/ttime.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "logs/logfile/logformat.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/tests/dumpmaker.h"
#include "mainprogram/core/tests/bxptest.h"
#include "platform/board/board.h"
#include "platform/board/boardtest.h"
#include "platform/board/boardconfig.h"
#include "platform/board/power.h"
#include "platform/files/root.h"
#include "platform/kernel/handles.h"
#include "platform/text/errors.h"
#include "testsupport/station.h"
#include "testsupport/ports.h"
#include "testsupport/telnetsession.h"
#include "testsupport/webrequest.h"

namespace {

using Clock = testsupport::StationClock;
using testsupport::PollUntil;

// Generous bounds of real time: a loaded machine is slow, never wrong.
constexpr int kReadingsSeconds = 120;
constexpr int kPowerOffSeconds = 60;

// The analog channel's converter: 24 bits over the 5 V range; the station protocol's 4-byte real
// keeps 20 bits of the mantissa. A reading is right within both.
double AnalogTolerance(double value) { return 5.0 / (1 << 24) + std::fabs(value) * std::ldexp(1.0, -20); }

struct Reading {
    std::string name;
    std::string time;  // "YYYY-MM-DD hh:mm:ss", station time
    double value = 0;
    bool operator<(const Reading& o) const { return std::tie(name, time) < std::tie(o.name, o.time); }
};

std::string TimeText(const TTime& t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.GetYear(), t.GetMonth(), t.GetDay(),
                  t.GetHour(), t.GetMinute(), t.GetSecond());
    return text;
}

// The sensor entries of good quality and the notes of a log, read with a cursor of the log engine.
struct LogContents {
    std::vector<Reading> readings;
    std::vector<std::wstring> notes;
};

bool ReadLog(const wchar_t* path, LogContents& out) {
    LOG log;
    if (!log.Open(path)) return false;
    {
        LOGCURSOR cursor(log);
        bool more = cursor.GotoTop();
        while (more) {
            LONGLONG time = 0;
            if (cursor.IsNote()) {
                wchar_t text[LOG_TEXT_CHARS] = {};
                if (cursor.ReadNoteSec(time, text)) out.notes.push_back(text);
            } else if (!cursor.IsRecord()) {
                // The station logs a reading's value as the text its output formats.
                wchar_t name[LOG_NAME_CHARS] = {}, units[LOG_NAME_CHARS] = {}, value[LOG_TEXT_CHARS] = {};
                BYTE quality = 0xFF;
                if (cursor.ReadSensorSec(time, name, units, quality, value) && quality == 0)
                    out.readings.push_back(
                        {CString(name).ToAnsi(), TimeText(TTime(time)), std::wcstod(value, nullptr)});
            }
            more = cursor.MoveNext();
        }
    }
    log.Close();
    return true;
}

// The header state of a log file on the host, before anything opens it.
WORD HeaderState(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    BYTE header[LOG_HEADER_SIZE] = {};
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return GetLogU16(header + LOGH_STATE);
}

// The first value sensor 0 gives, as the simulator's script holds it ("0 +12.25 +3.5").
std::string FirstValueOfSensor0(const std::string& script) {
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string address, value;
        if (words >> address >> value && address == "0") return value;
    }
    return {};
}

}  // namespace

TEST(Station, MeasuresLogsAnswersAndPowersOffCleanly) {
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    const int offset = testsupport::ChoosePortOffset(BXP_PORT);
    ASSERT_GT(offset, 0) << "no free port offset";
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    const double analog = std::stod(CString(BoardConfig::GetString(L"Analog 1", L"Channel1").c_str()).ToAnsi());
    const std::string sdiText = FirstValueOfSensor0(testsupport::SensorScript(StationRoot()));
    ASSERT_FALSE(sdiText.empty());
    const double sdi = std::stod(sdiText);

    const auto start = Clock::now();
    testsupport::StationLeftovers leftovers;
    testsupport::StationProgram simulator(testsupport::BuiltProgram(testsupport::kDeviceSimProgram),
                                          testsupport::DeviceSimArgs(StationRoot()));
    ASSERT_GT(simulator.Pid(), 0);
    const std::string launcherOutput = StationRoot() + "/.station/test-launcher";
    testsupport::StationProgram launcher(testsupport::BuiltProgram(testsupport::kLauncherProgram), {},
                                         kPowerOffSeconds, launcherOutput);
    ASSERT_GT(launcher.Pid(), 0);

    const int port = BXP_PORT + offset;
    const auto readingsDeadline = start + std::chrono::seconds(kReadingsSeconds);
    ASSERT_TRUE(PollUntil(readingsDeadline, [&] { return testsupport::CanConnect(port); }))
        << "the local BXP server did not open";
    bxptest::ClientProcess client(port);

    // Readings of data.log through the station's log cursor, by TimeTag retrieval of every time
    // (a request without times ends where the connection began), gathered until there are three
    // of the analog measurement and two of the SDI-12 one.
    const std::string seen = StationRoot() + "/.station/test-readings";
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(readingsDeadline - Clock::now()).count();
    std::ostringstream code;
    code << "import time\n"
            "deadline = time.monotonic() + " << left << "\n"
            "seen = {}\n"
            "while True:\n"
            "    for t, values in c.timetag((2000, 1, 1, 0, 0, 0), (2099, 12, 31, 23, 59, 59)):\n"
            "        if len(values) == 2 and values[0][0] == T_STR and values[1][0] == T_REAL:\n"
            "            seen[(values[0][1], t)] = values[1][1]\n"
            "    stage = [k for k in seen if k[0] == 'Stage']\n"
            "    temp = [k for k in seen if k[0] == 'WaterTemp']\n"
            "    if len(stage) >= 3 and len(temp) >= 2:\n"
            "        break\n"
            "    assert time.monotonic() < deadline, 'data.log: %d Stage, %d WaterTemp' % (len(stage), len(temp))\n"
            "    time.sleep(0.5)\n"
            "with open('" << seen << "', 'w') as f:\n"
            "    for (name, t), v in sorted(seen.items()):\n"
            "        f.write('%s %04d-%02d-%02d %02d:%02d:%02d %r\\n' % ((name,) + t + (v,)))\n";
    ASSERT_EQ("", client.Run(code.str()));
    std::vector<Reading> retrieved;
    {
        std::ifstream in(seen);
        for (std::string name, day, time; in >> name >> day >> time;) {
            Reading r{name, day + " " + time, 0};
            in >> r.value;
            retrieved.push_back(r);
        }
    }
    size_t analogCount = 0, sdiCount = 0;
    for (const Reading& r : retrieved) {
        SCOPED_TRACE(r.name + " " + r.time);
        if (r.name == "Stage") {
            ++analogCount;
            EXPECT_NEAR(r.value, analog, AnalogTolerance(analog));
        } else if (r.name == "WaterTemp") {
            ++sdiCount;
            EXPECT_EQ(r.value, sdi);
        }
    }
    EXPECT_GE(analogCount, 3u);
    EXPECT_GE(sdiCount, 2u);

    // Current data: the outputs' tags hold the simulated values.
    std::ostringstream curdata;
    curdata << "cd = c.curdata()\n"
               "index, kind, stage = cd['Stage'][0]\n"
               "assert kind == T_REAL and abs(stage - " << analog << ") <= " << AnalogTolerance(analog)
            << ", cd['Stage']\n"
               "index, kind, temp = cd['WaterTemp'][0]\n"
               "assert kind == T_REAL and temp == " << sdiText << ", cd['WaterTemp']\n";
    EXPECT_EQ("", client.Run(curdata.str()));
    // Through Remote's service port (a local peer: served at once): current data relayed to the
    // main program, and Remote's own version.
    const int servicePort = REMOTE_PORT + offset;
    ASSERT_TRUE(PollUntil(readingsDeadline, [&] { return testsupport::CanConnect(servicePort); }))
        << "Remote's service port did not open";
    const std::string versionFile = StationRoot() + "/.station/test-remote-version";
    {
        bxptest::ClientProcess service(servicePort);
        std::ostringstream relayed;
        relayed << "cd = c.curdata()\n"
                   "index, kind, stage = cd['Stage'][0]\n"
                   "assert kind == T_REAL and abs(stage - " << analog << ") <= " << AnalogTolerance(analog)
                << ", cd\n"
                   "op, data = c.request([(GetVersionInfo, b'')])[0]\n"
                   "assert op == VersionInfo, op\n"
                   "open('" << versionFile << "', 'w').write(data.split(b'\\0')[0].decode('latin-1'))\n";
        EXPECT_EQ("", service.Run(relayed.str()));
    }
    std::string remoteVersion;
    std::getline(std::ifstream(versionFile), remoteVersion);
    EXPECT_FALSE(remoteVersion.empty());
    // A PC on the BXP line COM2 (a pseudo-terminal): Remote's session answers its framed request.
    {
        const std::string serialFile = StationRoot() + "/.station/test-serial-version";
        const std::string command = "python3 " + (testsupport::SourceDir() / "testsupport" / "bxpclient.py").string() +
                                    " --serial " + StationRoot() + "/.station/pty/COM2 > " + serialFile;
        EXPECT_EQ(0, std::system(command.c_str()));
        std::string serialVersion;
        std::getline(std::ifstream(serialFile), serialVersion);
        EXPECT_EQ(0u, serialVersion.find(remoteVersion)) << serialVersion;
    }
    // Supervision runs (no /DEBUG): the main program's StartWatchDog made "RemoteWD", which the
    // session loops kick.
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(90), [] {
        for (const boardtest::WatchdogState& w : boardtest::Watchdogs())
            if (w.name == L"RemoteWD" && w.started && w.kicks > 0) return true;
        return false;
    })) << "\"RemoteWD\" is not kicked";
    // The command line: recording (command 1 of the station's command words) reports the engine running.
    EXPECT_EQ("", client.Run("texts = c.special(1, '', 'test')\n"
                             "assert texts and texts[-1] == 'Recording is ON\\r\\n', texts\n"));

    // Power off: SIGTERM to the launcher ends every station process, and the launcher with 0.
    const std::vector<board::StationProcess> station = board::StationProcesses();
    bool mainProgram = false, remote = false;
    for (const board::StationProcess& p : station) {
        mainProgram |= p.program == L"\\Windows\\Zavo.exe";
        remote |= p.program == L"\\Windows\\Remote.exe" && p.commandLine == L"COM1: BXP2:115200";
    }
    EXPECT_TRUE(mainProgram) << "the main program is not among the station's processes";
    EXPECT_TRUE(remote) << "Remote is not among the station's processes";
    ASSERT_EQ(0, ::kill(launcher.Pid(), SIGTERM));
    EXPECT_EQ(0, launcher.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    for (const board::StationProcess& p : station)
        EXPECT_FALSE(testsupport::ProcessAlive(p.pid)) << CString(p.program.c_str()).ToAnsi() << " still runs";
    EXPECT_TRUE(board::StationProcesses().empty());
    // The main program and Remote ended by themselves, with 0, as the launcher saw it.
    std::ostringstream said;
    said << std::ifstream(launcherOutput).rdbuf();
    for (const char* program : {"Zavo.exe (pid ", "Remote.exe (pid "}) {
        const size_t at = said.str().find(std::string(program), said.str().find("power off"));
        ASSERT_NE(std::string::npos, at) << program << said.str();
        EXPECT_EQ(said.str().find(") ended with status 0", at), said.str().find(')', at)) << said.str();
    }
    EXPECT_EQ(std::string::npos, said.str().find("killed")) << said.str();
    ::kill(simulator.Pid(), SIGTERM);
    EXPECT_EQ(0, simulator.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));

    // data.log was closed cleanly and holds the same readings; system.log the start and the end.
    EXPECT_EQ(LOG_STATE_CLEAN, HeaderState(StationRoot() + "/Flash Disk/data.log"));
    LogContents data, system;
    ASSERT_TRUE(ReadLog(L"\\Flash Disk\\data.log", data));
    std::set<Reading> logged(data.readings.begin(), data.readings.end());
    for (const Reading& r : retrieved) {
        // The demonstration setup's log record is a record line of the log, not a reading.
        if (r.name == "Record01") continue;
        SCOPED_TRACE(r.name + " " + r.time);
        auto it = logged.find(r);
        ASSERT_NE(it, logged.end());
        // The protocol carried the value as a 4-byte real.
        EXPECT_NEAR(it->value, r.value, std::fabs(r.value) * std::ldexp(1.0, -20));
        if (r.name == "WaterTemp") {
            EXPECT_EQ(it->value, sdi);
        }
    }
    ASSERT_TRUE(ReadLog(L"\\Flash Disk\\system.log", system));
    auto has = [&](const wchar_t* note) {
        for (const std::wstring& n : system.notes)
            if (n.find(note) != std::wstring::npos) return true;
        return false;
    };
    EXPECT_TRUE(has(L"Zavo init"));
    EXPECT_TRUE(has(L"Zavo terminating."));
}

namespace {

bool MainProgramRuns() {
    for (const board::StationProcess& p : board::StationProcesses())
        if (p.program.find(L"Zavo.exe") != std::wstring::npos && testsupport::ProcessAlive(p.pid)) return true;
    return false;
}

std::string Said(const std::string& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

// The demonstration station booted by the launcher with its SDI-12 sensor attached, on a port
// offset of its own; whatever of it is left when it goes is ended.
struct BootedDemoStation {
    explicit BootedDemoStation(int portOffset) : offset(portOffset) {}
    // Powers the station off and detaches the sensor, each within the power-off time.
    void PowerOff() {
        ASSERT_EQ(0, ::kill(launcher.Pid(), SIGTERM));
        EXPECT_EQ(0, launcher.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
        ::kill(simulator.Pid(), SIGTERM);
        EXPECT_EQ(0, simulator.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    }
    std::string Said() const { return ::Said(launcherOutput); }

    const int offset;
    const std::string launcherOutput = StationRoot() + "/.station/test-launcher";
    testsupport::StationLeftovers leftovers;
    testsupport::StationProgram simulator{testsupport::BuiltProgram(testsupport::kDeviceSimProgram),
                                          testsupport::DeviceSimArgs(StationRoot())};
    testsupport::StationProgram launcher{testsupport::BuiltProgram(testsupport::kLauncherProgram), {},
                                         kPowerOffSeconds, launcherOutput};
};

// Makes the demonstration station in the test's root and chooses its port offset (0 when none is free).
int MakeStation() {
    std::string error;
    EXPECT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    const int offset = testsupport::ChoosePortOffset(BXP_PORT);
    EXPECT_GT(offset, 0) << "no free port offset";
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    return error.empty() ? offset : 0;
}

int MainProgramCount() {
    int n = 0;
    for (const board::StationProcess& p : board::StationProcesses())
        n += p.program.find(L"Zavo.exe") != std::wstring::npos && testsupport::ProcessAlive(p.pid);
    return n;
}

}  // namespace

// Through Remote's service port: the main program is stopped and started again (and then finds
// Remote's version for its module table, Remote being up), and Reset reboots the whole station.
TEST(Station, ServicePortStopsStartsAndResetsTheMainProgram) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    BootedDemoStation station(offset);
    ASSERT_GT(station.launcher.Pid(), 0);
    const std::string& launcherOutput = station.launcherOutput;
    const int bxp = BXP_PORT + offset, service = REMOTE_PORT + offset;
    auto deadline = [] { return Clock::now() + std::chrono::seconds(kReadingsSeconds); };
    ASSERT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp) && testsupport::CanConnect(service); }));

    {
        bxptest::ClientProcess c(service);
        // Running: Startup starts no second copy.
        EXPECT_EQ("", c.Run("assert c.request([(Startup, b'')]) == [(Ack, bytes([Startup]))]\n"));
        EXPECT_EQ(1, MainProgramCount());
        EXPECT_EQ("", c.Run("assert c.request([(Shutdown, b'')]) == [(Ack, bytes([Shutdown]))]\n"));
        // Ended, and gone from the station's processes once the launcher has seen it end.
        EXPECT_TRUE(PollUntil(deadline(), [&] {
            const std::string text = Said(launcherOutput);
            const size_t at = text.find("\\Windows\\Zavo.exe (pid ");
            return at != std::string::npos && text.find(") ended with status", at) != std::string::npos &&
                   !MainProgramRuns();
        })) << "the main program still runs";
        EXPECT_EQ("", c.Run("assert c.request([(CurdataReq, b'')]) == [(Nak, bytes([CurdataReq]))]\n"));
        EXPECT_EQ("", c.Run("assert c.request([(Startup, b'')]) == [(Ack, bytes([Startup]))]\n"));
        ASSERT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp); }))
            << "the main program did not start again\n" << Said(launcherOutput) << Said(StationRoot() + "/.station/debug.log");
        EXPECT_EQ(1, MainProgramCount());
    }
    // The main program started again with Remote up: Remote's version is in its module table.
    const std::string versionFile = StationRoot() + "/.station/test-remote-version";
    {
        bxptest::ClientProcess c(service);
        EXPECT_EQ("", c.Run("op, data = c.request([(GetVersionInfo, b'')])[0]\n"
                            "open('" + versionFile + "', 'w').write(data.split(b'\\0')[0].decode('latin-1'))\n"));
    }
    std::string remoteVersion;
    std::getline(std::ifstream(versionFile), remoteVersion);
    ASSERT_FALSE(remoteVersion.empty());
    const std::wstring moduleLine = L"Remote.exe ver " + AnsiToWide(remoteVersion);
    const bool listed = PollUntil(deadline(), [&] {
        LogContents system;
        if (!ReadLog(L"\\Flash Disk\\system.log", system)) return false;
        for (const std::wstring& n : system.notes)
            if (n.find(moduleLine) != std::wstring::npos) return true;
        return false;
    });
    EXPECT_TRUE(listed) << "no \"" << CString(moduleLine.c_str()).ToAnsi() << "\" in system.log";

    // Reset: recording stops, Ack 18, the main program ends on "ShutdownSignal", the board resets
    // and the launcher boots the station again.
    {
        bxptest::ClientProcess c(service);
        EXPECT_EQ("", c.Run("assert c.request([(Reset, b'')]) == [(Ack, bytes([Reset]))]\n"));
    }
    auto said = [&] { return Said(launcherOutput); };
    EXPECT_TRUE(PollUntil(deadline(), [&] { return said().find("boot 2 of the station") != std::string::npos; }))
        << said();
    EXPECT_NE(std::string::npos, said().find("board reset")) << said();
    EXPECT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp) && testsupport::CanConnect(service); }));
    station.PowerOff();
}

// One request through the BXP line COM2 (the pseudo-terminal) with the test suite's client: the
// opcodes of the answer's fields, space-separated ("none" when no answer came).
std::string SerialRequest(int opcode) {
    const std::string script = StationRoot() + "/.station/test-serial.py";
    std::ofstream(script) << "import sys\nsys.path.insert(0, '" << (testsupport::SourceDir() / "testsupport").string()
                          << "')\nfrom bxpclient import *\n"
                             "s = SerialClient(sys.argv[1])\n"
                             "a = s.request([(int(sys.argv[2]), b'')], timeout=30)\n"
                             "print('none' if a is None else ' '.join(str(op) for op, _ in a[1]))\n";
    const std::string out = StationRoot() + "/.station/test-serial-answer";
    const std::string command = "python3 " + script + " " + StationRoot() + "/.station/pty/COM2 " +
                                std::to_string(opcode) + " > " + out;
    if (std::system(command.c_str()) != 0) return "failed";
    std::string line;
    std::getline(std::ifstream(out), line);
    return line;
}

// Through the BXP line COM2: Shutdown stops the main program, Startup starts it again, and Reset
// reboots the whole station.
TEST(Station, SerialLineStopsStartsAndResetsTheMainProgram) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    BootedDemoStation station(offset);
    ASSERT_GT(station.launcher.Pid(), 0);
    const std::string& launcherOutput = station.launcherOutput;
    const int bxp = BXP_PORT + offset, service = REMOTE_PORT + offset;
    auto deadline = [] { return Clock::now() + std::chrono::seconds(kReadingsSeconds); };
    ASSERT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp) && testsupport::CanConnect(service); }));
    EXPECT_EQ("0", SerialRequest(132));  // Ack [Shutdown]
    EXPECT_TRUE(PollUntil(deadline(), [&] { return !MainProgramRuns(); })) << "the main program still runs";
    EXPECT_EQ("1", SerialRequest(2));  // Nak [CurdataReq]: nobody to relay to
    EXPECT_EQ("0", SerialRequest(133));  // Ack [Startup]
    ASSERT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp); }))
        << "the main program did not start again\n" << Said(launcherOutput);
    EXPECT_EQ(1, MainProgramCount());
    EXPECT_EQ("0", SerialRequest(18));  // Ack [Reset]
    auto said = [&] { return Said(launcherOutput); };
    EXPECT_TRUE(PollUntil(deadline(), [&] { return said().find("boot 2 of the station") != std::string::npos; }))
        << said();
    EXPECT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp) && testsupport::CanConnect(service); }));
    station.PowerOff();
}

// pymodbus reads the station's own Modbus TCP server (the slave enabled in the setup) through the
// packet tunnel of the BXP line COM2: the test suite's tunnel adapter carries its connection as
// SocketOpen and SocketWrite packets, and the station's clock comes back from registers 1001-1006.
TEST(Station, PymodbusReadsTheStationsModbusServerThroughTheTunnel) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    {
        const std::string setup = StationRoot() + "/Flash Disk/Zavo.ett";
        std::stringstream text;
        text << std::ifstream(setup, std::ios::binary).rdbuf();
        std::string body = text.str();
        const size_t end = body.rfind("</SetupFile>");
        ASSERT_NE(std::string::npos, end);
        body.insert(end, "\t<ModbusMgr>\r\n\t\t<TcpServer\r\n\t\t\tPort = \"502#9\"\r\n\t\t\tEnable = \"1#9\"\r\n"
                         "\t\t\tEnableLAN = \"1#9\"\r\n\t\t/>\r\n\t</ModbusMgr>\r\n");
        std::ofstream(setup, std::ios::binary | std::ios::trunc) << body;
    }
    BootedDemoStation station(offset);
    ASSERT_GT(station.launcher.Pid(), 0);
    auto deadline = [] { return Clock::now() + std::chrono::seconds(kReadingsSeconds); };
    ASSERT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(502 + offset); }))
        << "the Modbus TCP server does not listen\n" << Said(station.launcherOutput);
    const std::string tools = (testsupport::SourceDir() / "testsupport").string();
    const std::string adapterOut = StationRoot() + "/.station/test-tunnel-port";
    testsupport::StationProgram adapter(
        "/usr/bin/python3", {"-u", tools + "/bxpclient.py", "--tunnel", StationRoot() + "/.station/pty/COM2", "502", "0"}, 5,
        adapterOut);
    std::string local;
    ASSERT_TRUE(PollUntil(deadline(), [&] {
        std::getline(std::ifstream(adapterOut), local);
        return !local.empty();
    }));
    const std::string script = StationRoot() + "/.station/test-modbus.py";
    std::ofstream(script) << "import sys\n"
                             "from pymodbus.client import ModbusTcpClient\n"
                             "c = ModbusTcpClient('127.0.0.1', port=int(sys.argv[1]), timeout=20)\n"
                             "assert c.connect()\n"
                             "r = c.read_holding_registers(1000, 6, slave=1)\n"
                             "print(' '.join(str(v) for v in r.registers))\n"
                             "c.close()\n";
    const std::string out = StationRoot() + "/.station/test-modbus-answer";
    std::string line;
    ASSERT_TRUE(PollUntil(deadline(), [&] {
        if (std::system(("/usr/bin/python3 " + script + " " + local + " > " + out + " 2>/dev/null").c_str()) != 0)
            return false;
        std::getline(std::ifstream(out), line);
        return !line.empty();
    })) << "no registers through the tunnel";
    int h = -1, m = -1, sec = -1, year = -1, month = -1, day = -1;
    ASSERT_EQ(6, std::sscanf(line.c_str(), "%d %d %d %d %d %d", &h, &m, &sec, &year, &month, &day)) << line;
    EXPECT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && sec >= 0 && sec < 60) << line;
    EXPECT_TRUE(year >= 2020 && month >= 1 && month <= 12 && day >= 1 && day <= 31) << line;
    station.PowerOff();
}

// A new crash dump with the launcher, the main program and Sentiq running: the main program shuts
// down in order and the board resets (its own reboot, not the watcher's watchdog or forced reset);
// after the new boot the main program reports the dump and renames its folder, and Sentiq, which
// knows the folder from its start, does not act again.
TEST(Station, NewCrashDumpRebootsTheStationOnceAndIsReported) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    BootedDemoStation station(offset);
    ASSERT_GT(station.launcher.Pid(), 0);
    const int bxp = BXP_PORT + offset;
    auto deadline = [] { return Clock::now() + std::chrono::seconds(kReadingsSeconds); };
    auto said = [&] { return station.Said(); };
    ASSERT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp) && !board::StartedSignals().empty(); }))
        << said();
    EXPECT_EQ(50u, board::StartedSignals().front().sequence);
    EXPECT_NE(std::wstring::npos, board::StartedSignals().front().program.find(L"Sentiq.exe"));

    dumps::Write(L"Zavo 9", dumps::Make());
    ASSERT_TRUE(PollUntil(deadline(), [&] { return said().find("boot 2 of the station") != std::string::npos; })) << said();
    // The main program ended by itself (a reboot request), before any watchdog or forced reset.
    const std::vector<std::wstring> resets = board::ResetLog();
    ASSERT_EQ(1u, resets.size());
    EXPECT_NE(std::wstring::npos, resets[0].find(L"Reboot requested")) << CString(resets[0].c_str()).ToAnsi();
    EXPECT_NE(std::string::npos, said().find("\\Windows\\Zavo.exe (pid ")) << said();

    // Reported and renamed at the new start; the watcher of the new boot leaves the folder alone.
    ASSERT_TRUE(PollUntil(deadline(), [&] {
        return GetFileAttributes(L"\\Windows\\DumpFiles\\Zavo 9 Reported 001") != INVALID_FILE_ATTRIBUTES;
    }));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(L"\\Windows\\DumpFiles\\Zavo 9"));
    const bool reported = PollUntil(deadline(), [&] {
        LogContents system;
        if (!ReadLog(L"\\Flash Disk\\system.log", system)) return false;
        for (const std::wstring& n : system.notes)
            if (n.find(L"Found minidump in \\Windows\\DumpFiles\\Zavo 9\\Zavo.kdmp") != std::wstring::npos) return true;
        return false;
    });
    EXPECT_TRUE(reported) << "no report of the dump in system.log";
    ASSERT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp) && board::StartedSignals().size() == 2; }));
    // Well past the watcher's pause after the rename: still one reset, one boot more.
    Sleep(5000);
    EXPECT_EQ(1u, board::ResetLog().size());
    EXPECT_EQ(std::string::npos, said().find("boot 3 of the station")) << said();
    station.PowerOff();
}

// The station run from a terminal: Debian's telnet client logs in to Remote's shell and runs the
// main program's words, which Remote forwards to the main program and pages back.
TEST(Station, RunFromATelnetTerminal) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    BootedDemoStation station(offset);
    ASSERT_GT(station.launcher.Pid(), 0);
    const int bxp = BXP_PORT + offset, telnet = 23 + offset;
    auto deadline = [] { return Clock::now() + std::chrono::seconds(kReadingsSeconds); };
    ASSERT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp) && testsupport::CanConnect(telnet); }));
    auto line = [&](const std::string& text) {
        const testsupport::TelnetResult r = testsupport::TelnetLine(telnet, "op", "", text);
        EXPECT_TRUE(r.ok) << text << "\n" << r.output;
        return r.output;
    };
    const std::string name = line("station");
    EXPECT_EQ(std::string::npos, name.find("Main app must be running")) << name;
    EXPECT_NE(std::string::npos, line("recording").find("Recording is ON\r\n"));
    const std::string show = line("show /C");
    EXPECT_NE(std::string::npos, show.find("Stage")) << show;
    EXPECT_NE(std::string::npos, show.find("WaterTemp")) << show;
    std::string get;
    EXPECT_TRUE(PollUntil(deadline(), [&] {
        get = line("get /CSV /C");
        return get.find("Stage") != std::string::npos && get.find("WaterTemp") != std::string::npos;
    })) << get;
    const std::string info = line("info /C");
    EXPECT_EQ(std::string::npos, info.find("Main app must be running")) << info;
    EXPECT_EQ(std::string::npos, info.find("Bad command or file name")) << info;

    // TASKS lists the station's programs; STOP does not reach a host process.
    const std::string tasks = line("tasks");
    EXPECT_NE(std::string::npos, tasks.find("Zavo.exe(")) << tasks;
    EXPECT_NE(std::string::npos, tasks.find("Remote.exe(")) << tasks;
    EXPECT_NE(std::string::npos, line("stop zavo-devsim").find("Process not found.\r\n"));
    EXPECT_TRUE(testsupport::ProcessAlive(station.simulator.Pid()));

    // REPORT on one session, then DATE: the same date changes nothing; the next day sets the
    // station clock, and the main program's report of the change from the old date reaches the
    // session.
    const std::string dateScript = StationRoot() + "/.station/test-date.py";
    std::ofstream(dateScript) << R"(import datetime, socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60)
got = b""
def until(text):
    global got
    end = time.monotonic() + 60
    while text not in got:
        assert time.monotonic() < end, got
        got += s.recv(4096)
    at = got.index(text) + len(text)
    before, got = got[:at], got[at:]
    return before
def line(text):
    s.sendall(text.encode() + b"\r")
    return until(b"\\Flash Disk>")
until(b"\\Flash Disk>")
assert b"Reporting enabled and filter is set" in line("report"), got
today = line("date").split(b"Current date is ")[1][:10].decode()
same = line("date " + today)
assert b"Invalid" not in same and b"Bad command" not in same, same
day = datetime.datetime.strptime(today, "%m-%d-%Y") + datetime.timedelta(days=1)
line("date " + day.strftime("%m-%d-%Y"))
until(("System time changed from " + today.replace("-", "/")).encode())
assert day.strftime("%m-%d-%Y").encode() in line("date"), got
)";
    const std::string dateOutput = StationRoot() + "/.station/test-date";
    EXPECT_EQ(0, std::system(("/usr/bin/python3 " + dateScript + " " + std::to_string(24 + offset) + " > " +
                              dateOutput + " 2>&1").c_str()))
        << Said(dateOutput);

    // UI: the shell's session works the front panel through the terminal service (VT100, the
    // 2x20 display); a key typed at the terminal moves the menu (the screen rendered by pyte).
    const std::string steps = StationRoot() + "/.station/test-ui-steps.json";
    std::ofstream(steps) << R"([
  {"keys": [], "line1": "Station *", "timeout": 60},
  {"keys": ["DOWN"], "line1": "Recording is ON", "timeout": 20}
])";
    const std::string walkOutput = StationRoot() + "/.station/test-ui-walk";
    // The system's python has python3-pyte.
    const auto walk = [&](const std::string& stepsFile) {
        const std::string command = "/usr/bin/python3 -u " +
                                    (testsupport::SourceDir() / "testsupport" / "terminalwalk.py").string() +
                                    " --port " + std::to_string(24 + offset) + " --steps " + stepsFile +
                                    " --shell 'UI /VT100 /2' > " + walkOutput + " 2>&1";
        return std::system(command.c_str());
    };
    int walked = walk(steps);
    // The day moved on under the average of Level: when that came early in its minute, the
    // average found too few samples, and the error puts "Errors present" first on the menu.
    if (walked != 0 && Said(walkOutput).find("the display shows 'Errors present'") != std::string::npos) {
        const std::string errorSteps = StationRoot() + "/.station/test-ui-steps-errors.json";
        std::ofstream(errorSteps) << R"([
  {"keys": [], "line1": "Errors present", "timeout": 60},
  {"keys": ["DOWN"], "line1": "Station *", "timeout": 20},
  {"keys": ["DOWN"], "line1": "Recording is ON", "timeout": 20}
])";
        walked = walk(errorSteps);
    }
    EXPECT_EQ(0, walked) << Said(walkOutput);
    station.PowerOff();
}

// LIST from a terminal: typed in Remote's shell over telnet, the main program's setup listing is
// paged ("-- More --"); with /YMODEM it arrives at lrzsz's rb as a file named after the station.
TEST(Station, ListPagesTheSetupListingAndSendsItByYmodem) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    BootedDemoStation station(offset);
    ASSERT_GT(station.launcher.Pid(), 0);
    const int bxp = BXP_PORT + offset, telnet = 23 + offset, raw = 24 + offset;
    auto deadline = [] { return Clock::now() + std::chrono::seconds(kReadingsSeconds); };
    ASSERT_TRUE(PollUntil(deadline(), [&] { return testsupport::CanConnect(bxp) && testsupport::CanConnect(telnet); }));
    // The main program is up once the shell's forwarded words reach it.
    ASSERT_TRUE(PollUntil(deadline(), [&] {
        return testsupport::TelnetLine(telnet, "op", "", "station").output.find("Main app must be running") ==
               std::string::npos;
    }));

    const std::string pageScript = StationRoot() + "/.station/test-list.py";
    std::ofstream(pageScript) << R"(import sys, pexpect
t = pexpect.spawn("telnet", ["127.0.0.1", sys.argv[1]], encoding="latin-1", timeout=60)
prompt = r"\\[^\r\n>]*>"
if t.expect(["Login user: ", prompt]) == 0:
    t.send("op\r")
    t.expect("Password: ")
    t.send("\r")
    t.expect(prompt)
t.send("list\r")
t.expect("-- More --")
first = t.before
assert 'Setup File Listing for station "' in first, first
assert "LAN SETUP" not in first, first
# A space shows the next page; C the rest without stopping.
t.send(" ")
t.expect("-- More --")
t.send("C")
t.expect(prompt)
rest = t.before
assert "MEASUREMENT #1 SETUP" in first + rest, first + rest
assert "LOG SETUP" in rest and "LAN SETUP" in rest, rest
print("paged")
)";
    const std::string pageOutput = StationRoot() + "/.station/test-list";
    EXPECT_EQ(0, std::system(("/usr/bin/python3 " + pageScript + " " + std::to_string(telnet) + " > " + pageOutput +
                              " 2>&1").c_str()))
        << Said(pageOutput);

    const std::string folder = StationRoot() + "/.station/received";
    std::filesystem::create_directories(folder);
    const std::string ymodemOutput = StationRoot() + "/.station/test-ymodem";
    const std::string receive = "/usr/bin/python3 " +
                                (testsupport::SourceDir() / "testsupport" / "ymodemreceive.py").string() + " " +
                                std::to_string(raw) + " " + folder + " 'list /YMODEM' > " + ymodemOutput + " 2>&1";
    EXPECT_EQ(0, std::system(receive.c_str())) << Said(ymodemOutput);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(1u, files.size());
    const std::string name = files[0].filename().string();
    // The name the main program gave its listing: the station name and ".txt".
    const size_t cut = name.rfind(".txt");
    ASSERT_NE(std::string::npos, cut) << name;
    ASSERT_GT(cut, 0u) << name;
    std::ifstream in(files[0], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The file is named after the station that it lists.
    EXPECT_EQ(0u, text.find("Setup File Listing for station \"" + name.substr(0, cut) + "\"\r\n\r\n")) << text.substr(0, 200);
    EXPECT_NE(std::string::npos, text.find("\r\nLAN SETUP\r\n"));
    station.PowerOff();
}

namespace {

std::vector<BYTE> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every picture the front panel shows while it lives: the board's display buffer sampled every
// millisecond (the panel scrolls long lines and turns its hints by itself, so a picture may not
// come back).
class TPanelRecorder {
public:
    TPanelRecorder() : m_thread([this] { Run(); }) {}
    ~TPanelRecorder() {
        m_stop = true;
        m_thread.join();
    }
    ::testing::AssertionResult Showed(const std::string& file) {
        const std::vector<BYTE> image = FileBytes(file);
        if (image.size() != board::kDisplayBufferSize) return ::testing::AssertionFailure() << "no image in " << file;
        const std::string key(image.begin(), image.end());
        // The recorder's last sample may lag the image by a millisecond.
        if (PollUntil(Clock::now() + std::chrono::seconds(5), [&] {
                std::lock_guard<std::mutex> hold(m_lock);
                return m_seen.count(key) != 0;
            }))
            return ::testing::AssertionSuccess();
        std::lock_guard<std::mutex> hold(m_lock);
        return ::testing::AssertionFailure() << "not among the " << m_seen.size() << " pictures the panel showed";
    }

private:
    void Run() {
        while (!m_stop) {
            const BYTE* shown = board::DisplayBuffer();
            std::string now(reinterpret_cast<const char*>(shown), board::kDisplayBufferSize);
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_seen.insert(std::move(now));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::mutex m_lock;
    std::set<std::string> m_seen;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The screen as the panel shows it while a test waits on it, read by the suite's client on a
// connection of its own (r), so that the requesting connection's copy stays as it was. The panel
// changes by itself (the main menu's clock ticks every second, hints take turns), so a picture
// is taken at rest: read back until two reads 0.3 s apart agree.
const char kScreenAtRest[] =
    "import time\n"
    "import screendecode as sd\n"
    "r = Client(port)\n"
    "TOP = 16 * sd.ROW\n"  // the top line of text: 16 rows of pixels
    "def screen(on=None):\n"
    "    a = (on or c).request([(56, b'')])\n"
    "    assert a[0][0] == 57, a\n"
    "    return sd.decode_runs(a[0][1])\n"
    "def rest(limit=60):\n"
    "    end = time.monotonic() + limit\n"
    "    now = screen(r)\n"
    "    while True:\n"
    "        time.sleep(0.3)\n"
    "        then, now = now, screen(r)\n"
    "        if now == then:\n"
    "            return now\n"
    "        assert time.monotonic() < end, 'the screen never came to rest'\n"
    "def changed(before, limit=60):\n"  // a key's change: another item, its name on the top line
    "    end = time.monotonic() + limit\n"
    "    while True:\n"
    "        now = rest()\n"
    "        if now[:TOP] != before[:TOP]:\n"
    "            return now\n"
    "        assert time.monotonic() < end, 'the key changed nothing'\n";

}  // namespace

// The screen mirror against the running station: the test suite's client asks Remote's service
// port for the front panel's screen, its changes and pushes, works the menu with keys, and does
// the same through the BXP line COM2; every image is decoded by the suite's own decoder and must
// be a picture that the main window drew into the board's display buffer. The PC's copy takes
// every image it is sent, in order, as the station's deltas are against what it sent last.
TEST(Station, TheScreenMirrorAndTheKeys) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    BootedDemoStation station(offset);
    ASSERT_GT(station.launcher.Pid(), 0);
    const int bxp = BXP_PORT + offset, service = REMOTE_PORT + offset;
    ASSERT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(kReadingsSeconds),
                          [&] { return testsupport::CanConnect(bxp) && testsupport::CanConnect(service); }));
    const std::string dir = StationRoot() + "/.station/test-screen-";
    TPanelRecorder panel;
    auto PanelShows = [&](const std::string& file) { return panel.Showed(file); };
    {
        bxptest::ClientProcess c(service);
        ASSERT_EQ("", c.Run(std::string(kScreenAtRest) +
                            "import socket, struct\n"
                            "DIR = '" + dir + "'\n"
                            "def save(name, image):\n"
                            "    open(DIR + name, 'wb').write(image)\n"
                            "def detect(frame, tenths=None):\n"
                            "    c.send([(122, struct.pack('<I', frame) + (b'' if tenths is None else bytes([tenths])))])\n"
                            "def push(timeout=20):\n"
                            "    c.sock.settimeout(timeout)\n"
                            "    try:\n"
                            "        return c.recv()\n"
                            "    finally:\n"
                            "        c.sock.settimeout(20)\n"
                            "def no_push(seconds):\n"
                            "    try:\n"
                            "        m = push(seconds)\n"
                            "    except socket.timeout:\n"
                            "        return\n"
                            "    raise AssertionError('pushed %d' % m[0][0])\n"
                            "def key(vk, n=10):\n"
                            "    c.send([(60, (bytes([vk, 0]) + bytes(8))[:n])])\n"
                            "def frame_of(m):\n"
                            "    return struct.unpack('<I', m[0][1][:4])[0]\n"
                            // The next push, a delta of the next frame, applied to the PC's copy.
                            "def next_delta(pic, frame):\n"
                            "    m = push()\n"
                            "    assert [op for op, _ in m] == [124], [op for op, _ in m]\n"
                            "    assert frame_of(m) == frame + 1, (frame_of(m), frame)\n"
                            "    return sd.apply_delta(pic, sd.decode_screen2(m[0][1][4:], full=False)), frame + 1\n"
                            // Pushes until the PC's copy is the screen at rest (reading it asks
                            // every watcher's refresh, so a push always comes).
                            "def settle(pic, frame):\n"
                            "    while pic != rest():\n"
                            "        detect(frame)\n"
                            "        pic, frame = next_delta(pic, frame)\n"
                            "    return pic, frame\n"));
        // The whole screen: what the front panel shows.
        ASSERT_EQ("", c.Run("s0 = screen()\nsave('s0', s0)\n"));
        EXPECT_TRUE(PanelShows(dir + "s0"));
        // A key of nine bytes is ignored (no answer); the down arrow moves the menu.
        EXPECT_EQ("", c.Run("key(0x28, 9)\n"
                            "key(0x28)\n"
                            "changed(s0)\n"));
        // The first push after ScreenDetect (here of the refresh that reading the screen at rest
        // asked for): whole, frame 1, with the version.
        EXPECT_EQ("", c.Run("rest()\n"
                            "detect(0xFFFFFFFF)\n"
                            "m = push()\n"
                            "assert [op for op, _ in m] == [123, 114], [op for op, _ in m]\n"
                            "assert frame_of(m) == 1\n"
                            "s1 = sd.decode_screen2(m[0][1][4:])\n"
                            "save('s1', s1)\n"));
        EXPECT_TRUE(PanelShows(dir + "s1"));
        // The PC takes the whole screen and holds frame 1: the screen request's refresh comes as a
        // delta against that screen, frame 2; the down arrow's change comes as deltas too (the
        // clock's ticks as pushes of their own), and the copy at rest is what the panel shows.
        EXPECT_EQ("", c.Run("s1 = screen()\n"
                            "detect(1)\n"
                            "pic, frame = next_delta(s1, 1)\n"
                            "pic, frame = settle(pic, frame)\n"
                            "before = pic\n"
                            "detect(frame)\n"
                            "key(0x28)\n"
                            "pic, frame = next_delta(pic, frame)\n"
                            "end = time.monotonic() + 60\n"
                            "while pic[:TOP] == before[:TOP]:\n"
                            "    assert time.monotonic() < end, 'no push showed the key'\n"
                            "    detect(frame)\n"
                            "    pic, frame = next_delta(pic, frame)\n"
                            "s2, frame = settle(pic, frame)\n"
                            "save('s2', s2)\n"));
        EXPECT_TRUE(PanelShows(dir + "s2"));
        // After a menu change, ScreenDeltaReq answers the exclusive or of the change.
        EXPECT_EQ("", c.Run("before = screen()\n"
                            "key(0x26)\n"
                            "after = changed(before)\n"
                            "a = c.request([(58, b'')])\n"
                            "assert a[0][0] == 59, a\n"
                            "s3 = sd.apply_delta(before, sd.decode_runs(a[0][1]))\n"
                            "assert s3[:TOP] == after[:TOP]\n"
                            "save('s3', s3)\n"));
        EXPECT_TRUE(PanelShows(dir + "s3"));
        // The refresh byte 10: after the first change a push every second, six of them.
        EXPECT_EQ("", c.Run("detect(9, 10)\n"
                            "key(0x28)\n"
                            "push()\n"
                            "times = []\n"
                            "t = time.monotonic()\n"
                            "try:\n"
                            "    while True:\n"
                            "        push(3)\n"
                            "        times.append(time.monotonic() - t)\n"
                            "except socket.timeout:\n"
                            "    pass\n"
                            "assert len(times) == 6, times\n"
                            "assert times[-1] >= 5.5, times\n"));
        // 0 arms nothing; 255 arms one push and no periodic ones.
        EXPECT_EQ("", c.Run("detect(9, 0)\nkey(0x26)\nno_push(3)\n"
                            "detect(9, 255)\nkey(0x28)\npush()\nno_push(4)\n"));
    }
    // The same over the BXP line COM2: the first pushed frame is 1 and whole (here of the refresh
    // that reading the screen at rest asked for); a key moves the menu; a delta request sent again
    // with its flag sequence gets the whole screen.
    {
        bxptest::ClientProcess c(service);
        EXPECT_EQ("", c.Run(std::string(kScreenAtRest) +
                            "import struct\n"
                            "s = SerialClient('" + StationRoot() + "/.station/pty/COM2')\n"
                            "before = rest()\n"
                            "seq = s.send([(122, struct.pack('<I', 0xFFFFFFFF))])\n"
                            "p = s.wait(lambda d, src, q, data: q == seq, 30)\n"
                            "assert p is not None\n"
                            "f = fields_of(p[3])\n"
                            "assert [op for op, _ in f] == [123, 114], [op for op, _ in f]\n"
                            "assert struct.unpack('<I', f[0][1][:4])[0] == 1\n"
                            "open('" + dir + "b1', 'wb').write(sd.decode_screen2(f[0][1][4:]))\n"
                            "s.send([(60, bytes([0x26, 0]) + bytes(8))])\n"
                            "changed(before)\n"));
        EXPECT_TRUE(PanelShows(dir + "b1"));
        EXPECT_EQ("", c.Run("a = s.request([(58, b'')], timeout=30, seq=4242)\n"
                            "assert a is not None and a[1][0][0] == 59, a\n"
                            "a = s.request([(58, b'')], timeout=30, seq=4242)\n"
                            "assert a is not None and a[1][0][0] == 57, a\n"
                            "open('" + dir + "b2', 'wb').write(sd.decode_runs(a[1][0][1]))\n"
                            "s.close()\n"));
        EXPECT_TRUE(PanelShows(dir + "b2"));
    }
    station.PowerOff();
}

namespace {

// A listening socket on the loopback address or on every address (closed on exec: the station's
// programs do not inherit it); none when the port cannot be had.
platform::UniqueFd Listen(int port, bool loopbackOnly) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fd;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 4) != 0) fd.reset();
    return fd;
}

bool SystemLogHas(const std::wstring& text) {
    LogContents system;
    if (!ReadLog(L"\\Flash Disk\\system.log", system)) return false;
    for (const std::wstring& n : system.notes)
        if (n.find(text) != std::wstring::npos) return true;
    return false;
}

}  // namespace

// Hundreds of terminals that connect, stay a moment and go without a word leave the power-off its
// usual course: on SIGINT to the run command's process group (Ctrl-C), given while the terminal
// server still works through them, the main program runs its shut-down sequence and ends with 0,
// long before the launcher's grace time.
TEST(Station, PowerOffAfterManyTerminalConnectionsEndsInItsNormalTime) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    BootedDemoStation station(offset);
    ASSERT_GT(station.launcher.Pid(), 0);
    ASSERT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(kReadingsSeconds),
                          [&] { return testsupport::CanConnect(BXP_PORT + offset); }))
        << "the local BXP server did not open\n" << station.Said();

    std::vector<platform::UniqueFd> terminals;
    for (int i = 0; i < 300; ++i) {
        terminals.emplace_back(testsupport::ConnectLoopback(FPI_PORT + offset, 10));
        ASSERT_TRUE(terminals.back()) << "connection " << i;
    }
    // The load itself, not a wait for the station: the connections held a moment, then the
    // power-off a few seconds after they went, while their logins and logouts still come in.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    terminals.clear();
    std::this_thread::sleep_for(std::chrono::seconds(5));

    ASSERT_EQ(0, ::kill(-station.launcher.Pid(), SIGINT));
    EXPECT_EQ(0, station.launcher.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)))
        << "the power-off did not end in time\n" << station.Said();
    const std::string said = station.Said();
    const size_t at = said.find("Zavo.exe (pid ", said.find("power off"));
    ASSERT_NE(std::string::npos, at) << said;
    EXPECT_EQ(said.find(") ended with status 0", at), said.find(')', at)) << said;
    EXPECT_EQ(std::string::npos, said.find("killed")) << said;
    ::kill(station.simulator.Pid(), SIGTERM);
    EXPECT_EQ(0, station.simulator.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    EXPECT_TRUE(SystemLogHas(L"Zavo terminating."));
    EXPECT_EQ(LOG_STATE_CLEAN, HeaderState(StationRoot() + "/Flash Disk/data.log"));
}

// The local BXP server's port and the remote-operations server's port held by another program
// when the station starts: the main program reports each (an Error naming the port and the
// reason) and listens as soon as the holder has ended, without a new boot.
TEST(Station, ServerPortsHeldAtStartAreReportedAndServedOnceFree) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    const int bxpPort = BXP_PORT + offset, opsPort = GUI_PORT + offset;
    platform::UniqueFd bxpHolder = Listen(bxpPort, true), opsHolder = Listen(opsPort, false);
    ASSERT_TRUE(bxpHolder) << "port " << bxpPort << " is taken by another program";
    ASSERT_TRUE(opsHolder) << "port " << opsPort << " is taken by another program";
    {
        BootedDemoStation station(offset);
        ASSERT_GT(station.launcher.Pid(), 0);
        // The web server starts after both servers made their first try.
        const bool started = PollUntil(Clock::now() + std::chrono::seconds(kReadingsSeconds),
                                       [&] { return testsupport::CanConnect(80 + offset); });
        bxpHolder.reset();
        opsHolder.reset();
        ASSERT_TRUE(started) << "the web server did not open\n" << station.Said();

        const auto deadline = Clock::now() + std::chrono::seconds(30);
        EXPECT_TRUE(PollUntil(deadline, [&] { return testsupport::CanConnect(opsPort); }))
            << "the remote-operations server does not listen";
        ASSERT_TRUE(PollUntil(deadline, [&] { return testsupport::CanConnect(bxpPort); }))
            << "the local BXP server does not listen";
        bxptest::ClientProcess client(bxpPort);
        EXPECT_EQ("", client.Run("texts = c.special(1, '', 'test')\n"
                                 "assert texts and texts[-1].startswith('Recording is'), texts\n"));
        station.PowerOff();
    }
    const std::wstring because = L": " + std::wstring(ErrorText(WSAEADDRINUSE).GetString());
    EXPECT_TRUE(SystemLogHas(L"Local BXP server cannot listen on TCP port " + std::to_wstring(bxpPort) + because));
    EXPECT_TRUE(SystemLogHas(L"Local BXP server listening on TCP port " + std::to_wstring(bxpPort) + L"."));
    EXPECT_TRUE(SystemLogHas(L"Remote operations server cannot listen on TCP port " + std::to_wstring(opsPort) +
                             because));
    EXPECT_TRUE(SystemLogHas(L"Remote operations server listening on TCP port " + std::to_wstring(opsPort) + L"."));
}
