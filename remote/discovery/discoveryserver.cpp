/*
 * Answers station discovery datagrams. ServerThread handles each datagram the UDP server hands it:
 * it reads the datagram, checks that it is a GetStatus request with a reply port and the request
 * tag, and passes it through the rate limit keyed by source address. It then answers with one
 * SystemStatus field, sent from a new UDP socket to the sender's address at the requested port.
 * TDiscoveryRateLimit keeps the tick counts of recent answers and the last answer time for each
 * address, and m_nAnswers counts the answers that were written.
 */
#include "remote/discovery/discoveryserver.h"


#include "base/values/bxpdata.h"
#include "base/services/norvoapi.h"
#include "platform/board/board.h"
#include "platform/kernel/clock.h"
#include "remote/startup/identity.h"

namespace {

// Read and write time-outs of the datagram exchange.
constexpr int kDatagramTimeoutMs = 60000;

}  // namespace

bool CheckDiscoveryRequest(TBXPData& message, DWORD& replyPort) {
    // Rewinding makes the check start at the first field, however much of the message was read
    // before.
    message.Rewind();
    TProtoOpcode op{};
    int length = 0;
    // The request must start with a GetStatus field; its length is read but not checked, only the
    // two 32-bit values that follow.
    if (!message.Read(op, length) || op != TProtoOpcode::GetStatus) return false;
    DWORD port = 0, tag = 0;
    if (!message.Read(port) || !message.Read(tag) || tag != DISCOVERY_REQUEST_TAG) return false;
    // A port no UDP socket can have gets no answer.
    if (port == 0 || port > 65535) return false;
    replyPort = port;
    return true;
}

CString DiscoverySerialNumber() {
    BYTE record[board::kBoardRecordSize] = {};
    if (!NORVOAPI::GetBoardRecord(record)) return CString();
    char serial[17] = {};
    // Copies bytes 5 to 20 of the record and stops at the first zero; serial stays zero-terminated
    // because its 17th byte is never written.
    for (int i = 0; i < 16 && record[5 + i]; ++i) serial[i] = static_cast<char>(record[5 + i]);
    return CString(serial);
}

void BuildDiscoveryAnswer(TBXPData& answer, const CString& serial) {
    answer.Clear();
    answer.Write(TProtoOpcode::SystemStatus);
    answer.Write(g_remoteVersion.GetString());
    answer.Write(g_modelTitle.GetString());
    answer.Write(StationNameCopy().GetString());
    answer.Write(GetLocalIPAddress().GetString());
    answer.Write(serial.GetString());
}

bool TDiscoveryRateLimit::Admit(uint32_t address, DWORD nowMs) {
    while (!m_Recent.empty() && nowMs - m_Recent.front() >= 1000) m_Recent.pop_front();
    // After the loop the deque holds only answers younger than 1000 ms; unsigned subtraction keeps
    // ages right across a tick-count wrap.
    if (m_Recent.size() >= MAX_PER_SECOND) return false;
    if (auto it = m_LastByAddress.find(address); it != m_LastByAddress.end() && nowMs - it->second < PER_ADDRESS_MS)
        return false;
    // Addresses not heard from for a second are forgotten, so that the table stays small.
    if (m_LastByAddress.size() >= 256) {
        // Pruning starts only once 256 addresses are stored; an entry at least PER_ADDRESS_MS old
        // can no longer refuse anything, so dropping it changes no decision.
        for (auto it = m_LastByAddress.begin(); it != m_LastByAddress.end();)
            it = nowMs - it->second >= PER_ADDRESS_MS ? m_LastByAddress.erase(it) : std::next(it);
    }
    // Times are recorded only after both checks pass, so a refused request does not extend its
    // address's block.
    m_LastByAddress[address] = nowMs;
    m_Recent.push_back(nowMs);
    return true;
}

TDiscoveryServer::TDiscoveryServer() : TSocketServer(UDPSocket) {}

TDiscoveryServer::~TDiscoveryServer() { StopServer(); }

void TDiscoveryServer::ServerThread(TServerThread*, TSocket& socket) {
    const CString serial = DiscoverySerialNumber();
    TBXPData request;
    if (!socket.Read(request, kDatagramTimeoutMs)) return;
    DWORD replyPort = 0;
    if (!CheckDiscoveryRequest(request, replyPort)) return;
    const sockaddr_in& peer = socket.GetPeer();
    // The limit is checked only after validation, so datagrams that do not match use up no answer
    // slots.
    if (!m_Limit.Admit(peer.sin_addr.s_addr, GetTickCount())) return;
    CString address;
    int sourcePort = 0;
    if (!socket.GetConnectName(address, sourcePort)) return;

    TBXPData answer;
    BuildDiscoveryAnswer(answer, serial);
    TSocket reply(UDPSocket);
    // The answer goes to the sender's address but at the port named in the request, not at the
    // datagram's source port.
    if (reply.Connect(address, static_cast<int>(replyPort), UDPSocket) != 0) return;
    if (reply.Write(answer, kDatagramTimeoutMs)) ++m_nAnswers;
    reply.Close(false);
}
