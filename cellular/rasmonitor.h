// TRasMonitor: watches one dial-up link of a cellular device on a thread of its own. While the
// dial runs it hangs up a dial that has not ended within its time-out; afterwards it reads the
// link's state every 10 s while connected (5 s otherwise) and sets the device's reconnect event
// when the link is found disconnected. It only reads the link's state and sets the event; the
// device stops and deletes it before it hangs up.
#pragma once
#include <atomic>

#include "base/net/rasdial.h"
#include "base/net/thread.h"
#include "gprs_api.h"
#include "platform/text/strings.h"

class GPRS_API TRasMonitor : public TThread {
public:
    TRasMonitor(const CString& entry, const CString& deviceName, TRasDial& ras, HANDLE reconnect, DWORD dialTimeout);
    // Stops the thread before the members go.
    ~TRasMonitor() override;

    // The dial has returned: the watch begins.
    void SetDialEnded() { m_bDialEnded = true; }
    bool IsConnected() const { return m_bConnected.load(); }
    // True when the thread's stop event is signalled within ms.
    bool WaitForStop(DWORD ms);
    HANDLE GetStopEvent() const { return m_hStopEvent; }

protected:
    void ThreadLoop() override;

private:
    const CString m_entry;
    const CString m_deviceName;
    TRasDial& m_ras;
    HANDLE m_hReconnect;
    const DWORD m_dialTimeout;
    std::atomic<bool> m_bConnected{false};
    std::atomic<bool> m_bDialEnded{false};
};
