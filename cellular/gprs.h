// TGPRS: one cellular modem (GPRS or HSDPA) on one com port, seen as a telemetry device. It holds
// the modem's 41 settings, its events, its schedule and its statistics, reports its state as a
// short and a long status line, and gives every measurement output a TGPRSTag so that readings
// reach its self-timed and alarm messages. Its worker thread (started and stopped by the
// telemetry framework) runs the task scheduler: plan the next task, wait for its time or for an
// event, do it.
//
// The scheduler reaches the work of its tasks (modem power and bring-up, the packet-data link,
// transmissions, the SMS service, the command-line relay and the link monitor) through the
// virtual operations of "the work of the tasks" below.
//
// Threads: the worker thread runs the scheduler alone. Menus, commands, the SMS service, the
// link monitor, the manager, the engine and the tags reach it only through its events and the
// signalling members. The device lock serialises power switching, link changes and the
// notification queue; the schedule's times, flags and counters are read by the status pages
// while the worker changes them, so each is atomic on its own.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/net/rasdial.h"
#include "base/services/locks.h"
#include "base/values/atomictime.h"
#include "base/values/ttime.h"
#include "gprs_api.h"
#include "platform/kernel/handles.h"
#include "setup/selection.h"
#include "telemetry/txserversdevice.h"

class TBXPCLRelay;
class TModem;
class TRasMonitor;
class TSMS;

class GPRS_API TGPRS : public TTxServersDevice {
public:
    enum ETasks : int {
        taskNothing = 0,
        taskDailyMaint = 1,
        taskReconnect = 2,
        taskPwrOff = 3,
        taskPwrOn = 4,
        taskReschedule = 5,
        taskSMSNotify = 6,
        taskSelfTimed = 7,
        taskAlarm = 8,
        taskAppStop = 9,
    };
    enum EEvents : int {
        evTimeout = 0,
        evClockChange = 1,
        evRecording = 2,
        evAlarm = 3,
        evReconnect = 4,
        evPropertyChange = 5,
        evRelayChange = 6,
        evModemSettingChange = 7,
        evStop = 8,
        evSMSNotify = 9,
        evForcePowerOn = 10,
        evForcePowerOff = 11,
        evAlarmCleared = 12,
    };

    // The choice lists of the settings (siOperator's entries come from "\Flash Disk\Operators.txt").
    static TSelectionInfo siPwrOnAction;
    static TSelectionInfo siSMSTxMode;
    static TSelectionInfo siModemType;
    static TSelectionInfo siNetwork;
    static TSelectionInfo si2gBand;
    static TSelectionInfo si3gBand;
    static TSelectionInfo siOperator;

    explicit TGPRS(int port = 3);
    // After the worker thread has ended (the manager waits for it).
    ~TGPRS() override;

    // Converts the settings of older setup files.
    void AfterReadSetup() override;
    CString GetAbbrev() override { return L"GPR"; }
    CString GetName() override { return L"GPRS"; }
    CString GetShortStatus() override;
    CString GetLongStatus() override;
    void SignalStop() override;
    TOutputTag* CreateTag(TOutput& output) override;

    // The schedule, the recording flag, the power and link flags, forced on and off and the
    // pending power-off mark back to zero.
    void InitSettings();
    void SignalPropertyChange();
    void SignalModemSettingChange();
    void SignalBXPCLChange();
    void SignalPowerOnEvent();
    void SignalPowerOffEvent();
    bool DoPwrOff() { return DoPwrOn(false); }
    // The command-line relay: started once, stopped and deleted.
    void StartBXPCL();
    void StopBXPCL();
    // The link monitor on the dial-up entry (an old one stopped first).
    void StartRASMON(const CString& entry, DWORD interval);
    void StopRASMON();

    // One command of the library's own command set; true when the word is one of them. Without
    // setup level (an SMS sender of data level) the words only show: STAP without an address,
    // POWER without ON or OFF, SETPIP, SETSIP and SETCP without an argument, and HELP.
    virtual bool SMSCommand(const CString& command, const CString& originator, CString& reply, bool setupLevel);
    // The modem's power as a word: "off", "turning on", "on", "on*" or "turning off".
    CString GetPowerStateWord();
    // Queues a notification for the notification list (dropped unless the device is enabled,
    // notifications are on and the list is set); with hold the SMS service does not stop before
    // it has gone out.
    virtual void SMSNotify(const CString& text, bool hold);
    // The modem's three ports: command "COM%d:", packet data "GPR%d:" (also the dial-up
    // entry's name) and SMS "SMS%d:".
    CString GetComPort() const;
    CString GetRasPort() const;
    CString GetSMSPort() const;
    // Brings the packet-data link up within ms, power-cycling the modem when it is down; true
    // when it is up. Takes the device lock.
    virtual bool MakeSureConnected(DWORD ms);

    static CString TaskToStr(ETasks task);

    // ---- for the status pages and the menus ----
    ETasks GetTask() const { return m_eTask.load(); }
    bool IsPowered() const { return m_bPowerOn.load(); }
    bool IsScheduledOn() const { return m_bScheduledOn.load(); }
    int GetPowerUses() const { return m_nPowerUses.load(); }
    // STAP relays still running.
    int GetStapRelayCount();
    CString GetSIMStatus();
    void SetSIMStatus(const CString& status);
    CString GetPendingNotification();
    HANDLE GetPropertyChangeEvent() const { return m_hPropertyChange.get(); }
    HANDLE GetModemSettingChangeEvent() const { return m_hModemSettingChange.get(); }
    HANDLE GetRelayChangeEvent() const { return m_hRelayChange.get(); }
    HANDLE GetReconnectEvent() const { return m_hReconnect.get(); }
    HANDLE GetSMSNotifyEvent() const { return m_hSMSNotify.get(); }
    HANDLE GetForcePowerOnEvent() const { return m_hForcePowerOn.get(); }
    HANDLE GetForcePowerOffEvent() const { return m_hForcePowerOff.get(); }
    HANDLE GetTxSuccessEvent() const { return m_hTxSuccess.get(); }
    HANDLE GetTxFailureEvent() const { return m_hTxFailure.get(); }
    // The SMS service of this device.
    TSMS& GetSMS() { return *m_pSMS; }
    // The packet-data link (its state and totals).
    TRasDial& GetRasDial() { return m_RasDial; }

    // ---- settings, in the order they are added after the telemetry device's ----
    TProperty UseDigIO;
    TProperty RelayModule;
    TProperty RelayChannel;
    TProperty RelayInvertOutput;
    TProperty Warmup;
    // (TxIPAddresses, TxIPPorts, TxProtocols, TxServerPasswords, TxMode: the server list's)
    TProperty SMSTxMode;
    TProperty SMSTxList;
    TProperty SMSAlarmsEnable;
    TProperty SMSNotifyEnable;
    TProperty SMSNotifyList;
    TProperty DataPassword;
    TProperty SetupPassword;
    TProperty DataUserList;
    TProperty SetupUserList;
    TProperty PwrOnInterval;
    TProperty PwrOnTime;
    TProperty PwrOnDuration;
    TProperty PwrOnAction;
    TProperty ConnectPrimaryIP;
    TProperty ConnectSecondaryIP;
    TProperty ConnectPort;
    TProperty ConnectPassword;
    TProperty CSDShoulderTap;
    TProperty ModemAPN;
    TProperty ModemUserName;
    TProperty ModemPassword;
    TProperty ModemPin;
    TProperty RadioBand;
    TProperty ModemType;
    TProperty UseModemSettings;
    TProperty ATTSupport;
    TProperty Network;
    TProperty AutoBand;
    TProperty Band2g;  // "2gBand"
    TProperty Band3g;  // "3gBand"
    TProperty Operator;

protected:
    friend class TSMS;
    friend class TBXPCLRelay;
    friend class TGPRSDiagnosticMenu;  // the manual transmissions' power uses and SMS
    void Create() override;
    void Destroy() override;
    void AddCustomProperties() override;
    // An operator, PIN or APN that could not go into an AT command is refused.
    EDisplayEvents OnPreChangeProperty(TProperty& current, TProperty& proposed) override;
    EDisplayEvents OnPostChangeProperty(TProperty& changed) override;
    bool OnStart() override;
    void OnRun() override;
    bool OnStop() override;

    // ---- the scheduler ----
    void ComputeNextTask();
    void WaitForNextTask();
    void DoNextTask();
    void SetStandbyState(const CString& state);
    // The pause between the steps of a transmission; false when the caller must give it up.
    bool WaitDuringTx(DWORD ms, bool& outOfTime);
    EEvents CheckForEvent(DWORD ms);
    EEvents CheckForEventDuringSelfTimed(DWORD ms);
    EEvents CheckForEventDuringAlarm(DWORD ms);
    // The library's restart notice, sent by the first device that gets here after the start.
    void SendRestartNotice();

    // ---- the work of the tasks (the modem, link, transmission, SMS and relay parts) ----
    // The power window's switching; true when the modem is in the wanted state.
    bool DoPwrOn(bool on) override;
    // Takes (on) or gives back one use of the modem's power; false when a use was taken and the
    // modem did not come up.
    virtual bool SwitchPower(bool on, bool powerTask);
    // The relay line: false switches the relay on, true off; then the warm-up wait.
    virtual bool SetDigital(bool level);
    // The wait after taking the power requirement (short when the relay waits instead).
    void WarmupDelay();
    virtual void ReleasePowerRequirement();
    // The power requirement on the command port, then the warm-up wait.
    void TakePowerRequirement();
    // The dial-up entry kept in step with ModemAPN.
    virtual bool SetAPN();
    virtual bool RasDialer(DWORD ms);
    virtual bool RasHangup();
    // The self-timed or alarm transmission of the current task.
    bool DoTransmit() override;
    virtual void ClearCounts();
    // ---- for the server transmissions ----
    bool IsTxEnabled() override;
    CString GetTxTaskName() override;
    bool IsSelfTimedTask() override;
    bool IsAlarmTask() override;
    TTime GetScheduledTxTime() override;
    bool TakeTxPower(bool& wasOn) override;
    void GiveTxPower(bool wasOn) override;
    // The SMS service.
    virtual bool SendSMS(const CString& recipients, const CString& text, DWORD ms);
    virtual void SetSMSStopHold(bool hold);
    virtual void SignalSMSStart();
    virtual void SignalSMSStop();
    virtual bool WaitForSMSStop(DWORD ms);
    virtual CString GetSMSLongStatus();
    // One use of the power given back, when one is held (a relay's own or its owner's).
    void GivePowerUse();
    // The STAP relays that run unattached: the device is not deleted before they have ended.
    void OneShotRelayStarted();
    void OneShotRelayEnded();
    void WaitForOneShotRelays();
    // The command-line relay's thread.
    virtual bool IsRelayRunning();
    virtual bool CreateRelay();
    virtual void SignalRelayStop();
    virtual void DeleteRelay();
    // The link monitor's thread.
    virtual bool IsLinkMonitorRunning();
    virtual bool CreateLinkMonitor(const CString& entry, DWORD interval);
    virtual void DeleteLinkMonitor();

    // ---- the modem's configuration and registration (on the command port's dialogue) ----
    // True when DSR is not a sign of the modem (ModemType 2); its ports are checked by "AT".
    bool IgnoreDSR();
    // True when the radio settings already are as configured (set false), or after writing
    // them (set true); true at once with UseModemSettings on.
    bool ConfigureSettings(TModem& modem, bool set);
    // One radio setting compared ("AT<name>?") or written ("AT<name>=<value>"); a mismatch or
    // a stop sets failed, and a set failed skips it.
    void SettingCheckSet(TModem& modem, bool& failed, bool set, LPCTSTR name, LPCTSTR format, int a, int b);
    // True when the configuration matched; false after correcting it (the modem restarts) or on
    // a stop.
    bool ConfigureModem(TModem& modem);
    bool WaitForGSMRegister(TModem& modem);
    bool WaitForGPRSRegister(TModem& modem);
    // A setting that goes into an AT command (operator, PIN, APN) may hold no double quote
    // and no control character; false with an Error line naming the setting otherwise.
    bool CheckModemText(const TProperty& setting, LPCTSTR name);
    // The bring-up on the command port (three attempts), then the data port and, after a
    // correction, the SMS port; its result is the modem-ready flag.
    bool InitModem();
    bool InitDevice(const CString& port, bool save);
    // The value the modem's port driver reads, kept equal to IgnoreDSR().
    void SaveIgnoreDSR();
    static bool IsModemText(const CString& text);

    // How long the last power-off waits for the SMS service to stop.
    static constexpr DWORD SMSStopWaitMs = 60000;

private:
    bool InitModemAttempt(TModem& modem);
    // Sets the relay's line to the level (inverted as configured); false when the module is
    // missing or did not take the configuration.
    bool SwitchRelay(bool level);

protected:

    // ---- state ----
    TRasDial m_RasDial;
    TRTCChange m_RTCChange;
    const int m_nPort;
    TCriticalSection m_csDevice;

    platform::UniqueHandle m_hPropertyChange;
    platform::UniqueHandle m_hModemSettingChange;
    platform::UniqueHandle m_hRelayChange;
    platform::UniqueHandle m_hReconnect;
    platform::UniqueHandle m_hSMSNotify;
    platform::UniqueHandle m_hForcePowerOn;
    platform::UniqueHandle m_hForcePowerOff;
    platform::UniqueHandle m_hTxSuccess;  // "GPRS_TX_SUCCESS"
    platform::UniqueHandle m_hTxFailure;  // "GPRS_TX_FAILURE"

    // The schedule's task (its times and the statistics are the server device's).
    std::atomic<ETasks> m_eTask{taskNothing};

    // Power and link.
    std::atomic<int> m_nPowerUses{0};
    std::atomic<bool> m_bPowerOn{false};      // the modem is powered
    std::atomic<bool> m_bScheduledOn{false};  // the power task holds the power
    std::atomic<bool> m_bModemReady{false};
    std::atomic<bool> m_bPortsNeedSaving{false};
    std::atomic<bool> m_bConnectOnPowerOn{false};
    std::atomic<bool> m_bAPNMissing{false};
    std::atomic<bool> m_bDialState{false};
    std::atomic<bool> m_bForcedOn{false};
    std::atomic<bool> m_bForcedOff{false};
    std::atomic<bool> m_bPendingPowerOff{false};
    TAtomicTime m_tPendingPowerOff;
    HANDLE m_hPowerRequirement = nullptr;

    // Modem information (texts under m_csInfo).
    TCriticalSection m_csInfo;
    CString m_strSIMStatus;
    CString m_strCarrier;
    std::atomic<int> m_nSignalStrength{0};
    std::atomic<int> m_nGPRSSupport{-99999};
    std::atomic<bool> m_bFirstBringUpDone{false};

    // The queued notifications, separated by CR (under m_csDevice).
    CString m_strPendingNotification;

private:
    // The device and the engine's events in one wait, by precedence; the alarm event only while
    // the device records (an alarm waits for recording).
    EEvents WaitForEvents(DWORD ms, bool reconnect, bool alarm, bool alarmCleared, LPCTSTR caller);
    // A self-timed slot that passed without its transmission, for retransmission.
    void RecordMissedSlot(const TTime& now);
    // Events 6 and 7: the relay and the link after a settings change.
    void ApplyRelayChange();
    void ApplyModemSettingChange();
    bool IsLinkConnected();
    // One attempt of DoTransmit's server step on server i; true when the server took it.
    bool TransmitToServer(int i, int attempt, uint32_t& bytes);
    // The SMS copies of DoTransmit; false when abandoned.
    bool SendSMSCopies(bool serverResult, bool attempted, bool& result);
    // The old RadioBand setting into the modem settings.
    void ConvertRadioBand();

    std::atomic<TRasMonitor*> m_pRasMonitor{nullptr};
    // The device's relay (created and deleted under the device lock; the lock below lets a stop
    // signal reach it from any thread).
    TBXPCLRelay* m_pRelay = nullptr;
    std::mutex m_relayLock;
    int m_nOneShotRelays = 0;  // under m_relayLock
    std::condition_variable m_oneShotRelaysGone;
    std::unique_ptr<TSMS> m_pSMS;

};

// The library's restart notice: pending from the library's load until the first device sends it.
GPRS_API bool GPRSRestartNoticePending();
