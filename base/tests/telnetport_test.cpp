#include "base/ports/telnetport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "net_helpers.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

using namespace nettest;

namespace {

using Bytes_ = std::vector<unsigned char>;

void AwaitInput(TSocket& s, int n) {
    for (int i = 0; i < 500 && s.GetInputCount(10) < n; ++i) {
    }
}

// Exactly n bytes from the plain peer socket.
Bytes_ PeerRecv(SOCKET s, int n) {
    Bytes_ out(static_cast<size_t>(n));
    for (int at = 0; at < n;) {
        const int r = winsock::recv(s, reinterpret_cast<char*>(out.data()) + at, n - at, 0);
        if (r <= 0) {
            out.resize(static_cast<size_t>(at));
            break;
        }
        at += r;
    }
    return out;
}

std::string Got(CTelnetPort& port, int n = 64, ULONG ms = 0) {
    std::vector<char> buf(static_cast<size_t>(n));
    const int k = port.Get(buf.data(), n, ms);
    return std::string(buf.data(), static_cast<size_t>(k));
}

// A port in telnet mode without the opening probe; its offer is read off: the twelve bytes, then
// the suppress-go-ahead offer a terminal needs to leave its line-by-line mode.
struct TelnetPair {
    Pair p;
    CTelnetPort port{*p.client};
    explicit TelnetPair(bool telnet = true) {
        port.SetNegotiate(false);
        if (telnet) port.SetTelnetMode();
        port.OpenComm();
        if (telnet) {
            EXPECT_EQ(PeerRecv(p.peer, 15),
                      Bytes_({255, 253, 3, 255, 251, 1, 255, 253, 0, 255, 251, 0, 255, 251, 3}));
        }
    }
    void Send(const Bytes_& b) {
        p.Send(b);
        AwaitInput(*p.client, 1);
    }
};

TEST(TelnetPort, SilentPlainClientIsServedRawWithWhatItSentFirst) {
    ASSERT_TRUE(VirtualClock::Select());
    Pair p;
    CTelnetPort port(*p.client);
    ASSERT_EQ(p.Send({'h', 'i', 255}), 3);
    AwaitInput(*p.client, 3);
    HANDLE opener = Spawn([&] { port.OpenComm(); });
    ASSERT_TRUE(VirtualClock::RunFor(100));
    ASSERT_TRUE(Joined(opener));
    EXPECT_TRUE(port.IsRaw());
    EXPECT_FALSE(port.IsTelnet());
    EXPECT_EQ(PeerRecv(p.peer, 3), Bytes_({255, 251, 3}));
    EXPECT_EQ(Got(port), "hi");  // the 255 began a sequence that never came

    // Raw: 255 goes out as it is.
    ASSERT_TRUE(port.PutChar(static_cast<unsigned char>(255)));
    EXPECT_EQ(PeerRecv(p.peer, 1), Bytes_({255}));
}

TEST(TelnetPort, PeerThatAnswersTheOfferIsServedTelnet) {
    Pair p;
    CTelnetPort port(*p.client);
    HANDLE peer = Spawn([&] {
        Bytes_ offer = PeerRecv(p.peer, 3);
        p.Send({255, 253, 3, 'x'});  // DO SUPPRESS-GO-AHEAD, then data
        return offer == Bytes_({255, 251, 3}) ? 1 : 0;
    });
    port.OpenComm();
    EXPECT_TRUE(Joined(peer));
    EXPECT_TRUE(port.IsTelnet());
    EXPECT_FALSE(port.IsRaw());
    EXPECT_EQ(PeerRecv(p.peer, 12), Bytes_({255, 253, 3, 255, 251, 1, 255, 253, 0, 255, 251, 0}));
    EXPECT_EQ(Got(port, 64, 1000), "x");
}

TEST(TelnetPort, DoubledIacIsOneDataByte) {
    TelnetPair t;
    t.Send({65, 255, 255, 66});
    EXPECT_EQ(Got(t.port, 64, 1000), std::string("A\xff" "B"));
    EXPECT_EQ(t.port.BytesRead(), 3u);
}

TEST(TelnetPort, SequenceSplitOverReadsStaysPending) {
    TelnetPair t(false);  // neither mode: telnet commands are still taken out
    EXPECT_FALSE(t.port.IsTelnet());
    t.Send({65, 255});
    EXPECT_EQ(Got(t.port), "A");
    EXPECT_FALSE(t.port.IsTelnet());
    t.Send({251, 3});
    EXPECT_EQ(Got(t.port), "");
    EXPECT_TRUE(t.port.IsTelnet());
    t.Send({'z'});
    EXPECT_EQ(t.port.NumberBytesInputBuffer(), 1);
    EXPECT_EQ(Got(t.port), "z");
}

TEST(TelnetPort, NegotiationsAreAnswered) {
    TelnetPair t;
    // DO TERMINAL-TYPE: we won't; WILL 31 (window size): don't; DONT ECHO: we won't;
    // accepted options get no answer; two-byte commands vanish.
    t.Send({255, 253, 24, 255, 251, 31, 255, 253, 1, 255, 251, 24, 255, 254, 1, 255, 241, 'q'});
    EXPECT_EQ(Got(t.port, 64, 1000), "q");
    EXPECT_EQ(PeerRecv(t.p.peer, 9), Bytes_({255, 252, 24, 255, 254, 31, 255, 252, 1}));
    t.p.Send({'.'});
    EXPECT_EQ(Got(t.port, 64, 1000), ".");
}

TEST(TelnetPort, OutputDoublesIacUnlessRaw) {
    TelnetPair t;
    const unsigned char out[3] = {1, 255, 2};
    ASSERT_TRUE(t.port.Put(out, 3));
    EXPECT_EQ(PeerRecv(t.p.peer, 4), Bytes_({1, 255, 255, 2}));
    t.port.SetRawMode();
    ASSERT_TRUE(t.port.Put(out, 3));
    EXPECT_EQ(PeerRecv(t.p.peer, 3), Bytes_({1, 255, 2}));
}

// A scripted terminal: answers each request for its type with the next name of its list.
HANDLE Terminal(Pair& p, std::vector<std::string> names, std::atomic<int>& asked) {
    // Its own copy of the handle: the test closes the pair's peer (and clears it) to end it.
    const SOCKET peer = p.peer;
    return Spawn([peer, names, &asked] {
        const Bytes_ send = {255, 250, 24, 1, 255, 240};
        Bytes_ seen;
        size_t next = 0;
        for (;;) {
            unsigned char b;
            if (winsock::recv(peer, reinterpret_cast<char*>(&b), 1, 0) != 1) return;
            seen.push_back(b);
            if (seen.size() >= send.size() && std::equal(send.begin(), send.end(), seen.end() - 6)) {
                ++asked;
                if (next == names.size()) return;
                Bytes_ report = {255, 250, 24, 0};
                report.insert(report.end(), names[next].begin(), names[next].end());
                report.insert(report.end(), {255, 240});
                ++next;
                winsock::send(peer, reinterpret_cast<const char*>(report.data()), static_cast<int>(report.size()), 0);
            }
        }
    });
}

TEST(TelnetPort, TerminalTypeAgreedAfterAnUnknownOne) {
    TelnetPair t;
    std::atomic<int> asked{0};
    HANDLE term = Terminal(t.p, {"XTERM", "ansi"}, asked);
    char types[] = "VT100\0ANSI\0";
    EXPECT_EQ(t.port.SetTerminalType(types), 1);
    EXPECT_STREQ(t.port.CurrentTerminalType(), "ansi");
    EXPECT_EQ(asked.load(), 2);
    t.p.ClosePeer();
    Joined(term);
}

TEST(TelnetPort, TerminalRepeatingItsTypeEndsTheAgreement) {
    TelnetPair t;
    std::atomic<int> asked{0};
    HANDLE term = Terminal(t.p, {"XTERM", "XTERM", "ANSI"}, asked);
    char types[] = "VT100\0ANSI\0";
    EXPECT_EQ(t.port.SetTerminalType(types), -1);
    EXPECT_EQ(asked.load(), 2);  // asked once more after the first XTERM, not after the second
    t.p.ClosePeer();
    Joined(term);
}

TEST(TelnetPort, TerminalTypeOnlyInTelnetMode) {
    TelnetPair t(false);
    char types[] = "VT100\0";
    EXPECT_EQ(t.port.SetTerminalType(types), -1);
}

// A name of 36 characters or more: the first 35 are kept, the rest of the subnegotiation is
// dropped, and nothing of it reaches the data, also when it comes in pieces.
TEST(TelnetPort, OverlongTerminalTypeNameNeverReachesTheData) {
    TelnetPair t;
    const std::string head(35, 'K');
    Bytes_ report = {255, 250, 24, 0};
    report.insert(report.end(), head.begin(), head.end());
    report.insert(report.end(), 3000, 'Z');
    std::atomic<int> asked{0};
    HANDLE term = Spawn([&] {
        Bytes_ ask = PeerRecv(t.p.peer, 9);
        ++asked;
        // The report in pieces: the port sees it unfinished many times over.
        for (size_t at = 0; at < report.size(); at += 700) {
            Bytes_ piece(report.begin() + long(at), report.begin() + long(std::min(report.size(), at + 700)));
            t.p.Send(piece);
        }
        t.p.Send({255, 240, 'o', 'k'});
    });
    std::string types = head + std::string(1, '\0') + std::string(1, '\0');
    EXPECT_EQ(t.port.SetTerminalType(types.data()), 0);
    EXPECT_EQ(std::string(t.port.CurrentTerminalType()), head);
    ASSERT_TRUE(Joined(term));
    EXPECT_EQ(Got(t.port, 64, 1000), "ok");

    // The same outside an agreement: a plain read gets only the data around it.
    Bytes_ unasked(report);
    unasked.insert(unasked.begin(), '<');
    unasked.insert(unasked.end(), {255, 240, '>'});
    t.p.Send(unasked);
    std::string data;
    for (int i = 0; i < 100 && data.size() < 2; ++i) data += Got(t.port, 64, 100);
    EXPECT_EQ(data, "<>");
}

// While the type is awaited, plain data is dropped, an escaped 0xFF in it too; what follows
// the report stays.
TEST(TelnetPort, DoubledIacInDataDroppedWhileTheTypeIsAwaited) {
    TelnetPair t;
    HANDLE term = Spawn([&] {
        PeerRecv(t.p.peer, 9);
        t.p.Send({'a', 255, 255, 'b', 255, 250, 24, 0, 'A', 'N', 'S', 'I', 255, 240, 'o', 'k'});
    });
    char types[] = "ANSI\0";
    EXPECT_EQ(t.port.SetTerminalType(types), 0);
    ASSERT_TRUE(Joined(term));
    EXPECT_EQ(Got(t.port, 64, 1000), "ok");
}

TEST(TelnetPort, WaitCommEventIgnoresTelnetCommandsAlone) {
    TelnetPair t;
    t.port.SetCommMask(EV_RXCHAR);
    std::atomic<ULONG> seen{0xFFFF};
    HANDLE waiter = Spawn([&] {
        ULONG ev = 0;
        t.port.WaitCommEvent(&ev);
        seen = ev;
    });
    t.p.Send({255, 251, 3});
    t.p.Send({'d'});
    ASSERT_TRUE(Joined(waiter));
    EXPECT_EQ(seen.load(), EV_RXCHAR);
    EXPECT_EQ(Got(t.port), "d");
}

TEST(TelnetPort, CloseCommEmptiesTheBufferAndKeepsTheConnection) {
    TelnetPair t;
    t.Send({'a', 'b'});
    EXPECT_EQ(t.port.NumberBytesInputBuffer(), 2);
    EXPECT_TRUE(t.port.CloseComm());
    EXPECT_EQ(t.port.NumberBytesInputBuffer(), 0);
    EXPECT_TRUE(t.port.IsOpen());
}

}  // namespace
