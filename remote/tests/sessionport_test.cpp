// A session's port control against the device simulators on simulated lines, on the virtual
// clock: keying by kind, the SetClock fill-in, the terminal banner, COM1's power, the modem's
// answer set-up and the answered ring; and the serial settings parser.
#include <gtest/gtest.h>

#include "platform/board/board.h"
#include "platform/board/boardtest.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "platform/sim/hayesmodem.h"
#include "platform/sim/radio.h"
#include "remote/service/mainlink.h"
#include "remote/tests/linktest.h"
#include "remote/tests/remotetest.h"
#include "remote/tests/sessiontest.h"
#include "testsupport/ports.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

namespace {

using namespace sessiontest;
using testsupport::RunUntil;

// One millisecond expressed in sim::Nanos, for the timing checks below.
constexpr sim::Nanos kMs = sim::kMs;

class SessionPort : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test runs on the virtual clock, so waits such as the radio's key-up delay pass
        // without real time.
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_GT(testsupport::ChoosePortOffset(BXP_PORT), 0);
        // There is no delay after a failed login, so no test waits on one.
        TRemoteSession::FailedLoginDelayMs = 0;
    }
    void TearDown() override {
        if (session) {
            // The session is stopped first and released on a thread through testsupport::OnThread;
            // the devices are detached after that.
            session->SetStop(true);
            testsupport::OnThread([this] {
                session.reset();
                return 0;
            });
        }
        for (sim::Device* d : attached) sim::Detach(d);
    }
    // A session of the kind on COMn, its device attached at the line's far end, its link started
    // and its port open.
    void Open(const wchar_t* kind, unsigned baud, sim::Device* device, int n = 2, TPortSpec spec = TPortSpec()) {
        const std::wstring port = L"COM" + std::to_wstring(n) + L":";
        // COMn is mapped to the simulated line sim:lineN before the device is attached to it.
        ASSERT_TRUE(SetCommPortMapping(port.c_str(), "sim:line" + std::to_string(n)));
        ASSERT_TRUE(sim::AttachToPort(port.c_str(), device));
        // Attached devices are remembered so that TearDown can detach them.
        attached.push_back(device);
        TPortSpec k = Kind(kind);
        // The kind's own spec is kept except for the handshake and DTR settings, which come from
        // spec.
        k.HandshakeOn = spec.HandshakeOn;
        k.HandshakeOff = spec.HandshakeOff;
        k.DtrOn = spec.DtrOn;
        k.DtrOff = spec.DtrOff;
        // The description joins the kind, the port number and the baud rate; for example, COM on
        // port 2 at 9600 gives COM2:9600.
        const std::wstring name = std::wstring(kind) + std::to_wstring(n) + L":" + std::to_wstring(baud);
        session = std::make_shared<TRemoteSession>(n, name.c_str(), port.c_str(), baud, k);
        session->Start();
        // Start returns before the port is open, so PortReady is awaited for up to 60000.
        RunUntil([this] { return session->PortReady.load(); }, 60000);
    }
    // Sends one field on a thread of its own; the handle.
    HANDLE SendField(TProtoOpcode op, const std::string& bytes = std::string()) {
        // SendField can block, for example while the radio waits for a quiet channel, so it runs
        // on a spawned thread. The frame is addressed to PEER with sequence 5.
        return testsupport::Spawn([this, op, bytes] {
            session->SendField(L"PEER", L"NORVO", static_cast<unsigned char>(op), 5, bytes.data(),
                               static_cast<int>(bytes.size()));
        });
    }
    void Finish(HANDLE h) {
        // Waits for the sending thread to end, then closes its handle.
        RunUntil([h] { return testsupport::Ended(h); }, 60000);
        CloseHandle(h);
    }

    // The devices outlive the sessions that use them.
    template <class T, class... A>
    T& Make(A... a) {
        // owned is declared before session, so it is destroyed after it, and each device outlives
        // any session that uses it.
        owned.push_back(std::make_unique<T>(a...));
        return static_cast<T&>(*owned.back());
    }

    std::vector<std::unique_ptr<sim::Device>> owned;
    std::shared_ptr<TRemoteSession> session;
    std::vector<sim::Device*> attached;
};

TEST_F(SessionPort, RadioWaitsForAQuietChannelAndKeysUp) {
    sim::Radio& radio = Make<sim::Radio>();
    // The channel starts busy, so the send has to hold back.
    radio.SetBusy(true);
    Open(L"RADIO", 1200, &radio);
    const HANDLE h = SendField(TProtoOpcode::Ack);
    // During five seconds of virtual time on a busy channel, nothing is sent and the radio is
    // never keyed.
    ASSERT_TRUE(VirtualClock::RunFor(5000));
    EXPECT_EQ("", radio.Sent());
    EXPECT_FALSE(radio.Keyed());
    radio.SetBusy(false);
    Finish(h);
    // Waits until a transmission is recorded and the radio is unkeyed again.
    RunUntil([&] { return !radio.Transmissions().empty() && !radio.Keyed(); });
    const auto tx = radio.Transmissions();
    ASSERT_EQ(1u, tx.size());
    EXPECT_FALSE(tx[0].busy);
    EXPECT_GE(tx[0].firstByteAt - tx[0].keyedAt, 1000 * kMs);  // the line's key-up delay
    // The sent bytes decode as one whole frame, and no transmission was lost.
    EXPECT_TRUE(linktest::Decode(tx[0].bytes).ok);
    EXPECT_EQ(0u, radio.Lost());
}

TEST_F(SessionPort, PacketLineWaitsAtMost100msForDsr) {
    TTerminal& far = Make<TTerminal>(sim::kCts);  // no DSR
    Open(L"BXP", 9600, &far);
    Finish(SendField(TProtoOpcode::Ack));
    RunUntil([&] { return !far.ByteTimes().empty(); });
    // From the key-up (RTS raised) to the first character.
    sim::Nanos keyed = -1;
    // The key-up moment is the first line change that raised RTS.
    for (const auto& [lines, at] : far.LineChanges())
        if ((lines & sim::kRts) && keyed < 0) keyed = at;
    ASSERT_GE(keyed, 0);
    const sim::Nanos waited = far.ByteTimes()[0] - keyed;
    // Without DSR the line waits out its 100 ms limit, so the first byte comes between 100 and 200
    // ms after key-up.
    EXPECT_GE(waited, 100 * kMs);
    EXPECT_LT(waited, 200 * kMs);
    // Sent with RTS and DTR up, both dropped afterwards.
    EXPECT_EQ(unsigned(sim::kDtr | sim::kRts), far.ByteLines()[0]);
    // After the send, every line the station drives is dropped.
    RunUntil([&] { return far.StationLines() == 0; });
}

TEST_F(SessionPort, EmptySetClockLeavesWithTheTime) {
    TTerminal& far = Make<TTerminal>(sim::kCts | sim::kDsr);
    Open(L"BXP", 115200, &far);
    // An empty SetClock is sent first and filled in with the current time; the second SetClock
    // carries six given bytes that must arrive unchanged.
    Finish(SendField(TProtoOpcode::SetClock));
    const std::string data("\x50\x02\x03\x04\x05\x06", 6);
    Finish(SendField(TProtoOpcode::SetClock, data));
    // Waits until more than 40 bytes have arrived before splitting them.
    RunUntil([&] { return far.Received().size() > 40; });
    // Two frames back to back: split after the first frame's end and CRC (a DLE in the data,
    // as the 16th day of a month, is doubled: the end is the first DLE ETX not escaped).
    const std::string all = far.Received();
    size_t end = std::string::npos;
    // The scan skips the byte after each DLE, so a doubled DLE is never mistaken for the start of
    // DLE ETX.
    for (size_t i = 0; i + 1 < all.size() && end == std::string::npos; ++i)
        if (all[i] == '\x10') {
            if (all[i + 1] == '\x03') end = i;
            ++i;
        }
    ASSERT_NE(std::string::npos, end);
    // end points at the DLE. DLE, ETX and the two CRC bytes make end + 4 the length of the first
    // frame.
    const auto first = linktest::Decode(all.substr(0, end + 4));
    const auto second = linktest::Decode(all.substr(end + 4));
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(CString(L"PEER"), first.destination);
    EXPECT_EQ(5u, first.flagSeq);
    SYSTEMTIME now{};
    GetSystemTime(&now);
    const std::string clock = first.data.GetFirstLen() == 6 ? std::string(first.data.GetFirstData(), 6) : "";
    ASSERT_EQ(6u, clock.size());
    // The filled-in clock holds the year less 1900, then the month, day and hour, which are
    // compared with the system time read just before.
    EXPECT_EQ(now.wYear - 1900, static_cast<unsigned char>(clock[0]));
    EXPECT_EQ(now.wMonth, clock[1]);
    EXPECT_EQ(now.wDay, clock[2]);
    EXPECT_EQ(now.wHour, clock[3]);
    EXPECT_EQ(data, std::string(second.data.GetFirstData(), static_cast<size_t>(second.data.GetFirstLen())));
}

TEST_F(SessionPort, DirectLineBannerOncePerOpening) {
    // Runs once without DtrOn and once with it; each round opens, checks and tears down its own
    // session on COM2.
    for (bool dtrOn : {false, true}) {
        SCOPED_TRACE(dtrOn ? "/DTR2+" : "");
        TTerminal& far = Make<TTerminal>(sim::kCts);  // no DSR: nobody connects
        TPortSpec spec;
        spec.DtrOn = dtrOn;
        Open(L"COM", 9600, &far, 2, spec);
        // The banner ends with the bracketed description and CRLF; running 200 ms more shows that
        // no second banner follows.
        RunUntil([&] { return far.Received().find("]\r\n") != std::string::npos; });
        ASSERT_TRUE(VirtualClock::RunFor(200));
        const std::string got = far.Received();
        EXPECT_EQ(1u, remotetest::Count(got, "Remote Graphic Terminal Server v"));
        EXPECT_NE(std::string::npos, got.find("[COM2:9600]\r\n"));
        // DTR is up while the banner is sent, and it stays up afterwards only with DtrOn.
        EXPECT_TRUE(far.ByteLines()[0] & sim::kDtr);
        EXPECT_EQ(dtrOn, (far.StationLines() & sim::kDtr) != 0);
        session->SetStop(true);
        testsupport::OnThread([this] {
            session.reset();
            return 0;
        });
        sim::Detach(&far);
        // Cleared so that TearDown does not detach this terminal a second time.
        attached.clear();
    }
}

// A stop that came before the receive thread opened the port (a program ending right after its
// start) has taken the inbox out already: opening does not put it back, or the receive loop would
// wait for ever for its last listener to go.
TEST_F(SessionPort, APortOpenedAfterAStopLeavesNoListener) {
    TTerminal& far = Make<TTerminal>(sim::kCts);
    ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:line2"));
    ASSERT_TRUE(sim::AttachToPort(L"COM2:", &far));
    attached.push_back(&far);
    session = std::make_shared<TRemoteSession>(2, L"COM2:9600", L"COM2:", 9600, Kind(L"COM"));
    // The first round opens with no stop set and gets a listener; the second sets the stop before
    // OpenPort and must end with none.
    for (bool stop : {false, true}) {
        session->SetStop(stop);
        Finish(testsupport::Spawn([this] { session->OpenPort(); }));
        EXPECT_EQ(stop ? 0 : 1, session->ListenerCount()) << stop;
        Finish(testsupport::Spawn([this] { session->ClosePort(); }));
        session->SetStop(true);
    }
}

TEST_F(SessionPort, Com1IsPoweredWhileItOpens) {
    TTerminal& far = Make<TTerminal>(sim::kCts);
    DWORD whileOpening = 99;
    // OnOpen runs while the port is being opened, so it records device 32's power state at that
    // moment.
    far.OnOpen = [&] { board::GetDevicePower(32, whileOpening); };
    Open(L"COM", 115200, &far, 1);
    EXPECT_EQ(0u, whileOpening);  // the port's state 4: on
    DWORD after = 99;
    ASSERT_TRUE(board::GetDevicePower(32, after));
    EXPECT_EQ(2u, after);  // the port's state 2
}

TEST_F(SessionPort, Rs485SendsWithRtsUpAndRestoresTheLines) {
    TTerminal& far = Make<TTerminal>(sim::kCts | sim::kDsr);
    Open(L"RS", 9600, &far);
    // Opening an RS port sets the UART mode of port 2 and leaves only DTR raised while the line is
    // idle.
    EXPECT_EQ(4, boardtest::UartMode(2));
    EXPECT_EQ(unsigned(sim::kDtr), far.StationLines());
    Finish(SendField(TProtoOpcode::Ack));
    RunUntil([&] { return !far.ByteLines().empty(); });
    // Every byte goes out with RTS alone, and afterwards the lines return to DTR only.
    for (unsigned lines : far.ByteLines()) EXPECT_EQ(unsigned(sim::kRts), lines);
    RunUntil([&] { return far.StationLines() == unsigned(sim::kDtr); });
}

TEST_F(SessionPort, ModemAnswerSetUpWithoutFiles) {
    sim::HayesModem& modem = Make<sim::HayesModem>();
    Open(L"MODEM", 9600, &modem);
    std::vector<std::string> commands;
    for (const std::string& c : modem.Commands())
        if (!c.empty()) commands.push_back(c);
    // With no settings files, only the answer command is sent, twice, and the modem's register 0
    // ends at 1.
    EXPECT_EQ((std::vector<std::string>{"ATS0=1", "ATS0=1"}), commands);
    EXPECT_EQ(1, modem.Register(0));
    // A ring is answered, and the caller finds the open station's prompt.
    modem.InjectRing();
    // The ring is answered: DCD rises and the caller then receives the prompt.
    RunUntil([&] { return modem.Dcd(); }, 10000);
    RunUntil([&] { return modem.PeerReceived().find("\\Flash Disk>") != std::string::npos; }, 10000);
    EXPECT_TRUE(session->ModemConnected);
    EXPECT_EQ(1u, modem.Answered());
    // The caller hangs up: the session hangs up too.
    modem.PeerHangup();
    // The session sees the carrier drop and logs out.
    RunUntil([&] { return !session->LoggedIn; }, 10000);
}

TEST_F(SessionPort, ModemPortFileCommandsOneByOne) {
    // The commands in sCOM2.ini for COM2 are sent after the answer set-up, each ending in a
    // carriage return.
    remotetest::WriteBoardFile(L"\\flash disk\\sCOM2.ini", "AT&C1\r\nATE0\r\n");
    TTerminal& far = Make<TTerminal>(sim::kCts | sim::kDsr);
    Open(L"MODEM", 9600, &far);
    const std::string got = far.Received();
    EXPECT_EQ("\rATS0=1\rATS0=1\rAT&C1\rATE0\r", got);
    const auto times = far.ByteTimes();
    // c1 is the carriage return that ends AT&C1, and e0 is the first byte of ATE0.
    const size_t c1 = got.find("AT&C1\r") + 5, e0 = c1 + 1;
    ASSERT_LT(e0, times.size());
    // A file command waits at least 250 ms before the next one is sent.
    EXPECT_GE(times[e0] - times[c1], 250 * kMs);
}

TEST_F(SessionPort, VoiceModemUsesTheCommonFileElseItsString) {
    {
        // With com.ini present, its command follows the answer set-up for a voice modem.
        remotetest::WriteBoardFile(L"\\flash disk\\com.ini", "ATX4\r");
        TTerminal& far = Make<TTerminal>(sim::kCts | sim::kDsr);
        Open(L"VOICE", 9600, &far);
        EXPECT_EQ("\rATS0=1\rATS0=1\rATX4\r", far.Received());
        session->SetStop(true);
        testsupport::OnThread([this] {
            session.reset();
            return 0;
        });
        sim::Detach(&far);
        attached.clear();
    }
    ::DeleteFile(L"\\flash disk\\com.ini");
    TTerminal& far = Make<TTerminal>(sim::kCts | sim::kDsr);
    Open(L"VOICE", 9600, &far, 3);
    EXPECT_EQ("\rATS0=1\rATS0=1\rATS0=1 S38=1 E0V0Q1&D2&C1&W0\r", far.Received());
}

TEST(SessionSettings, ParseSerialSettings) {
    const struct {
        const wchar_t* text;
        bool ok;
        int port;
        const wchar_t* name;
        DWORD baud;
        int dataBits, parity, stopBits;
    } rows[] = {
        {L"COM3:9600,E,7,1.5", true, 3, L"COM3:", 9600, 7, 2, 1},
        {L"com4:", true, 4, L"COM4:", 115200, 8, 0, 0},
        {L"", false, 0, L"", 0, 0, 0, 0},
        {L"COM12:1200,o,8,2", true, 12, L"COM12:", 1200, 8, 1, 2},
        {L"COM5:300,M", true, 5, L"COM5:", 300, 8, 3, 0},
        {L"COM6:,S,,1", true, 6, L"COM6:", 115200, 8, 4, 0},
        {L"COM7:19200,X", true, 7, L"COM7:", 19200, 8, 0, 0},
        {L":9600", false, 0, L"", 0, 0, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(CString(r.text).ToAnsi());
        // The outputs start at -1, so any field the parser leaves unset shows up as a mismatch.
        int port = -1, dataBits = -1, parity = -1, stopBits = -1;
        CString name;
        DWORD baud = 0;
        // The rows show the defaults of 115200 baud, 8 data bits, parity 0 and stop code 0. The
        // parity letters E, o, M and S give 2, 1, 3 and 4 in either case, and an unknown letter
        // gives 0. Stop bits 1.5 and 2 give 1 and 2, the name is uppercased, and an empty text or
        // one without a port fails.
        ASSERT_EQ(r.ok, ParseSerialSettings(r.text, port, name, baud, dataBits, parity, stopBits));
        if (!r.ok) continue;
        EXPECT_EQ(r.port, port);
        EXPECT_EQ(CString(r.name), name);
        EXPECT_EQ(r.baud, baud);
        EXPECT_EQ(r.dataBits, dataBits);
        EXPECT_EQ(r.parity, parity);
        EXPECT_EQ(r.stopBits, stopBits);
    }
}

}  // namespace
