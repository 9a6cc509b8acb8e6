/*
 * Runs the main program on one thread: ThreadEntry calls StartUp, MainLoop and ShutDown in that
 * order. StartUp brings the subsystems up one by one under a startup watchdog, showing each step
 * on the front panel, and ShutDown stops them in roughly the reverse order. A report hook feeds a
 * ring of recent status lines, which StatusReport copies under its lock and joins with the
 * libraries' status, uptime, memory, I2C counters, IP settings and logins. Two worker threads run
 * beside the main one: the device watcher keeps m_StorageCards current under m_CardsLock, and the
 * shutdown watcher turns close signals into WM_CLOSE until ShutdownStarted is set.
 */
#include "mainprogram/core/apprunner.h"

#include <cstdlib>

#include "base/services/boardapi.h"
#include "base/net/ipconfig.h"
#include "base/services/module.h"
#include "base/services/norvoapi.h"
#include "base/users/remoteops.h"
#include "base/services/report.h"
#include "base/net/socketserver.h"
#include "base/users/users.h"
#include "base/services/utils.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/i2cmsg.h"
#include "buses/i2c/iomodlist.h"
#include "buses/sdi/sdi.h"
#include "cellular/gprsmgr.h"
#include "alert/alertmgr.h"
#include "iridium/iridiummgr.h"
#include "lan/landevicemgr.h"
#include "bxpsupport/bxp.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "frontpanel/dorsel.h"
#include "logs/logfile/log.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/crashdumps.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/selftest.h"
#include "mainprogram/core/sntp.h"
#include "modbus/mbdata.h"
#include "modbus/mbmgr.h"
#include "platform/board/board.h"
#include "platform/board/lzo.h"
#include "basic/host/basic.h"
#include "platform/files/fileapi.h"
#include "platform/files/module.h"
#include "platform/kernel/notify.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/window.h"
#include "ports/coms.h"
#include "serialprotocol/halvet.h"
#include "satellite/corvanemgr.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "setupmenus/library.h"
#include "telemetry/telemetryapi.h"
#include "web/internet.h"

namespace {

// Set by StartUp and cleared only by the destructor of the same runner. StationStatus reads it, so
// the station's hook needs no runner pointer.
TAppRunner* g_pRunner = nullptr;

// The station's status hook. It gives empty text while no runner has started.
CString StationStatus() {
    TAppRunner* runner = TAppRunner::Current();
    return runner ? runner->StatusReport() : CString();
}

// The local BXP server of the main program.
TSocketServer* CreateLocalBXPServer() { return new TLocalBXPServer(); }

// Formats milliseconds into four %d fields: days, hours, minutes and seconds. Negative spans count
// as zero. Example: 90061000 ms is 90061 s, which is 1 day 01:01:01.
void AppendDuration(CString& text, LPCTSTR format, int64_t ms) {
    if (ms < 0) ms = 0;
    const int64_t seconds = ms / 1000;
    text.AppendFormat(format, static_cast<int>(seconds / 86400), static_cast<int>(seconds / 3600 % 24),
                      static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

// Passes month, day and year before the time, to fit the MM/DD/YYYY formats the callers give.
void AppendTime(CString& text, LPCTSTR format, const TTime& t) {
    text.AppendFormat(format, t.GetMonth(), t.GetDay(), t.GetYear(), t.GetHour(), t.GetMinute(), t.GetSecond());
}

}  // namespace

// ---- command line ----

TCommandSwitches TCommandSwitches::Parse(const CString& commandLine) {
    TCommandSwitches s;
    CString text = commandLine;
    // Upper-casing makes the switches match in any case, and it also upper-cases the SDI port text
    // taken from the same string.
    text.MakeUpper();
    s.debug = text.Find(L"/DEBUG") >= 0;
    s.i2c = text.Find(L"/I2C") >= 0;
    s.bypass = text.Find(L"/BYPASS") >= 0;
    // The port text starts after the four characters of /SDI and any spaces. A quoted value runs
    // to the matching quote or to the end; an unquoted one runs to the next space. Examples: '/sdi
    // com2 /debug' gives COM2, and '/SDI "COM 3"' gives COM 3.
    const int at = text.Find(L"/SDI");
    if (at >= 0) {
        int i = at + 4;
        const int n = text.GetLength();
        while (i < n && text[i] == L' ') ++i;
        CString port;
        if (i < n && (text[i] == L'"' || text[i] == L'\'')) {
            const wchar_t quote = text[i++];
            while (i < n && text[i] != quote) port += text[i++];
        } else {
            while (i < n && text[i] != L' ') port += text[i++];
        }
        // An empty value, as with a trailing /SDI, leaves sdi false.
        if (!port.IsEmpty()) {
            s.sdi = true;
            s.sdiPort = port;
        }
    }
    return s;
}

// /DEBUG alone sends every report class except I2C to the serial port. /DEBUG with /I2C sends
// everything (-1), /I2C alone sends only I2C, and neither switch sends nothing.
int TCommandSwitches::SerialFilter() const {
    if (debug) return i2c ? -1 : ~REPORT_I2C;
    if (i2c) return REPORT_I2C;
    return 0;
}

// ---- the runner ----

TAppRunner::TAppRunner() { ResetRecentStatus(); }

// Stops the device watcher first, so its thread no longer uses this runner. The global is cleared
// only if it still points here.
TAppRunner::~TAppRunner() {
    StopDeviceWatcher();
    if (g_pRunner == this) g_pRunner = nullptr;
}

TAppRunner* TAppRunner::Current() { return g_pRunner; }

// Thread body of the main program. It seeds rand with the low 32 bits of the current time, then
// runs the three phases in order on this one thread.
DWORD TAppRunner::ThreadEntry(LPVOID param) {
    TAppRunner* runner = static_cast<TAppRunner*>(param);
    if (!runner) {
        Report.Error(L"Failed running main app!");
        return 0;
    }
    std::srand(static_cast<unsigned>(TTime::GetCurrentTime().GetTicks() & 0xFFFFFFFF));
    runner->StartUp();
    runner->MainLoop();
    runner->ShutDown();
    return 0;
}

void TAppRunner::ShowStep(LPCTSTR line1, LPCTSTR text) { dorsel.Write(line1, text); }

// Builds parallel path and version lists: the kernel first, then monitor and loader when the
// platform reports them, then the program, each library, and Remote.exe when its version is known.
// The station receives both lists, and each pair is logged with its file name only.
void TAppRunner::BuildModuleTable() {
    TStringArray paths, versions;
    wchar_t kernel[64] = {};
    NORVOAPI::GetKernelVersion(kernel, 64);
    paths.push_back(L"Kernel");
    versions.push_back(kernel);
    CString loader, monitor;
    if (API_GetLoaderAndMonitorVersion(loader, monitor)) {
        paths.push_back(L"Monitor");
        versions.push_back(monitor);
        paths.push_back(L"Loader");
        versions.push_back(loader);
    }
    HMODULE program = GetModuleHandle(nullptr);
    paths.push_back(GetModulePath(program));
    versions.push_back(GetModuleVersion(program));
    const struct {
        CString path, version;
    } libraries[] = {
        {GetALERTPath(), GetALERTVersion()},
        {GetBasicPath(), GetBasicVersion()},
        {GetComsPath(), GetComsVersion()},
        {GetHalvetPath(), GetHalvetVersion()},
        {GetEnginePath(), GetEngineVersion()},
        {GetModbusPath(), GetModbusVersion()},
        {GetDorselPath(), GetDorselVersion()},
        {GetGPRSPath(), GetGPRSVersion()},
        {GetI2CPath(), GetI2CVersion()},
        {GetInternetPath(), GetInternetVersion()},
        {GetIridiumPath(), GetIridiumVersion()},
        {GetLoggerPath(), GetLoggerVersion()},
        {GetPentarPath(), GetPentarVersion()},
        {GetLZOPath(), GetLZOVersion()},
        {GetCorvanePath(), GetCorvaneVersion()},
        {GetSDIPath(), GetSDIVersion()},
        {GetUlvikPath(), GetUlvikVersion()},
        {GetStationPath(), GetStationVersion()},
        {GetTelemetryPath(), GetTelemetryVersion()},
        {GetUtilsPath(), GetUtilsVersion()},
        {GetVessaPath(), GetVessaVersion()},
    };
    for (const auto& l : libraries) {
        paths.push_back(l.path);
        versions.push_back(l.version);
    }
    CString remote;
    if (Report.GetRemoteFileVersion(remote)) {
        paths.push_back(L"Remote.exe");
        versions.push_back(remote);
    }
    Station.SetModuleInfo(paths, versions);
    for (size_t i = 0; i < paths.size(); ++i)
        Report.Status(L"%s ver %s", Path::GetFileName(paths[i]), versions[i]);
}

void TAppRunner::StartUp() {
    // The watchdog covers the whole startup. The self-test is handed it, and Close at the end
    // stops it.
    THardwareWatchdog startup(L"Startup", STARTUP_WATCHDOG_MS);
    startup.Start();

    API_SetErrorLED(false);
    API_SetDevicePwr(API_DEVICE_BOARD, API_POWER_OFF);
    if (!Path::DirExists(L"\\Flash Disk")) CreateDirectory(L"\\Flash Disk", nullptr);

    // g_pRunner is set before the report hook and the station's status hook are installed, so
    // StationStatus finds this runner as soon as a hook can be called.
    g_pRunner = this;
    ResetRecentStatus();
    m_InitTime = TTime::GetCurrentTime();
    m_nInitTicks = TTime::GetTicksSinceBoot();

    Report.Hook(&TAppRunner::RecentStatusHandler, this);
    Station.SetStatusHook(&StationStatus);

    const LPCTSTR startup1 = L"System startup:";
    dorsel.OnAppInit();
    ShowStep(startup1, L"Loading logs...");
    Users.OnAppInit();
    // The logs are loaded before the switches are read and before the first status lines are
    // written.
    Pentar.OnAppInit();

    // The switches come from m_strCommandLine, which must be set before this thread runs.
    const TCommandSwitches switches = TCommandSwitches::Parse(m_strCommandLine);
    Report.SetSerialDebugFilter(switches.SerialFilter());
    if (switches.debug || switches.i2c) Station.DebugMode = true;
    if (switches.bypass) Report.SetBypass(true);

    HMODULE program = GetModuleHandle(nullptr);
    const CString programPath = GetModulePath(program);
    Report.Debug(L"%s ver %s", programPath, CString(GetModuleVersion(program)));
    Report.Status(L"%s init", API_GetApp());
    CString serial;
    API_GetSerialNum(serial);
    Report.Status(L"Serial number %s", serial);
    Report.Status(L"CPLD Version: %s", API_GetCPLDVersionStr());
    BuildModuleTable();

    ShowStep(startup1, L"Initializing i2c...");
    i2cMgr.StartThread();
    // A fixed 5-second pause after starting the I2C thread, before the I/O modules are loaded.
    Sleep(5000);
    ShowStep(startup1, L"Loading I/O modules...");
    IOModList.OnAppInit();
    dorsel.LoadDisplayIO();

    ShowStep(startup1, L"Initializing SDI...");
    if (switches.sdi) Report.Status(L"SDI Port changed to: %s", switches.sdiPort);
    // InitializeSDI gets the port even without /SDI, in which case it is an empty string.
    InitializeSDI(switches.sdiPort);

    // The watcher starts before the first card list is read. That read takes m_CardsLock, which
    // the watcher also takes.
    StartDeviceWatcher();
    m_CardsLock.Lock();
    m_StorageCards.RefreshList();
    m_CardsLock.Unlock();
    ReportNewCrashDumps();
    // The shutdown watcher runs unattended: its handle is closed at once and the thread ends on
    // its own.
    if (HANDLE watcher = StartWorkerThread(&TAppRunner::ShutdownWatcher, this)) CloseHandle(watcher);

    ShowStep(startup1, L"Starting LAN...");
    LANMgr.OnAppInit();

    ShowStep(startup1, L"Starting BXP...");
    RemoteOps = new TRemoteOps();
    Coms.DeletePort(0);
    Coms.DeletePort(5);
    BXP.OnAppInit();
    m_pBXPServer = CreateLocalBXPServer();
    Halvet.OnAppInit();

    ShowStep(startup1, L"Starting Internet...");
    Internet.OnAppInit();
    ShowStep(startup1, L"Starting Modbus...");
    MBMgr.OnAppInit();
    ShowStep(startup1, L"Starting Corvane...");
    CorvaneMgr.OnAppInit();
    ShowStep(startup1, L"Starting GPRS...");
    GPRSMgr.OnAppInit();
    ShowStep(startup1, L"Starting Iridium...");
    IridiumMgr.OnAppInit();
    ShowStep(startup1, L"Starting ALERT...");
    ALERTMgr.OnAppInit();
    ShowStep(startup1, L"Starting Engine...");
    Engine.OnAppInit();
    ShowStep(startup1, L"Starting Basic...");
    Basic.OnAppInit();

    ShowStep(startup1, L"Init self-test...");
    // The self-test and SNTP handlers are added before Setup.OnAppInit, so their sections are read
    // along with the rest of the setup.
    Setup.AddHandler(&SelfTestInitSetup, &SelfTestReadSetup, &SelfTestWriteSetup, TSelfTest::SETUP_TAG);
    ShowStep(startup1, L"Init SNTP...");
    Setup.AddHandler(&SNTPInitSetup, &SNTPReadSetup, &SNTPWriteSetup, TSNTPSettings::SETUP_TAG);

    ShowStep(startup1, L"Loading setup...");
    Setup.OnAppInit();

    // While the results file exists the self-test resumes at every power-up.
    ShowStep(startup1, L"Running self-test...");
    theSelfTest.Run(startup, false);

    ShowStep(startup1, L"Starting tasks...");
    // The engine starts only when the loaded setup defines measurements.
    if (!Measurements.empty()) Engine.Start(false);

    startup.Close();
}

void TAppRunner::MainLoop() {
    // Users are logged out on every pass except the first.
    bool first = true;
    for (;;) {
        dorsel.DisplayOff();
        if (!first) Users.Logout();
        first = false;
        dorsel.Logout();
        // Waits without limit. EVENT_DISPLAYTAKEN goes back to waiting, APPSHUTDOWN ends the loop,
        // and any other event logs in to the panel and opens the main menu with that event.
        const EDisplayEvents event = dorsel.Read(INFINITE);
        if (event == EVENT_DISPLAYTAKEN) continue;
        if (event == APPSHUTDOWN) return;
        dorsel.Login();
        dorsel.DisplayOn(false);
        dorsel.ResetTimeout();
        m_pMainMenu->SetBuildNeeded(true);
        if (m_pMainMenu->Show(event) == APPSHUTDOWN) {
            // Basic's programs may read the panel again.
            dorsel.Logout();
            return;
        }
    }
}

void TAppRunner::ShutDown() {
    // Set first: this ends the shutdown watcher's WM_CLOSE loop.
    Station.ShutdownStarted = true;
    // Never stopped: an exit that does not reach the reboot within a minute resets the board.
    if (Station.RebootOnExit) {
        THardwareWatchdog exitWatchdog(L"ExitInstance", EXIT_WATCHDOG_MS);
        exitWatchdog.Start();
        exitWatchdog.Detach();
    }
    Report.Status(L"%s terminating.", API_GetApp());
    // The device watcher stops before the subsystems do, so no card change reaches the panel or
    // the card list during shutdown.
    StopDeviceWatcher();

    const LPCTSTR shutdown1 = L"System shutdown:";
    ShowStep(shutdown1, L"Stopping ALERT...");
    ALERTMgr.OnAppExit();
    ShowStep(shutdown1, L"Stopping Iridium...");
    IridiumMgr.OnAppExit();
    ShowStep(shutdown1, L"Stopping GPRS...");
    GPRSMgr.OnAppExit();
    ShowStep(shutdown1, L"Stopping Corvane...");
    CorvaneMgr.OnAppExit();
    ShowStep(shutdown1, L"Stopping setup...");
    Setup.OnAppExit();
    ShowStep(shutdown1, L"Stopping tasks...");
    Engine.OnAppExit();
    ShowStep(shutdown1, L"Stopping Basic...");
    Basic.OnAppExit();
    ShowStep(shutdown1, L"Stopping Internet...");
    Internet.OnAppExit();

    ShowStep(shutdown1, L"Stopping BXP...");
    Halvet.OnAppExit();
    delete RemoteOps;
    RemoteOps = nullptr;
    if (m_pBXPServer) {
        Report.StopWatchDog();
        m_pBXPServer->StopServer();
        delete m_pBXPServer;
        m_pBXPServer = nullptr;
    }
    BXP.OnAppExit();

    ShowStep(shutdown1, L"Unloading I/O modules...");
    dorsel.UnloadDisplayIO();
    IOModList.OnAppExit();
    ShowStep(shutdown1, L"Stopping MODBUS...");
    MBMgr.OnAppExit();
    ShowStep(shutdown1, L"Stopping LAN...");
    LANMgr.OnAppExit();
    ShowStep(shutdown1, L"Stopping i2c...");
    i2cMgr.StopThread();
    ShowStep(shutdown1, L"Flushing logs!");
    // The logs are flushed after every subsystem above has stopped, and before Users.
    Pentar.OnAppExit();
    ShowStep(shutdown1, L"Stopping users...");
    Users.OnAppExit();

    // Measurements are deleted only here, after the engine has stopped.
    for (TMeasurement* m : Measurements) delete m;
    Measurements.clear();

    ShowStep(shutdown1, L"Stopping display...");
    dorsel.OnAppExit();
    // The hook is removed last, so lines written during shutdown still reach the recent-status
    // ring.
    Report.UnHook(&TAppRunner::RecentStatusHandler);
}

// ---- recent status ----

void TAppRunner::ResetRecentStatus() {
    m_RecentStatusLock.Lock();
    for (CString& s : m_RecentStatus) s.Empty();
    // A report made before any status line shows just this placeholder.
    m_RecentStatus[RECENT_STATUS_COUNT - 1] = L"   None\r\n";
    m_RecentStatusLock.Unlock();
}

// Stamps each report line MM/DD HH:MM and puts it in slot 0. Older lines move down one slot, and
// the oldest drops off. The very first shift overwrites the None placeholder. A null context
// ignores the line.
void TAppRunner::RecentStatusHandler(void* context, int, LPCTSTR text) {
    TAppRunner* self = static_cast<TAppRunner*>(context);
    if (!self) return;
    const TTime now = TTime::GetCurrentTime();
    CString line;
    line.Format(L"  %02d/%02d %02d:%02d %s\r\n", now.GetMonth(), now.GetDay(), now.GetHour(), now.GetMinute(),
                text ? text : L"");
    self->m_RecentStatusLock.Lock();
    for (int i = RECENT_STATUS_COUNT - 1; i > 0; --i) self->m_RecentStatus[i] = self->m_RecentStatus[i - 1];
    self->m_RecentStatus[0] = line;
    self->m_RecentStatusLock.Unlock();
}

CString TAppRunner::StatusReport() {
    // A copy of the ring: the libraries asked below log, and their lines come back through the
    // handler, which takes the ring's lock.
    m_RecentStatusLock.Lock();
    const std::array<CString, RECENT_STATUS_COUNT> recent = m_RecentStatus;
    m_RecentStatusLock.Unlock();

    CString text = L"Recent Status:\r\n";
    for (const CString& s : recent) text += s;
    text += L"\r\n";
    text += Basic.GetStatus();
    text += BXP.GetAlarmStatus();
    text += Coms.GetStatus();
    text += LANMgr.GetLongStatus(0);

    AppendTime(text, L"App init at %02d/%02d/%04d %02d:%02d:%02d\r\n", m_InitTime);
    // Uptime comes from the tick count taken in StartUp, not from the wall clock, so setting the
    // clock does not change it.
    AppendDuration(text, L"Running for %d days %02d:%02d:%02d\r\n", TTime::GetTicksSinceBoot() - m_nInitTicks);
    if (Engine.IsRunning()) {
        AppendTime(text, L"Recording ON at %02d/%02d/%04d %02d:%02d:%02d\r\n", Engine.GetLastRunTime());
        AppendDuration(text, L"Recording for %d days %02d:%02d:%02d\r\n", Engine.GetRunningTime().GetTicks());
    } else {
        text += L"Recording OFF\r\n";
    }

    board::MEMORYSTATUS memory = {};
    // dwLength is set to the structure's size before the call fills it.
    memory.dwLength = sizeof memory;
    board::GlobalMemoryStatus(&memory);
    text.AppendFormat(L"\r\nMemory Load %i percent\r\nTotal Physical %i\r\nAvailable Physical %i\r\nTotal Virtual %i\r\n"
                      L"Available Virtual %i\r\n",
                      static_cast<int>(memory.dwMemoryLoad), static_cast<int>(memory.dwTotalPhys),
                      static_cast<int>(memory.dwAvailPhys), static_cast<int>(memory.dwTotalVirtual),
                      static_cast<int>(memory.dwAvailVirtual));
    text.AppendFormat(L"\r\nNumber of resets: %d\r\n", static_cast<int>(API_ReadResetCount()));
    text.AppendFormat(L"\r\nCPLD Version: %s\r\n", API_GetCPLDVersionStr());

    const I2CSTATS stats = i2cMgr.GetStats();
    text.AppendFormat(L"\r\nI2C STATISTICS:\r\n#Rx:%d  #Error:%d  #Fail:%d\r\n#Tx:%d  #Error:%d  #Fail:%d\r\n", stats.Rx,
                      stats.RxErrors, stats.RxFails, stats.Tx, stats.TxErrors, stats.TxFails);
    // Prints two code counters per line, starting at index 1, so index 0 is never shown. Example:
    // with I2C_CODE_STRINGS of 7, codes 1 to 6 print on three lines.
    for (int code = 1; code + 1 < I2C_CODE_STRINGS; code += 2)
        text.AppendFormat(L"%s:%d %s:%d\r\n", I2CErrorStrings[code], stats.Codes[code], I2CErrorStrings[code + 1],
                          stats.Codes[code + 1]);

    CString ip;
    IpConfig(ip, false, false);
    text += L"\r\n";
    text += ip;
    text += L"\r\n";

    CString logins;
    const TTime now = TTime::GetCurrentTime();
    Users.ForEachLogin([&](const TLoginPort& login) {
        // The time since each login, in hh:mm:ss, with hours not wrapped at 24.
        const int64_t seconds = (now.GetTicks() - login.m_LoginTime.GetTicks()) / 1000;
        logins.AppendFormat(L"   %-12s %-25s  %02d:%02d:%02d\r\n", login.m_User, login.m_Port, static_cast<int>(seconds / 3600),
                            static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    });
    if (!logins.IsEmpty()) {
        text += L"Users by Port and Time Logged In:\r\n";
        text += logins;
    }
    return text;
}

// ---- watchers ----

TStorageCards::ECardTypes TAppRunner::StoredCards() const {
    // m_StorageCards is replaced by the device watcher, so it is read under the same lock.
    TCriticalLock lock(m_CardsLock);
    return m_StorageCards.InstalledCards();
}

bool TAppRunner::StartDeviceWatcher() {
    // Asks the platform to signal the named DeviceChange event when devices change.
    CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\DeviceChange", NOTIFICATION_EVENT_DEVICE_CHANGE);
    // The stop event is manual-reset. On a restart it is reused and reset, so a stop left over
    // from the last run does not end the new thread at once.
    if (!m_hDeviceWatcherStop) m_hDeviceWatcherStop = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    else ResetEvent(m_hDeviceWatcherStop);
    m_hDeviceWatcher = StartWorkerThread(&TAppRunner::DeviceWatcher, this);
    return m_hDeviceWatcher != nullptr;
}

// Unregisters the notification, signals stop and waits up to WATCHER_STOP_WAIT_MS. The handle is
// closed even after a timeout, with a warning. Both ShutDown and the destructor call this; a
// second call finds both handles null and only unregisters.
void TAppRunner::StopDeviceWatcher() {
    CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\DeviceChange", NOTIFICATION_EVENT_NONE);
    if (m_hDeviceWatcher) {
        SetEvent(m_hDeviceWatcherStop);
        if (WaitForSingleObject(m_hDeviceWatcher, WATCHER_STOP_WAIT_MS) != WAIT_OBJECT_0)
            Report.Warning(L"Failed stopping log list monitor thread.");
        CloseHandle(m_hDeviceWatcher);
        m_hDeviceWatcher = nullptr;
    }
    if (m_hDeviceWatcherStop) {
        CloseHandle(m_hDeviceWatcherStop);
        m_hDeviceWatcherStop = nullptr;
    }
}

DWORD TAppRunner::DeviceWatcher(LPVOID param) {
    TAppRunner* self = static_cast<TAppRunner*>(param);
    Report.Debug(L"Device detect initializing!");
    // Opens or creates the manual-reset event named DeviceChange, which the platform signals.
    HANDLE change = CreateEvent(nullptr, TRUE, FALSE, L"DeviceChange");
    if (!change) {
        Report.Warning(L"DeviceChange event invalid!");
        Report.Debug(L"Device detect terminated!");
        return 0;
    }
    const HANDLE waits[2] = {change, self->m_hDeviceWatcherStop};
    while (WaitForSingleObject(self->m_hDeviceWatcherStop, 0) != WAIT_OBJECT_0) {
        // Only the change event continues the loop. The stop event or a failed wait ends it.
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) break;
        // Reset at once, so a change arriving during the comparison below signals the event again
        // for the next pass.
        ResetEvent(change);
        // The cards are looked at before the line goes out, so that whoever reads the line
        // knows that a change made after it is a change of its own. They are compared with
        // those stored at the last change: the platform may tell of a change before the card's
        // folder comes or goes, or after.
        TStorageCards cards;
        const int64_t start = TTime::GetTicksSinceBoot();
        Report.Status(L"Detected device change event.");
        self->m_CardsLock.Lock();
        const DWORD before = self->m_StorageCards.InstalledCards();
        self->m_CardsLock.Unlock();
        bool changed = static_cast<DWORD>(cards.InstalledCards()) != before;
        bool stopping = false;
        // Re-reads the cards every 100 ms, up to DEVICE_CHANGE_LIMIT_MS, until the installed set
        // differs from the stored one.
        while (!changed && TTime::GetTicksSinceBoot() - start < DEVICE_CHANGE_LIMIT_MS) {
            // A stop ends the wait at once, so that the watcher never outlives its runner.
            if (WaitForSingleObject(self->m_hDeviceWatcherStop, 100) == WAIT_OBJECT_0) {
                stopping = true;
                break;
            }
            cards.RefreshList();
            changed = static_cast<DWORD>(cards.InstalledCards()) != before;
        }
        if (stopping) break;
        // After a timeout the stored list stays as it was.
        if (!changed) {
            Report.Warning(L"Timed out detecting device change");
            continue;
        }
        Report.Debug(L"Waited %d secs for dev chg detect", static_cast<int>((TTime::GetTicksSinceBoot() - start) / 1000));
        self->m_CardsLock.Lock();
        // Only a newly inserted SD card sends EVENT_CARDCHANGE to the panel. Removals and other
        // cards update the list without an event.
        if (cards.IsSDPresent() && !self->m_StorageCards.IsSDPresent()) dorsel.Write(EVENT_CARDCHANGE);
        self->m_StorageCards = cards;
        self->m_CardsLock.Unlock();
    }
    CloseHandle(change);
    Report.Debug(L"Device detect terminated!");
    return 0;
}

HANDLE TAppRunner::CloseRequestEvent() {
    // A function-local static creates the manual-reset event once, on the first call, and every
    // caller shares it. It is never reset, so once a close is requested CloseRequested stays true.
    static const HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    return event;
}

void TAppRunner::RequestClose() { SetEvent(CloseRequestEvent()); }

bool TAppRunner::CloseRequested() { return WaitForSingleObject(CloseRequestEvent(), 0) == WAIT_OBJECT_0; }

// Waits for the first of four signals: the reboot event, the no-reboot event, a close request, and
// the app mutex when there is one. The two named events set RebootOnExit, a close request leaves
// it as it is, and the mutex or a failed wait ends the thread without asking for a close.
DWORD TAppRunner::ShutdownWatcher(LPVOID param) {
    TAppRunner* self = static_cast<TAppRunner*>(param);
    HANDLE reboot = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    HANDLE noReboot = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownNoRebootSignal");
    HANDLE mutex = self ? self->m_hAppMutex : nullptr;
    // The platform's close request (a power-off) comes once: a wait of the front panel may take
    // its 512, so it is repeated as the named events' is, with the reboot flag left as it is.
    const HANDLE waits[4] = {reboot, noReboot, CloseRequestEvent(), mutex};
    // The mutex is left out of the wait when the runner or its mutex is null.
    const DWORD count = mutex ? 4 : 3;
    const DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) {
        Station.RebootOnExit = true;
    } else if (which == WAIT_OBJECT_0 + 1) {
        Station.RebootOnExit = false;
    } else if (which != WAIT_OBJECT_0 + 2) {
        CloseHandle(reboot);
        CloseHandle(noReboot);
        return 0;
    }
    // WM_CLOSE is posted every 250 ms until ShutDown sets ShutdownStarted or the mutex is taken.
    // An abandoned mutex counts as taken.
    while (!Station.ShutdownStarted) {
        if (HWND window = API_GetMainWnd()) PostMessage(window, WM_CLOSE, 0, 0);
        if (mutex) {
            const DWORD got = WaitForSingleObject(mutex, 250);
            if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED_0) break;
        } else {
            Sleep(250);
        }
    }
    CloseHandle(reboot);
    CloseHandle(noReboot);
    return 0;
}
