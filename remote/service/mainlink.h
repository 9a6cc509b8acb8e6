// TMainLink: a loopback connection to the main program's BXP server ("localhost", BXP_PORT),
// connected on demand and used under its own lock. Each service connection, each session and
// the supervision own one. Acquire takes the lock for a whole exchange (a block relay
// included), so the exchanges of one owner never interleave; it connects when the link is
// closed and otherwise drops input left over from an earlier exchange, so that a late answer is
// never taken for the next one.
#pragma once
#include "base/net/socketserver.h"
#include "base/services/locks.h"
#include "base/services/report.h"
#include "base/values/bxpdata.h"

class TMainLink : public TSocketClient {
public:
    static constexpr int RELAY_MS = 60000;

    TMainLink() = default;
    ~TMainLink() override;

    // Takes the lock (held also when false); true when the link is open.
    bool Acquire();
    void Release();
    // Whether the last Acquire made a new connection.
    bool NewConnection() const { return m_bNewConnection; }

    // One message to the main program, wrapped in one Data field as every peer sends it.
    bool Send(TBXPData& message, int ms = RELAY_MS);
    bool Receive(TBXPData& message, int ms = RELAY_MS) { return Read(message, ms); }

private:
    TCriticalSection m_Lock;
    bool m_bNewConnection = false;
};

// Holds a main link for one exchange.
class TMainLinkHold {
public:
    explicit TMainLinkHold(TMainLink* link) : m_pLink(link), m_bOpen(link && link->Acquire()) {}
    ~TMainLinkHold() {
        if (m_pLink) m_pLink->Release();
    }
    TMainLinkHold(const TMainLinkHold&) = delete;
    TMainLinkHold& operator=(const TMainLinkHold&) = delete;
    bool Open() const { return m_bOpen; }

private:
    TMainLink* m_pLink;
    bool m_bOpen;
};

// A notice to the main program under the link's lock, write only; a failed write closes the link.
void SendMainNotice(TMainLink* link, TBXPData& notice);

// A message as every peer sends it: the fields wrapped in one Data field.
TBXPData WrapMessage(const TBXPData& fields);
