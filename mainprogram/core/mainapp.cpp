/*
 * Runs the program once. InitInstance claims a named mutex so a second copy stops early, starts
 * Winsock 2.2, and shows the main dialog, whose worker thread runs the application. After the
 * dialog closes, InitInstance waits for that thread. ExitInstance then frees the mutex and
 * Winsock, and reboots when the station asks for it.
 */
#include "mainprogram/core/mainapp.h"

#include "base/services/boardapi.h"
#include "base/services/report.h"
#include "mainprogram/core/maindialog.h"
#include "platform/net/net.h"
#include "platform/text/errors.h"
#include "platform/kernel/sync.h"
#include "setup/station.h"

TMainApp theApp;

namespace {

// The main application thread has ended once the window closed; this bounds the wait for its
// last step.
constexpr DWORD kAppThreadEndWait = 30000;

}  // namespace

TMainApp::TMainApp() = default;

TMainApp::~TMainApp() = default;

int TMainApp::Run(const CString& commandLine) {
    m_lpCmdLine = commandLine;
    InitInstance();
    return ExitInstance();
}

BOOL TMainApp::InitInstance() {
    Report.Debug(L"InitInstance() running");
    m_hMutex = CreateMutex(nullptr, TRUE, API_GetApp());
    // If the named mutex already existed, another copy owns it; the early return skips the dialog.
    if (m_hMutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        Report.Warning(L"Detected previous instance of application. Aborting.");
        return FALSE;
    }
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        Report.Warning(L"Windows sockets failed to initialize.");
    } else if (data.wVersion != MAKEWORD(2, 2)) {
        WSACleanup();
        Report.Warning(L"Windows sockets failed to initialize: version requested not supported.");
    } else {
        m_bWinsock = true;
    }
    m_strRegistryKey = L"Brenik, Corp";

    m_AppRunner.SetCommandLine(m_lpCmdLine);
    m_AppRunner.SetAppMutex(m_hMutex);
    TMainDialog dialog(&m_AppRunner);
    dialog.DoModal();
    // The wait is bounded so that a hung worker cannot keep the program from exiting.
    if (HANDLE thread = dialog.GetAppThread()) {
        if (WaitForSingleObject(thread, kAppThreadEndWait) != WAIT_OBJECT_0)
            Report.Warning(L"Main application thread still running at exit");
    }
    return FALSE;
}

int TMainApp::ExitInstance() {
    Report.Debug(L"ExitInstance() running");
    if (m_hMutex) {
        const DWORD got = WaitForSingleObject(m_hMutex, 0);
        if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED_0) {
            // The mutex was created owned and the wait above claims it again, so two releases are
            // needed to free it for a later copy.
            ReleaseMutex(m_hMutex);
            ReleaseMutex(m_hMutex);
            if (m_bWinsock) WSACleanup();
            m_bWinsock = false;
        }
        CloseHandle(m_hMutex);
        m_hMutex = nullptr;
    }
    // The reboot comes after all cleanup.
    if (Station.RebootOnExit) API_Reboot();
    return 0;
}
