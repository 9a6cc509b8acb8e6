// Shared by the cellular menu tests: a cellular device whose schedule, counters and signal the
// test sets, whose manual work (power uses, transmissions, SMS) is counted, and whose thread
// ends before the test's members go. Without the scheduler tests' helpers (their report
// capture clashes with the front-panel harness's).
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cellular/gprs.h"

namespace menutest {

class MenuGPRS : public TGPRS {
public:
    explicit MenuGPRS(int port = 3) : TGPRS(port) {}
    ~MenuGPRS() override {
        if (IsThreadRunning()) {
            TComsDevice::SignalStop();
            WaitForStop(INFINITE);
        }
    }
    using TGPRS::ClearCounts;

    void SetSchedule(const TTime& lastST, const TTime& nextST, const TTime& lastAlarm) {
        m_tLastSelfTimed = lastST;
        m_tNextSelfTimed = nextST;
        m_tLastAlarm = lastAlarm;
    }
    void SetPower(const TTime& lastOn, const TTime& nextOn, const TTime& lastOff, const TTime& nextOff) {
        m_tLastPwrOn = lastOn;
        m_tNextPwrOn = nextOn;
        m_tLastPwrOff = lastOff;
        m_tNextPwrOff = nextOff;
    }
    void SetCounts(uint32_t stCount, uint32_t stBytes, uint32_t alCount, uint32_t alBytes, uint32_t errors) {
        m_nSelfTimedCount = stCount;
        m_nSelfTimedBytes = stBytes;
        m_nAlarmCount = alCount;
        m_nAlarmBytes = alBytes;
        m_nErrorCount = errors;
    }
    void SetPowered(bool on) { m_bPowerOn = on; }
    void SetScheduledOn(bool on) { m_bScheduledOn = on; }
    void SetTaskAt(ETasks task, const TTime& at) {
        m_eTask = task;
        m_tNextTask = at;
    }

    // ---- the manual work, counted ----
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }
    int PowerUses() const { return m_nUses.load(); }
    bool txResult = true;
    bool smsResult = true;
    // Run inside TxRx before it answers (on the worker thread).
    std::function<void()> onTx;

    bool TxRx(const CString& server, int port, const TData& message, const CString& protocol,
              const CString& password, const CString&, bool manual, bool retransmission) override {
        Record("TxRx " + server.ToAnsi() + ":" + std::to_string(port) + " " + protocol.ToAnsi() + " pw=" +
               password.ToAnsi() + " len=" + std::to_string(message.GetLength()) + (manual ? " manual" : "") +
               (retransmission ? " re" : ""));
        if (onTx) onTx();
        return txResult;
    }

protected:
    bool SwitchPower(bool on, bool powerTask) override {
        m_nUses += on ? 1 : -1;
        Record(std::string("SwitchPower ") + (on ? "on" : "off") + (powerTask ? ",task" : ""));
        return true;
    }
    bool SendSMS(const CString& to, const CString& text, DWORD ms) override {
        Record("SendSMS " + to.ToAnsi() + " " + text.ToAnsi() + " " + std::to_string(ms));
        return smsResult;
    }

private:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back(call);
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
    std::atomic<int> m_nUses{0};
};

}  // namespace menutest
