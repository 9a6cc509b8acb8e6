/*
 * Runs Remote from start to end. Run blocks the end signals and starts a thread that waits for
 * them; InitInstance then performs the start-up steps in a fixed order, runs the console loop and
 * shuts down. Sessions are made, started, held and deleted only through the callbacks in
 * m_Sessions. The service, telnet and discovery servers are kept in m_Servers in the order they
 * start. EndProgram sets g_appEnding and the manual-reset end event, and the timed waits here also
 * wait on that event, so a request to end cuts them short.
 */
#include "remote/startup/remoteapp.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "base/services/boardapi.h"
#include "base/services/norvoapi.h"
#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "platform/board/board.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/sync.h"
#include "platform/text/errors.h"
#include "remote/discovery/discoveryserver.h"
#include "remote/programs/bootlist.h"
#include "remote/programs/selfupdate.h"
#include "remote/programs/supervision.h"
#include "remote/screen/screenwatch.h"
#include "remote/service/serviceserver.h"
#include "remote/sessions/telnetserver.h"
#include "remote/startup/debugout.h"
#include "remote/startup/identity.h"
#include "remote/startup/options.h"

TRemoteApp theRemoteApp;

namespace {

constexpr DWORD kEthernetDevice = 4;

}  // namespace

std::vector<TPlannedSession> PlanPortSessions(const CString& options, bool noCom1) {
    std::vector<TPlannedSession> out;
    // Indexed 0 to MAX_SPEC_PORT, the range NextPortSpec already enforces, so every port number it
    // returns fits.
    std::array<bool, MAX_SPEC_PORT + 1> taken{};
    int pos = 0;
    TPlannedSession p;
    while (NextPortSpec(options, pos, p.spec, p.name, p.device)) {
        // The first specification for a port wins: "COM2:9600 COM2:1200" plans only the 9600
        // session. Under /NOCOM1, port 1 is dropped. Each successful NextPortSpec overwrites p.
        if (taken[p.spec.PortNumber] || (noCom1 && p.spec.PortNumber == 1)) continue;
        taken[p.spec.PortNumber] = true;
        out.push_back(p);
    }
    return out;
}

// The record matches what a bare "COM1:" specification would give, with every trailing number left
// out.
TPlannedSession DefaultConsoleSession() {
    TPlannedSession p;
    p.spec.Kind = L"COM";
    p.spec.IsDirect = true;
    p.spec.PortNumber = 1;
    p.spec.BaudRate = 115200;
    p.spec.ReplyTimeoutMs = 3000;
    p.spec.Retries = 3;
    p.spec.WaitTimeoutMs = 10000;
    p.spec.KeyDelayMs = 1000;
    p.name = L"COM1:115200";
    p.device = L"COM1:";
    return p;
}

// Manual-reset and unsignalled at first: once EndProgram sets it, every later wait on it returns
// at once.
TRemoteApp::TRemoteApp() : m_hEndEvent(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

TRemoteApp::~TRemoteApp() {
    // The watcher must not keep an event this object closes.
    if (m_hScreenHook) UseScreenHook(nullptr, false);
}

CString RemoteCommandLine(int argc, char** argv) {
    std::string joined;
    // Joins argv[1] onward with single blanks and stops at the first null entry; argv[0] is left
    // out.
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        if (i > 1) joined += ' ';
        joined += argv[i];
    }
    return CString(AnsiToWide(joined).c_str());
}

int TRemoteApp::Run(const CString& commandLine) {
    // Remote never sends report lines to its own service port.
    Report.SetBypass(true);
    // SIGTERM and SIGINT (the launcher's power-off, Ctrl-C) end the program in order. Blocked
    // here, before any thread exists, so that only the watcher takes them.
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    // Threads started later inherit this blocked set, so the two signals stay pending until
    // sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &ends, nullptr);
    std::thread([this, ends] {
        for (;;) {
            int sig = 0;
            // Each signal taken calls EndProgram again; the thread runs until the process exits.
            if (sigwait(&ends, &sig) == 0) EndProgram();
        }
    }).detach();
    m_lpCmdLine = commandLine;
    return InitInstance();
}

void TRemoteApp::EndProgram() {
    // The flag is set first so loops that poll it see the end, then the sessions are held, then
    // the event wakes the timed waits.
    g_appEnding = true;
    if (m_Sessions.holdSessions) m_Sessions.holdSessions();
    SetEvent(m_hEndEvent.get());
}

// DetectProduct runs first because the version text in the start-up message and the
// family-specific texts come from it.
int TRemoteApp::InitInstance() {
    // 1. The product.
    DetectProduct();
    // 2. The command line in capitals; a self-update hands over to the new copy at once.
    CString commandLine = m_lpCmdLine;
    commandLine.MakeUpper();
    if (HasSwitch(commandLine, L"/NEWREMOTE") && CompleteSelfUpdate(commandLine)) return 0;
    // 3. One copy at a time.
    if (!TakeSingleInstance(commandLine)) return 0;
    // 5. The program's own file.
    ReadModulePath();
    // 6. Ethernet, 7. a pause for the system to settle.
    SwitchEthernetPower();
    // Returns early when the end event is set during the pause.
    WaitForSingleObject(m_hEndEvent.get(), SETTLE_MS);
    // 8. The screen, 9. the servers.
    OpenScreenHook();
    ConstructServers();
    // 10. The option text.
    g_options = BuildOptionText(commandLine);
    RemoteDebug(L"Running %s v%s last built on %s\r\nOptions: %s\r\n", g_modulePath.GetString(),
                g_remoteVersion.GetString(), GetBuildDate().GetString(), g_options.GetString());
    // 11. The switches.
    ParseOptions(g_options);
    // 12. The sessions of the port specifications.
    CreatePortSessions();
    // 13. "/LAUNCH" is taken out before a relaunch.
    m_nLaunchPos = g_options.Find(L"/LAUNCH");
    // 14. The servers listen.
    StartServers();
    // 15. The default console, 16. the serial debug output.
    CreateDefaultConsole();
    ApplySerialDebugSwitch();
    // 17. The console's link, 18. the other sessions' threads.
    for (auto& step : m_Sessions.startConsoleLink) step();
    for (auto& step : m_Sessions.startSessionThreads) step();
    // 19. The main program.
    if (HasSwitch(g_options, L"/NORVO") && !RewriteBootList(CString(), true))
        RemoteDebug(L"Error during upgrade. Unable to restart main app.\r\n");
    // 20. The console loop until the program ends.
    RunConsole();
    // 21. The end.
    ShutDown();
    return 0;
}

bool TRemoteApp::TakeSingleInstance(const CString& commandLine) {
    if (HasSwitch(commandLine, L"/MULTIPLE")) return true;
    // Created already owned; when no mutex can be made, start-up goes on without one.
    m_hMutex.reset(CreateMutex(nullptr, TRUE, L"Remote"));
    if (!m_hMutex) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return true;
    RemoteDebug(L"Remote.exe is already running, waiting up to 60 seconds for it to terminate.\r\n");
    HANDLE waits[] = {m_hMutex.get(), m_hEndEvent.get()};
    const DWORD got = WaitForMultipleObjects(2, waits, FALSE, INSTANCE_WAIT_MS);
    // An abandoned mutex now belongs to this copy as well, so start-up goes on.
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED_0) return true;
    // When the end event wakes the wait, the program returns without the timeout message; in
    // either case the handle is dropped and start-up stops.
    if (got != WAIT_OBJECT_0 + 1)
        RemoteDebug(L"The other Remote.exe did not close within 60 seconds, so terminating.\r\n");
    m_hMutex.reset();
    return false;
}

void TRemoteApp::ReleaseSingleInstance() {
    if (!m_hMutex) return;
    ReleaseMutex(m_hMutex.get());
    m_hMutex.reset();
}

void TRemoteApp::SwitchEthernetPower() {
    if (GetFileAttributes(L"\\Flash Disk\\ETHERNET.ON") != INVALID_FILE_ATTRIBUTES)
        NORVOAPI::SetDevicePower(kEthernetDevice, 0);
    else if (GetFileAttributes(L"\\Flash Disk\\ETHERNET.AUTO") != INVALID_FILE_ATTRIBUTES)
        NORVOAPI::SetDevicePower(kEthernetDevice, 1);
}

void TRemoteApp::OpenScreenHook() {
    m_hScreenHook.reset(CreateEvent(nullptr, TRUE, FALSE, L"VIDEOHOOK"));
    // Read straight after CreateEvent, whose last error tells whether the named event already
    // existed.
    m_bScreenHookExisted = m_hScreenHook && GetLastError() == ERROR_ALREADY_EXISTS;
    UseScreenHook(m_hScreenHook.get(), m_bScreenHookExisted);
}

void TRemoteApp::ConstructServers() {
    // The service server first, then the three telnet servers.
    TServerStart service;
    service.server = std::make_unique<TServiceServer>();
    service.port = REMOTE_PORT;
    service.warning =
        L"\r\nWarning. Remote cannot start services. This should only occur if more then one copy is running.\r\n";
    m_Servers.push_back(std::move(service));
    // Each telnet server gets its own warning, which names its port.
    for (const int port : {23, 24, 1023}) {
        TServerStart telnet;
        telnet.server = std::make_unique<TTelnetServer>();
        telnet.port = port;
        telnet.warning = L"Warning. Remote cannot start telnet port " + CString(std::to_wstring(port).c_str()) +
                         L" services. This should only occur if more then one copy is running.\r\n";
        m_Servers.push_back(std::move(telnet));
    }
    auto discovery = std::make_unique<TDiscoveryServer>();
    m_pDiscovery = discovery.get();
    TServerStart start;
    start.server = std::move(discovery);
    start.port = REMOTE_PORT;
    start.warning =
        L"Warning. Remote cannot the auto detect service. This should only occur if more then one copy is running.\r\n";
    // Not stopped with the others in ShutDown; it goes only when m_Servers is emptied.
    start.stoppedAtShutDown = false;
    m_Servers.push_back(std::move(start));
}

bool TRemoteApp::CreateSession(const TPlannedSession& planned) {
    const int slot = planned.spec.PortNumber;
    // Refuses a slot outside the table or one already in use, so the default COM1 console is
    // skipped when a port specification already took slot 1.
    if (slot < 0 || slot >= SESSION_SLOTS || m_SlotTaken[slot]) return false;
    if (!m_Sessions.create || !m_Sessions.create(planned)) return false;
    m_SlotTaken[slot] = true;
    // The first session created becomes the console: the first planned port session, or COM1 when
    // there is none.
    if (m_nConsoleIndex < 0) m_nConsoleIndex = slot;
    return true;
}

void TRemoteApp::CreatePortSessions() {
    for (const TPlannedSession& planned : PlanPortSessions(g_options, g_remoteOptions.NoCom1)) CreateSession(planned);
}

void TRemoteApp::StartServers() {
    // Counted across all servers, so SERVER_RETRIES limits the retries of the whole list, not of
    // each server.
    int retries = 0;
    for (TServerStart& s : m_Servers) {
        for (;;) {
            if (s.server->StartServer(s.port) == 0) break;
            if (retries >= SERVER_RETRIES || g_appEnding) {
                RemoteDebug(L"%s", s.warning.GetString());
                break;
            }
            ++retries;
            // The wait ends early when the end event is set, and g_appEnding then stops any
            // further tries.
            WaitForSingleObject(m_hEndEvent.get(), SERVER_RETRY_MS);
        }
    }
}

void TRemoteApp::CreateDefaultConsole() {
    if (g_remoteOptions.NoCom1) {
        RemoteDebug(L"Warning: COM1 support in Remote has been disabled by the /NOCOM1 option.\r\n");
        return;
    }
    CreateSession(DefaultConsoleSession());
}

void TRemoteApp::ApplySerialDebugSwitch() {
    HKEY key = Registry::OpenKey(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK");
    if (!key) return;
    // A missing value reads as this number, so only an explicit 0 turns the serial debug output
    // off; a missing key leaves it as it is.
    const DWORD missing = 0xFFFFFFFFu;
    const DWORD value = Registry::GetDWORD(key, L"SERIALDEBUG", missing);
    Registry::CloseKey(key);
    if (value == 0) NORVOAPI::SetSerialDebugOutput(FALSE);
}

void TRemoteApp::RunConsole() {
    if (m_nConsoleIndex >= 0 && m_Sessions.runConsoleLoop) {
        // Each call is one pass, and the loop runs until the callback returns false.
        while (m_Sessions.runConsoleLoop()) {
        }
        return;
    }
    // No console session: wait for the end flag.
    while (!g_appEnding) WaitForSingleObject(m_hEndEvent.get(), 1000);
}

void TRemoteApp::ShutDown() {
    // Called again here so the flag and the event are set even when the console loop ended on its
    // own.
    EndProgram();
    // Sessions are held and stopped before the servers stop listening, and are deleted only after
    // that.
    for (auto& step : m_Sessions.holdAndStopSessions) step();
    for (TServerStart& s : m_Servers)
        if (s.stoppedAtShutDown) s.server->StopServer();
    for (auto& step : m_Sessions.deleteSessions) step();
    // Cleared once the sessions are gone, so CreateSession could fill the slots again.
    m_SlotTaken.fill(false);
    m_nConsoleIndex = -1;
    // Unhooked before the handle closes, so the watcher never keeps a closed event; the destructor
    // then finds no hook and skips it.
    UseScreenHook(nullptr, false);
    m_hScreenHook.reset();
    // m_nLaunchPos is -1 when the option text holds no /LAUNCH.
    RelaunchAtExit(g_options, m_nLaunchPos);
    StopSupervisionWatchdog();
    ReleaseSingleInstance();
    // Discovery first, the service server last; the discovery server stops as it goes.
    m_pDiscovery = nullptr;
    while (!m_Servers.empty()) m_Servers.pop_back();
}
