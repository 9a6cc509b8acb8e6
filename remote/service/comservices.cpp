// The service port's com-port service: a connection opens one of Remote's port sessions,
// captures its traffic, writes to it, sends packets and requests through its link, reads and
// sets its line and options, locks it for its own use; and the link statistics, mail to a port
// and the reconfiguration of the ports.
#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "base/values/bxppacket.h"
#include "platform/board/board.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "remote/programs/bootlist.h"
#include "remote/service/servicesession.h"
#include "remote/sessions/sessiontable.h"
#include "remote/startup/identity.h"
#include "remote/startup/options.h"

namespace {

constexpr DWORD kCom1Device = 32;  // the power code of COM1
constexpr int kMostMatches = 64;
// How long ComRequest waits for the PC's data message of a send request.
constexpr DWORD kRequestDataMs = 60000;

// ---- the connections that capture port traffic ----

std::mutex g_captureLock;
std::set<TServiceSession*>& Capturers() {
    // The set is guarded by g_captureLock wherever it is read or changed.
    static std::set<TServiceSession*> all;
    return all;
}

// A session's copies of its traffic go to every connection that has its port open with capture on;
// writes to one connection's socket are serialised by its Send.
void ForwardCapture(TRemoteSession& session, unsigned char opcode, const void* data, int length) {
    // Holding the lock across the sends keeps a connection from leaving the set while a copy is
    // being sent to it.
    std::lock_guard<std::mutex> hold(g_captureLock);
    for (TServiceSession* c : Capturers()) {
        // Registration alone is not enough: the connection must also have capture on and this
        // session's port open.
        if (!c->Capturing() || c->OpenPort() != session.PortNumber) continue;
        TBXPData m;
        m.Write(static_cast<TProtoOpcode>(opcode));
        if (length > 0) m.Write(data, length);
        c->Send(m);
    }
}

void Reply(TServiceSession& s, TProtoOpcode op, unsigned int opcode) {
    TBXPData d;
    d.Write(op);
    d.Write(static_cast<unsigned char>(opcode));
    s.Send(d);
}

// Both answers carry the request opcode so the PC can match them to requests.
void Answer(TServiceSession& s, bool ok, unsigned int opcode) { Reply(s, ok ? TProtoOpcode::Ack : TProtoOpcode::Nak, opcode); }

TSessionRef SessionAt(int slot) {
    // Slot 0 and out-of-range slots give no session. 0 is also m_nOpenPort's "no port open" value.
    if (slot <= 0 || slot >= TSessionTable::SLOTS) return nullptr;
    return g_Sessions.Get(slot);
}

// The option word: one bit per session flag.
DWORD OptionWord(TRemoteSession& s) {
    // The array order fixes the bits, from NoCarrierCheck at bit 0 to PacketMode at bit 16.
    // SetOptionWord uses the same order, so the two must change together.
    const bool flags[17] = {s.NoCarrierCheck, s.LoginPending, s.LoggedIn,    s.IsModem,      s.IsRadio,    s.IsDirect,
                            s.IsVoice,        s.DebugCommands, s.ClientMode, s.ModemConnected, s.PacketTraffic,
                            s.PromptOn,       s.PacketDetect,  s.CommandInput, s.IsPacketPort, s.IsRS485, s.PacketMode};
    DWORD word = 0;
    for (int bit = 0; bit < 17; ++bit)
        if (flags[bit]) word |= 1u << bit;
    return word;
}

void SetOptionWord(TRemoteSession& s, DWORD value, DWORD mask) {
    // Only bits set in mask are touched. Example: value 0x800 with mask 0x801 sets PromptOn (bit
    // 11) and clears NoCarrierCheck (bit 0).
    auto set = [&](int bit, auto& flag) {
        if (mask & (1u << bit)) flag = (value & (1u << bit)) != 0;
    };
    set(0, s.NoCarrierCheck);
    set(1, s.LoginPending);
    set(2, s.LoggedIn);
    set(3, s.IsModem);
    set(4, s.IsRadio);
    set(5, s.IsDirect);
    set(6, s.IsVoice);
    set(7, s.DebugCommands);
    set(8, s.ClientMode);
    set(9, s.ModemConnected);
    set(10, s.PacketTraffic);
    set(11, s.PromptOn);
    set(12, s.PacketDetect);
    set(13, s.CommandInput);
    set(14, s.IsPacketPort);
    set(15, s.IsRS485);
    set(16, s.PacketMode);
}

bool ReadInt(TBXPData& d, int& v) {
    DWORD w = 0;
    if (!d.Read(w)) return false;
    // The word is reinterpreted, so 0xFFFFFFFF becomes -1, which ComRequest takes as "use the
    // session default".
    v = static_cast<int>(w);
    return true;
}

// The request's match entries: count entries preset to "any packet", the request's bytes over
// them. A count that is negative, above 64 or more than the field holds refuses the request.
bool ReadMatches(TBXPData& d, int count, std::vector<TPacketMatch>& matches) {
    if (count < 0 || count > kMostMatches) return false;
    // Each preset entry is overwritten by the read; the first failed read refuses the whole
    // request.
    matches.assign(static_cast<size_t>(count), TPacketMatch{0, static_cast<DWORD>(TProtoOpcode::EOT), 16});
    for (TPacketMatch& m : matches)
        if (!d.Read(m.FlagSeq) || !d.Read(m.Opcode) || !d.Read(m.Value)) return false;
    return true;
}

std::atomic<int> g_restartThreads{0};

// The restart runs on its own thread so the connection can still answer. The counter lets
// WaitForRestartSlot see when the restart has finished.
DWORD RestartThread(LPVOID) {
    ReconfigurePorts();
    --g_restartThreads;
    return 0;
}

bool PendingOptionsEmpty() {
    std::lock_guard<std::mutex> hold(g_identityLock);
    return g_pendingOptions.IsEmpty();
}

}  // namespace

void TServiceSession::RegisterCapture(bool on) {
    std::lock_guard<std::mutex> hold(g_captureLock);
    if (on) {
        Capturers().insert(this);
        // The forwarder is installed on the first capture and kept. With no matching capturer,
        // ForwardCapture sends nothing.
        TRemoteSession::CaptureForwarder = ForwardCapture;
    } else {
        Capturers().erase(this);
    }
}

bool TServiceSession::ServeComRequest(TBXPData& m, unsigned int opcode, int length) {
    switch (opcode) {
    case 82:
        ComOpen(m);
        return true;
    case 83:
        // Closing turns capture off. The open slot is released and cleared only when it holds a
        // session.
        m_bCapture = false;
        if (SessionAt(m_nOpenPort)) {
            ReleaseOpenPort();
            m_nOpenPort = 0;
        }
        return true;
    case 84:
        ComLock();
        return true;
    case 85:
        ComUnLock(m);
        return true;
    case 86: case 87: case 88: case 89: case 90: case 91: case 97: case 99: case 100: case 102: case 103:
        ComWrite(m, opcode, length);
        return true;
    case 93: {
        unsigned char on = 0;
        m.Read(on);
        m_bCapture = on != 0;
        return true;
    }
    case 94:
        ComPortList();
        return true;
    case 104:
        ComRunCommand(m);
        return true;
    case 105: case 107:
        BXPStat(m, opcode == 107);
        return true;
    case 110:
        SendMailRequest(m);
        return true;
    case 118: case 119:
        ComRequest(m, opcode == 119);
        return true;
    case 125:
        ComRestart(m);
        return true;
    default:
        return false;
    }
}

void TServiceSession::ReleaseOpenPort() {
    TSessionRef s = SessionAt(m_nOpenPort);
    if (s) {
        if (m_bLocked) {
            // A port this connection locked is reset without keeping its line, and its device
            // power is set, before the lock flag is cleared.
            s->Reset(false);
            board::SetDevicePower(kCom1Device, 2);
            TCriticalLock state(s->StateLock);
            s->LockedByService = false;
        }
        // CaptureCount drops by one through compare-exchange and never below zero, even while
        // other connections change it.
        int count = s->CaptureCount.load();
        while (count > 0 && !s->CaptureCount.compare_exchange_weak(count, count - 1)) {
        }
    }
    m_bLocked = false;
}

void TServiceSession::ComOpen(TBXPData& m) {
    unsigned char index = 0;
    m.Read(index);
    m_bCapture = false;
    ReleaseOpenPort();
    m_dwLastModemStatus = 0;
    // An index past the table opens slot 0, which is no port.
    m_nOpenPort = index >= TSessionTable::SLOTS ? 0 : index;
    TSessionRef s = SessionAt(m_nOpenPort);
    // Each open raises CaptureCount and each ReleaseOpenPort lowers it, so opens and releases stay
    // paired.
    if (s) ++s->CaptureCount;
    // An empty slot stays open: later requests answer Nak until the next ComOpen.
    Answer(*this, s != nullptr, 82);
}

void TServiceSession::ComLock() {
    // A connection that already holds the lock gets Ack without the port being checked again.
    if (m_bLocked) {
        Answer(*this, true, 84);
        return;
    }
    TSessionRef s = SessionAt(m_nOpenPort);
    bool locked = false;
    if (s) {
        TCriticalLock state(s->StateLock);
        // The lock is refused while another service lock is held, a modem is connected or the port
        // is not ready.
        if (!s->LockedByService && !s->ModemConnected && s->PortReady) {
            s->LockedByService = true;
            s->LoggedIn = true;
            s->ClientMode = true;
            s->NoCarrierCheck = true;
            s->UserLevel = 1;
            s->UserRights = 0;
            s->IdleTimeoutMs = 0;
            s->PromptOn = false;
            s->CommandInput = false;
            s->PacketDetect = false;
            s->PacketMode = false;
            locked = true;
        }
    }
    // Device power is set whenever the slot has a session, even when the lock is refused.
    if (s) board::SetDevicePower(kCom1Device, 4);
    m_bLocked = locked;
    Answer(*this, locked, 84);
}

void TServiceSession::ComUnLock(TBXPData& m) {
    unsigned char keepLine = 0, keepLogin = 0;
    if (m.Read(keepLine)) m.Read(keepLogin);
    if (!m_bLocked) return;
    if (TSessionRef s = SessionAt(m_nOpenPort)) {
        // A nonzero keepLogin skips the reset and power change and only clears the lock flag.
        if (!keepLogin) {
            s->Reset(keepLine != 0);
            board::SetDevicePower(kCom1Device, 2);
        }
        TCriticalLock state(s->StateLock);
        s->LockedByService = false;
    }
    m_bLocked = false;
}

void TServiceSession::ComWrite(TBXPData& m, unsigned int opcode, int length) {
    TSessionRef s = SessionAt(m_nOpenPort);
    // Only these opcodes expect an answer; the others stay silent even on failure.
    const bool answered = opcode == 87 || opcode == 89 || opcode == 91 || opcode == 97 || opcode == 100;
    if (!s || !s->Port) {
        if (answered) Answer(*this, false, opcode);
        return;
    }
    // n is the request length clamped to 0 and to the first field's length.
    const int n = std::max(0, std::min(length, m.GetFirstLen()));
    switch (opcode) {
    case 86: case 87: {
        const char* bytes = m.GetCharPtr(n);
        bool ok = false;
        {
            TCriticalLock write(s->PortWriteLock);
            s->LastActivityTick = GetTickCount();
            // 86 calls Put and sends no answer; 87 calls PutAndWait and answers with its result.
            ok = opcode == 86 ? s->Port->Put(bytes, n) : s->Port->PutAndWait(bytes, n);
        }
        if (opcode == 87) Answer(*this, ok, opcode);
        return;
    }
    case 88: case 89: {
        // The bytes go as one packet frame through the session's link, and 89 then always answers
        // Ack.
        TData bytes;
        bytes.SetLength(n);
        if (n) m.Read(bytes(), n);
        TBXPPacket frame;
        frame.Set(bytes);
        s->SendFrame(frame);
        if (opcode == 89) Answer(*this, true, opcode);
        return;
    }
    case 90: {
        DWORD function = 0;
        if (m.Read(function)) s->Port->EscapeCommFunction(function);
        return;
    }
    case 91: {
        ULONG status = 0;
        if (!s->Port->GetCommModemStatus(&status)) {
            Answer(*this, false, opcode);
            return;
        }
        // The status is kept per connection before the ComStatus reply is sent.
        m_dwLastModemStatus = status;
        TBXPData reply;
        reply.Write(TProtoOpcode::ComStatus);
        reply.Write(static_cast<DWORD>(status));
        Send(reply);
        return;
    }
    case 97: {
        DWORD word = 0;
        {
            TCriticalLock state(s->StateLock);
            word = OptionWord(*s);
        }
        TBXPData reply;
        reply.Write(TProtoOpcode::ComOptions);
        reply.Write(word);
        Send(reply);
        return;
    }
    case 99: {
        DWORD value = 0, mask = 0;
        if (!m.Read(value) || !m.Read(mask)) return;
        {
            TCriticalLock state(s->StateLock);
            SetOptionWord(*s, value, mask);
        }
        // Only setting bit 11 shows the prompt at once, and only on a logged-in session.
        if ((mask & value & (1u << 11)) && s->LoggedIn) {
            TCriticalLock write(s->PortWriteLock);
            s->ShowPrompt();
        }
        return;
    }
    case 100: {
        DCB dcb{};
        // DCBlength must be set before GetCommState fills the structure.
        dcb.DCBlength = sizeof(DCB);
        if (!s->Port->GetCommState(&dcb)) {
            Answer(*this, false, opcode);
            return;
        }
        TBXPData reply;
        reply.Write(TProtoOpcode::ComCommState);
        reply.Write(&dcb, static_cast<int>(sizeof(DCB)));
        Send(reply);
        return;
    }
    case 102: {
        DCB dcb{};
        // The DCB is read whole from the field; if the read fails, nothing is set.
        if (m.Read(&dcb, static_cast<int>(sizeof(DCB)))) s->Port->SetCommState(&dcb);
        return;
    }
    case 103: {
        CString text;
        ReadFieldText(m, text);
        TCriticalLock state(s->StateLock);
        s->ExtendedCommands = text;
        return;
    }
    default:
        return;
    }
}

void TServiceSession::ComRunCommand(TBXPData& m) {
    CString first, line, third;
    ReadFieldText(m, first);
    // Only the second text is used, as the command line; the first is read to move past it.
    const bool whole = ReadFieldText(m, line);
    TSessionRef s = SessionAt(m_nOpenPort);
    if (!s || !whole) {
        Answer(*this, false, 104);
        return;
    }
    {
        TCriticalLock write(s->PortWriteLock);
        // The line runs under the port write lock so its output does not interleave with
        // ComWrite's writes.
        s->ProcessLine(line);
    }
    s->LastActivityTick = GetTickCount();
    Answer(*this, true, 104);
}

void TServiceSession::ComPortList() {
    TBXPData reply;
    reply.Write(TProtoOpcode::ComPortList);
    {
        TTableWalk walk(g_Sessions);
        for (int slot = 0; slot < TSessionTable::SLOTS; ++slot) {
            if (!walk[slot]) continue;
            reply.Write(walk[slot]->PortName.GetString());
            reply.Write(walk[slot]->Description.GetString());
        }
    }
    // A zero byte ends the list of name and description pairs.
    reply.Write(static_cast<unsigned char>(0));
    Send(reply);
}

void TServiceSession::BXPStat(TBXPData& m, bool clear) {
    int slot = m_nOpenPort;
    // With no port open, the slot comes from the request's byte.
    if (slot == 0) {
        unsigned char b = 0;
        m.Read(b);
        slot = b;
    }
    TSessionRef s = SessionAt(slot);
    if (clear) {
        // A clear sends no reply.
        if (s) s->ClearStatistics();
        return;
    }
    TLinkStatistics stats;
    // With no session, the reply carries the default-constructed counters.
    if (s) stats = s->GetStatistics();
    TBXPData reply;
    reply.Write(TProtoOpcode::BXPStat);
    for (DWORD c : stats.Counters) reply.Write(c);
    Send(reply);
}

void TServiceSession::SendMailRequest(TBXPData& m) {
    int slot = m_nOpenPort;
    // With no port open, the slot comes from the request's byte, as in BXPStat.
    if (slot == 0) {
        unsigned char b = 0;
        m.Read(b);
        slot = b;
    }
    CString destination, text;
    const bool whole = ReadFieldText(m, destination) && ReadFieldText(m, text);
    TSessionRef s = SessionAt(slot);
    // Nak when either text is cut short, the slot is empty or delivery is refused.
    Answer(*this, whole && s && s->DeliverMessage(destination, text), 110);
}

void TServiceSession::ComRequest(TBXPData& m, bool wait) {
    const unsigned int opcode = wait ? 119 : 118;
    CString destination, source;
    DWORD flagSeq = 0;
    int tries = 0, timeout = 0, count = 0;
    std::vector<TPacketMatch> matches;
    bool valid = ReadFieldText(m, destination) && ReadFieldText(m, source);
    // Only the send form, 118, carries the flag sequence and tries.
    if (valid && !wait) valid = m.Read(flagSeq) && ReadInt(m, tries);
    valid = valid && ReadInt(m, timeout) && ReadInt(m, count) && ReadMatches(m, count, matches);
    TBXPData data;
    // The request's packet data comes as the PC's next message.
    if (!wait && !Receive(data, kRequestDataMs)) valid = false;
    TSessionRef s = SessionAt(m_nOpenPort);
    if (!valid || !s) {
        Answer(*this, false, opcode);
        return;
    }
    TPacketRecord reply;
    int result = -1;
    if (wait) {
        // A negative timeout takes the session's default wait.
        const DWORD ms = timeout < 0 ? s->WaitTimeoutMs : static_cast<DWORD>(timeout);
        result = s->WaitForPacket(destination, source, count, matches.data(), reply, ms);
    } else {
        TPacketRecord request(destination, source, flagSeq);
        request.Data = data;
        const DWORD ms = timeout < 0 ? s->ReplyTimeoutMs : static_cast<DWORD>(timeout);
        // Negative tries take the session's Retries.
        result = s->SendAndWait(request, count, matches.data(), reply, tries < 0 ? s->Retries : tries, ms, 0);
    }
    TBXPData answer;
    answer.Write(TProtoOpcode::ComReply);
    answer.Write(static_cast<int>(result));
    answer.Write(reply.Destination.GetString());
    answer.Write(reply.Source.GetString());
    answer.Write(reply.FlagSeq);
    Send(answer);
    // The reply's data goes as a second message only when result is not negative.
    if (result >= 0) {
        TBXPData fields = reply.Data;
        Send(fields);
    }
}

bool TServiceSession::WaitForRestartSlot() {
    const DWORD start = GetTickCount();
    // Polls each millisecond while options are pending or a restart thread runs. It gives up when
    // the application ends, the connection stops or RestartSlotMs passes.
    while (!PendingOptionsEmpty() || g_restartThreads > 0) {
        if (g_appEnding || Stopping || GetTickCount() - start >= RestartSlotMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void TServiceSession::ComRestart(TBXPData& m) {
    CString text;
    const bool whole = ReadFieldText(m, text);
    // An empty text only rereads the station file, with no restart.
    if (whole && text.IsEmpty()) {
        ReadStationFile();
        Answer(*this, true, 125);
        return;
    }
    // The text becomes Remote's arguments in the boot list: one line of plain text that fits.
    if (!whole || !RemoteArgumentsFit(text) || !WaitForRestartSlot()) {
        Answer(*this, false, 125);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(g_identityLock);
        g_pendingOptions = text;
    }
    // The counter rises before CreateThread, so the thread is never running uncounted. A failed
    // create undoes both the count and the pending options.
    ++g_restartThreads;
    HANDLE thread = CreateThread(nullptr, 0, RestartThread, nullptr, 0, nullptr);
    if (!thread) {
        --g_restartThreads;
        std::lock_guard<std::mutex> hold(g_identityLock);
        g_pendingOptions.Empty();
        Answer(*this, false, 125);
        return;
    }
    CloseHandle(thread);
    // The final answer waits for the restart: Ack once the options are empty and no restart thread
    // runs, Nak on timeout or stop.
    Answer(*this, WaitForRestartSlot(), 125);
}
