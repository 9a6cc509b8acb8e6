// TBXPCLRelay: the command-line relay ("BXP/CL"). A station behind a cellular link cannot be
// called, so it calls a command server: it announces itself with two lines (the station name,
// then the password, each ended by CR) and joins that connection to the station's own command
// line on local port 24 until either side closes. The device keeps one long-lived relay while
// its power-on action is "Connect"; the STAP command starts a one-shot relay that powers the
// modem for its own run and deletes itself at its end.
//
// Threads: the relay runs on its own thread. Start and Stop come from the device's thread under
// the device lock (the STAP relay is started once and ends on its own). It watches its own stop
// event and the device's; the only device state it touches is the modem's power count (locked)
// and, for a failed STAP, the notification queue.
#pragma once
#include <atomic>

#include "base/net/socketserver.h"
#include "base/net/thread.h"
#include "base/services/locks.h"
#include "gprs_api.h"
#include "platform/text/strings.h"

class TGPRS;

class GPRS_API TBXPCLRelay : public TThread {
public:
    // The pause after a failed try, and after every pass that ended without a session or with
    // one, so that a server or a command line that is down is not called again at once.
    static constexpr DWORD RetryPauseMs = 5000;
    // The bound of each write to the server and of the login lines.
    static constexpr int WriteTimeoutMs = 60000;

    TBXPCLRelay(const CString& name, const CString& primary, const CString& secondary, int port,
                const CString& stationName, const CString& password, bool oneShot, bool selfContained,
                TGPRS* device);
    // Stops the thread first.
    ~TBXPCLRelay() override;

    // Runs the thread; a relay with a device that is not self-contained first takes a use of the
    // modem's power for its owner, and gives it back when the thread cannot start.
    bool Start();
    // Ends the thread (when it runs) and gives back the owner's power use (once).
    void Stop();
    // Sets the stop event only (the owner's Stop follows).
    void SignalStop();
    // True when the relay's or the device's stop event is signalled within ms.
    bool StopWait(DWORD ms);

    bool IsConnected() const { return m_bConnected.load(); }
    CString GetConnectedAddress();
    const CString& GetName() const { return m_name; }

protected:
    void ThreadLoop() override;

private:
    // Up to three tries on one address; true when connected (the login lines sent and the
    // connection still open). primary: the primary address's reporting and separate writes.
    bool TryAddress(const CString& address, bool primary, bool& first);
    // The server joined to the local command line until a stop or a close.
    void RunSession(const CString& address);
    void SetConnected(const CString& address);

    TSocketClient m_server;
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bOwnerUse{false};  // Start took a power use for the owner
    CString m_connectedTo;
    TCriticalSection m_csState;
    const CString m_name;
    const CString m_primary;
    const CString m_secondary;
    const int m_port;
    const CString m_stationName;
    const CString m_password;
    const bool m_bOneShot;
    TGPRS* const m_pDevice;
    HANDLE m_hDeviceStop = nullptr;
};
