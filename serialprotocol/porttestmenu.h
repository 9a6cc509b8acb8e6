// The port test menu for field checks of a Halvet port: link statistics (redrawn every second),
// keying and unkeying a radio, the mailbox, sending mail between stations and a forced alarm.
// It talks to the remote communications program itself, over a connection of its own to the
// local service port, not through the port's handler; only the forced alarm goes through the
// station's alerts, so that the handler sends it the normal way.
//
// The menu runs on the front-panel thread; its connection is its own.
#pragma once
#include <cstdint>

#include "base/net/socketserver.h"
#include "frontpanel/displaymenu.h"
#include "halvet_api.h"

class TComSetup;
class TBXPData;

class HALVET_API TPortTestItem : public TDisplayItem {
public:
    enum EKind { kStats = 1, kKey = 2, kUnkey = 3, kMailbox = 4, kSendMail = 5, kAlarm = 6 };

    TPortTestItem(int kind, TSocketClient& socket, int portIndex);

    void UpdateText() override;
    // Always SET.
    EDisplayEvents OnSet() override;

    // Counters 1 to 6 as last fetched; the fifth is the sum of the fourth and fifth.
    uint32_t GetCounter(int n) const { return n >= 1 && n <= 6 ? m_Counters[n - 1] : 0; }

private:
    // The connection ready for an exchange: drained of what waits, or made.
    bool Connect();
    bool Write(TBXPData& request);
    // The next message within ms, when its first opcode is the one expected.
    bool ReadReply(TBXPData& reply, unsigned char opcode, int ms);
    // The port's request and its reply, read up to its data; false when it did not come.
    bool Ask(unsigned char opcode, unsigned char answer, TBXPData& reply);
    bool FetchStats();
    bool ClearStats();
    bool KeyRadio(bool on);
    bool ShowMailbox();
    bool SendMail();
    void ForceAlarm();
    static void Flash(const wchar_t* text);

    int m_nKind;
    TSocketClient& m_Socket;
    int m_nIndex;
    uint32_t m_Counters[6] = {};
};

class HALVET_API TPortTestMenu : public TDisplayMenu {
public:
    TPortTestMenu(TComSetup& setup, int index);
    void BuildMenu() override;

private:
    TComSetup& m_Setup;
    int m_nIndex;
    TSocketClient m_Socket;
};
