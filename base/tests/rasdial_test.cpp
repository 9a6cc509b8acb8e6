// Dial-up over the simulated Hayes data modem on COM3:, on the virtual clock: connecting, the
// modem's refusals, the dial monitor, hang-up by DTR and by the carrier, taking connections
// over, statistics and the C interface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net/ipconfig.h"
#include "base/net/rasdial.h"
#include "platform/board/board.h"
#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "platform/files/handleio.h"
#include "platform/serial/serial.h"
#include "platform/sim/cellularmodem.h"
#include "platform/sim/hayesmodem.h"
#include "platform/serial/simline.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "printers.h"
#include "testsupport/threads.h"

namespace {

using sim::DialOutcome;
using sim::kMs;

// Each test starts on the virtual clock with COM3: mapped to a simulated Hayes modem whose default
// dial connects after 2000 ms. TearDown hangs up any connection still listed, so the next test
// starts with none, and then detaches the modem.
class RasDialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:COM3"));
        ASSERT_TRUE(sim::AttachToPort(L"COM3:", &modem));
        modem.SetDefaultDialResult(DialOutcome::Connect, 2000 * kMs);
    }
    void TearDown() override {
        std::vector<RASCONN> left;
        RasEnumConnections(left);
        for (const RASCONN& c : left) RasHangUp(c.handle);
        sim::Detach(&modem);
    }

    // Runs a dial on a platform thread while the clock runs; answers its result and the
    // virtual ms it took.
    template <class F>
    DWORD Run(F dial, uint64_t runMs, uint64_t* tookMs = nullptr) {
        // The dial blocks on virtual time, which moves only while this thread calls RunFor, so it
        // runs on a spawned thread. runMs has to cover the dial, because the clock stands still
        // while the join waits. The result starts at 0xFFFFFFFF, which a dial that never returned
        // would leave in place.
        DWORD result = 0xFFFFFFFF;
        uint64_t took = 0;
        HANDLE th = testsupport::Spawn([&] {
            const uint64_t t0 = GetTickCount64();
            result = dial();
            took = GetTickCount64() - t0;
        });
        EXPECT_TRUE(VirtualClock::RunFor(runMs));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(th, INFINITE));
        CloseHandle(th);
        if (tookMs) *tookMs = took;
        return result;
    }

    // The clock runs for the timeout plus five seconds: 30 s gives 35000 ms.
    DWORD DialOn(TRasDial& ras, const wchar_t* phone = L"5551234", DWORD timeout = 30) {
        return Run([&] { return ras.Dial(L"COM3:", phone, L"station", L"secret", false, 19200, false, L"", L"", 8728,
                                         timeout); },
                   (timeout + 5) * 1000);
    }

    // Reads the power state of device 32 << 2 = 128; the 99 shows if the call left it unset.
    static DWORD Com3Power() {
        DWORD s = 99;
        EXPECT_TRUE(board::GetDevicePower(32 << 2, s));
        return s;
    }

    sim::HayesModem modem;
};

TEST_F(RasDialTest, DialsThroughTheModemAndCountsConnectTime) {
    void* h = Ras_Open();
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(Ras_CreateModemSettings(h, L"com3:", L"", L"E1V1", 0));
    // Goes through the C interface; the 10000 ms run covers the 2000 ms connect.
    const DWORD r = Run([&] { return Ras_Dial(h, L"COM3:", L"5551234", L"station", L"secret", 0, 19200, 1,
                                              L"10.1.2.3", L"8.8.8.8", 0, 30); },
                        10000);
    ASSERT_EQ(0u, r);
    // The modem first sees AT, then the init string given to Ras_CreateModemSettings, then AT
    // again and the dial command.
    EXPECT_EQ((std::vector<std::string>{"AT", "ATE1V1", "AT", "ATD5551234"}), modem.Commands());
    EXPECT_TRUE(Ras_IsConnected(h));
    EXPECT_EQ(std::wstring(L"Connected"), Ras_GetState(h));
    EXPECT_TRUE(modem.Dcd());
    // While connected, the COM3 power reads 0, and after the hang-up it reads 4.
    EXPECT_EQ(0u, Com3Power());

    RASENTRY e;
    RASDEVCONFIG d;
    ASSERT_EQ(0u, RasGetEntryProperties(L"RAS-COM3", e, d));
    EXPECT_EQ(L"PPP-COM3", e.deviceName);
    // The specific-address and name-server flags are added to 8728 because addresses were passed.
    EXPECT_EQ(8728u | RASEO_SpecificIpAddr | RASEO_SpecificNameServers, e.options);
    EXPECT_EQ(L"10.1.2.3", e.ipAddress);
    EXPECT_EQ(L"8.8.8.8", e.dnsAddress);
    EXPECT_EQ(30u, d.callSetupFailTimer);
    EXPECT_EQ(19200u, d.baudRate);
    EXPECT_TRUE(d.modemOptions & MDM_FLOWCONTROL_HARD);

    ASSERT_TRUE(VirtualClock::RunFor(7000));
    RAS_STATS cur{};
    // The C handle is the TRasDial object itself.
    static_cast<TRasDial*>(h)->GetCurrentStatistics(cur);
    EXPECT_GE(cur.dwConnectDuration, 7000u);
    // Statistic 13 is the connect duration in whole seconds, and statistic 12 the baud rate.
    EXPECT_EQ(cur.dwConnectDuration / 1000, Ras_GetStatistic(h, 13));
    EXPECT_EQ(0u, Ras_GetStatistic(h, 14));
    EXPECT_GT(Ras_GetStatistic(h, 0), 20u);  // the modem dialogue went through the port
    EXPECT_GT(Ras_GetStatistic(h, 1), 0u);
    EXPECT_EQ(19200u, Ras_GetStatistic(h, 12));

    // Hanging up drops DTR, and the modem (&D2) hangs up.
    EXPECT_TRUE(Ras_Hangup(h));
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_EQ(1u, modem.DtrHangups());
    EXPECT_FALSE(modem.Dcd());
    EXPECT_FALSE(Ras_IsConnected(h));
    EXPECT_EQ(4u, Com3Power());
    // The total keeps the connect time of the finished connection.
    EXPECT_EQ(cur.dwConnectDuration / 1000, Ras_GetStatistic(h, 13));
    EXPECT_TRUE(Ras_Close(h));
}

TEST_F(RasDialTest, ModemRefusalsGiveTheirCodes) {
    const struct {
        const char* number;
        DialOutcome outcome;
        DWORD code;
    } rows[] = {{"1", DialOutcome::Busy, ERROR_LINE_BUSY},
                {"2", DialOutcome::NoAnswer, ERROR_NO_ANSWER},
                {"3", DialOutcome::NoCarrier, ERROR_NO_CARRIER},
                {"4", DialOutcome::NoDialtone, ERROR_NO_DIALTONE}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.number);
        // Each number gets its own refusal after 1500 ms. A fresh object per row must come back
        // disconnected, with no connection left in the platform's list.
        modem.SetDialResult(row.number, row.outcome, 1500 * kMs);
        TRasDial ras;
        // Widens the one-character number.
        const std::wstring number(row.number, row.number + 1);
        EXPECT_EQ(row.code, DialOn(ras, number.c_str()));
        EXPECT_TRUE(ras.IsDisconnected());
        EXPECT_EQ(nullptr, ras.GetConnection());
        std::vector<RASCONN> left;
        RasEnumConnections(left);
        EXPECT_TRUE(left.empty());
    }
    // Without a phone-book entry the platform answers 623.
    HRASCONN conn = nullptr;
    EXPECT_EQ(ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, RasDial(L"MyEntry", L"", L"", &conn));
}

TEST_F(RasDialTest, MonitorHangsUpADialStillRunningAtTheTimeOut) {
    // A silent modem never answers. The monitor hangs the dial up at its 5 s timeout by dropping
    // DTR, and reports a user disconnection.
    modem.SetDefaultDialResult(DialOutcome::Silent, 0);
    uint64_t took = 0;
    {
        TRasDial ras;
        ras.EnableRasMonitor();
        const DWORD r = Run([&] { return ras.Dial(L"COM3:", L"77", L"", L"", false, 9600, false, L"", L"", 0, 5); },
                            20000, &took);
        EXPECT_EQ(ERROR_USER_DISCONNECTION, r);
        EXPECT_TRUE(ras.IsDisconnected());
    }
    EXPECT_GE(took, 5000u);
    EXPECT_LT(took, 5500u);
    EXPECT_EQ(1u, modem.DtrHangups());
    // Without the monitor the modem gets a second more to report, then the dial gives up.
    TRasDial plain;
    const DWORD r = Run([&] { return plain.Dial(L"COM3:", L"77", L"", L"", false, 9600, false, L"", L"", 0, 5); },
                        20000, &took);
    EXPECT_EQ(ERROR_NO_ANSWER, r);
    EXPECT_GE(took, 6000u);
    EXPECT_LT(took, 6500u);
}

TEST_F(RasDialTest, CarrierLossDisconnects) {
    TRasDial ras;
    ASSERT_EQ(0u, DialOn(ras));
    EXPECT_FALSE(ras.IsDisconnected());
    // The far end drops the carrier; within 500 ms the object sees the loss and releases the port,
    // so an exclusive open of COM3: succeeds.
    modem.PeerHangup();
    ASSERT_TRUE(VirtualClock::RunFor(500));
    EXPECT_TRUE(ras.IsDisconnected());
    EXPECT_EQ(L"Disconnected", ras.GetRasConnectionState());
    // The port is free again.
    HANDLE port = CreateFile(L"COM3:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(INVALID_HANDLE_VALUE, port);
    CloseHandle(port);
}

TEST_F(RasDialTest, TakingAConnectionOverLeavesItUp) {
    TRasDial owner;
    ASSERT_EQ(0u, DialOn(owner));
    {
        TRasDial other;
        // The port name matches regardless of case, and the object takes over the same connection
        // handle. Neither this object nor the reader hangs it up when destroyed, since DCD is
        // still up afterwards.
        ASSERT_TRUE(other.ManageExisting(L"com3:"));
        EXPECT_EQ(3, other.GetPort());
        EXPECT_EQ(owner.GetConnection(), other.GetConnection());
    }
    {
        TRasDial reader;
        reader.SetConnection(L"RAS-COM3", owner.GetConnection());
        EXPECT_EQ(L"Connected", reader.GetRasConnectionState());
    }
    ASSERT_TRUE(VirtualClock::RunFor(200));
    EXPECT_TRUE(modem.Dcd());
    EXPECT_EQ(L"Connected", owner.GetRasConnectionState());
    // There is no connection on COM4.
    EXPECT_FALSE(TRasDial().ManageExisting(L"COM4:"));

    // The IP configuration lists the connection and leaves it up.
    CString text;
    // Only the RAS part of the report is compared, and producing it leaves the connection up.
    IpConfig(text, false, false);
    const std::wstring report = text.c_str();
    EXPECT_EQ(L"RAS/PPP/GPRS Connections:\r\n   1: RAS-COM3 (Connected)\r\n",
              report.substr(report.find(L"RAS/PPP")));
    EXPECT_EQ(L"Connected", owner.GetRasConnectionState());

    // Any object hangs it up by the port's name, by DTR.
    EXPECT_TRUE(TRasDial::ForceHangup(L"COM3:"));
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_EQ(1u, modem.DtrHangups());
    EXPECT_TRUE(owner.IsDisconnected());
    // With nothing left on COM3 the second forced hang-up fails.
    EXPECT_FALSE(TRasDial::ForceHangup(L"COM3:"));
}

TEST(RasDial, SetConnectionTakesThePortFromAnEightCharacterEntryName) {
    const struct {
        const wchar_t* name;
        int port;
    } rows[] = {{L"RAS-COM3", 3}, {L"RAS-COM10", 0}, {L"MyEntry", 0}, {L"RAS-GPR1", 0}, {L"", 0}};
    for (const auto& row : rows) {
        TRasDial ras;
        ras.SetConnection(row.name, nullptr);
        EXPECT_EQ(row.port, ras.GetPort()) << row.name;
    }
}

TEST(RasDial, PortNumberReadsTheWholeNumberOfAPortName) {
    const struct {
        const wchar_t* name;
        int port;
    } rows[] = {{L"COM1:", 1}, {L"com9", 9}, {L"COM10:", 10}, {L"COM13:", 13}, {L"COM0:", 0},
                {L"COM1X:", 0}, {L"COM1::", 0}, {L"COM:", 0}, {L"COMPORT", 0}, {L"GPS1:", 0},
                {L"", 0},       {L"COM99999999999:", 0}};
    for (const auto& row : rows) EXPECT_EQ(row.port, TRasDial::PortNumber(row.name)) << row.name;
}

// A connection on COM13 powers no other port: COM1's power stays as it was.
TEST_F(RasDialTest, AConnectionOnAPortAboveNineLeavesComOneAlone) {
    sim::HayesModem far;
    ASSERT_TRUE(SetCommPortMapping(L"COM13:", "sim:COM13"));
    ASSERT_TRUE(sim::AttachToPort(L"COM13:", &far));
    far.SetDefaultDialResult(DialOutcome::Connect, 2000 * kMs);
    // The COM1 power (device 32) is set to 4, then 0, and a connection on COM13 must leave it
    // unchanged through both the dial and the hang-up.
    for (DWORD state : {DWORD(4), DWORD(0)}) {
        ASSERT_TRUE(board::SetDevicePower(32, state));
        TRasDial ras;
        ASSERT_TRUE(ras.CreateModemSettings(L"COM13:", L"", L"", false));
        const DWORD r = Run([&] { return ras.Dial(L"COM13:", L"5551234", L"station", L"secret", false, 19200, false,
                                                  L"", L"", 8728, 30); },
                            10000);
        EXPECT_EQ(0u, r);
        EXPECT_EQ(13, ras.GetPort());
        DWORD com1 = 99;
        ASSERT_TRUE(board::GetDevicePower(32, com1));
        EXPECT_EQ(state, com1);
        EXPECT_TRUE(ras.Hangup());
        ASSERT_TRUE(VirtualClock::RunFor(100));
        ASSERT_TRUE(board::GetDevicePower(32, com1));
        EXPECT_EQ(state, com1);
    }
    sim::Detach(&far);
}

// Every C entry point checks for a null handle, and Ras_Close accepts null and reports success.
TEST(RasDial, NullHandlesAnswerTheirFailureValues) {
    EXPECT_EQ(ERROR_INVALID_PORT_HANDLE,
              Ras_Dial(nullptr, L"COM3:", L"1", L"", L"", 0, 9600, 0, L"", L"", 0, 10));
    EXPECT_FALSE(Ras_Hangup(nullptr));
    EXPECT_FALSE(Ras_IsConnected(nullptr));
    EXPECT_EQ(nullptr, Ras_GetState(nullptr));
    EXPECT_FALSE(Ras_ManageExisting(nullptr, L"COM3:"));
    EXPECT_FALSE(Ras_NeedReboot(nullptr));
    EXPECT_EQ(0u, Ras_GetStatistic(nullptr, 13));
    EXPECT_FALSE(Ras_CreateModemSettings(nullptr, L"COM3:", L"", L"", 0));
    EXPECT_FALSE(Ras_CreateAPNSettings(nullptr, L"COM3:", L"apn", L"", 0));
    EXPECT_EQ(0u, Ras_CleanSettings(nullptr, L"COM3:"));
    EXPECT_TRUE(Ras_Close(nullptr));
    // A fresh object is disconnected and hangs up nothing.
    void* h = Ras_Open();
    EXPECT_EQ(std::wstring(L"Disconnected"), Ras_GetState(h));
    EXPECT_TRUE(Ras_Hangup(h));
    Ras_Close(h);
}

TEST_F(RasDialTest, OverLongNumbersAndCredentialsAreRefusedBeforeDialling) {
    TRasDial ras;
    // A 129-digit number is refused with DIAL_ENTRY_FAILED, and a 257-character name or password
    // with ERROR_INVALID_PARAMETER, all before the modem is dialled. 128 digits still go through.
    // Two seconds of clock are enough for a refusal.
    const std::wstring number(129, L'5'), longest(128, L'5'), name(257, L'u');
    EXPECT_EQ(TRasDial::DIAL_ENTRY_FAILED, DialOn(ras, number.c_str()));
    const DWORD r = Run([&] { return ras.Dial(L"COM3:", L"1", name.c_str(), L"", false, 9600, false, L"", L"", 0, 10); },
                        2000);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, r);
    const DWORD r2 = Run([&] { return ras.Dial(L"COM3:", L"1", L"", name.c_str(), false, 9600, false, L"", L"", 0, 10); },
                         2000);
    EXPECT_EQ(ERROR_INVALID_PARAMETER, r2);
    EXPECT_TRUE(modem.Dialled().empty());
    EXPECT_EQ(0u, DialOn(ras, longest.c_str()));
    EXPECT_EQ(std::vector<std::string>{std::string(128, '5')}, modem.Dialled());
}

}  // namespace

// ---- the same dial-up through the cellular modem simulator's packet-data channel ----

namespace {

// Maps the cellular modem's three ports to simulator 6 and forces COM6: to full power, keeping the
// handle so that TearDown can release it. TearDown also hangs up any connection left and detaches
// the modem.
class RasDialCellular : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM6:", "sim:CELL6"));
        ASSERT_TRUE(SetCommPortMapping(L"GPR6:", "sim:GPR6"));
        ASSERT_TRUE(SetCommPortMapping(L"SMS6:", "sim:SMS6"));
        ASSERT_TRUE(modem.AttachToPorts());
        power = board::SetPowerRequirement(L"COM6:", board::PwrDeviceD0, board::POWER_NAME | board::POWER_FORCE,
                                           nullptr, 0);
        ASSERT_NE(nullptr, power);
    }
    void TearDown() override {
        std::vector<RASCONN> left;
        RasEnumConnections(left);
        for (const RASCONN& c : left) RasHangUp(c.handle);
        board::ReleasePowerRequirement(power);
        modem.Detach();
    }
    // Dials *99***1# on GPR6: at 115200 baud on a spawned thread, as Run does for COM3:.
    DWORD Dial(TRasDial& ras, uint64_t runMs, uint64_t* tookMs = nullptr, DWORD timeout = 30) {
        DWORD result = 0xFFFFFFFF;
        uint64_t took = 0;
        HANDLE th = testsupport::Spawn([&] {
            const uint64_t t0 = GetTickCount64();
            result = ras.Dial(L"GPR6:", L"*99***1#", L"", L"", false, 115200, false, L"", L"", 0, timeout);
            took = GetTickCount64() - t0;
        });
        EXPECT_TRUE(VirtualClock::RunFor(runMs));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(th, INFINITE));
        CloseHandle(th);
        if (tookMs) *tookMs = took;
        return result;
    }
    // The Hayes simulator behind the packet-data channel, which sees the dial and the DTR.
    sim::HayesModem& Data() { return modem.Modem(sim::CellularModem::Channel::Data); }

    sim::CellularModem modem{6};
    HANDLE power = nullptr;
};

TEST_F(RasDialCellular, ConnectsCountsConnectTimeAndHangsUpByDtr) {
    TRasDial ras;
    ASSERT_EQ(0u, Dial(ras, 10000));
    EXPECT_EQ(std::vector<std::string>{"*99***1#"}, Data().Dialled());
    EXPECT_TRUE(Data().Dcd());
    ASSERT_TRUE(VirtualClock::RunFor(7000));
    RAS_STATS cur{};
    ras.GetCurrentStatistics(cur);
    EXPECT_GE(cur.dwConnectDuration, 7000u);
    EXPECT_TRUE(ras.Hangup());
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_EQ(1u, Data().DtrHangups());
    EXPECT_FALSE(Data().Dcd());
    EXPECT_TRUE(ras.IsDisconnected());
}

TEST_F(RasDialCellular, BusyAndTheMonitorsTimeOut) {
    // Busy after 500 ms, then a silent channel that the monitor hangs up at 5 s by DTR.
    modem.SetDialResult("*99***1#", DialOutcome::Busy, 500 * kMs);
    {
        TRasDial ras;
        EXPECT_EQ(ERROR_LINE_BUSY, Dial(ras, 10000));
    }
    modem.SetDialResult("*99***1#", DialOutcome::Silent, 0);
    TRasDial ras;
    ras.EnableRasMonitor();
    uint64_t took = 0;
    EXPECT_EQ(ERROR_USER_DISCONNECTION, Dial(ras, 20000, &took, 5));
    EXPECT_GE(took, 5000u);
    EXPECT_LT(took, 5500u);
    EXPECT_EQ(1u, Data().DtrHangups());
}

TEST_F(RasDialCellular, UnpoweredModemDoesNotConnect) {
    // Without the forced power the dial fails within its 5 s timeout, and no digits reach the data
    // channel.
    board::ReleasePowerRequirement(power);
    power = nullptr;
    TRasDial ras;
    EXPECT_NE(0u, Dial(ras, 60000, nullptr, 5));
    EXPECT_TRUE(Data().Dialled().empty());
}

}  // namespace
