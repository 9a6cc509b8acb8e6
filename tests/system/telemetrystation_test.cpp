// The demonstration station sends its data away on every telemetry road: booted by the launcher
// with every device simulator attached (the satellite transmitter, the cellular modem, the
// Iridium SBD modem, the ALERT receiver and the SDI-12 sensor), its LAN and cellular servers
// plain TCP sinks of the test, and powered off with SIGTERM. Real time throughout: every wait
// polls with a deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "base/values/ttime.h"
#include "mainprogram/core/localbxpserver.h"
#include "platform/board/board.h"
#include "platform/files/root.h"
#include "testsupport/bxpclient.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
using testsupport::PollUntil;

// Generous bounds of real time: the roads send once a minute (the satellite every two), a
// loaded machine is slow.
constexpr int kRoadsSeconds = 420;
constexpr int kPowerOffSeconds = 90;
// The test's SMS sender, the one number of the demo's DataUserList.
constexpr const char* kSmsSender = "+15550114";

std::string FileText(const std::string& file) {
    std::ostringstream text;
    text << std::ifstream(file, std::ios::binary).rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(FileText(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of a simulator's output that start with the prefix, the prefix taken off.
std::vector<std::string> Said(const std::string& file, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& l : Lines(file))
        if (l.compare(0, prefix.size(), prefix) == 0) found.push_back(l.substr(prefix.size()));
    return found;
}

// A plain TCP server on the loopback: every connection's bytes, to its end, are one message.
class TcpSink {
public:
    TcpSink() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return;
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~TcpSink() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
    }
    TcpSink(const TcpSink&) = delete;
    TcpSink& operator=(const TcpSink&) = delete;

    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> g(m_mu);
        return m_messages;
    }

    int port = 0;

private:
    void Serve() {
        std::vector<std::pair<int, std::string>> open;
        while (!m_stop) {
            std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
            for (const auto& c : open) fds.push_back({c.first, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) open.push_back({c, {}});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto& c = open[i - 1];
                char buffer[4096];
                const ssize_t n = ::read(c.first, buffer, sizeof buffer);
                if (n > 0) {
                    c.second.append(buffer, static_cast<size_t>(n));
                    continue;
                }
                ::close(c.first);
                {
                    std::lock_guard<std::mutex> g(m_mu);
                    m_messages.push_back(c.second);
                }
                c.first = -1;
            }
            std::erase_if(open, [](const auto& c) { return c.first < 0; });
        }
        for (const auto& c : open) ::close(c.first);
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::mutex m_mu;
    std::vector<std::string> m_messages;
    std::thread m_thread;
};

// The Stage readings of good quality in data.log by their station time ("YYYY-MM-DD hh:mm:ss"),
// as the output formats them (4 digits).
bool ReadStage(std::map<std::string, std::string>& out) {
    LOG log;
    if (!log.Open(L"\\Flash Disk\\data.log")) return false;
    {
        LOGCURSOR cursor(log);
        bool more = cursor.GotoTop();
        while (more) {
            LONGLONG time = 0;
            wchar_t name[LOG_NAME_CHARS] = {}, units[LOG_NAME_CHARS] = {}, value[LOG_TEXT_CHARS] = {};
            BYTE quality = 0xFF;
            if (!cursor.IsNote() && !cursor.IsRecord() && cursor.ReadSensorSec(time, name, units, quality, value) &&
                quality == 0 && std::wstring(name) == L"Stage") {
                const TTime t(time);
                char when[32], text[32];
                std::snprintf(when, sizeof when, "%04d-%02d-%02d %02d:%02d:%02d", t.GetYear(), t.GetMonth(),
                              t.GetDay(), t.GetHour(), t.GetMinute(), t.GetSecond());
                std::snprintf(text, sizeof text, "%.4f", std::wcstod(value, nullptr));
                out[when] = text;
            }
            more = cursor.MoveNext();
        }
    }
    log.Close();
    return true;
}

// The time text of a "YYYY-MM-DD hh:mm:ss" text less some minutes ("" when it is no time).
std::string MinutesBefore(const std::string& when, int minutes) {
    struct tm t {};
    if (!strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &t)) return {};
    const time_t at = timegm(&t) - 60 * static_cast<time_t>(minutes);
    struct tm back {};
    gmtime_r(&at, &back);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &back);
    return text;
}

std::vector<std::wstring> SystemNotes() {
    std::vector<std::wstring> notes;
    LOG log;
    if (!log.Open(L"\\Flash Disk\\system.log")) return notes;
    {
        LOGCURSOR cursor(log);
        bool more = cursor.GotoTop();
        while (more) {
            LONGLONG time = 0;
            wchar_t text[LOG_TEXT_CHARS] = {};
            if (cursor.IsNote() && cursor.ReadNoteSec(time, text)) notes.push_back(text);
            more = cursor.MoveNext();
        }
    }
    log.Close();
    return notes;
}

// Rewrites the demo setup's server port (the text TxIPPorts = "<from>#36") to the sink's.
bool ServerPort(const std::string& setup, int from, int to) {
    std::string text = FileText(setup);
    const std::string was = "TxIPPorts = \"" + std::to_string(from) + "#36\"";
    const size_t at = text.find(was);
    if (at == std::string::npos) return false;
    text.replace(at, was.size(), "TxIPPorts = \"" + std::to_string(to) + "#36\"");
    std::ofstream(setup, std::ios::binary | std::ios::trunc) << text;
    return true;
}

// The BXP master on the far end of the BXP line COM2 (a pseudo-terminal): it answers the
// station's call-out probe (DC1) with ACK and each framed packet with an Ack of its opcode, as
// the test suite's peer station does, and writes "PACKET <dest> <src> <seq> <hex of the fields>"
// for each. It ends "DONE <n>" once a packet has been answered and quiet seconds have passed
// without another (the station cleared its alert), or at its time limit.
constexpr const char* kMasterScript = R"(import os, select, sys, time, tty, termios
sys.path.insert(0, sys.argv[1])
from bxpclient import *
path, limit, quiet = sys.argv[2], time.monotonic() + float(sys.argv[3]), float(sys.argv[4])
while not os.path.exists(path) and time.monotonic() < limit:
    time.sleep(0.1)
fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
a = termios.tcgetattr(fd)
a[4] = a[5] = termios.B115200
termios.tcsetattr(fd, termios.TCSANOW, a)
split, answered, last = FrameSplitter(), 0, 0.0
while time.monotonic() < limit and not (answered and time.monotonic() - last > quiet):
    if not select.select([fd], [], [], 0.2)[0]:
        continue
    b = os.read(fd, 4096)
    if split.at < 0 and DLE not in b and 0x11 in b:
        os.write(fd, bytes([0x06]))
    for f in split.feed(b):
        p = unframe(f)
        if p is None:
            continue
        dest, src, seq, data = p
        print("PACKET %s %s %d %s" % (dest, src, seq, data.hex()), flush=True)
        os.write(fd, frame(src, dest, seq, field(Ack, bytes([data[0] if data else EOT]))))
        answered, last = answered + 1, time.monotonic()
print("DONE %d" % answered, flush=True)
)";

// The call-out in the test's copy of the setup: COM2 (the BXP line) enabled for call-outs, a high
// limit on Stage below its value, and Stage's BXP tag on COM2 calling out when the alarm enters.
bool CallOutOnStage(const std::string& setup) {
    std::string text = FileText(setup);
    const std::string com2 = "\t\t<Com2\r\n\t\t\tConnection = \"5#9\"\r\n";
    const size_t port = text.find(com2);
    const size_t stage = text.find("Name = \"Stage#36\"");
    if (port == std::string::npos || stage == std::string::npos) return false;
    text.insert(port + com2.size(), "\t\t\tEnabled = \"1#9\"\r\n");
    const size_t tags = text.find("<OutputTags>\r\n", stage);
    if (tags == std::string::npos) return false;
    text.insert(tags + 14, "\t\t\t\t\t\t\t<BXP2\r\n\t\t\t\t\t\t\t\tTxAlarmMode = \"TxIn#36\"\r\n\t\t\t\t\t\t\t/>\r\n");
    const size_t alarms = text.find("<Alarms>\r\n", stage);
    if (alarms == std::string::npos) return false;
    text.insert(alarms + 10, "\t\t\t\t\t\t\t<Alarm\r\n\t\t\t\t\t\t\t\tType = \"HiLimit#36\"\r\n"
                             "\t\t\t\t\t\t\t\tThreshold = \"1#18\"\r\n\t\t\t\t\t\t\t/>\r\n");
    std::ofstream(setup, std::ios::binary | std::ios::trunc) << text;
    return true;
}

}  // namespace

TEST(TelemetryStation, EveryRoadCarriesTheStationsData) {
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error, testsupport::DemoTelemetry::On)) << error;
    const int offset = testsupport::ChoosePortOffset(BXP_PORT);
    ASSERT_GT(offset, 0) << "no free port offset";
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
    const std::string state = StationRoot() + "/.station/";

    // The LAN and cellular servers of the setup: sinks of the test on ports of their own.
    TcpSink lan, cellular;
    ASSERT_NE(0, lan.port);
    ASSERT_NE(0, cellular.port);
    const std::string setup = StationRoot() + "/Flash Disk/Zavo.ett";
    ASSERT_TRUE(ServerPort(setup, 7701, lan.port));
    ASSERT_TRUE(ServerPort(setup, 7702, cellular.port));
    ASSERT_TRUE(CallOutOnStage(setup));

    // The simulators, before the station: each attaches when the station opens its port.
    const std::string cellScript = state + "test-cellular.txt";
    std::ofstream(cellScript) << "# the test's SMS\n";
    const std::string program = testsupport::BuiltProgram(testsupport::kDeviceSimProgram);
    testsupport::StationLeftovers leftovers;
    testsupport::StationProgram sensor(program, testsupport::DeviceSimArgs(StationRoot()));
    testsupport::StationProgram transmitter(program, {"transmitter", "COM6:"}, 10, state + "test-transmitter");
    testsupport::StationProgram modem(program, {"cellular", "COM3:", cellScript}, 10, state + "test-cellular");
    testsupport::StationProgram sbd(program, {"sbd", "COM4:"}, 10, state + "test-sbd");
    testsupport::StationProgram alert(program, {"alert", "COM7:"}, 10, state + "test-alert");
    for (const testsupport::StationProgram* p : {&sensor, &transmitter, &modem, &sbd, &alert}) ASSERT_GT(p->Pid(), 0);
    const std::string launcherOutput = state + "test-launcher";
    testsupport::StationProgram launcher(testsupport::BuiltProgram(testsupport::kLauncherProgram), {},
                                         kPowerOffSeconds, launcherOutput);
    ASSERT_GT(launcher.Pid(), 0);
    // The master, waiting for COM2's pseudo-terminal: the call-out comes with the first reading.
    const std::string masterScript = state + "test-master.py";
    std::ofstream(masterScript) << kMasterScript;
    testsupport::StationProgram master("/usr/bin/env",
                                       {"python3", masterScript, (testsupport::SourceDir() / "testsupport").string(),
                                        state + "pty/COM2", std::to_string(kRoadsSeconds), "20"},
                                       10, state + "test-master");
    ASSERT_GT(master.Pid(), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(kRoadsSeconds);

    // An SMS "HELP" from the authorised sender: the modem delivers it once the station listens.
    std::ofstream(cellScript, std::ios::app) << "sms " << kSmsSender << " HELP\n";

    // Every road carries the Stage reading: two self-timed messages sent by the transmitter,
    // two at the LAN server, one at the cellular server, one at the Iridium
    // gateway, reports of Stage's ALERT ID, and the SMS answer.
    const std::string answer = std::string("sms to ") + kSmsSender + ": ";
    auto stageAt = [](const std::vector<std::string>& messages, size_t n) {
        size_t found = 0;
        for (const std::string& m : messages) found += m.find(":Stage ") != std::string::npos;
        return found >= n;
    };
    // The satellite transmissions: "sent self-timed on channel 151 at <UTC>: <message>".
    const std::regex sentLine("sent self-timed on channel 151 at ([0-9-]+ [0-9:]+): (.*)");
    auto transmissions = [&] {
        std::vector<std::pair<std::string, std::string>> found;
        for (const std::string& l : Lines(state + "test-transmitter")) {
            std::smatch m;
            if (std::regex_match(l, m, sentLine)) found.push_back({m[1].str(), m[2].str()});
        }
        return found;
    };
    EXPECT_TRUE(PollUntil(deadline, [&] {
        return transmissions().size() >= 2 && lan.Received().size() >= 2 &&
               !cellular.Received().empty() && !Said(state + "test-sbd", "gateway received ").empty() &&
               !Said(state + "test-alert", "report id 101 ").empty() && !Said(state + "test-cellular", answer).empty();
    })) << "transmitter:\n" << FileText(state + "test-transmitter") << "cellular:\n" << FileText(state + "test-cellular")
        << "sbd:\n" << FileText(state + "test-sbd") << "alert:\n" << FileText(state + "test-alert")
        << "LAN messages " << lan.Received().size() << ", cellular messages " << cellular.Received().size();
    const auto sent = transmissions();
    // Each window's message was inserted into the self-timed buffer before it.
    EXPECT_GE(Said(state + "test-transmitter", "self-timed insert: ").size(), 2u) << FileText(state + "test-transmitter");
    const std::vector<std::string> lanMessages = lan.Received(), cellMessages = cellular.Received();
    const std::vector<std::string> gateway = Said(state + "test-sbd", "gateway received ");
    EXPECT_TRUE(stageAt(lanMessages, 2)) << lanMessages.size();
    EXPECT_TRUE(stageAt(cellMessages, 1)) << cellMessages.size();
    EXPECT_TRUE(stageAt(gateway, 1)) << FileText(state + "test-sbd");
    // The station's own words come back by SMS.
    const std::vector<std::string> replies = Said(state + "test-cellular", answer);
    ASSERT_FALSE(replies.empty());
    EXPECT_NE(std::string::npos, replies[0].find("HELP   Displays this list")) << replies[0];
    // A station command by SMS: "GET" goes to the remote program's shell under the cellular
    // device's internal login (the station's secret), as a "!" line; its answer (the archived
    // log data), its 0x03 ending taken off, comes back by SMS.
    std::ofstream(cellScript, std::ios::app) << "sms " << kSmsSender << " GET\n";
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(90),
                          [&] { return Said(state + "test-cellular", answer).size() >= 2; }))
        << FileText(state + "test-cellular");
    const std::vector<std::string> answers = Said(state + "test-cellular", answer);
    if (answers.size() >= 2) {
        // The log's first lines, whichever outputs were logged first (an SMS holds only a few).
        EXPECT_EQ(0u, answers[1].find("[DATA.LOG]")) << answers[1];
        EXPECT_TRUE(std::regex_search(answers[1], std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d )")))
            << answers[1];
        EXPECT_EQ(std::string::npos, answers[1].find("\\x03")) << answers[1];
    }

    // The output alarm's BXP call-out went through Remote's com-port services to the master on
    // COM2: one Alarm packet with the current data, from the station to the master, answered
    // with Ack, after which the station called no more (its alert cleared).
    EXPECT_TRUE(PollUntil(deadline, [&] { return !Said(state + "test-master", "DONE ").empty(); }))
        << FileText(state + "test-master");
    const std::vector<std::string> packets = Said(state + "test-master", "PACKET ");
    EXPECT_EQ(std::vector<std::string>{"1"}, Said(state + "test-master", "DONE ")) << FileText(state + "test-master");
    ASSERT_FALSE(packets.empty()) << FileText(state + "test-master");
    std::istringstream packet(packets[0]);
    std::string dest, src, seq, fields;
    packet >> dest >> src >> seq >> fields;
    EXPECT_EQ("BASE", dest);  // the setup's master ID
    EXPECT_EQ("1d", fields.substr(0, 2)) << fields;  // Alarm
    EXPECT_NE(std::string::npos, fields.find("5374616765")) << fields;  // "Stage"

    // A mail for Remote's mailbox, through its service port.
    const int service = REMOTE_PORT + offset;
    ASSERT_TRUE(PollUntil(deadline, [&] { return testsupport::CanConnect(service); }));
    {
        testsupport::ClientProcess c(service);
        EXPECT_EQ("", c.Run("c.request([(Mail, text('Telemetry road check'))])\n"
                            "assert any('Telemetry road check' in m for m in c.mailbox()), c.mailbox()\n"));
    }
    // The weblog page lists the outputs.
    const std::string page = state + "test-weblog";
    const std::string curl = "curl --http0.9 -s -m 90 -o " + page + " http://127.0.0.1:" +
                             std::to_string(80 + offset) + "/weblog";
    EXPECT_EQ(0, std::system(curl.c_str()));
    for (const char* output : {"Stage", "WaterTemp", "LevelAvg", "StageCm"})
        EXPECT_NE(std::string::npos, FileText(page).find(output)) << output << "\n" << FileText(page);

    // Power off: SIGTERM to the launcher stops every device within its manager's bound, the
    // main program and Remote end with 0.
    const std::vector<board::StationProcess> station = board::StationProcesses();
    ASSERT_EQ(0, ::kill(launcher.Pid(), SIGTERM));
    EXPECT_EQ(0, launcher.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    for (const board::StationProcess& p : station)
        EXPECT_FALSE(testsupport::ProcessAlive(p.pid)) << CString(p.program.c_str()).ToAnsi() << " still runs";
    const std::string said = FileText(launcherOutput);
    for (const char* p : {"Zavo.exe (pid ", "Remote.exe (pid "}) {
        const size_t at = said.find(p, said.find("power off"));
        ASSERT_NE(std::string::npos, at) << p << said;
        EXPECT_EQ(said.find(") ended with status 0", at), said.find(')', at)) << said;
    }
    EXPECT_EQ(std::string::npos, said.find("killed")) << said;
    for (testsupport::StationProgram* p : {&sensor, &transmitter, &modem, &sbd, &alert}) {
        ::kill(p->Pid(), SIGTERM);
        EXPECT_EQ(0, p->Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    }
    const std::vector<std::wstring> notes = SystemNotes();
    bool terminating = false;
    for (const std::wstring& n : notes) {
        terminating |= n.find(L"Zavo terminating.") != std::wstring::npos;
        EXPECT_EQ(std::wstring::npos, n.find(L"did not shutdown gracefully")) << CString(n.c_str()).ToAnsi();
        EXPECT_EQ(std::wstring::npos, n.find(L"did not stop within")) << CString(n.c_str()).ToAnsi();
    }
    EXPECT_TRUE(terminating);

    // The satellite messages are the golden SHEF text of data.log's readings: the Stage value at
    // the whole minute the message's age points back to from its window, as the output formats
    // it, or "M" when data.log has no reading then (recording had not begun).
    std::map<std::string, std::string> readings;
    ASSERT_TRUE(ReadStage(readings));
    ASSERT_FALSE(readings.empty());
    const std::regex shef(":Stage ([0-9]+) #1 ([^ ]+) ");
    for (size_t i = 0; i < 2 && i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].first);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(sent[i].second, m, shef)) << sent[i].second;
        const std::string dataTime = MinutesBefore(sent[i].first, std::stoi(m[1].str()));
        const auto reading = readings.find(dataTime);
        const std::string golden =
            ":Stage " + m[1].str() + " #1 " + (reading == readings.end() ? "M" : reading->second) + " ";
        EXPECT_EQ(golden, sent[i].second) << "data time " << dataTime;
    }
    std::string newest;
    for (const auto& [when, value] : readings) newest = value;
    // The LAN's newest message carries the same reading.
    ASSERT_FALSE(lanMessages.empty());
    EXPECT_NE(std::string::npos, lanMessages.back().find(" #1 " + newest)) << lanMessages.back();
}
