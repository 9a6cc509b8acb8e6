// The station set up and served from its front panel, whole: the built programs booted by the
// launcher on a root made from demo/, the panel walked from a terminal (testsupport/terminalwalk.py
// on the terminal server), from the simulated display module's keypad (zavo-devsim display, over
// the socket the main program serves in .station/) and from Remote's telnet shell (its UI command,
// tests/system/telnetui.py). Real time throughout: every wait has a generous deadline and waits
// for a text, and a step that fails prints the screen as pyte saw it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/net/socketserver.h"
#include "base/users/users.h"
#include "base/values/ttime.h"
#include "mainprogram/core/localbxpserver.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "testsupport/bxpclient.h"
#include "platform/board/board.h"
#include "platform/board/i2c/displayserver.h"
#include "platform/files/root.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
namespace fs = std::filesystem;

constexpr int kStartSeconds = 120;
constexpr int kWalkSeconds = 240;
constexpr int kStepSeconds = 60;

std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program to its end within the walk's time; its exit status (-1: it did not end), its
// standard output and error in the output file.
int RunProgram(std::vector<std::string> args, const std::string& output) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (!testsupport::PollUntil(Clock::now() + std::chrono::seconds(kWalkSeconds),
                                [&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A terminal walk (testsupport/terminalwalk.py) of the steps given as JSON; "" when every step
// matched, else what the walk printed (the screen as pyte saw it).
std::string Walk(int port, const std::string& name, const std::string& steps) {
    const std::string file = StationRoot() + "/.station/test-" + name + ".json";
    const std::string output = StationRoot() + "/.station/test-" + name + ".out";
    std::ofstream(file) << steps;
    const std::string script = (testsupport::SourceDir() / "testsupport" / "terminalwalk.py").string();
    const int rc = RunProgram({Python(), "-u", script, "--port", std::to_string(port), "--steps", file}, output);
    return rc == 0 ? std::string() : "walk " + name + " ended with " + std::to_string(rc) + ":\n" + ReadFile(output);
}

// The simulated display module through the device simulator's command.
int Display(std::vector<std::string> args, std::string& output) {
    args.insert(args.begin(), {testsupport::BuiltProgram(testsupport::kDeviceSimProgram), "display"});
    args.insert(args.end(), {"--root", StationRoot()});
    const std::string file = StationRoot() + "/.station/test-display.out";
    const int rc = RunProgram(args, file);
    output = ReadFile(file);
    return rc;
}

// The module's state, "ON" or "OFF", and its two rows with their trailing blanks dropped.
struct ModuleScreen {
    std::string state, line1, line2;
};
ModuleScreen ReadModule() {
    std::string answer;
    ModuleScreen s;
    if (Display({"screen"}, answer) != 0) return s;
    std::istringstream lines(answer);
    std::getline(lines, s.state);
    std::getline(lines, s.line1);
    std::getline(lines, s.line2);
    for (std::string* l : {&s.line1, &s.line2}) l->erase(l->find_last_not_of(' ') + 1);
    return s;
}

// Presses the keys on the module, then waits for its first row to begin with the text.
::testing::AssertionResult Keypad(std::vector<std::string> keys, const std::string& line1,
                                  int seconds = kStepSeconds) {
    std::string output;
    if (!keys.empty()) {
        keys.insert(keys.begin(), "keys");
        if (Display(keys, output) != 0) return ::testing::AssertionFailure() << "zavo-devsim display: " << output;
    }
    ModuleScreen s;
    if (testsupport::PollUntil(Clock::now() + std::chrono::seconds(seconds), [&] {
            s = ReadModule();
            return s.line1.rfind(line1, 0) == 0;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the module shows \"" << s.line1 << "\" / \"" << s.line2 << "\" ("
                                         << s.state << "), not \"" << line1 << "\"";
}

// Presses the key on the module, a press at a time once the first row has moved on from the last,
// until that row begins with the text (at most limit presses).
::testing::AssertionResult KeypadTo(const std::string& key, const std::string& line1, int limit = 40) {
    ModuleScreen s = ReadModule();
    for (int i = 0; i < limit && s.line1.rfind(line1, 0) != 0; ++i) {
        const std::string before = s.line1;
        std::string output;
        if (Display({"keys", key}, output) != 0) return ::testing::AssertionFailure() << "zavo-devsim display: " << output;
        if (!testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStepSeconds), [&] {
                s = ReadModule();
                return s.line1 != before;
            }))
            return ::testing::AssertionFailure() << key << " left the module at \"" << before << "\"";
    }
    if (s.line1.rfind(line1, 0) == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << key << " " << limit << " times never showed \"" << line1 << "\"";
}

// Wakes the dark panel with a digit, which presses nothing: the main loop takes keys once the
// start-up is through, a little after the BXP server opened, so it is pressed until the module
// lights.
::testing::AssertionResult WakeKeypad() {
    std::string output;
    ModuleScreen s;
    if (testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStartSeconds), [&] {
            if (Display({"keys", "5"}, output) != 0) return false;
            for (int i = 0; i < 20 && (s = ReadModule()).state != "ON"; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return s.state == "ON";
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the module stays dark: " << output;
}

// The demonstration station booted by the launcher, with the device simulator: the offset of its
// ports once the main program's start-up is through (the local BXP server opens at its end).
class BootedStation {
public:
    explicit BootedStation(int offset) : offset_(offset) {
        ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
        simulator_ = std::make_unique<testsupport::StationProgram>(
            testsupport::BuiltProgram(testsupport::kDeviceSimProgram), testsupport::DeviceSimArgs(StationRoot()));
        launcher_ = std::make_unique<testsupport::StationProgram>(
            testsupport::BuiltProgram(testsupport::kLauncherProgram), std::vector<std::string>{}, 90, LauncherOutput());
    }
    ~BootedStation() {
        launcher_.reset();
        simulator_.reset();
    }
    bool Up() {
        return testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStartSeconds),
                                      [&] { return testsupport::CanConnect(BXP_PORT + offset_); });
    }
    static std::string LauncherOutput() { return StationRoot() + "/.station/test-launcher"; }
    int Terminal() const { return FPI_PORT + offset_; }
    // Powers the station off as a service manager or Ctrl-C does: SIGINT to the launcher's
    // process group. The launcher's exit status, -1 while it still runs after the seconds.
    int PowerOff(int seconds) {
        if (::kill(-launcher_->Pid(), SIGINT) != 0) return -1;
        return launcher_->Wait(Clock::now() + std::chrono::seconds(seconds));
    }

private:
    testsupport::StationLeftovers leftovers_;
    int offset_;
    std::unique_ptr<testsupport::StationProgram> simulator_, launcher_;
};

int MakeStation() {
    std::string error;
    EXPECT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    const int offset = testsupport::ChoosePortOffset(FPI_PORT);
    EXPECT_GT(offset, 0) << "no free port offset";
    return offset;
}

}  // namespace

// Every entry of the main menu, of Station Setup and of Diagnostics at its position, on the
// demonstration station from a terminal (no users file: the panel is open). Station Setup's
// Communications entry (at position 2) and the communications diagnostics are another group's
// menus: the positions of the others are pinned around them.
TEST(FrontPanelStation, EveryEntryOfTheMainMenuStationSetupAndDiagnosticsAtItsPosition) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    BootedStation station(offset);
    ASSERT_TRUE(station.Up()) << "the station did not start\n" << ReadFile(BootedStation::LauncherOutput());
    EXPECT_EQ("", Walk(station.Terminal(), "positions", R"json([
  {"keys": [], "line1": "Station Zavo", "timeout": 60},
  {"keys": ["DOWN"], "line1": "Recording is ON", "line2": "5 Meas Active"},
  {"keys": ["DOWN"], "line1": "Alarm Status:"},
  {"keys": ["DOWN"], "line1": "M1.O1: Stage", "line2": "1.2340 V G"},
  {"keys": ["DOWN"], "line1": "M2.O1: WaterTemp"},
  {"keys": ["DOWN"], "line1": "M3.O1*: LevelAvg"},
  {"keys": ["DOWN"], "line1": "M3.O6*: Level"},
  {"keys": ["DOWN"], "line1": "M4.O1: StagePct"},
  {"keys": ["DOWN"], "line1": "M5.O1: StageCm"},
  {"keys": ["DOWN"], "line1": "Logged Data"},
  {"keys": ["DOWN"], "line1": "Station Setup"},
  {"keys": ["DOWN"], "line1": "Terminal Operations"},
  {"keys": ["DOWN"], "line1": "Diagnostics"},
  {"keys": ["DOWN"], "line1": "End Main"},
  {"keys": ["DOWN"], "line1": "Station Zavo"},
  {"keys": ["UP", "UP", "UP", "UP"], "line1": "Station Setup"},
  {"keys": ["SET"], "line1": "Measurements (5)"},
  {"keys": ["DOWN"], "line1": "[BC]*"},
  {"keys": [], "repeat": "DOWN", "limit": 200, "line1": "Logs (2)"},
  {"keys": ["DOWN"], "line1": "Log Records (1)"},
  {"keys": ["DOWN"], "line1": "SNTP (time-sync)"},
  {"keys": ["DOWN"], "line1": "Users (0)"},
  {"keys": ["DOWN"], "line1": "Advanced Settings"},
  {"keys": ["DOWN"], "line1": "Read setup from file"},
  {"keys": ["DOWN"], "line1": "Write setup to file"},
  {"keys": ["DOWN"], "line1": "Clear setup"},
  {"keys": ["DOWN"], "line1": "Save formatted setup"},
  {"keys": ["DOWN"], "line1": "End Station Setup"},
  {"keys": ["DOWN"], "line1": "Measurements (5)"},
  {"keys": ["UP"], "line1": "End Station Setup"},
  {"keys": ["CANCEL"], "line1": "Station Setup", "timeout": 30},
  {"keys": ["DOWN", "DOWN"], "line1": "Diagnostics"},
  {"keys": ["SET"], "line1": "Communications*"},
  {"keys": ["DOWN"], "line1": "Inputs (5)"},
  {"keys": ["DOWN"], "line1": "Outputs (12)"},
  {"keys": ["DOWN"], "line1": "I/O Modules (3)"},
  {"keys": ["DOWN"], "line1": "SDI Tools"},
  {"keys": ["DOWN"], "line1": "System Status"},
  {"keys": ["DOWN"], "line1": "Selftest"},
  {"keys": ["DOWN"], "line1": "Basic Status: RUN"},
  {"keys": ["DOWN"], "line1": "Clear Cal Data"},
  {"keys": ["DOWN"], "line1": "Debug to System Log", "line2": "No"},
  {"keys": ["DOWN"], "line1": "Upgrade Firmware"},
  {"keys": ["DOWN"], "line1": "Exit application"},
  {"keys": ["DOWN"], "line1": "End Diagnostics"},
  {"keys": ["CANCEL"], "line1": "Diagnostics", "timeout": 30}
])json"));
}

// The keypad of the simulated display module, pressed from outside the station: the walk to
// "Recording is ON" stops recording, and the module's 2x20 screen shows what the terminal shows.
TEST(FrontPanelStation, TheDisplayModulesKeypadStopsRecordingAndItsScreenIsTheTerminals) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    BootedStation station(offset);
    ASSERT_TRUE(station.Up()) << "the station did not start\n" << ReadFile(BootedStation::LauncherOutput());

    EXPECT_TRUE(WakeKeypad());
    // Woken by a digit, the panel is blank until the next key (the main menu draws on its first
    // event), which shows the station's line.
    if (ReadModule().line1.empty()) {
        ASSERT_TRUE(Keypad({"DOWN"}, "Station Zavo"));
    }
    ASSERT_TRUE(Keypad({}, "Station Zavo"));
    ASSERT_TRUE(Keypad({"DOWN"}, "Recording is ON"));
    EXPECT_EQ("5 Meas Active", ReadModule().line2);
    ASSERT_TRUE(Keypad({"SET"}, "Stop recording?"));
    ASSERT_TRUE(Keypad({"SET"}, "Recording is OFF"));
    EXPECT_EQ("Press SET to start", ReadModule().line2);
    // A terminal session takes the panel from its first line; walked to the same entry it shows
    // the module's lines (with ENTER for the terminal's SET key), and the module follows it.
    // The first screen gets the same time as the main menu's walk above (under the sanitizers,
    // beside other whole stations, 30 s went by once without it).
    std::string walked = Walk(station.Terminal(), "keypad", R"json([
  {"keys": [], "line1": "Station Zavo", "timeout": 60},
  {"keys": ["DOWN"], "line1": "Recording is OFF", "line2": "Press ENTER to start"}
])json");
    // An error the station reported meanwhile (on a loaded machine the SDI-12 sensor may answer
    // late) puts "Errors present" first on the main menu.
    const bool errorsFirst = walked.find("the display shows 'Errors present'") != std::string::npos;
    if (errorsFirst) {
        walked = Walk(station.Terminal(), "keypad-errors", R"json([
  {"keys": [], "line1": "Errors present", "timeout": 60},
  {"keys": ["DOWN"], "line1": "Station Zavo"},
  {"keys": ["DOWN"], "line1": "Recording is OFF", "line2": "Press ENTER to start"}
])json");
    }
    EXPECT_EQ("", walked);
    ASSERT_TRUE(Keypad({}, "Recording is OFF"));
    EXPECT_EQ("Press SET to start", ReadModule().line2);
    // Refused keys press nothing, and say why.
    std::string output;
    EXPECT_EQ(2, Display({"keys", "ENTER"}, output));
    EXPECT_NE(std::string::npos, output.find("\"ENTER\" is no key of the keypad")) << output;
    EXPECT_EQ("Recording is OFF", ReadModule().line1);
    // The module's own key takes the panel back, from its first line.
    if (errorsFirst) {
        ASSERT_TRUE(Keypad({"DOWN"}, "Errors present"));
    }
    ASSERT_TRUE(Keypad({"DOWN"}, "Station Zavo"));
    ASSERT_TRUE(Keypad({"DOWN"}, "Recording is OFF"));
    // Started again at once (stopping asks first).
    ASSERT_TRUE(Keypad({"SET"}, "Recording is ON"));
}

// Remote's telnet server: Debian's telnet logs in to the command shell, whose UI command connects
// the session to the terminal server; the main menu is drawn whole on the pyte screen.
TEST(FrontPanelStation, TelnetsUICommandDrawsTheMainMenu) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    ASSERT_TRUE(Users.Add(L"boss", L"Secret", 1, 5, 0) || Users.CheckPassword(L"boss", L"Secret"));
    ASSERT_TRUE(Users.Commit());
    BootedStation station(offset);
    ASSERT_TRUE(station.Up()) << "the station did not start\n" << ReadFile(BootedStation::LauncherOutput());
    const std::string file = StationRoot() + "/.station/test-telnet.json", output = StationRoot() + "/.station/test-telnet.out";
    std::ofstream(file) << R"json([
  {"keys": [], "line1": "Please login:", "line2": "boss", "timeout": 60},
  {"keys": ["SET"], "line1": "Enter password"},
  {"keys": ["text:Secret", "SET"], "screen": "*Brenik Zavo: Main Menu*", "timeout": 30},
  {"keys": [], "screen": "x Station Zavo * x"},
  {"keys": [], "screen": "x Recording is ON * 5 Meas Active x"},
  {"keys": [], "screen": "x M1.O1: Stage *>* V ? x"},
  {"keys": [], "screen": "x Logged Data *>* x"},
  {"keys": [], "screen": "x Station Setup *>* x"},
  {"keys": [], "screen": "x Diagnostics *>* x"},
  {"keys": [], "screen": "x End Main * x"}
])json";
    const std::string script = (testsupport::SourceDir() / "tests" / "system" / "telnetui.py").string();
    EXPECT_EQ(0, RunProgram({Python(), "-u", script, "--port", std::to_string(23 + offset), "--steps", file, "--user",
                             "boss", "--password", "Secret"},
                            output))
        << ReadFile(output);
}

namespace {

// The terminal walk's login as the Setup user "boss".
constexpr const char* kLogin = R"json(
  {"keys": [], "line1": "Please login:", "line2": "boss", "timeout": 60},
  {"keys": ["SET"], "line1": "Enter password"},
  {"keys": ["text:Secret", "SET"], "line1": "Station *", "timeout": 30},)json";

// Each entry of a log, read with a cursor of the log engine while the station runs.
template <class Each>
void WalkLog(const wchar_t* path, Each&& each) {
    LOG log;
    if (!log.Open(path)) return;
    {
        LOGCURSOR cursor(log);
        for (bool more = cursor.GotoTop(); more; more = cursor.MoveNext()) each(cursor);
    }
    log.Close();
}

// The notes of a log (the system log holds the report's lines).
std::vector<std::wstring> LogNotes(const wchar_t* path) {
    std::vector<std::wstring> notes;
    WalkLog(path, [&](LOGCURSOR& cursor) {
        LONGLONG time = 0;
        wchar_t text[LOG_TEXT_CHARS] = {};
        if (cursor.IsNote() && cursor.ReadNoteSec(time, text)) notes.push_back(text);
    });
    return notes;
}

bool HasNote(const wchar_t* path, const std::wstring& text) {
    for (const std::wstring& n : LogNotes(path))
        if (n.find(text) != std::wstring::npos) return true;
    return false;
}

// The time of the newest good reading of a name in a log, as CsvTimes gives it ("" when none).
std::string NewestReading(const wchar_t* path, const std::wstring& name) {
    LONGLONG newest = -1;
    WalkLog(path, [&](LOGCURSOR& cursor) {
        if (cursor.IsNote() || cursor.IsRecord()) return;
        LONGLONG time = 0;
        wchar_t logged[LOG_NAME_CHARS] = {}, units[LOG_NAME_CHARS] = {}, value[LOG_TEXT_CHARS] = {};
        BYTE quality = 0xFF;
        if (cursor.ReadSensorSec(time, logged, units, quality, value) && quality == 0 && name == logged && time > newest)
            newest = time;
    });
    if (newest < 0) return std::string();
    const TTime t(newest);
    char text[32];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", t.GetYear(), t.GetMonth(), t.GetDay(),
                  t.GetHour(), t.GetMinute(), t.GetSecond());
    return text;
}

// The CSV files below a folder.
std::vector<fs::path> CsvFiles(const std::string& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().extension() == ".csv") files.push_back(it->path());
    return files;
}

// The good values of the output's lines of a downloaded CSV ("<date>,<time>,Stage,<value>,<units>,G":
// the name's field is followed by the value's, the quality is last).
std::vector<double> CsvValues(const std::string& csv, const std::string& name) {
    std::vector<double> values;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, ',');) fields.push_back(field);
        if (fields.empty() || fields.back() != "G") continue;
        for (size_t i = 0; i + 1 < fields.size(); ++i)
            if (fields[i] == name) {
                values.push_back(std::atof(fields[i + 1].c_str()));
                break;
            }
    }
    return values;
}

// The times of a downloaded CSV's entries ("MM/DD/YYYY,hh:mm:ss,..."), as "YYYY/MM/DD hh:mm:ss".
std::vector<std::string> CsvTimes(const std::string& csv) {
    std::vector<std::string> times;
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
        if (std::sscanf(line.c_str(), "%2d/%2d/%4d,%2d:%2d:%2d", &month, &day, &year, &hour, &minute, &second) != 6)
            continue;
        char text[32];
        std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
        times.push_back(text);
    }
    return times;
}

// The card just put in while the panel is dark in the main loop: the auto download's countdown,
// then "Download complete" with one CSV file more on the card (file), which CANCEL takes off the
// panel, dark again.
::testing::AssertionResult CardDownloads(fs::path& file, const std::vector<fs::path>& earlier) {
    ModuleScreen s;
    if (!testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStepSeconds), [&] {
            s = ReadModule();
            return s.line1.rfind("Auto download", 0) == 0;
        }))
        return ::testing::AssertionFailure() << "no countdown: the module shows \"" << s.line1 << "\" / \""
                                             << s.line2 << "\" (" << s.state << ")";
    std::vector<fs::path> files;
    if (!testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStepSeconds), [&] {
            files = CsvFiles(StationRoot() + "/SD Card");
            s = ReadModule();
            return files.size() > earlier.size() && s.line1.rfind("Download complete", 0) == 0;
        }))
        return ::testing::AssertionFailure() << files.size() << " files on the card; the module shows \"" << s.line1
                                             << "\" / \"" << s.line2 << "\"";
    for (const fs::path& f : files)
        if (std::find(earlier.begin(), earlier.end(), f) == earlier.end()) file = f;
    if (files.size() != earlier.size() + 1) return ::testing::AssertionFailure() << files.size() << " files on the card";
    if (::testing::AssertionResult r = Keypad({"CANCEL"}, ""); !r) return r;
    if (!testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStepSeconds),
                                [] { return ReadModule().state == "OFF"; }))
        return ::testing::AssertionFailure() << "the panel stays on after the download";
    return ::testing::AssertionSuccess();
}

// The station's recent status lines, newest first, as the station command "info" gives them:
// "  MM/DD hh:mm text" each.
std::vector<std::string> RecentStatus(int offset) {
    const std::string file = StationRoot() + "/.station/test-info";
    testsupport::ClientProcess c(BXP_PORT + offset);
    const std::string error = c.Run("texts = c.special(COMMANDS.index('info'), '', 'test')\n"
                                    "open('" + file + "', 'w', encoding='latin-1').write(''.join(texts))\n");
    std::vector<std::string> lines;
    if (!error.empty()) return lines;
    std::istringstream in(ReadFile(file));
    std::string line;
    while (std::getline(in, line) && line.find("Recent Status:") == std::string::npos) {
    }
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        lines.push_back(line);
    }
    return lines;
}

// The lines of the ring now that came after those it held before: the ring moved down by their
// number.
std::vector<std::string> NewLines(const std::vector<std::string>& before, const std::vector<std::string>& now) {
    size_t n = 0;
    while (now.size() - n > before.size() || !std::equal(now.begin() + n, now.end(), before.begin())) ++n;
    return std::vector<std::string>(now.begin(), now.begin() + n);
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void SetChannel2(const std::string& value) {
    const std::string ini = StationRoot() + "/.station/board.ini";
    std::string text = ReadFile(ini);
    const size_t at = text.find("[Analog 1]\n");
    ASSERT_NE(std::string::npos, at);
    const size_t old = text.find("\nChannel2 = ");
    if (old != std::string::npos) text.erase(old, text.find('\n', old + 1) - old);
    text.insert(at + 11, "Channel2 = " + value + "\n");
    // Replaced whole, so that the board never reads half a file.
    std::ofstream(ini + ".new") << text;
    fs::rename(ini + ".new", ini);
}

// Holding registers 1 and 2 (PDU addresses 0 and 1) of the station's Modbus TCP server as the
// float they hold (the high word in the first: the tag's most significant word in the low
// register), read by pymodbus; NaN when there is no answer.
double ModbusFloat(int port) {
    const std::string script = StationRoot() + "/.station/test-modbus.py", out = StationRoot() + "/.station/test-modbus.out";
    std::ofstream(script) << "import struct, sys\n"
                             "from pymodbus.client import ModbusTcpClient\n"
                             "c = ModbusTcpClient('127.0.0.1', port=int(sys.argv[1]), timeout=20)\n"
                             "assert c.connect()\n"
                             "r = c.read_holding_registers(0, 2, slave=1)\n"
                             "print(struct.unpack('>f', struct.pack('>HH', *r.registers))[0])\n"
                             "c.close()\n";
    if (RunProgram({Python(), script, std::to_string(port)}, out) != 0) return std::nan("");
    return std::atof(ReadFile(out).c_str());
}

}  // namespace

// From an empty setup over the terminal, as a Setup user: a voltage measurement on analog module 1,
// channel 2, every 5 seconds, logged to data.log; recording started from the recording entry; the
// live value, the logged data, the log taken off by YMODEM and by the card's auto download; the
// value read over Modbus. Then a board reset: everything as it was left, and recording resumes.
TEST(FrontPanelStation, AMeasurementSetUpFromAnEmptySetupIsServedAndOutlivesAReset) {
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    // No measurement; the Modbus TCP server on (502 plus the offset).
    std::ofstream(StationRoot() + "/Flash Disk/Zavo.ett", std::ios::binary | std::ios::trunc)
        << "<SetupFile>\r\n\t<Setup\r\n\t\tVersion = \"6.31.3\"\r\n\t/>\r\n\t<ModbusMgr>\r\n\t\t<TcpServer\r\n"
           "\t\t\tEnable = \"1#9\"\r\n\t\t\tPort = \"502#9\"\r\n\t\t\tEnableLAN = \"1#9\"\r\n\t\t/>\r\n\t</ModbusMgr>\r\n"
           "</SetupFile>\r\n";
    SetChannel2("2.5");
    // The logs of an earlier station on this root (tests run one after another on one root) go, and
    // the demonstration program (its notes every ten seconds would come between the readings that
    // the log viewer is to show).
    for (const char* file : {"data.log", "system.log", "Demo.bas"}) fs::remove(StationRoot() + "/Flash Disk/" + file);
    fs::remove_all(StationRoot() + "/SD Card");  // the card comes later
    ASSERT_TRUE(Users.Add(L"boss", L"Secret", 1, 5, 0) || Users.CheckPassword(L"boss", L"Secret"));
    ASSERT_TRUE(Users.Commit());
    auto station = std::make_unique<BootedStation>(offset);
    ASSERT_TRUE(station->Up()) << "the station did not start\n" << ReadFile(BootedStation::LauncherOutput());
    const int terminal = station->Terminal();

    // The debug lines into the system log (Diagnostics), the measurement added, recording started.
    ASSERT_EQ("", Walk(terminal, "setup", std::string("[") + kLogin + R"json(
  {"keys": [], "repeat": "DOWN", "limit": 200, "line1": "Diagnostics"},
  {"keys": ["SET"], "line1": "Communications*"},
  {"keys": [], "repeat": "DOWN", "limit": 200, "line1": "Debug to System Log", "line2": "No"},
  {"keys": ["SET"], "line1": "Debug to System Log", "line2": "Yes"},
  {"keys": ["CANCEL"], "line1": "Diagnostics", "timeout": 30},
  {"keys": [], "repeat": "UP", "limit": 200, "line1": "Station Setup"},
  {"keys": ["SET"], "line1": "Measurements (0)"},
  {"keys": ["SET"], "line1": "Add Measurement"},
  {"keys": ["SET"], "line1": "MeasType", "line2": "Instantaneous"},
  {"keys": ["SET"], "line1": "MeasName"},
  {"keys": ["SET"], "line1": "Interval"},
  {"keys": ["RIGHT"], "line1": "Edit Interval*"},
  {"keys": ["LEFT", "LEFT", "LEFT", "LEFT", "LEFT", "LEFT"], "line1": "Reset to 0?"},
  {"keys": ["SET"], "line1": "Edit Interval*", "line2": "00:00:00"},
  {"keys": ["text:000005"], "line2": "00:00:05"},
  {"keys": ["SET"], "line1": "Time"},
  {"keys": ["SET"], "line1": "InputType*", "line2": "Voltage"},
  {"keys": ["SET"], "line1": "Channel", "line2": "+0000000001"},
  {"keys": ["text:2"], "line2": "+0000000002"},
  {"keys": ["SET"], "line1": "Processing Type:"},
  {"keys": [], "repeat": "SET", "limit": 40, "line1": "M1: *", "timeout": 30},
  {"keys": ["CANCEL"], "line1": "Measurements (1)"},
  {"keys": ["CANCEL"], "line1": "Station Setup", "timeout": 30},
  {"keys": [], "repeat": "UP", "limit": 200, "line1": "Recording is OFF"},
  {"keys": ["SET"], "line1": "Recording is ON", "line2": "1 Meas Active", "timeout": 30},
  {"keys": [], "repeat": "DOWN", "limit": 200, "line1": "M1.O1: Stage", "line2": "2.50 G", "timeout": 30}
])json"));

    // The live value follows the channel; the log viewer shows its entries; the whole log to rz.
    SetChannel2("3.75");
    const std::string rz = StationRoot() + "/.station/test-rz";
    fs::create_directories(rz);
    ASSERT_EQ("", Walk(terminal, "download", std::string("[") + kLogin + R"json(
  {"keys": [], "repeat": "DOWN", "limit": 200, "line1": "M1.O1: Stage", "line2": "3.75 G", "timeout": 30},
  {"keys": ["DOWN"], "line1": "Logged Data"},
  {"keys": ["SET"], "line1": "Select Log", "line2": "\\Flash Disk\\data.log"},
  {"keys": ["SET"], "line1": "Stage *.* G", "timeout": 30},
  {"keys": ["CANCEL"], "line1": "Logged Data"},
  {"keys": [], "repeat": "DOWN", "limit": 200, "line1": "Terminal Operations"},
  {"keys": ["SET"], "line1": "Download log"},
  {"keys": ["SET"], "line1": "Select Log"},
  {"keys": ["SET"], "line1": "Select download type"},
  {"keys": ["UP", "UP", "UP"], "line2": "Whole log"},
  {"keys": ["SET"], "screen": "Ready to send YModem file(s) (press ESC to abort)", "timeout": 30},
  {"keys": ["rz:)json" + rz + R"json("], "line2": "Download complete", "timeout": 60}
])json"));
    std::vector<fs::path> files = CsvFiles(rz);
    ASSERT_EQ(1u, files.size());
    const std::string csv = ReadFile(files[0].string());
    const std::vector<double> logged = CsvValues(csv, "Stage");
    ASSERT_FALSE(logged.empty()) << csv;
    for (double v : logged) EXPECT_TRUE(std::abs(v - 2.5) < 0.006 || std::abs(v - 3.75) < 0.006) << v << "\n" << csv;
    EXPECT_NEAR(2.5, logged.front(), 0.006) << csv;

    // Over Modbus: the output's tag at holding registers 1 and 2.
    double modbus = std::nan("");
    EXPECT_TRUE(testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStepSeconds), [&] {
        modbus = ModbusFloat(502 + offset);
        return std::abs(modbus - 3.75) < 0.006;
    })) << modbus;

    // The display dark in the main loop, the card comes: the auto download counts down at once
    // and leaves the log since the last download on the card. Taken out and put in again, the
    // card gets the same again, in a second file.
    const std::string card = StationRoot() + "/SD Card", away = StationRoot() + "/.station/test-card-away";
    ASSERT_TRUE(testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStepSeconds),
                                       [] { return ReadModule().state == "OFF"; }));
    fs::create_directories(card);
    fs::path first;
    ASSERT_TRUE(CardDownloads(first, {})) << "the card's first insertion";
    const std::vector<double> onCard = CsvValues(ReadFile(first.string()), "Stage");
    EXPECT_FALSE(onCard.empty());
    std::vector<std::string> cardTimes = CsvTimes(ReadFile(first.string()));
    ASSERT_FALSE(cardTimes.empty());
    // Out of the slot until the station has seen it go, as a hand takes it; then in again.
    const std::vector<std::string> before = RecentStatus(offset);
    ASSERT_FALSE(before.empty()) << "no recent status from the station";
    fs::rename(card, away);
    ASSERT_TRUE(testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStepSeconds), [&] {
        for (const std::string& line : NewLines(before, RecentStatus(offset)))
            if (EndsWith(line, " Detected device change event.")) return true;
        return false;
    })) << "the card's removal was not seen";
    fs::rename(away, card);
    fs::path second;
    ASSERT_TRUE(CardDownloads(second, {first})) << "the card's second insertion";
    EXPECT_EQ(first.stem().string() + "_01", second.stem().string());
    // Only what came since the first: the second may hold nothing more than the header.
    const std::vector<std::string> secondTimes = CsvTimes(ReadFile(second.string()));
    if (!secondTimes.empty()) {
        EXPECT_GT(secondTimes.front(), cardTimes.back()) << "the first download's entries again";
        cardTimes.insert(cardTimes.end(), secondTimes.begin(), secondTimes.end());
    }

    // A board reset through the launcher (Remote's station protocol asks it).
    {
        testsupport::ClientProcess c(52733 + offset);
        EXPECT_EQ("", c.Run("assert c.request([(Reset, b'')]) == [(Ack, bytes([Reset]))]\n"));
    }
    // The main program shuts down in order before the board resets: a generous bound.
    // (The launcher counts the boots of the root: this station's second is the second line.)
    EXPECT_TRUE(testsupport::PollUntil(Clock::now() + std::chrono::seconds(2 * kStartSeconds), [] {
        const std::string said = ReadFile(BootedStation::LauncherOutput());
        const size_t first = said.find(" of the station at ");
        return first != std::string::npos && said.find(" of the station at ", first + 1) != std::string::npos;
    })) << ReadFile(BootedStation::LauncherOutput());
    ASSERT_TRUE(station->Up());
    // The debug line of the setup menu's exit is in the system log (the logs reach the disk once a
    // minute, and at the latest when the main program shuts down for the reset).
    EXPECT_TRUE(HasNote(L"\\Flash Disk\\system.log", L"Signaling save on setup menu exit"))
        << "no \"Signaling save on setup menu exit\" in the system log";
    // The setup as it was saved: the measurement and its output's Modbus tag.
    const std::string setup = ReadFile(StationRoot() + "/Flash Disk/Zavo.ett");
    for (const char* text : {"MeasName = \"", "Interval = \"00:00:05", "InputType = \"Voltage", "Channel = \"2",
                             "<Modbus", "BaseRegister = \"1"})
        EXPECT_NE(std::string::npos, setup.find(text)) << text << "\n" << setup;
    // The user logs in again, recording runs, and "Since last download" of data.log (the system
    // log may come first in the list after the reset) starts after the card's, once a reading
    // has come since: the reset can follow the card within one interval, and the first reading
    // after it can be late. The log reaches the disk a minute after the start at the latest, and
    // what it holds there the station holds.
    EXPECT_TRUE(testsupport::PollUntil(Clock::now() + std::chrono::seconds(2 * kStepSeconds), [&] {
        return NewestReading(L"\\Flash Disk\\data.log", L"Stage") > cardTimes.back();
    })) << "no reading since the card's download (" << cardTimes.back() << ")";
    const std::string again = StationRoot() + "/.station/test-rz-again";
    fs::create_directories(again);
    EXPECT_EQ("", Walk(terminal, "after-reset", std::string("[") + kLogin + R"json(
  {"keys": ["DOWN"], "line1": "Recording is ON", "line2": "1 Meas Active", "timeout": 30},
  {"keys": [], "repeat": "DOWN", "limit": 200, "line1": "Terminal Operations"},
  {"keys": ["SET"], "line1": "Download log"},
  {"keys": ["SET"], "line1": "Select Log"},
  {"keys": [], "repeat": "DOWN", "limit": 3, "line1": "Select Log", "line2": "\\Flash Disk\\data.log"},
  {"keys": ["SET"], "line1": "Select download type", "line2": "Since last download"},
  {"keys": ["SET"], "screen": "Ready to send YModem file(s) (press ESC to abort)", "timeout": 30},
  {"keys": ["rz:)json" + again + R"json("], "line2": "Download complete", "timeout": 60}
])json"));
    files = CsvFiles(again);
    ASSERT_EQ(1u, files.size());
    const std::string since = ReadFile(files[0].string());
    const std::vector<std::string> sinceTimes = CsvTimes(since);
    ASSERT_FALSE(sinceTimes.empty()) << since;
    EXPECT_GT(sinceTimes.front(), cardTimes.back()) << "the card's entries downloaded again\n" << since;
    EXPECT_TRUE(testsupport::PollUntil(Clock::now() + std::chrono::seconds(kStepSeconds),
                                       [&] { return std::abs(ModbusFloat(502 + offset) - 3.75) < 0.006; }));
}

// A forced self-test run from the keypad (Diagnostics, Selftest, "Run Selftest", SET on "Stop
// recording?") and the station powered off in the middle of it: in the key test, in the Ethernet
// step's wait, on the results list. The run stops where it is, the main program runs its
// shut-down and ends with 0 well within a minute, and the results file gains no iteration.
struct SelfTestMoment {
    const char* name;
    bool keysAnswered;  // the key test answered first
    const char* line1;  // the module's first row at the power-off
};

void PrintTo(const SelfTestMoment& moment, std::ostream* out) { *out << moment.name; }

class FrontPanelSelfTestPowerOff : public ::testing::TestWithParam<SelfTestMoment> {};

TEST_P(FrontPanelSelfTestPowerOff, EndsTheMainProgramInOrderWithoutANewIteration) {
    const SelfTestMoment& moment = GetParam();
    const int offset = MakeStation();
    ASSERT_GT(offset, 0);
    // Every switch on but the power consumption test's, whose wait runs to 75 s after the boot
    // and then 30 s with the display off.
    const std::string setupFile = StationRoot() + "/Flash Disk/Zavo.ett";
    std::string setup = ReadFile(setupFile);
    const size_t end = setup.rfind("</SetupFile>");
    ASSERT_NE(std::string::npos, end);
    setup.insert(end, "\t<SelfTest\r\n\t\tPowerConsumption = \"0\"\r\n\t/>\r\n");
    std::ofstream(setupFile, std::ios::binary | std::ios::trunc) << setup;

    BootedStation station(offset);
    ASSERT_TRUE(station.Up()) << "the station did not start\n" << ReadFile(BootedStation::LauncherOutput());
    ASSERT_TRUE(WakeKeypad());
    ASSERT_TRUE(KeypadTo("UP", "Diagnostics"));
    ASSERT_TRUE(Keypad({"SET"}, "Communications"));
    ASSERT_TRUE(KeypadTo("DOWN", "Selftest"));
    ASSERT_TRUE(Keypad({"SET"}, "External Loopbacks"));
    ASSERT_TRUE(KeypadTo("DOWN", "Run Selftest"));
    ASSERT_TRUE(Keypad({"SET"}, "Stop recording?"));
    // The steps before the keys', and after them the Ethernet step's 20 s: the walk's time.
    ASSERT_TRUE(Keypad({"SET"}, "Press left button.", kWalkSeconds));
    if (moment.keysAnswered) {
        ASSERT_TRUE(Keypad({"LEFT"}, "Press up button."));
        ASSERT_TRUE(Keypad({"UP"}, "Press right button."));
        ASSERT_TRUE(Keypad({"RIGHT"}, "Press down button."));
        ASSERT_TRUE(Keypad({"DOWN"}, "Press set button."));
        ASSERT_TRUE(Keypad({"SET"}, "Press cancel button."));
        ASSERT_TRUE(Keypad({"CANCEL"}, moment.line1, kWalkSeconds));
    }
    const std::string results = StationRoot() + "/Flash Disk/test_results.txt";
    ASSERT_NE(std::string::npos, ReadFile(results).find("ITR #1, ")) << ReadFile(results);

    EXPECT_EQ(0, station.PowerOff(60)) << "the power-off did not end within 60 s\n"
                                       << ReadFile(BootedStation::LauncherOutput());
    const std::string said = ReadFile(BootedStation::LauncherOutput());
    const size_t at = said.find("Zavo.exe (pid ", said.find("power off"));
    ASSERT_NE(std::string::npos, at) << said;
    EXPECT_EQ(said.find(") ended with status 0", at), said.find(')', at)) << said;
    EXPECT_EQ(std::string::npos, said.find("killed")) << said;
    EXPECT_TRUE(HasNote(L"\\Flash Disk\\system.log", L"Zavo terminating.")) << "the shut-down did not run";
    EXPECT_EQ(std::string::npos, ReadFile(results).find("ITR #2")) << ReadFile(results);
}

INSTANTIATE_TEST_SUITE_P(Moments, FrontPanelSelfTestPowerOff,
                         ::testing::Values(SelfTestMoment{"KeyTest", false, "Press left button."},
                                           SelfTestMoment{"EthernetWait", true, "Verifying ethernet"},
                                           SelfTestMoment{"ResultsList", true, "Stat"}),
                         [](const ::testing::TestParamInfo<SelfTestMoment>& info) { return info.param.name; });
