// The packet tunnel: a peer that talks packets with a session opens a TCP connection to a local
// service of the station and exchanges a byte stream with it, wrapped in SocketWrite packets,
// with acknowledgements and retries both ways. The session is the TCP client.
#include <algorithm>
#include <vector>

#include "base/net/socket.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "remote/sessions/packetloop.h"
#include "remote/sessions/remotesession.h"
#include "remote/startup/identity.h"

namespace {

// Starts both the last peer write and the Ack and Nak entries, so nothing matches them while no
// write is outstanding.
constexpr DWORD kNone = 0xFFFFFFFFu;  // a flag sequence no packet has
// The tunnel ends once the activity waiter has matched no packet of the peer's for this long (step
// 4).
constexpr DWORD kSilenceMs = 60000;
constexpr DWORD kReadMs = 60000;
// After any packet or sent data, this many 1 ms sleeps pass before the loop polls only every 100
// ms.
constexpr int kFastPolls = 250;

// Indexes into queue.Entries; a taken record's MatchedIndex names the entry it matched. The peer's
// writes and closes are keyed by the socket handle, its reopen and acknowledgements by the
// channel.
enum { kReopen = 0, kPeerWrite = 1, kPeerClose = 2, kWriteAck = 3, kWriteNak = 4 };

}  // namespace

// Reads the opcode from the start of the field; every packet other than a SocketOpen is ignored
// here.
void TRemoteSession::HandlePacket(TPacketRecord& record) {
    record.Data.Rewind();
    TProtoOpcode op = TProtoOpcode::EOT;
    int length = 0;
    if (record.Data.Read(op, length) && op == TProtoOpcode::SocketOpen) RunSocketTunnel(record, length);
}

void TRemoteSession::RunSocketTunnel(TPacketRecord& request, int length) {
    (void)length;
    const CString station = StationNameCopy();
    const CString peer = request.Source;
    // Reset increments LoginCount, so a logout or a new login ends this loop at its next pass.
    const unsigned login = LoginCount.load();
    DWORD channel = 0, port = 0;
    const bool whole = request.Data.Read(channel) && request.Data.Read(port);
    // Each packet goes to the requesting peer as opcode, one word and optional bytes; the
    // SendPacket status is returned.
    auto send = [&](TProtoOpcode op, DWORD flagSeq, DWORD value, const void* bytes = nullptr, int n = 0) {
        TPacketRecord out(peer, station, flagSeq);
        out.Data.Write(op);
        out.Data.Write(value);
        if (bytes && n > 0) out.Data.Write(bytes, n);
        return SendPacket(out);
    };
    // The station's own servers are not for a tunnel: they trust a loopback peer.
    TSocket socket(TCPSocket);
    // A short request, a port above 65535, an internal port or a failed connection is answered
    // SocketOpenNak with the peer's channel.
    if (!whole || port > 65535 || IsInternalTunnelPort(port) ||
        socket.Connect(L"localhost", static_cast<int>(port), TCPSocket) != 0) {
        send(TProtoOpcode::SocketOpenNak, request.FlagSeq, channel);
        socket.Close(false);
        return;
    }
    // The socket's descriptor, given to the peer in the Ack; the peer's writes and closes come
    // back under it.
    const DWORD handle = static_cast<DWORD>(socket.GetSocket());
    // The waiters are in place before the answer leaves, so that the peer's first packets are
    // never served as requests of their own.
    TActivityWaiter activity(this, station, peer);
    TQueueWaiter queue(this, station, peer);
    {
        TCriticalLock hold(ListenerLock());
        queue.Entries[kReopen] = {0, static_cast<DWORD>(TProtoOpcode::SocketOpen), channel};
        queue.Entries[kPeerWrite] = {0, static_cast<DWORD>(TProtoOpcode::SocketWrite), handle};
        queue.Entries[kPeerClose] = {0, static_cast<DWORD>(TProtoOpcode::SocketClose), handle};
        queue.Entries[kWriteAck] = {kNone, static_cast<DWORD>(TProtoOpcode::SocketWriteAck), channel};
        queue.Entries[kWriteNak] = {kNone, static_cast<DWORD>(TProtoOpcode::SocketWriteNak), channel};
    }
    // Sets the flag sequence the Ack and Nak entries match, under the lock the listeners match by.
    auto expect = [&](DWORD flagSeq) {
        TCriticalLock hold(ListenerLock());
        queue.Entries[kWriteAck].FlagSeq = queue.Entries[kWriteNak].FlagSeq = flagSeq;
    };
    // If the Ack cannot be sent, there is no tunnel: the connection is aborted without a
    // SocketClose.
    if (send(TProtoOpcode::SocketOpenAck, request.FlagSeq, channel, &handle, 4) != PACKET_OK) {
        socket.Abort();
        return;
    }
    // Cleared when the peer closes first; otherwise the session sends its own SocketClose at the
    // end.
    bool ownClose = true;
    // The outstanding data packet.
    bool outstanding = false;
    TPacketRecord data;
    int tries = 0, extensions = 0;
    DWORD sentTick = 0;
    // The last SocketWrite of the peer's.
    DWORD lastSeq = kNone;
    // A SocketWrite repeated with the same flag sequence is not written again; the earlier result
    // is sent back.
    TProtoOpcode lastResult = TProtoOpcode::SocketWriteNak;
    int idle = 0;
    // The bytes per SocketWrite: the session's packet size less the safety margin, at least 1.
    const int slice = std::max(1, PacketSize() - BXPSafetyMargin);
    std::vector<char> buffer(static_cast<size_t>(slice));

    while (LoggedIn && LoginCount.load() == login && !IsStopping()) {
        bool end = false;
        // 1. A packet of the peer's.
        if (std::unique_ptr<TPacketRecord> in = queue.Queue.Take()) {
            CountRx();
            idle = 0;
            TProtoOpcode op = TProtoOpcode::EOT;
            int len = 0;
            in->Data.Rewind();
            in->Data.Read(op, len);
            // A packet that waited in the queue longer than the reply time-out is dropped
            // unanswered.
            if (GetTickCount() - in->ReceivedTick <= ReplyTimeoutMs) {
                switch (in->MatchedIndex) {
                // The peer's repeated SocketOpen gets the same Ack and handle again.
                case kReopen:
                    send(TProtoOpcode::SocketOpenAck, in->FlagSeq, channel, &handle, 4);
                    break;
                case kPeerWrite: {
                    if (in->FlagSeq != lastSeq) {
                        DWORD skipped = 0;
                        in->Data.Read(skipped);
                        // The field's first word is read past; the rest are the bytes. For len 10,
                        // n is 6; for len 4, n is 0 and the write is acknowledged as long as the
                        // socket is open.
                        const int n = std::max(0, len - 4);
                        const char* bytes = n > 0 ? in->Data.GetCharPtr(n) : nullptr;
                        const bool written = !socket.Closed() && (n == 0 || (bytes && socket.Write(bytes, n, 0) == n));
                        lastResult = written ? TProtoOpcode::SocketWriteAck : TProtoOpcode::SocketWriteNak;
                        lastSeq = in->FlagSeq;
                    }
                    send(lastResult, in->FlagSeq, handle);
                    break;
                }
                // Answered with a SocketClose, and ownClose cleared so no second close is sent at
                // the end.
                case kPeerClose:
                    send(TProtoOpcode::SocketClose, in->FlagSeq, channel);
                    ownClose = false;
                    end = true;
                    break;
                // The expectation goes back to kNone, so a repeated Ack no longer matches.
                case kWriteAck:
                    outstanding = false;
                    expect(kNone);
                    break;
                // A refused write ends the tunnel; ownClose stays set, so the session still sends
                // its close.
                case kWriteNak:
                    end = true;
                    break;
                default:
                    break;
                }
            }
            if (end) break;
        }
        // 2. The outstanding packet's time-out, stretched while the line is busy.
        if (outstanding && GetTickCount() - sentTick > ReplyTimeoutMs) {
            // While the line has been busy within BusyWindowMs, a time-out restarts the wait
            // without resending, at most WaitsPerTry times; otherwise a resend spends a try. With
            // Retries 3 the packet goes out once and is resent twice, and the next unanswered
            // time-out ends the tunnel.
            if (extensions > 0 && GetTickCount() - LastActivityTick.load() < BusyWindowMs) {
                sentTick = GetTickCount();
                --extensions;
            } else {
                if (--tries <= 0) break;
                SendPacket(data);
                sentTick = GetTickCount();
                extensions = WaitsPerTry;
            }
        }
        // 3. The service's bytes, one packet at a time.
        if (!outstanding) {
            const int waiting = socket.GetInputCount(0);
            if (waiting < 0) break;  // the service closed
            if (waiting > 0) {
                // At most one slice; the read may wait up to kReadMs.
                const int got = socket.Read(buffer.data(), std::min(waiting, slice), static_cast<int>(kReadMs));
                if (got < 0) break;
                if (got > 0) {
                    data = TPacketRecord(peer, station, GetFlagSeq());
                    data.Data.Write(TProtoOpcode::SocketWrite);
                    data.Data.Write(channel);
                    data.Data.Write(buffer.data(), got);
                    // The Ack and Nak entries wait for this flag sequence before the packet
                    // leaves, so an immediate answer is matched.
                    expect(data.FlagSeq);
                    SendPacket(data);
                    outstanding = true;
                    tries = Retries;
                    extensions = WaitsPerTry;
                    sentTick = GetTickCount();
                    idle = 0;
                }
            }
        }
        // 4. The peer's silence.
        if (GetTickCount() - activity.LastMatchTick.load() > kSilenceMs) break;
        // 5. Quick polls after activity, slow ones after.
        if (idle < kFastPolls) {
            Sleep(1);
            ++idle;
        } else {
            Sleep(100);
        }
        // 6.
        if (socket.Closed()) break;
    }
    // The close waits for the peer's answer through ExchangeTunnelPacket; the answer itself is not
    // looked at.
    if (ownClose) {
        TPacketRecord close(peer, station, GetFlagSeq());
        close.Data.Write(TProtoOpcode::SocketClose);
        close.Data.Write(channel);
        TPacketRecord reply;
        ExchangeTunnelPacket(close, handle, reply);
    }
    // The connection is aborted on every way out of the loop.
    socket.Abort();
}
