// The simulated voice modem through a station port, on the virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "platform/files/handleio.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "platform/sim/voicemodem.h"
#include "simexchange.h"

namespace {

using sim::kMs;

// Each test gets a fresh modem on COM2 whose DSR takes 300 ms to follow DTR up and 2000 ms to
// follow it down; the tests' timings are measured against these two delays.
class VoiceModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:voice"));
        modem.SetDsrDelays(300 * kMs, 2000 * kMs);
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &modem));
        port = CreateFile(L"COM2:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, port);
        DCB d{};
        GetCommState(port, &d);
        d.BaudRate = 115200;
        ASSERT_TRUE(SetCommState(port, &d));
    }
    void TearDown() override {
        CloseHandle(port);
        sim::Detach(&modem);
    }
    // Each call moves the virtual clock by ms plus 200, so Exchange("", 1900) advances 2100 ms.
    std::string Exchange(const std::string& out, DWORD ms = 500) { return simtest::Exchange(port, out, ms); }
    bool Dsr() {
        DWORD s = 0;
        EXPECT_TRUE(GetCommModemStatus(port, &s));
        return (s & MS_DSR_ON) != 0;
    }
    // The 600 ms the exchange runs covers the 300 ms on-delay when DTR had been dropped.
    void PowerUp() {
        EscapeCommFunction(port, SETDTR);
        Exchange("", 400);
        ASSERT_TRUE(Dsr());
    }

    sim::VoiceModem modem;
    HANDLE port = INVALID_HANDLE_VALUE;
};

TEST_F(VoiceModemTest, DsrFollowsDtrAndPowerUpLoadsTheStoredProfile) {
    PowerUp();  // the port opens with DTR up
    // Each exchange runs 200 ms past its own time.
    EscapeCommFunction(port, CLRDTR);
    // 2100 ms passes the 2000 ms off-delay, so the modem has powered down.
    Exchange("", 1900);
    EXPECT_FALSE(Dsr());
    EscapeCommFunction(port, SETDTR);
    // 250 ms is short of the 300 ms on-delay; the next 250 ms crosses it.
    Exchange("", 50);
    EXPECT_FALSE(Dsr());  // not yet
    Exchange("", 50);
    EXPECT_TRUE(Dsr());
    // Echo is still on for this line, so the reply starts with the 9 echoed characters of
    // "ATE0I3I4\r".
    EXPECT_EQ("\r\nCX8180\r\n\r\nCX8180\r\n\r\nOK\r\n", Exchange("ATE0I3I4\r").substr(9));
    // Q1 silences this line's own result, and &W0 stores everything set before it.
    EXPECT_EQ("", Exchange("ATS0=1 S38=1 E0V0Q1&D2&C1&W0\r"));
    EXPECT_EQ("0\r", Exchange("ATQ0\r"));
    // Off and on again: the quiet profile is back.
    EscapeCommFunction(port, CLRDTR);
    // 1800 ms is still short of the 2000 ms off-delay; the next 300 ms passes it.
    Exchange("", 1600);
    EXPECT_TRUE(Dsr());
    Exchange("", 100);
    EXPECT_FALSE(Dsr());
    EXPECT_EQ("", Exchange("AT\r"));  // off: nothing heard
    PowerUp();
    EXPECT_EQ("", Exchange("AT\r"));
    // S0=1 came back with the stored profile.
    EXPECT_EQ(1, modem.Register(0));
    // Never following DTR.
    modem.SetDsrDelays(sim::kNever, sim::kNever);
    EscapeCommFunction(port, CLRDTR);
    Exchange("", 60000);
    EXPECT_TRUE(Dsr());
}

TEST_F(VoiceModemTest, VoiceCallRingsAnswersPlaysAndHearsKeys) {
    PowerUp();
    EXPECT_EQ("0\r", Exchange("ATE0V0S0=1\r").substr(11));
    // In class 0, +VTX is an error.
    EXPECT_EQ("4\r", Exchange("AT+VTX\r"));  // data class
    EXPECT_EQ("0\r", Exchange("AT+FCLASS=8\r"));
    EXPECT_EQ("0\r", Exchange("AT+VSM=141,8000,0,0\r"));
    modem.InjectRing();
    EXPECT_EQ(std::string("\x10R", 2), Exchange("", 500));
    // The ring period ends 1000 ms after the injection, and with S0=1 the first ring answers then.
    EXPECT_EQ("0\r", Exchange("", 1000));  // answered on the first ring
    EXPECT_TRUE(modem.InVoiceCall());
    EXPECT_EQ("0\r", Exchange("AT+VLS=9\r"));
    EXPECT_EQ("1\r", Exchange("AT+VTX\r"));
    // 1,800 bytes (one doubled DLE among them) play in half a second.
    std::string voice(1799, 'a');
    voice[5] = 0x10;
    // DLE p is noted, the data byte 0x10 goes doubled, and DLE r asks for DLE u once the 1799
    // queued bytes have played, about 0.5 s at 3600 bytes per second.
    std::string sent = "\x10p" + voice.substr(0, 5) + "\x10\x10" + voice.substr(6) + "\x10r";
    EXPECT_EQ("", Exchange(sent, 100));
    EXPECT_EQ(std::string("\x10u", 2), Exchange("", 600));
    // The earlier data has played by now, so 'b' plays at once and DLE ETX brings OK right after
    // it.
    EXPECT_EQ("0\r", Exchange(std::string("b\x10\x03", 3), 100));  // played already
    EXPECT_EQ(voice + "b", modem.Played());
    EXPECT_EQ("pr<ETX>", modem.TxCodes());
    modem.InjectKey('#');
    EXPECT_EQ(std::string("\x10/\x10#\x10~", 6), Exchange("", 100));
    modem.InjectEvent('d');
    EXPECT_EQ(std::string("\x10" "d", 2), Exchange("", 100));
    EXPECT_EQ("0\r", Exchange("ATH\r"));
    EXPECT_FALSE(modem.InVoiceCall());
}

TEST_F(VoiceModemTest, DataClassAnswerVoiceDialAndARingWakesAModemThatIsOff) {
    PowerUp();
    EXPECT_EQ("0\r", Exchange("ATE0V0\r").substr(7));
    // Nothing has rung, so ATA gives NO CARRIER.
    EXPECT_EQ("3\r", Exchange("ATA\r"));  // nothing rings
    modem.InjectRing();
    EXPECT_EQ("2\r", Exchange("", 300));
    EXPECT_EQ("1\r", Exchange("ATA\r"));
    EXPECT_TRUE(modem.Dcd());
    // Online, the ATH bytes are data for the call, not a command.
    EXPECT_EQ("", Exchange("ATH\r"));  // online: data
    EscapeCommFunction(port, CLRDTR);  // &D2: hangs up
    // &D2 hangs up on the DTR drop, and 2300 ms also passes the off-delay.
    Exchange("", 2100);
    EXPECT_FALSE(modem.Dcd());
    EXPECT_FALSE(Dsr());
    modem.InjectRing();
    Exchange("", 400);
    EXPECT_TRUE(Dsr());
    // DTR up now matches the powered state, which cancels any pending change.
    EscapeCommFunction(port, SETDTR);
    Exchange("", 100);
    modem.SetDialResult("5551234", sim::DialOutcome::Connect, 3000 * kMs);
    modem.SetDialResult("5550000", sim::DialOutcome::Busy, 1000 * kMs);
    // No profile was stored in this test, so power-up brought back the verbose defaults.
    EXPECT_EQ("\r\nOK\r\n", Exchange("ATE0+FCLASS=8\r").substr(14));
    // Busy comes 1000 ms after dialling, outside this 300 ms exchange.
    EXPECT_EQ("", Exchange("ATDT5550000\r", 100));
    EXPECT_EQ("\r\nBUSY\r\n", Exchange("", 1000));
    Exchange("ATDT5551234\r", 100);
    // The outcome comes 3000 ms after dialling, and a voice dial answers OK, not CONNECT.
    EXPECT_EQ("\r\nOK\r\n", Exchange("", 3000));
    EXPECT_TRUE(modem.InVoiceCall());
    EXPECT_EQ((std::vector<std::string>{"5550000", "5551234"}), modem.Dialled());
}

}  // namespace
