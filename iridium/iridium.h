// TIridium: one Iridium short-burst-data (SBD) transceiver on one com port, seen as a telemetry
// device. It holds the device's 20 settings, its events, counters and command history, gives
// every measurement output a TIridiumTag, and owns the modem layer: sessions opened and closed
// under a count, AT commands with their replies cleaned of the echo and of "SBDRING", a
// mobile-originated (MO) message loaded with its checksum, the SBDIX session and its result,
// the buffers cleared and the signal read.
//
// Threads: the worker thread (started and stopped by the telemetry framework) checks the modem
// at start. The diagnostic menu's manual actions on the front-panel thread use the same port:
// the re-entrant session lock is held across a whole session (TSession), so that the exchanges
// of two threads never mix on the line. The ring-alert thread holds a session open without the
// lock (ring alerts come with the scheduler). Counters and times are atomic; the command history
// has a lock of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/values/atomictime.h"
#include "base/values/data.h"
#include "iridium_api.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/sync.h"
#include "setup/selection.h"
#include "telemetry/telemetrydevice.h"

// The six numbers of a +SBDIX reply, in reply order.
struct IRIDIUM_API TSBDI {
    uint16_t moStatus = 0;
    int16_t momsn = 0;
    int16_t mtStatus = 0;
    int16_t mtmsn = 0;
    uint16_t mtLength = 0;
    int16_t mtQueued = 0;
};

class IRIDIUM_API TIridium : public TTelemetryDevice {
public:
    static constexpr int MAX_MO_BUFFER = 340;
    static constexpr int MAX_MT_BUFFER = 270;
    static constexpr int MAX_CMD_HISTORY = 5;

    enum ETasks : int {
        taskNothing = 0,
        taskDailyMaint = 1,
        taskMsgCheck = 2,
        taskPwrOff = 3,
        taskPwrOn = 4,
        taskReschedule = 5,
        taskMTWaiting = 6,
        taskSelfTimed = 7,
        taskRingAlert = 8,
        taskAlarm = 9,
        taskAppStop = 10,
    };
    // What ended a wait of the scheduler.
    enum EEvents : int {
        evTimeout = 0,
        evClockChange = 1,
        evRecording = 2,
        evRingAlert = 3,
        evAlarm = 4,
        evPropertyChange = 5,
        evStop = 6,
        evGPRSSuccess = 7,
        evGPRSFailure = 8,
    };

    explicit TIridium(int port = 2);
    // After the worker thread has ended (the manager waits for it).
    ~TIridium() override;

    CString GetAbbrev() override { return L"IR"; }
    CString GetName() override { return L"Iridium"; }
    TOutputTag* CreateTag(TOutput& output) override;

    void SignalPropertyChange();
    // Reports "%s Totals: ..." with the nine counters at status level, then clears them.
    void ClearCounts();

    // ---- the command history: the last remote commands, newest first ----
    void AddCmdHistory(const CString& entry);
    std::vector<CString> GetCmdHistory();

    // ---- for the status pages, the menus and the scheduler ----
    int GetSignalQuality() const { return m_nSignalQuality.load(); }
    TSBDI GetLastSBDI();
    int GetSessionCount();
    TTime GetLastTimeSync() const { return m_tLastTimeSync.Get(); }
    TTime GetLastMTTime() const { return m_tLastMT.Get(); }
    HANDLE GetPropertyChangeEvent() const { return m_hPropertyChange.get(); }
    HANDLE GetRingAlertEvent() const { return m_hRingAlert.get(); }
    HANDLE GetTxSuccessEvent() const { return m_hTxSuccess.get(); }
    HANDLE GetTxFailureEvent() const { return m_hTxFailure.get(); }
    // Counters: ST, Skipped, AL, MT, RA, MC, Tx, Rx, Err.
    enum ECounter : int { cntST, cntSkipped, cntAL, cntMT, cntRA, cntMC, cntTx, cntRx, cntErr, cntCount };
    int GetCounter(ECounter c) const { return m_nCounters[c].load(); }

    static CString TaskToStr(ETasks task);
    ETasks GetTask() const { return m_eTask.load(); }
    TTime GetNextTaskTime() const { return m_tNextTask.Get(); }
    bool RingAlertsOn() const { return m_bRingAlertsOn.load(); }

    // The next packet of a message from offset (advanced by the message bytes taken): with the
    // header, the type (one higher when cut), the sequence number and the offset; an empty packet
    // at the end.
    static TData Packetize(const TData& message, int type, int sequence, int& offset, bool header,
                           bool stationName);
    // True when Packetize cuts a message of this length into several packets.
    static bool IsCut(int length, bool header, bool stationName);
    // A self-check of Packetize.
    static bool Test();

    // The SBD checksum of the bytes: their sum kept to 16 bits.
    static uint16_t ComputeChecksum(const TData& bytes);
    // The six numbers of a +SBDIX reply; false (result untouched) with fewer than six.
    static bool ParseSBDI(const CString& reply, TSBDI& result);
    // The reply of a command cleaned of the command's echo, of "SBDRING" and of white space at
    // both ends.
    static CString CleanReply(const CString& reply, const CString& command);
    // A +SBDRB frame (2-byte length, the bytes, 2-byte checksum): the message, when the length
    // is within MAX_MT_BUFFER, the frame holds it whole and the checksum matches.
    static bool DecodeSBDRB(const TData& frame, TData& message);
    // The answer to "AT+SBDRB\r" as read for a message of n bytes: the echo (9 bytes), the
    // length (2), the n bytes, the checksum (2, high byte first) and the closing CR LF OK CR LF.
    // The checksum is taken over all n bytes; the message is the text up to the first zero byte.
    // True when the answer is whole and the checksum matches.
    static bool ReadMTAnswer(const TData& answer, int n, CString& message, unsigned& received,
                             unsigned& computed);
    // The line with its leading password removed (compared without regard to case); false, and
    // the line untouched, when the password is empty or the line does not begin with it.
    static bool RemovePassword(CString& line, const CString& password);
    // The remote command words handled by the device itself.
    enum EIridiumWord { wordNone, wordEpoch, wordNextEpoch, wordMaxDailyBytes };
    // The word a command line begins with ("!" removed, trimmed, any case), and its argument.
    static EIridiumWord FindIridiumWord(const CString& line, CString& argument);
    // The count of an "AT-MSSTM" answer: "-MSSTM:" and "OK" removed, 1 to 8 hexadecimal digits
    // left. False for no network service or another form.
    static bool ParseMSSTM(const CString& reply, DWORD& count);
    // The built-in values used when the registry has none.
    static TTime DefaultEpoch() { return TTime(2014, 5, 11, 14, 23, 55, 0); }
    static TTime DefaultNextEpoch() { return TTime(2025, 2, 14, 18, 14, 17, 0); }
    static constexpr DWORD kDefaultEpochCount = 2437891187u;

    // ---- settings, in the order they are added after the telemetry device's ----
    TProperty MsgInterval;
    TProperty PwrOnInterval;
    TProperty PwrOnTime;
    TProperty PwrOnDuration;
    TProperty DataPassword;
    TProperty SetupPassword;
    TProperty SyncTime;
    TProperty LocalTimeOffset;
    TProperty IncludeHeader;
    TProperty IncludeStationName;
    TProperty TxOnGPRSFailOnly;
    TProperty MaxDailyBytes;

    // One whole SBD session held against every other thread's: the session lock taken, then a
    // session started; the destructor ends the session (when it started) and releases the lock.
    class IRIDIUM_API TSession {
    public:
        explicit TSession(TIridium& device);
        ~TSession();
        TSession(const TSession&) = delete;
        TSession& operator=(const TSession&) = delete;
        bool Started() const { return m_bStarted; }

    private:
        TIridium& m_device;
        bool m_bStarted;
    };

protected:
    // The test menu shows the schedule's times and runs manual sessions and signal readings.
    friend class TIridiumDiagnosticMenu;

    void AddCustomProperties() override;
    EDisplayEvents OnPostChangeProperty(TProperty& changed) override;
    bool OnStart() override;
    void OnRun() override;
    bool OnStop() override;

    // ---- the modem layer ----
    bool StartSession();
    bool EndSession();
    CString Command(const CString& command, unsigned long timeoutMs);
    bool ClearBuffers();
    bool ClearMO();
    bool LoadMO(const TData& message);
    bool SBDIX();
    bool UpdateCSQ(bool full);
    // A session of one message, under the session lock throughout: loaded when not empty,
    // SBDIX, the MO buffer cleared after a success. True when the session succeeded.
    bool SendMessage(const TData& message);

    void LockSession() { EnterCriticalSection(&m_csSession); }
    void UnlockSession() { LeaveCriticalSection(&m_csSession); }

    void AddCounter(ECounter c, int n) { m_nCounters[c].fetch_add(n); }

    // ---- the task scheduler ----
    void ComputeNextTask();
    void WaitForNextTask();
    void DoNextTask();
    // Waits on the eight objects; ignoreRingAlert puts a never-set event in the ring alert's place.
    EEvents CheckForEvent(DWORD ms, bool ignoreRingAlert);
    // The same wait without the alarm event, while an alarm is being sent.
    EEvents CheckForNonAlarmEvent(DWORD ms);
    void ResetFallBackSignals();

    // ---- transmissions ----
    bool DoSelfTimed();
    bool DoSelfTimedTxRx(const TTime& time, bool retransmit);
    void DoMissedSelfTimed();
    bool DoAlarm();
    bool DoPwrOn(bool on);
    bool DoPwrOff() { return DoPwrOn(false); }
    // One SBD session: the packet sent when not empty, a waiting message fetched.
    bool TxRx(const TData& packet);
    // The next sequence number of a cut message: 1..99, then 0.
    int AdvanceSequence();

    // ---- the Iridium system time ----
    // True as soon as the modem answers "AT-MSSTM" with a system time, trying until ms have gone.
    bool CheckForValidTime(DWORD ms);
    // The epoch in force, the last count and the next epoch in the registry; true only when all
    // three were read with their types.
    bool GetEpochVars(TTime& epoch, DWORD& count, TTime& nextEpoch);
    bool SetEpochVars(const TTime& epoch, DWORD count, const TTime& nextEpoch);
    // Reads the count, keeps the epochs up to date and sets the station clock.
    bool SyncTimeNow();

    // ---- mobile-terminated messages and remote commands ----
    // The task "MsgCheck": empty sessions until one succeeds or the check is given up.
    bool DoMsgCheck();
    // The task "RingAlert": empty sessions until one succeeds.
    bool DoRingAlert();
    // Starts (holding a session and the ring-alert thread) or stops listening for ring alerts.
    bool EnableRingAlerts(bool enable);
    // One wait of the ring-alert thread for a carrier-detect change; false ends the thread.
    bool WaitForRingAlert();
    // Reads the waiting MT message (the length of the last session) from the modem.
    bool LoadMT(CString& message);
    // "AT+SBDD1": clears the modem's MT buffer.
    bool ClearMT();
    // Runs every line of the message and sends the replies; messages that the replies' sessions
    // fetch run in turn, each before the history line of the command whose reply fetched it.
    void ProcessMT(CString& message);
    // Authorises one command line by its password (removed from the line) and runs it: an
    // Iridium word here, any other on the station's command line. 0 done, -3 refused, else the
    // command line's failure code.
    int TelnetCommand(CString& line, CString& reply, int largest, unsigned long firstMs);
    // The Iridium words; true when the line was one (reply set).
    bool HandleIridiumCommand(const CString& line, CString& reply);
    // Sends a command's reply as MO messages; true when the last packet went.
    bool DoCmdResp(CString& reply);
    // Runs a formed line ("!" + line + CR) on the station's command line as user.
    virtual int RunStationCommand(const CString& line, const CString& user, CString& reply, int largest,
                                  unsigned long firstMs);

    std::atomic<ETasks> m_eTask{taskNothing};
    TAtomicTime m_tNextTask;
    TAtomicTime m_tNextSelfTimed;
    TAtomicTime m_tLastSelfTimed;
    TAtomicTime m_tLastAlarm;
    TAtomicTime m_tLastPwrOn;
    TAtomicTime m_tLastPwrOff;
    TAtomicTime m_tLastMsgCheck;
    TAtomicTime m_tLastRingAlert;
    TAtomicTime m_tLastMT;
    // The scheduler's next power times (zero: none), the bounds of a message check.
    TAtomicTime m_tNextPwrOn;
    TAtomicTime m_tNextPwrOff;
    std::atomic<bool> m_bRingAlertsOn{false};
    // The last self-timed task ended because the cellular device sent the message.
    bool m_bLeftToGPRS = false;  // worker thread only
    TAtomicTime m_tLastDailyMaint;
    TAtomicTime m_tLastTimeSync;
    std::atomic<int> m_nCounters[cntCount] = {};
    std::atomic<int> m_nSignalQuality{0};
    std::atomic<int> m_nSequence{0};
    TRTCChange m_RTCChange;

    platform::UniqueHandle m_hPropertyChange;
    platform::UniqueHandle m_hRingAlert;
    platform::UniqueHandle m_hTxSuccess;  // "GPRS_TX_SUCCESS"
    platform::UniqueHandle m_hTxFailure;  // "GPRS_TX_FAILURE"
    platform::UniqueHandle m_hRingAlertThread;

private:
    // One session as TxRx runs it; a received message goes to fetched when given, else it is
    // processed at once.
    bool Session(const TData& packet, std::vector<CString>* fetched);
    // DoCmdResp with the messages its sessions fetch handed back.
    bool SendReply(const CString& reply, std::vector<CString>& fetched);
    static DWORD RingAlertMain(LPVOID self);
    // Asks the ring-alert thread to end.
    std::atomic<bool> m_bEndRingAlerts{false};

    bool ClearWith(LPCTSTR command, LPCTSTR failure);
    EEvents WaitOn(DWORD ms, bool alarm, bool ringAlert);
    // The retry pause of a transmission: a random wait, the report and every 20th attempt a warning.
    EEvents RetryPause(int& attempts, LPCTSTR sleeping, LPCTSTR warning, bool alarm);
    // Before a message goes out on the cellular device's failure: the events reset and the daily
    // limit checked (a skip is counted); false when the message is skipped.
    bool FallbackAllowed(LPCTSTR sending);
    // The self-timed message of a slot with its bookkeeping.
    void RunSelfTimed(const TTime& slot);
    // Waits ms on the stop event; true when the device is stopped.
    bool StopWithin(DWORD ms);
    // Collects for up to ms and cleans what came.
    CString Collect(const CString& command, DWORD ms);
    static CString Printable(const CString& text);

    class TSessionLock {
    public:
        explicit TSessionLock(TIridium& d) : m_d(d) { m_d.LockSession(); }
        ~TSessionLock() { m_d.UnlockSession(); }
        TSessionLock(const TSessionLock&) = delete;
        TSessionLock& operator=(const TSessionLock&) = delete;

    private:
        TIridium& m_d;
    };

    bool m_bStartFailed = false;  // worker thread only
    // Re-entrant for its owner thread; a platform section, so that a thread waiting for a whole
    // session of another waits as the clock sees it.
    CRITICAL_SECTION m_csSession;
    int m_nSessions = 0;  // under m_csSession
    TSBDI m_SBDI;         // under m_csSession

    std::mutex m_csHistory;
    std::vector<CString> m_CmdHistory;
};
