// Sentiq, the crash-dump watcher: started at boot from the launch list, it watches
// "\Windows\DumpFiles\" and, when a new dump folder appears, makes sure that the station
// reboots: a board watchdog that nothing kicks, the main program's orderly shut-down and reboot
// through "ShutdownSignal", and a forced reset when the station still runs after the grace time.
//
// A dump folder is new when it was not there at the start. The folders present at the start are
// known by their file identity (a rename, as the main program does when it has reported a dump,
// keeps it), not by their creation time, which a clock set at boot or set back makes unreliable.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "base/services/watchdog.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class TSentiq {
public:
    static constexpr DWORD START_PAUSE_MS = 1000;
    static constexpr DWORD CHANGE_PAUSE_MS = 1000;
    static constexpr DWORD RETRY_PAUSE_MS = 1000;
    static constexpr DWORD WATCHDOG_PERIOD_MS = 60000;
    static constexpr DWORD GRACE_MS = 70000;

    explicit TSentiq(DWORD graceMs = GRACE_MS) : m_nGraceMs(graceMs) {}

    // Runs from boot until the station resets.
    [[noreturn]] void Run(const CString& commandLine);

    // The launch sequence number of the command line: its leading number, 0 when there is none.
    static DWORD SequenceNumber(const CString& commandLine);

private:
    // Device, inode and creation time: a renamed folder keeps it; a new folder that gets the inode
    // of one that went has another creation time.
    using TFolderId = std::tuple<uint64_t, uint64_t, uint64_t>;
    using TFolders = std::map<TFolderId, CString>;

    // The folders of "\Windows\DumpFiles\" now; false when they cannot be listed.
    static bool ListFolders(TFolders& folders);
    static bool HoldsDump(const CString& folder);
    // Looks at the folders: acts on a new one that holds a dump.
    void Look();
    void Reboot();

    const DWORD m_nGraceMs;
    TFolders m_Known;  // the folders present at the start, and those acted on since
    HANDLE m_hShutdown = nullptr;
    std::unique_ptr<THardwareWatchdog> m_pWatchdog;
};
