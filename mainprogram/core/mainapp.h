// TMainApp: the application object, one per program (theApp). It lets only one copy of the
// program run on a station, starts Winsock and runs the main window until the program ends;
// after the window has closed it resets the station when a reboot was requested.
#pragma once
#include "mainprogram/core/apprunner.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class TMainApp {
public:
    TMainApp();
    virtual ~TMainApp();
    TMainApp(const TMainApp&) = delete;
    TMainApp& operator=(const TMainApp&) = delete;

    // False always: the application ends when it returns.
    virtual BOOL InitInstance();
    virtual int ExitInstance();
    // InitInstance, then ExitInstance; the program's exit code.
    int Run(const CString& commandLine);

    CString m_lpCmdLine;
    CString m_strRegistryKey;
    HANDLE m_hMutex = nullptr;
    TAppRunner m_AppRunner;

private:
    bool m_bWinsock = false;
};

extern TMainApp theApp;
