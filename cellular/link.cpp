// The cellular device's packet-data link: the modem's port names, the dial-up entry kept in step
// with ModemAPN, the PPP dial and hang-up through TRasDial, the link monitor, and
// MakeSureConnected, which every sender calls to get the link up.
#include <new>

#include "base/services/report.h"
#include "cellular/gprs.h"
#include "cellular/rasmonitor.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"

namespace {

// The modem's initialisation on the packet-data port, before the context command.
const wchar_t kModemInit[] = L"E0V1&C1&D2";
// Passed to every dial as the number to call.
const wchar_t kDialNumber[] = L"*99***1#";
// IP header compression, remote default gateway, software compression, network logon.
constexpr DWORD kEntryOptions = 0x2218;
// The line speed handed to every dial.
constexpr DWORD kDialBaud = 115200;

}  // namespace

// ---- the link monitor ----

TRasMonitor::TRasMonitor(const CString& entry, const CString& deviceName, TRasDial& ras, HANDLE reconnect,
                         DWORD dialTimeout)
    : m_entry(entry), m_deviceName(deviceName), m_ras(ras), m_hReconnect(reconnect), m_dialTimeout(dialTimeout) {}

// Stopping first ends the monitor thread before its members go away.
TRasMonitor::~TRasMonitor() { Stop(); }

bool TRasMonitor::WaitForStop(DWORD ms) { return WaitForSingleObject(m_hStopEvent, ms) == WAIT_OBJECT_0; }

// Runs in two phases. First it waits in 1 s steps for the dial to end, and forces a hang-up of the
// entry once m_dialTimeout has passed since the loop began. Then it polls the connection state,
// every 10 s while connected and every 5 s otherwise, and sets the reconnect event only on
// "Disconnected". A stop request returns at once in either phase.
void TRasMonitor::ThreadLoop() {
    const DWORD start = GetTickCount();
    while (!m_bDialEnded) {
        if (WaitForStop(1000)) return;
        // Checked again after the wait, so a dial that ended during the wait is not forced off.
        if (m_bDialEnded) break;
        // Unsigned subtraction keeps the elapsed time right across a wrap of the tick counter.
        if (GetTickCount() - start >= m_dialTimeout) {
            Report.Status(L"RAS/PPP still trying to connect on %s, forcing hangup", m_entry);
            TRasDial::ForceHangup(m_entry);
            break;
        }
    }
    for (;;) {
        if (WaitForStop(m_bConnected ? 10000 : 5000)) return;
        const CString state = m_ras.GetRasConnectionState();
        if (state == L"Connected") {
            m_bConnected = true;
        } else {
            m_bConnected = false;
            // Any other state only clears the flag.
            if (state == L"Disconnected") SetEvent(m_hReconnect);
        }
    }
}

bool TGPRS::IsLinkMonitorRunning() { return m_pRasMonitor.load() != nullptr; }

bool TGPRS::CreateLinkMonitor(const CString& entry, DWORD interval) {
    // The monitor receives the reconnect event's handle. It is published only after Run succeeded,
    // so IsLinkMonitorRunning never sees a monitor whose thread failed to start.
    auto* monitor = new (std::nothrow) TRasMonitor(entry, GetFullName(), m_RasDial, m_hReconnect.get(), interval);
    if (!monitor) return false;
    if (!monitor->Run()) {
        delete monitor;
        return false;
    }
    m_pRasMonitor = monitor;
    return true;
}

void TGPRS::DeleteLinkMonitor() {
    // exchange takes the pointer and clears it in one step, so when two callers race, only one of
    // them stops and deletes the monitor.
    if (TRasMonitor* monitor = m_pRasMonitor.exchange(nullptr)) {
        monitor->Stop();
        delete monitor;
    }
}

// ---- names and the dial-up entry ----

CString TGPRS::GetComPort() const {
    // Example: m_nPort 2 gives "COM2:". The RAS and SMS names below differ only in their prefix.
    CString s;
    s.Format(L"COM%d:", m_nPort);
    return s;
}

CString TGPRS::GetRasPort() const {
    CString s;
    s.Format(L"GPR%d:", m_nPort);
    return s;
}

CString TGPRS::GetSMSPort() const {
    CString s;
    s.Format(L"SMS%d:", m_nPort);
    return s;
}

// Returns true even when the APN is missing; m_bAPNMissing then makes RasDialer and RasHangup skip
// the link.
bool TGPRS::SetAPN() {
    // An APN that cannot go into the context command is as good as none.
    const CString apn = ModemAPN.AsCString();
    if (apn.IsEmpty() || !CheckModemText(ModemAPN, L"ModemAPN")) {
        m_bAPNMissing = true;
        return true;
    }
    m_bAPNMissing = false;
    const CString entry = GetRasPort();
    const CString dial = TRasDial::CreateAPNDialString(apn);
    bool result = true;
    // The entry is rewritten only when verification of its dial and init strings fails.
    if (!m_RasDial.VerifyCustomDialString(entry, dial, kModemInit, true))
        result = m_RasDial.CreateModemSettings(entry, dial, kModemInit, true);
    if (m_RasDial.NeedRestart()) Report.Error(L"New GPRS configuration requires a reboot before it will take effect.");
    return result;
}

// ---- dial and hang-up ----

bool TGPRS::RasDialer(DWORD ms) {
    const CString name = GetFullName();
    // With no APN there is nothing to dial, so the call counts as done and callers do not treat it
    // as a failure.
    if (m_bAPNMissing) {
        m_bDialState = false;
        Report.Debug(L"%s APN not defined, will not connect to GPRS", name);
        return true;
    }
    m_bDialState = true;
    const CString entry = GetRasPort();
    // The monitor's limit is 1 s past the dial's own time-out of ms/1000 seconds, so it forces a
    // hang-up only when the dial overruns. Example: 60000 gives the dial 60 s and the monitor 61
    // s.
    StartRASMON(entry, ms + 1000);
    const DWORD code = m_RasDial.Dial(entry, kDialNumber, CString(ModemUserName.AsCString()),
                                      CString(ModemPassword.AsCString()), false, kDialBaud, true, L"", L"",
                                      kEntryOptions, ms / 1000);
    // Moves the monitor from its dial phase to its polling phase.
    if (TRasMonitor* monitor = m_pRasMonitor.load()) monitor->SetDialEnded();
    if (code != 0) {
        Report.Status(L"%s RAS/PPP failed to connect with code %d", name, static_cast<int>(code));
        CString text;
        text.Format(L"GPRS failed to connect (%d)", static_cast<int>(code));
        SMSNotify(text, false);
        return false;
    }
    m_bDialState = false;
    Report.Debug(L"%s RAS/PPP has connected to the network", name);
    return true;
}

bool TGPRS::RasHangup() {
    m_bDialState = true;
    const bool relayWasRunning = IsRelayRunning();
    // The monitor is stopped before the hang-up, so the "Disconnected" state that the hang-up
    // leads to does not set the reconnect event.
    StopRASMON();
    StopBXPCL();
    if (m_bAPNMissing) return true;
    // The relay's last bytes leave before the link goes.
    if (relayWasRunning) Sleep(1000);
    const bool ok = m_RasDial.Hangup();
    if (ok)
        Report.Debug(L"%s RAS/PPP has disconnected from the network", GetFullName());
    else
        Report.Status(L"%s RAS/PPP failed to disconnect from the network", GetFullName());
    m_bDialState = false;
    return ok;
}

bool TGPRS::IsLinkConnected() {
    // Both checks are needed: a link whose state reads connected counts as down when no monitor is
    // running, and MakeSureConnected then power-cycles.
    return m_pRasMonitor.load() != nullptr && m_RasDial.GetRasConnectionState() == L"Connected";
}

// ---- bringing the link up ----

bool TGPRS::MakeSureConnected(DWORD ms) {
    const DWORD start = GetTickCount();
    // The device lock is held through the whole attempt, power cycles included, so power switching
    // and other senders wait for it.
    TCriticalLock g(m_csDevice);
    if (IsLinkConnected()) return true;
    const CString name = GetFullName();
    bool connected = false;
    for (;;) {
        // A power cycle: the modem, the SMS service and the link start afresh.
        RasHangup();
        SignalSMSStop();
        if (!WaitForSMSStop(SMSStopWaitMs))
            Report.Warning(L"%s SMS service did not stop within %d s; powering off", name,
                           static_cast<int>(SMSStopWaitMs / 1000));
        ReleasePowerRequirement();
        SetDigital(true);
        // Cleared while the modem is off, so a reconnect signalled by the old link does not fire
        // again.
        ResetEvent(m_hReconnect.get());
        CheckForAbort(250);

        TakePowerRequirement();
        if (!SetDigital(false))
            Report.Error(L"%s Unable to enable relay on DIO%d:%d", name, RelayModule.AsInteger(),
                         RelayChannel.AsInteger());
        if (!CheckForAbort(0)) InitModem();
        if (m_bModemReady && !CheckForAbort(0)) {
            SignalSMSStart();
            RasDialer(60000);
            if (!CheckForAbort(0) && m_bConnectOnPowerOn) StartBXPCL();
        }

        connected = IsLinkConnected();
        // Another round starts only when at least 5 s of the budget would remain. Example: with ms
        // 120000, a round that ends 116 s after the start stops here, since 116000 + 5000 >=
        // 120000.
        if (connected || GetTickCount() - start + 5000 >= ms) break;
        bool outOfTime = false;
        // The 5 s pause before the next power cycle. A false result or an out-of-time report ends
        // the attempts.
        const bool goOn = WaitDuringTx(5000, outOfTime) && !outOfTime;
        // A link that came up meanwhile is kept.
        connected = IsLinkConnected();
        if (connected || !goOn) break;
    }
    return connected;
}
