// TTxServersDevice: a telemetry device that sends its messages over TCP to a list of servers
// (the cellular and the LAN device). The list is four parallel list settings, entry i of each
// describing server i: address, port, protocol ("BXP", "Ombrivex Cloud" or "None") and
// password; TxMode says whether the first server that takes a message ends the round
// ("Fallback") or every server gets it ("All Servers").
//
// One transmission to one server (TxRx) speaks the server's protocol: BXP packets over a pooled
// telnet connection, the cloud line with its check code, or the message written unchanged. After
// a self-timed message a server took, TxRxWithRetransmit sends it the missed self-timed messages
// again, oldest first. The device supplies its enable setting, its current task, the scheduled
// time of the self-timed message and the use of its power (modem or Ethernet).
//
// Threads: TxRxWithRetransmit runs on the device thread; TxRx also on the menus' worker threads
// (manual test transmissions). Server passwords never go into a report line.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/values/atomictime.h"
#include "base/values/data.h"
#include "base/values/ttime.h"
#include "telemetry/telemetrydevice.h"
#include "telemetry_api.h"

class TELEMETRY_API TTxServersDevice : public TTelemetryDevice {
public:
    explicit TTxServersDevice(int port);

    // True when the caller must stop: at once when the device's enable setting is off; else
    // after waiting up to ms for the stop event, when it came or the setting went off meanwhile.
    bool CheckForAbort(DWORD ms);

    // One transmission to one server; true when the server took the message. manual: a test
    // transmission of a menu; retransmission: a missed self-timed message sent again.
    virtual bool TxRx(const CString& server, int port, const TData& message, const CString& protocol,
                      const CString& password, const CString& user, bool manual, bool retransmission);
    // The message to server index, then (self-timed task, when it was taken) the missed
    // self-timed messages; the result of the first send.
    bool TxRxWithRetransmit(int index, const TData& message);
    // The protocol of a server of an old setup.
    static CString TxProtocolFromServer(const CString& server, const CString& oldFormat);
    // The texts of a BXP transmission's reply codes and of a cloud transmission's results.
    static CString BXPResultText(int code);
    static CString CloudResultText(int code);

    // " %s:--:--:--" for a zero time, else " %s:%02d:%02d:%02d": a field of the long status.
    static CString FormatStatusTime(const TTime& t, const CString& label);

    // ---- for the status pages and the menus ----
    TTime GetNextTaskTime() const { return m_tNextTask.Get(); }
    TTime GetNextSelfTimedTime() const { return m_tNextSelfTimed.Get(); }
    TTime GetLastSelfTimed() const { return m_tLastSelfTimed.Get(); }
    TTime GetLastAlarm() const { return m_tLastAlarm.Get(); }
    TTime GetLastPwrOn() const { return m_tLastPwrOn.Get(); }
    TTime GetLastPwrOff() const { return m_tLastPwrOff.Get(); }
    TTime GetNextPwrOn() const { return m_tNextPwrOn.Get(); }
    TTime GetNextPwrOff() const { return m_tNextPwrOff.Get(); }
    TTime GetLastDailyMaint() const { return m_tDailyRef.Get(); }
    uint32_t GetSelfTimedCount() const { return m_nSelfTimedCount; }
    uint32_t GetAlarmCount() const { return m_nAlarmCount; }
    uint32_t GetSelfTimedBytes() const { return m_nSelfTimedBytes; }
    uint32_t GetAlarmBytes() const { return m_nAlarmBytes; }
    uint32_t GetFailureCount() const { return m_nErrorCount; }

    // Number of servers (the entries of TxIPAddresses).
    int GetServerCount() const { return TxIPAddresses.GetArraySize(); }
    bool IsFallback() const { return CString(TxMode.AsCString()) == L"Fallback"; }

    // The cloud service's host names and the maker's default server address, in capitals, as
    // an old setup's server address may hold them.
    static const wchar_t* const CloudHostName;
    static const wchar_t* const OtherHostName;
    static const wchar_t* const DefaultServerAddress;

    TProperty TxIPAddresses;
    TProperty TxIPPorts;
    TProperty TxProtocols;
    TProperty TxServerPasswords;
    TProperty TxMode;

protected:
    // ---- the schedule's rules ----
    // The next task, self-timed, power and maintenance times back to "not set".
    void ClearSchedule();
    // The last moment of the current self-timed message: the next slot, or a power task that
    // comes first.
    TTime SelfTimedDeadline();
    // The two lines of the long status: the moniker, short status, task and its time; then the
    // indent, the next self-timed time (when set), the last alarm and the last self-timed message.
    CString FormatLongStatus(const CString& task, const wchar_t* indent);
    // The five counters of the day to zero.
    void ClearDailyCounts();
    // A power-window task (state "Power On" or "Power Off", then DoPwrOn): on success the last
    // power-on or power-off time is the task's; on failure "%s pwr-on tx failed" (or pwr-off)
    // and one more failure.
    bool RunPowerTask(bool on, const TTime& at);
    // A transmission task (state "SelfTimed Tx" or "Alarm Tx", then DoTransmit): on success the
    // last time is the task's and the counter grows, and an alarm clears the transmitted tag
    // flags. A failure is the caller's to report (TxTaskFailed).
    bool RunTxTask(bool alarm, const TTime& at);
    // "%s self-timed tx failed" or "%s alarm tx failed", and one more failure.
    void TxTaskFailed(bool alarm);

    // Sets the defaults of the five settings and adds them, at the device's place for them.
    void AddServerProperties();
    // An old setup's servers (PrimaryIP, SecondaryIP, MessagePort and ServerPassword or else
    // StationPassword) into the lists; false when a key is missing and nothing was converted.
    // The password found is given back for the device's own conversions.
    bool ConvertOldServers(CString& password);
    // With TxFormat exactly "BXP" every protocol becomes "BXP"; true when one changed.
    bool ProtocolsFollowBXPFormat();
    // Every protocol entry that is from (any entry but to, with from null) becomes to; the list
    // is set once, as a whole. True when one changed.
    bool ReplaceProtocols(const wchar_t* from, const wchar_t* to);

    // ---- what the device supplies ----
    // The self-timed or alarm transmission of the current task; true when it was delivered.
    virtual bool DoTransmit() = 0;
    // Opens (on) or closes the scheduled power window; true when the power is as wanted.
    virtual bool DoPwrOn(bool on) = 0;
    // Enabled of the cellular device, TxEnabled of the LAN device.
    virtual bool IsTxEnabled() = 0;
    // The current task's name for report lines, and whether it is the self-timed or alarm task.
    virtual CString GetTxTaskName() = 0;
    virtual bool IsSelfTimedTask() = 0;
    virtual bool IsAlarmTask() = 0;
    // The scheduled time of the current self-timed transmission.
    virtual TTime GetScheduledTxTime() = 0;
    // Takes one use of the power that the servers are reached through; wasOn tells whether it
    // was on before. False when it could not be had (the transmission fails).
    virtual bool TakeTxPower(bool& wasOn) = 0;
    // Gives that use back.
    virtual void GiveTxPower(bool wasOn) = 0;

    // The schedule (a zero time is "not set"), written by the device thread and read whole by
    // the status pages.
    TAtomicTime m_tNextTask;
    TAtomicTime m_tNextSelfTimed;
    TAtomicTime m_tNextPwrOn;
    TAtomicTime m_tNextPwrOff;
    TAtomicTime m_tNextDailyMaint;
    TAtomicTime m_tLastSelfTimed;
    TAtomicTime m_tLastAlarm;
    TAtomicTime m_tLastPwrOn;
    TAtomicTime m_tLastPwrOff;
    TAtomicTime m_tDailyRef;  // the last daily maintenance

    // Statistics of the day.
    std::atomic<uint32_t> m_nSelfTimedCount{0};
    std::atomic<uint32_t> m_nAlarmCount{0};
    std::atomic<uint32_t> m_nSelfTimedBytes{0};
    std::atomic<uint32_t> m_nAlarmBytes{0};
    std::atomic<uint32_t> m_nErrorCount{0};

private:
    int SendBXP(const CString& server, int port, const TData& message, const CString& password,
                const CString& user);
    bool SendPlain(const CString& server, int port, const TData& message, CString& reason);
};
