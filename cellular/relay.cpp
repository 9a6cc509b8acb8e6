/*
 * Runs the BXP/CL relay on its own thread. ThreadLoop tries the primary address and then the
 * secondary, and logs in with the station name and password. RunSession then joins that server
 * connection to the local command line until a stop or a close. Start and Stop pair the owner's
 * modem power use through m_bOwnerUse, while a self-contained relay takes and gives back its own
 * use inside ThreadLoop and tells the device when it starts and ends. Every pause goes through
 * StopWait, so either the relay's stop or the device's stop ends it.
 */
#include "cellular/relay.h"

#include "base/net/remoteclients.h"
#include "base/services/report.h"
#include "cellular/gprs.h"
#include "platform/kernel/sync.h"

TBXPCLRelay::TBXPCLRelay(const CString& name, const CString& primary, const CString& secondary, int port,
                         const CString& stationName, const CString& password, bool oneShot, bool selfContained,
                         TGPRS* device)
    : m_name(name),
      m_primary(primary),
      m_secondary(secondary),
      m_port(port),
      m_stationName(stationName),
      m_password(password),
      m_bOneShot(oneShot),
      m_pDevice(device),
      m_hDeviceStop(device ? device->GetStopEvent() : nullptr) {
    // m_bAutoDelete doubles as the self-contained flag: Start, Stop, the destructor and ThreadLoop
    // all choose their path by it.
    m_bAutoDelete = selfContained;
}

TBXPCLRelay::~TBXPCLRelay() {
    // A self-contained relay deletes itself from its own thread, after its loop.
    if (!m_bAutoDelete) Stop();
}

bool TBXPCLRelay::Start() {
    // Only an owned relay takes the power use here; a self-contained one takes its own in
    // ThreadLoop, so the count rises once either way.
    if (m_pDevice && !m_bAutoDelete) {
        m_pDevice->SwitchPower(true, false);
        m_bOwnerUse = true;
    }
    // The device is told before Run so that its count of one-shot relays covers the whole thread;
    // when Run fails, each step is undone in turn.
    if (m_bAutoDelete && m_pDevice) m_pDevice->OneShotRelayStarted();
    if (Run()) return true;
    if (m_bAutoDelete && m_pDevice) m_pDevice->OneShotRelayEnded();
    if (m_bOwnerUse.exchange(false)) m_pDevice->GivePowerUse();
    return false;
}

void TBXPCLRelay::Stop() {
    if (!IsDone()) TThread::Stop();
    // Also after a thread that ended on the device's stop: the use was taken for the owner.
    if (m_bOwnerUse.exchange(false)) m_pDevice->GivePowerUse();
}

void TBXPCLRelay::SignalStop() { SetEvent(m_hStopEvent); }

bool TBXPCLRelay::StopWait(DWORD ms) {
    HANDLE handles[2] = {m_hStopEvent, m_hDeviceStop};
    const DWORD count = m_hDeviceStop ? 2 : 1;
    // Either event counts as a stop. WAIT_FAILED also counts, so a failed wait ends the loops
    // instead of letting them run on without pausing.
    const DWORD w = WaitForMultipleObjects(count, handles, FALSE, ms);
    return w < WAIT_OBJECT_0 + count || w == WAIT_FAILED;
}

CString TBXPCLRelay::GetConnectedAddress() {
    TCriticalLock g(m_csState);
    return m_connectedTo;
}

void TBXPCLRelay::SetConnected(const CString& address) {
    TCriticalLock g(m_csState);
    m_connectedTo = address;
    // An empty address marks the relay as not connected, as RunSession does at its end.
    m_bConnected = !address.IsEmpty();
}

bool TBXPCLRelay::TryAddress(const CString& address, bool primary, bool& first) {
    const CString nameLine = m_stationName + L"\r";
    const CString passwordLine = m_password + L"\r";
    // first is shared over both addresses, so with both failing the tries run at about 0, 5 and 10
    // s on the primary and then 15, 20 and 25 s on the secondary, plus the time each connect
    // takes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Tries are five seconds apart, also from the last try on the other address.
        if (!first && StopWait(RetryPauseMs)) return false;
        first = false;
        if (m_server.Connect(address.c_str(), m_port, TCPSocket) != 0) {
            m_server.Close(false);
            // The secondary address reports a failed connect, while the primary reports only a
            // connect whose login lines fail (below).
            if (!primary)
                Report.Status(L"%s BXP/CL could not connect to %s:%d", m_name, address, m_port);
            continue;
        }
        bool sent;
        // The primary gets the two lines as separate writes and the secondary as one; each counts
        // as sent only when its whole length was written.
        if (primary) {
            sent = m_server.Write(nameLine, WriteTimeoutMs) == nameLine.GetLength() &&
                   m_server.Write(passwordLine, WriteTimeoutMs) == passwordLine.GetLength();
        } else {
            const CString both = nameLine + passwordLine;
            sent = m_server.Write(both, WriteTimeoutMs) == both.GetLength();
        }
        if (sent && !m_server.Closed()) {
            SetConnected(address);
            return true;
        }
        m_server.Close(false);
        if (primary) Report.Status(L"%s BXP/CL could not connect to %s:%d", m_name, address, m_port);
    }
    return false;
}

void TBXPCLRelay::RunSession(const CString& address) {
    Report.Status(L"%s BXP/CL connected to %s:%d", m_name, address, m_port);
    TSocketClient local;
    // When the local command line refuses, the server connection is closed at once and the pass
    // ends with the disconnect report.
    if (local.Connect(L"localhost", REMOTE_SHELL_PORT, TCPSocket) == 0) {
        HANDLE stops[2] = {m_hStopEvent, m_hDeviceStop};
        RelaySockets(m_server, local, stops, m_hDeviceStop ? 2 : 1);
        local.Close(true);
    }
    m_server.Close(true);
    Report.Status(L"%s BXP/CL disconnected from %s:%d", m_name, address, m_port);
    SetConnected(CString());
}

void TBXPCLRelay::ThreadLoop() {
    const bool ownPower = m_pDevice && m_bAutoDelete;
    if (ownPower) m_pDevice->SwitchPower(true, false);
    const bool anyAddress = !m_primary.IsEmpty() || !m_secondary.IsEmpty();
    // Nothing to connect to: a long-lived relay waits for its stop.
    if (!anyAddress && !m_bOneShot) StopWait(INFINITE);
    // After the infinite wait above, this loop sees the stop at once and ends; a one-shot relay
    // with no address runs one pass that tries nothing.
    while (!StopWait(0)) {
        bool first = true;
        bool connected = false;
        if (!m_primary.IsEmpty()) connected = TryAddress(m_primary, true, first);
        if (!connected && !m_secondary.IsEmpty() && !StopWait(0)) connected = TryAddress(m_secondary, false, first);
        if (connected) RunSession(GetConnectedAddress());
        // Only a one-shot relay whose name starts with STAP tells the device of the failure by
        // SMS.
        if (!connected && m_bOneShot && m_pDevice && m_name.Left(4) == L"STAP")
            m_pDevice->SMSNotify(m_name + L" failed (could not connect)", false);
        if (m_bOneShot) break;
        // A stop cuts the pause short, and the next StopWait(0) then ends the loop.
        StopWait(RetryPauseMs);
    }
    m_server.Close(false);
    if (ownPower) m_pDevice->GivePowerUse();
    if (m_bAutoDelete && m_pDevice) m_pDevice->OneShotRelayEnded();
}
