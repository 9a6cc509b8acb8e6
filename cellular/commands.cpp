// The library's own command words (STAP, SETPIP, SETSIP, SETCP, POWER, HELP), which SMS lines,
// the modem's RING and the station command line's "sms" reach, and the device's command-line
// relay.
#include <cwchar>
#include <new>

#include "base/services/report.h"
#include "cellular/gprs.h"
#include "cellular/relay.h"
#include "setup/setup.h"
#include "setup/station.h"

namespace {

// The whole reply to HELP; like every reply of SMSCommand its lines end in CR LF, and the tabs
// align the descriptions.
const wchar_t kHelpText[] =
    L"STAP [url[:port]]\tPerform a \"shoulder tap\" by opening a GPRS connection\r\n"
    L"\t\t\tto either the default command server or the specified\r\n"
    L"\t\t\turl and port\r\n"
    L"SETPIP [url]\t\tSet the PrimaryIP for GPRS connections\r\n"
    L"SETSIP [url]\t\tSet the SecondaryIP for GPRS connections\r\n"
    L"SETCP [port]\t\tSet or show the default TCP port to be used for GPRS\r\n"
    L"\t\t\tcommand sessions\r\n"
    L"POWER [ON|OFF]\t\tControls or displays the GPRS power state\r\n"
    L"HELP\t\t\tDisplays this list\r\n";

// A decimal number as the command line reads it: leading digits, 0 when there are none.
int DecimalOf(const CString& text) { return static_cast<int>(std::wcstol(text.c_str(), nullptr, 10)); }

}  // namespace

// Built from the powered flag and whether any use is held: unpowered with a use is "turning on",
// powered with none is "turning off". Powered and held gives "on" when the power task or a forced
// on holds it, else "on*"; e.g. one use with m_bScheduledOn and m_bForcedOn false gives "on*".
CString TGPRS::GetPowerStateWord() {
    const bool powered = m_bPowerOn;
    const bool held = m_nPowerUses > 0;
    if (!powered) return held ? L"turning on" : L"off";
    if (!held) return L"turning off";
    return m_bScheduledOn || m_bForcedOn ? L"on" : L"on*";
}

// Splits at the first blank into a word, matched without case, and an argument without leading
// blanks: "SetCP   5000" gives "setcp" and "5000". A blank at position 0 does not split, so "
// help" is unsupported. A refusal still returns true.
bool TGPRS::SMSCommand(const CString& command, const CString& originator, CString& reply, bool setupLevel) {
    reply.Empty();
    CString word = command;
    CString args;
    const int blank = command.Find(L' ');
    if (blank >= 1) {
        word = command.Left(blank);
        args = command.Mid(blank + 1);
        args.TrimLeft(L" ");
    }
    word.MakeLower();
    const CString name = GetFullName();

    // For SETPIP and SETSIP the argument "" clears the address, so it counts as a change; for
    // SETCP it means show. POWER changes only with exactly ON or OFF, so "POWER on now" just shows
    // the state.
    const bool changes = (word == L"stap" || word == L"setpip" || word == L"setsip") ? !args.IsEmpty()
                         : word == L"setcp" ? !args.IsEmpty() && args != L"\"\""
                         : word == L"power" ? args.CompareNoCase(L"ON") == 0 || args.CompareNoCase(L"OFF") == 0
                                            : false;
    if (changes && !setupLevel) {
        // A data-level sender may look, not redirect the station's data or switch its modem.
        reply = L"Setup level is needed for that command\r\n";
        Report.Status(L"%s %s refused %s (data level)", name, originator, command);
        return true;
    }

    // With an argument the secondary is dropped and the argument splits at its last colon:
    // "host:6000" gives port 6000, "host" keeps ConnectPort, "host:x" gives port 0 and "Port not
    // defined", and ":6000" leaves no address at all.
    if (word == L"stap") {
        CString host = ConnectPrimaryIP.AsCString();
        CString second = ConnectSecondaryIP.AsCString();
        int port = ConnectPort.AsInteger();
        if (!args.IsEmpty()) {
            second.Empty();
            const int colon = args.ReverseFind(L':');
            if (colon >= 0) {
                host = args.Left(colon);
                port = DecimalOf(args.Mid(colon + 1));
            } else {
                host = args;
            }
        }
        if (host.IsEmpty() && second.IsEmpty()) {
            reply = L"Neither primary nor secondary IP defined\r\n";
            Report.Status(L"%s User failed to create BXP/CL session (IP not defined)", name);
            SMSNotify(L"STAP by " + originator + L" failed (IP not defined)", false);
        } else if (port == 0) {
            reply = L"Port not defined\r\n";
            Report.Status(L"%s %s failed to create BXP/CL session (Port not defined)", name, originator);
            SMSNotify(L"STAP by " + originator + L" failed (port not defined)", false);
        } else {
            // This method keeps no pointer to the relay it starts.
            auto* relay = new (std::nothrow)
                TBXPCLRelay(L"STAP by " + originator, host, second, port, Station.GetStationName(),
                            CString(ConnectPassword.AsCString()), true, true, this);
            // A self-contained relay that could not start is still the caller's to delete.
            if (relay && !relay->Start()) delete relay;
            reply.Format(L"Created BXP/CL session to %s:%d\r\n", host, port);
            Report.Status(L"%s %s created BXP/CL session to %s:%d", name, originator, host, port);
        }
        return true;
    }
    if (word == L"setpip" || word == L"setsip") {
        const bool primary = word == L"setpip";
        TProperty& setting = primary ? ConnectPrimaryIP : ConnectSecondaryIP;
        const LPCTSTR label = primary ? L"PrimaryIP" : L"SecondaryIP";
        if (args.IsEmpty()) {
            reply.Format(L"%s is %s\r\n", label, CString(setting.AsCString()));
            return true;
        }
        // The reply reads the value back from the setting; the relay-change event tells the worker
        // of the new address.
        setting = args == L"\"\"" ? CString() : args;
        const CString value = setting.AsCString();
        reply.Format(L"%s changed to %s\r\n", label, value);
        Report.Status(L"%s %s changed %s to %s", name, originator, label, value);
        Setup.SaveAsync();
        SignalBXPCLChange();
        return true;
    }
    if (word == L"setcp") {
        // Here "" counts as no argument, so it shows the port instead of clearing it.
        if (args == L"\"\"") args.Empty();
        if (args.IsEmpty()) {
            reply.Format(L"ConnectPort is %d\r\n", ConnectPort.AsInteger());
            return true;
        }
        // Leading digits only: "50x" stores 50 and "abc" stores 0, which a later STAP without
        // argument reports as "Port not defined".
        ConnectPort = DecimalOf(args);
        reply.Format(L"ConnectPort changed to %d\r\n", ConnectPort.AsInteger());
        Report.Status(L"%s %s changed ConnectPort to %d", name, originator, ConnectPort.AsInteger());
        Setup.SaveAsync();
        SignalBXPCLChange();
        return true;
    }
    if (word == L"power") {
        // ON and OFF only set the worker's events, so the reply says the power is turning;
        // anything else shows the state, e.g. "Power is on*".
        if (args.CompareNoCase(L"ON") == 0) {
            SignalPowerOnEvent();
            reply = L"Turning power on\r\n";
        } else if (args.CompareNoCase(L"OFF") == 0) {
            SignalPowerOffEvent();
            reply = L"Turning power off\r\n";
        } else {
            reply = L"Power is " + GetPowerStateWord() + L"\r\n";
        }
        return true;
    }
    if (word == L"help") {
        reply = kHelpText;
        return true;
    }
    reply = L"SMS command is not supported. Use \"SMS HELP\" to see a list of commands.\r\n";
    return false;
}

// ---- the relay ----

void TGPRS::GivePowerUse() {
    // Gives back a use only while one is held; with none held it does nothing.
    TCriticalLock g(m_csDevice);
    if (m_nPowerUses > 0) SwitchPower(false, false);
}

void TGPRS::OneShotRelayStarted() {
    // Under the same lock WaitForOneShotRelays waits on, so a change cannot slip between its check
    // and its wait.
    std::lock_guard<std::mutex> g(m_relayLock);
    ++m_nOneShotRelays;
}

void TGPRS::OneShotRelayEnded() {
    std::lock_guard<std::mutex> g(m_relayLock);
    if (--m_nOneShotRelays == 0) m_oneShotRelaysGone.notify_all();
}

int TGPRS::GetStapRelayCount() {
    std::lock_guard<std::mutex> g(m_relayLock);
    return m_nOneShotRelays;
}

bool TGPRS::IsRelayRunning() {
    std::lock_guard<std::mutex> g(m_relayLock);
    return m_pRelay != nullptr;
}

// The relay is started before it is published under the lock, so a stop signal from another thread
// never reaches an unstarted relay; a failed start deletes it and leaves m_pRelay as it was.
// StartBXPCL calls this only when no relay is held.
bool TGPRS::CreateRelay() {
    auto* relay = new (std::nothrow)
        TBXPCLRelay(GetFullName(), CString(ConnectPrimaryIP.AsCString()), CString(ConnectSecondaryIP.AsCString()),
                    ConnectPort.AsInteger(), Station.GetStationName(), CString(ConnectPassword.AsCString()), false,
                    false, this);
    if (!relay) return false;
    if (!relay->Start()) {
        delete relay;
        return false;
    }
    std::lock_guard<std::mutex> g(m_relayLock);
    m_pRelay = relay;
    return true;
}

void TGPRS::SignalRelayStop() {
    std::lock_guard<std::mutex> g(m_relayLock);
    // The lock keeps DeleteRelay from deleting the relay between the check and the call.
    if (m_pRelay) m_pRelay->SignalStop();
}

void TGPRS::DeleteRelay() {
    // Detached under the lock, but stopped and deleted outside it, so IsRelayRunning and
    // SignalRelayStop do not block during the stop and see no relay from then on.
    TBXPCLRelay* relay = nullptr;
    {
        std::lock_guard<std::mutex> g(m_relayLock);
        relay = m_pRelay;
        m_pRelay = nullptr;
    }
    if (!relay) return;
    relay->Stop();
    delete relay;
}

void TGPRS::WaitForOneShotRelays() {
    std::unique_lock<std::mutex> g(m_relayLock);
    // Returns at once when the count is zero; the predicate also covers spurious wake-ups.
    m_oneShotRelaysGone.wait(g, [this] { return m_nOneShotRelays == 0; });
}
