#include "crashdumps/sentiq.h"

#include <sys/stat.h>

#include "platform/board/power.h"
#include "platform/files/boardpath.h"
#include "platform/files/changenotify.h"
#include "platform/files/debug.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/sync.h"
#include "platform/text/errors.h"

namespace {

const wchar_t kDumpFolder[] = L"\\Windows\\DumpFiles\\";
const wchar_t kShutdownEvent[] = L"ShutdownSignal";
const wchar_t kWatchdogName[] = L"Sentiq";

}  // namespace

DWORD TSentiq::SequenceNumber(const CString& commandLine) {
    const LONG n = _wtol(commandLine.GetString());
    return static_cast<DWORD>(n);
}

bool TSentiq::ListFolders(TFolders& folders) {
    folders.clear();
    WIN32_FIND_DATA fd;
    HANDLE find = FindFirstFile(CString(CString(kDumpFolder) + L"*.*").GetString(), &fd);
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_NO_MORE_FILES;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        const CString folder = CString(kDumpFolder) + fd.cFileName;
        std::string host;
        struct stat st{};
        if (!MapBoardPath(folder.GetString(), host) || ::stat(host.c_str(), &st) != 0) continue;
        const uint64_t created = (static_cast<uint64_t>(fd.ftCreationTime.dwHighDateTime) << 32) |
                                 fd.ftCreationTime.dwLowDateTime;
        folders[{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), created}] = folder;
    } while (FindNextFile(find, &fd));
    FindClose(find);
    return true;
}

bool TSentiq::HoldsDump(const CString& folder) {
    WIN32_FIND_DATA fd;
    HANDLE find = FindFirstFile(CString(folder + L"\\*.kdmp").GetString(), &fd);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return true;
}

void TSentiq::Run(const CString& commandLine) {
    // The folders of the start: their dumps caused the last reboot, or are older still.
    ListFolders(m_Known);
    Sleep(START_PAUSE_MS);
    m_hShutdown = CreateEvent(nullptr, TRUE, FALSE, kShutdownEvent);
    SignalStarted(SequenceNumber(commandLine));

    for (;;) {
        HANDLE change = FindFirstChangeNotification(kDumpFolder, TRUE, FILE_NOTIFY_CHANGE_DIR_NAME);
        if (change == INVALID_HANDLE_VALUE) {
            // No dump folder yet: asked again after a pause.
            Sleep(RETRY_PAUSE_MS);
            continue;
        }
        // The look comes once the request stands, so that a change made while no request stood
        // (before the first one, during the pause after a change) is not lost.
        Look();
        if (WaitForSingleObject(change, INFINITE) == WAIT_OBJECT_0) Sleep(CHANGE_PAUSE_MS);
        FindCloseChangeNotification(change);
    }
}

void TSentiq::Look() {
    TFolders now;
    if (!ListFolders(now)) return;
    // A known folder stays known even when a listing misses it: a listing made while a folder
    // is renamed may leave it out, and forgetting it then would take it for new at the next look.
    for (const auto& [id, folder] : now) {
        if (m_Known.count(id) || !HoldsDump(folder)) continue;
        m_Known[id] = folder;
        Reboot();
    }
}

void TSentiq::Reboot() {
    // From now on the board resets the station within the watchdog's period whatever follows.
    if (!m_pWatchdog) m_pWatchdog = std::make_unique<THardwareWatchdog>(kWatchdogName, WATCHDOG_PERIOD_MS);
    m_pWatchdog->Start();
    if (m_hShutdown) SetEvent(m_hShutdown);
    Sleep(m_nGraceMs);
    OutputDebugString(L"Sentiq: Failed to reboot!");
    SetSystemPowerState(nullptr, POWER_STATE_RESET, POWER_FORCE);
}
