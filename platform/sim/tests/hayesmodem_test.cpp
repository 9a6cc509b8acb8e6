// The simulated Hayes data modem through a station port, on the virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "platform/files/handleio.h"
#include "platform/serial/serial.h"
#include "simexchange.h"
#include "platform/sim/hayesmodem.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "testsupport/threads.h"

namespace {

using sim::DialOutcome;
using sim::kMs;
using sim::ModemState;

class HayesModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:modem"));
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &modem));
        port = CreateFile(L"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
        DCB d{};
        GetCommState(port, &d);
        d.BaudRate = 19200;
        d.fDtrControl = DTR_CONTROL_ENABLE;
        ASSERT_TRUE(SetCommState(port, &d));
        EscapeCommFunction(port, SETDTR);
    }
    void TearDown() override {
        CloseHandle(port);
        sim::Detach(&modem);
    }

    std::string Exchange(const std::string& out, DWORD ms = 500) { return simtest::Exchange(port, out, ms); }

    bool Dcd() {
        DWORD s = 0;
        EXPECT_TRUE(GetCommModemStatus(port, &s));
        return (s & MS_RLSD_ON) != 0;
    }

    sim::HayesModem modem;
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(HayesModemTest, EchoVerboseAndNumericResults) {
    DWORD s = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &s));
    EXPECT_EQ(unsigned(MS_CTS_ON | MS_DSR_ON), s);
    EXPECT_EQ("AT\r\r\nOK\r\n", Exchange("AT\r"));
    EXPECT_EQ("ATE0\r\r\nOK\r\n", Exchange("ATE0\r"));
    EXPECT_EQ("\r\nOK\r\n", Exchange("at s7=30 x4\r"));
    EXPECT_EQ("\r\n030\r\n\r\nOK\r\n", Exchange("ATS7?\r"));
    EXPECT_EQ("\r\nOK\r\n", Exchange("AT+CGDCONT=1,\"IP\",\"apn\"\r"));
    EXPECT_EQ("\r\nERROR\r\n", Exchange("ATJ\r"));
    EXPECT_EQ("", Exchange("hello\r"));  // not addressed to the modem
    EXPECT_EQ("0\r", Exchange("ATV0\r"));
    EXPECT_EQ("4\r", Exchange("AT&D7\r"));
    EXPECT_EQ("", Exchange("ATQ1\r"));
    EXPECT_EQ("\r\nOK\r\n", Exchange("ATZ\r"));  // back to echo and verbose
    EXPECT_EQ("AT\r\r\nOK\r\n", Exchange("AT\r"));
    EXPECT_EQ((std::vector<std::string>{"AT", "ATE0", "at s7=30 x4", "ATS7?", "AT+CGDCONT=1,\"IP\",\"apn\"", "ATJ",
                                        "ATV0", "AT&D7", "ATQ1", "ATZ", "AT"}),
              modem.Commands());
}

TEST_F(HayesModemTest, DialOnlineEscapeAndHangUp) {
    modem.SetConnectSuffix("19200");
    EXPECT_EQ("ATDT555-1234\r", Exchange("ATDT555-1234\r", 1000));
    EXPECT_FALSE(Dcd());
    EXPECT_EQ("\r\nCONNECT 19200\r\n", Exchange("", 1500));
    EXPECT_TRUE(Dcd());
    EXPECT_EQ(std::vector<std::string>{"555-1234"}, modem.Dialled());
    EXPECT_EQ(ModemState::Online, modem.State());

    // Data passes both ways; "+++" without the guard times is data.
    modem.PeerSend("from peer");
    EXPECT_EQ("from peer", Exchange("to peer+++x", 300));
    EXPECT_EQ(ModemState::Online, modem.State());
    EXPECT_EQ("to peer+++x", modem.PeerReceived());

    // A second of quiet, "+++", a second of quiet: command mode, the call kept.
    Exchange("", 1100);
    EXPECT_EQ("", Exchange("+++", 500));
    EXPECT_EQ("\r\nOK\r\n", Exchange("", 1000));
    EXPECT_EQ(ModemState::OnlineCommand, modem.State());
    EXPECT_TRUE(Dcd());
    EXPECT_EQ("ATO\r\r\nCONNECT 19200\r\n", Exchange("ATO\r"));
    EXPECT_EQ(ModemState::Online, modem.State());
    Exchange("", 1100);
    Exchange("+++", 1500);
    EXPECT_EQ("ATH\r\r\nOK\r\n", Exchange("ATH\r"));
    EXPECT_FALSE(Dcd());
    EXPECT_EQ(ModemState::Command, modem.State());
}

// Rings of an incoming call: RI pulses and RING; without S0 nothing answers, with S0=2 the second
// ring is answered with CONNECT and DCD while DTR is up.
TEST_F(HayesModemTest, RingsAndAutoAnswer) {
    modem.InjectRing();
    EXPECT_EQ("\r\nRING\r\n", Exchange("", 300));
    DWORD s = 0;
    ASSERT_TRUE(GetCommModemStatus(port, &s));
    EXPECT_TRUE(s & MS_RING_ON);
    Exchange("", 1000);
    ASSERT_TRUE(GetCommModemStatus(port, &s));
    EXPECT_FALSE(s & MS_RING_ON);
    EXPECT_FALSE(Dcd());
    EXPECT_EQ("ATS0=2\r\r\nOK\r\n", Exchange("ATS0=2\r"));
    Exchange("", 8000);  // the first call has stopped ringing
    EXPECT_EQ(2, modem.Register(0));
    modem.InjectRing();
    Exchange("", 1200);
    EXPECT_FALSE(Dcd());
    modem.InjectRing();
    EXPECT_EQ("\r\nRING\r\n\r\nCONNECT\r\n", Exchange("", 1200));
    EXPECT_TRUE(Dcd());
    EXPECT_EQ(ModemState::Online, modem.State());
    EXPECT_EQ(1u, modem.Answered());
    // DTR dropped: the call ends; a ring without DTR is not answered.
    EscapeCommFunction(port, CLRDTR);
    Exchange("", 100);
    EXPECT_FALSE(Dcd());
    modem.InjectRing();
    modem.InjectRing();
    Exchange("", 1200);
    EXPECT_FALSE(Dcd());
}

TEST_F(HayesModemTest, RefusalsAndPeerHangup) {
    modem.SetDialResult("1", DialOutcome::Busy, 500 * kMs);
    modem.SetDialResult("2", DialOutcome::NoCarrier, 500 * kMs);
    modem.SetDialResult("3", DialOutcome::NoDialtone, 500 * kMs);
    modem.SetDialResult("4", DialOutcome::NoAnswer, 500 * kMs);
    EXPECT_EQ("ATD1\r\r\nBUSY\r\n", Exchange("ATD1\r", 1000));
    EXPECT_EQ("ATD2\r\r\nNO CARRIER\r\n", Exchange("ATD2\r", 1000));
    EXPECT_EQ("ATD3\r\r\nNO DIALTONE\r\n", Exchange("ATD3\r", 1000));
    EXPECT_EQ("ATD4\r\r\nNO ANSWER\r\n", Exchange("ATD4\r", 1000));
    // A character from the station ends a call attempt.
    EXPECT_EQ("ATD9\r", Exchange("ATD9\r", 100));
    EXPECT_EQ("\r\nNO CARRIER\r\n", Exchange("x", 300));
    EXPECT_FALSE(Dcd());
    // The peer hangs up an established call.
    Exchange("ATD9\r", 2500);
    EXPECT_TRUE(Dcd());
    modem.PeerHangup();
    EXPECT_EQ("\r\nNO CARRIER\r\n", Exchange("", 300));
    EXPECT_FALSE(Dcd());
    EXPECT_EQ(ModemState::Command, modem.State());
}

TEST_F(HayesModemTest, DtrDropHangsUpWithAmpersandD2) {
    Exchange("ATD5\r", 2500);
    ASSERT_TRUE(Dcd());
    EscapeCommFunction(port, CLRDTR);
    EXPECT_EQ("", Exchange("", 300));
    EXPECT_FALSE(Dcd());
    EXPECT_EQ(1u, modem.DtrHangups());
    EXPECT_EQ(ModemState::Command, modem.State());
    // With &D1 the call is kept and the modem returns to command mode.
    EscapeCommFunction(port, SETDTR);
    Exchange("AT&D1\r");
    Exchange("ATD5\r", 2500);
    EscapeCommFunction(port, CLRDTR);
    EXPECT_EQ("\r\nOK\r\n", Exchange("", 300));
    EXPECT_TRUE(Dcd());
    EXPECT_EQ(ModemState::OnlineCommand, modem.State());
    EXPECT_EQ(1u, modem.DtrHangups());
}

}  // namespace
