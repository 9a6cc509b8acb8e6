/*
 * Tests CRemotePort and CSocketComm against a FakeRemoteService running in the same process. Each
 * test starts the fake, opens a port by its name and drives the port's calls. It then checks one
 * of two things: the fields the fake recorded, picked by opcode in arrival order, or the bytes the
 * fake fed into a numbered port. Calls that block, such as Get, GetChar or WaitCommEvent, run on a
 * thread from Spawn and are collected with Joined or WaitForSingleObject.
 */
#include "base/ports/remoteport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/ports/socketcomm.h"
#include "fake_remote.h"
#include "net_helpers.h"
#include "platform/kernel/clock.h"
#include "platform/sim/hayesmodem.h"

using namespace nettest;
using Bytes_ = std::vector<uint8_t>;

namespace {

// Builds one complete framed packet around a single empty field, so the same bytes can be checked
// both as raw data and as a packet.
Bytes_ Frame(uint32_t seq) { return FakeRemoteService::MakeFrame("STN", "PC", seq, FakeRemoteService::MakeField(74, {})); }

TEST(RemotePort, OpensThePortNumberOfItsName) {
    FakeRemoteService fake;
    // Each entry is a port number, a name and a description; opening a name not in this list is
    // refused.
    fake.SetPorts({{3, "COM3:", ""}, {12, "COM12:", ""}});
    ASSERT_TRUE(fake.Start());
    CRemotePort three(L"COM3:");
    EXPECT_EQ(three.GetPortType(), PORT_TYPE_REMOTE);
    ASSERT_TRUE(three.OpenComm());
    CRemotePort twelve(L"COM12:");
    ASSERT_TRUE(twelve.OpenComm());
    // The fake records fields on its own threads, so the test waits for both opens before reading
    // the list.
    ASSERT_TRUE(fake.WaitForOpcode(82, 2));
    const auto opens = fake.Fields(82);
    ASSERT_EQ(opens.size(), 2u);
    // The open field carries the number taken from the name: "COM3:" gives byte 3, "COM12:" gives
    // byte 12.
    EXPECT_EQ(opens[0].data, Bytes_({3}));
    EXPECT_EQ(opens[1].data, Bytes_({12}));
    ASSERT_TRUE(fake.WaitForOpcode(93, 2));
    EXPECT_EQ(fake.Fields(93)[0].data, Bytes_({1}));  // capture on
    EXPECT_TRUE(fake.Fields(35).empty());               // no user, no login
    EXPECT_TRUE(three.CloseComm());
    // The second close reports false because the port is already closed.
    EXPECT_FALSE(three.CloseComm());
}

TEST(RemotePort, RefusedOpenSendsNoCapture) {
    FakeRemoteService fake;
    fake.SetPorts({{1, "COM1:", ""}});
    ASSERT_TRUE(fake.Start());
    CRemotePort port(L"COM5:");
    // COM5 is not among the fake's ports, so the open fails.
    EXPECT_FALSE(port.OpenComm());
    ASSERT_TRUE(fake.WaitForOpcode(82, 1));
    CRemotePort other(L"COM1:");
    ASSERT_TRUE(other.OpenComm());  // a later field shows the first connection sent nothing more
    ASSERT_TRUE(fake.WaitForOpcode(93, 1));
    // The refused port used the first connection, so a capture field arriving only on connection 2
    // shows it sent nothing after the refusal.
    for (const auto& f : fake.Fields(93)) EXPECT_EQ(f.connection, 2);
}

TEST(RemotePort, PacketFeedsTheByteReaderAndThePacketReader) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    CRemotePort port(L"COM2:");
    ASSERT_TRUE(port.OpenComm());
    // The test waits for capture-on first, so the bytes fed to port 2 reach an open port.
    ASSERT_TRUE(fake.WaitForOpcode(93, 1));
    const Bytes_ frame = Frame(5);
    std::vector<char> got(frame.size());
    std::atomic<int> count{-1};
    // Get blocks for up to 10 s until bytes arrive; count starts at -1 so that a missing
    // assignment shows in the check.
    HANDLE reader = Spawn([&] { count = port.Get(got.data(), static_cast<int>(got.size()), 10000); });
    fake.ReceiveOnPort(2, frame);
    ASSERT_TRUE(Joined(reader));
    ASSERT_EQ(count.load(), static_cast<int>(frame.size()));
    EXPECT_EQ(std::memcmp(got.data(), frame.data(), frame.size()), 0);
    TBXPPacket packet;
    ASSERT_TRUE(port.Read(packet, ULONG(1000)));
    EXPECT_EQ(packet.Get().GetLength(), static_cast<int>(frame.size()));
    // With a zero time-out and no new frame, Read fails at once.
    EXPECT_FALSE(port.Read(packet, ULONG(0)));  // handed over once

    // Plain bytes come as data only.
    fake.ReceiveOnPort(2, {'o', 'k'});
    char two[3] = {};
    // two has room for a terminator after the two bytes, for the string compare.
    EXPECT_EQ(port.GetStr(reinterpret_cast<unsigned char*>(two), 2), 2);
    EXPECT_STREQ(two, "ok");
}

// CTS (0x10) wakes a wait for EV_CTS; DSR (0x20) does not.
TEST(RemotePort, WaitCommEventWakesOnItsLineOnly) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    CRemotePort port(L"COM2:");
    ASSERT_TRUE(port.OpenComm());
    ASSERT_TRUE(fake.WaitForOpcode(93, 1));
    port.SetCommMask(EV_CTS);
    // These start values differ from any valid result, so a wait that never returned fails the
    // checks.
    std::atomic<ULONG> events{0xFFFF};
    std::atomic<int> result{-1};
    HANDLE waiter = Spawn([&] {
        ULONG ev = 0;
        result = port.WaitCommEvent(&ev, 20000);
        events = ev;
    });
    // DSR changes first while the waiter wants only CTS; the waiter must keep waiting until CTS
    // comes.
    fake.SetModemStatus(2, MS_DSR_ON);
    fake.SetModemStatus(2, MS_DSR_ON | MS_CTS_ON);
    ASSERT_TRUE(Joined(waiter));
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(events.load(), EV_CTS);  // the DSR change was seen in a pass of its own and ignored

    // Mask 0: at once.
    port.SetCommMask(0);
    ULONG ev = 0;
    // With an empty mask the wait returns 1 at once, even with a zero time-out.
    EXPECT_EQ(port.WaitCommEvent(&ev, 0), 1);
    // Nothing of the mask within the time: false.
    port.SetCommMask(EV_RING);
    // No ring change is produced, so after 50 ms the wait returns 0.
    EXPECT_EQ(port.WaitCommEvent(&ev, 50), 0);
}

TEST(RemotePort, NamedPortHasEveryOtherDefault) {
    // The default constructor names COM1:; a named port keeps every other default, compared byte
    // for byte below.
    CRemotePort plain;
    CRemotePort named(L"COM7:");
    EXPECT_STREQ(plain.GetCommPort(), L"COM1:");
    EXPECT_STREQ(named.GetCommPort(), L"COM7:");
    EXPECT_EQ(named.GetBaudRate(), 115200u);
    EXPECT_EQ(named.GetHandshake(), plain.GetHandshake());
    EXPECT_EQ(std::memcmp(&named.GetDcb(), &plain.GetDcb(), sizeof(DCB)), 0);
    EXPECT_EQ(named.GetDcb().DCBlength, 28u);
    EXPECT_EQ(named.GetDcb().EofChar, 1);
    COMMTIMEOUTS a{}, b{};
    plain.GetCommTimeouts(&a);
    named.GetCommTimeouts(&b);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(b.ReadTotalTimeoutConstant, 500u);
    EXPECT_EQ(b.WriteTotalTimeoutConstant, 6000u);
    EXPECT_EQ(named.GetHost(), CString(L"localhost"));
    // The copy keeps the name but is not open.
    CRemotePort copy(named);
    EXPECT_STREQ(copy.GetCommPort(), L"COM7:");
    EXPECT_FALSE(copy.IsOpen());
}

TEST(RemotePort, WritesAndAnswers) {
    FakeRemoteService fake;
    Bytes_ heard;
    fake.SetPeer(2, [&](const Bytes_& sent) {
        heard.insert(heard.end(), sent.begin(), sent.end());
        return Bytes_{};
    });
    ASSERT_TRUE(fake.Start());
    CRemotePort port(L"COM2:");
    ASSERT_TRUE(port.OpenComm());
    EXPECT_TRUE(port.PutStr("AT\r"));
    EXPECT_TRUE(port.PutAndWait("x", 1));
    TBXPData d;
    d.Write(TProtoOpcode::Ping);
    TBXPPacket packet;
    packet.Write(L"A", L"B", 3, d);
    EXPECT_TRUE(port.WriteAndWait(packet));
    EXPECT_TRUE(port.Write(packet));
    EXPECT_EQ(port.EscapeCommFunction(SETDTR), TRUE);
    ASSERT_TRUE(port.SetComOptions(0x5, 0xF));
    int options = 0;
    ASSERT_TRUE(port.GetComOptions(options));
    EXPECT_EQ(options, 5);
    fake.SetModemStatus(2, MS_CTS_ON);
    ULONG status = 0;
    EXPECT_EQ(port.GetCommModemStatus(&status), 1);
    EXPECT_EQ(status, MS_CTS_ON);
    port.WaitForTxEmpty();
    ASSERT_TRUE(fake.WaitForOpcode(88, 1));
    ASSERT_TRUE(fake.WaitForOpcode(90, 1));
    // The escape code travels as a four-byte little-endian word.
    EXPECT_EQ(fake.Fields(90)[0].data, Bytes_({SETDTR, 0, 0, 0}));
    ASSERT_TRUE(fake.WaitForOpcode(87, 2));
    const auto waits = fake.Fields(87);
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_TRUE(waits[1].data.empty());
    const TData frame = packet.Get();
    std::string expect = "AT\rx";
    expect.append(frame(), static_cast<size_t>(frame.GetLength()));
    expect.append(frame(), static_cast<size_t>(frame.GetLength()));
    // Only PutStr, PutAndWait, WriteAndWait and Write put bytes on the line, in call order:
    // "AT\r", "x", then the frame twice.
    EXPECT_EQ(std::string(heard.begin(), heard.end()), expect);
}

// A device simulator on the line behind a port of the remote program, driven through the port.
TEST(RemotePort, TalksToAModemOnTheRemoteLine) {
    sim::HayesModem modem;
    FakeRemoteService fake;
    fake.SetPorts({{3, "COM3: 19200,N,8,1", "Modem"}});
    ASSERT_TRUE(fake.AttachDevice(3, &modem));
    // Dialling "5" answers CONNECT after 50 ms of simulated time.
    modem.SetDialResult("5", sim::DialOutcome::Connect, 50 * sim::kMs);
    ASSERT_TRUE(fake.Start());
    CRemotePort port(L"COM3:");
    ASSERT_TRUE(port.OpenComm());
    ULONG status = 0;
    ASSERT_EQ(port.GetCommModemStatus(&status), 1);
    // At rest the modem raises CTS and DSR but not carrier detect.
    EXPECT_EQ(status, ULONG(MS_CTS_ON | MS_DSR_ON));

    // Reads until the text holds `until`, or 10 s pass.
    auto readUntil = [&](const std::string& until) {
        std::string got;
        // A 10 s deadline; each Get waits 100 ms, so the loop checks the text and the clock often.
        const uint64_t end = GetTickCount64() + 10000;
        while (got.find(until) == std::string::npos && GetTickCount64() < end) {
            char buf[64];
            const int n = port.Get(buf, sizeof buf, 100);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got;
    };
    ASSERT_TRUE(port.PutStrAndWait("AT\r"));
    // The modem echoes the command before its "\r\nOK\r\n".
    EXPECT_EQ(readUntil("OK\r\n"), "AT\r\r\nOK\r\n");

    // Dialling: CONNECT, and carrier detect wakes a wait for EV_RLSD.
    port.SetCommMask(EV_RLSD);
    ASSERT_TRUE(port.PutStr("ATD5\r"));
    ULONG events = 0;
    // Carrier detect rising on CONNECT wakes the wait for EV_RLSD.
    EXPECT_EQ(port.WaitCommEvent(&events, 10000), 1);
    EXPECT_NE(events & EV_RLSD, 0u);
    EXPECT_EQ(readUntil("CONNECT\r\n"), "ATD5\r\r\nCONNECT\r\n");
    EXPECT_EQ(modem.State(), sim::ModemState::Online);

    // Online, bytes pass both ways; dropping DTR hangs up.
    ASSERT_TRUE(port.PutStrAndWait("to the peer"));
    EXPECT_EQ(modem.PeerReceived(), "to the peer");
    modem.PeerSend("from the peer");
    EXPECT_EQ(readUntil("peer"), "from the peer");
    port.SetCommMask(0);
    EXPECT_EQ(port.EscapeCommFunction(CLRDTR), TRUE);
    ASSERT_TRUE(port.PutAndWait("", 0));  // the ComControl was handled before this Ack
    EXPECT_EQ(modem.DtrHangups(), 1u);
    ASSERT_EQ(port.GetCommModemStatus(&status), 1);
    EXPECT_EQ(status & MS_RLSD_ON, 0u);
    EXPECT_TRUE(fake.SentOnPort(3).empty());  // the fake's own device is not on the line
}

// ---- CSocketComm ----

TEST(SocketComm, LoginOnlyWithAUser) {
    FakeRemoteService fake;
    fake.SetPorts({{12, "COM12:", ""}});
    fake.AddUser("op", "pw");
    ASSERT_TRUE(fake.Start());
    CSocketComm comm(L"COM12:");
    // With a user the login field is sent; each string is zero-terminated, user first.
    ASSERT_TRUE(comm.OpenComm(L"op", L"pw"));
    ASSERT_TRUE(fake.WaitForOpcode(82, 1));
    ASSERT_EQ(fake.Fields(35).size(), 1u);
    EXPECT_EQ(fake.Fields(35)[0].data, Bytes_({'o', 'p', 0, 'p', 'w', 0}));
    EXPECT_EQ(fake.Fields(82)[0].data, Bytes_({12}));
    CSocketComm plain(L"COM12:");
    ASSERT_TRUE(plain.OpenComm());
    // Opening without a user adds no login field.
    EXPECT_EQ(fake.Fields(35).size(), 1u);
    EXPECT_TRUE(plain.CloseComm());
    EXPECT_FALSE(plain.CloseComm());
    EXPECT_FALSE(plain.IsOpen());
}

TEST(SocketComm, PacketWhileAByteReaderWaits) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    CSocketComm comm(L"COM4:");
    ASSERT_TRUE(comm.OpenComm());
    ASSERT_TRUE(fake.WaitForOpcode(93, 1));
    std::atomic<int> first{-1};
    HANDLE reader = Spawn([&] {
        unsigned char c = 0;
        // GetChar blocks until the first byte arrives; -2 marks a failed read.
        first = comm.GetChar(&c) ? c : -2;
    });
    const Bytes_ frame = Frame(9);
    fake.ReceiveOnPort(4, frame);
    ASSERT_TRUE(Joined(reader));
    // The frame starts with 0x10, and GetChar took only that byte.
    EXPECT_EQ(first.load(), 0x10);
    // The remaining frame bytes stay buffered.
    EXPECT_EQ(comm.NumberBytesInputBuffer(), static_cast<int>(frame.size()) - 1);
    TBXPPacket packet;
    // The same frame is also available as a packet.
    EXPECT_TRUE(comm.Read(packet, 0));
    comm.FlushInput();
    EXPECT_EQ(comm.NumberBytesInputBuffer(), 0);
    EXPECT_FALSE(comm.KeyPressed());

    comm.SetCommMask(EV_CTS);
    HANDLE waiter = Spawn([&] {
        ULONG ev = 0;
        // The thread exits with 1 only when the wait woke with exactly EV_CTS.
        return comm.WaitCommEvent(&ev, 20000) == 1 && ev == EV_CTS ? 1 : 0;
    });
    fake.SetModemStatus(4, MS_CTS_ON);
    DWORD code = 0;
    ASSERT_EQ(WaitForSingleObject(waiter, 30000), WAIT_OBJECT_0);
    GetExitCodeThread(waiter, &code);
    CloseHandle(waiter);
    EXPECT_EQ(code, 1u);
    comm.SetCommMask(0);
    ULONG ev = 0;
    EXPECT_EQ(comm.WaitCommEvent(&ev, 0), 1);
}

TEST(SocketComm, LockAgainstALockedPortTriesFor2Seconds) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    CSocketComm comm(L"COM2:");
    ASSERT_TRUE(comm.OpenComm());
    // While another holder keeps port 2 locked, every lock attempt fails.
    fake.LockByOther(2, true);
    const uint64_t start = GetTickCount64();
    // LockComm keeps retrying until 2000 ms have passed and then returns false.
    EXPECT_FALSE(comm.LockComm(2000));
    const uint64_t took = GetTickCount64() - start;
    EXPECT_GE(took, 2000u);
    EXPECT_LT(took, 20000u);
    const size_t tries = fake.Fields(84).size();
    EXPECT_GE(tries, 2u);
    EXPECT_LE(tries, 21u);  // 100 ms apart at the least
    fake.LockByOther(2, false);
    // Once the other holder lets go, the lock succeeds within the same time limit.
    EXPECT_TRUE(comm.LockComm(2000));
    EXPECT_TRUE(comm.UnLockComm(false));
}

TEST(SocketComm, WaitForTxEmptyEndsOnTheAck) {
    FakeRemoteService fake;
    ASSERT_TRUE(fake.Start());
    CSocketComm comm(L"COM2:");
    ASSERT_TRUE(comm.OpenComm());
    EXPECT_TRUE(comm.WaitForTxEmpty());
    ASSERT_TRUE(fake.WaitForOpcode(87, 1));
    EXPECT_TRUE(fake.Fields(87)[0].data.empty());
    // Without an Ack it gives up after the write constant.
    fake.SetHandler(87, [](const FakeRemoteService::Field&) { return Bytes_{}; });
    // The write total constant is 200 ms, so WaitForTxEmpty gives up after about that long.
    COMMTIMEOUTS t{50, 3, 500, 0, 200};
    comm.SetCommTimeouts(&t);
    EXPECT_FALSE(comm.WaitForTxEmpty());
}

TEST(SocketComm, PortListOnAConnectionOfItsOwn) {
    FakeRemoteService fake;
    fake.SetPorts({{1, "COM1:", "Modem"}});
    ASSERT_TRUE(fake.Start());
    // GetPortList uses its own connection and leaves this port closed.
    CSocketComm comm;
    TBXPData reply;
    ASSERT_TRUE(comm.GetPortList(reply, L"", L""));
    EXPECT_EQ(reply.GetFirstOpcode(), TProtoOpcode::ComPortList);
    EXPECT_FALSE(comm.IsOpen());
}

}  // namespace
