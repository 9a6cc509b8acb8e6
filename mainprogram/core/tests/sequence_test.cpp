// The start-up and shut-down sequences with the libraries of the station, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <mutex>
#include <cwchar>
#include <string>
#include <vector>

#include "base/services/report.h"
#include "basic/host/basic.h"
#include "buses/i2c/iomodlist.h"
#include "buses/sdi/sdi.h"
#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/windowdisplay.h"
#include "alert/alertmgr.h"
#include "iridium/iridiummgr.h"
#include "web/internet.h"
#include "platform/board/lzo.h"
#include "satellite/corvanemgr.h"
#include "serialprotocol/halvet.h"
#include "mainprogram/core/apprunner.h"
#include "mainprogram/core/selftest.h"
#include "mainprogram/core/tests/selftestfile.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "modbus/mbtags.h"
#include "setupmenus/modbustag.h"
#include "platform/board/i2c/i2cdisplay.h"
#include "platform/files/root.h"
#include "testsupport/buildtree.h"
#include "platform/board/boardtest.h"
#include "platform/kernel/appwindow.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/kernel/window.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/sim/corvanetx.h"
#include "platform/sim/sdisensor.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "setup/tests/helpers.h"
#include "testsupport/ports.h"
#include "setupmenus/library.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

// The main window of these tests: keeps each new pair of display lines it is told of.
class TextWindow {
public:
    TextWindow() {
        // The window lives on its own thread with its own message loop; it becomes the
        // application's main window, so start-up and shut-down post their display messages to it.
        m_thread = testsupport::Spawn([this] {
            HWND w = CreateMessageWindow(nullptr, nullptr);
            m_window = w;
            SetApplicationMainWindow(w);
            SetEvent(m_made);
            MSG msg;
            while (GetMessage(&msg, w, 0, 0) > 0) {
                // The message carries no text, so the loop reads both display lines from dorsel
                // when the message arrives, joins them with '|', and keeps the result only if it
                // differs from the last one kept.
                if (msg.message == WM_DISPLAY_TEXT) {
                    CString l1, l2;
                    dorsel.GetDisplayText(l1, l2);
                    const std::wstring text = std::wstring(static_cast<LPCTSTR>(l1)) + L"|" + static_cast<LPCTSTR>(l2);
                    std::lock_guard<std::mutex> g(m_lock);
                    if (m_texts.empty() || m_texts.back() != text) m_texts.push_back(text);
                }
                if (msg.message == WM_CLOSE) ++m_closes;
                // Private message posted by the destructor to end the loop.
                if (msg.message == WM_USER + 77) break;
            }
            // Stops being the main window before it is destroyed.
            SetApplicationMainWindow(nullptr);
            DestroyWindow(w);
        });
        // Blocks until the thread has made the window, so nothing posted during start-up is sent
        // before a main window exists.
        WaitForSingleObject(m_made, INFINITE);
    }
    ~TextWindow() {
        PostMessage(m_window, WM_USER + 77, 0, 0);
        // Waits for the window thread to leave its loop before closing its handle.
        testsupport::RunUntil([this] { return testsupport::Ended(m_thread); });
        CloseHandle(m_thread);
        CloseHandle(m_made);
    }
    // Returns a copy under the lock, because the window thread appends while the test reads.
    std::vector<std::wstring> Texts() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_texts;
    }
    int Closes() const { return m_closes; }

private:
    // Manual-reset event, not set at first; the window thread sets it once the window exists.
    HANDLE m_made = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE m_thread = nullptr;
    HWND m_window = nullptr;
    std::mutex m_lock;
    std::vector<std::wstring> m_texts;
    // Incremented on the window thread and read by the test thread, so it is atomic.
    std::atomic<int> m_closes{0};
};

// Lower-line texts of the start-up steps, in the order the tests expect to see them.
const std::vector<std::wstring> kStartupTexts = {
    L"Loading logs...",  L"Initializing i2c...", L"Loading I/O modules...", L"Initializing SDI...",
    L"Starting LAN...",  L"Starting BXP...",  L"Starting Internet...", L"Starting Modbus...",  L"Starting Corvane...", L"Starting GPRS...",       L"Starting Iridium...",
    L"Starting ALERT...", L"Starting Engine...", L"Starting Basic...", L"Init self-test...", L"Init SNTP...", L"Loading setup...", L"Running self-test...", L"Starting tasks...",
};
// Lower-line texts of the shut-down steps, in order; the first test checks them right after the
// start-up steps.
const std::vector<std::wstring> kShutdownTexts = {
    L"Stopping ALERT...", L"Stopping Iridium...", L"Stopping GPRS...", L"Stopping Corvane...", L"Stopping setup...", L"Stopping tasks...", L"Stopping Basic...", L"Stopping Internet...", L"Stopping BXP...", L"Unloading I/O modules...",
    L"Stopping MODBUS...", L"Stopping LAN...", L"Stopping i2c...", L"Flushing logs!", L"Stopping users...", L"Stopping display...",
};

// Every step text the window saw (the lower line) is a step's text, in the steps' order, and it
// saw the first and the last (a window that reads late sees a later text, never an earlier one).
void ExpectSteps(const std::vector<std::wstring>& seen, const std::vector<std::wstring>& steps) {
    std::vector<std::wstring> mine;
    for (const std::wstring& s : seen) {
        // Keeps the part after '|'; if a text had no '|', find gives npos, and npos + 1 wraps to
        // 0, so the whole text is kept.
        const std::wstring line2 = s.substr(s.find(L'|') + 1);
        if (std::find(steps.begin(), steps.end(), line2) == steps.end()) continue;
        // Consecutive repeats collapse into one entry, so a step seen twice in a row counts once.
        if (mine.empty() || mine.back() != line2) mine.push_back(line2);
    }
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(steps.front(), mine.front());
    EXPECT_EQ(steps.back(), mine.back());
    size_t at = 0;
    // Scans `steps` forward only: with steps A, B, C and seen A, C, B, A stops at 0, C at 2, and B
    // finds nothing after 2, so `at` reaches 3 and the check fails.
    for (const std::wstring& s : mine) {
        while (at < steps.size() && steps[at] != s) ++at;
        EXPECT_LT(at, steps.size()) << "out of order: " << std::string(s.begin(), s.end());
    }
}

// Copies the first registered watchdog with that name into `found`; it returns false if there is
// none.
bool Watchdog(const wchar_t* name, boardtest::WatchdogState& found) {
    for (const boardtest::WatchdogState& w : boardtest::Watchdogs())
        if (w.name == name) {
            found = w;
            return true;
        }
    return false;
}

class Sequence : public testing::Test {
protected:
    void SetUp() override {
        // Each test runs on the virtual clock; every board reset is recorded under the lock, and
        // the tests expect the list to stay empty.
        testsupport::ChoosePortOffset(52732);
        ASSERT_TRUE(VirtualClock::Select());
        boardtest::SetResetHook([this](const std::wstring& reason) {
            std::lock_guard<std::mutex> g(m_lock);
            m_resets.push_back(reason);
        });
    }
    void TearDown() override {
        // The SDI-12 port outlives the test; the simulated sensors do not.
        sim::Detach(&m_bus);
        testsupport::KeepTimeMovingAtExit();
    }

    // An SDI-12 sensor at address 0 on the port.
    void SensorOn(const wchar_t* port) {
        // Maps the port to the simulated SDI-12 line, puts one sensor answering at address '0' on
        // the bus, and attaches the bus to the port.
        ASSERT_TRUE(SetCommPortMapping(port, "sim:sdi"));
        sim::SdiSensor s;
        s.address = '0';
        m_bus.Add(s);
        ASSERT_TRUE(sim::AttachToPort(port, &m_bus));
    }
    SDIerror AskSensor() {
        // Sends "0!" from another thread with a 101-character reply buffer and returns the SDI
        // error code; SDI_NONE means the sensor answered.
        return testsupport::OnThread([] {
            wchar_t buffer[101];
            unsigned long n = 0;
            return SendCmd(L"0!", buffer, 101, &n);
        });
    }

    // Bus of simulated sensors shared by SensorOn and the tests; TearDown detaches it.
    sim::SdiBus m_bus;
    std::mutex m_lock;
    std::vector<std::wstring> m_resets;
};

}  // namespace

TEST_F(Sequence, StartupAndShutdownWithSwitchesAndNoMeasurement) {
    SensorOn(L"COM7:");
    TextWindow window;
    testsupport::ReportLines lines(REPORT_STATUS | REPORT_WARNING | REPORT_ERROR);
    TAppRunner runner;
    // /SDI moves the SDI port to COM7:, /DEBUG turns on debug mode and makes the serial debug
    // filter -1, and /I2C takes part in the module checks below.
    runner.SetCommandLine(L"/SDI 'COM7:' /DEBUG /I2C");
    const DWORD t0 = GetTickCount();
    testsupport::OnThread([&] {
        runner.StartUp();
        return 0;
    });
    // The modules' time to announce themselves passes on the platform's clock (virtual here),
    // and the board's three modules are in the list after it.
    EXPECT_GE(GetTickCount() - t0, 5000u);
    EXPECT_EQ(3, IOModList.GetSize());
    EXPECT_TRUE(lines.Contains(L"SDI Port changed to: COM7:")) << lines.All();
    EXPECT_TRUE(lines.Contains(L"Zavo init"));
    EXPECT_TRUE(lines.Contains(L"libEngine.so ver "));
    EXPECT_EQ(-1, Report.GetSerialDebugFilter());
    EXPECT_TRUE(Station.DebugMode);
    EXPECT_FALSE(Engine.IsRunning());
    // The sensor on COM7: answers, and the bus recorded the command, so the /SDI option reached
    // the SDI library.
    EXPECT_EQ(SDI_NONE, AskSensor());
    EXPECT_FALSE(m_bus.Commands().empty());
    EXPECT_GE(Station.GetModuleCount(), 12);
    // The serial-line protocol starts in the background from the setup; its port 1 (no remote
    // program here) is retried for 10 s, and the status page answers meanwhile, time standing.
    ASSERT_TRUE(lines.WaitFor(L"Starting Direct Connect on COM1:")) << lines.All();
    // The port's handler is made after that line and then starts.
    const auto made = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls for up to 30 s of real time (steady_clock, not the platform's clock) until port 1's
    // handler reports "Starting".
    while (Halvet.GetShortStatus(1) != CString(L"Starting") && std::chrono::steady_clock::now() < made)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(CString(L"Starting"), Halvet.GetShortStatus(1));
    EXPECT_FALSE(lines.Contains(L"Unable to open and start COM1:"));
    {
        std::atomic<bool> answered{false};
        CString status;
        // The status is read on another thread; if it were held up by the serial ports' start,
        // `answered` would stay false past the 30 s real-time limit.
        HANDLE reader = testsupport::Spawn([&] {
            status = Station.GetStatus();
            answered = true;
        });
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!answered && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(answered) << "the status page waited for the serial ports' start";
        testsupport::RunUntil([&] { return testsupport::Ended(reader); });
        CloseHandle(reader);
        EXPECT_FALSE(status.IsEmpty());
        // While port 1 is still starting, the status already lists COM1: with empty alarm and
        // self-test times.
        EXPECT_NE(status.Find(L"COM1: LastAlarm:--:--:-- LastST:--:--:--"), -1) << status.ToAnsi();
    }
    // Waits until port 1's retries give up and report that COM1: could not be opened.
    testsupport::RunUntil([&] { return lines.Contains(L"Unable to open and start COM1:"); }, 60000, 50);
    // Basic is in the module table and runs, with no programs as yet.
    EXPECT_TRUE(lines.Contains(L"libBasic.so ver ")) << lines.All();
    EXPECT_TRUE(lines.Contains(L"Starting Basic in Run Always mode"));
    bool halvetListed = false, alertListed = false, basicListed = false, iridiumListed = false, internetListed = false, corvaneListed = false, lzoListed = false, vessaListed = false;
    // Each library counts only if both its path and the version the library itself reports appear
    // in the same row of the module table.
    for (int i = 0; i < Station.GetModuleCount(); ++i) {
        if (Station.GetModulePath(i) == L"\\Windows\\libBasic.so" && Station.GetModuleVersion(i) == GetBasicVersion())
            basicListed = true;
        if (Station.GetModulePath(i) == GetIridiumPath() && Station.GetModuleVersion(i) == GetIridiumVersion())
            iridiumListed = true;
        if (Station.GetModulePath(i) == L"\\Windows\\libHalvet.so" && Station.GetModuleVersion(i) == GetHalvetVersion())
            halvetListed = true;
        if (Station.GetModulePath(i) == GetALERTPath() && Station.GetModuleVersion(i) == GetALERTVersion())
            alertListed = true;
        if (Station.GetModulePath(i) == L"\\Windows\\libInternet.so" && Station.GetModuleVersion(i) == GetInternetVersion())
            internetListed = true;
        if (Station.GetModulePath(i) == L"\\Windows\\libCorvane.so" && Station.GetModuleVersion(i) == GetCorvaneVersion())
            corvaneListed = true;
        // The LZO library is part of Platform.
        if (Station.GetModulePath(i) == L"\\Windows\\libPlatform.so" && Station.GetModuleVersion(i) == GetLZOVersion())
            lzoListed = true;
        if (Station.GetModulePath(i) == L"\\Windows\\libVessa.so" && Station.GetModuleVersion(i) == GetVessaVersion())
            vessaListed = true;
    }
    EXPECT_TRUE(basicListed);
    EXPECT_TRUE(iridiumListed);
    EXPECT_TRUE(alertListed);
    EXPECT_TRUE(internetListed);
    EXPECT_TRUE(corvaneListed);
    EXPECT_TRUE(lzoListed);
    EXPECT_TRUE(vessaListed) << "the setup menus library";
    EXPECT_TRUE(halvetListed) << "the serial-line protocol library";
    EXPECT_NE(Station.GetStatus().Find(L"Basic Status: [Stopped]\r\n"), -1);
    boardtest::WatchdogState startup;
    ASSERT_TRUE(Watchdog(L"Startup", startup));
    // The Startup watchdog has a period of 3,600,000 ms and is stopped once start-up is over.
    EXPECT_EQ(3600000u, startup.periodMs);
    EXPECT_FALSE(startup.started);

    testsupport::OnThread([&] {
        runner.ShutDown();
        return 0;
    });
    EXPECT_TRUE(Station.ShutdownStarted);
    EXPECT_TRUE(Halvet.IsStopped());
    EXPECT_FALSE(Halvet.IsAlarmThreadRunning());
    EXPECT_TRUE(lines.Contains(L"Stopping a Run Always mode Basic Program"));
    EXPECT_EQ(Engine.m_lpfnGetErrorString, nullptr) << "Basic cleared its hooks";
    boardtest::WatchdogState exiting;
    // Without RebootOnExit, the ExitInstance watchdog is either missing or not started.
    EXPECT_FALSE(Watchdog(L"ExitInstance", exiting) && exiting.started);
    // The window's texts are complete only after it has received WM_CLOSE, so the test waits for
    // that before reading them.
    testsupport::RunUntil([&] { return window.Closes() > 0; });
    const std::vector<std::wstring> texts = window.Texts();
    // Start-up and shut-down steps are checked as one ordered sequence.
    std::vector<std::wstring> steps = kStartupTexts;
    steps.insert(steps.end(), kShutdownTexts.begin(), kShutdownTexts.end());
    ExpectSteps(texts, steps);
    bool sawStartup = false, sawShutdown = false;
    for (const std::wstring& t : texts) {
        // rfind with position 0 tests for a prefix; these are the upper lines shown above the
        // start-up and shut-down steps.
        sawStartup |= t.rfind(L"System startup:|", 0) == 0;
        sawShutdown |= t.rfind(L"System shutdown:|", 0) == 0;
    }
    EXPECT_TRUE(sawStartup && sawShutdown);
    EXPECT_TRUE(m_resets.empty());
}

TEST_F(Sequence, DefaultsAndAShutdownToReboot) {
    SensorOn(L"COM5:");
    TextWindow window;
    testsupport::ReportLines lines(REPORT_STATUS | REPORT_WARNING | REPORT_ERROR);
    TAppRunner runner;
    testsupport::OnThread([&] {
        runner.StartUp();
        return 0;
    });
    // Without /SDI, no port change is reported, the debug filter is 0 and debug mode is off.
    EXPECT_FALSE(lines.Contains(L"SDI Port changed")) << lines.All();
    EXPECT_EQ(0, Report.GetSerialDebugFilter());
    EXPECT_FALSE(Station.DebugMode);
    // The sensor on COM5: answers even though no /SDI option was given.
    EXPECT_EQ(SDI_NONE, AskSensor());

    // With reboot on exit set, shut-down starts the ExitInstance watchdog with a 60,000 ms period.
    Station.RebootOnExit = true;
    testsupport::OnThread([&] {
        runner.ShutDown();
        return 0;
    });
    boardtest::WatchdogState exiting;
    ASSERT_TRUE(Watchdog(L"ExitInstance", exiting));
    EXPECT_EQ(60000u, exiting.periodMs);
    EXPECT_TRUE(exiting.started);
    EXPECT_TRUE(lines.Contains(L"Zavo terminating."));
}

TEST_F(Sequence, ATransmitterOnASimulatedLineStopsWithinTheBound) {
    SensorOn(L"COM5:");
    ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:sat"));
    sim::CorvaneTransmitter tx;
    ASSERT_TRUE(sim::AttachToPort(L"COM4:", &tx));
    const std::string version = WideToAnsi(GetStationVersion().GetString());
    // The setup file carries the station's own version and enables transmitter 4 with its
    // satellite ID and its self-timed messages on.
    WriteBytes(TSetup::GetFilePath().GetString(),
               "<SetupFile>\r\n\t<Setup\r\n\t\tVersion = \"" + version +
                   "\"\r\n\t/>\r\n\t<CorvaneMgr>\r\n\t\t<Corvane4>\r\n\t\t\t<Common\r\n\t\t\t\tSatID = \"0BADCAFE\"\r\n"
                   "\t\t\t/>\r\n\t\t\t<SelfTimedMsgr\r\n\t\t\t\tEnabled = \"1#1\"\r\n\t\t\t/>\r\n\t\t</Corvane4>\r\n"
                   "\t</CorvaneMgr>\r\n</SetupFile>\r\n");
    TextWindow window;
    testsupport::ReportLines lines(REPORT_STATUS | REPORT_WARNING | REPORT_ERROR);
    TAppRunner runner;
    testsupport::OnThread([&] {
        runner.StartUp();
        return 0;
    });
    auto transmitter = [] {
        CorvaneMgr.LockRead();
        TCorvane* c = CorvaneMgr.Find(4);
        CorvaneMgr.UnlockRead();
        return c;
    };
    ASSERT_NE(nullptr, transmitter()) << lines.All();
    EXPECT_EQ(CString(L"0BADCAFE"), transmitter()->SatID.AsCString());
    // Recording is started on another thread; the test then waits until the transmitter reports
    // Started and the simulated line shows it enabled.
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
    testsupport::RunUntil([&] { return transmitter()->GetState() == TCorvane::Started; }, 3600000, 50);
    EXPECT_TRUE(tx.Config().masterStarted);
    EXPECT_TRUE(CorvaneMgr.CorvaneTxEnabled());

    const DWORD t0 = GetTickCount();
    testsupport::OnThread([&] {
        runner.ShutDown();
        return 0;
    });
    // Shut-down must take less time on the platform's clock than the manager's exit wait, with no
    // report of an ungraceful stop.
    EXPECT_LT(GetTickCount() - t0, TCorvaneMgr::kExitWait);
    EXPECT_FALSE(lines.Contains(L"did not shutdown gracefully")) << lines.All();
    // The stop sequence went to the transmitter.
    EXPECT_FALSE(tx.Config().masterStarted);
    EXPECT_FALSE(tx.Config().selfTimedEnabled);
    // The simulated transmitter is detached before it goes out of scope.
    sim::Detach(&tx);
}

// A results file that ends cleanly: the power-up runs one iteration after the setup is loaded,
// with its keys pressed on the display module, appends its records, and then the start-up goes
// on and records, the setup having measurements.
TEST_F(Sequence, PowerUpSelfTestRunsAnIterationAndRecordingStartsAfter) {
    SensorOn(L"COM5:");
    // A results file that ends cleanly with END; the run must append its records after it, leaving
    // these bytes untouched.
    const std::string before = "TEST START 01/01/2024 00:00:00\r\nITR #1, 01/01/2024 00:00:01\r\nEND\r\n";
    std::filesystem::create_directories(StationRoot() + "/Flash Disk");
    selftestfile::Write(before);
    // The demo setup supplies the measurements that recording starts with after the self-test.
    std::filesystem::copy_file(testsupport::SourceDir() / "demo" / "Flash Disk" / "Zavo.ett",
                               StationRoot() + "/Flash Disk/Zavo.ett");
    // Power consumption and Ethernet are switched off, so the run stays within what the simulated
    // board provides.
    theSelfTest.PowerConsumption = false;
    theSelfTest.Ethernet = false;
    TextWindow window;
    TAppRunner runner;
    // Start-up runs on its own thread because it waits for the key presses during the self-test.
    HANDLE start = testsupport::Spawn([&] { runner.StartUp(); });
    auto line0 = [] {
        CString l1, l2;
        dorsel.GetDisplayText(l1, l2);
        return std::wstring(static_cast<LPCTSTR>(l1));
    };
    auto press = [](std::initializer_list<BYTE> keys) {
        // An ASSERT in this lambda returns only from the lambda, not from the test.
        i2csim::DisplayModule* module = i2csim::FindDisplay(1);
        ASSERT_NE(nullptr, module);
        for (BYTE k : keys) ASSERT_TRUE(module->PressKey(k));
    };
    testsupport::RunUntil([&] { return line0().rfind(L"Press left button.", 0) == 0; }, 3600000);
    // Answers the button test on display module 1; 27 is the key that acts as CANCEL, as the three
    // presses below show.
    press({'<', 'U', '>', 'D', '*', 27});
    testsupport::RunUntil([&] { return line0().rfind(L"Status: ", 0) == 0; }, 3600000);
    // The list, "Continue testing?" and the deletion question each take one CANCEL.
    press({27, 27, 27});
    // Start-up ends only after all three questions have been answered.
    testsupport::RunUntil([&] { return testsupport::Ended(start); }, 3600000);
    CloseHandle(start);

    EXPECT_FALSE(Measurements.empty());
    EXPECT_TRUE(Engine.IsRunning());
    // The setup menus library's Modbus tag provider was there when the setup was read: every
    // output has its tag, with the settings the file gives (Stage's at holding registers 1-2).
    for (TMeasurement* m : Measurements)
        for (TOutput* o : m->m_Outputs) {
            TModbusOutputTag* tag = nullptr;
            for (TOutputTag* t : o->m_OutputTags)
                if (!tag) tag = dynamic_cast<TModbusOutputTag*>(t);
            ASSERT_NE(nullptr, tag) << o->GetFullName().ToAnsi();
            if (o->m_Name.AsCString() == CString(L"WaterTemp")) {
                // The setup file places WaterTemp's tag at register 3.
                EXPECT_EQ(3, tag->GetRegister());
            }
        }
    const std::string all = selftestfile::Read();
    // The earlier contents stay at the start of the file, so the run appended to the file instead
    // of replacing it.
    ASSERT_EQ(0u, all.find(before));
    const std::string run = all.substr(before.size());
    EXPECT_EQ(0u, run.find("TEST START ")) << run;
    EXPECT_NE(std::string::npos, run.find("\r\nITR #1, ")) << run;
    EXPECT_EQ(std::string::npos, run.find("ITR #2")) << run;
    EXPECT_EQ(std::string::npos, run.find("button press test failed")) << run;
    // The appended run ends exactly with "END\r\n", whose five bytes give the size - 5 position.
    EXPECT_EQ(run.size() - 5, run.rfind("END\r\n")) << run;
    // Only start-up steps apply here; shut-down comes after this check.
    ExpectSteps(window.Texts(), kStartupTexts);

    testsupport::OnThread([&] {
        runner.ShutDown();
        return 0;
    });
}
