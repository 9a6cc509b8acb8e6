// The station protocol on the serial ports in the whole station: the demonstration station
// booted by the launcher, the main program's port handlers reaching their ports through the real
// Remote, and a PC on the BXP line COM2 (a pseudo-terminal). Real time throughout: every wait
// polls the station with a deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/services/report.h"
#include "logs/logfile/log.h"
#include "logs/logfile/logcursor.h"
#include "platform/board/board.h"
#include "platform/files/root.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
using testsupport::PollUntil;

constexpr int kBootSeconds = 120;
constexpr int kPowerOffSeconds = 60;

std::string Said(const std::string& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

// The notes of system.log, read with a cursor of the log engine.
std::vector<std::wstring> SystemNotes() {
    std::vector<std::wstring> notes;
    LOG log;
    if (!log.Open(L"\\Flash Disk\\system.log")) return notes;
    {
        LOGCURSOR cursor(log);
        for (bool more = cursor.GotoTop(); more; more = cursor.MoveNext()) {
            if (!cursor.IsNote()) continue;
            LONGLONG time = 0;
            wchar_t text[LOG_TEXT_CHARS] = {};
            if (cursor.ReadNoteSec(time, text)) notes.push_back(text);
        }
    }
    log.Close();
    return notes;
}

bool Noted(const std::vector<std::wstring>& notes, const wchar_t* part) {
    for (const std::wstring& n : notes)
        if (n.find(part) != std::wstring::npos) return true;
    return false;
}

std::string All(const std::vector<std::wstring>& notes) {
    std::string text;
    for (const std::wstring& n : notes) text += CString(n.c_str()).ToAnsi() + "\n";
    return text;
}

// Runs Python statements with the test suite's client imported and a SerialClient `s` on the
// BXP line COM2; their output, or "failed" with what went wrong.
std::string OnTheBXPLine(const std::string& code) {
    const std::string script = StationRoot() + "/.station/test-halvet.py";
    std::ofstream(script) << "import sys\nsys.path.insert(0, '" << (testsupport::SourceDir() / "testsupport").string()
                          << "')\nfrom bxpclient import *\ns = SerialClient(sys.argv[1])\n"
                          << code << "s.close()\n";
    const std::string out = StationRoot() + "/.station/test-halvet-out";
    const std::string command = "python3 " + script + " " + StationRoot() + "/.station/pty/COM2 > " + out + " 2>&1";
    const int rc = std::system(command.c_str());
    return (rc == 0 ? "" : "failed ") + Said(out);
}

}  // namespace

// The protocol runs on COM1 (always Direct) and on COM2, which the setup names a BXP line as
// Remote's command line does; it tells Remote both ports (a port it left out Remote would drop),
// its handlers open them through Remote's pipes, and the PC on COM2 is still answered by Remote's
// session.
TEST(HalvetStation, PortHandlersRunThroughRemoteAndTheBXPLineStaysServed) {
    std::string error;
    ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
    const int offset = testsupport::ChoosePortOffset(BXP_PORT);
    ASSERT_GT(offset, 0) << "no free port offset";
    ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);

    testsupport::StationLeftovers leftovers;
    testsupport::StationProgram simulator(testsupport::BuiltProgram(testsupport::kDeviceSimProgram),
                                          testsupport::DeviceSimArgs(StationRoot()));
    ASSERT_GT(simulator.Pid(), 0);
    const std::string launcherOutput = StationRoot() + "/.station/test-launcher";
    testsupport::StationProgram launcher(testsupport::BuiltProgram(testsupport::kLauncherProgram), {},
                                         kPowerOffSeconds, launcherOutput);
    ASSERT_GT(launcher.Pid(), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(kBootSeconds);
    ASSERT_TRUE(PollUntil(deadline, [&] { return testsupport::CanConnect(BXP_PORT + offset); }))
        << "the local BXP server did not open\n" << Said(launcherOutput);

    // The handlers opened Remote's ports through their pipes (system.log has the lines once the
    // log manager has written them out).
    std::vector<std::wstring> notes;
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(120), [&] {
        notes = SystemNotes();
        return Noted(notes, L"Started COM1:.") && Noted(notes, L"Started COM2:.");
    })) << All(notes);
    EXPECT_TRUE(Noted(notes, L"Starting Direct Connect on COM1:")) << All(notes);
    EXPECT_TRUE(Noted(notes, L"Starting BXP Connect on COM2:")) << All(notes);
    EXPECT_FALSE(Noted(notes, L"Unable to inform Remote of port changes")) << All(notes);
    EXPECT_FALSE(Noted(notes, L"Unable to open and start")) << All(notes);

    // The PC on COM2 is answered by Remote's session after the protocol told Remote its ports.
    EXPECT_EQ("", OnTheBXPLine("a = s.request([(CurdataReq, b'')], timeout=30)\n"
                               "assert a is not None, 'no answer'\n"
                               "assert [op for op, _ in a[1]] == [Curdata], a\n"));

    // Remote keeps the line in its boot list too (it writes the list anew when a port changed).
    const std::string bootList = Said(StationRoot() + "/Flash Disk/Autoexec.bat");
    const size_t remoteLine = bootList.find("\\Windows\\Remote.exe ");
    ASSERT_NE(std::string::npos, remoteLine) << bootList;
    EXPECT_NE(std::string::npos, bootList.substr(remoteLine, bootList.find('\n', remoteLine) - remoteLine).find("BXP2:115200"))
        << bootList;

    ASSERT_EQ(0, ::kill(launcher.Pid(), SIGTERM));
    EXPECT_EQ(0, launcher.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    ::kill(simulator.Pid(), SIGTERM);
    EXPECT_EQ(0, simulator.Wait(Clock::now() + std::chrono::seconds(kPowerOffSeconds)));
    EXPECT_TRUE(board::StationProcesses().empty());
    notes = SystemNotes();
    EXPECT_TRUE(Noted(notes, L"Stopping COM1:.")) << All(notes);
    EXPECT_TRUE(Noted(notes, L"Stopping COM2:.")) << All(notes);
}
