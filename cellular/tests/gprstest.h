// Shared by the cellular tests: a cellular device whose task work is recorded (power, link,
// transmission, SMS), with its scheduler's steps and state open to the test, and the virtual
// clock on a known day.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cellular/gprs.h"
#include "engine/tests/outputtest.h"
#include "platform/kernel/sync.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

namespace gprstest {

using enginetest::At;

// 3 March 2026, the day after enginetest::At's.
inline TTime NextDay(int hour, int minute, int second, int ms = 0) { return TTime(2026, 3, 3, hour, minute, second, ms); }

inline void SetNow(const TTime& t) { enginetest::UseVirtualClockAt(t); }

// One call of a task's work: its name, its arguments and the task it ran for.
struct Call {
    std::string op;
    std::string args;
    TGPRS::ETasks task;
};

class TestGPRS : public TGPRS {
public:
    explicit TestGPRS(int port = 3) : TGPRS(port) {}
    // The thread ends before the test's members go.
    ~TestGPRS() override {
        if (IsThreadRunning()) {
            TComsDevice::SignalStop();
            WaitForStop(INFINITE);
        }
    }

    using TGPRS::CheckForEvent;
    using TGPRS::CheckForEventDuringAlarm;
    using TGPRS::CheckForEventDuringSelfTimed;
    using TGPRS::ComputeNextTask;
    using TGPRS::DoNextTask;
    using TGPRS::Random;
    using TGPRS::WaitDuringTx;
    using TGPRS::WaitForNextTask;

    // ---- the scheduler's state ----
    void SetTask(ETasks task, const TTime& at) {
        m_eTask = task;
        m_tNextTask = at;
    }
    void SetScheduledOn(bool on) { m_bScheduledOn = on; }
    void SetPowered(bool on) { m_bPowerOn = on; }
    void SetForced(bool on, bool off) {
        m_bForcedOn = on;
        m_bForcedOff = off;
    }
    void SetPowerUses(int n) { m_nPowerUses = n; }
    bool IsRelayRunningNow() { return IsRelayRunning(); }
    void SetModemReady(bool ready) { m_bModemReady = ready; }
    bool ModemReady() const { return m_bModemReady; }
    void SetRecording(bool on) { m_bRecordingActive = on; }
    void SetDailyRef(const TTime& t) { m_tDailyRef = t; }
    void SetNextSelfTimed(const TTime& t) { m_tNextSelfTimed = t; }
    void SetLastSelfTimed(const TTime& t) { m_tLastSelfTimed = t; }
    void SetNextPower(const TTime& on, const TTime& off) {
        m_tNextPwrOn = on;
        m_tNextPwrOff = off;
    }
    bool PendingPowerOff(TTime& at) const {
        at = m_tPendingPowerOff.Get();
        return m_bPendingPowerOff;
    }
    bool ForcedOn() const { return m_bForcedOn; }
    bool ForcedOff() const { return m_bForcedOff; }
    TTime LastAlarm() const { return m_tLastAlarm.Get(); }
    TTime LastSelfTimed() const { return m_tLastSelfTimed.Get(); }
    TTime LastPwrOn() const { return m_tLastPwrOn.Get(); }
    uint32_t Errors() const { return m_nErrorCount; }
    uint32_t SelfTimedCount() const { return m_nSelfTimedCount; }
    uint32_t AlarmCount() const { return m_nAlarmCount; }
    void SetAPNMissing(bool missing) { m_bAPNMissing = missing; }
    bool ConnectOnPowerOn() const { return m_bConnectOnPowerOn; }
    void TriggerClock() { m_RTCChange.Trigger(); }
    TTime NextPwrOn() const { return m_tNextPwrOn.Get(); }
    TTime NextPwrOff() const { return m_tNextPwrOff.Get(); }
    TTime NextDailyMaint() const { return m_tNextDailyMaint.Get(); }

    // ---- recorded work ----
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }
    std::vector<std::string> Ops() {
        std::vector<std::string> out;
        for (const Call& c : Calls()) out.push_back(c.op + (c.args.empty() ? "" : "(" + c.args + ")"));
        return out;
    }
    int CountOf(const std::string& op) {
        int n = 0;
        for (const Call& c : Calls()) n += c.op == op ? 1 : 0;
        return n;
    }
    void ClearCalls() {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.clear();
    }

    void SMSNotify(const CString& text, bool hold) override {
        Record("SMSNotify", text.ToAnsi() + (hold ? ",hold" : ""));
        TGPRS::SMSNotify(text, hold);
    }

    bool pwrResult = true;
    bool switchResult = true;
    bool txResult = true;
    bool smsResult = true;
    // Sends through the device's own SMS service in place of the recorded answer.
    bool realSMS = false;
    // The power's own switching (with the bring-up) in place of the recorded answers.
    bool realPower = false;
    // The link's own dial and hang-up, and the transmission's own work, in place of the recorded
    // answers.
    bool realLink = false;
    bool realTransmit = false;
    // The device's own command-line relay in place of the recorded one.
    bool realRelay = false;
    // Whether the SMS service stops when asked.
    bool smsServiceStops = true;
    // Run inside DoTransmit (on the worker thread) before it answers.
    std::function<void(TestGPRS&)> onTransmit;

protected:
    bool DoPwrOn(bool on) override {
        Record("DoPwrOn", on ? "on" : "off");
        if (realPower) return TGPRS::DoPwrOn(on);
        if (pwrResult) m_bScheduledOn = on;
        return pwrResult;
    }
    bool SwitchPower(bool on, bool task) override {
        Record("SwitchPower", std::string(on ? "on" : "off") + (task ? ",task" : ""));
        if (realPower) return TGPRS::SwitchPower(on, task);
        return switchResult;
    }
    // Recorded only with the power's own switching.
    void SignalSMSStart() override {
        if (realPower) Record("SignalSMSStart", "");
    }
    void SignalSMSStop() override {
        if (realPower) Record("SignalSMSStop", "");
    }
    bool WaitForSMSStop(DWORD ms) override {
        if (realPower) Record("WaitForSMSStop", std::to_string(ms));
        return smsServiceStops;
    }
    bool SetAPN() override {
        Record("SetAPN", "");
        return TGPRS::SetAPN();
    }
    bool RasDialer(DWORD ms) override {
        Record("RasDialer", std::to_string(ms));
        return realLink ? TGPRS::RasDialer(ms) : true;
    }
    bool RasHangup() override {
        Record("RasHangup", "");
        return realLink ? TGPRS::RasHangup() : true;
    }
    bool DoTransmit() override {
        Record("DoTransmit", "");
        if (realTransmit) return TGPRS::DoTransmit();
        if (onTransmit) onTransmit(*this);
        if (GetTask() == taskAlarm) ResetEvent(GetAlarmEvent());
        return txResult;
    }
    void ClearCounts() override {
        Record("ClearCounts", "");
        TGPRS::ClearCounts();
    }
    bool SendSMS(const CString& to, const CString& text, DWORD ms) override {
        Record("SendSMS", to.ToAnsi() + "," + text.ToAnsi() + "," + std::to_string(ms));
        return realSMS ? TGPRS::SendSMS(to, text, ms) : smsResult;
    }
    void SetSMSStopHold(bool hold) override { Record("SetSMSStopHold", hold ? "1" : "0"); }
    bool CreateRelay() override {
        Record("CreateRelay", "");
        if (realRelay) return TGPRS::CreateRelay();
        m_bRelay = true;
        return true;
    }
    bool IsRelayRunning() override { return realRelay ? TGPRS::IsRelayRunning() : m_bRelay.load(); }
    void DeleteRelay() override {
        Record("DeleteRelay", "");
        if (realRelay) return TGPRS::DeleteRelay();
        m_bRelay = false;
    }

private:
    void Record(const std::string& op, const std::string& args) {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back({op, args, GetTask()});
    }
    std::mutex m_lock;
    std::vector<Call> m_calls;
    std::atomic<bool> m_bRelay{false};
};

using testsupport::RunUntilNet;

// The virtual clock at noon of the test day; threads left sleeping at exit keep time moving.
class GPRSTest : public ::testing::Test {
protected:
    void SetUp() override { SetNow(At(12, 0, 0)); }
    void TearDown() override { testsupport::KeepTimeMovingAtExit(); }
};

}  // namespace gprstest

inline void PrintTo(TGPRS::ETasks task, std::ostream* os) { *os << TGPRS::TaskToStr(task).ToAnsi(); }
