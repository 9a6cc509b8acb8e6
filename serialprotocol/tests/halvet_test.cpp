/*
 * Tests the serial port manager Halvet against a fake remote program. It covers the port
 * configuration sent as ComRestart (opcode 125) and the adoption of the ports the remote serves.
 * It also covers reading and writing the setup section, registering ports, starting and stopping,
 * and alarm call-outs over BXP and radio. The remaining tests cover the setup listing and the
 * manager staying responsive while ports open or restart. Halvet, BXP, Station, Coms and Setup are
 * process-wide objects. Each fixture starts the fake, names the station STN and enables alarms;
 * TearDown waits for background work, then stops the manager and clears alerts. The clock tests
 * select the virtual clock first, so time moves only while the test runs it.
 */
#include "serialprotocol/halvet.h"
#include "serialprotocol/tagops.h"
#include "setup/sensordata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "base/services/formattedfile.h"
#include "bxpsupport/bxp.h"
#include "halvettest.h"
#include "platform/kernel/sync.h"
#include "ports/coms.h"
#include "setup/setup.h"
#include "setup/station.h"
#include "setup/xmlsetup.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

using namespace halvettest;
using testsupport::ReportLines;

namespace {

// The alarm thread reports this line each time it waits with no self-timed call-out due, and the
// tests count it to know a round has ended.
const wchar_t* const kStandbyForever = L"BXP: Standby - mS until next selftimed: -1";

// The manager against the fake remote program, which serves COM1: to COM9: unless a test says
// otherwise. The station is STN; call-outs go to BASE.
class HalvetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.Start());
        ASSERT_TRUE(Station.SetStationName(L"STN"));
        // Ports are configurable here; AFixedInternalPortKeepsItsPurpose turns fixed ports on for
        // itself.
        TComs::FixedInternalPorts(false);
        BXP.EnableAlarm();  // as while recording runs
    }
    void TearDown() override {
        // Any background restart finishes before the stop, so the next test begins with a stopped
        // manager.
        Halvet.WaitBackground(INFINITE);
        Halvet.Stop();
        BXP.ClearAlert(0);
        BXP.EnableAlarm();
    }
    // Reads a "Halvet" section from its text (without the section's own start tag).
    static void Read(const std::wstring& elements) {
        CXMLSetup xml;
        // The given elements are wrapped in the section tags, and the start tag is read off here,
        // because ReadSetup is handed the section after its start tag.
        xml.OpenText((L"<Halvet>\r\n" + elements + L"</Halvet>\r\n").c_str());
        CXMLToken token;
        xml.ReadNextToken(token);
        Halvet.ReadSetup(xml);
        // Reading triggers a background restart; waiting here makes its effects visible to the
        // test.
        Halvet.WaitBackground(INFINITE);
    }
    static std::wstring Written() {
        CXMLSetup xml;
        Halvet.WriteSetup(xml);
        return xml.GetOutput().c_str();
    }
    static void Connect(int port, int kind, bool enabled = true) {
        // Tests number ports from 1, while GetComSetup indexes them from 0.
        TComSetup& s = Halvet.GetComSetup(port - 1);
        s.SetConnection(kind);
        s.Enabled = enabled;
    }
    // The text of the count-th ComRestart.
    static std::string Restart(FakeRemoteService& fake, size_t count) {
        if (!fake.WaitForOpcode(125, count)) return "<none>";
        const auto fields = fake.Fields(125);
        std::string text(fields[count - 1].data.begin(), fields[count - 1].data.end());
        // The text ends at the first NUL inside the field, and the bytes after it are dropped.
        return text.substr(0, text.find('\0'));
    }

    FakeRemoteService fake;
};

TEST_F(HalvetTest, ThePortConfigurationToldToTheRemoteProgram) {
    struct Case {
        int port, kind, baud;
        double ack;
        int retries;
        double reply, carrier;
        const char* text;
    };
    // Each row gives the port, the connection kind, the baud, ack delay, retries, reply delay and
    // carrier delay, then the text expected. The second and third rows differ only in their
    // timings: 10/3/30/1 is listed, while 3/3/10/1 sends the baud alone. The voice row sends only
    // its baud despite other timings.
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, 0, "COM1:115200"},
        {3, 2, 9600, 10, 3, 30, 1, "COM1:115200 RADIO3:9600,10.0,3,30.0,1.0"},
        {3, 2, 9600, 3, 3, 10, 1, "COM1:115200 RADIO3:9600"},
        {4, 4, 115200, 5, 7, 20, 2.5, "COM1:115200 VOICE4:115200"},
        {6, 6, 19200, 2.5, 1, 4, 0.5, "COM1:115200 RS6:19200,2.5,1,4.0,0.5"},
        {9, 3, 2400, 3, 3, 10, 2, "COM1:115200 MODEM9:2400,3.0,3,10.0,2.0"},
        {5, 5, 1200, 3, 4, 10, 1, "COM1:115200 BXP5:1200,3.0,4,10.0,1.0"},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        // Every port but COM1 is reset, so each case starts with at most the one connection it
        // sets.
        for (int i = 1; i < HALVET_PORTS; ++i) Halvet.GetComSetup(i).Init();
        if (c.port) {
            TComSetup& s = Halvet.GetComSetup(c.port - 1);
            s.SetConnection(c.kind);
            s.BaudRate = c.baud;
            s.AckDelay = c.ack;
            s.NumRetries = c.retries;
            s.ReplyDelay = c.reply;
            s.CarrierDelay = c.carrier;
        }
        // Each sync sends one ComRestart, and sent counts them so that Restart reads the newest.
        Halvet.SyncRemoteToComs();
        EXPECT_EQ(Restart(fake, ++sent), c.text);
    }
    // Not acknowledged: reported.
    ReportLines lines;
    // The accepting reply carries 0, as the handler further down returns; a 1 here counts as not
    // acknowledged.
    fake.SetHandler(125, [](const FakeRemoteService::Field&) { return FakeRemoteService::MakeField(1, {125}); });
    Halvet.SyncRemoteToComs();
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Unable to inform Remote of port changes"));
}

TEST_F(HalvetTest, ThePortsTheRemoteProgramServesAreAdopted) {
    // The remote's list mixes a lower-case kind, an unknown kind, a zero baud and an unreadable
    // baud to test how ports are adopted.
    fake.SetPorts({{1, "COM1:", "COM1:9600"},
                   {2, "COM2:", "RADIO2:4800"},
                   {3, "COM3:", "BXP3:9600"},
                   {4, "COM4:", "radio4:9600,10.0"},
                   {5, "COM5:", "MODEM5:0"},
                   {6, "COM6:", "RS6:19200"},
                   {7, "COM7:", "XYZ7:9600"},
                   {8, "COM8:", "VOICE8:x"},
                   {9, "COM9:", "VOICE9:2400"}});
    // COM6 has its own connection before the sync, and adoption must leave it alone.
    Connect(6, connBXP);
    Halvet.SyncComsToRemote();
    struct Case {
        int port, connection, baud;
    };
    // COM4 is adopted as radio despite its lower-case kind. COM7's unknown kind and COM8's
    // unreadable rate leave those ports without a connection. COM9 becomes voice at 2400.
    const Case cases[] = {
        {1, connDirect, 115200},  // port 1 is Direct already
        {2, connNone, 4800},      // COM2 and COM3 are only made known to the registry
        {3, connNone, 9600},  {4, connRadio, 9600}, {5, connNone, 115200},  // zero: skipped
        {6, connBXP, 115200},                                                 // has its own
        {7, connNone, 115200}, {8, connNone, 115200}, {9, connVoice, 2400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Halvet.GetComSetup(c.port - 1).GetConnection(), c.connection) << c.port;
        EXPECT_EQ(Halvet.GetComSetup(c.port - 1).BaudRate.AsInteger(), c.baud) << c.port;
    }
    // COM2 is known to the registry as a port, but with an empty prefix.
    EXPECT_TRUE(Coms.IsPort(2));
    EXPECT_EQ(Coms.GetPrefix(2), CString(L""));
    EXPECT_EQ(Coms.GetPrefix(4), CString(L"Radio"));
    EXPECT_EQ(Coms.GetPrefix(9), CString(L"Voice"));
    // No list: nothing changes.
    fake.SetHandler(94, [](const FakeRemoteService::Field&) { return FakeRemoteService::MakeField(1, {94}); });
    // With the list refused, COM7 stays without a connection after the sync.
    Halvet.GetComSetup(6).SetConnection(connNone);
    Halvet.SyncComsToRemote();
    EXPECT_EQ(Halvet.GetComSetup(6).GetConnection(), connNone);
}

// A setup load resets the section and then reads it, each followed by a background restart. The
// restarts go by the loaded setup: Remote is never told the defaults in between, which would
// drop the BXP line COM2 that the setup and Remote both name, and a PC's session on it.
TEST_F(HalvetTest, TheRestartsOfASetupLoadTellRemoteTheLoadedPorts) {
    fake.SetPorts({{1, "COM1:", "COM1:115200"}, {2, "COM2:", "BXP2:115200"}});
    // The setup's write lock is held as a setup load holds it, so the restart after InitSetup
    // cannot finish until the lock is released.
    ASSERT_TRUE(::Setup.LockWrite(INFINITE));
    ASSERT_TRUE(Halvet.InitSetup());
    // The reset's restart waits for the load (it cannot end while the setup is held).
    EXPECT_FALSE(Halvet.WaitBackground(1000));
    CXMLSetup xml;
    // Connection 5 is the BXP kind, as the BXP5 row of the configuration table shows.
    xml.OpenText(L"<Halvet>\r\n\t<Com2\r\n\t\tConnection = \"5#9\"\r\n\t\tBaudRate = \"115200#9\"\r\n\t/>\r\n</Halvet>\r\n");
    CXMLToken token;
    xml.ReadNextToken(token);
    ASSERT_TRUE(Halvet.ReadSetup(xml));
    ::Setup.UnlockWrite();
    // Only after the unlock can both restarts, the reset's and the read's, finish.
    ASSERT_TRUE(Halvet.WaitBackground(INFINITE));
    const auto restarts = fake.Fields(125);
    ASSERT_FALSE(restarts.empty());
    // Every restart sent, the reset's included, names COM2 as BXP; none of them carried the
    // defaults.
    for (const auto& r : restarts) {
        const std::string text(r.data.begin(), r.data.end());
        EXPECT_EQ(text.substr(0, text.find('\0')), "COM1:115200 BXP2:115200");
    }
    EXPECT_EQ(Halvet.GetLongStatus(2).Left(5), CString(L"BXP2:"));  // its handler runs
}

TEST_F(HalvetTest, TheSetupSectionIsReadTokenByToken) {
    ReportLines lines(REPORT_WARNING);
    // Colour and Speed are unknown settings, and Com5 is read normally. "com4" is lower case and
    // Com0 is not a port, so each of their BaudRate settings is reported as an unknown token. Com1
    // asks for connection 3, and Com6 gives a connection without a type mark.
    Read(L"\t<Settings\r\n\t\tMasterID = \"MAIN#36\"\r\n\t\tColour = \"red\"\r\n\t/>\r\n"
         L"\t<Com3\r\n\t\tConnection = \"2#9\"\r\n\t\tBaudRate = \"9600#9\"\r\n\t\tAckDelay = \"2.5#18\"\r\n"
         L"\t\tPhoneNumber1 = \"555\"\r\n\t\tSpeed = \"1#9\"\r\n\t/>\r\n"
         L"\t<Com5\r\n\t\tBaudRate = \"4800#9\"\r\n\t/>\r\n"
         L"\t<com4\r\n\t\tBaudRate = \"1200#9\"\r\n\t/>\r\n"
         L"\t<Com0\r\n\t\tBaudRate = \"300#9\"\r\n\t/>\r\n"
         L"\t<Com1\r\n\t\tConnection = \"3#9\"\r\n\t/>\r\n"
         L"\t<Com6\r\n\t\tConnection = \"2\"\r\n\t/>\r\n");
    EXPECT_EQ(Halvet.MasterID.AsCString(), CString(L"MAIN"));
    // An untyped connection is a connection all the same: the port is the Radio's.
    EXPECT_EQ(Halvet.GetComSetup(5).GetConnection(), connRadio);
    EXPECT_TRUE(Halvet.GetComSetup(5).Connection.IsInteger());
    EXPECT_EQ(BXP.GetMasterID(), CString(L"MAIN"));  // applied at once
    TComSetup& com3 = Halvet.GetComSetup(2);
    EXPECT_EQ(com3.GetConnection(), connRadio);
    EXPECT_EQ(com3.BaudRate.AsInteger(), 9600);
    EXPECT_TRUE(com3.BaudRate.IsInteger());
    EXPECT_DOUBLE_EQ(com3.AckDelay.AsDouble(), 2.5);
    EXPECT_TRUE(com3.AckDelay.IsDouble());
    EXPECT_EQ(com3.PhoneNumber1.AsCString(), CString(L"555"));
    EXPECT_EQ(Halvet.GetComSetup(4).BaudRate.AsInteger(), 4800);  // COM5 is read
    // The lower-case element did not match, so COM4 keeps 115200.
    EXPECT_EQ(Halvet.GetComSetup(3).BaudRate.AsInteger(), 115200);
    EXPECT_EQ(Halvet.GetComSetup(0).GetConnection(), connDirect);  // port 1 stays Direct
    EXPECT_EQ(Coms.GetPrefix(3), CString(L"Radio"));
    for (const wchar_t* name : {L"Colour", L"Speed", L"BaudRate"})
        EXPECT_TRUE(lines.Has(REPORT_WARNING, CString(L"THalvet::ReadSetup eating unknown token: ") + name + L"."))
            << name;
    EXPECT_EQ(lines.Count(REPORT_WARNING), 4);  // Colour, Speed, com4's and Com0's BaudRate

    // Written back: COM5 never; the connection first, then what differs from the defaults.
    const std::wstring written = Written();
    EXPECT_EQ(written.find(L"<Com5"), std::wstring::npos);
    for (const wchar_t* element : {L"<Com1", L"<Com2", L"<Com3", L"<Com4", L"<Com6", L"<Com9"})
        EXPECT_NE(written.find(element), std::wstring::npos) << element;
    const size_t com3At = written.find(L"<Com3");
    // The first Connection after "<Com3" has the value 2, so the connection leads COM3's element.
    EXPECT_EQ(written.find(L"Connection = \"2#", com3At), written.find(L"Connection", com3At));
    EXPECT_NE(written.find(L"BaudRate = \"9600#", com3At), std::wstring::npos);
    // The next Connection after COM3's belongs to COM4, so COM3's element holds exactly one.
    EXPECT_EQ(written.find(L"Connection", written.find(L"Connection", com3At) + 1),
              written.find(L"Connection", written.find(L"<Com4")));  // once per port
    // NumRetries still has its default, so it is not written.
    EXPECT_EQ(written.find(L"NumRetries", com3At), std::wstring::npos);
    EXPECT_NE(written.find(L"MasterID = \"MAIN#"), std::wstring::npos);
}

TEST_F(HalvetTest, AFixedInternalPortKeepsItsPurpose) {
    // With fixed internal ports, COM2 is given the Radio purpose and COM3 an empty purpose.
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(2, L"Radio");
    TComs::SetFixedPurpose(3, L"");
    // InitSetup applies the purposes, so COM2 is Radio before any setup is read.
    Halvet.InitSetup();
    Halvet.WaitBackground(INFINITE);
    EXPECT_EQ(Halvet.GetComSetup(1).GetConnection(), connRadio);
    // Com2 asks for BXP against its Radio purpose, so the whole element is ignored, baud included.
    // Com3 asks for a connection without a purpose and stays none. Com4 has no fixed purpose and
    // is read as Radio at 2400.
    Read(L"\t<Com2\r\n\t\tConnection = \"5#9\"\r\n\t\tBaudRate = \"9600#9\"\r\n\t/>\r\n"
         L"\t<Com3\r\n\t\tConnection = \"1#9\"\r\n\t\tBaudRate = \"4800#9\"\r\n\t/>\r\n"
         L"\t<Com4\r\n\t\tConnection = \"2#9\"\r\n\t\tBaudRate = \"2400#9\"\r\n\t/>\r\n");
    EXPECT_EQ(Halvet.GetComSetup(1).GetConnection(), connRadio);
    EXPECT_EQ(Halvet.GetComSetup(1).BaudRate.AsInteger(), 115200);
    EXPECT_EQ(Halvet.GetComSetup(2).GetConnection(), connNone);  // COM3 without a purpose
    EXPECT_EQ(Halvet.GetComSetup(2).BaudRate.AsInteger(), 115200);
    EXPECT_EQ(Halvet.GetComSetup(3).GetConnection(), connRadio);
    EXPECT_EQ(Halvet.GetComSetup(3).BaudRate.AsInteger(), 2400);
    // The element that agrees with the purpose is read whole.
    Read(L"\t<Com2\r\n\t\tConnection = \"2#9\"\r\n\t\tBaudRate = \"9600#9\"\r\n\t/>\r\n");
    EXPECT_EQ(Halvet.GetComSetup(1).BaudRate.AsInteger(), 9600);
    TComs::FixedInternalPorts(false);
}

TEST_F(HalvetTest, RegisterAndUnRegister) {
    // Port 1 is Direct already: registering it as Radio yields no event and changes nothing.
    EXPECT_EQ(Halvet.Register(1, connRadio), EDisplayEvents(0));
    EXPECT_EQ(Halvet.UnRegister(1, connDirect, false), EDisplayEvents(0));
    EXPECT_EQ(Halvet.GetComSetup(0).GetConnection(), connDirect);
    // A real change yields SET, sets the prefix and starts a handler in the background.
    EXPECT_EQ(Halvet.Register(3, connRadio), SET);
    EXPECT_EQ(Halvet.GetComSetup(2).GetConnection(), connRadio);
    EXPECT_EQ(Coms.GetPrefix(3), CString(L"Radio"));
    Halvet.WaitBackground(INFINITE);
    EXPECT_FALSE(Halvet.IsStopped());
    ASSERT_TRUE(Halvet.GetHandler(2));
    // Registering the kind a port already has yields SET as well.
    EXPECT_EQ(Halvet.Register(3, connRadio), SET);  // already
    EXPECT_EQ(Halvet.UnRegister(3, connRadio, false), SET);
    EXPECT_EQ(Halvet.GetComSetup(2).GetConnection(), connNone);
    // Unregistering removes the handler and the prefix; doing it again on an empty port still
    // yields SET.
    EXPECT_FALSE(Halvet.GetHandler(2));
    EXPECT_EQ(Coms.GetPrefix(3), CString(L""));
    EXPECT_EQ(Halvet.UnRegister(3, connRadio, false), SET);  // none already
}

TEST_F(HalvetTest, AStationWhoseOnlyPortTheRemoteProgramDoesNotServe) {
    // The remote serves COM2 only, so COM1 cannot be opened.
    fake.SetPorts({{2, "COM2:", ""}});
    ReportLines lines;
    Halvet.Start();
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Starting Direct Connect on COM1:"));
    EXPECT_TRUE(lines.Has(REPORT_ERROR,
                          L"Unable to open and start COM1:, make sure Remote is controlling it. Disabling port for now."));
    EXPECT_TRUE(Halvet.IsStopped());
    EXPECT_FALSE(Halvet.IsAlarmThreadRunning());
    EXPECT_TRUE(Halvet.GetHandler(0));  // kept for the next start
    EXPECT_EQ(Halvet.GetShortStatus(1), CString(L"Failed"));
}

TEST_F(HalvetTest, StartStopAndTheStatusTexts) {
    // COM3 is BXP but disabled, so its normal rate is not in force and the wait has no limit.
    Connect(3, connBXP, false);
    Halvet.GetComSetup(2).TxNormalRate = L"00:15:00";
    ReportLines lines;
    Halvet.Start();
    EXPECT_FALSE(Halvet.IsStopped());
    ASSERT_TRUE(lines.WaitFor(kStandbyForever));  // no rate in force: no limit
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Starting BXP Connect on COM3:"));
    EXPECT_EQ(Restart(fake, 1), "COM1:115200 BXP3:115200");
    // Statuses take port numbers from 1: COM3 is Disabled, COM1 is Standby-On, and unconnected
    // COM4 is also Disabled.
    EXPECT_EQ(Halvet.GetShortStatus(3), CString(L"Disabled"));
    EXPECT_EQ(Halvet.GetShortStatus(1), CString(L"Standby-On"));
    EXPECT_EQ(Halvet.GetShortStatus(4), CString(L"Disabled"));
    EXPECT_EQ(Halvet.GetLongStatus(3), CString(L"BXP3: LastAlarm:--:--:-- LastST:--:--:--\r\n"));
    EXPECT_EQ(Halvet.GetLongStatus(4), CString(L""));
    // FormatTime gives a space, the label and the time of day, and leaves out the date.
    EXPECT_EQ(THalvet::FormatTime(TTime(2024, 1, 2, 3, 4, 5, 0), L"X"), CString(L" X:03:04:05"));
    Halvet.Stop();
    EXPECT_TRUE(Halvet.IsStopped());
    EXPECT_FALSE(Halvet.IsAlarmThreadRunning());
    // After a stop COM1 has no handler, unlike after the failed start, which kept it.
    EXPECT_FALSE(Halvet.GetHandler(0));
    EXPECT_EQ(Halvet.GetShortStatus(1), CString(L"Inactive"));
}

// Alerts on COM2 (Radio) and COM3 (BXP): the BXP pass comes first.
class CallOutTest : public HalvetTest {
protected:
    void SetUp() override {
        HalvetTest::SetUp();
        // The peer stations answer on COM2 and COM3 through the fake remote program.
        on2 = std::make_unique<PeerOnPort>(fake, 2, radio.Peer());
        on3 = std::make_unique<PeerOnPort>(fake, 3, bxp.Peer());
        Connect(2, connRadio);
        Connect(3, connBXP);
        Halvet.Start();
        // The first round reschedules, the second waits.
        ASSERT_TRUE(lines.WaitFor(L"BXP: Rescheduling"));
        // Two waiting lines mean the first two rounds are done, which is why standbys starts at 2.
        ASSERT_TRUE(WaitUntil([&] { return lines.Count(kStandbyForever) >= 2; }));
    }
    // The alarm thread has gone round n times more and waits again.
    bool Rounds(int n) {
        // Counts are cumulative, so each call raises the target by n above the previous one.
        const int target = standbys + n;
        standbys = target;
        return WaitUntil([&] { return lines.Count(kStandbyForever) >= target; });
    }
    ReportLines lines{testsupport::kDebugToError};
    BXPStation radio, bxp;
    std::unique_ptr<PeerOnPort> on2, on3;  // off the lines before the peers go
    int standbys = 2;
};

TEST_F(CallOutTest, TheFirstPortThatDeliversClearsEveryAlert) {
    // With alerts on both ports, one frame goes out, on the BXP port, and every alert is cleared.
    BXP.RaiseAlert(2);
    BXP.RaiseAlert(3);
    ASSERT_TRUE(Rounds(1));
    EXPECT_EQ(bxp.Frames().size(), 1u);
    EXPECT_TRUE(radio.Frames().empty());
    EXPECT_EQ(radio.detects.load(), 0);
    EXPECT_FALSE(BXP.InAlert(0));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"BXP: Alarm sent to COM3:") || lines.Contains(L"BXP: Alarm sent to"));
}

TEST_F(CallOutTest, AFailedCallOutClearsItsOwnAlertAndTheNextPortIsCalled) {
    // The BXP peer refuses the alarm, so the call-out goes on to the radio port.
    bxp.nak = true;
    BXP.RaiseAlert(2);
    BXP.RaiseAlert(3);
    ASSERT_TRUE(Rounds(1));
    EXPECT_EQ(bxp.Frames().size(), 1u);
    EXPECT_EQ(radio.Frames().size(), 1u);
    EXPECT_FALSE(BXP.InAlert(0));
    EXPECT_TRUE(lines.Contains(L"BXP: Alarm failed to"));
    EXPECT_TRUE(lines.Contains(L"BXP: Alarm sent to"));
}

TEST_F(CallOutTest, WithAlarmsDisabledNothingIsSentAndTheAlertStays) {
    // With alarms disabled, the round still signals but sends nothing, and alert 3 stays raised.
    BXP.DisableAlarm();
    BXP.RaiseAlert(3);
    ASSERT_TRUE(Rounds(1)) << lines.All();
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"BXP: Alarm Signaled")) << lines.All();
    EXPECT_TRUE(bxp.Frames().empty());
    EXPECT_TRUE(BXP.InAlert(3));
}

TEST_F(CallOutTest, AnAlertRaisedDuringTheCallOutsOutlivesThem) {
    bxp.nak = true;
    // The first frame raises a new alert and disables alarms, so the second round signals again
    // but sends nothing.
    bxp.onFrame = [](const FakeRemoteService::Frame&) {
        BXP.RaiseAlert(5);
        BXP.DisableAlarm();  // the next round sends nothing
    };
    BXP.RaiseAlert(3);
    ASSERT_TRUE(Rounds(2));
    EXPECT_EQ(lines.Count(REPORT_DEBUG, L"BXP: Alarm Signaled"), 2);
    EXPECT_TRUE(BXP.InAlert(5));
    // Alert 3 is cleared by its own failed call-out, while alert 5 outlives it.
    EXPECT_FALSE(BXP.InAlert(3));
}

TEST_F(CallOutTest, TheMasterOfTheSetupFromTheFirstCallOut) {
    // Stopped first, so that reading the setup restarts the manager with master MAIN and COM3 as
    // an enabled BXP port.
    Halvet.Stop();
    Read(L"\t<Settings\r\n\t\tMasterID = \"MAIN#36\"\r\n\t/>\r\n"
         L"\t<Com3\r\n\t\tConnection = \"5#9\"\r\n\t\tEnabled = \"1#9\"\r\n\t/>\r\n");
    ASSERT_FALSE(Halvet.IsStopped());
    BXP.RaiseAlert(3);
    ASSERT_TRUE(WaitUntil([&] { return !bxp.Frames().empty(); }));
    // The frame goes to the setup's master, MAIN, instead of BASE.
    EXPECT_EQ(bxp.Frames()[0].dest, "MAIN");
}

TEST_F(CallOutTest, ASelfTimedCallOutAtItsRate) {
    // Index 2 is COM3, the BXP port, which gets a one-hour normal rate.
    Halvet.GetComSetup(2).TxNormalRate = L"01:00:00";
    Halvet.OnCommunicationsMenuExit();  // a new rate: rescheduled
    ASSERT_TRUE(WaitUntil([&] { return !bxp.Frames().empty(); }));
    EXPECT_EQ(bxp.Frames()[0].fields[0], 3);  // Curdata
    ASSERT_TRUE(lines.WaitFor(L"BXP: SelfTimed sent to"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"BXP: Rescheduling"));
    // The next one is an hour later.
    ASSERT_TRUE(WaitUntil([&] { return lines.Contains(L"BXP: Standby - mS until next selftimed: 3"); }));
    EXPECT_EQ(bxp.Frames().size(), 1u);
}

TEST_F(HalvetTest, LeavingTheCommunicationsMenu) {
    // A new master ID is passed to BXP on leaving the menu.
    Halvet.MasterID = L"HQ";
    Halvet.OnCommunicationsMenuExit();
    EXPECT_EQ(BXP.GetMasterID(), CString(L"HQ"));
    Halvet.GetComSetup(2).BaudRate = 9600;  // a line setting: restarted
    Halvet.OnCommunicationsMenuExit();
    Halvet.WaitBackground(INFINITE);
    EXPECT_FALSE(Halvet.IsStopped());
    EXPECT_FALSE(Halvet.GetComSetup(2).BaudRate.IsModified());  // the start took the mark
}

// Collects the listing in memory; WriteLine ends each line with CR LF, as the golden text does.
class FormattedText : public TFormattedFile {
public:
    void Write(LPCTSTR text) override { out += text; }
    void WriteLine(LPCTSTR text) override {
        out += text;
        out += L"\r\n";
    }
    std::wstring out;
};

TEST_F(HalvetTest, TheSetupListingOfAVoicePort) {
    TComSetup& s = Halvet.GetComSetup(3);
    s.SetConnection(connVoice);
    s.Enabled = true;
    // AnswerMode 2 is listed by its name, Voice&Data.
    s.AnswerMode = 2;
    s.PhoneNumber1 = L"5551234";
    s.PhoneNumber3 = L"5559876";
    s.DialInMsg = L"SpeakPhrase Hello,SpeakAllTags";
    s.Language = L"Deutsch";
    FormattedText f;
    EXPECT_TRUE(Halvet.WriteFormattedSetup(f, 4));
    // Only the phone numbers that are set appear. The message is split at its commas into numbered
    // steps, and an empty message shows None.
    const std::wstring golden =
        L"COM4: SETUP (Voice)\r\n"
        L" BaudRate:              115200\r\n"
        L" MasterID:                BASE\r\n"
        L" Enabled:                  Yes\r\n"
        L" TxNormalRate:        00:00:00\r\n"
        L" TxAlarmRate:         00:00:00\r\n"
        L" CarrierDelay:               1\r\n"
        L" ReplyDelay:                30\r\n"
        L" AckDelay:                  10\r\n"
        L" NumRetries:                 3\r\n"
        L" RetryDelay:                 0\r\n"
        L" AnswerMode:        Voice&Data\r\n"
        L" RingToAnswer:               2\r\n"
        L" PhoneNumber1:         5551234\r\n"
        L" PhoneNumber3:         5559876\r\n"
        L" RedialDelay:         00:01:00\r\n"
        L" NumRedials:                 3\r\n"
        L" Language:             Deutsch\r\n"
        L" DialInMsg: \r\n"
        L"   1. SpeakPhrase Hello\r\n"
        L"   2. SpeakAllTags\r\n"
        L" DialOutMsg: \r\n"
        L"   None\r\n"
        L"\r\n";
    EXPECT_EQ(f.out, golden);
    // Port 1 has no schedule of its own.
    FormattedText one;
    Halvet.WriteFormattedSetup(one, 1);
    EXPECT_EQ(one.out.find(L"Enabled"), std::wstring::npos);
    EXPECT_EQ(one.out.rfind(L"COM1: SETUP (Direct)\r\n", 0), 0u);
}

// A key sequence is a password: the listing shows it masked.
TEST_F(HalvetTest, TheSetupListingMasksKeySequences) {
    TComSetup& s = Halvet.GetComSetup(3);
    s.SetConnection(connVoice);
    s.DialInMsg = L"WaitForPass 4711,SpeakPhrase Hello";
    // The lower-case command is recognised and masked as well.
    s.DialOutMsg = L"waitforpass 4711";
    FormattedText f;
    EXPECT_TRUE(Halvet.WriteFormattedSetup(f, 4));
    EXPECT_NE(f.out.find(L"   1. WaitForPass ****\r\n   2. SpeakPhrase Hello\r\n"), std::wstring::npos) << f.out;
    EXPECT_NE(f.out.find(L" DialOutMsg: \r\n   1. waitforpass ****\r\n"), std::wstring::npos) << f.out;
    // The key digits appear nowhere in the listing.
    EXPECT_EQ(f.out.find(L"4711"), std::wstring::npos);
}

// Remote takes its time to set its ports up (it may take a minute): meanwhile status pages, the
// setup and the menus are answered.
TEST_F(HalvetTest, TheManagerAnswersWhileRemoteSetsItsPortsUp) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> asked{false};
    // The ComRestart handler blocks for up to 50 s until released, which holds Start inside its
    // exchange with the remote.
    fake.SetHandler(125, [&](const FakeRemoteService::Field&) {
        asked = true;
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, std::chrono::seconds(50), [&] { return release; });
        return FakeRemoteService::MakeField(0, {125});
    });
    // Start runs on its own thread because it stays blocked in the handler.
    HANDLE start = testsupport::Spawn([] { Halvet.Start(); });
    ASSERT_TRUE(WaitUntil([&] { return asked.load(); }));
    std::atomic<bool> answered{false};
    std::wstring written;
    HANDLE reader = testsupport::Spawn([&] {
        (void)Halvet.GetLongStatus(1);
        written = Written();
        (void)Halvet.GetEnabled(2);
        answered = true;
    });
    // The 20 s limit is well under the handler's 50 s, so readers that finish here did not wait
    // for the remote.
    EXPECT_TRUE(WaitUntil([&] { return answered.load(); }, 20000)) << "the readers waited for Remote";
    // Start is still blocked, so the readers ran while it was under way.
    EXPECT_FALSE(testsupport::Ended(start));
    {
        std::lock_guard<std::mutex> g(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(WaitForSingleObject(start, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(reader, 60000), WAIT_OBJECT_0);
    CloseHandle(start);
    CloseHandle(reader);
    EXPECT_NE(written.find(L"<Halvet>"), std::wstring::npos);
    EXPECT_FALSE(Halvet.IsStopped());
    // With only COM1 configured, the restart names COM1 alone.
    EXPECT_EQ(Restart(fake, 1), "COM1:115200");
}

// ---- on the virtual clock ----

class HalvetClockTest : public HalvetTest {
protected:
    void SetUp() override {
        // Selected before the base SetUp, so every wait the manager makes uses virtual time.
        ASSERT_TRUE(VirtualClock::Select());
        HalvetTest::SetUp();
    }
    void TearDown() override {
        HalvetTest::TearDown();
        testsupport::KeepTimeMovingAtExit();
    }
};

// COM1 is not served, so its start retries the open for 10 s. Meanwhile time stands still, and
// what status pages, the setup and the menus ask of the manager is answered at once.
TEST_F(HalvetClockTest, TheManagerAnswersWhileAPortIsBeingOpened) {
    // COM1 is not served, so its start keeps retrying the open for 10 s of virtual time.
    fake.SetPorts({{2, "COM2:", ""}});
    ReportLines lines;
    const ULONGLONG t0 = GetTickCount64();
    HANDLE start = testsupport::Spawn([] { Halvet.Start(); });
    // The port's handler is made after its line and then starts.
    ASSERT_TRUE(WaitUntil([] { return Halvet.GetShortStatus(1) == CString(L"Starting"); }));
    std::atomic<bool> answered{false};
    CString longStatus, shortStatus;
    std::wstring listing, written;
    HANDLE reader = testsupport::Spawn([&] {
        longStatus = Halvet.GetLongStatus(1);
        shortStatus = Halvet.GetShortStatus(1);
        FormattedText f;
        Halvet.WriteFormattedSetup(f, 1);
        listing = f.out;
        written = Written();
        (void)Halvet.GetEnabled(2);
        TTime next;
        (void)Halvet.GetTimeOfNextAlarm(next);
        answered = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return answered.load(); })) << "the readers waited for the port's open";
    EXPECT_FALSE(testsupport::Ended(start));
    // Less than 10 s has passed, so the readers did not wait out the retries.
    EXPECT_LT(GetTickCount64() - t0, 10000u);
    // Time is run until the start gives up and both threads have ended.
    testsupport::RunUntil([&] { return testsupport::Ended(start) && testsupport::Ended(reader); }, 120000, 50);
    CloseHandle(start);
    CloseHandle(reader);
    // Now at least the 10 s of retries have passed.
    EXPECT_GE(GetTickCount64() - t0, 10000u);
    EXPECT_EQ(longStatus, CString(L"COM1: LastAlarm:--:--:-- LastST:--:--:--\r\n"));
    EXPECT_EQ(shortStatus, CString(L"Starting"));
    EXPECT_EQ(listing.rfind(L"COM1: SETUP (Direct)\r\n", 0), 0u) << listing;
    EXPECT_NE(written.find(L"<Halvet>"), std::wstring::npos);
    EXPECT_TRUE(lines.Has(REPORT_ERROR,
                          L"Unable to open and start COM1:, make sure Remote is controlling it. Disabling port for now."));
    EXPECT_TRUE(Halvet.IsStopped());
}

// A stop asked for while a port is being opened waits for that start (COM1 started, COM3 not
// served), then stops what it began.
TEST_F(HalvetClockTest, AStopDuringAStartComesAfterIt) {
    // COM1 and COM2 are served and COM3 is not, so COM1 starts and COM3's open keeps retrying.
    fake.SetPorts({{1, "COM1:", ""}, {2, "COM2:", ""}});
    Connect(3, connBXP);
    ReportLines lines;
    HANDLE start = testsupport::Spawn([] { Halvet.Start(); });
    ASSERT_TRUE(lines.WaitFor(L"Started COM1:."));
    ASSERT_TRUE(lines.WaitFor(L"Starting BXP Connect on COM3:"));
    // The stop is asked for while COM3's open is still retrying.
    HANDLE stop = testsupport::Spawn([] { Halvet.Stop(); });
    testsupport::RunUntil([&] { return testsupport::Ended(start) && testsupport::Ended(stop); }, 120000, 50);
    CloseHandle(start);
    CloseHandle(stop);
    // In the log, COM3's failure comes before BXP starts, and BXP stops after that, so the stop
    // waited for the start to finish.
    EXPECT_TRUE(lines.WaitForAfter(L"Unable to open and start COM3:", L"BXP: Started")) << lines.All();
    EXPECT_TRUE(lines.WaitForAfter(L"BXP: Started", L"BXP: Stopping")) << lines.All();
    EXPECT_TRUE(Halvet.IsStopped());
    EXPECT_FALSE(Halvet.IsAlarmThreadRunning());
    EXPECT_FALSE(Halvet.GetHandler(0));
    EXPECT_FALSE(Halvet.GetHandler(2));
}

// Status callbacks and tag operations use the handlers while the manager restarts.
TEST_F(HalvetTest, ARestartWhileTheHandlersAreInUse) {
    BXPStation peer;
    PeerOnPort on3(fake, 3, peer.Peer());
    Connect(3, connBXP);
    Halvet.Start();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<HANDLE> users;
    // Two threads read statuses without pause, while a third reads tags through the handler.
    for (int i = 0; i < 2; ++i) {
        users.push_back(testsupport::Spawn([&] {
            while (!stop) {
                (void)Halvet.GetShortStatus(3);
                (void)Halvet.GetLongStatus(3);
                (void)Halvet.GetShortStatus(1);
            }
        }));
    }
    users.push_back(testsupport::Spawn([&] {
        while (!stop) {
            // The reference keeps the handler alive through GetTag even if a restart replaces it
            // meanwhile.
            if (THandlerRef h = Halvet.GetHandler(2)) {
                int type = 0;
                TValue value;
                if (h->GetTag(L"UP", L"Stage", type, value)) ++reads;
            } else {
                // During a restart the port has no handler for a while.
                Sleep(1);
            }
        }
    }));
    for (int i = 0; i < 3; ++i) {
        const int before = reads;
        // Each restart first waits up to 20 s for a new read, so reads and restarts interleave.
        WaitUntil([&] { return reads > before; }, 20000);
        Halvet.Restart();
    }
    stop = true;
    for (HANDLE h : users) {
        EXPECT_EQ(WaitForSingleObject(h, 60000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_GT(reads.load(), 0);
    EXPECT_FALSE(Halvet.IsStopped());
}

// The engine's tag operations hold the handler for their length: a restart meanwhile lets each
// one complete or fail, and frees the handler only afterwards.
TEST_F(HalvetTest, TagOperationsWhileTheManagerRestarts) {
    BXPStation peer;
    PeerOnPort on3(fake, 3, peer.Peer());
    Connect(3, connBXP);
    Halvet.Start();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, calls{0};
    HANDLE user = testsupport::Spawn([&] {
        while (!stop) {
            CSensorData r;
            ++calls;
            // Port index 2 is COM3, and the peer's Stage:2 reads 12.5.
            if (TTagOps::GetTag(r, 2, L"UP", L"Stage:2", 0, L"", L"")) {
                EXPECT_DOUBLE_EQ(12.5, r.m_Value.AsDouble());
                ++reads;
            }
            (void)TTagOps::SendTime(2, L"UP", 0, L"", L"");
        }
    });
    for (int i = 0; i < 3; ++i) {
        const int before = reads;
        WaitUntil([&] { return reads > before; }, 20000);
        Halvet.Restart();
    }
    stop = true;
    EXPECT_EQ(WaitForSingleObject(user, 60000), WAIT_OBJECT_0);
    CloseHandle(user);
    // Each of the three restarts waited for one more read first.
    EXPECT_GE(reads.load(), 3);
    Halvet.Stop();
    // Stopped: the port has no handler, and the operations fail at once.
    CSensorData r;
    EXPECT_FALSE(TTagOps::GetTag(r, 2, L"UP", L"Stage", 0, L"", L""));
}

TEST(HalvetTables, NamesOfTheLibrary) {
    // The connection tables are indexed by connection kind: kind 6 is RS485, known to the remote
    // as RS.
    EXPECT_STREQ(ConnectionNames[6], L"RS485");
    EXPECT_STREQ(RemoteNames[6], L"RS");
    EXPECT_STREQ(PortNames[8], L"COM9:");
    EXPECT_EQ(BaudRateValues[4], 9600);
    EXPECT_STREQ(BaudRateNames[8], L"115200");
    EXPECT_STREQ(AnswerModeNames[2], L"Voice&Data");
    EXPECT_STREQ(SpeechMacroNames[24], L"Return");
    EXPECT_NE(CString(GetHalvetPath()).Find(L"Halvet"), -1);
    EXPECT_STRNE(GetHalvetVersion(), L"Unknown");
    // The six kinds and port 1 are there from the library's load.
    TStringArray kinds;
    Coms.ListDevices(kinds);
    for (const wchar_t* k : {L"DIRECT", L"RADIO", L"MODEM", L"VOICE", L"BXP", L"RS485"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), CString(k)), kinds.end()) << k;
    EXPECT_EQ(Coms.GetPrefix(1), CString(L"Direct"));
    EXPECT_EQ(Halvet.GetComSetup(0).GetConnection(), connDirect);
    // Each settings object's port equals its index.
    for (int i = 0; i < HALVET_PORTS; ++i) EXPECT_EQ(Halvet.GetComSetup(i).GetPort(), i);
}

}  // namespace
