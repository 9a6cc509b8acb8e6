/*
 * Routes text to sessions by mask bits. TracePacket builds a packet's trace line only when some
 * session's filter holds that port's trace bit. PostToSessions gives every post to the hook, when
 * one is set, and then to QueueMessage for each session whose ReportFilter shares a bit with the
 * mask. QueueMessage keeps the text only for an interactive command line and wakes that session's
 * input, whose wait then writes the queue.
 */
#include "remote/sessions/sessionmessages.h"

#include <atomic>

#include "platform/kernel/clock.h"
#include "platform/text/format.h"
#include "remote/link/packetlink.h"
#include "remote/link/packettrace.h"
#include "remote/sessions/sessiontable.h"

namespace {

std::atomic<TSessionPostHook> g_postHook{nullptr};

}  // namespace

void SetSessionPostHook(TSessionPostHook hook) { g_postHook = hook; }

DWORD TraceMask(int portNumber) {
    // Port 3 gives 0x80000, while port 11 or -1 falls back to 0x10000, which is port 0's bit.
    return portNumber >= 0 && portNumber <= 10 ? 0x10000u << portNumber : 0x10000u;
}

void QueueMessage(TRemoteSession& s, const CString& text) {
    TCriticalLock hold(s.StateLock);
    if (!s.LoggedIn || s.IsRadio || s.IsRS485 || s.IsPacketPort || s.PacketTraffic || !s.PromptOn ||
        !s.CommandInput || s.MachineMode != 0)
        return;
    s.PendingMessages.push_back(text);
    s.MessagesPending = true;
    // The input's wait returns and writes the queue.
    if (s.Port && s.PortReady) s.Port->SetCommMask(0);
}

void PostToSessions(DWORD mask, const CString& text) {
    if (TSessionPostHook hook = g_postHook.load()) hook(mask, text);
    TTableWalk walk(g_Sessions);
    for (int slot = 0; slot < TSessionTable::SLOTS; ++slot) {
        const TSessionRef& s = walk[slot];
        if (s && (s->ReportFilter & mask)) QueueMessage(*s, text);
    }
}

CString FormatTraceLine(int portNumber, const CString& source, const CString& destination, DWORD flagSeq, int status,
                        const TBXPData& data, const SYSTEMTIME* local) {
    // Without a time, each field is -1 and is printed that way.
    const int h = local ? local->wHour : -1, m = local ? local->wMinute : -1, sec = local ? local->wSecond : -1;
    const CString label = portNumber == 0 ? CString(L"SOCK:") : CString(WFormat(L"COM%d:", portNumber).c_str());
    const CString route = source + L">" + destination;
    const int seq = static_cast<int>(flagSeq);
    TBXPData d = data;
    if (status == PACKET_OK)
        return CString(
            WFormat(L"%02d:%02d:%02d %s %-12s %-8d %s\r\n", h, m, sec, label, route, seq, DecodePacketBody(d)).c_str());
    TProtoOpcode op = TProtoOpcode::EOT;
    int length = 0;
    d.Rewind();
    d.Read(op, length);
    const TData bytes = data.Get();
    // Data shorter than 3 bytes shows a length of 0, and the length is printed modulo 0x10000.
    if (bytes.GetLength() < 3) length = 0;
    return CString(WFormat(L"%02d:%02d:%02d %s %-12s %-8d %s %s,%d\r\n", h, m, sec, label, route, seq,
                           GetPacketStatusWord(status), GetOpcodeName(static_cast<unsigned char>(op)), length & 0xFFFF)
                       .c_str());
}

void TracePacket(int portNumber, const CString& source, const CString& destination, DWORD flagSeq, int status,
                 const TBXPData& data) {
    const DWORD mask = TraceMask(portNumber);
    if (!g_Sessions.AnyFilter(mask)) return;  // nobody asked: no line is made
    SYSTEMTIME local{};
    GetLocalTime(&local);
    PostToSessions(mask, FormatTraceLine(portNumber, source, destination, flagSeq, status, data, &local));
}
