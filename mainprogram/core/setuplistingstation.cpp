// The setup listing's station-wide sections: the data logs, the Basic hooks, the device on each
// of COM2: to COM4:, the Modbus TCP server and the LAN.
#include "alert/alert.h"
#include "alert/alertmgr.h"
#include "base/net/lanmgr.h"
#include "base/services/report.h"
#include "basic/host/basic.h"
#include "cellular/gprs.h"
#include "cellular/gprsmgr.h"
#include "iridium/iridium.h"
#include "iridium/iridiummgr.h"
#include "lan/landevicemgr.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "mainprogram/core/setuplisting.h"
#include "modbus/mbmgr.h"
#include "ports/coms.h"
#include "satellite/corvane.h"
#include "satellite/corvanemgr.h"
#include "serialprotocol/halvet.h"

namespace {

// Stored writes the property's stored text unchanged. YesNoLine and MaskedLine first pass the
// value through TSetupListing::YesNo or Masked, and every password field listed below goes through
// MaskedLine.
void Stored(TFormattedFile& out, const wchar_t* label, const TProperty& p) { out.WriteLinePair(label, p.AsCString()); }
void YesNoLine(TFormattedFile& out, const wchar_t* label, const TProperty& p) {
    out.WriteLinePair(label, TSetupListing::YesNo(p.AsInteger()));
}
void MaskedLine(TFormattedFile& out, const wchar_t* label, const TProperty& p) {
    out.WriteLinePair(label, TSetupListing::Masked(p.AsCString()));
}

// For example, port 3 with kind L"GPRS" writes the line "COM3: SETUP (GPRS)".
void Heading(TFormattedFile& out, const wchar_t* kind, int port) {
    CString line;
    line.Format(L"COM%d: SETUP (%s)", port, kind);
    out.WriteLine(line);
}

// The device of the list whose Port is the port number; the last one when several are.
template <class TDevice, class TGet>
TDevice* FindOnPort(int count, TGet get, int port) {
    TDevice* found = nullptr;
    for (int i = 0; i < count; ++i)
        if (TDevice* d = get(i); d && d->Port.AsInteger() == port) found = d;
    return found;
}

}  // namespace

// Writes one heading row and then one row per log. Each row is a name/size pair padded to 39,
// followed by five right-aligned columns of 8 that line up with the five heading words.
bool TSetupListing::WriteLogs(TFormattedFile& out) {
    out.WriteLine(L"LOG SETUP");
    out.SetPairWidth(39);
    out.SetColumnWidth(8);
    out.WritePair(L" Name: ", L"Size");
    for (const wchar_t* head : {L"Wrap", L"Header", L"IgnrBad", L"ReplBad", L"BadVal"}) out.WriteRight(head);
    out.WriteLine(L"");
    // The read lock covers the whole walk of Pentar and the two closing blank lines. The loop has
    // no early exit, so every run reaches UnlockRead.
    Pentar.LockRead();
    POSITION pos = Pentar.GetHeadPosition();
    while (pos) {
        CLogDesc* log = Pentar.GetNext(pos);
        // GetNext has already moved pos on, so a null entry is skipped without a row and the loop
        // still ends.
        if (!log) continue;
        CString size;
        size.Format(L"%d", log->GetSize());
        // The leading space lines each name up under the " Name: " heading.
        out.WritePair(CString(L" ") + log->GetName(), size);
        out.WriteRight(YesNo(log->IsWrap()));
        out.WriteRight(YesNo(log->AddHeaderOnExport()));
        out.WriteRight(YesNo(log->IsIgnoreBadData()));
        out.WriteRight(YesNo(log->ReplaceBadVaOnExport()));
        // The last column is the bad value itself, not a YesNo flag like the four before it.
        out.WriteRight(log->BadValOnExport());
        out.WriteLine(L"");
    }
    out.WriteLine(L"");
    out.WriteLine(L"");
    Pentar.UnlockRead();
    return true;
}

bool TSetupListing::WriteBasic(TFormattedFile& out) {
    // Lists the two function names that ::Basic holds for GoesSelfTimed and GoesRandom, padded to
    // a pair width of 30.
    out.SetPairWidth(30);
    out.WriteLine(L"BASIC SETUP");
    out.WriteLinePair(L" GoesSelfTimedFunction: ", ::Basic.GetGoesSelfTimedFunction());
    out.WriteLinePair(L" GoesRandomFunction: ", ::Basic.GetGoesRandomFunction());
    out.WriteLine(L"");
    out.WriteLine(L"");
    return true;
}

bool TSetupListing::WriteComPort(TFormattedFile& out, int port) {
    out.SetPairWidth(30);
    // The prefix that Coms reports for the port picks the writer. An empty prefix writes nothing
    // and returns false.
    const CString owner = Coms.GetPrefix(port);
    bool written = false;
    // Five known owners have their own writers below. Any other non-empty prefix is handed to
    // Halvet.
    if (owner == L"CORVANE")
        written = WriteCorvanePort(out, port);
    else if (owner == L"IRIDIUM")
        written = WriteIridiumPort(out, port);
    else if (owner == L"GPRS")
        written = WriteGPRSPort(out, port);
    else if (owner == L"ALERT")
        written = WriteALERTPort(out, port);
    else if (owner == L"MODBUS")
        written = WriteModbusPort(out, port);
    else if (!owner.IsEmpty())
        written = Halvet.WriteFormattedSetup(out, port);
    // The blank line is added only after a section was written. A device that was not found leaves
    // no trace in the listing apart from the debug report.
    if (written) out.WriteLine(L"");
    return written;
}

bool TSetupListing::WriteCorvanePort(TFormattedFile& out, int port) {
    // A missing device is reported only at debug level. Returning false tells WriteComPort not to
    // add its blank line.
    TCorvane* c = FindOnPort<TCorvane>(CorvaneMgr.GetCount(), [](int i) { return CorvaneMgr.GetAt(i); }, port);
    if (!c) {
        Report.Debug(L"Internal error: corvane on com%d not found", port);
        return false;
    }
    Heading(out, L"CORVANE", port);
    Stored(out, L" SatID: ", c->SatID);
    YesNoLine(out, L" InitCorvane: ", c->InitCorvane);
    // The offset is shown in minutes by appending " min" to the stored text.
    out.WriteLinePair(L" LocalTimeOffset: ", c->LocalTimeOffset.AsCString() + L" min");
    Stored(out, L" Antenna: ", c->Antenna);

    const TSelfTimedMsgr& st = c->m_SelfTimed;
    out.WriteLine(L" -- SelfTimed Settings --");
    YesNoLine(out, L" Enabled: ", st.Enabled);
    // The detail lines appear only when self-timed sending is on. When it is off, the block shows
    // just its Enabled line.
    if (st.Enabled.AsInteger() != 0) {
        Stored(out, L" Time: ", st.Time);
        Stored(out, L" Interval: ", st.Interval);
        Stored(out, L" Channel: ", st.Channel);
        YesNoLine(out, L" CenterWindow: ", st.CenterWindow);
        Stored(out, L" WindowLength: ", st.WindowLength);
        Stored(out, L" Type: ", st.Type);
        Stored(out, L" Format: ", st.Format);
        Stored(out, L" NumVals: ", st.NumVals);
        YesNoLine(out, L" AppendLatLon: ", st.AppendLatLon);
        YesNoLine(out, L" AppendBattery: ", st.AppendBattery);
        YesNoLine(out, L" EnableSatID2: ", st.EnableSatID2);
        // SatID2 is listed only when EnableSatID2 is set, one level below the Enabled check.
        if (st.EnableSatID2.AsInteger() != 0) Stored(out, L" SatID2: ", st.SatID2);
        Stored(out, L" SCDChannel: ", st.SCDChannel);
    }
    const TRandomMsgr& rt = c->m_Random;
    out.WriteLine(L" -- Random Settings --");
    YesNoLine(out, L" Enabled: ", rt.Enabled);
    // The same rule applies to the random block: detail lines appear only when it is enabled.
    if (rt.Enabled.AsInteger() != 0) {
        Stored(out, L" NormalRate: ", rt.NormalRate);
        Stored(out, L" AlarmRate: ", rt.AlarmRate);
        Stored(out, L" BurstRate: ", rt.BurstRate);
        Stored(out, L" NumAttempts: ", rt.NumAttempts);
        Stored(out, L" Channel: ", rt.Channel);
        Stored(out, L" Type: ", rt.Type);
        Stored(out, L" Format: ", rt.Format);
        Stored(out, L" NumVals: ", rt.NumVals);
        YesNoLine(out, L" AppendLatLon: ", rt.AppendLatLon);
    }
    // This blank line, together with the one WriteComPort adds, ends the section with two blank
    // lines.
    out.WriteLine(L"");
    return true;
}

bool TSetupListing::WriteIridiumPort(TFormattedFile& out, int port) {
    // Unlike WriteGPRSPort, this function takes no manager lock around the search or the field
    // reads.
    TIridium* d = FindOnPort<TIridium>(IridiumMgr.GetCount(), [](int i) { return IridiumMgr.GetDevice(i); }, port);
    if (!d) {
        Report.Debug(L"Internal error: iridium on com%d not found", port);
        return false;
    }
    Heading(out, L"IRIDIUM", port);
    YesNoLine(out, L" Enabled: ", d->Enabled);
    // When the device is disabled, only the heading and the Enabled line are written.
    if (d->Enabled.AsInteger() != 0) {
        Stored(out, L" TxTime: ", d->TxTime);
        Stored(out, L" TxInterval: ", d->TxInterval);
        Stored(out, L" TxFormat: ", d->TxFormat);
        Stored(out, L" NumVals: ", d->NumVals);
        Stored(out, L" AlarmData: ", d->AlarmData);
        Stored(out, L" MsgInterval: ", d->MsgInterval);
        Stored(out, L" PwrOnInterval: ", d->PwrOnInterval);
        Stored(out, L" PwrOnTime: ", d->PwrOnTime);
        Stored(out, L" PwrOnDuration: ", d->PwrOnDuration);
        MaskedLine(out, L" DataPassword: ", d->DataPassword);
        MaskedLine(out, L" SetupPassword: ", d->SetupPassword);
        YesNoLine(out, L" SyncTime: ", d->SyncTime);
        out.WriteLinePair(L" LocalTimeOffset: ", d->LocalTimeOffset.AsCString() + L" min");
    }
    out.WriteLine(L"");
    return true;
}

bool TSetupListing::WriteGPRSPort(TFormattedFile& out, int port) {
    // The read lock spans the search and every field read. Both the not-found path and the normal
    // end release it before returning.
    GPRSMgr.LockRead();
    TGPRS* d = FindOnPort<TGPRS>(GPRSMgr.GetCount(), [](int i) { return GPRSMgr.GetDevice(i); }, port);
    if (!d) {
        GPRSMgr.UnlockRead();
        Report.Debug(L"Internal error: GPRS on com%d not found", port);
        return false;
    }
    Heading(out, L"GPRS", port);
    YesNoLine(out, L" Enabled: ", d->Enabled);
    // The detail lines appear only for an enabled device. The four password fields are masked.
    if (d->Enabled.AsInteger() != 0) {
        Stored(out, L" TxInterval: ", d->TxInterval);
        Stored(out, L" TxTime: ", d->TxTime);
        Stored(out, L" TxFormat: ", d->TxFormat);
        Stored(out, L" AlarmData: ", d->AlarmData);
        Stored(out, L" TxIPAddresses: ", d->TxIPAddresses);
        Stored(out, L" TxIPPorts: ", d->TxIPPorts);
        Stored(out, L" TxProtocols: ", d->TxProtocols);
        MaskedLine(out, L" TxServerPasswords: ", d->TxServerPasswords);
        Stored(out, L" TxMode: ", d->TxMode);
        Stored(out, L" PwrOnInterval: ", d->PwrOnInterval);
        Stored(out, L" PwrOnTime: ", d->PwrOnTime);
        Stored(out, L" PwrOnDuration: ", d->PwrOnDuration);
        Stored(out, L" PwrOnAction: ", d->PwrOnAction);
        Stored(out, L" ConnectPrimaryIP: ", d->ConnectPrimaryIP);
        Stored(out, L" ConnectSecondaryIP: ", d->ConnectSecondaryIP);
        Stored(out, L" CommandPort: ", d->ConnectPort);
        MaskedLine(out, L" ConnectPassword: ", d->ConnectPassword);
        YesNoLine(out, L" CSDSHoulderTap: ", d->CSDShoulderTap);
        Stored(out, L" SMSTxMode: ", d->SMSTxMode);
        Stored(out, L" SMSTxList: ", d->SMSTxList);
        YesNoLine(out, L" SMSAlarmsEnable: ", d->SMSAlarmsEnable);
        YesNoLine(out, L" SMSNotifyEnable: ", d->SMSNotifyEnable);
        Stored(out, L" SMSNotifyList: ", d->SMSNotifyList);
        MaskedLine(out, L" DataPassword: ", d->DataPassword);
        MaskedLine(out, L" SetupPassword: ", d->SetupPassword);
        Stored(out, L" DataUserList: ", d->DataUserList);
        Stored(out, L" SetupUserList: ", d->SetupUserList);
        Stored(out, L" ModemAPN: ", d->ModemAPN);
        Stored(out, L" ModemUserName: ", d->ModemUserName);
        MaskedLine(out, L" ModemPassword: ", d->ModemPassword);
    }
    out.WriteLine(L"");
    GPRSMgr.UnlockRead();
    return true;
}

bool TSetupListing::WriteALERTPort(TFormattedFile& out, int port) {
    // All three fields are written whether or not the transmitter is enabled.
    TALERT* d = FindOnPort<TALERT>(ALERTMgr.GetCount(), [](int i) { return ALERTMgr.GetTransmitter(i); }, port);
    if (!d) {
        Report.Debug(L"Internal error: ALERT on com%d not found", port);
        return false;
    }
    Heading(out, L"ALERT", port);
    YesNoLine(out, L" Enabled: ", d->Enabled);
    Stored(out, L" TxTime: ", d->TxTime);
    Stored(out, L" BaudRate: ", d->BaudRate);
    out.WriteLine(L"");
    return true;
}

bool TSetupListing::WriteModbusPort(TFormattedFile& out, int port) {
    TMBSerialPort* p = nullptr;
    // MBMgr.m_ports is scanned directly with the same rule as FindOnPort: null entries are skipped
    // and the last match wins.
    for (TMBSerialPort* candidate : MBMgr.m_ports)
        if (candidate && candidate->m_Port.AsInteger() == port) p = candidate;
    if (!p) {
        Report.Debug(L"Internal error: modbus on com%d not found", port);
        return false;
    }
    Heading(out, L"MODBUS", port);
    // DeviceID is listed only for a port that IsSlave reports as a slave.
    if (p->IsSlave()) Stored(out, L" DeviceID: ", p->m_DeviceID);
    Stored(out, L" BaudRate: ", p->m_BaudRate);
    Stored(out, L" Parity: ", p->m_Parity);
    Stored(out, L" Protocol: ", p->m_Protocol);
    YesNoLine(out, L" WaitForDSR: ", p->m_WaitForDSR);
    YesNoLine(out, L" WaitForCTS: ", p->m_WaitForCTS);
    Stored(out, L" RTSPreDataMS: ", p->m_RTSPreDataMS);
    Stored(out, L" RTSPostDataMS: ", p->m_RTSPostDataMS);
    YesNoLine(out, L" RS485: ", p->m_RS485);
    out.WriteLine(L"");
    return true;
}

// When the server is disabled the whole section is omitted, yet the function still returns true.
// So whenever the section appears, its Enable line reads as enabled.
bool TSetupListing::WriteModbusTcp(TFormattedFile& out) {
    const TMBTcpServer& server = MBMgr.m_TcpServer;
    if (server.m_Enable.AsInteger() == 0) return true;
    out.WriteLine(L"MODBUSTCP SETUP");
    YesNoLine(out, L" Enable: ", server.m_Enable);
    Stored(out, L" IPPort: ", server.m_Port);
    YesNoLine(out, L" EnableLAN: ", server.m_EnableLAN);
    out.WriteLine(L"");
    out.WriteLine(L"");
    return true;
}

bool TSetupListing::WriteLAN(TFormattedFile& out) {
    // The LAN lock is taken with an INFINITE wait and held until the end, over every field read
    // and the GetLanSettings call.
    TRWLock& lock = LANMgr.GetLock();
    lock.LockRead(INFINITE);
    TLAN& d = LANMgr.GetDevice();
    out.WriteLine(L"LAN SETUP");
    Stored(out, L" Power: ", d.Power);
    // MasterID is read from Halvet, not from the LAN device.
    Stored(out, L" MasterID: ", Halvet.MasterID);
    YesNoLine(out, L" Enabled: ", d.Enabled);
    // A disabled LAN writes only Power, MasterID and Enabled, with no trailing blank line.
    if (d.Enabled.AsInteger() != 0) {
        Stored(out, L" TxInterval: ", d.TxInterval);
        Stored(out, L" TxTime: ", d.TxTime);
        Stored(out, L" TxFormat: ", d.TxFormat);
        Stored(out, L" AlarmData: ", d.AlarmData);
        Stored(out, L" PwrOnInterval: ", d.PwrOnInterval);
        Stored(out, L" PwrOnTime: ", d.PwrOnTime);
        Stored(out, L" PwrOnDuration: ", d.PwrOnDuration);
        Stored(out, L" TxIPAddresses: ", d.TxIPAddresses);
        Stored(out, L" TxIPPorts: ", d.TxIPPorts);
        Stored(out, L" TxProtocols: ", d.TxProtocols);
        MaskedLine(out, L" TxServerPasswords: ", d.TxServerPasswords);
        Stored(out, L" TxMode: ", d.TxMode);
        bool dhcp = false;
        CString ip, mask, gateway, dns1, dns2, wins1, wins2;
        // If GetLanSettings returns false, no address lines are written. With DHCP on, only the
        // "Use DHCP" line appears, because the fixed addresses are listed only when DHCP is off.
        if (TLanMgr::GetLanSettings(dhcp, ip, mask, gateway, dns1, dns2, wins1, wins2)) {
            out.WriteLinePair(L" Use DHCP: ", YesNo(dhcp));
            if (!dhcp) {
                out.WriteLinePair(L" Ip Address: ", ip);
                out.WriteLinePair(L" Subnet Mask: ", mask);
                out.WriteLinePair(L" Default Gateway: ", gateway);
                out.WriteLinePair(L" Primary DNS: ", dns1);
                out.WriteLinePair(L" Secondary DNS: ", dns2);
                out.WriteLinePair(L" Primary WINS: ", wins1);
                out.WriteLinePair(L" Secondary WINS: ", wins2);
            }
        }
        out.WriteLine(L"");
    }
    lock.UnlockRead();
    return true;
}
