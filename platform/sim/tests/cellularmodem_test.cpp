// The simulated cellular modem's three channels through station ports, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/files/handleio.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "platform/sim/cellularmodem.h"
#include "simexchange.h"

namespace {

using sim::CellularModem;
using sim::kMs;
using Ch = CellularModem::Channel;

// The three station ports map to the modem's three channels. Ex and Lines pick a port with
// static_cast<int>(Channel), so port[k] must be in the order Command, Data, Sms.
class CellularModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:cell5"));
        ASSERT_TRUE(SetCommPortMapping(L"GPR5:", "sim:gpr5"));
        ASSERT_TRUE(SetCommPortMapping(L"SMS5:", "sim:sms5"));
        // The modem is attached and powered before the ports are opened and set to 115200.
        ASSERT_TRUE(modem.AttachToPorts());
        PowerOn();
        for (int k = 0; k < 3; ++k) {
            // The order of these names is the order of the Channel values, which Ex and Lines rely
            // on.
            const wchar_t* names[] = {L"COM5:", L"GPR5:", L"SMS5:"};
            port[k] = CreateFile(names[k], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, port[k]);
            DCB d{};
            GetCommState(port[k], &d);
            d.BaudRate = 115200;
            ASSERT_TRUE(SetCommState(port[k], &d));
        }
    }
    // Ports are closed first, then power is released and the modem detached, so the relay callback
    // is not read after the fixture's atomic goes away.
    void TearDown() override {
        for (HANDLE p : port) CloseHandle(p);
        PowerOff();
        modem.Detach();
    }
    // Power comes from a forced D0 requirement on COM5:. The handle is kept so PowerOff can
    // release it, and the null checks make repeated PowerOn or PowerOff calls do nothing.
    void PowerOn() {
        if (!power) power = board::SetPowerRequirement(L"COM5:", board::PwrDeviceD0, board::POWER_NAME | board::POWER_FORCE,
                                                       nullptr, 0);
    }
    void PowerOff() {
        if (power) board::ReleasePowerRequirement(power);
        power = nullptr;
    }
    // Sends out on the channel's port and returns what simtest::Exchange collects over ms. An
    // empty out only waits, which the fault tests use to pick up a delayed reply.
    std::string Ex(Ch c, const std::string& out, DWORD ms = 300) {
        return simtest::Exchange(port[static_cast<int>(c)], out, ms);
    }
    // A command is ended with CR, so a reply begins with the echoed command and its CR before the
    // result.
    std::string At(const std::string& command, Ch c = Ch::Command) { return Ex(c, command + "\r"); }
    DWORD Lines(Ch c) {
        DWORD s = 0;
        EXPECT_TRUE(GetCommModemStatus(port[static_cast<int>(c)], &s));
        return s;
    }
    // The power is looked at when DTR changes.
    void Dtr(Ch c) {
        EXPECT_TRUE(EscapeCommFunction(port[static_cast<int>(c)], CLRDTR));
        EXPECT_TRUE(EscapeCommFunction(port[static_cast<int>(c)], SETDTR));
        EXPECT_TRUE(VirtualClock::RunFor(5));
    }

    // Set by the test thread and read inside the relay callback on the modem's line threads, hence
    // atomic.
    std::atomic<bool> relay{false};  // read by the lines' threads until the modem is detached
    CellularModem modem{5};
    HANDLE port[3] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    HANDLE power = nullptr;
};

// Without power the modem is silent and drops CTS and DSR on every channel, even after a DTR
// change.
TEST_F(CellularModemTest, PoweredByTheRequirementAndTheRelay) {
    EXPECT_EQ(At("AT"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(Lines(Ch::Command) & (MS_CTS_ON | MS_DSR_ON), MS_CTS_ON | MS_DSR_ON);
    PowerOff();
    EXPECT_EQ(At("AT"), "");
    EXPECT_EQ(Lines(Ch::Command) & (MS_CTS_ON | MS_DSR_ON), 0u);
    Dtr(Ch::Sms);
    EXPECT_EQ(Lines(Ch::Sms) & (MS_CTS_ON | MS_DSR_ON), 0u);

    // Once a relay is set, the modem needs both the requirement and the relay returning true. Each
    // is looked at again only on a DTR change, so Dtr follows each change before AT is tried.
    modem.SetRelay([this] { return relay.load(); });
    PowerOn();
    Dtr(Ch::Command);
    EXPECT_EQ(At("AT"), "");
    relay = true;
    Dtr(Ch::Command);
    EXPECT_EQ(Lines(Ch::Command) & (MS_CTS_ON | MS_DSR_ON), MS_CTS_ON | MS_DSR_ON);
    EXPECT_EQ(At("AT"), "AT\r\r\nOK\r\n");
}

TEST_F(CellularModemTest, EchoVerboseModelAndStoredSettings) {
    // The command that turns echo off is still echoed; V0 makes the result numeric ("0\r"). On the
    // next line echo is already off but V1 gives a verbose result, so there is no echo and a full
    // OK.
    EXPECT_EQ(At("ATE0V0"), "ATE0V0\r0\r");
    EXPECT_EQ(At("ATE1V1"), "\r\nOK\r\n");
    EXPECT_EQ(At("ATI3I4"), "ATI3I4\r\r\nTelit\r\n\r\nHE910\r\n\r\nOK\r\n");
    EXPECT_EQ(At("AT&F1E1V1&P"), "AT&F1E1V1&P\r\r\nOK\r\n");
    EXPECT_EQ(At("AT&D2&S0 S0=0"), "AT&D2&S0 S0=0\r\r\nOK\r\n");
    EXPECT_EQ(At("AT#BND=3,5"), "AT#BND=3,5\r\r\nOK\r\n");
    EXPECT_EQ(At("AT#BND?"), "AT#BND?\r\r\n#BND: 3,5\r\n\r\nOK\r\n");
    EXPECT_EQ(At("AT+COPS=1,0,\"My Op\""), "AT+COPS=1,0,\"My Op\"\r\r\nOK\r\n");
    EXPECT_EQ(At("AT+COPS?"), "AT+COPS?\r\r\n+COPS: 1,0,\"My Op\"\r\n\r\nOK\r\n");
    EXPECT_EQ(At("AT#NOSUCH=1"), "AT#NOSUCH=1\r\r\nERROR\r\n");
    // &W0 and #REBOOT are counted by Saves and Reboots, and the #BND setting is still there after
    // the reboot.
    EXPECT_EQ(At("AT&W0"), "AT&W0\r\r\nOK\r\n");
    EXPECT_EQ(At("AT#REBOOT"), "AT#REBOOT\r\r\nOK\r\n");
    EXPECT_EQ(modem.Saves(), 1);
    EXPECT_EQ(modem.Reboots(), 1);
    EXPECT_EQ(modem.Setting("#BND"), "3,5");
    EXPECT_EQ(At("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 20,0\r\n\r\nOK\r\n");
    EXPECT_EQ(At("AT+CGMR"), "AT+CGMR\r\r\n10.00.146\r\n\r\nOK\r\n");
}

TEST_F(CellularModemTest, PinAndRegistrationOnTheClock) {
    modem.SetPin("1234");
    // Each schedule is a list of (time, status) steps. +CREG? reads 2 until 20000 ms, then 1;
    // +CGREG? reads 2 until 30000 ms, then 5.
    modem.SetRegistration({{0, 2}, {20000 * kMs, 1}}, {{0, 2}, {30000 * kMs, 5}});
    Dtr(Ch::Command);
    // While a PIN is required the SMS command is refused with +CMS ERROR: 311. After +CPIN with
    // the right PIN it answers, and a wrong PIN gets ERROR and changes nothing.
    EXPECT_EQ(At("AT+CMGF?"), "AT+CMGF?\r\r\n+CMS ERROR: 311\r\n");
    EXPECT_EQ(At("AT+CPIN?"), "AT+CPIN?\r\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    EXPECT_EQ(At("AT+CPIN=\"9999\""), "AT+CPIN=\"9999\"\r\r\nERROR\r\n");
    EXPECT_EQ(At("AT+CPIN=\"1234\""), "AT+CPIN=\"1234\"\r\r\nOK\r\n");
    EXPECT_EQ(At("AT+CPIN?"), "AT+CPIN?\r\r\n+CPIN: READY\r\n\r\nOK\r\n");
    EXPECT_EQ(At("AT+CMGF?"), "AT+CMGF?\r\r\n+CMGF: 0\r\n\r\nOK\r\n");
    EXPECT_EQ(At("AT+CREG?"), "AT+CREG?\r\r\n+CREG: 0,2\r\n\r\nOK\r\n");
    // RunFor(20000) reaches +CREG's step only; +CGREG's step needs the further 10000.
    ASSERT_TRUE(VirtualClock::RunFor(20000));
    EXPECT_EQ(At("AT+CREG?"), "AT+CREG?\r\r\n+CREG: 0,1\r\n\r\nOK\r\n");
    EXPECT_EQ(At("AT+CGREG?"), "AT+CGREG?\r\r\n+CGREG: 0,2\r\n\r\nOK\r\n");
    ASSERT_TRUE(VirtualClock::RunFor(10000));
    EXPECT_EQ(At("AT+CGREG?"), "AT+CGREG?\r\r\n+CGREG: 0,5\r\n\r\nOK\r\n");
    modem.SetSimState("+CPIN: SIM PUK");
    EXPECT_EQ(At("AT+CPIN?"), "AT+CPIN?\r\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n");
}

TEST_F(CellularModemTest, FaultsPerCommand) {
    // The fault is matched by the command's start and, with a count of 1, used once. Silent leaves
    // only the echo, and the next AT+CSQ is answered normally. Without a count, Error holds for
    // every AT+CREG? that follows.
    modem.SetFault("AT+CSQ", CellularModem::Fault::Silent, 0, 1);
    EXPECT_EQ(At("AT+CSQ"), "AT+CSQ\r");
    EXPECT_EQ(At("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 20,0\r\n\r\nOK\r\n");
    modem.SetFault("AT+CREG", CellularModem::Fault::Error);
    EXPECT_EQ(At("AT+CREG?"), "AT+CREG?\r\r\nERROR\r\n");
    EXPECT_EQ(At("AT+CREG?"), "AT+CREG?\r\r\nERROR\r\n");
    // SplitEcho with 300 ms sends part of the echo at once; a 200 ms read sees "AT+C" and the rest
    // arrives on the following read. Delay sends the echo at once and the result 2000 ms later.
    modem.SetFault("AT+CSQ", CellularModem::Fault::SplitEcho, 300 * kMs, 1);
    EXPECT_EQ(Ex(Ch::Command, "AT+CSQ\r", 200), "AT+C");
    EXPECT_EQ(Ex(Ch::Command, "", 300), "SQ\r\r\n+CSQ: 20,0\r\n\r\nOK\r\n");
    modem.SetFault("AT+CGMR", CellularModem::Fault::Delay, 2000 * kMs);
    EXPECT_EQ(At("AT+CGMR"), "AT+CGMR\r");
    EXPECT_EQ(Ex(Ch::Command, "", 2000), "\r\n10.00.146\r\n\r\nOK\r\n");
}

TEST_F(CellularModemTest, PacketDataDialConnects) {
    // The packet dial on the Data channel connects at once and raises DCD.
    EXPECT_EQ(At("ATD*99***1#", Ch::Data), "ATD*99***1#\r\r\nCONNECT\r\n");
    EXPECT_TRUE(Lines(Ch::Data) & MS_RLSD_ON);
    // The new result applies to the next dial. Dropping DTR on the Data port (port[1]) ends the
    // current call, so DCD is down before the redial gets BUSY.
    modem.SetDialResult("*99***1#", sim::DialOutcome::Busy, 100 * kMs);
    EXPECT_TRUE(EscapeCommFunction(port[1], CLRDTR));
    ASSERT_TRUE(VirtualClock::RunFor(10));
    EXPECT_TRUE(EscapeCommFunction(port[1], SETDTR));
    EXPECT_FALSE(Lines(Ch::Data) & MS_RLSD_ON);
    EXPECT_EQ(At("ATD*99***1#", Ch::Data), "ATD*99***1#\r\r\nBUSY\r\n");
}

// A text-mode SMS session as 27.005 and 27.007 have it, replayed line by line.
TEST_F(CellularModemTest, SmsTranscriptReplay) {
    // Ctrl-Z (0x1A) sends the typed text and gets +CMGS. Escape (0x1B) cancels, so the second
    // message gets a bare OK and Sent holds only one entry.
    const struct {
        const char* send;
        const char* reply;
    } steps[] = {
        {"AT+CMGF=1\r", "AT+CMGF=1\r\r\nOK\r\n"},
        {"AT+CNMI=2,1\r", "AT+CNMI=2,1\r\r\nOK\r\n"},
        {"AT+CNMI?\r", "AT+CNMI?\r\r\n+CNMI: 2,1\r\n\r\nOK\r\n"},
        {"AT+CMGS=\"+15551234\"\r", "AT+CMGS=\"+15551234\"\r> "},
        {"Level 3.2 m\x1a", "Level 3.2 m\r\n+CMGS: 1\r\n\r\nOK\r\n"},
        {"AT+CMGS=\"+15551234\"\r", "AT+CMGS=\"+15551234\"\r> "},
        {"never mind\x1b", "never mind\r\nOK\r\n"},
    };
    for (const auto& s : steps) EXPECT_EQ(Ex(Ch::Sms, s.send), s.reply) << s.send;
    ASSERT_EQ(modem.Sent().size(), 1u);
    EXPECT_EQ(modem.Sent()[0], std::make_pair(std::string("+15551234"), std::string("Level 3.2 m")));

    // A message and a call arrive.
    HANDLE th = testsupport::Spawn([&] {
        Sleep(50);
        modem.ReceiveSms("+15550000", "STATUS");
        modem.Ring();
    });
    // Both unsolicited lines, +CMTI for the stored message at index 1 and RING, arrive on the Sms
    // channel within this read.
    EXPECT_EQ(Ex(Ch::Sms, "", 200), "\r\n+CMTI: \"SM\",1\r\n\r\nRING\r\n");
    WaitForSingleObject(th, INFINITE);
    CloseHandle(th);
    EXPECT_EQ(At("AT+CMGR=1", Ch::Sms),
              "AT+CMGR=1\r\r\n+CMGR: \"REC UNREAD\",\"+15550000\",,\"26/03/03,12:00:00+00\"\r\nSTATUS\r\n\r\nOK\r\n");
    // Reading a message marks it, so the second read shows REC READ.
    EXPECT_EQ(At("AT+CMGR=1", Ch::Sms).find("REC READ") != std::string::npos, true);
    modem.ReceiveSms("+15550001", "two");
    EXPECT_EQ(modem.Store().size(), 2u);
    // The +CMTI for the message received between commands comes out ahead of the next command's
    // echo. Deleting index 1 leaves one message, and the flag 4 form removes what remains.
    EXPECT_EQ(At("AT+CMGD=1", Ch::Sms), "\r\n+CMTI: \"SM\",2\r\nAT+CMGD=1\r\r\nOK\r\n");
    EXPECT_EQ(modem.Store().size(), 1u);
    EXPECT_EQ(At("AT+CMGD=1,4", Ch::Sms), "AT+CMGD=1,4\r\r\nOK\r\n");
    EXPECT_TRUE(modem.Store().empty());

    // The transcript prefixes Sms-channel traffic with "S>" for what the station sent and "S<" for
    // what the modem sent. Ctrl-Z is written as <Ctrl-Z>.
    const std::vector<std::string> t = modem.Transcript();
    auto has = [&](const std::string& line) { return std::find(t.begin(), t.end(), line) != t.end(); };
    EXPECT_TRUE(has("S> AT+CMGS=\"+15551234\""));
    EXPECT_TRUE(has("S< > "));
    EXPECT_TRUE(has("S> Level 3.2 m<Ctrl-Z>"));
    EXPECT_TRUE(has("S< +CMGS: 1"));
    EXPECT_TRUE(has("S< +CMTI: \"SM\",1"));
}

// With +CSDH=1 the header runs to the text's length; "+CMGD=?" lists the stored indexes.
TEST_F(CellularModemTest, SmsHeaderAndStoreList) {
    // An empty store lists its indexes as "()".
    EXPECT_EQ(At("AT+CMGD=?", Ch::Sms), "AT+CMGD=?\r\r\n+CMGD: (),(0-4)\r\n\r\nOK\r\n");
    modem.ReceiveSms("+15550000", "one");
    modem.ReceiveSms("+15550001", "second");
    EXPECT_EQ(At("AT+CMGD=?", Ch::Sms), "AT+CMGD=?\r\r\n+CMGD: (1,2),(0-4)\r\n\r\nOK\r\n");
    EXPECT_EQ(At("AT+CSDH=1", Ch::Sms), "AT+CSDH=1\r\r\nOK\r\n");
    // With +CSDH=1 the header gains address types, the centre number and finally the text's
    // length, 6 for "second".
    EXPECT_EQ(At("AT+CMGR=2", Ch::Sms), "AT+CMGR=2\r\r\n+CMGR: \"REC UNREAD\",\"+15550001\",,\"26/03/03,12:00:00+00\","
                                        "145,4,0,0,\"+15550000\",145,6\r\nsecond\r\n\r\nOK\r\n");
}

TEST_F(CellularModemTest, SlowPrompt) {
    // The prompt is held back 1500 ms once: a 500 ms read gets only the echo, and the "> " comes
    // on the following read.
    modem.SetFault("AT+CMGS", CellularModem::Fault::SlowPrompt, 1500 * kMs, 1);
    EXPECT_EQ(Ex(Ch::Sms, "AT+CMGS=\"1\"\r", 500), "AT+CMGS=\"1\"\r");
    EXPECT_EQ(Ex(Ch::Sms, "", 1500), "> ");
}

}  // namespace
