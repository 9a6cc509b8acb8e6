// TStation: what identifies the running station. Its name lives in a small file of its own,
// "/Flash Disk/Station.dat" (the remote communications program reads it too); the main program
// gives it the table of program modules and announces its shut-down and debug mode through the
// three public flags, which the libraries read directly.
#pragma once
#include <atomic>
#include <cstdint>

#include "station_api.h"
#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "platform/text/strings.h"

// The main program's station status text.
using TStationStatusHook = CString (*)();

class STATION_API TStation {
public:
    TStation();
    virtual ~TStation();
    TStation(const TStation&) = delete;
    TStation& operator=(const TStation&) = delete;

    // The characters a station name may hold.
    static const wchar_t* const VALID_STATION_NAME_CHAR_SET;

    CString GetStationName();
    // False (name unchanged) when a character is not in the valid set; the file is not written.
    bool SetStationName(const CString& name);
    // The name file: Load takes the name from it (false when there is none or it is not valid),
    // Save writes it (through a temporary file, so a failed write keeps the old one).
    bool LoadStationData();
    bool SaveStationData();

    TTime GetTimeOfAppInit() const { return m_TimeOfAppInit; }
    int64_t GetTicksOfAppInit() const { return m_nTicksOfAppInit; }

    // Set by the main program at start, read by the servers' threads.
    void SetModuleInfo(const TStringArray& paths, const TStringArray& versions);
    int GetModuleCount() const;
    CString GetModulePath(int index) const;
    CString GetModuleVersion(int index) const;

    void SetStatusHook(TStationStatusHook hook);
    // Empty until the main program installs its callback.
    CString GetStatus();

    // Written by the main program, polled by the libraries' threads.
    std::atomic<bool> RebootOnExit;
    std::atomic<bool> ShutdownStarted;
    std::atomic<bool> DebugMode;

private:
    TTime m_TimeOfAppInit;
    int64_t m_nTicksOfAppInit;
    TStringArray m_ModulePaths;
    TStringArray m_ModuleVersions;
    CString m_strName;
    TCriticalSection m_NameLock;
    mutable TCriticalSection m_InfoLock;  // the module lists and the status hook
    TStationStatusHook m_pfnStatus;
};

extern STATION_API TStation Station;

// This library's file and version.
STATION_API CString GetStationPath();
STATION_API CString GetStationVersion();
