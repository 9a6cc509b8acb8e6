// The base library's remote port and remote-session clients, as the main program's libraries use
// them, against the real Remote program of the demonstration station: its sessions on COM1 and
// BXP2, and a BXP session on COM3, a simulated line with a scripted peer station at its far end.
// Real time throughout: every wait polls with a generous deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <mutex>
#include <string>

#include "base/net/remoteclients.h"
#include "base/ports/remoteport.h"
#include "base/values/bxppacket.h"
#include "platform/files/boardpath.h"
#include "platform/files/debug.h"
#include "platform/files/root.h"
#include "platform/net/net.h"
#include "platform/serial/serial.h"
#include "platform/serial/simline.h"
#include "platform/sim/remoteline.h"
#include "testsupport/bxpclient.h"
#include "testsupport/ports.h"
#include "testsupport/station.h"

namespace {

using Clock = testsupport::StationClock;
using testsupport::PollUntil;

// A peer station on the line: it answers every GetVersionInfo packet with VersionInfo, and sends
// what the test asks it to.
class TPeerStation : public sim::Device {
public:
    void OnAttach(sim::FarEnd& f, sim::Nanos) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_far = &f;
        f.SetLines(sim::kCts | sim::kDsr | sim::kDcd, 0);
    }
    void OnDetach(sim::Nanos) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_far = nullptr;
    }
    void OnByte(sim::FarEnd& f, BYTE b, const sim::LineSettings&, sim::Nanos) override {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        m_received += static_cast<char>(b);
        // A frame starts with DLE SOH and ends with DLE ETX and the two bytes of its CRC; a doubled
        // DLE is data. Bytes outside frames are dropped.
        if (m_frame.size() == 1 && b != 0x01) m_frame.clear();
        if (!m_frame.empty() || b == 0x10) m_frame += static_cast<char>(b);
        const size_t n = m_frame.size();
        if (n < 6 || m_frame[n - 4] != '\x10' || m_frame[n - 3] != '\x03') return;
        size_t dles = 0;
        for (size_t i = n - 4; i > 0 && m_frame[i] == '\x10'; --i) ++dles;
        if (dles % 2 == 0) return;  // an escaped DLE before ETX
        TBXPPacket packet;
        packet.Set(TData(m_frame.data(), static_cast<int>(n)));
        m_frame.clear();
        CString dest, src;
        unsigned int seq = 0;
        TBXPData data;
        if (!packet.Read(dest, src, seq, data) || data.GetFirstOpcode() != TProtoOpcode::GetVersionInfo) return;

        TBXPData answer;
        answer.Write(TProtoOpcode::VersionInfo);
        answer.Write("9.9");
        answer.Write("Peer");
        TBXPPacket reply;
        reply.Write(src, dest, seq, answer);
        const TData bytes = reply.Get();
        f.Send(bytes(), static_cast<size_t>(bytes.GetLength()));
    }
    void Type(const std::string& bytes) {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (m_far) m_far->Send(bytes);
    }
    void SetLines(unsigned set, unsigned clear) {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        if (m_far) m_far->SetLines(set, clear);
    }
    std::string Received() {
        std::lock_guard<std::recursive_mutex> g(m_mu);
        return m_received;
    }

private:
    std::recursive_mutex m_mu;
    sim::FarEnd* m_far = nullptr;
    std::string m_received;
    std::string m_frame;
};

class RemoteClientsOnRemote : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(testsupport::MakeDemoStation(StationRoot(), error)) << error;
        ASSERT_GT(testsupport::ChoosePortOffset(REMOTE_PORT), 0);
        ::setenv("ZAVO_ROOT", StationRoot().c_str(), 1);
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:COM3"));
        ASSERT_TRUE(line.Start());
        ::setenv("ZAVO_PROGRAM", "\\Windows\\Remote.exe", 1);
        remote = std::make_unique<testsupport::StationProgram>(
            testsupport::BuiltProgram("Remote"), std::vector<std::string>{"COM1: BXP2:115200 BXP3:115200 /BYPASS"}, 30);
        // Remote serves once its service port answers the port list with COM3 in it.
        ASSERT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(60), [&] {
            CString list[9];
            return GetRemotePortList(list) && !list[2].IsEmpty();
        }));
        // The peer is on the line once Remote's session has the port open.
        ASSERT_TRUE(line.WaitAttachments(1, 60000));
    }
    void TearDown() override {
        remote.reset();
        line.Stop();
    }
    TPeerStation peer;
    sim::RemoteLine line{"COM3", &peer};
    testsupport::StationLeftovers leftovers;
    std::unique_ptr<testsupport::StationProgram> remote;
};

TEST_F(RemoteClientsOnRemote, TheRemotePortReadsWritesAndWaitsForEvents) {
    CRemotePort port(L"COM3:");
    ASSERT_TRUE(port.OpenComm());
    // Bytes both ways.
    EXPECT_TRUE(port.PutStrAndWait("AT\r"));
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(10),
                          [&] { return peer.Received().find("AT\r") != std::string::npos; }));
    peer.Type("ok");
    std::string got;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (got.find("ok") == std::string::npos && Clock::now() < end) {
        char buf[16];
        const int n = port.Get(buf, sizeof buf, 100);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ("ok", got);
    // A packet written, and the peer's answer read as a packet.
    TBXPData request;
    request.Write(TProtoOpcode::GetVersionInfo);
    TBXPPacket packet;
    packet.Write(L"PEER", L"STN", 0x43, request);
    EXPECT_TRUE(port.WriteAndWait(packet));
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(10),
                          [&] { return peer.Received().find("PEER/STN") != std::string::npos; }))
        << peer.Received();
    TBXPPacket answer;
    ASSERT_TRUE(port.Read(answer, ULONG(10000)));
    CString dest, src;
    unsigned int seq = 0;
    TBXPData data;
    ASSERT_TRUE(answer.Read(dest, src, seq, data));
    EXPECT_EQ(0x43u, seq);
    EXPECT_EQ(TProtoOpcode::VersionInfo, data.GetFirstOpcode());
    // A change of CTS wakes a wait for it; the modem status follows.
    port.SetCommMask(EV_CTS);
    std::atomic<int> woke{-1};
    std::thread waiter([&] {
        ULONG events = 0;
        woke = port.WaitCommEvent(&events, 20000) == 1 && (events & EV_CTS) ? 1 : 0;
    });
    // Until the wait has seen a change: CTS off and on again.
    for (int i = 0; i < 20 && woke.load() < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        peer.SetLines(0, sim::kCts);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        if (woke.load() < 0) peer.SetLines(sim::kCts, 0);
    }
    waiter.join();
    EXPECT_EQ(1, woke.load());
    // The loop may have turned CTS on again just as the wait woke: off it goes, and the modem
    // status follows the line.
    peer.SetLines(0, sim::kCts);
    ULONG status = 0;
    EXPECT_TRUE(PollUntil(Clock::now() + std::chrono::seconds(10), [&] {
        return port.GetCommModemStatus(&status) == 1 && (status & MS_CTS_ON) == 0;
    })) << status;
    EXPECT_NE(0u, status & MS_DSR_ON);
    peer.SetLines(sim::kCts, 0);
    // The options of the session.
    int options = 0;
    ASSERT_TRUE(port.GetComOptions(options));
    EXPECT_NE(0, options & (1 << 14));  // a packet port
    EXPECT_TRUE(port.CloseComm());
}

TEST_F(RemoteClientsOnRemote, RequestsPortListMailAndRestart) {
    // A request through COM3's link, answered by the peer.
    TBXPData request, reply;
    request.Write(TProtoOpcode::GetVersionInfo);
    CString d, s;
    DWORD seq = 0;
    const TRemotePattern patterns[2] = {{0, 1, 0}, {0, 114, 0}};
    EXPECT_EQ(1, RemoteRequest(3, L"PEER", L"STN", 0x123, request, 2, patterns, d, s, seq, reply, -1, -1, 10000));
    EXPECT_EQ(CString(L"STN"), d);
    EXPECT_EQ(CString(L"PEER"), s);
    EXPECT_EQ(0x123u, seq);
    EXPECT_EQ(TProtoOpcode::VersionInfo, reply.GetFirstOpcode());
    // The demonstration's sessions.
    CString ports[9];
    ASSERT_TRUE(GetRemotePortList(ports));
    EXPECT_FALSE(ports[0].IsEmpty());
    EXPECT_NE(-1, ports[1].Find(L"BXP2"));
    EXPECT_NE(-1, ports[2].Find(L"BXP3"));
    EXPECT_TRUE(ports[3].IsEmpty());
    // The mailbox: empty, then the mail of a PC.
    TStringArray mail;
    ASSERT_TRUE(GetRemoteMailBox(mail));
    ASSERT_EQ(1u, mail.size());
    EXPECT_EQ(CString(L"No mail"), mail[0]);
    // A restart waits for Remote's Ack: COM3 goes, COM4 comes.
    ASSERT_TRUE(SetCommPortMapping(L"COM4:", "sim:COM4"));
    EXPECT_TRUE(RemoteRestart(L"COM1: BXP2:115200 BXP4:9600"));
    ASSERT_TRUE(GetRemotePortList(ports));
    EXPECT_TRUE(ports[2].IsEmpty());
    EXPECT_NE(-1, ports[3].Find(L"BXP4"));
}

// The PC's view of the station's processes through the file services: Remote is among them, with
// its threads.
TEST_F(RemoteClientsOnRemote, TheProcessFoldersShowRemote) {
    testsupport::ClientProcess pc(REMOTE_PORT + StationPortOffset());
    char pid[16];
    std::snprintf(pid, sizeof pid, "%08X", static_cast<unsigned>(remote->Pid()));
    EXPECT_EQ("", pc.Run(std::string("import re\n"
                                     "e, n = c.dir('\\\\Process List')\n"
                                     "names = [x[0] for x in e]\n"
                                     "mine = [x for x in names if x.endswith(':") + pid + "]')]\n"
                                     "assert len(mine) == 1 and mine[0].startswith('[Remote.exe('), names\n"
                                     "threads = int(re.match(r'\\[Remote.exe\\((\\d+)\\)', mine[0]).group(1))\n"
                                     "assert threads > 1, mine\n"
                                     "t, n = c.dir('\\\\Process List\\\\' + mine[0] + '\\\\Threads')\n"
                                     "assert len(t) >= 3 and t[2][0].startswith(':T01:'), t\n"
                                     "h, n = c.dir('\\\\Process List\\\\' + mine[0] + '\\\\Heap')\n"
                                     "assert [x[0] for x in h] == ['[.]', '[..]'], h\n"));
}

}  // namespace
