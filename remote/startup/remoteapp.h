// TRemoteApp: the life of the Remote program. InitInstance works out the product, finishes a
// self-update, makes this the only running copy, reads the options, creates the port sessions,
// starts the servers and the session threads, starts the main program when asked, runs the
// console session until the program is told to end, and then stops everything in a fixed order
// and may start another copy of itself.
//
// The sessions and the TCP servers arrive in parts of their own; each fills its list below and
// so slots into the start-up at its place. Until a part fills them Remote has no session and
// waits for its end flag.
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "base/net/socketserver.h"
#include "platform/kernel/handles.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"
#include "remote/startup/portspecification.h"

class TDiscoveryServer;

// A session the option text asks for.
struct TPlannedSession {
    TPortSpec spec;
    CString name;    // "COM2:9600"
    CString device;  // "COM2:"
};

// The sessions of the port specifications, in order: the first specification of each port
// number; none on COM1 with /NOCOM1.
std::vector<TPlannedSession> PlanPortSessions(const CString& options, bool noCom1);
// The default console: COM1 at 115,200 baud, kind COM, the usual time-outs.
TPlannedSession DefaultConsoleSession();

class TRemoteApp {
public:
    static constexpr int SESSION_SLOTS = 52;
    static constexpr int SERVER_RETRIES = 31;      // one budget for every server's start
    static constexpr DWORD SERVER_RETRY_MS = 1000;
    static constexpr DWORD INSTANCE_WAIT_MS = 60000;
    static constexpr DWORD SETTLE_MS = 5000;

    TRemoteApp();
    ~TRemoteApp();
    TRemoteApp(const TRemoteApp&) = delete;
    TRemoteApp& operator=(const TRemoteApp&) = delete;

    // The program: SIGTERM and SIGINT end it as EndProgram does; InitInstance; 0.
    int Run(const CString& commandLine);
    // The whole start-up, run and shut-down of the command line in m_lpCmdLine; 0.
    int InitInstance();
    CString m_lpCmdLine;
    // Asks the program to end (no relaunch unless a flag asks for one).
    void EndProgram();

    // ---- the steps, in the start-up's order ----
    // The single-instance mutex "Remote" (unless /MULTIPLE); false when this copy must end.
    bool TakeSingleInstance(const CString& commandLine);
    void ReleaseSingleInstance();
    // The Ethernet marker files on the flash disk.
    static void SwitchEthernetPower();
    // The event "VIDEOHOOK", handed to the screen watcher; whether it existed before.
    void OpenScreenHook();
    bool ScreenHookExisted() const { return m_bScreenHookExisted; }
    // Construct the servers (nothing listens yet): service, telnet 23, 24, 1023, discovery.
    void ConstructServers();
    // Step 12: a session per port specification.
    void CreatePortSessions();
    // Starts every server on its port, retrying after a second while it fails; one budget of
    // retries serves them all, and a server that gives up writes its warning.
    void StartServers();
    // Step 15: the default console on COM1.
    void CreateDefaultConsole();
    // The serial debug output is switched off when SYSTEM\BRENIK SERIALDEBUG is 0.
    static void ApplySerialDebugSwitch();
    // Step 20: the console loop, or the wait for the end flag without a console.
    void RunConsole();
    // Step 21.
    void ShutDown();

    // ---- the lists the other parts fill ----
    struct TServerStart {
        std::unique_ptr<TSocketServer> server;
        int port = 0;
        CString warning;
        bool stoppedAtShutDown = true;  // StopServer at the shut-down (else it stops as it goes)
    };
    // In the order of construction; destroyed in the reverse order.
    std::vector<TServerStart> m_Servers;
    TDiscoveryServer* m_pDiscovery = nullptr;

    struct TSessionSteps {
        // Steps 12 and 15: makes the session of a specification in its slot; true when made.
        std::function<bool(const TPlannedSession&)> create;
        std::vector<std::function<void()>> startConsoleLink;     // step 17
        std::vector<std::function<void()>> startSessionThreads;  // step 18
        // Step 20: the console's session loop; true when a replacement console took over and
        // the loop runs again.
        std::function<bool()> runConsoleLoop;
        // EndProgram: every session on hold.
        std::function<void()> holdSessions;
        std::vector<std::function<void()>> holdAndStopSessions;  // step 21, before the servers stop
        std::vector<std::function<void()>> deleteSessions;       // step 21, after the servers stop
    };
    TSessionSteps m_Sessions;
    std::array<bool, SESSION_SLOTS> m_SlotTaken{};
    int m_nConsoleIndex = -1;
    int m_nLaunchPos = -1;  // where "/LAUNCH" stands in the option text, -1: not there

    HANDLE EndEvent() const { return m_hEndEvent.get(); }

private:
    bool CreateSession(const TPlannedSession& planned);

    platform::UniqueHandle m_hMutex;
    platform::UniqueHandle m_hEndEvent;
    platform::UniqueHandle m_hScreenHook;
    bool m_bScreenHookExisted = false;
};

extern TRemoteApp theRemoteApp;

// The command line as one text: the launcher and StartProgram pass it whole as the first
// argument; started by hand, the arguments are joined with blanks.
CString RemoteCommandLine(int argc, char** argv);
