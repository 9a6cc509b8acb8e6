// The session loop: every session (the console, each serial session, each telnet connection)
// serves the station-protocol packets that its input finds. Requests for this station are
// answered by Remote itself (login, clock, ping, version, reset, start and stop of the main
// program) or relayed to the main program over the session's loopback link, log retrieval and
// setup transfer block by block; a SocketOpen starts a tunnel on a handler thread; packets for
// another unit are repeated out of another port. Each pass also keeps supervision going.
#pragma once
#include <memory>

#include "platform/kernel/types.h"
#include "remote/link/packetlink.h"
#include "remote/screen/screenmirror.h"

class TRemoteSession;

// Runs until the session is stopping (or alsoStop, when given, is set).
void RunPacketLoop(TRemoteSession& session, HANDLE alsoStop = nullptr);

// Serves the packets of one loop run; RunPacketLoop's own, and the fuzz target's.
class TPacketServer {
public:
    explicit TPacketServer(TRemoteSession& session) : m_Session(session) {}
    // One record from the inbox.
    void Serve(std::unique_ptr<TPacketRecord> record);

    // The screen pushes the PC asked for (ScreenDetect): one at the next screen change, or
    // periodic ones.
    bool PushPending() const { return m_Screen.Armed; }
    bool PeriodicPush() const { return m_Screen.Periodic(); }
    DWORD PushPeriodMs() const { return m_Screen.PeriodMs; }
    // A push to the PC; timed: after a periodic wait ran out.
    void PushScreen(bool timed);
    // The watch ends when the loop ends or the session's packet traffic does.
    bool ScreenWatching() const { return m_Screen.Watching(); }
    void StopScreenWatch();
    // The longest wait of ScreenDeltaReq for a change.
    static constexpr DWORD SCREEN_DELTA_WAIT_MS = 1000;
    DWORD ScreenDeltaWaitMs = SCREEN_DELTA_WAIT_MS;

private:
    void ServeField(TPacketRecord& request, TProtoOpcode op, int length, TPacketRecord& reply, bool& done);
    void Relay(TPacketRecord& request, unsigned int opcode, bool wrapped, bool ackOnFailure, TPacketRecord& reply);
    void BlockRelay(TPacketRecord& request, unsigned int opcode);
    void TagInfoRelay(TPacketRecord& request);
    void Mail(TPacketRecord& request, TPacketRecord& reply);
    void Reset(TPacketRecord& request);
    void Repeat(TPacketRecord& record);
    void SendNow(TPacketRecord& request, TProtoOpcode op, unsigned int answered);
    void ScreenField(TPacketRecord& request, unsigned int opcode, int length, TPacketRecord& reply);
    void InjectKey(TBXPData& d, int length);
    void InjectMouse(TBXPData& d, int length);

    TRemoteSession& m_Session;
    bool m_bForwarded = false;
    bool m_bMailed = false;

    TScreenMirror m_Screen;
    CString m_PushDestination = L"*";
    DWORD m_PushFlagSeq = 0;
    DWORD m_LastScreenSeq = 0;  // of the last ScreenReq or ScreenDeltaReq answered
};

// The station's internal TCP services, which a tunnel never reaches: Remote's and the main
// program's servers (52732 to 52735) and the telnet ports (23, 24, 1023).
bool IsInternalTunnelPort(DWORD port);
