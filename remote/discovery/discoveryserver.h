// Discovery on UDP 52733: PC software finds stations by sending one datagram, often as a
// broadcast, that holds one BXP field without the serial frame:
//     opcode 9 (GetStatus), length 8 (16 bits, little-endian),
//     reply port (32 bits, little-endian): the requester's UDP port for the answer,
//     request tag (32 bits, little-endian): DISCOVERY_REQUEST_TAG.
// The answer is one datagram with one field SystemStatus (10) holding five zero-terminated 8-bit
// texts: Remote's version, the model title, the station name, the station's address ("IP unknown"
// without one) and the board's serial number. It goes to the sender's address at the reply port.
//
// A forged source address must not make the station a reflector: at most one answer per source
// address a second and at most 20 a second in all; requests past that are dropped like requests
// that do not match.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "base/net/socketserver.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class TBXPData;

// The tag of the PC software's request: the four bytes "ZAVO" read as a little-endian number
// (testsupport/bxpclient.py sends the same).
constexpr DWORD DISCOVERY_REQUEST_TAG = 0x4F56415A;

// True when the message (as TSocket::Read gives a datagram) is a discovery request; its reply
// port then (1 to 65535).
bool CheckDiscoveryRequest(TBXPData& message, DWORD& replyPort);

// The board serial number as the answer gives it: the up to 16 characters of the board record
// from its byte 5 on, up to the first zero byte; empty when the record cannot be read.
CString DiscoverySerialNumber();

// The answer's field.
void BuildDiscoveryAnswer(TBXPData& answer, const CString& serial);

// Which answers may go out: one per source address a second, 20 a second in all.
class TDiscoveryRateLimit {
public:
    static constexpr DWORD PER_ADDRESS_MS = 1000;
    static constexpr size_t MAX_PER_SECOND = 20;

    // True (and counted) when an answer to the address may go out at the tick count now.
    bool Admit(uint32_t address, DWORD nowMs);

private:
    std::unordered_map<uint32_t, DWORD> m_LastByAddress;
    std::deque<DWORD> m_Recent;  // tick counts of the answers of the last second
};

class TDiscoveryServer : public TSocketServer {
public:
    TDiscoveryServer();
    // Stops listening: the server ends when it is destroyed.
    ~TDiscoveryServer() override;

    // Handles the waiting datagram of the server's own socket.
    void ServerThread(TServerThread* thread, TSocket& socket) override;

    // Answers sent so far (tests and the benchmark).
    unsigned long AnswerCount() const { return m_nAnswers.load(); }

private:
    TDiscoveryRateLimit m_Limit;
    std::atomic<unsigned long> m_nAnswers{0};
};
