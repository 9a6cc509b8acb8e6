// The LAN device's transmissions: one self-timed or alarm message to the servers of its list,
// by the shared server rules, over the Ethernet power the device takes for it.
#include "base/services/report.h"
#include "lan/lan.h"
#include "platform/kernel/sync.h"

// ---- what the server rules ask of the device ----

bool TLAN::IsTxEnabled() { return Enabled.AsInteger() != 0; }

CString TLAN::GetTxTaskName() { return TaskToStr(GetTask()); }

bool TLAN::IsSelfTimedTask() { return GetTask() == taskSelfTimed; }

bool TLAN::IsAlarmTask() { return GetTask() == taskAlarm; }

TTime TLAN::GetScheduledTxTime() { return m_tNextTask.Get(); }

bool TLAN::TakeTxPower(bool& wasOn) {
    wasOn = m_bPowered;
    return SwitchPower(true, false);
}

void TLAN::GiveTxPower(bool) { SwitchPower(false, false); }

// ---- one message to the servers ----

bool TLAN::DoTransmit() {
    const int n = GetServerCount();
    const bool alarm = IsAlarmTask();
    const bool selfTimed = IsSelfTimedTask();
    const TTime taskTime = m_tNextTask.Get();
    if (alarm && !Wait(static_cast<DWORD>(Random(500, false)))) return false;

    SwitchPower(true, false);
    bool result = false;
    if (n > 0) {
        result = true;
        const bool fallback = IsFallback();
        for (int i = 0; i < n; ++i) {
            bool delivered = false, abandoned = false;
            for (int attempt = 1; attempt <= 2 && !delivered; ++attempt) {
                if (attempt == 2 && !Wait(10000)) {
                    abandoned = true;
                    break;
                }
                TData message;
                if (alarm) {
                    ResetEvent(GetAlarmEvent());
                    FormatAlarm(message, TTime::GetCurrentTime(), 1, 2);
                } else {
                    FormatSelfTimed(message, taskTime, 1);
                }
                delivered = TxRxWithRetransmit(i, message);
                if (delivered) (alarm ? m_nAlarmBytes : m_nSelfTimedBytes) += static_cast<uint32_t>(message.GetLength());
            }
            if (fallback) {
                result = delivered;
                if (delivered) break;
            } else if (!delivered) {
                result = false;
                if (selfTimed && GetMissedTxTime(i).GetTicks() == 0) SetMissedTxTime(taskTime, i);
            }
            // A transmission given up tries no further server.
            if (abandoned) {
                result = false;
                break;
            }
        }
        if (fallback && !result && selfTimed && GetMissedTxTime(0).GetTicks() == 0) SetMissedTxTime(taskTime, 0);
    }
    SwitchPower(false, false);
    return result;
}
