/*
 * Serves the packet protocol on one session. RunPacketLoop waits on the session's stop event, its
 * inbox queue, an optional extra stop handle and, for screen pushes, either the screen event or
 * the push period. Each packet taken from the inbox goes to TPacketServer::Serve, which checks its
 * destination and age and passes each field through the login and access gate to ServeField.
 * ServeField answers locally into one reply packet that is sent at the end, or relays to the main
 * program over the session's MainLink, whose answers leave as packets of their own. DeliverMessage
 * sends a user message either as a Mail packet or as queued text.
 */
#include "remote/sessions/packetloop.h"

#include <string>

#include "base/services/watchdog.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/dialog.h"
#include "platform/kernel/sync.h"
#include "platform/text/format.h"
#include "remote/programs/supervision.h"
#include "remote/screen/screenwatch.h"
#include "remote/service/mailbox.h"
#include "remote/service/serviceaccess.h"
#include "remote/service/servicesession.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/sessionmessages.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"

namespace {

// The longest wait of the loop when no push is armed, so the main program check and the idle check
// run at least this often.
constexpr DWORD kLoopWaitMs = 60000;
constexpr DWORD kNotRunningMs = 100;
const char kClosingText[] = "Remote Terminal Server Closing ...\r\n";

// A zero-time wait: true only when h is already signalled; it never blocks.
bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// One field: the opcode, then one byte naming the request answered; for example, a login answer is
// Ack followed by 35. The answered value is cut to its low byte.
void AddByteField(TPacketRecord& reply, TProtoOpcode op, unsigned int answered) {
    reply.Data.Write(op);
    reply.Data.Write(static_cast<unsigned char>(answered));
}

bool IsEmptyMessage(const TBXPData& m) { return m.Get().GetLength() == 0; }

// One message of the main program's, as the session sends it on: the first field's opcode.
TProtoOpcode FirstOp(const TBXPData& m) { return m.GetFirstOpcode(); }

// PortWriteLock keeps this text from interleaving with the closing text that RunPacketLoop writes
// under the same lock.
void WriteToPort(TRemoteSession& s, const CString& text) {
    TCriticalLock hold(s.PortWriteLock);
    s.Write(text);
}

// The request sent to the main program: the packet's data wrapped in one Data field, or as it
// came.
bool SendToMain(TMainLink& link, TBXPData& data, bool wrapped) {
    return wrapped ? link.Send(data, TMainLink::RELAY_MS) : link.Write(data, TMainLink::RELAY_MS);
}

}  // namespace

// True for ports 52732 through 52735 and for 23, 24 and 1023; for example, 52734 gives true and
// 52736 gives false.
bool IsInternalTunnelPort(DWORD port) {
    return (port >= 52732 && port <= 52735) || port == 23 || port == 24 || port == 1023;
}

// ---- serving one packet ----

void TPacketServer::SendNow(TPacketRecord& request, TProtoOpcode op, unsigned int answered) {
    // The answer leaves at once as its own packet, addressed to the request's source with the
    // request's FlagSeq so that the sender can match it, rather than waiting in the reply that
    // Serve sends at the end.
    TPacketRecord answer(request.Source, StationNameCopy(), request.FlagSeq);
    AddByteField(answer, op, answered);
    m_Session.SendPacket(answer);
}

void TPacketServer::Serve(std::unique_ptr<TPacketRecord> record) {
    TRemoteSession& s = m_Session;
    // Set before any check, so even a packet that is dropped or repeated counts as packet traffic;
    // RunPacketLoop uses this flag to decide whether the screen watch goes on.
    s.PacketTraffic = true;
    // Each packet may relay at most once and mail at most once; both flags start clear here.
    m_bForwarded = m_bMailed = false;
    if (!record || record->Taken) return;  // a reply that a waiter of this session took
    const CString station = StationNameCopy();
    // Packets for another station go to Repeat, which may forward them into another network.
    if (!TBXPPacket::MyMessage(record->Destination, station)) {
        Repeat(*record);
        return;
    }
    s.CountRx();
    TPacketRecord reply(record->Source, station, record->FlagSeq);
    // The sender has given up on a request this old.
    if (GetTickCount() - record->ReceivedTick > s.ReplyTimeoutMs) return;
    // Fields are read from the start of the data.
    record->Data.Rewind();
    TProtoOpcode op = TProtoOpcode::EOT;
    int length = 0;
    bool done = false;
    // done is set only by the tunnel field, whose handler takes the remaining fields with it.
    while (!done && record->Data.Read(op, length)) {
        const unsigned int opcode = static_cast<unsigned char>(op);
        bool loggedIn = false;
        int level = 0;
        DWORD rights = 0;
        {
            // The login state is read again for each field, because a login field earlier in the
            // same packet can change it; for example, Login followed by VersionReq gets the
            // version when the login succeeds.
            TCriticalLock hold(s.StateLock);
            loggedIn = s.LoggedIn;
            level = s.UserLevel;
            rights = s.UserRights;
        }
        // Before login only field 35 is served; every other field adds PleaseLogin, and the loop
        // still goes on to the next field.
        if (!loggedIn && opcode != 35) {
            reply.Data.Write(TProtoOpcode::PleaseLogin);
            continue;
        }
        if (loggedIn && !CheckServiceAccess(opcode, level, rights)) {
            reply.Data.Write(TProtoOpcode::PleaseLogin);
            continue;
        }
        ServeField(*record, op, length, reply, done);
    }
    // A reply with no fields is not sent, as for a packet whose only field was relayed and
    // answered separately.
    if (!IsEmptyMessage(reply.Data)) s.SendPacket(reply);
}

void TPacketServer::ServeField(TPacketRecord& request, TProtoOpcode op, int length, TPacketRecord& reply,
                               bool& done) {
    TRemoteSession& s = m_Session;
    TBXPData& d = request.Data;
    const unsigned int opcode = static_cast<unsigned char>(op);
    switch (opcode) {
    // These opcodes are passed over with no answer.
    case 0: case 1: case 16:
        return;
    case 35: {
        CString name, password;
        // Both texts must be read whole; each is then cut to its first 64 printable characters
        // before Login.
        const bool whole = ReadFieldText(d, name) && ReadFieldText(d, password);
        const bool ok = whole && s.Login(PrintableText(name), PrintableText(password));
        if (ok)
            AddByteField(reply, TProtoOpcode::Ack, 35);
        else
            reply.Data.Write(TProtoOpcode::BadPassword);
        return;
    }
    case 38:
        // The Ack goes out before the session is reset.
        SendNow(request, TProtoOpcode::Ack, 38);
        s.Reset(false);
        return;
    case 26:
        AddByteField(reply, TProtoOpcode::Ack, 26);
        return;
    case 17: {
        unsigned char t[6];
        // Fewer than six bytes leaves the clock alone, and no answer is added.
        if (length >= 6 && d.Read(t, 6)) SetClockAndTell(t, &s.MainLink);
        return;
    }
    case 18:
        // Ack and reboot are sent from Reset itself, since it does not come back to add to the
        // reply.
        Reset(request);
        return;
    case 132: {
        CString user;
        {
            TCriticalLock hold(s.StateLock);
            user = s.UserName;
        }
        ShutdownMainProgram(&s.MainLink, user);
        SendNow(request, TProtoOpcode::Ack, 132);
        return;
    }
    case 133:
        SendNow(request, StartMainProgram() ? TProtoOpcode::Ack : TProtoOpcode::Nak, 133);
        return;
    case 74: {
        // The value is read and dropped; the text comes back with the station's current tick
        // count.
        DWORD value = 0;
        CString text;
        d.Read(value);
        ReadFieldText(d, text);
        reply.Data.Write(TProtoOpcode::Ping);
        reply.Data.Write(static_cast<DWORD>(GetTickCount()));
        reply.Data.Write(text.GetString());
        return;
    }
    case 113:
        reply.Data.Write(TProtoOpcode::VersionInfo);
        reply.Data.Write(g_remoteVersion.GetString());
        reply.Data.Write(g_modelTitle.GetString());
        return;
    case 127: {
        // Level and rights are read under one lock hold, so the answer never mixes two logins.
        TCriticalLock hold(s.StateLock);
        reply.Data.Write(TProtoOpcode::OpAccessLevel);
        reply.Data.Write(static_cast<int>(s.UserLevel));
        reply.Data.Write(static_cast<DWORD>(s.UserRights));
        return;
    }
    case 56: case 58: case 122:
        ScreenField(request, opcode, length, reply);
        return;
    case 60:
        InjectKey(d, length);
        return;
    case 61:
        InjectMouse(d, length);
        return;
    case 41:
        Mail(request, reply);
        return;
    case 62: {
        // The tunnel runs on a handler thread of its own, which owns its copy of the record.
        auto* copy = new TPacketRecord(request);
        copy->Data.Rewind();
        s.StartHandler(copy);
        // The rest of the packet belongs to the handler's copy and is not served here.
        done = true;
        return;
    }
    case 2: case 7: case 8: case 9: case 11: case 12: case 13: case 14: case 15: case 19: case 27: case 28:
    case 30: case 31: case 121:
        // Sent wrapped in a Data field; a failed relay answers Nak.
        Relay(request, opcode, true, false, reply);
        return;
    case 134:
        // Sent as it came; a failed relay still answers Ack.
        Relay(request, opcode, false, true, reply);
        return;
    case 4: case 20:
        // Only the first block relay of a packet runs, and only if no other relay has run.
        if (m_bForwarded) return;
        m_bForwarded = true;
        BlockRelay(request, opcode);
        return;
    case 23:
        if (m_bForwarded) return;
        m_bForwarded = true;
        TagInfoRelay(request);
        return;
    default:
        AddByteField(reply, TProtoOpcode::Nak, opcode);
        return;
    }
}

void TPacketServer::Relay(TPacketRecord& request, unsigned int opcode, bool wrapped, bool ackOnFailure,
                          TPacketRecord& reply) {
    // The whole packet goes in one exchange: later relayed fields of it are already there.
    if (m_bForwarded) return;
    m_bForwarded = true;
    TMainLink& link = m_Session.MainLink;
    TMainLinkHold hold(&link);
    TBXPData data = request.Data;
    TBXPData answer;
    const bool relayed =
        hold.Open() && SendToMain(link, data, wrapped) && link.Receive(answer, TMainLink::RELAY_MS);
    if (relayed) {
        // The main program's answer goes back as its own packet, unchanged.
        TPacketRecord out(request.Source, StationNameCopy(), request.FlagSeq);
        out.Data = answer;
        m_Session.SendPacket(out);
        return;
    }
    if (hold.Open()) link.Close(false);  // out of step: the next use connects again
    AddByteField(reply, ackOnFailure ? TProtoOpcode::Ack : TProtoOpcode::Nak, opcode);
}

void TPacketServer::BlockRelay(TPacketRecord& request, unsigned int opcode) {
    TRemoteSession& s = m_Session;
    TMainLink& link = s.MainLink;
    const CString station = StationNameCopy();
    // Opcode 4 is relayed wrapped and continued by log blocks; opcode 20 goes as it came and is
    // continued by setup blocks.
    const bool wrapped = opcode == 4;
    // The PC's answers that go on (Ack, even indexes) or end the relay (Nak).
    static const TProtoOpcode kLogBlocks[] = {TProtoOpcode::TimeTag, TProtoOpcode::TimeTagEnd};
    static const TProtoOpcode kSetupBlocks[] = {TProtoOpcode::TagInfo, TProtoOpcode::TagData, TProtoOpcode::TagEnd,
                                                TProtoOpcode::SetupEnd};
    TPacketMatch matches[8];
    int count = 0;
    auto add = [&](TProtoOpcode block) {
        // Matches come in pairs: Ack at the even index, Nak at the odd one. For opcode 4 this
        // gives Ack/TimeTag 0, Nak/TimeTag 1, Ack/TimeTagEnd 2, Nak/TimeTagEnd 3, so count is 4;
        // the four setup blocks fill all eight slots.
        matches[count++] = {0, static_cast<DWORD>(TProtoOpcode::Ack), static_cast<DWORD>(block)};
        matches[count++] = {0, static_cast<DWORD>(TProtoOpcode::Nak), static_cast<DWORD>(block)};
    };
    if (wrapped)
        for (TProtoOpcode b : kLogBlocks) add(b);
    else
        for (TProtoOpcode b : kSetupBlocks) add(b);

    TMainLinkHold hold(&link);
    TBXPData current = request.Data;
    // The FlagSeq of the PC's latest message. Naks and forwarded Naks carry it so that the PC can
    // match them to its last block.
    DWORD lastPcSeq = request.FlagSeq;
    // Zero at first; afterwards the FlagSeq of the PC's previous block, handed to SendAndWait.
    DWORD stale = 0;
    for (;;) {
        CheckMainProgram([&s](const CString& text) { WriteToPort(s, text); });
        TBXPData answer;
        // On any failure the link is closed so that a late answer is never read later, and the PC
        // gets a Nak for the opcode.
        if (!hold.Open() || !SendToMain(link, current, wrapped) || !link.Receive(answer, TMainLink::RELAY_MS)) {
            if (hold.Open()) link.Close(false);
            TPacketRecord nak(request.Source, station, lastPcSeq);
            AddByteField(nak, TProtoOpcode::Nak, opcode);
            s.SendPacket(nak);
            break;
        }
        // An empty answer or an EOT ends the relay with nothing more sent to the PC.
        if (IsEmptyMessage(answer) || FirstOp(answer) == TProtoOpcode::EOT) break;
        if (FirstOp(answer) == TProtoOpcode::Nak) {
            TPacketRecord out(request.Source, station, lastPcSeq);
            out.Data = answer;
            s.SendPacket(out);
            break;
        }
        // The station's own message takes a fresh FlagSeq, not the PC's.
        TPacketRecord out(request.Source, station, GetFlagSeq());
        out.Data = answer;
        TPacketRecord pc;
        const int matched = s.SendAndWait(out, count, matches, pc, s.Retries, s.ReplyTimeoutMs, stale);
        if (matched < 0) break;
        lastPcSeq = pc.FlagSeq;
        // An odd match means a Nak from the PC and ends the relay. The relay also ends when the
        // main program has more input waiting than the one answer read.
        if (matched % 2 != 0 || link.GetInputCount(0) != 0) break;
        stale = pc.FlagSeq;
        current = pc.Data;
    }
    // Leftover input is dropped so that the next relay on this link starts in step.
    if (hold.Open() && link.IsConnected()) link.FlushInput();
}

void TPacketServer::TagInfoRelay(TPacketRecord& request) {
    TRemoteSession& s = m_Session;
    TMainLink& link = s.MainLink;
    const CString station = StationNameCopy();
    // The PC's next block must be TagData or TagEnd.
    const TPacketMatch next[2] = {{0, static_cast<DWORD>(TProtoOpcode::TagData), 0},
                                  {0, static_cast<DWORD>(TProtoOpcode::TagEnd), 0}};
    TMainLinkHold hold(&link);
    TPacketRecord current = request;
    for (;;) {
        CheckMainProgram([&s](const CString& text) { WriteToPort(s, text); });
        TBXPData answer;
        TBXPData data = current.Data;
        if (!hold.Open() || !link.Send(data, TMainLink::RELAY_MS) || !link.Receive(answer, TMainLink::RELAY_MS)) {
            if (hold.Open()) link.Close(false);
            TPacketRecord nak(request.Source, station, current.FlagSeq);
            AddByteField(nak, TProtoOpcode::Nak, 23);
            s.SendPacket(nak);
            break;
        }
        if (IsEmptyMessage(answer) || FirstOp(answer) == TProtoOpcode::EOT) break;
        TPacketRecord out(request.Source, station, current.FlagSeq);
        out.Data = answer;
        if (FirstOp(answer) == TProtoOpcode::Nak) {
            s.SendPacket(out);
            break;
        }
        // The PC's next block; a block sent again (its answer was lost) is answered again and
        // not relayed twice. The waiter is in place before the answer leaves, so that a quick
        // PC's block is never taken for a request of its own.
        bool got = false;
        TPacketRecord pc;
        for (;;) {
            TReplyWaiter waiter(&s, station, request.Source, 2, next);
            if (s.SendPacket(out) != PACKET_OK) break;
            if (WaitForSingleObject(waiter.Event(), s.WaitTimeoutMs) != WAIT_OBJECT_0) break;
            {
                // The waiter's reply is copied under the listener lock that guards it.
                TCriticalLock lock(s.ListenerLock());
                pc = waiter.Reply;
            }
            if (pc.Status == PACKET_ABORT) break;
            // The same FlagSeq as the block just relayed: the answer is sent again and the wait
            // repeats.
            if (pc.FlagSeq == current.FlagSeq) continue;  // a repeat: answered again
            got = true;
            break;
        }
        // No new block, or unread input from the main program, ends the relay.
        if (!got || link.GetInputCount(0) != 0) break;
        current = pc;
    }
    if (hold.Open() && link.IsConnected()) link.FlushInput();
}

void TPacketServer::Mail(TPacketRecord& request, TPacketRecord& reply) {
    // Only the first mail field of a packet is taken.
    if (m_bMailed) return;
    m_bMailed = true;
    TBXPData text = request.Data;
    TProtoOpcode op;
    int length = 0;
    CString mail;
    // If the field header cannot be read, the mail text stays empty.
    if (text.Read(op, length)) ReadFieldText(text, mail);
    const CString line = MailBoxLine(request.Source, mail);
    AddToMailBox(line);
    PostToSessions(0x82, line + L"\r\n");
    // m_bForwarded is cleared so that the mail is relayed even after an earlier relay in this
    // packet, then restored so later relay fields see the packet's own state.
    const bool forwarded = m_bForwarded;
    m_bForwarded = false;
    Relay(request, 41, false, true, reply);
    m_bForwarded = forwarded;
}

void TPacketServer::Reset(TPacketRecord& request) {
    // The board resets within a minute whatever happens next.
    THardwareWatchdog reboot(L"Reboot60Sec", REBOOT_WATCHDOG_PERIOD_MS);
    reboot.Start();
    reboot.Detach();
    // The main program is stopped, the Ack is sent, and only then does the station reboot.
    StopMainForReset(&m_Session.MainLink);
    SendNow(request, TProtoOpcode::Ack, 18);
    RebootStation();
}

void TPacketServer::Repeat(TPacketRecord& record) {
    TRemoteSession& s = m_Session;
    // Only a peer that logged in with BXP rights may send into another network (packet ports
    // are logged in from the start).
    {
        TCriticalLock hold(s.StateLock);
        if (!s.LoggedIn || (s.UserRights & RIGHT_NO_BXP)) return;
    }
    const CString station = StationNameCopy();
    // Only destinations that route onward through this station are repeated.
    if (!TBXPPacket::RepeatMessage(record.Destination, station)) return;
    const CString to = TBXPPacket::GetRepeatToPath(record.Destination);
    const CString from = TBXPPacket::GetRepeatFromPath(record.Destination, record.Source, s.PortName);
    int port = TBXPPacket::GetRepeatToPort(record.Destination);
    // Port 0 means the session's own port. Any port outside the table, or a slot with no session,
    // drops the message.
    if (port == 0) port = s.PortNumber;
    TTableWalk walk(g_Sessions);
    if (port < 0 || port >= TSessionTable::SLOTS || !walk[port]) return;
    PostToSessions(0x80, CString(WFormat(L"Repeat Message From: %s %s To: COM%d: %s\r\n", s.PortName, from, port, to)
                                     .c_str()));
    TBXPPacket frame;
    // The frame keeps the original FlagSeq and data, with the rewritten to and from paths.
    frame.Write(to, from, record.FlagSeq, record.Data);
    walk[port]->SendFrame(frame);
}

// ---- the screen and the keys ----

void TPacketServer::ScreenField(TPacketRecord& request, unsigned int opcode, int length, TPacketRecord& reply) {
    m_Screen.StartWatch();
    TBXPData& d = request.Data;
    // A delta request sent again (its answer was lost) gets the whole screen.
    if (opcode == 58 && request.FlagSeq == m_LastScreenSeq) opcode = 56;
    if (opcode == 58) {
        // Waits up to ScreenDeltaWaitMs for a change, then adds the delta whether or not one came.
        // The FlagSeq is kept so that a repeat of this request can be recognised.
        WaitForSingleObject(m_Session.ScreenEvent.get(), ScreenDeltaWaitMs);
        m_Screen.AddScreenDelta(reply.Data);
        m_LastScreenSeq = request.FlagSeq;
        return;
    }
    if (opcode == 56) {
        NoteScreenActivity();
        RequestScreenRefresh();
        // A ScreenReq with no fields gets the whole screen at once and turns the periodic push
        // off.
        if (length <= 0) {
            m_Screen.PeriodMs = 0;
            m_Screen.AddScreen(reply.Data);
            m_LastScreenSeq = request.FlagSeq;
            return;
        }
    }
    // ScreenDetect, or a ScreenReq with its fields.
    if (!m_Screen.Detect(d, length) || !m_Screen.Armed) return;
    m_PushDestination = request.Source;
    m_PushFlagSeq = request.FlagSeq;
}

void TPacketServer::PushScreen(bool timed) {
    if (timed) m_Screen.CountPeriodicPush();
    TPacketRecord push(m_PushDestination, StationNameCopy(), m_PushFlagSeq);
    m_Screen.AddPush(push.Data);
    // An empty push is not sent.
    if (push.Data.Get().GetLength() != 0) m_Session.SendPacket(push);
}

void TPacketServer::StopScreenWatch() {
    m_Screen.StopWatch();
    m_Screen.PeriodMs = 0;
    // A push waiting for a change would drop a binary frame into the command line now typed.
    m_Screen.Armed = false;
}

void TPacketServer::InjectKey(TBXPData& d, int length) {
    // Ten bytes: the virtual key, the scan code, then two DWORDs for flags and extra info.
    if (length != 10) return;
    unsigned char vk = 0, scan = 0;
    DWORD flags = 0, extra = 0;
    if (!d.Read(vk) || !d.Read(scan) || !d.Read(flags) || !d.Read(extra)) return;
    keybd_event(vk, scan, flags, extra);
    NoteScreenActivity();
}

void TPacketServer::InjectMouse(TBXPData& d, int length) {
    // Twenty bytes: five DWORDs, passed in order to mouse_event.
    if (length != 20) return;
    DWORD v[5] = {};
    for (DWORD& x : v)
        if (!d.Read(x)) return;
    mouse_event(v[0], v[1], v[2], v[3], v[4]);
    NoteScreenActivity();
}

// ---- the loop ----

void RunPacketLoop(TRemoteSession& s, HANDLE alsoStop) {
    TPacketInbox& inbox = s.Inbox;
    // Removed again just before Stop at the end of the loop.
    s.AddListener(&inbox);
    TPacketServer server(s);
    auto writeToPort = [&s](const CString& text) { WriteToPort(s, text); };
    bool ended = false;
    while (!ended && !s.IsStopping()) {
        if (alsoStop && Signalled(alsoStop)) break;
        // While the session is not running, the loop only polls every kNotRunningMs for a stop.
        if (!s.IsRunning()) {
            Sleep(kNotRunningMs);
            continue;
        }
        CheckMainProgram(writeToPort);
        // The idle check: the input's wait returns and acts on the idle time-out.
        {
            bool due = false;
            {
                TCriticalLock hold(s.StateLock);
                const DWORD idle = s.IdleTimeoutMs;
                // Due when the session is not radio, a user is logged in or a login is pending,
                // the timeout is nonzero and the elapsed time reaches it; for example, with idle
                // 300000 and the last activity 300000 ms ago, it is due.
                due = !s.IsRadio && (s.LoggedIn || s.LoginPending) && idle != 0 &&
                      GetTickCount() - s.LastActivityTick.load() >= idle;
            }
            if (due && s.Port && s.PortReady) s.Port->SetCommMask(0);
        }
        // The screen watch ends with the session's packet traffic.
        if (server.ScreenWatching() && !s.PacketTraffic) server.StopScreenWatch();
        // Index 0 is the stop event and index 1 is the inbox; alsoStop and the screen event, when
        // present, follow in that order.
        HANDLE waits[4] = {s.StopEventHandle.get(), inbox.Queue.Event()};
        DWORD count = 2;
        DWORD ms = kLoopWaitMs;
        DWORD alsoIndex = 0, screenIndex = 0;  // 0: not in the wait
        if (alsoStop) {
            alsoIndex = count;
            waits[count++] = alsoStop;
        }
        // A timed push applies only when no change-driven push is pending; a pending push waits on
        // the screen event with the normal wait time.
        const bool timed = !server.PushPending() && server.PeriodicPush();
        if (server.PushPending()) {
            screenIndex = count;
            waits[count++] = s.ScreenEvent.get();
        } else if (timed) {
            ms = server.PushPeriodMs();
        }
        // WaitForMultipleObjects reports the lowest signalled index, so the stop event wins over
        // the inbox. A stop takes none of the branches below, and the loop's own checks follow.
        const DWORD got = WaitForMultipleObjects(count, waits, FALSE, ms);
        if (alsoIndex && got == WAIT_OBJECT_0 + alsoIndex) ended = true;
        else if (screenIndex && got == WAIT_OBJECT_0 + screenIndex) server.PushScreen(false);
        else if (got == WAIT_TIMEOUT && timed) server.PushScreen(true);
        else if (got == WAIT_OBJECT_0 + 1) server.Serve(inbox.Queue.Take());
    }
    if (server.ScreenWatching()) server.StopScreenWatch();
    bool closing = false;
    {
        TCriticalLock hold(s.StateLock);
        // The closing text goes only to a logged-in user at a command line, on a session that is
        // not radio, not RS485 and carrying no packet traffic.
        closing = s.LoggedIn && s.PromptOn && s.CommandInput && !s.IsRadio && !s.IsRS485 && !s.PacketTraffic;
    }
    if (closing && s.Port) {
        TCriticalLock hold(s.PortWriteLock);
        // The length drops the array's terminating zero.
        s.Port->PutStr(reinterpret_cast<const unsigned char*>(kClosingText), static_cast<int>(sizeof kClosingText - 1));
    }
    s.RemoveListener(&inbox);
    s.Stop();
}

// ---- messages to a session's user ----

bool TRemoteSession::DeliverMessage(const CString& unit, const CString& text) {
    bool asPacket = false;
    {
        TCriticalLock hold(StateLock);
        // Packet ports, sessions with packet traffic, and direct sessions not yet logged in get
        // the message as a Mail packet; all others get it as text.
        asPacket = IsPacketPort || PacketTraffic || (IsDirect && !LoggedIn);
    }
    if (!asPacket) {
        QueueMessage(*this, CString(WFormat(L"Message to %s - %s\r\n", unit, text).c_str()));
        return true;
    }
    TPacketRecord mail(unit, StationNameCopy(), GetFlagSeq());
    mail.Data.Write(TProtoOpcode::Mail);
    mail.Data.Write(text.GetString());
    const TPacketMatch matches[2] = {{0, static_cast<DWORD>(TProtoOpcode::Ack), 41},
                                     {0, static_cast<DWORD>(TProtoOpcode::Nak), 41}};
    TPacketRecord reply;
    // True only when the peer answers Ack to the mail (match 0); a Nak or no answer gives false.
    return SendAndWait(mail, 2, matches, reply, Retries, ReplyTimeoutMs) == 0;
}
