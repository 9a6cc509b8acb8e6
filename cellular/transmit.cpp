// The cellular device's transmissions: one self-timed or alarm message to the servers of its
// list (the shared server rules of TTxServersDevice), the named outcome events, the SMS copies,
// the statistics, and the conversion of older setups.
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "cellular/gprs.h"
#include "cellular/sms.h"
#include "cellular/modem.h"
#include "platform/kernel/sync.h"
#include "setup/setup.h"
#include "telemetry/formats.h"

namespace {

CString Text(const TProperty& p) { return CString(p.AsCString()); }

// SMS text is cut to this many characters with TData::Left.
constexpr int kSMSLength = 160;

}  // namespace

// ---- what the server rules ask of the device ----

bool TGPRS::IsTxEnabled() { return Enabled.AsInteger() != 0; }

CString TGPRS::GetTxTaskName() { return TaskToStr(GetTask()); }

bool TGPRS::IsSelfTimedTask() { return GetTask() == taskSelfTimed; }

bool TGPRS::IsAlarmTask() { return GetTask() == taskAlarm; }

TTime TGPRS::GetScheduledTxTime() { return m_tNextSelfTimed.Get(); }

// Records whether the modem was already on, so GiveTxPower knows whether this message powered it.
bool TGPRS::TakeTxPower(bool& wasOn) {
    wasOn = m_bPowerOn;
    return SwitchPower(true, false);
}

void TGPRS::GiveTxPower(bool wasOn) {
    // A modem switched on for this message stays a moment for the last bytes.
    if (!wasOn) CheckForAbort(1000);
    SwitchPower(false, false);
}

// ---- one message to the servers ----

bool TGPRS::TransmitToServer(int i, int attempt, uint32_t& bytes) {
    // Index i picks the same entry from each parallel list.
    const CString server = TxIPAddresses.GetArray(i).AsCString();
    const int port = TxIPPorts.GetArray(i).AsInteger();
    // Each attempt checks the link again, with 1000 ms. A failure is reported with its attempt
    // number out of two.
    if (!MakeSureConnected(1000)) {
        Report.Error(L"%s %s Tx to %s:%d #%d/2 not attempted due to lack of connection", GetFullName(),
                     GetTxTaskName(), server, port, attempt);
        return false;
    }
    TData message;
    if (IsAlarmTask()) {
        // The alarm event is reset as its data is formatted. Alarms are stamped with the current
        // time, while self-timed messages use the scheduled time.
        ResetEvent(GetAlarmEvent());
        FormatAlarm(message, TTime::GetCurrentTime(), 1, 2);
    } else {
        FormatSelfTimed(message, GetScheduledTxTime(), 1);
    }
    if (!TxRxWithRetransmit(i, message)) return false;
    // Bytes are set only on success. DoTransmit adds them to the alarm or self-timed total.
    bytes = static_cast<uint32_t>(message.GetLength());
    return true;
}

bool TGPRS::SendSMSCopies(bool serverResult, bool attempted, bool& result) {
    const CString list = SMSTxList.AsCString();
    // An empty list means there is nothing to copy, and the caller goes on as if the copy
    // succeeded.
    if (list.IsEmpty()) return true;
    const bool alarm = IsAlarmTask();
    bool due = false, asText = false;
    if (alarm) {
        due = asText = SMSAlarmsEnable.AsInteger() != 0;
    } else {
        const CString mode = SMSTxMode.AsCString();
        // The mode is compared without case. Fallback is due only when the servers did not take
        // the message. An alarm ignores SMSTxMode.
        due = mode.CompareNoCase(L"Scheduled") == 0 || (mode.CompareNoCase(L"Fallback") == 0 && !serverResult);
        asText = GetFormat() == fmtBXP;
    }
    if (!due) return true;

    TData message;
    if (!asText) {
        FormatSelfTimed(message, GetScheduledTxTime(), 1);
    } else {
        if (alarm) ResetEvent(GetAlarmEvent());
        LockTags();
        if (alarm)
            FormatTextAlarmTriggers(message, GetTags(), 1, 2);
        else
            FormatText(message, GetTags(), TTime::GetCurrentTime());
        UnlockTags();
    }
    const CString text = CString(message.Left(kSMSLength));
    bool allSent = true;
    // Takes the numbers one by one from the comma list until an empty field. With
    // "+15550100,+15550101", k = 1 and 2 send, and k = 3 ends the loop. A failed SMS does not stop
    // the loop.
    for (int k = 1;; ++k) {
        bool outOfTime = false;
        // Checks for an abort before each number. False here tells DoTransmit to treat the SMS
        // step as aborted.
        if (!WaitDuringTx(0, outOfTime)) return false;
        const CString number = TModem::ExtractCsv(list, k);
        if (number.IsEmpty()) break;
        if (!SendSMS(number, text, 60000)) {
            Report.Error(L"%s failed SMS %s to %s", GetFullName(), GetTxTaskName(), number);
            allSent = false;
        }
    }
    // A successful copy sets result only when no server step was attempted. A server outcome,
    // success or failure, is left as it was.
    if (allSent && !attempted) result = true;
    return true;
}

bool TGPRS::DoTransmit() {
    const CString name = GetFullName();
    const int n = GetServerCount();
    const bool alarm = IsAlarmTask();
    // Both events are reset first, so only this run's outcome can be seen on them.
    Report.Debug(L"GPRS: Resetting tx success/fail events");
    ResetEvent(m_hTxSuccess.get());
    ResetEvent(m_hTxFailure.get());
    bool outOfTime = false;
    // An alarm first waits a delay from Random(500, false) and returns false if aborted during it.
    if (alarm && !WaitDuringTx(static_cast<DWORD>(Random(500, false)), outOfTime)) return false;

    SwitchPower(true, false);
    // A configured relay needs the link even when the server list is empty.
    const bool relay = !Text(ConnectPrimaryIP).IsEmpty() || !Text(ConnectSecondaryIP).IsEmpty();
    // Brings the link up for up to 600000 ms and ignores the answer. Each attempt checks it again
    // with 1000 ms.
    if (!m_bAPNMissing && (relay || n >= 1)) MakeSureConnected(600000);

    bool result = false, attempted = false, aborted = false;
    if (n > 0 && m_bAPNMissing) {
        Report.Error(L"%s APN must be defined to send to Primary IP", name);
    } else if (n > 0) {
        // In all-servers mode result starts true and only a failed server lowers it.
        attempted = true;
        result = true;
        const bool fallback = IsFallback();
        const TTime scheduled = GetScheduledTxTime();
        for (int i = 0; i < n; ++i) {
            bool delivered = false;
            for (int attempt = 1; attempt <= 2; ++attempt) {
                // Only alarms reach a second attempt, and only after a 10000 ms wait. An abort
                // during the wait ends the server list.
                if (attempt == 2 && !WaitDuringTx(10000, outOfTime)) {
                    aborted = true;
                    break;
                }
                uint32_t bytes = 0;
                delivered = TransmitToServer(i, attempt, bytes);
                if (delivered) (alarm ? m_nAlarmBytes : m_nSelfTimedBytes) += bytes;
                // A self-timed message makes one attempt per server.
                if (delivered || !alarm) break;
            }
            if (aborted) {
                // The server in hand did not take it.
                result = false;
                break;
            }
            // In fallback mode result is the outcome of the last server tried, and the first
            // delivery ends the list.
            if (fallback) {
                result = delivered;
                if (delivered) break;
            } else if (!delivered) {
                result = false;
                // A missed time is set only when none is pending, so the oldest miss is kept and
                // later resends start from it.
                if (!alarm && GetMissedTxTime(i).GetTicks() == 0) SetMissedTxTime(scheduled, i);
            }
            // Checks for an abort between servers, but not after the last one.
            if (i + 1 < n && !WaitDuringTx(0, outOfTime)) {
                aborted = true;
                break;
            }
        }
        // A failed fallback run records its miss against index 0.
        if (fallback && !result && !alarm && GetMissedTxTime(0).GetTicks() == 0) SetMissedTxTime(scheduled, 0);
    }

    // With no servers neither event is set. The SMS step runs after this, so it never changes the
    // events.
    if (n >= 1) {
        Report.Debug(result ? L"GPRS signaling tx success" : L"GPRS signaling tx failure");
        SetEvent(result ? m_hTxSuccess.get() : m_hTxFailure.get());
    }
    if (!aborted && !SendSMSCopies(result, attempted, result)) aborted = true;

    SwitchPower(false, false);
    // Another user keeps the modem on: the link is made again before its next use.
    if (attempted && !result && m_bPowerOn) SetEvent(m_hReconnect.get());
    // The alarm's data is taken even when no formatting took it.
    if (alarm && !aborted) ResetEvent(GetAlarmEvent());
    return result;
}

void TGPRS::ClearCounts() {
    m_RasDial.ClearTotalStatistics();
    ClearDailyCounts();
    m_pSMS->ClearCounts();
}

// ---- older setups ----

void TGPRS::ConvertRadioBand() {
    const int band = RadioBand.AsInteger();
    // Only bands 0 to 7 index the table. Afterwards RadioBand is -1, so a later read skips the
    // conversion. For example, band 2 gives modem type 1, manual band selection and Band2g 1.
    if (band < 0 || band > 7) return;
    static const struct {
        int modemType;
        bool useModemSettings;
        bool autoBand;
        int band2g;
    } rows[8] = {{1, false, true, 0}, {1, false, false, 0}, {1, false, false, 1}, {1, false, false, 2},
                 {1, false, false, 3}, {1, true, true, 0},   {2, true, true, 0},   {0, true, true, 0}};
    const auto& r = rows[band];
    ModemType = r.modemType;
    UseModemSettings = r.useModemSettings;
    AutoBand = r.autoBand;
    Band2g = r.band2g;
    Operator = L"";
    ATTSupport = false;
    Network = 0;
    Band3g = 0;
    RadioBand = -1;
}

void TGPRS::AfterReadSetup() {
    TTxServersDevice::AfterReadSetup();
    CString password;
    // ConvertOldServers supplies the old password, which becomes the relay password along with the
    // old addresses and port.
    if (ConvertOldServers(password)) {
        // The old servers served the command-line relay as well.
        TProperty *primary = nullptr, *secondary = nullptr, *port = nullptr, *old = nullptr;
        GetProperty(L"PrimaryIP", primary);
        GetProperty(L"SecondaryIP", secondary);
        GetProperty(L"MessagePort", port);
        ConnectPrimaryIP = Text(*primary);
        ConnectSecondaryIP = Text(*secondary);
        ConnectPort = port->AsInteger();
        ConnectPassword = password;
        // The old relay keys are copied only when present. The setup is saved once it has been
        // converted.
        if (GetProperty(L"RelayUseDigIO", old)) UseDigIO.Update(*old);
        if (GetProperty(L"RelayWarmup", old)) Warmup.Update(*old);
        Setup.SaveAsync();
    }
    // A BXP format that rewrote the protocols is saved as well.
    if (ProtocolsFollowBXPFormat()) Setup.SaveAsync();
    ConvertRadioBand();
}
