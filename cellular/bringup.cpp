// The cellular modem's stored configuration (bands, network mode, operator) checked and
// corrected, and the waits for GSM and GPRS registration.
#include "base/services/report.h"
#include "cellular/gprs.h"
#include "cellular/modem.h"
#include "platform/kernel/clock.h"
#include "platform/files/registry.h"
#include "platform/text/errors.h"
#include "platform/serial/serial.h"

#include <cstdlib>
#include <cwchar>

namespace {

// Each HayesRetry below is given 3 tries with a 5000 ms wait for each reply.
constexpr int kTries = 3;
constexpr DWORD kReplyMs = 5000;

// Compares the left part of text, as long as the prefix, with the prefix. An empty prefix always
// matches.
bool BeginsWith(const CString& text, const CString& prefix) { return text.Left(prefix.GetLength()) == prefix; }

}  // namespace

// Only ModemType 2 ignores DSR. The setting is used by IsConnected and mirrored to the registry by
// SaveIgnoreDSR.
bool TGPRS::IgnoreDSR() { return ModemType.AsInteger() == 2; }

// Rejects a double quote, any character below 32 and 127, and accepts empty text. Operator is
// later placed between double quotes in AT+COPS.
bool TGPRS::IsModemText(const CString& text) {
    for (int i = 0; i < text.GetLength(); ++i) {
        const wchar_t c = text[i];
        if (c == L'"' || c < 32 || c == 127) return false;
    }
    return true;
}

// Logs which setting was refused. Callers then send an empty PIN or treat the operator as failed.
bool TGPRS::CheckModemText(const TProperty& setting, LPCTSTR name) {
    if (IsModemText(CString(setting.AsCString()))) return true;
    Report.Error(L"%s %s holds a double quote or a control character and is not sent to the modem",
                 GetFullName(), name);
    return false;
}

// failed is sticky: once an abort or a mismatch sets it, later calls send nothing. With a and b
// both negative, format is used as the literal value; otherwise it is formatted with them. For
// example, with Band2g 3 and Band3g 1, checking sends AT#BND? and needs exactly "#BND: 3,1".
// Setting sends the value and ignores the reply.
void TGPRS::SettingCheckSet(TModem& modem, bool& failed, bool set, LPCTSTR name, LPCTSTR format, int a, int b) {
    if (CheckForAbort(0)) failed = true;
    if (failed) return;
    CString value;
    if (a < 0 && b < 0)
        value = format;
    else
        value.Format(format, a, b);
    if (set) {
        modem.HayesRetry(CString(L"AT") + name + L"=" + value, kTries, kReplyMs);
        return;
    }
    const CString reply = modem.HayesRetry(CString(L"AT") + name + L"?", kTries, kReplyMs);
    if (reply != CString(name) + L": " + value) failed = true;
}

bool TGPRS::ConfigureSettings(TModem& modem, bool set) {
    // A non-zero UseModemSettings leaves the modem's stored settings alone and counts as matching.
    if (UseModemSettings.AsInteger() != 0) return true;
    bool failed = false;
    const int type = ModemType.AsInteger();
    SettingCheckSet(modem, failed, set, L"#SELINT", L"2", -1, -1);
    if (type == 1)
        SettingCheckSet(modem, failed, set, L"#BND", L"%d", Band2g.AsInteger(), 0);
    else
        SettingCheckSet(modem, failed, set, L"#BND", L"%d,%d", Band2g.AsInteger(), Band3g.AsInteger());
    SettingCheckSet(modem, failed, set, L"#AUTOBND", AutoBand.AsInteger() != 0 ? L"2" : L"0", -1, -1);
    SettingCheckSet(modem, failed, set, L"#PLMNMODE", L"1", -1, -1);
    SettingCheckSet(modem, failed, set, L"#ENS", ATTSupport.AsInteger() != 0 ? L"1" : L"0", -1, -1);
    // Type 1 always uses 12. Otherwise Network 0 gives 25, Network 2 gives 22, and any other value
    // gives 12.
    LPCTSTR ws46 = L"12";
    if (type != 1) {
        const int network = Network.AsInteger();
        ws46 = network == 0 ? L"25" : network == 2 ? L"22" : L"12";
    }
    SettingCheckSet(modem, failed, set, L"+WS46", ws46, -1, -1);

    if (!failed) {
        // AutoBand on means automatic operator selection with an empty op. An invalid Operator
        // text fails in both modes.
        const CString op = AutoBand.AsInteger() != 0 ? CString() : CString(Operator.AsCString());
        if (!op.IsEmpty() && !CheckModemText(Operator, L"Operator")) {
            failed = true;
        } else if (set) {
            modem.HayesRetry(op.IsEmpty() ? CString(L"AT+COPS=0") : CString(L"AT+COPS=1,0,\"") + op + L"\"", kTries,
                             kReplyMs);
        } else {
            const CString reply = modem.HayesRetry(L"AT+COPS?", kTries, kReplyMs);
            if (op.IsEmpty())
                failed = !BeginsWith(reply, L"+COPS: 0");
            else
                failed = reply != L"+COPS: 1" && !BeginsWith(reply, CString(L"+COPS: 1,0,\"") + op + L"\"");
        }
    }
    SettingCheckSet(modem, failed, set, L"+CMGF", L"1", -1, -1);
    // In set mode only an abort or a refused Operator can make this false, because replies are not
    // checked.
    return !failed;
}

// Returns true only when the stored settings already match. Otherwise it resets the modem, writes
// and saves the settings, reboots it and waits for the SIM. It then returns false so the attempt
// fails and power is cycled, and sets m_bPortsNeedSaving so InitModem later saves the device
// ports.
bool TGPRS::ConfigureModem(TModem& modem) {
    if (ConfigureSettings(modem, false)) return true;
    if (CheckForAbort(0)) return false;
    modem.HayesRetry(L"AT&F1&P", kTries, kReplyMs);
    modem.HayesRetry(L"AT&D2&S0 S0=0", kTries, kReplyMs);
    ConfigureSettings(modem, true);
    modem.HayesRetry(L"AT&W0", kTries, kReplyMs);
    modem.HayesRetry(L"AT#REBOOT", kTries, kReplyMs);

    CheckForAbort(5000);
    modem.FlushInput();
    CString status;
    CString pin;
    if (CheckModemText(ModemPin, L"ModemPin")) pin = ModemPin.AsCString();
    modem.WaitForModemReady(pin, status, 30000);
    SetSIMStatus(status);
    if (!status.IsEmpty()) {
        CString data;
        data.Format(L"GPR%d:", m_nPort);
        Report.Error(L"%s Cannot access SIM: %s", data, status);
    }
    m_bPortsNeedSaving = true;
    return false;
}

// Polls about once a second, the pause being CheckForAbort(1000), until the modem reports home or
// roaming registration. It returns false on abort or after 300000 ms; the unsigned tick difference
// stays correct across wraparound.
bool TGPRS::WaitForGSMRegister(TModem& modem) {
    const DWORD start = GetTickCount();
    for (;;) {
        const CString reply = modem.HayesRetry(L"AT+CREG?", kTries, kReplyMs);
        if (reply == L"+CREG: 0,1") {
            SetState(L"GSM Ready");
            return true;
        }
        if (reply == L"+CREG: 0,5") {
            SetState(L"GSM Roaming");
            return true;
        }
        if (reply == L"+CREG: 0,2") SetState(L"GSM Search");
        if (reply == L"+CREG: 0,3") SetState(L"GSM Denied");
        if (GetTickCount() - start >= 300000 || CheckForAbort(1000)) return false;
    }
}

// Never fails on timeout: with no APN, or after 60000 ms, it returns true. The timeout case first
// sets the state "GPRS Ignore", so only an abort returns false.
bool TGPRS::WaitForGPRSRegister(TModem& modem) {
    if (m_bAPNMissing) return true;
    const DWORD start = GetTickCount();
    for (;;) {
        const CString reply = modem.HayesRetry(L"AT+CGREG?", kTries, kReplyMs);
        if (reply == L"+CGREG: 0,1") {
            SetState(L"GPRS Ready");
            return true;
        }
        if (reply == L"+CGREG: 0,5") {
            SetState(L"GPRS Roaming");
            return true;
        }
        if (reply == L"+CGREG: 0,2") SetState(L"GPRS Search");
        if (reply == L"+CGREG: 0,3") SetState(L"GPRS Denied");
        if (GetTickCount() - start >= 60000) {
            SetState(L"GPRS Ignore");
            return true;
        }
        if (CheckForAbort(1000)) return false;
    }
}

// ---- the bring-up ----

namespace {

bool OK(const CString& reply) { return reply == L"OK"; }

// The abort check of the device's modems.
bool DeviceAbort(void* context, DWORD ms) { return static_cast<TGPRS*>(context)->CheckForAbort(ms); }

}  // namespace

// Writes the value only when it is missing, of the wrong type or size, or different, so an
// unchanged setting causes no write and no flush.
void TGPRS::SaveIgnoreDSR() {
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"System\\Brenik\\Telit2", 0, nullptr, 0, 0, nullptr, &key,
                       &disposition) != ERROR_SUCCESS) {
        Report.Warning(L"%s failed saving IgnoreDSR setting to registry", GetFullName());
        return;
    }
    const DWORD wanted = IgnoreDSR() ? 1 : 0;
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG read = RegQueryValueEx(key, L"IgnoreDSR", nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    if (read != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value || value != wanted) {
        const LONG written =
            RegSetValueEx(key, L"IgnoreDSR", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&wanted), sizeof wanted);
        RegCloseKey(key);
        RegFlushKey(HKEY_LOCAL_MACHINE);
        if (written != ERROR_SUCCESS) Report.Warning(L"%s failed saving IgnoreDSR setting to registry", GetFullName());
        return;
    }
    RegCloseKey(key);
}

// The caller closes the port after every attempt, so the early returns leave the port open on
// purpose. CTS is checked after raising DTR and a 100 ms pause.
bool TGPRS::InitModemAttempt(TModem& modem) {
    if (!modem.OpenComm()) {
        Report.Debug(L"%s Failed opening port", GetFullName());
        return false;
    }
    modem.EscapeCommFunction(SETDTR);
    CheckForAbort(100);
    modem.FlushInput();
    ULONG status = 0;
    modem.GetCommModemStatus(&status);
    if ((status & MS_CTS_ON) == 0) {
        Report.Error(L"%s GPRS modem is not connected. No CTS.", GetFullName());
        return false;
    }
    // If ATE1V1 gets no OK within 500 ms, the code escapes data mode: ESC and CR, a 1.1 s guard,
    // "+++", another 1.1 s, then a 500 ms DTR drop.
    if (!OK(modem.HayesCommand(L"ATE1V1", 500))) {
        // Perhaps in data mode: escape it.
        modem.PutStr(CString(L"\x1b\r"));
        CheckForAbort(1100);
        modem.PutStr(CString(L"+++"));
        CheckForAbort(1100);
        modem.EscapeCommFunction(CLRDTR);
        CheckForAbort(500);
        modem.EscapeCommFunction(SETDTR);
        CheckForAbort(100);
        modem.FlushInput();
    }
    for (const wchar_t* command : {L"ATE1V1", L"AT+IPR=115200", L"AT+ICF=3", L"AT&D2&S0 S0=0"})
        if (!OK(modem.HayesRetry(command, kTries, kReplyMs))) return false;
    CString pin;
    if (CheckModemText(ModemPin, L"ModemPin")) pin = ModemPin.AsCString();
    CString sim;
    const bool ready = modem.WaitForModemReady(pin, sim, 30000);
    SetSIMStatus(sim);
    if (!ready) return false;
    for (const wchar_t* command : {L"AT#FRWL=2", L"AT#GPRS=0", L"AT+CMGF=1"})
        if (!OK(modem.HayesRetry(command, kTries, kReplyMs))) return false;

    // A false result means the modem was just reconfigured and rebooted, so this attempt ends and
    // InitModem retries.
    if (!ConfigureModem(modem)) {
        Report.Warning(L"%s Cell phone configuration was corrected. Cycling power.", GetFullName());
        return false;
    }
    if (!WaitForGSMRegister(modem) || !WaitForGPRSRegister(modem)) {
        Report.Warning(L"%s Could not register to the GSM network. Cycling power.", GetFullName());
        return false;
    }

    // Firmware and full network details are reported only on the first successful bring-up. Later
    // runs report only what changed.
    const bool first = !m_bFirstBringUpDone;
    const CString firmware = modem.HayesRetry(L"AT+CGMR", kTries, kReplyMs);
    if (first) Report.Status(L"%s Modem Firmware Version %s", GetFullName(), firmware);

    const CString info = modem.HayesRetry(L"AT#SERVINFO", kTries, kReplyMs);
    if (BeginsWith(info, L"#SERVINFO:")) {
        // The fields are taken by index: 3 is the carrier, 2 the strength and 8 GPRS support.
        // wcstol yields 0 for non-numeric text.
        const CString carrier = TModem::ExtractCsv(info, 3);
        const CString strength = TModem::Trim(TModem::ExtractCsv(info, 2));
        const CString support = TModem::Trim(TModem::ExtractCsv(info, 8));
        const int dbm = static_cast<int>(wcstol(strength.GetString(), nullptr, 10));
        const int gprs = static_cast<int>(wcstol(support.GetString(), nullptr, 10));
        CString oldCarrier;
        {
            // The carrier is swapped under m_csInfo, and the old value is kept for the change
            // report.
            TCriticalLock g(m_csInfo);
            oldCarrier = m_strCarrier;
            m_strCarrier = carrier;
        }
        if (first) {
            Report.Status(L"%s Modem Carrier is %s, Signal strength is %s dBm, support for GPRS: %s", GetFullName(),
                          carrier, strength, support);
        } else {
            if (carrier != oldCarrier) Report.Status(L"%s Modem Carrier is %s", GetFullName(), carrier);
            // Only changes of more than 5 dBm are reported. For example, -70 to -76 is reported,
            // but -70 to -74 is not.
            if (std::abs(dbm - m_nSignalStrength) > 5)
                Report.Status(L"%s Signal strength changed %d -> %s dBm", GetFullName(), m_nSignalStrength.load(),
                              strength);
            if (gprs != m_nGPRSSupport) Report.Status(L"%s Support for GPRS: %s", GetFullName(), support);
        }
        m_nSignalStrength = dbm;
        m_nGPRSSupport = gprs;
    }
    // This is set even when SERVINFO gave no usable reply.
    m_bFirstBringUpDone = true;
    return true;
}

bool TGPRS::InitModem() {
    Report.Debug(L"%s starting session", GetFullName());
    CString data, sms, command;
    data.Format(L"GPR%d:", m_nPort);
    sms.Format(L"SMS%d:", m_nPort);
    command.Format(L"COM%d:", m_nPort);
    // Any RAS session already open on the data port is hung up before the modem is touched.
    if (m_RasDial.ManageExisting(data)) {
        Report.Debug(L"%s a GPRS session was already started. Shutting it down.", GetFullName());
        m_RasDial.Hangup();
    }
    m_bModemReady = false;
    TModem modem(command);
    modem.SetConfiguration(115200, 8, 0, 0, 1);
    modem.SetTimeout(30000);
    modem.SetAbortCheck(&DeviceAbort, this);
    SaveIgnoreDSR();

    bool ok = false;
    // Up to three attempts are made on the COM port, closing it after each, with a 1 s pause
    // between failures. An abort returns with m_bModemReady still false.
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) {
        if (CheckForAbort(0)) return false;
        ok = InitModemAttempt(modem);
        modem.CloseComm();
        if (!ok) {
            CheckForAbort(1000);
            Report.Debug(L"%s Retrying InitSession()", GetFullName());
        }
    }
    if (ok) {
        const bool save = m_bPortsNeedSaving;
        // save is captured first. The data port is always initialised, but the SMS port only when
        // saving. The flag is cleared only on success, so a failed bring-up saves again next time.
        ok = InitDevice(data, save) && (!save || InitDevice(sms, true));
        if (ok) m_bPortsNeedSaving = false;
    }
    if (!ok) {
        Report.Warning(L"%s modem comm failed", GetFullName());
        SetState(L"Comm Error!");
    }
    m_bModemReady = ok;
    return ok;
}

// Makes up to five attempts and stops early on abort. Each attempt reopens the port, raises DTR
// and checks the connection, ignoring DSR when IgnoreDSR says so. The last argument to InitModem
// is true only when saving while UseModemSettings is 0.
bool TGPRS::InitDevice(const CString& port, bool save) {
    TModem modem(port);
    modem.SetConfiguration(115200, 8, 0, 0, 1);
    modem.SetTimeout(5000);
    modem.SetAbortCheck(&DeviceAbort, this);
    Report.Debug(L"%s Inititializing the port", port);
    CString pin;
    if (CheckModemText(ModemPin, L"ModemPin")) pin = ModemPin.AsCString();
    for (int attempt = 0; attempt < 5 && !CheckForAbort(0); ++attempt) {
        bool ok = false;
        if (!modem.OpenComm()) {
            Report.Error(L"%s Failed opening port", port);
        } else {
            modem.EscapeCommFunction(SETDTR);
            CheckForAbort(100);
            modem.FlushInput();
            if (!modem.IsConnected(IgnoreDSR())) {
                Report.Error(L"%s port does not appear to be connected", port);
            } else {
                CString sim;
                ok = modem.InitModem(save, pin, sim, save && UseModemSettings.AsInteger() == 0);
                if (ok)
                    Report.Debug(L"%s port has been initialized", port);
                else if (!sim.IsEmpty())
                    Report.Error(L"%s Cannot access SIM: %s", port, sim);
                else
                    Report.Error(L"%s Unable to initialize port", port);
            }
        }
        // The port is closed after every attempt, whether it succeeded or failed.
        modem.CloseComm();
        if (ok) return true;
        CheckForAbort(1000);
        Report.Debug(L"%s Retrying port init", port);
    }
    return false;
}
