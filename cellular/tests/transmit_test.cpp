// The cellular device's transmissions to its server list, against loopback servers (a plain TCP
// sink, a peer station's BXP port, the cloud line's fake) on the virtual clock. The link is
// stood in for: MakeSureConnected answers as the test says (the link itself is tested against
// the modem simulator in link_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/values/crc16.h"
#include "base/values/sixbit.h"
#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "gprstest.h"
#include "platform/kernel/clock.h"
#include "servers.h"
#include "telemetry/formats.h"
#include "setup/station.h"
#include "testsupport/bxpclient.h"

using namespace gprstest;
using servertest::TcpSink;

namespace {

// Scans every line for text as a substring, so a partial report line matches; an empty list gives
// false.
bool Has(const std::vector<std::wstring>& lines, const std::wstring& text) {
    for (const std::wstring& l : lines)
        if (l.find(text) != std::wstring::npos) return true;
    return false;
}

// Each line counts at most once, however often text occurs in it; for example, two
// "retransmitting" lines give 2.
int Count(const std::vector<std::wstring>& lines, const std::wstring& text) {
    int n = 0;
    for (const std::wstring& l : lines) n += l.find(text) != std::wstring::npos;
    return n;
}

// Polls with a zero timeout, so it only reports whether the event is signaled at this moment and
// never waits for it.
bool IsSet(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// The device under test sends for real, is enabled and has an APN, and exposes the protected steps
// the tests call directly; only the link check is replaced.
class TxDevice : public TestGPRS {
public:
    TxDevice() {
        realTransmit = true;
        Enabled = true;
        ModemAPN = L"internet";
        // A one-minute interval sets the spacing of the missed-message times: a miss at 12:00 and
        // a run at 12:03 resend 12:00, 12:01 and 12:02.
        TxInterval = L"00:01:00";
    }
    using TGPRS::AfterReadSetup;
    using TestGPRS::SetAPN;
    using TGPRS::CheckForAbort;
    using TGPRS::DoTransmit;
    using TGPRS::TxRx;
    using TGPRS::TxRxWithRetransmit;

    // The servers, each as (address, port, protocol, password).
    void Servers(const std::vector<std::tuple<std::string, int, std::string, std::string>>& list) {
        // Builds four parallel comma lists whose entry i always belongs to server i; for example,
        // two servers on ports 5001 and 5002 give TxIPPorts "5001,5002". An empty list leaves all
        // four empty, which is the no-server case.
        std::wstring a, p, pr, pw;
        for (size_t i = 0; i < list.size(); ++i) {
            // The first entry takes no separator, so the lists never start with a comma.
            const wchar_t* sep = i ? L"," : L"";
            a += sep + Wide(std::get<0>(list[i]));
            p += sep + std::to_wstring(std::get<1>(list[i]));
            pr += sep + Wide(std::get<2>(list[i]));
            pw += sep + Wide(std::get<3>(list[i]));
        }
        TxIPAddresses = a.c_str();
        TxIPPorts = p.c_str();
        TxProtocols = pr.c_str();
        TxServerPasswords = pw.c_str();
    }
    // The scheduled time is also stored as the next self-timed time, which GetScheduledTxTime
    // returns; FormatSelfTimed stamps the message with it and a miss is recorded at it.
    void Task(ETasks task, const TTime& scheduled) {
        SetTask(task, scheduled);
        m_tNextSelfTimed = scheduled;
    }
    // Runs the whole transmission through testsupport::OnThread and hands back what DoTransmit
    // returned.
    bool Run() {
        return testsupport::OnThread([&] { return DoTransmit(); }, 1);
    }
    // The text copy of a BXP-format message as the SMS step makes it.
    std::string TextCopy() {
        // Follows the non-alarm text branch of SendSMSCopies: FormatText under the tag lock at the
        // current time, cut to 160 characters. It matches a sent copy only at the same virtual
        // time.
        TData message;
        LockTags();
        FormatText(message, GetTags(), TTime::GetCurrentTime());
        UnlockTags();
        return std::string(message, static_cast<size_t>(std::min(message.GetLength(), 160)));
    }

    bool linkUp = true;
    std::vector<DWORD> linkAsked;  // virtual ticks of each MakeSureConnected(1000)

protected:
    // Only the 1000 ms requests are logged. Those are the per-attempt checks of TransmitToServer;
    // the 600000 ms bring-up in DoTransmit is left out, so linkAsked holds one tick per attempt.
    bool MakeSureConnected(DWORD ms) override {
        if (ms == 1000) linkAsked.push_back(GetTickCount());
        return linkUp;
    }

private:
    // Widens byte by byte, which is enough for the ASCII addresses and names used here.
    static std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }
};

class GPRSTransmit : public GPRSTest {
protected:
    void SetUp() override {
        GPRSTest::SetUp();
        Engine.Start(false);
        d.SetRecording(true);
        // The station name is the source field of the BXP packets and the second line of the cloud
        // message, so the tests below expect "ZAVO1" there.
        Station.SetStationName(L"ZAVO1");
    }
    void TearDown() override {
        enginetest::StopRecording();
        GPRSTest::TearDown();
    }
    TxDevice d;
};

std::string Local() { return "127.0.0.1"; }

// The cloud line's check code as the servers compute it: CRC-16/XMODEM-style register (CCITT
// 0x1021, from 0, each byte entering at the low end after the shift) over the line and then
// the password, as three six-bit characters (0x40 + group, 63 as '?'), most significant first.
std::string CheckCode(const std::string& line, const std::string& key) {
    // The register is kept to 16 bits by the mask after each shift. A 32-bit variable lets the
    // shift happen before the mask.
    uint32_t crc = 0;
    for (unsigned char c : line + key) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool top = crc & 0x8000;
            // The next message bit, most significant first, enters at bit 0. The polynomial is
            // applied only if bit 15 was set before the shift.
            crc = ((crc << 1) | ((c >> (7 - bit)) & 1)) & 0xFFFF;
            if (top) crc ^= 0x1021;
        }
    }
    std::string code;
    // The groups are k = 2, 1, 0, covering bits 12–17, 6–11 and 0–5. With a 16-bit register the
    // top group is at most 15. A group of 1 becomes 'A' and a group of 63 becomes '?'.
    for (int k = 2; k >= 0; --k) {
        const unsigned g = (crc >> (6 * k)) & 0x3F;
        code += static_cast<char>(g == 63 ? '?' : 0x40 + g);
    }
    return code;
}

// ---- the server list ----

TEST_F(GPRSTransmit, ServerListsAndOutcomes) {
    // The sinks live through every case, so their received counts add up from one case to the
    // next.
    TcpSink a, b, c;
    // A second device, used only to read the named success and failure events.
    TestGPRS other(5);
    // A port nothing listens on, so a connection to it fails and the server counts as not taking
    // the message.
    const int closed = servertest::ClosedPort();
    struct Case {
        const char* what;
        std::vector<std::tuple<std::string, int, std::string, std::string>> servers;
        const wchar_t* mode;
        bool result;
        bool successEvent, failureEvent;
        // These are totals so far. Sink a gets one message in the second case and still shows 1
        // later, because nothing in the later cases reaches it.
        std::vector<size_t> received;  // messages at a, b and c so far
        std::vector<int> missed;       // indexes with a missed time afterwards
    } cases[] = {
        {"no servers", {}, L"Fallback", false, false, false, {0, 0, 0}, {}},
        {"fallback: the second takes it",
         {{Local(), closed, "None", ""}, {Local(), a.port, "None", ""}, {Local(), b.port, "None", ""}},
         L"Fallback", true, true, false, {1, 0, 0}, {}},
        {"fallback: none takes it", {{Local(), closed, "None", ""}, {Local(), closed, "None", ""}}, L"Fallback", false,
         false, true, {1, 0, 0}, {0}},
        {"all servers: one fails",
         {{Local(), b.port, "None", ""}, {Local(), closed, "None", ""}, {Local(), c.port, "None", ""}},
         L"All Servers", false, false, true, {1, 1, 1}, {1}},
        {"an unknown protocol delivers nothing", {{Local(), a.port, "none", ""}}, L"Fallback", false, false, true,
         {1, 1, 1}, {0}},
    };
    // The missed times are cleared for each case. The events need no clearing, because DoTransmit
    // resets both at its start.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        d.ClearMissedTxTimes();
        d.Servers(k.servers);
        d.TxMode = k.mode;
        d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
        testsupport::ReportLines lines;
        EXPECT_EQ(d.Run(), k.result) << lines.All();
        EXPECT_EQ(IsSet(d.GetTxSuccessEvent()), k.successEvent);
        EXPECT_EQ(IsSet(d.GetTxFailureEvent()), k.failureEvent);
        // Another device (as another library) sees the same named events.
        EXPECT_EQ(IsSet(other.GetTxSuccessEvent()), k.successEvent);
        EXPECT_EQ(IsSet(other.GetTxFailureEvent()), k.failureEvent);
        // Waits for the expected total and returns what actually arrived, so an unexpected extra
        // message would show as a mismatch.
        EXPECT_EQ(a.WaitFor(k.received[0]), k.received[0]);
        EXPECT_EQ(b.WaitFor(k.received[1]), k.received[1]);
        EXPECT_EQ(c.WaitFor(k.received[2]), k.received[2]);
        for (int i = 0; i < 3; ++i) {
            const bool missed = std::find(k.missed.begin(), k.missed.end(), i) != k.missed.end();
            // Indexes 0 to 2 are checked in every case. A missed time must be set exactly at the
            // listed indexes; for example, "fallback: none takes it" sets only index 0.
            EXPECT_EQ(d.GetMissedTxTime(i).GetTicks() != 0, missed) << i;
        }
        // The unknown-protocol case uses "none" in lower case. Protocol names are compared
        // exactly, so it fails and, in fallback mode, leaves index 0 missed.
        if (std::string(k.what).find("unknown") != std::string::npos) {
            EXPECT_TRUE(Has(lines.Texts(REPORT_ERROR), L"GPRS COM3: unknown transmission type none"));
        }
    }
    // What the sink got is the message unchanged.
    TData message;
    // Formatting again at the same scheduled time gives the same bytes as the second case sent to
    // sink a.
    d.FormatSelfTimed(message, At(12, 0, 0), 1);
    EXPECT_EQ(a.Received()[0], std::string(message, static_cast<size_t>(message.GetLength())));
}

TEST_F(GPRSTransmit, MissedMessagesAreSentAgainOldestFirst) {
    TcpSink a, b;
    d.TxMode = L"All Servers";
    d.Servers({{Local(), a.port, "None", ""}, {Local(), b.port, "None", ""}});
    // With b down, the all-servers run delivers to a only and records index 1 as missed at 12:00,
    // while index 0 stays clear.
    b.Stop();
    d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
    EXPECT_FALSE(d.Run());
    EXPECT_EQ(d.GetMissedTxTime(0).GetTicks(), 0);
    EXPECT_EQ(d.GetMissedTxTime(1), At(12, 0, 0));

    // Three intervals later the second server is back: it gets the message of 12:03 and those of
    // 12:00, 12:01 and 12:02 again, oldest first; the first gets only the new one.
    ASSERT_TRUE(b.Start());
    // Moves the virtual clock, so the current time and the scheduled time agree at 12:03.
    SetNow(At(12, 3, 0));
    d.Task(TGPRS::taskSelfTimed, At(12, 3, 0));
    testsupport::ReportLines lines;
    EXPECT_TRUE(d.Run());
    EXPECT_TRUE(IsSet(d.GetTxSuccessEvent()));
    EXPECT_EQ(a.Received().size(), 2u);
    // The three resends of 12:00, 12:01 and 12:02 plus the new 12:03 message. Sink a, which missed
    // nothing, got only one more.
    EXPECT_EQ(b.Received().size(), 3u + 1u);
    std::vector<std::wstring> resent;
    // Only the debug lines about resending are kept, in the order they were logged, so the
    // comparison checks oldest-first order.
    for (const std::wstring& l : lines.Texts(REPORT_DEBUG))
        if (l.find(L"retransmitting") != std::wstring::npos) resent.push_back(l);
    const std::wstring port = std::to_wstring(b.port);
    EXPECT_EQ(resent, (std::vector<std::wstring>{
                          L"GPRS COM3: retransmitting 03/02/2026 12:00:00 to 127.0.0.1:" + port,
                          L"GPRS COM3: retransmitting 03/02/2026 12:01:00 to 127.0.0.1:" + port,
                          L"GPRS COM3: retransmitting 03/02/2026 12:02:00 to 127.0.0.1:" + port}));
    // A complete catch-up clears the missed time for that server.
    EXPECT_EQ(d.GetMissedTxTime(1).GetTicks(), 0);

    // Less than five seconds before the next self-timed time the resending stops after one.
    b.Stop();
    // A failure at 12:04 records index 1 as missed at 12:04, because no miss was pending.
    SetNow(At(12, 4, 0));
    d.Task(TGPRS::taskSelfTimed, At(12, 4, 0));
    EXPECT_FALSE(d.Run());
    ASSERT_TRUE(b.Start());
    // 12:07:56 is four seconds before the next self-timed time, 12:08:00, which is the scheduled
    // 12:07 plus the one-minute interval.
    SetNow(At(12, 7, 56));
    d.Task(TGPRS::taskSelfTimed, At(12, 7, 0));
    testsupport::ReportLines late;
    EXPECT_TRUE(d.Run());
    EXPECT_EQ(Count(late.Texts(REPORT_DEBUG), L"retransmitting"), 1);
    EXPECT_TRUE(Has(late.Texts(REPORT_DEBUG), L"GPRS COM3: aborting ST re-tx, tx interval exhausted"));
    // Only 12:04 is resent before the abort, so the oldest unsent time moves on to 12:05.
    EXPECT_EQ(d.GetMissedTxTime(1), At(12, 5, 0));
}

TEST_F(GPRSTransmit, WithoutALinkAnAlarmIsTriedTwiceTenSecondsApart) {
    // Port 1 is never contacted, because the link check fails before any connection.
    d.Servers({{Local(), 1, "None", ""}});
    d.linkUp = false;
    for (TGPRS::ETasks task : {TGPRS::taskSelfTimed, TGPRS::taskAlarm}) {
        SCOPED_TRACE(TGPRS::TaskToStr(task).ToAnsi());
        d.linkAsked.clear();
        // The alarm task needs a signaled alarm to format. Self-timed runs leave it alone.
        if (task == TGPRS::taskAlarm) d.SignalAlarm(true);
        d.Task(task, At(12, 0, 0));
        testsupport::ReportLines lines;
        EXPECT_FALSE(d.Run());
        const auto errors = lines.Texts(REPORT_ERROR);
        // Matches the format TransmitToServer reports with: device name, task name, server, port,
        // then the attempt as #n/2.
        const std::wstring head = L"GPRS COM3: " + std::wstring(TGPRS::TaskToStr(task).c_str()) + L" Tx to 127.0.0.1:1 ";
        EXPECT_TRUE(Has(errors, head + L"#1/2 not attempted due to lack of connection"));
        if (task == TGPRS::taskSelfTimed) {
            // A self-timed message makes one attempt per server, so #2/2 never appears.
            EXPECT_EQ(d.linkAsked.size(), 1u);
            EXPECT_FALSE(Has(errors, head + L"#2/2"));
        } else {
            ASSERT_EQ(d.linkAsked.size(), 2u);
            // Between the two alarm attempts DoTransmit waits 10000 ms, so the logged virtual
            // ticks are at least that far apart.
            EXPECT_GE(d.linkAsked[1] - d.linkAsked[0], 10000u);
            EXPECT_TRUE(Has(errors, head + L"#2/2 not attempted due to lack of connection"));
        }
        EXPECT_TRUE(IsSet(d.GetTxFailureEvent()));
    }
}

TEST_F(GPRSTransmit, WithoutAnAPNEveryServerSendFails) {
    TcpSink a;
    d.ModemAPN = L"";
    d.Servers({{Local(), a.port, "None", ""}});
    // SetAPN runs with the empty APN before sending. The transmission then takes the APN-missing
    // branch, as the error line shows.
    testsupport::OnThread([&] { return d.SetAPN(); });
    d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
    testsupport::ReportLines lines;
    EXPECT_FALSE(d.Run());
    EXPECT_TRUE(Has(lines.Texts(REPORT_ERROR), L"GPRS COM3: APN must be defined to send to Primary IP"));
    EXPECT_TRUE(IsSet(d.GetTxFailureEvent()));
    // No connection is opened at all, not even a failed one.
    EXPECT_EQ(a.Connections(), 0);
}

// ---- the protocols ----

TBXPData Fields(int count, int size) {
    // Writes count fields: a Value opcode followed by size copies of one letter, 'a' for the first
    // field, 'b' for the second, and so on.
    TBXPData m;
    for (int i = 0; i < count; ++i) {
        m.Write(TProtoOpcode::Value);
        std::vector<char> data(static_cast<size_t>(size), static_cast<char>('a' + i));
        m.Write(data.data(), size);
    }
    return m;
}

// Against the peer-station mode of the test suite's BXP client.
TEST_F(GPRSTransmit, BXPMessageOfSeveralPacketsOverOnePooledConnection) {
    testsupport::PeerProcess peer;
    ASSERT_NE(peer.Port(), 0);
    d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
    // Five fields of 400 bytes: two fit a packet with its margin, so three packets go.
    const TData message = Fields(5, 400).Get();
    EXPECT_TRUE(testsupport::OnThread(
        [&] { return d.TxRx(L"127.0.0.1", peer.Port(), message, L"BXP", L"", L"", false, false); }, 1));
    const auto packets = peer.Packets(3);
    ASSERT_EQ(packets.size(), 3u);
    std::string all;
    for (const auto& p : packets) {
        // All three packets came over the same connection, numbered 1 by the peer.
        EXPECT_EQ(p.connection, 1);
        EXPECT_EQ(p.dest, "*");
        EXPECT_EQ(p.src, "ZAVO1");
        all += p.fields;
    }
    EXPECT_EQ(packets[0].fields.size(), 806u);
    EXPECT_EQ(packets[2].fields.size(), 403u);
    EXPECT_NE(packets[0].seq, packets[1].seq);
    // Packets split only at field boundaries, so their field bytes joined in order give back the
    // whole message.
    EXPECT_EQ(all, std::string(message, static_cast<size_t>(message.GetLength())));

    // A Nak to the second packet ends the message there.
    testsupport::PeerProcess nak({"1=nak"});
    testsupport::ReportLines lines;
    EXPECT_FALSE(testsupport::OnThread(
        [&] { return d.TxRx(L"127.0.0.1", nak.Port(), message, L"BXP", L"", L"", false, false); }, 1));
    EXPECT_EQ(nak.Packets(2).size(), 2u);
    EXPECT_TRUE(Has(lines.Texts(REPORT_STATUS),
                    L"GPRS COM3: failed SelfTimed tx to 127.0.0.1:" + std::to_wstring(nak.Port()) +
                        L" due to message was nak'd by server"));
}

TEST_F(GPRSTransmit, BXPServerThatNeverAnswersFreesTheDeviceWithinItsTimeOut) {
    // The peer gives the first packet no answer at all.
    testsupport::PeerProcess peer({"0=silent"});
    d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
    testsupport::ReportLines lines;
    const DWORD t0 = GetTickCount();
    EXPECT_FALSE(testsupport::OnThread(
        [&] { return d.TxRx(L"127.0.0.1", peer.Port(), Fields(1, 10).Get(), L"BXP", L"", L"", false, false); }, 20));
    // The call returns within 31,200 ticks of virtual time instead of hanging on the silent peer.
    EXPECT_LE(GetTickCount() - t0, 30000u + 1000u + 200u);
    EXPECT_TRUE(Has(lines.Texts(REPORT_STATUS), L"due to timedout waiting for a response"));
    EXPECT_EQ(peer.Packets(1).size(), 1u);
}

TEST_F(GPRSTransmit, CloudLineAndItsTypeDigits) {
    FakeSessionServer server;
    // The alarm is signaled once so the alarm cases have data. Each case only checks the type
    // digit.
    d.SignalAlarm(true);
    struct Case {
        TGPRS::ETasks task;
        bool manual, retransmission;
        const char* digit;
    } cases[] = {
        {TGPRS::taskSelfTimed, false, false, "0"}, {TGPRS::taskSelfTimed, false, true, "1"},
        {TGPRS::taskAlarm, false, false, "2"},     {TGPRS::taskSelfTimed, true, false, "8"},
        {TGPRS::taskAlarm, true, false, "8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digit);
        d.Task(c.task, At(12, 0, 0));
        // The peer accepts one connection and answers "\r", which counts as an acknowledgement.
        std::thread peer([&] {
            if (server.Accept()) server.Send("\r");
        });
        EXPECT_TRUE(testsupport::OnThread(
            [&] {
                return d.TxRx(L"127.0.0.1", server.port, TData("12.5 7"), L"Ombrivex Cloud", L"s3cret", L"", c.manual,
                              c.retransmission);
            },
            1));
        peer.join();
        // The expected line is "1", the station name, the type digit and the message, each ended
        // by "\r", then ETX, followed by the check code over all of that plus the password. The
        // digit is 0 for self-timed, 1 for a retransmission, 2 for an alarm, and 8 for manual with
        // either task.
        const std::string body = std::string("1\rZAVO1\r") + c.digit + "\r12.5 7\x03";
        EXPECT_EQ(server.line, body + CheckCode(body, "s3cret"));
    }
    // A server that does not acknowledge.
    std::thread peer([&] {
        // Any answer other than the acknowledgement, here "NO", makes TxRx fail.
        if (server.Accept()) server.Send("NO");
    });
    testsupport::ReportLines lines;
    d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
    EXPECT_FALSE(testsupport::OnThread(
        [&] { return d.TxRx(L"127.0.0.1", server.port, TData("x"), L"Ombrivex Cloud", L"s3cret", L"", false, false); },
        1));
    peer.join();
    EXPECT_TRUE(Has(lines.Texts(REPORT_STATUS), L"tx failed, server failed to acknowledge"));
    // No report line of any level may contain the password.
    for (const std::wstring& l : lines.Texts()) EXPECT_EQ(l.find(L"s3cret"), std::wstring::npos) << l;
}

// A cloud server's "!login=" joins it to the station's command line; the shell's text, its login
// prompt included, reaches the server unchanged.
TEST_F(GPRSTransmit, CloudLoginBridgesTheServerToTheCommandLine) {
    FakeRemoteService shell;
    ASSERT_TRUE(shell.StartShell());
    FakeSessionServer server;
    d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
    std::string prompt;
    std::thread peer([&] {
        if (!server.Accept()) return;
        // The login request comes before the message. The server then reads the message up to its
        // ETX and acknowledges it, after which the bridge carries the shell's output to the
        // server.
        server.Send("!login=guest\r");
        server.ReadUntil("\x03");
        server.Send("\r");
        prompt = server.ReadUntil("Login user: ");
        // Stopping the device ends the bridged session so that TxRx can return.
        d.TComsDevice::SignalStop();
    });
    EXPECT_TRUE(testsupport::OnThread(
        [&] { return d.TxRx(L"127.0.0.1", server.port, TData("m"), L"Ombrivex Cloud", L"pw", L"", false, false); }, 1));
    peer.join();
    EXPECT_EQ(prompt, "Login user: ");
    EXPECT_TRUE(shell.WaitForShellLine("!login=guest"));
}

TEST_F(GPRSTransmit, EmptyMessageAndUnknownProtocol) {
    d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
    testsupport::ReportLines lines;
    // An empty message is refused before the modem is powered. This call runs directly, not
    // through OnThread.
    EXPECT_FALSE(d.TxRx(L"127.0.0.1", 1, TData(), L"None", L"", L"", false, false));
    EXPECT_TRUE(Has(lines.Texts(REPORT_DEBUG), L"GPRS COM3: SelfTimed tx: No data to send"));
    EXPECT_EQ(d.CountOf("SwitchPower"), 0);
    // Names are compared exactly.
    EXPECT_FALSE(testsupport::OnThread(
        [&] { return d.TxRx(L"127.0.0.1", 1, TData("x"), L"bxp", L"", L"", false, false); }, 1));
    EXPECT_TRUE(Has(lines.Texts(REPORT_ERROR), L"GPRS COM3: unknown transmission type bxp"));
    // The unknown type is found after power-up, so the modem is switched on and off again, which
    // makes two SwitchPower calls.
    EXPECT_EQ(d.CountOf("SwitchPower"), 2);
}

// ---- SMS copies ----

TEST_F(GPRSTransmit, SMSCopiesByModeFormatAndTask) {
    TcpSink a;
    const int closed = servertest::ClosedPort();
    TData selfTimed;
    d.FormatSelfTimed(selfTimed, At(12, 0, 0), 1);
    // Each SMS carries the self-timed message at 12:00 cut to 160 characters, the same cut as
    // kSMSLength.
    const std::string copy(selfTimed, static_cast<size_t>(std::min(selfTimed.GetLength(), 160)));
    ASSERT_FALSE(copy.empty());
    // Every number in SMSTxList gets one SendSMS with the same text and a 60000 ms timeout.
    const std::vector<std::string> both = {"SendSMS(+15550100," + copy + ",60000)",
                                           "SendSMS(+15550101," + copy + ",60000)"};
    struct Case {
        const char* what;
        std::vector<std::tuple<std::string, int, std::string, std::string>> servers;
        const wchar_t* mode;
        bool smsSent;  // what SendSMS answers
        bool result, successEvent, failureEvent;
        bool copied;
    } cases[] = {
        {"scheduled without servers: true when every SMS went out", {}, L"Scheduled", true, true, false, false, true},
        {"scheduled without servers: a failed SMS gives false", {}, L"Scheduled", false, false, false, false, true},
        {"fallback after a server took it: no SMS", {{Local(), a.port, "None", ""}}, L"Fallback", true, true, true,
         false, false},
        {"fallback after a failed server step", {{Local(), closed, "None", ""}}, L"Fallback", true, false, false, true,
         true},
        {"a failed SMS leaves a success as it was", {{Local(), a.port, "None", ""}}, L"scheduled", false, true, true,
         false, true},
        {"a failed SMS leaves a failure as it was", {{Local(), closed, "None", ""}}, L"FALLBACK", false, false, false,
         true, true},
        {"none", {}, L"None", true, false, false, false, false},
    };
    d.SMSTxList = L"+15550100,+15550101";
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        d.Servers(k.servers);
        d.SMSTxMode = k.mode;
        d.smsResult = k.smsSent;
        d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
        // Cleared after Task, so only the calls made by this run are counted.
        d.ClearCalls();
        testsupport::ReportLines lines;
        EXPECT_EQ(d.Run(), k.result) << lines.All();
        EXPECT_EQ(IsSet(d.GetTxSuccessEvent()), k.successEvent);
        EXPECT_EQ(IsSet(d.GetTxFailureEvent()), k.failureEvent);
        std::vector<std::string> sms;
        for (const std::string& op : d.Ops())
            if (op.rfind("SendSMS", 0) == 0) sms.push_back(op);
        EXPECT_EQ(sms, k.copied ? both : std::vector<std::string>{});
        // A failed SMS is reported and the next number still tried.
        EXPECT_EQ(Count(lines.Texts(REPORT_ERROR), L"GPRS COM3: failed SMS SelfTimed to +1555010"),
                  k.copied && !k.smsSent ? 2 : 0);
    }

    // A BXP-format message goes as its text copy.
    d.Servers({});
    d.SMSTxMode = L"Scheduled";
    d.smsResult = true;
    // A BXP format makes the copy its text form, which differs from the self-timed message
    // compared against below.
    d.TxFormat = L"BXP";
    d.SMSTxList = L"+15550100";
    d.Task(TGPRS::taskSelfTimed, At(12, 0, 0));
    d.ClearCalls();
    EXPECT_TRUE(d.Run());
    std::vector<std::string> sms;
    for (const std::string& op : d.Ops())
        if (op.rfind("SendSMS", 0) == 0) sms.push_back(op);
    EXPECT_EQ(sms, std::vector<std::string>{"SendSMS(+15550100," + d.TextCopy() + ",60000)"});
    EXPECT_NE(d.TextCopy(), copy);
}

TEST_F(GPRSTransmit, AlarmIsCopiedOnlyWithSMSAlarmsEnable) {
    // With no servers the result depends only on the SMS. A disabled copy leaves the result false.
    d.Servers({});
    d.SMSTxMode = L"Scheduled";
    d.SMSTxList = L"+15550100";
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        d.SMSAlarmsEnable = enabled;
        // Signaled again in each round, because a finished alarm run resets the alarm event.
        d.SignalAlarm(true);
        d.Task(TGPRS::taskAlarm, At(12, 0, 0));
        d.ClearCalls();
        EXPECT_EQ(d.Run(), enabled);
        EXPECT_EQ(d.CountOf("SendSMS"), enabled ? 1 : 0);
    }
}

// ---- older setups ----

class OldSetupDevice : public TxDevice {
public:
    // Registers the old keys the conversion reads. The password goes under either of its two old
    // names, and the cases cover both.
    OldSetupDevice(const wchar_t* primary, const wchar_t* secondary, bool serverPassword) {
        PrimaryIP = primary;
        SecondaryIP = secondary;
        MessagePort = L"5001";
        Password = L"pw";
        AddProperty(L"PrimaryIP", PrimaryIP, TProperty::metaDefault, nullptr);
        AddProperty(L"SecondaryIP", SecondaryIP, TProperty::metaDefault, nullptr);
        AddProperty(L"MessagePort", MessagePort, TProperty::metaDefault, nullptr);
        AddProperty(serverPassword ? L"ServerPassword" : L"StationPassword", Password, TProperty::metaDefault, nullptr);
    }
    TProperty PrimaryIP, SecondaryIP, MessagePort, Password;
};

CString Prop(const TProperty& p) { return CString(p.AsCString()); }

TEST_F(GPRSTransmit, OldSetupsBecomeServerLists) {
    struct Case {
        const wchar_t *primary, *secondary;
        bool serverPassword;
        const wchar_t* format;
        const wchar_t *addresses, *protocols;
    } cases[] = {
        {L"", L"10.1.1.2", true, L"Pseudobinary-C", L"10.1.1.2", L"None"},
        {L"cloud.ombrivex.com", L"10.1.1.2", false, L"Pseudobinary-C", L"cloud.ombrivex.com,10.1.1.2",
         L"Ombrivex Cloud,None"},
        {L"10.1.1.1", L"", true, L"BXP", L"10.1.1.1", L"BXP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.addresses)));
        OldSetupDevice o(c.primary, c.secondary, c.serverPassword);
        o.TxFormat = c.format;
        o.AfterReadSetup();
        EXPECT_EQ(Prop(o.TxIPAddresses), c.addresses);
        EXPECT_EQ(Prop(o.TxProtocols), c.protocols);
        // The old single port and password end up as entry 0 of their lists.
        EXPECT_EQ(CString(o.TxIPPorts.GetArray(0).AsCString()), L"5001");
        EXPECT_EQ(CString(o.TxServerPasswords.GetArray(0).AsCString()), L"pw");
        // The old addresses also become the command-line relay setup.
        EXPECT_EQ(Prop(o.ConnectPrimaryIP), c.primary);
        EXPECT_EQ(Prop(o.ConnectSecondaryIP), c.secondary);
        EXPECT_EQ(o.ConnectPort.AsInteger(), 5001);
        EXPECT_EQ(Prop(o.ConnectPassword), L"pw");
    }
    // A setup without the old keys is left as it is.
    TxDevice none;
    // Without the old keys there is nothing to convert, so both the server list and the relay stay
    // empty.
    none.AfterReadSetup();
    EXPECT_EQ(Prop(none.TxIPAddresses), L"");
    EXPECT_EQ(Prop(none.ConnectPrimaryIP), L"");
}

TEST_F(GPRSTransmit, BXPFormatMakesEveryProtocolBXP) {
    d.TxProtocols = L"None,Ombrivex Cloud,BXP";
    d.TxFormat = L"Pseudobinary-C";
    d.AfterReadSetup();
    EXPECT_EQ(Prop(d.TxProtocols), L"None,Ombrivex Cloud,BXP");
    d.TxFormat = L"BXP";
    d.AfterReadSetup();
    // Every entry is rewritten, whatever protocol it had.
    EXPECT_EQ(Prop(d.TxProtocols), L"BXP,BXP,BXP");
}

TEST_F(GPRSTransmit, RadioBandRows) {
    struct Row {
        int band, modemType;
        bool useModemSettings, autoBand;
        int band2g;
    } rows[] = {{0, 1, false, true, 0}, {1, 1, false, false, 0}, {2, 1, false, false, 1}, {3, 1, false, false, 2},
                {4, 1, false, false, 3}, {5, 1, true, true, 0},   {6, 2, true, true, 0},   {7, 0, true, true, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.band);
        TxDevice x;
        x.Operator = L"Op";
        x.ATTSupport = true;
        x.Network = 2;
        x.Band3g = 4;
        x.RadioBand = r.band;
        x.AfterReadSetup();
        EXPECT_EQ(x.ModemType.AsInteger(), r.modemType);
        EXPECT_EQ(x.UseModemSettings.AsInteger() != 0, r.useModemSettings);
        EXPECT_EQ(x.AutoBand.AsInteger() != 0, r.autoBand);
        EXPECT_EQ(x.Band2g.AsInteger(), r.band2g);
        // After any conversion the old band fields are cleared and RadioBand is set to -1.
        EXPECT_EQ(Prop(x.Operator), L"");
        EXPECT_EQ(x.ATTSupport.AsInteger(), 0);
        EXPECT_EQ(x.Network.AsInteger(), 0);
        EXPECT_EQ(x.Band3g.AsInteger(), 0);
        EXPECT_EQ(x.RadioBand.AsInteger(), -1);
    }
    // Bands outside 0 to 7 leave every field as it was, including the modem type and the operator.
    for (int band : {8, -1}) {
        TxDevice x;
        x.ModemType = 2;
        x.Operator = L"Op";
        x.RadioBand = band;
        x.AfterReadSetup();
        EXPECT_EQ(x.ModemType.AsInteger(), 2);
        EXPECT_EQ(Prop(x.Operator), L"Op");
        EXPECT_EQ(x.RadioBand.AsInteger(), band);
    }
}

TEST_F(GPRSTransmit, DisabledDeviceAbortsAtOnce) {
    d.Enabled = false;
    const DWORD t0 = GetTickCount();
    EXPECT_TRUE(testsupport::OnThread([&] { return d.CheckForAbort(10000); }));
    // A disabled device returns from the 10000 ms check within 100 ticks.
    EXPECT_LT(GetTickCount() - t0, 100u);  // within the first steps of the clock, not the 10 s
    d.Enabled = true;
    // An enabled device waits out the 100 ms and reports no abort.
    EXPECT_FALSE(testsupport::OnThread([&] { return d.CheckForAbort(100); }));
}

}  // namespace
