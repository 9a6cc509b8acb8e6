#include "remote/programs/selfupdate.h"

#include "platform/files/atomicfile.h"
#include "platform/text/errors.h"
#include "remote/programs/processes.h"
#include "remote/startup/debugout.h"
#include "remote/startup/identity.h"

std::atomic<bool> g_relaunchBuiltIn{false};
std::atomic<bool> g_finishSelfUpdate{false};
std::atomic<bool> g_relaunchFlash{false};
std::atomic<bool> g_updateMapping{false};
std::atomic<bool> g_newRemotePending{false};
std::atomic<bool> g_flashRemoteReplaced{false};

namespace {

const wchar_t kBuiltInRemote[] = L"\\windows\\remote.exe";
const wchar_t kFlashRemote[] = L"\\flash disk\\remote.exe";
const wchar_t kNewFlashRemote[] = L"\\flash disk\\remote.exe.new";

}  // namespace

bool CompleteSelfUpdate(CString& commandLine) {
    // A case-sensitive search, hence the capitalised line; 10 is the length of "/NEWREMOTE".
    const int at = commandLine.Find(L"/NEWREMOTE");
    if (at < 0) return false;
    commandLine.Delete(at, 10);
    // One step: a failure leaves the old flash copy in place.
    if (!ReplaceBoardFileWith(kNewFlashRemote, kFlashRemote)) {
        RemoteDebug(L"Could not put the new Remote in place (error %u).\r\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    return StartProgram(kFlashRemote, commandLine);
}

CString MapUpdateTarget(const CString& path) {
    if (!g_updateMapping) return path;
    if (!g_modulePath.IsEmpty() && path.CompareNoCase(g_modulePath) == 0) {
        // The two flags record which target was written last: the own file sets pending, the flash
        // copy clears it.
        g_newRemotePending = true;
        g_flashRemoteReplaced = false;
        return path + L".new";
    }
    if (path.CompareNoCase(L"\\Flash Disk\\Remote.exe") == 0) {
        g_flashRemoteReplaced = true;
        g_newRemotePending = false;
    }
    return path;
}

void RelaunchAtExit(CString options, int launchPos) {
    // 7 is the length of "/LAUNCH"; it is removed only when found at the given position.
    if (launchPos >= 0 && options.Mid(launchPos, 7) == L"/LAUNCH") options.Delete(launchPos, 7);
    // Only the first set flag acts, in this order.
    if (g_relaunchBuiltIn) {
        if (StartProgram(kBuiltInRemote, L"/LAUNCH")) RemoteDebug(L"Running \\Windows\\Remote.exe /LAUNCH\r\n");
    } else if (g_finishSelfUpdate) {
        // The switches are joined to the options with no blank between.
        StartProgram(kBuiltInRemote, options + L"/NEWREMOTE/NORVO");
    } else if (g_relaunchFlash) {
        // The flash copy is tried only when this copy runs from \Windows; otherwise, or when that
        // start fails, the built-in copy is started with "/LAUNCH".
        if (g_runsFromWindows && StartProgram(kFlashRemote, options)) {
            RemoteDebug(L"Running \\Flash Disk\\Remote.exe %s\r\n", options.GetString());
            return;
        }
        if (StartProgram(kBuiltInRemote, options + L"/LAUNCH"))
            RemoteDebug(L"Running \\Windows\\Remote.exe %s/LAUNCH\r\n", options.GetString());
    }
}
