// TPortHandler: serves BXP on one serial port for the manager (THalvet). It calls out alarms and
// self-timed data to the master station, sets the clock of and reads or writes tags on stations
// reached over the port, and prints text reports when the far end is a terminal.
//
// The port belongs to the remote communications program. The handler reaches it through a pipe
// (CSocketComm) that carries the port's bytes and the port requests, and sends BXP requests
// through that program (RemoteSend, RemoteRequest), which frames, retries and matches replies.
// While the handler does not capture the port, the remote program serves BXP on it itself; the
// handler captures it only while it sends, unless it runs a port thread of its own (thread mode).
//
// Threads: the manager's alarm thread, its start and stop threads, the engine's measurement
// threads (tag operations), menus and the port thread use a handler at once.
//   - the port lock serialises the users of the line: every text exchange holds it (LockPort),
//     and the port thread holds it for each pass;
//   - the send lock serialises the requests through the remote program;
//   - the pipe guard is held (read side) by every operation that uses the pipe, and taken for
//     writing before the pipe closes, so the pipe never closes under a user (a user that still
//     waits has the connection cut under it, which ends its wait).
// Lock order: the manager's lock, then the pipe guard, then the port lock, then the send lock.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "base/net/remoteclients.h"
#include "base/ports/socketcomm.h"
#include "base/services/locks.h"
#include "base/values/bxpdata.h"
#include "base/values/ttime.h"
#include "base/values/value.h"
#include "halvet_api.h"
#include "platform/kernel/handles.h"
#include "platform/text/strings.h"

class TComSetup;

// The operator's answer in the typed text GETTAG dialogue, taken one byte at a time: a
// backspace takes back the last character, a carriage return ends the entry, any other byte is
// echoed and kept (up to MaxLength characters).
class HALVET_API TTypedEntry {
public:
    static constexpr int MaxLength = 64;

    // Takes one byte; echo receives what goes back to the terminal. True once the entry ended.
    bool Put(unsigned char c, std::string& echo);
    bool IsDone() const { return m_bDone; }
    const std::string& GetText() const { return m_text; }
    // The entry as a decimal number with 6 right digits (0 when it holds none).
    TValue GetValue() const;

private:
    std::string m_text;
    bool m_bDone = false;
};

class HALVET_API TPortHandler {
public:
    TPortHandler(TComSetup& setup, int index);
    // Stops the handler (at once when it does not run).
    virtual ~TPortHandler();
    TPortHandler(const TPortHandler&) = delete;
    TPortHandler& operator=(const TPortHandler&) = delete;

    // ---- the virtual operations, in their fixed order ----
    // The manager's default speech language.
    virtual CString GetLanguage();
    virtual bool Start();
    virtual void Stop();
    // Alarm call-out: BXP when a station answers the probe, else the text report.
    virtual bool SendAlarm();
    virtual bool IsSelfTimedDue();
    virtual bool SendSelfTimed();
    // DC1 every second for 10 seconds; true once ACK comes back. False at once when the handler
    // should stop.
    virtual bool DetectBXP();
    // The current-data tag list to the master under the opcode; true once acknowledged (all
    // alerts are cleared then).
    virtual bool SendBXPData(int opcode);
    virtual bool SendTextReport(bool alarm);
    // The later of the last self-timed and the last alarm call-out, plus the rate in force.
    virtual bool GetNextSelfTimed(TTime& next);
    virtual bool SendPacket(CString destination, TBXPData& data);
    // The number of the expectation the reply matched, negative when none did. Expectations
    // with flag sequence 0 are given the request's own.
    virtual int SendRequest(CString destination, TBXPData& request, TBXPData& reply, int count,
                            const TRemotePattern* expectations);
    virtual bool SendTime(CString destination);
    virtual bool SendTag(CString destination, CString tag, int type, TValue value);
    virtual bool GetTag(CString destination, CString tag, int& type, TValue& value);
    virtual bool IsStopping();
    // The application exits, the handler is asked to stop, or the manager is stopped.
    virtual bool ShouldStop();
    virtual CString GetStatusText();
    virtual bool OpenPort();
    virtual void ClosePort();
    // The port lock and the remote program's lock of the port (ms: 0 one try, INFINITE until
    // stopped).
    virtual bool LockPort(DWORD ms);
    virtual bool AcquirePort(DWORD ms);
    virtual bool InitPort(DWORD ms);
    virtual void UnlockPort(bool flag);
    virtual void UnLockComm(bool flag);
    virtual void ReleasePortLock();
    virtual bool PrepareDevice();
    // True when ms passed without a stop request or the application's exit.
    virtual bool PauseUnlessStopped(DWORD ms);
    // One pass of the port thread; false ends the thread.
    virtual bool MonitorPort();

    // ---- for the manager and the menus ----
    int GetConnection() const { return m_nConnection; }
    int GetIndex() const { return m_nIndex; }
    // "RADIO3:": the remote program's prefix of the connection kind and the port number.
    CString GetMoniker() const;
    CString GetPortName() const;
    TTime GetLastSelfTimed() const { return TTime(m_tLastSelfTimed.load()); }
    TTime GetLastAlarm() const { return TTime(m_tLastAlarm.load()); }
    CString GetActivity();
    bool IsThreadMode() const { return m_bThreadMode; }
    bool IsRunning() const { return m_bRunning; }
    bool IsStopped() const { return m_bStopped; }
    bool IsFailed() const { return m_bFailed; }
    HANDLE GetStoppedEvent() const { return m_hStopped.get(); }

    // A tag reference "Stage:2" is the tag Stage and its value index 1; without a colon
    // followed by one digit 1 to 9 at its end, the whole text is the name and the index 0.
    static void SplitTagReference(const CString& reference, CString& name, int& index);
    // A ValueReq (27) or Value (28) field's head: the name, one value, its index.
    static void WriteTagField(TBXPData& data, int opcode, const CString& name, int index);
    // The value of a Value reply (name, count, index, typed value); false without one.
    static bool ReadValueReply(TBXPData& reply, int& type, TValue& value);

#if ZAVO_TEST_HOOKS
    // The event that stands for the manager's stopped event (tests of a handler alone).
    void TestSetManagerStopped(HANDLE stopped) { m_hManagerStopped = stopped; }
    void TestSetLastTimes(TTime selfTimed, TTime alarm) {
        m_tLastSelfTimed = selfTimed.GetTicks();
        m_tLastAlarm = alarm.GetTicks();
    }
    CSocketComm& TestPort() { return m_Port; }
    // The stop request on or off, as Start and Stop leave it (a handler whose pipe stays shut).
    void TestSetStopRequest(bool on) {
        if (on)
            SetEvent(m_hStopRequest.get());
        else
            ResetEvent(m_hStopRequest.get());
    }
#endif

protected:
    // The text GETTAG dialogue on a locked port; true with the value entered.
    bool TypedGetTag(const CString& tag, int& type, TValue& value);
    // Capture on or off, unless the port thread holds the port.
    void CaptureUnlessThreadMode(bool on);
    void SetCapture(bool on);
    void SetActivity(LPCTSTR activity);
    // Closes the pipe once nobody uses it; a user still waiting on it has its connection cut.
    void ClosePipe();
    // The time the call-out's stamp goes into.
    bool CallOut(bool alarm);
    // The redial cycles of an alarm call-out: NumRedials passes over PhoneNumber1 .. 10 with
    // dial (number, cycle, cycles), RedialDelay between passes; false on a stop request; the last
    // alarm time is stamped when every cycle failed.
    bool AlarmCycles(const std::function<bool(const CString&, int, int)>& dial);
    static DWORD PortThread(LPVOID param);

    CSocketComm m_Port;
    int m_nConnection;
    int m_nIndex;
    std::atomic<int64_t> m_tLastSelfTimed{0};
    std::atomic<int64_t> m_tLastAlarm{0};
    std::atomic<bool> m_bStarting{false};
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStopping{false};
    std::atomic<bool> m_bStopped{true};
    std::atomic<bool> m_bFailed{false};
    std::atomic<bool> m_bWaitingInCommEvent{false};
    bool m_bThreadMode = false;
    std::mutex m_ActivityLock;
    std::mutex m_CaptureLock;
    CString m_strActivity;
    TComSetup* m_pSetup;
    platform::UniqueHandle m_hStopRequest;
    platform::UniqueHandle m_hStopped;
    TSemaphore m_PortLock;
    TSemaphore m_SendLock;
    TRWLock m_PipeGuard;
    platform::UniqueHandle m_hThread;
    HANDLE m_hManagerStopped;

protected:
    // Holds the pipe guard's read side for one operation.
    class TPipeUse {
    public:
        explicit TPipeUse(TPortHandler& h) : m_h(h) { m_h.m_PipeGuard.LockRead(INFINITE); }
        ~TPipeUse() { m_h.m_PipeGuard.UnlockRead(); }
        TPipeUse(const TPipeUse&) = delete;
        TPipeUse& operator=(const TPipeUse&) = delete;

    private:
        TPortHandler& m_h;
    };
    // The activity text for the length of one operation.
    class TActivity {
    public:
        TActivity(TPortHandler& h, LPCTSTR name) : m_h(h) { m_h.SetActivity(name); }
        ~TActivity() { m_h.SetActivity(L""); }
        TActivity(const TActivity&) = delete;
        TActivity& operator=(const TActivity&) = delete;

    private:
        TPortHandler& m_h;
    };
};

// A direct line: the base as it stands.
class HALVET_API TDirectHandler : public TPortHandler {
public:
    TDirectHandler(TComSetup& setup, int index) : TPortHandler(setup, index) {}
    ~TDirectHandler() override { TPortHandler::Stop(); }
};

// A radio, a BXP link or an RS-485 bus: the far end always talks BXP (the remote program keys,
// frames and retries on the line), so alarms and self-timed data always go as packets.
class HALVET_API TRadioHandler : public TPortHandler {
public:
    TRadioHandler(TComSetup& setup, int index) : TPortHandler(setup, index) {}
    ~TRadioHandler() override { TPortHandler::Stop(); }
    bool DetectBXP() override { return true; }
};

// The outcome of a modem command read from its numeric answer: 0 OK, 3 NO CARRIER, 4 ERROR,
// 255 no usable answer (none, or one that does not begin with a number); any other number
// counts as connected.
inline constexpr int MODEM_NO_ANSWER = 255;
HALVET_API int ParseModemResult(const std::string& answer);
// Whether a modem's result ends a call attempt: NO CARRIER, ERROR, NO DIALTONE, BUSY, NO ANSWER
// and no usable answer.
HALVET_API bool IsFailedCall(int result);
// A phone number of dial characters only: digits, "*#+,!@", the modifiers W, P and T, the
// separators "-().", blanks, and a leading "D" (data call). The empty text passes.
HALVET_API bool IsDialString(const CString& number);

// A dial-up data modem: left answering on the first ring while idle; alarms are called out to the
// configured numbers in redial cycles; no self-timed reports.
class HALVET_API TDataModemHandler : public TPortHandler {
public:
    static constexpr DWORD DialMs = 120000;

    TDataModemHandler(TComSetup& setup, int index) : TPortHandler(setup, index) {}
    ~TDataModemHandler() override { TPortHandler::Stop(); }

    bool SendAlarm() override;
    bool IsSelfTimedDue() override { return false; }
    bool SendSelfTimed() override { return false; }
    bool GetNextSelfTimed(TTime&) override { return false; }
    // DTR up, the answering profile, the input discarded.
    bool InitPort(DWORD ms) override;

    // The command (none when empty) and the modem's numeric answer within ms.
    int ModemCommand(const CString& command, DWORD ms);
    bool ModemCommandUntilOK(const CString& command, DWORD tryMs, DWORD totalMs);
    // One call to the number with the alarm; cycle and cycles for the report line.
    bool DialAlarm(const CString& number, int cycle, int cycles);
};
