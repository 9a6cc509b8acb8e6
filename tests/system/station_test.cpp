// The whole station: the demonstration station booted by the launcher with the SDI-12 sensor
// attached by the device-simulator program, reached through the main program's local BXP server
// with the test suite's client, powered off with SIGTERM, and its data log read afterwards with
// the log engine. Real time throughout: every wait polls the station with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cwchar>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/ttime.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "logs/logfile/logformat.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/tests/bxptest.h"
#include "platform/board/board.h"
#include "platform/board/boardconfig.h"
#include "platform/files/root.h"
#include "testsupport/station.h"
#include "testsupport/ports.h"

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
    // The command line: recording (command 1 of the station's command words) reports the engine running.
    EXPECT_EQ("", client.Run("texts = c.special(1, '', 'test')\n"
                             "assert texts and texts[-1] == 'Recording is ON\\r\\n', texts\n"));

    // Power off: SIGTERM to the launcher ends every station process, and the launcher with 0.
    const std::vector<board::StationProcess> station = board::StationProcesses();
    bool mainProgram = false;
    for (const board::StationProcess& p : station) mainProgram |= p.program == L"\\Windows\\Zavo.exe";
    EXPECT_TRUE(mainProgram) << "the main program is not among the station's processes";
    ASSERT_EQ(0, ::kill(launcher.Pid(), SIGTERM));
    EXPECT_EQ(0, launcher.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    for (const board::StationProcess& p : station)
        EXPECT_FALSE(testsupport::ProcessAlive(p.pid)) << CString(p.program.c_str()).ToAnsi() << " still runs";
    EXPECT_TRUE(board::StationProcesses().empty());
    // The main program ended by itself, with 0, as the launcher saw it.
    std::ostringstream said;
    said << std::ifstream(launcherOutput).rdbuf();
    EXPECT_NE(std::string::npos, said.str().find(") ended with status 0")) << said.str();
    EXPECT_EQ(std::string::npos, said.str().find("killed")) << said.str();
    ::kill(simulator.Pid(), SIGTERM);
    EXPECT_EQ(0, simulator.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));

    // data.log was closed cleanly and holds the same readings; system.log the start and the end.
    EXPECT_EQ(LOG_STATE_CLEAN, HeaderState(StationRoot() + "/Flash Disk/data.log"));
    LogContents data, system;
    ASSERT_TRUE(ReadLog(L"\\Flash Disk\\data.log", data));
    std::set<Reading> logged(data.readings.begin(), data.readings.end());
    for (const Reading& r : retrieved) {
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
