/*
 * Sends telemetry messages to servers listed in four parallel, comma-separated properties, where
 * position i of TxIPAddresses, TxIPPorts, TxProtocols and TxServerPasswords describes one server.
 * TxRxWithRetransmit reads one position and calls TxRx. TxRx takes transmit power, hands the
 * message to SendBXP, a cloud TCP session or SendPlain according to the protocol text, then gives
 * the power back. After a successful self-timed send, TxRxWithRetransmit resends missed self-timed
 * messages. The other methods keep the schedule times, daily counts and status text, and rewrite
 * the server and protocol lists from older setups.
 */
#include "telemetry/txserversdevice.h"

#include <vector>

#include "base/net/remoteclients.h"
#include "base/net/socketserver.h"
#include "base/services/report.h"
#include "base/values/bxppacket.h"
#include "base/values/timetext.h"
#include "platform/kernel/sync.h"
#include "platform/net/net.h"
#include "platform/text/errors.h"
#include "setup/setup.h"
#include "setup/station.h"

// TxProtocolFromServer compares an upper-cased server address with these to recognise a cloud
// server in old setups.
const wchar_t* const TTxServersDevice::CloudHostName = L"CLOUD.OMBRIVEX.COM";
const wchar_t* const TTxServersDevice::OtherHostName = L"DATA.OMBRIVEX.COM";
const wchar_t* const TTxServersDevice::DefaultServerAddress = L"198.51.100.24";

namespace {

// Bounds both the BXP reply wait and the plain socket write.
constexpr DWORD kServerTimeoutMs = 30000;
// A message with no whole field has nothing a peer station could take.
constexpr int kNoDataToSend = -100;

CString Text(const TProperty& p) { return CString(p.AsCString()); }

// Parses the property's text with StrToTimeSpan.
TTimeSpan Interval(const TProperty& p) { return StrToTimeSpan(Text(p).c_str()); }

// One opcode and its bytes from the parsed message. data is taken from SendBXP's parsed input and
// is used only within that call.
struct Field {
    TProtoOpcode op;
    const char* data;
    int len;
};

}  // namespace

TTxServersDevice::TTxServersDevice(int port) : TTelemetryDevice(port) {}

// Each list starts empty and TxMode starts as "Fallback" before registration. TxMode is registered
// with g_siTxModes.
void TTxServersDevice::AddServerProperties() {
    TxIPAddresses = L"";
    TxIPPorts = L"";
    TxProtocols = L"";
    TxServerPasswords = L"";
    TxMode = L"Fallback";
    AddProperty(L"TxIPAddresses", TxIPAddresses, TProperty::metaDefault, nullptr);
    AddProperty(L"TxIPPorts", TxIPPorts, TProperty::metaDefault, nullptr);
    AddProperty(L"TxProtocols", TxProtocols, TProperty::metaDefault, nullptr);
    AddProperty(L"TxServerPasswords", TxServerPasswords, TProperty::metaDefault, nullptr);
    AddProperty(L"TxMode", TxMode, TProperty::metaDefault, &g_siTxModes);
}

// ---- the schedule's rules ----

void TTxServersDevice::ClearSchedule() {
    // A zero TTime means "not scheduled", which is what the GetTicks() != 0 checks elsewhere test
    // for.
    m_tNextTask = TTime();
    m_tNextSelfTimed = TTime();
    m_tNextPwrOn = TTime();
    m_tNextPwrOff = TTime();
    m_tNextDailyMaint = TTime();
}

TTime TTxServersDevice::SelfTimedDeadline() {
    // Power-on and power-off times pull the deadline earlier only when they are set. Example: next
    // self-timed 10:00 with interval 01:00 gives 11:00; a power-on at 10:30 makes it 10:30; a zero
    // power-off is ignored.
    TTime deadline = m_tNextSelfTimed.Get() + Interval(TxInterval);
    const TTime pwrOn = m_tNextPwrOn.Get(), pwrOff = m_tNextPwrOff.Get();
    if (pwrOn.GetTicks() != 0 && pwrOn < deadline) deadline = pwrOn;
    if (pwrOff.GetTicks() != 0 && pwrOff < deadline) deadline = pwrOff;
    return deadline;
}

CString TTxServersDevice::FormatLongStatus(const CString& task, const wchar_t* indent) {
    // The first line gives moniker, short status, task and the next task time. The second line
    // starts with indent and adds NextST only when it is scheduled, then LastAlarm and LastST.
    const TTime next = m_tNextTask.Get();
    CString text;
    text.Format(L"%s %s next task %s at %02d:%02d:%02d\r\n", GetMoniker(), GetShortStatus(), task, next.GetHour(),
                next.GetMinute(), next.GetSecond());
    text += indent;
    const TTime selfTimed = m_tNextSelfTimed.Get();
    if (selfTimed.GetTicks() != 0) text += FormatStatusTime(selfTimed, L"NextST");
    text += FormatStatusTime(m_tLastAlarm.Get(), L"LastAlarm");
    text += FormatStatusTime(m_tLastSelfTimed.Get(), L"LastST");
    text += L"\r\n";
    return text;
}

void TTxServersDevice::ClearDailyCounts() {
    m_nSelfTimedCount = 0;
    m_nAlarmCount = 0;
    m_nSelfTimedBytes = 0;
    m_nAlarmBytes = 0;
    m_nErrorCount = 0;
}

bool TTxServersDevice::RunPowerTask(bool on, const TTime& at) {
    // On success only the matching last-on or last-off time moves to at. On failure the error is
    // reported and counted, and both last times stay unchanged.
    SetState(on ? L"Power On" : L"Power Off");
    if (DoPwrOn(on)) {
        (on ? m_tLastPwrOn : m_tLastPwrOff) = at;
        return true;
    }
    Report.Error(on ? L"%s pwr-on tx failed" : L"%s pwr-off tx failed", GetFullName());
    ++m_nErrorCount;
    return false;
}

bool TTxServersDevice::RunTxTask(bool alarm, const TTime& at) {
    // A DoTransmit failure returns false without counting anything; TxTaskFailed does the
    // reporting and counting. Only an alarm success clears the transmitted tag flags.
    SetState(alarm ? L"Alarm Tx" : L"SelfTimed Tx");
    if (!DoTransmit()) return false;
    if (alarm) {
        m_tLastAlarm = at;
        ++m_nAlarmCount;
        ClearTransmittedTagFlags();
    } else {
        m_tLastSelfTimed = at;
        ++m_nSelfTimedCount;
    }
    return true;
}

void TTxServersDevice::TxTaskFailed(bool alarm) {
    Report.Error(alarm ? L"%s alarm tx failed" : L"%s self-timed tx failed", GetFullName());
    ++m_nErrorCount;
}

// With label "LastST", 09:05:07 gives " LastST:09:05:07" and a zero time gives " LastST:--:--:--".
CString TTxServersDevice::FormatStatusTime(const TTime& t, const CString& label) {
    CString text;
    if (t.GetTicks() == 0)
        text.Format(L" %s:--:--:--", label);
    else
        text.Format(L" %s:%02d:%02d:%02d", label, t.GetHour(), t.GetMinute(), t.GetSecond());
    return text;
}

bool TTxServersDevice::CheckForAbort(DWORD ms) {
    // Aborts if transmitting is disabled before the wait, if the stop event is signalled within
    // ms, or if transmitting becomes disabled during it. With no stop event, nothing is waited
    // for.
    if (!IsTxEnabled()) return true;
    if (HANDLE stop = GetStopEvent())
        if (WaitForSingleObject(stop, ms) == WAIT_OBJECT_0) return true;
    return !IsTxEnabled();
}

// ---- old setups ----

CString TTxServersDevice::TxProtocolFromServer(const CString& server, const CString& oldFormat) {
    // Both texts are upper-cased, so matching ignores case. A format containing BXP wins over any
    // address; a recognised cloud address gives the cloud protocol, and anything else gives
    // "None".
    CString format = oldFormat, address = server;
    format.MakeUpper();
    address.MakeUpper();
    if (format.Find(L"BXP") >= 0) return L"BXP";
    if (address.Find(CloudHostName) >= 0 || address.Find(OtherHostName) >= 0 || address == DefaultServerAddress)
        return L"Ombrivex Cloud";
    return L"None";
}

bool TTxServersDevice::ConvertOldServers(CString& password) {
    // Needs PrimaryIP, SecondaryIP and MessagePort, plus ServerPassword or else StationPassword.
    // If any of these is missing, it returns false before writing any list.
    TProperty *primary = nullptr, *secondary = nullptr, *port = nullptr, *pass = nullptr;
    if (!GetProperty(L"PrimaryIP", primary) || !GetProperty(L"SecondaryIP", secondary) ||
        !GetProperty(L"MessagePort", port))
        return false;
    if (!GetProperty(L"ServerPassword", pass) && !GetProperty(L"StationPassword", pass)) return false;
    password = Text(*pass);
    const CString format = Text(TxFormat);
    int n = 0;
    for (TProperty* server : {primary, secondary}) {
        const CString address = Text(*server);
        // Empty addresses are skipped and n counts only those kept, so a setup with only a
        // secondary puts it at position 0. Both servers get the same port and password.
        if (address.IsEmpty()) continue;
        TxIPAddresses.SetArray(n, TValue(address));
        TxIPPorts.SetArray(n, TValue(Text(*port)));
        TxProtocols.SetArray(n, TValue(TxProtocolFromServer(address, format)));
        TxServerPasswords.SetArray(n, TValue(password));
        ++n;
    }
    return true;
}

bool TTxServersDevice::ProtocolsFollowBXPFormat() {
    // Applies only when TxFormat is exactly "BXP". Then every entry not already "BXP" becomes
    // "BXP".
    if (Text(TxFormat) != L"BXP") return false;
    return ReplaceProtocols(nullptr, L"BXP");
}

bool TTxServersDevice::ReplaceProtocols(const wchar_t* from, const wchar_t* to) {
    // With from, only entries equal to from change; with from null, every entry unlike to changes.
    // Example: "None,BXP" with (nullptr, "BXP") becomes "BXP,BXP" and returns true. The property
    // is rewritten only when something changed.
    CString list;
    bool changed = false;
    for (int i = 0; i < TxProtocols.GetArraySize(); ++i) {
        CString entry = TxProtocols.GetArray(i).AsCString();
        if (from ? entry == from : entry != to) {
            entry = to;
            changed = true;
        }
        if (i) list += L",";
        list += entry;
    }
    if (changed) TxProtocols = list;
    return changed;
}

// ---- one transmission ----

CString TTxServersDevice::BXPResultText(int code) {
    // SendBXP sets 1 to 3 from its reply checks. Other nonzero codes pass through unchanged from
    // TelnetRequest, and kNoDataToSend comes from a message with no whole field.
    switch (code) {
        case 1: return L"sequence numbers did not match";
        case 2: return L"message was nak'd by server";
        case 3: return L"unexpected reply from server";
        case -1: return L"bad response from the server";
        case -2: return L"timedout waiting for a response";
        case -3: return L"could not perform the operation";
        case -4: return L"could not contact server";
        case -5: return L"could not send login";
        case -6: return L"timed out waiting for login ack";
        case -7: return L"login denied";
        case kNoDataToSend: return L"no data to send";
        default: return L"unknown";
    }
}

CString TTxServersDevice::CloudResultText(int code) {
    // 0 and 2 give empty text, so TxRx logs nothing for them. TxRx counts any code of 0 or more as
    // success, so 1 succeeds but is still logged.
    switch (code) {
        case 0: return L"";
        case 1: return L"tx succeeded, but failed entering command line session";
        case 2: return L"";
        case -1: return L"tx failed, failed connect to server";
        case -2: return L"tx failed, failed write to server";
        case -3: return L"tx failed, server failed to acknowledge";
        default: return L"unknown tx/rx result";
    }
}

int TTxServersDevice::SendBXP(const CString& server, int port, const TData& message, const CString& password,
                              const CString& user) {
    TBXPData in;
    in.Set(message);
    std::vector<Field> fields;
    TProtoOpcode op;
    int len = 0;
    while (in.Read(op, len)) fields.push_back({op, in.GetCharPtr(len), len});
    if (fields.empty()) return kNoDataToSend;

    const CString station = Station.GetStationName();
    size_t next = 0;
    while (next < fields.size()) {
        // Fields are never split: the packet closes before the next one would crowd its margin.
        TBXPData packet;
        for (;;) {
            const Field& f = fields[next++];
            packet.Write(f.op);
            packet.Write(f.data, f.len);
            // nextLen is 0 after the last field, and a packet always takes at least one field, so
            // a single field larger than DesiredBXPPacketSize still goes out in a packet of its
            // own.
            const int nextLen = next < fields.size() ? fields[next].len : 0;
            if (next >= fields.size() ||
                packet.Get().GetLength() + BXPSafetyMargin + nextLen + 3 >= DesiredBXPPacketSize)
                break;
        }
        // Tells TelnetRequest which packet is the final one of the message.
        const bool last = next >= fields.size();
        const DWORD seq = GetFlagSeq();
        CString replyDest, replySource;
        DWORD replySeq = 0;
        TBXPData reply;
        int code = TelnetRequest(server, port, user, password, L"*", station, seq, packet, replyDest, replySource,
                                 replySeq, reply, kServerTimeoutMs, last, false, true);
        if (code == 0) {
            const TProtoOpcode first = reply.GetFirstOpcode();
            // Only the low 24 bits of the sequence numbers are compared. A reply for another
            // sequence gives 1, a Nak gives 2 and any other first opcode except Ack gives 3.
            if ((replySeq & 0xFFFFFF) != (seq & 0xFFFFFF))
                code = 1;
            else if (first == TProtoOpcode::Nak)
                code = 2;
            else if (first != TProtoOpcode::Ack)
                code = 3;
        }
        // The first failing packet ends the send, so later packets are not sent.
        if (code != 0) return code;
    }
    return 0;
}

bool TTxServersDevice::SendPlain(const CString& server, int port, const TData& message, CString& reason) {
    // Connects over TCP and writes the whole message in one call. A short write counts as a
    // failure and aborts the socket; only a full write closes it normally. reason carries
    // WSAGetLastError.
    TSocketClient socket;
    if (socket.Connect(server.c_str(), port, TCPSocket) != 0) {
        reason.Format(L"connection failure (code=%d)", WSAGetLastError());
        return false;
    }
    const int n = message.GetLength();
    if (socket.Write(static_cast<const char*>(message), n, static_cast<int>(kServerTimeoutMs)) != n) {
        reason.Format(L"write failure (code=%d)", WSAGetLastError());
        socket.Abort();
        return false;
    }
    socket.Close(true);
    return true;
}

bool TTxServersDevice::TxRx(const CString& server, int port, const TData& message, const CString& protocol,
                            const CString& password, const CString& user, bool manual, bool retransmission) {
    const CString name = GetFullName();
    const CString task = manual ? protocol : GetTxTaskName();
    Report.Debug(L"%s performing %s Tx type", name, protocol);
    // An empty message returns false before any power is taken.
    if (message.GetLength() == 0) {
        Report.Debug(L"%s %s tx: No data to send", name, task);
        return false;
    }
    bool wasOn = false;
    bool ok = false;
    // GiveTxPower(wasOn) runs after every branch below, whatever the branch's outcome.
    if (!TakeTxPower(wasOn)) {
        Report.Warning(L"%s failed %s to %s:%d due to could not init modem", name, task, server, port);
    } else if (protocol == L"BXP") {
        const int code = SendBXP(server, port, message, password, user);
        ok = code == 0;
        if (!ok) Report.Status(L"%s failed %s tx to %s:%d due to %s", name, task, server, port, BXPResultText(code));
    } else if (protocol == L"Ombrivex Cloud") {
        // Traced: a manual send gives "8"; an alarm task gives "2" when entering alarm, else "4";
        // a self-timed retransmission gives "1"; anything else gives "0".
        const wchar_t* type = L"0";
        if (manual)
            type = L"8";
        else if (IsAlarmTask())
            type = IsEnteringAlarm() ? L"2" : L"4";
        else if (IsSelfTimedTask() && retransmission)
            type = L"1";
        const int code = TcpSession(server, port, L"1", Station.GetStationName(), password, type, CString(message),
                                    GetStopEvent());
        const CString text = CloudResultText(code);
        if (!text.IsEmpty()) Report.Status(L"%s %s tx to %s:%d: %s", name, task, server, port, text);
        ok = code >= 0;
    } else if (protocol == L"None") {
        CString reason;
        ok = SendPlain(server, port, message, reason);
        if (!ok) Report.Status(L"%s failed %s tx to %s:%d due to %s", name, task, server, port, reason);
    } else {
        // A protocol this device does not speak delivers nothing.
        Report.Error(L"%s unknown transmission type %s", name, protocol);
    }
    GiveTxPower(wasOn);
    if (ok) Report.Debug(L"%s Tx completed %s to %s:%d", name, task, server, port);
    return ok;
}

bool TTxServersDevice::TxRxWithRetransmit(int index, const TData& message) {
    // index picks the same position in all four lists, and the port text is read as an integer.
    const CString server = TxIPAddresses.GetArray(index).AsCString();
    const int port = TxIPPorts.GetArray(index).AsInteger();
    const CString protocol = TxProtocols.GetArray(index).AsCString();
    const CString password = TxServerPasswords.GetArray(index).AsCString();
    const bool ok = TxRx(server, port, message, protocol, password, L"", false, false);
    // Only a successful self-timed send goes on to resend missed messages. The result returned is
    // always this first send's.
    if (!ok || !IsSelfTimedTask()) return ok;

    const CString name = GetFullName();
    // In fallback mode all servers share missed-time slot 0; otherwise each server keeps its own
    // slot.
    const int missed = IsFallback() ? 0 : index;
    const TTime scheduled = GetScheduledTxTime();
    TTime t = GetMissedTxTime(missed);
    while (t.GetTicks() != 0) {
        Report.Debug(L"%s retransmitting %s to %s:%d", name, t.FormatDateTime(), server, port);
        TData again;
        FormatSelfTimed(again, t, 4);
        // A failed resend stops the loop and leaves the stored missed time as it was, so it is
        // tried again later.
        if (!TxRx(server, port, again, protocol, password, L"", false, true)) break;
        const TTimeSpan interval = Interval(TxInterval);
        // Example: missed 08:00, interval 1 h, scheduled 10:00. 08:00 is resent and 09:00 is
        // stored; then 09:00 is resent, 10:00 is not before the schedule, so the slot is cleared
        // and the loop ends.
        t = t + interval;
        // An interval of zero or less would never reach the scheduled time.
        if (!(t < scheduled) || interval <= 0) t = TTime();
        SetMissedTxTime(t, missed);
        if (t.GetTicks() == 0) break;
        if (!IsTxEnabled() || TxRetransmit.AsInteger() == 0) {
            Report.Debug(L"%s aborting ST re-tx due to disabled setting", name);
            break;
        }
        // Stops when less than 5 s remain before the self-timed send after the scheduled one.
        if (MSTil(scheduled + interval) < 5000) {
            Report.Debug(L"%s aborting ST re-tx, tx interval exhausted", name);
            break;
        }
    }
    return ok;
}
