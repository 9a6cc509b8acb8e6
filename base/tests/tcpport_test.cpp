/*
 * Tests CTcpPort, a serial-port-like interface built on a connected TSocket from the nettest Pair.
 * The tests check non-blocking and timed reads, a PutChar that waits with no limit, line functions
 * that do nothing, open state that follows the peer's close, comm-event waits, line input, and
 * packet writes and reads. Timing checks select the virtual clock and step it with RunFor while a
 * spawned thread blocks in the port. OpenComm is called before each port is used.
 */
#include "base/ports/tcpport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "net_helpers.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

using namespace nettest;

namespace {

// Waits (really) until the port's socket has at least n bytes to read.
void AwaitInput(TSocket& s, int n) {
    // Each count call waits up to 10 ms, so the loop gives up after about 5 s when fewer than n
    // bytes have come.
    for (int i = 0; i < 500 && s.GetInputCount(10) < n; ++i) {
    }
}

TEST(TcpPort, GetWithoutWaitTakesWhatIsThere) {
    Pair p;
    CTcpPort port(*p.client);
    ASSERT_TRUE(port.OpenComm());
    EXPECT_EQ(port.GetPortType(), PORT_TYPE_TCP);
    char buf[10];
    EXPECT_EQ(port.Get(buf, 10, 0), 0);
    ASSERT_EQ(p.Send({1, 2, 3, 4}), 4);
    AwaitInput(*p.client, 4);
    EXPECT_EQ(port.NumberBytesInputBuffer(), 4);
    EXPECT_TRUE(port.KeyPressed());
    EXPECT_EQ(port.Get(buf, 10, 0), 4);
    EXPECT_EQ(std::string(buf, 4), std::string("\1\2\3\4"));
    EXPECT_EQ(port.Get(buf, 10, 0), 0);
    // BytesRead adds up the bytes that Get has returned.
    EXPECT_EQ(port.BytesRead(), 4u);
    EXPECT_FALSE(port.KeyPressed());
}

TEST(TcpPort, GetCharWaitsTheReadTimeoutsForOneByte) {
    ASSERT_TRUE(VirtualClock::Select());
    Pair p;
    CTcpPort port(*p.client);
    port.OpenComm();
    std::atomic<int> result{-1};
    std::atomic<uint64_t> at{0};
    const uint64_t start = GetTickCount64();
    HANDLE reader = Spawn([&] {
        unsigned char c = 0;
        result = port.GetChar(&c) ? 1 : 0;
        at = GetTickCount64() - start;
    });
    // No byte ever comes, so GetChar stays blocked through 502 virtual ms and returns false at
    // exactly 503.
    ASSERT_TRUE(VirtualClock::RunFor(502));
    EXPECT_EQ(result.load(), -1);
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_TRUE(Joined(reader));
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(at.load(), 503u);
}

// PutChar has no write limit by default: it waits as long as the peer takes nothing.
TEST(TcpPort, PutCharWaitsUntilTheByteIsTaken) {
    ASSERT_TRUE(VirtualClock::Select());
    Pair p;
    int small = 4096;
    // Both socket buffers are shrunk to 4096 bytes, so a modest amount of data fills them.
    winsock::setsockopt(p.peer, 0xFFFF, 0x1002, reinterpret_cast<const char*>(&small), sizeof small);
    winsock::setsockopt(p.client->GetSocket(), 0xFFFF, 0x1001, reinterpret_cast<const char*>(&small), sizeof small);
    CTcpPort port(*p.client);
    port.OpenComm();
    p.client->GetDataReadyEventFlag();  // non-blocking: a full socket makes a write wait, not block
    // Fill both buffers.
    std::atomic<int> filled{0};
    HANDLE filler = Spawn([&] {
        std::vector<char> block(1 << 16, 'x');
        for (;;) {
            // The filler writes 64 KiB blocks with a 20 ms limit. It stops when a write fails or
            // when a write comes up short, which shows the buffers are full.
            const int r = p.client->Write(block.data(), static_cast<int>(block.size()), 20);
            if (r < 0) return;
            filled += r;
            if (r < static_cast<int>(block.size())) return;
        }
    });
    // Virtual time is stepped in seconds until the filler's timed writes have run out.
    for (int i = 0; i < 100 && WaitForSingleObject(filler, 0) != WAIT_OBJECT_0; ++i) VirtualClock::RunFor(1000);
    ASSERT_TRUE(Joined(filler, 0));
    ASSERT_GT(filled.load(), 0);
    std::atomic<int> result{-1};
    HANDLE writer = Spawn([&] { result = port.PutChar(static_cast<unsigned char>('!')) ? 1 : 0; });
    // Ten virtual minutes pass with the byte still pending, which shows there is no write limit.
    ASSERT_TRUE(VirtualClock::RunFor(600000));
    EXPECT_EQ(result.load(), -1);
    // The peer takes everything: the byte goes out.
    int taken = 0;
    char sink[8192];
    char last = 0;
    // Drains all the filled bytes plus the one byte from PutChar. Time is stepped after each
    // receive so the writer's waits can move on, and the last byte received must be '!'.
    while (taken < filled + 1) {
        const int r = winsock::recv(p.peer, sink, sizeof sink, 0);
        ASSERT_GT(r, 0);
        taken += r;
        last = sink[r - 1];
        VirtualClock::RunFor(100);
    }
    ASSERT_TRUE(Joined(writer));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(last, '!');
}

TEST(TcpPort, LineFunctionsDoNothing) {
    Pair p;
    CTcpPort port(*p.client);
    port.OpenComm();
    DCB dcb{};
    EXPECT_EQ(port.SetCommState(&dcb), 0);
    EXPECT_EQ(port.GetCommState(&dcb), 0);
    EXPECT_EQ(port.EscapeCommFunction(SETDTR), 0);
    EXPECT_EQ(port.SetCommBreak(), 0);
    EXPECT_EQ(port.ClearCommBreak(), 0);
    ULONG status = 0;
    EXPECT_EQ(port.GetCommModemStatus(&status), 1);
    // While the connection is open, the modem status reports CTS and DSR on.
    EXPECT_EQ(status, MS_CTS_ON | MS_DSR_ON);
    EXPECT_EQ(port.SetTerminalType(const_cast<char*>("VT100\0")), -1);
    // Nothing to send succeeds at once.
    EXPECT_TRUE(port.Put("", 0));
    EXPECT_EQ(port.BytesWritten(), 0u);
}

TEST(TcpPort, IsOpenFollowsThePeersClose) {
    ASSERT_TRUE(VirtualClock::Select());
    {
        Pair p;
        CTcpPort port(*p.client);
        port.OpenComm();
        EXPECT_TRUE(port.IsOpen());
        p.ClosePeer();
        VirtualClock::Advance(101);
        // The peer's close is noticed once more than 100 virtual ms have passed. The modem lines
        // then read as all off.
        EXPECT_FALSE(port.IsOpen());
        ULONG status = 1;
        port.GetCommModemStatus(&status);
        EXPECT_EQ(status, 0u);
    }
    {
        Pair p;
        CTcpPort port(*p.client);
        port.OpenComm();
        EXPECT_TRUE(port.IsOpen());
        p.ClosePeer();
        char buf[4];
        // Waits until the count is non-zero, which after the close means -1.
        for (int i = 0; i < 500 && p.client->GetInputCount(10) == 0; ++i) {
        }
        EXPECT_EQ(port.Get(buf, 4, 0), 0);
        EXPECT_FALSE(port.IsOpen());  // at once, not 100 ms later
    }
}

TEST(TcpPort, WaitCommEventReportsTheModemLinesOnceThenData) {
    Pair p;
    CTcpPort port(*p.client);
    port.OpenComm();
    ASSERT_EQ(port.SetCommMask(EV_DSR | EV_RXCHAR), 1);
    ULONG events = 0;
    ASSERT_EQ(port.WaitCommEvent(&events), 1);
    // The first wait returns at once with only the masked line event, EV_DSR, even though CTS is
    // also reported as on.
    EXPECT_EQ(events, EV_DSR);

    std::atomic<ULONG> seen{0xFFFF};
    HANDLE waiter = Spawn([&] {
        ULONG ev = 0;
        port.WaitCommEvent(&ev);
        seen = ev;
    });
    ASSERT_EQ(p.Send({'a'}), 1);
    // The next wait blocks until a byte comes and then reports EV_RXCHAR.
    ASSERT_TRUE(Joined(waiter));
    EXPECT_EQ(seen.load(), EV_RXCHAR);

    // A mask of 0 from another thread ends a pending wait.
    port.FlushInput();
    port.SetCommMask(EV_RXCHAR);
    seen = 0xFFFF;
    HANDLE idle = Spawn([&] {
        ULONG ev = 0xFF;
        port.WaitCommEvent(&ev);
        seen = ev;
    });
    // Setting the mask to 0 from the main thread ends the pending wait, and the event word is
    // cleared to 0.
    port.SetCommMask(0);
    ASSERT_TRUE(Joined(idle));
    EXPECT_EQ(seen.load(), 0u);

    // After a new opening the lines are reported again.
    port.OpenComm();
    port.SetCommMask(EV_CTS | EV_DSR);
    // OpenComm resets the line report, so both masked line events come at once again.
    ASSERT_EQ(port.WaitCommEvent(&events), 1);
    EXPECT_EQ(events, EV_CTS | EV_DSR);
}

TEST(TcpPort, LineInputAndPacketsOverTcp) {
    Pair p;
    CTcpPort port(*p.client);
    port.OpenComm();
    ASSERT_GT(p.Send({'o', 'k', '\r', '\n'}), 0);
    CString line;
    EXPECT_TRUE(port.LineInput(line, 1000, 0));
    // The trailing "\r\n" ends the line and is not part of the result.
    EXPECT_EQ(line, CString(L"ok"));

    TBXPData data;
    data.Write(TProtoOpcode::Ping);
    TBXPPacket out;
    out.Write(L"A", L"B", 77, data);
    ASSERT_TRUE(port.Write(out));
    TData frame = out.Get();
    std::vector<char> got(static_cast<size_t>(frame.GetLength()));
    for (int at = 0; at < frame.GetLength();) {
        const int r = winsock::recv(p.peer, got.data() + at, frame.GetLength() - at, 0);
        ASSERT_GT(r, 0);
        at += r;
    }
    // The peer reads the whole frame, which may come in pieces, then sends it back unchanged.
    // Reading it back into a packet must give the same frame.
    ASSERT_EQ(winsock::send(p.peer, got.data(), frame.GetLength(), 0), frame.GetLength());
    TBXPPacket in;
    ASSERT_TRUE(port.Read(in, 2000));
    EXPECT_TRUE(in.Get() == frame);
}

}  // namespace
