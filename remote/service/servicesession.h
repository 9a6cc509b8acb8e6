// The station-protocol side of one connection to Remote's service port, apart from its socket:
// the login, the access gate, and the dispatch of every request: Remote's own answers and the
// relays to the main program. The connection (serviceserver.h) supplies the socket; the tests and
// the fuzz target supply their own.
#pragma once
#include <atomic>
#include <memory>

#include "base/values/bxpdata.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"
#include "remote/screen/screenmirror.h"
#include "remote/service/mainlink.h"

class TServiceSession {
public:
    static constexpr DWORD SEND_MS = 60000;
    static constexpr DWORD PC_ANSWER_MS = 30000;  // the PC's next message in a block relay

    // mainLink: the loopback link to the main program, owned; null for none (every relay and
    // notice then finds the main program away).
    explicit TServiceSession(std::unique_ptr<TMainLink> mainLink);
    virtual ~TServiceSession();
    TServiceSession(const TServiceSession&) = delete;
    TServiceSession& operator=(const TServiceSession&) = delete;

    // The peer: one message to it (wrapped in one Data field) and one message from it.
    virtual bool Send(TBXPData& message) = 0;
    virtual bool Receive(TBXPData& message, DWORD ms) = 0;

    // The connection's start: a local peer is logged in at once; a peer from the network is
    // when the station has no users file (the open station).
    void Start(bool localPeer, const CString& peerAddress);
    // One message of the peer, through the gate, then served.
    void HandleMessage(TBXPData& message);
    // The end of the connection.
    void CleanUp();

    // The connection loop's wait: for the peer's data (or stop) and, as the peer asked, for a
    // screen change or the next periodic push, which is sent here.
    enum class EWake { Data, Stop, Pushed };
    EWake WaitForWork(HANDLE dataReady, HANDLE stop);
    // Set by the screen watcher when the screen changed.
    HANDLE ScreenEvent() const { return m_hScreenEvent.get(); }
    const TScreenMirror& Screen() const { return m_Screen; }
    // The longest wait of ScreenDeltaReq for a change.
    static constexpr DWORD SCREEN_DELTA_WAIT_MS = 1000;
    DWORD ScreenDeltaWaitMs = SCREEN_DELTA_WAIT_MS;

    bool Login(const CString& name, const CString& password);
    void Logout();

    bool LoggedIn() const { return m_bLoggedIn; }
    const CString& UserName() const { return m_strUserName; }
    int Level() const { return m_nLevel; }
    DWORD Rights() const { return m_dwRights; }
    TMainLink* MainLink() const { return m_pMainLink.get(); }

    // The pause before a failed login is answered.
    DWORD FailedLoginDelayMs = 1000;

    // ---- the com-port service (comservices.cpp) ----
    // The slot of the open port (0: none), and whether its traffic is copied to this peer.
    int OpenPort() const { return m_nOpenPort; }
    bool Capturing() const { return m_bCapture; }
    bool HoldsLock() const { return m_bLocked; }
    // The longest wait for a free reconfiguration, and its polling step.
    DWORD RestartSlotMs = 30000;
    // Set while the connection is ending: waits give up.
    std::atomic<bool> Stopping{false};

private:
    void Reply(TProtoOpcode op);
    void ReplyByte(TProtoOpcode op, unsigned int opcode);
    void SendNotice(TBXPData& notice);
    void LoginRequest(TBXPData& message);
    void LogoutRequest(TBXPData& message, int length);
    bool LoginFailed(const CString& name);

    void PlainRelay(TBXPData& message, unsigned int opcode, bool ackOnFailure);
    void BlockRelay(TBXPData& message, bool tagInfo);
    void SetClockRequest(TBXPData& message);
    void ResetRequest();
    void ShutdownRequest();
    void StartupRequest();
    void MailRequest(TBXPData& message);
    void GetMailBoxRequest();
    void VersionRequest();
    void AccessLevelRequest();
    void DebugMessageRequest(TBXPData& message);
    void ScreenRequest(TBXPData& message, int length);
    void ScreenDeltaRequest();
    void ScreenDetectRequest(TBXPData& message, int length);
    void KeyRequest(TBXPData& message, int length);
    void MouseRequest(TBXPData& message, int length);
    void PushScreen();

    // comservices.cpp
    // Enters or removes the connection among those that port sessions copy their traffic to.
    void RegisterCapture(bool on);
    bool ServeComRequest(TBXPData& message, unsigned int opcode, int length);
    void ComOpen(TBXPData& message);
    void ReleaseOpenPort();
    void ComLock();
    void ComUnLock(TBXPData& message);
    void ComWrite(TBXPData& message, unsigned int opcode, int length);
    void ComRunCommand(TBXPData& message);
    void ComPortList();
    void ComRequest(TBXPData& message, bool wait);
    void ComRestart(TBXPData& message);
    bool WaitForRestartSlot();
    void BXPStat(TBXPData& message, bool clear);
    void SendMailRequest(TBXPData& message);

    std::atomic<int> m_nOpenPort{0};
    std::atomic<bool> m_bCapture{false};
    DWORD m_dwLastModemStatus = 0;
    bool m_bLocked = false;

    std::unique_ptr<TMainLink> m_pMainLink;
    bool m_bLocal = false;
    CString m_strPeerAddress;
    CString m_strUserName;
    int m_nLevel = 0;
    DWORD m_dwRights = 0;
    bool m_bNotified = false;
    CString m_strNotifiedName;
    CString m_strNotifiedPort;
    unsigned char m_nFrontPanelFlag = 0;
    bool m_bLoggedIn = false;

    platform::UniqueHandle m_hScreenEvent;
    TScreenMirror m_Screen;
};

// The requests that the service port and the session loops serve alike.
// SetClock: the station clock set to the six bytes (year - 1900, month, day, hour, minute,
// second) and the main program told the time from before; nothing when the clock already shows
// that second.
void SetClockAndTell(const unsigned char time[6], TMainLink* link);
// Reset: the main program's recording stopped (StopSDL 1) and the link closed.
void StopMainForReset(TMainLink* link);
// Shutdown: the SHUTDOWN command to a running main program, write only.
void ShutdownMainProgram(TMainLink* link, const CString& userName);
// Startup: the main program started when it does not run; false when it could not be.
bool StartMainProgram();
// A zero-terminated 8-bit string within the current field; false (with what was there) when the
// field ends first.
bool ReadFieldText(TBXPData& d, CString& text);

// The first 64 characters of a typed text, every one below 32 or above 126 as ".".
CString PrintableText(const CString& text);
