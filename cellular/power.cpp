// The cellular modem's power: counted uses, the power requirement on the command port's device,
// the optional relay on a digital output, and the power window's switching. The first use
// powers the modem and brings it up, the last one hangs up and powers it off.
#include "base/services/report.h"
#include "base/values/timetext.h"
#include "buses/i2c/digitalio.h"
#include "buses/i2c/iomodlist.h"
#include "cellular/gprs.h"
#include "platform/board/board.h"
#include "platform/kernel/sync.h"

namespace {

// Compares the property's text exactly, case included.
bool IsText(const TProperty& p, LPCTSTR text) { return CString(p.AsCString()) == text; }

LPCTSTR OnText(bool on) { return on ? L"true" : L"false"; }

}  // namespace

bool TGPRS::SwitchRelay(bool level) {
    DigitalIO* dio = IOModList.GetDigitalIO(RelayModule.AsInteger());
    if (!dio) return false;
    // Sets the line as an output each time, then writes the level, inverted when RelayInvertOutput
    // is set.
    const CDigitalChannel line(RelayChannel.AsInteger());
    dio->SetLineAsOutput(line);
    dio->SetOutputData(line, RelayInvertOutput.AsInteger() != 0 ? !level : level);
    // Only a zero result from Configure counts as switched.
    return dio->Configure(false) == 0;
}

bool TGPRS::SetDigital(bool level) {
    // Without a relay there is nothing to switch and the call succeeds. A relay module that is not
    // found fails without any wait.
    if (UseDigIO.AsInteger() == 0) return true;
    if (!IOModList.GetDigitalIO(RelayModule.AsInteger())) return false;
    const bool ok = SwitchRelay(level);
    // The warm-up wait follows even a failed switch. Example: Warmup 5 waits 5000 ms.
    CheckForAbort(static_cast<DWORD>(Warmup.AsInteger()) * 1000);
    return ok;
}

void TGPRS::WarmupDelay() {
    // With a relay, the warm-up wait happens in SetDigital, so only a short pause is needed here.
    if (UseDigIO.AsInteger() != 0)
        Sleep(100);  // the relay's switch waits for the warm-up
    else
        CheckForAbort(static_cast<DWORD>(Warmup.AsInteger()) * 1000);
}

void TGPRS::ReleasePowerRequirement() {
    // Cleared in every case, so a later check of the handle sees no requirement held.
    if (m_hPowerRequirement) board::ReleasePowerRequirement(m_hPowerRequirement);
    m_hPowerRequirement = nullptr;
}

void TGPRS::TakePowerRequirement() {
    m_hPowerRequirement = board::SetPowerRequirement(GetComPort(), board::PwrDeviceD0,
                                                     board::POWER_NAME | board::POWER_FORCE, nullptr, 0);
    WarmupDelay();
}

// Counts uses: each on adds one and only the first powers up, and each off removes one and only
// the last powers down. powerTask marks calls from the power window; those record the scheduled
// state and leave the standby text alone.
bool TGPRS::SwitchPower(bool on, bool powerTask) {
    TCriticalLock g(m_csDevice);
    if (powerTask) m_bScheduledOn = on;
    const CString name = GetFullName();
    if (on) {
        ++m_nPowerUses;
        if (m_bPowerOn) return true;
        if (!m_hPowerRequirement) TakePowerRequirement();
        if (!SetDigital(false))
            Report.Error(L"%s Unable to enable relay on DIO%d:%d", name, RelayModule.AsInteger(),
                         RelayChannel.AsInteger());
        if (!CheckForAbort(0)) InitModem();
        if (!powerTask) SetStandbyState(L"On*");
        bool result = false;
        // The power counts as on even when the modem did not get ready, but the result is then
        // false so that DoPwrOn can retry.
        if (m_bModemReady && !CheckForAbort(0)) {
            SignalSMSStart();
            RasDialer(60000);
            result = true;
        }
        m_bPowerOn = true;
        return result;
    }

    // A use that was never taken is not given back (a failed power-on gives back its own).
    const int before = m_nPowerUses;
    // Example: with 2 uses, an off leaves 1 and the modem stays on; with 1 use, the count drops to
    // 0 and the modem powers off. With no uses left but the power still on, it powers off as well.
    if (before > 0) --m_nPowerUses;
    if (m_bPowerOn && before <= 1) {
        if (!powerTask) {
            if (!IsRelayRunning()) CheckForAbort(1000);
            SetStandbyState(L"Off");
        }
        m_nPowerUses = 0;
        // The shutdown order is the link first, then the SMS service, then the power requirement
        // and the relay.
        RasHangup();
        SignalSMSStop();
        // Bounded, since the device lock is held meanwhile.
        if (!WaitForSMSStop(SMSStopWaitMs))
            Report.Warning(L"%s SMS service did not stop within %d s; powering off", name,
                           static_cast<int>(SMSStopWaitMs / 1000));
        m_bPowerOn = false;
        ReleasePowerRequirement();
        SetDigital(true);
        CheckForAbort(250);
    }
    return true;
}

bool TGPRS::DoPwrOn(bool on) {
    TCriticalLock g(m_csDevice);
    const CString name = GetFullName();
    // Nothing to do when the window is already in the requested state.
    if (on == m_bScheduledOn) return true;
    if (on) {
        if (IsText(PwrOnAction, L"Connect")) {
            if (m_bAPNMissing)
                Report.Error(L"%s APN must be defined when PwrOnAction is set to Connect", name);
            else
                m_bConnectOnPowerOn = true;
        }
    } else {
        m_bConnectOnPowerOn = false;
        StopBXPCL();
    }
    // A pending power-off is carried out first, followed by a 1 s pause, before the requested
    // switch.
    if (m_bPendingPowerOff && m_tPendingPowerOff.Get() >= TTime::GetCurrentTime()) {
        m_bPendingPowerOff = false;
        if (m_bPowerOn) SwitchPower(false, true);
        CheckForAbort(1000);
    }

    bool ok = false;
    if (!CheckForAbort(0)) ok = SwitchPower(on, true);
    // Each failed attempt gives back its use by powering off, then waits 1 s for an event. The
    // loop ends on an event, on a PwrOnInterval of zero or less, on an abort, or when the next
    // limit is too near.
    while (!ok) {
        SwitchPower(false, true);
        if (CheckForEvent(1000) != evTimeout) {
            Report.Debug(L"%s aborting PwrOn(%s) due to event", name, OnText(on));
            break;
        }
        if (StrToTimeSpan(CString(PwrOnInterval.AsCString()).c_str()) <= 0) {
            Report.Debug(L"%s aborting PwrOn(%s), interval <= 0", name, OnText(on));
            break;
        }
        if (CheckForAbort(0)) {
            Report.Debug(L"%s aborting PwrOn(%s), GPRS disabled", name, OnText(on));
            break;
        }
        // The window's other end, or the next self-timed transmission when it comes first.
        TTime until = on ? m_tNextPwrOff.Get() : m_tNextPwrOn.Get();
        const TTime selfTimed = m_tNextSelfTimed.Get();
        // A tick count of zero means the time is not set. A set self-timed time becomes the limit
        // when it comes before the window's other end, or when that end is not set.
        if (selfTimed.GetTicks() != 0 && (until.GetTicks() == 0 || selfTimed < until)) until = selfTimed;
        if (until.GetTicks() != 0 && until - TTime::GetCurrentTime() < TTimeSpan(5000)) {
            Report.Debug(L"%s aborting PwrOn(%s), out of time", name, OnText(on));
            break;
        }
        ok = SwitchPower(on, true);
    }
    // After giving up, the power-off gives back the last attempt's use. A connection is started
    // only when the power-on succeeded and PwrOnAction asked for one.
    if (!ok)
        SwitchPower(false, true);
    else if (on && m_bConnectOnPowerOn)
        StartBXPCL();
    return ok;
}
