/*
 * Runs main-program supervision under one mutex. OnStartWatchDog and OnStopWatchDog switch it on
 * and off. Each session pass calls CheckMainProgram, which kicks "RemoteWD" and, at most once per
 * interval, asks the main program for an Ack over a loopback link. The lock is released during the
 * exchange, so passes on other sessions wait only for state changes. A second failed check in a
 * row ends in RebootStation.
 */
#include "remote/programs/supervision.h"

#include <memory>
#include <mutex>

#include "base/services/boardapi.h"
#include "base/values/bxpdata.h"
#include "platform/board/board.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "remote/programs/processes.h"
#include "remote/service/mailbox.h"
#include "remote/service/mainlink.h"
#include "remote/startup/debugout.h"
#include "remote/startup/identity.h"

namespace {

std::mutex g_lock;  // the due test, the state and the watchdog
bool g_enabled = false;
DWORD g_lastCheckTick = 0;
// True until a check fails; a failure while it is already false calls for a reboot.
bool g_lastPassed = true;
std::unique_ptr<THardwareWatchdog> g_watchdog;

TMainLink& CheckLink() {
    static TMainLink* link = new TMainLink;  // kept for the life of the process
    return *link;
}

void StopWatchdogLocked() {
    if (!g_watchdog) return;
    g_watchdog->Close();
    g_watchdog.reset();
}

void StartWatchdogLocked() {
    // Any held watchdog is closed first, so a second start replaces it rather than adding one.
    StopWatchdogLocked();
    if (g_remoteOptions.Debug) {
        RemoteDebug(L"Remote started with /DEBUG so Watchdog is disabled.\r\n");
        return;
    }
    auto watchdog = std::make_unique<THardwareWatchdog>(L"RemoteWD", SUPERVISION_WATCHDOG_PERIOD_MS);
    if (!watchdog->IsCreated()) {
        RemoteDebug(L"Warning. Remote failed creating/starting watchdog.\r\n");
        return;
    }
    if (!watchdog->Start()) return;  // closed without a word
    g_watchdog = std::move(watchdog);
}

}  // namespace

void StartSupervisionWatchdog() {
    std::lock_guard<std::mutex> hold(g_lock);
    StartWatchdogLocked();
}

void StopSupervisionWatchdog() {
    std::lock_guard<std::mutex> hold(g_lock);
    StopWatchdogLocked();
}

void OnStartWatchDog() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_enabled = true;
    g_lastCheckTick = GetTickCount();
    g_lastPassed = true;
    StartWatchdogLocked();
}

void OnStopWatchDog() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_enabled = false;
    g_lastCheckTick = GetTickCount();
    g_lastPassed = true;
    StopWatchdogLocked();
}

bool SupervisionEnabled() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_enabled;
}

bool SupervisionWatchdogOpen() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_watchdog != nullptr;
}

bool LastSupervisionCheckPassed() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_lastPassed;
}

void CheckMainProgram(const std::function<void(const CString&)>& writeToPort) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Supervision off or /DEBUG closes a held watchdog on every pass.
        if (!g_enabled || g_remoteOptions.Debug) {
            StopWatchdogLocked();
            return;
        }
        if (g_watchdog) g_watchdog->Kick();
        const DWORD now = GetTickCount();
        // Unsigned subtraction survives the tick counter's wrap: last 0xFFFFFF00 and now 0x100
        // give 512 ms.
        if (now - g_lastCheckTick <= SUPERVISION_CHECK_INTERVAL_MS) return;
        // The tick is stored before the exchange, so other sessions do not start a second check
        // meanwhile.
        g_lastCheckTick = now;
    }
    bool passed = false;
    {
        // Up to 10 s to send and 10 s to receive; passed stays false when the link does not open.
        TMainLinkHold hold(&CheckLink());
        if (hold.Open()) {
            TBXPData request;
            request.Write(TProtoOpcode::CheckWatchDog);
            TBXPData reply;
            passed = CheckLink().Send(request, SUPERVISION_CHECK_TIMEOUT_MS) &&
                     CheckLink().Receive(reply, SUPERVISION_CHECK_TIMEOUT_MS) &&
                     reply.GetFirstOpcode() == TProtoOpcode::Ack;
        }
    }
    bool reboot = false;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // A pass clears the failure; a first failure only warns.
        if (passed) {
            g_lastPassed = true;
        } else if (g_lastPassed) {
            g_lastPassed = false;
        } else {
            reboot = true;
        }
    }
    if (passed) {
        PostToSessions(1, L"\r\nREMOTE: WatchDog check passed.\r\n");
    } else if (!reboot) {
        PostToSessions(1, L"\r\nREMOTE: WatchDog Check Failed.\r\n");
    } else {
        const CString text = L"\r\n" + g_modelName + L"NORVO WatchDog Check Failed. REBOOTING.\r\n";
        // writeToPort may be empty, so it is tested; the text goes to the sessions as well.
        if (writeToPort) writeToPort(text);
        PostToSessions(0xFFFFFFFFu, text);
        Sleep(1000);
        RebootStation();
    }
}

void ArmRebootWatchdog() {
    // The holder lets go of a running watchdog: it stays armed until the board resets.
    THardwareWatchdog reboot(L"Reboot60Sec", REBOOT_WATCHDOG_PERIOD_MS);
    reboot.Start();
    reboot.Detach();
    HANDLE shutdown = CreateEvent(nullptr, TRUE, FALSE, L"ShutdownSignal");
    if (shutdown) {
        SetEvent(shutdown);
        CloseHandle(shutdown);
    }
}

// "Reboot60Sec" is armed before the wait of up to about 30 s, so its 60 s run while the main
// program ends.
void RebootStation() {
    ArmRebootWatchdog();
    WaitProcessEnd(g_mainAppFile);
    board::Reset(L"Remote: reboot");
}
