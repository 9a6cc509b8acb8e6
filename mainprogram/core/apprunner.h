// TAppRunner: the main application thread's state. The thread brings every library up in a
// fixed order (start-up), serves the front panel (the main loop) and takes every library down in
// an order of its own (shut-down). Beside it run the device-change watcher, which tells the front
// panel about a new SD card, and the shut-down watcher, which turns the named shut-down events,
// and a close request the main window had from the platform (a power-off), into a close request
// to the main window every 250 ms until the shut-down has begun. The recent-status ring keeps the
// last ten Status, Warning and Error lines for the station's status report.
#pragma once
#include <array>

#include "base/services/locks.h"
#include "base/services/paths.h"
#include "base/values/ttime.h"
#include "frontpanel/displaymenu.h"
#include "mainprogram/menus/mainmenu.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class TSocketServer;

// The switches of the program's command line.
struct TCommandSwitches {
    bool debug = false;
    bool i2c = false;
    bool bypass = false;
    bool sdi = false;
    CString sdiPort = L"COM5:";

    // Reads the switches from the text (compared in upper case).
    static TCommandSwitches Parse(const CString& commandLine);
    // The report log's serial debug filter they give.
    int SerialFilter() const;
};

class TAppRunner {
public:
    static constexpr int RECENT_STATUS_COUNT = 10;
    static constexpr DWORD STARTUP_WATCHDOG_MS = 3600000;
    static constexpr DWORD EXIT_WATCHDOG_MS = 60000;
    static constexpr DWORD DEVICE_CHANGE_LIMIT_MS = 300000;
    static constexpr DWORD WATCHER_STOP_WAIT_MS = 2000;

    TAppRunner();
    virtual ~TAppRunner();
    TAppRunner(const TAppRunner&) = delete;
    TAppRunner& operator=(const TAppRunner&) = delete;

    // The thread entry: start-up, main loop, shut-down. Gives 0.
    static DWORD ThreadEntry(LPVOID runner);
    void SetCommandLine(const CString& commandLine) { m_strCommandLine = commandLine; }
    // The application's single-instance mutex, which tells the shut-down watcher that the
    // application has ended.
    void SetAppMutex(HANDLE mutex) { m_hAppMutex = mutex; }

    void StartUp();
    void MainLoop();
    void ShutDown();

    // The menu the main loop shows; the embedded main menu unless a test puts another here.
    void SetMainMenu(TDisplayMenu* menu) { m_pMainMenu = menu ? menu : &m_MainMenu; }

    // ---- recent status and the status report ----
    static void RecentStatusHandler(void* context, int level, LPCTSTR text);
    void ResetRecentStatus();
    CString StatusReport();
    // The runner whose status report the station's status hook gives (set by the start-up).
    static TAppRunner* Current();

    // ---- watchers ----
    static DWORD DeviceWatcher(LPVOID runner);
    static DWORD ShutdownWatcher(LPVOID runner);
    // The main window had a close request before the engine exited: the application is to shut
    // down. Set once for the life of the program (manual reset); the shut-down watcher repeats the
    // request from then on, and the front panel's long waits that read no keys end on it.
    static void RequestClose();
    static bool CloseRequested();
    static HANDLE CloseRequestEvent();
    bool StartDeviceWatcher();
    void StopDeviceWatcher();
    HANDLE GetDeviceWatcherThread() const { return m_hDeviceWatcher; }
    TStorageCards::ECardTypes StoredCards() const;

private:
    void ShowStep(LPCTSTR line1, LPCTSTR text);
    void BuildModuleTable();

    TMainMenu m_MainMenu;
    TDisplayMenu* m_pMainMenu = &m_MainMenu;
    std::array<CString, RECENT_STATUS_COUNT> m_RecentStatus;
    TCriticalSection m_RecentStatusLock;
    TTime m_InitTime;
    int64_t m_nInitTicks = 0;
    HANDLE m_hDeviceWatcher = nullptr;
    HANDLE m_hDeviceWatcherStop = nullptr;
    TStorageCards m_StorageCards;
    mutable TCriticalSection m_CardsLock;  // the device watcher writes the cards
    CString m_strCommandLine;
    HANDLE m_hAppMutex = nullptr;
    TSocketServer* m_pBXPServer = nullptr;
};
