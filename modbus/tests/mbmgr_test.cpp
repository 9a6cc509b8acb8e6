// The Modbus manager: the engine's hooks, the device kind "MODBUS" in the port registry, ports
// made by Register and by the setup section, the section itself, and ports kept alive while a
// master is borrowed or a holder uses them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "mb_helpers.h"
#include "modbus/mbmgr.h"
#include "modbus/mbselections.h"
#include "platform/serial/serial.h"
#include "ports/coms.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"
#include "testsupport/threads.h"

namespace {

using mbtest::ReportLines;

// These globals are shared with the hooks below, so a test can steer them and read back which ones
// the manager called.
bool g_recording = false;
int g_starts = 0, g_stops = 0;
bool IsRecordingHook() { return g_recording; }
// Adds 1 for an asynchronous call and 100 for a synchronous one, so the totals show which kind
// arrived.
void StartHook(bool async) { g_starts += async ? 1 : 100; }
void StopHook(bool async) { g_stops += async ? 1 : 100; }
CString CurDataHook() { return L"03/05/2024,07:08:09,M1.O1: Stage,12.5,ft,G\r\n"; }
CString SensorsDataHook() { return L"sensors"; }

class MBMgrTest : public ::testing::Test {
protected:
    // Each test starts on the virtual clock, with ports 2, 3, 5, 12 and 0 in the registry, each
    // mapped to a simulated line of its own, and the manager reset to defaults.
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        for (int n : {2, 3, 5, 12, 0}) {
            if (!Coms.IsPort(n)) {
                ASSERT_TRUE(Coms.AddPort(n, L"", nullptr, nullptr)) << n;
            }
            CString name;
            name.Format(L"COM%d:", n);
            ASSERT_TRUE(SetCommPortMapping(name.c_str(), "sim:mgr" + std::to_string(n)));
        }
        // Fixed internal ports are switched off before InitSetup, so the reset makes no port from
        // a fixed purpose.
        TComs::FixedInternalPorts(false);
        MBMgr.InitSetup();
    }
    // Restores the default mode and port set, so the next test does not inherit ports or fixed
    // purposes.
    void TearDown() override {
        TComs::FixedInternalPorts(false);
        MBMgr.InitSetup();
        mbtest::KeepTimeMovingAtExit();
    }
    // The section read from its element lines.
    void Read(const CString& text) {
        CXMLSetup xml;
        xml.OpenText(text);
        CXMLToken token;
        xml.ReadNextToken(token);  // <ModbusMgr>
        MBMgr.ReadSetup(xml);
    }
    std::wstring Written() {
        CXMLSetup xml;
        MBMgr.WriteSetup(xml);
        return xml.GetOutput().c_str();
    }
    // Looks the port up while holding the manager's port lock; the pointer is only used while the
    // port stays registered.
    TMBSerialPort* Find(int n) {
        MBMgr.LockPorts();
        TMBSerialPort* p = MBMgr.FindPort(n);
        MBMgr.UnlockPorts();
        return p;
    }
    ReportLines lines{REPORT_DEBUG | REPORT_WARNING};
};

// Each list must match its entries in order and its by-index flag, and none may be sorted or
// accept additions.
TEST(MBSelections, TheNineListsOfTheLibrary) {
    struct List {
        TSelectionInfo& list;
        std::vector<std::wstring> entries;
        bool byIndex;
    } lists[] = {
        {g_siCOMPorts, {L"COM2:", L"COM3:", L"COM4:", L"COM6:", L"COM7:", L"COM8:", L"COM9:"}, false},
        {g_siRegisterTypes, {L"Discrete Input", L"Coil", L"Input Register", L"Holding Register"}, true},
        {g_siWriteableRegisterTypes, {L"Coil", L"Holding Register"}, false},
        {g_siValueTypes, {L"short", L"ushort", L"int", L"uint", L"float", L"discrete"}, true},
        {g_siMSWTypes, {L"Low Reg", L"Hi Reg"}, true},
        {g_siBaudRates, {L"300", L"1200", L"2400", L"4800", L"9600", L"19200", L"38400", L"56000", L"57600", L"115200"},
         false},
        {g_siParities, {L"Even", L"Odd", L"None"}, false},
        {g_siProtocols, {L"RTU", L"ASCII"}, false},
        {g_siDeviceTypes, {L"Serial", L"TCP/IP"}, false},
    };
    for (const List& l : lists) {
        // The count is asserted first, so the entry loop never reads past the list; the first
        // entry names the list in a failure.
        ASSERT_EQ(l.list.GetCount(), static_cast<int>(l.entries.size())) << l.entries[0];
        for (size_t i = 0; i < l.entries.size(); ++i) EXPECT_EQ(l.list.GetAt(static_cast<int>(i)), l.entries[i].c_str());
        EXPECT_EQ(l.list.IsByIndex(), l.byIndex) << l.entries[0];
        EXPECT_FALSE(l.list.IsSorted());
        EXPECT_FALSE(l.list.CanAdd());
    }
}

// With no hooks set, the manager reports that it is not recording, returns empty data, and the
// start and stop calls reach nothing.
TEST_F(MBMgrTest, HooksOrNothing) {
    EXPECT_FALSE(MBMgr.IsRecording());
    EXPECT_EQ(MBMgr.GetCurData(), L"");
    EXPECT_EQ(MBMgr.GetSensorsData(), L"");
    MBMgr.StartRecording();
    MBMgr.StopRecording();
    MBMgr.SetIsRecordingHook(&IsRecordingHook);
    MBMgr.SetStartRecordingHook(&StartHook);
    MBMgr.SetStopRecordingHook(&StopHook);
    MBMgr.SetGetCurDataHook(&CurDataHook);
    MBMgr.SetGetSensorsDataHook(&SensorsDataHook);
    g_recording = true;
    EXPECT_TRUE(MBMgr.IsRecording());
    // The calls made before the hooks were set are not counted; the one start and the two stops
    // each add 1, so all of them are asynchronous.
    MBMgr.StartRecording();
    MBMgr.StopRecording();
    MBMgr.StopRecording();
    EXPECT_EQ(g_starts, 1);  // asynchronous
    EXPECT_EQ(g_stops, 2);
    EXPECT_EQ(MBMgr.GetCurData(), L"03/05/2024,07:08:09,M1.O1: Stage,12.5,ft,G\r\n");
    EXPECT_EQ(MBMgr.GetSensorsData(), L"sensors");
    // Clearing every hook brings back the no-hook answers.
    MBMgr.SetIsRecordingHook(nullptr);
    MBMgr.SetStartRecordingHook(nullptr);
    MBMgr.SetStopRecordingHook(nullptr);
    MBMgr.SetGetCurDataHook(nullptr);
    MBMgr.SetGetSensorsDataHook(nullptr);
    EXPECT_FALSE(MBMgr.IsRecording());
}

TEST_F(MBMgrTest, RegisterAndUnRegisterThroughThePortRegistry) {
    // OnAppInit adds the MODBUS kind to the port registry, so RegisterDevice can make a port;
    // after OnAppExit the kind is gone, as the end of this test shows.
    MBMgr.OnAppInit();
    EXPECT_EQ(Coms.RegisterDevice(3, L"MODBUS"), SET);
    EXPECT_EQ(Coms.GetDisplayName(3), L"MODBUS3:");
    // A port made through the registry gets the defaults: slave, device ID 1, 19200 baud, no
    // parity, RTU.
    TMBSerialPort* p = Find(3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetSetupTag(), L"SerialPort3");
    EXPECT_TRUE(p->IsSlave());
    EXPECT_EQ(p->m_DeviceID.AsInteger(), 1);
    EXPECT_EQ(p->m_BaudRate.AsInteger(), 19200);
    EXPECT_EQ(p->m_Parity.AsCString(), L"None");
    EXPECT_EQ(p->m_Protocol.AsCString(), L"RTU");
    EXPECT_EQ(p->GetName(), L"COM3:");
    EXPECT_EQ(MBMgr.GetShortStatus(3), L"Started");
    EXPECT_EQ(Coms.GetShortStatus(3), L"Started");
    // The registry's long status ends the port's line with CR LF, while the manager's own long
    // status has none.
    EXPECT_EQ(Coms.GetLongStatus(3), L"COM3:: Started\r\n");

    // The port is taken: a second Register fails its reservation.
    EXPECT_EQ(MBMgr.Register(3), CANCEL);
    // The failed second Register leaves only the one port.
    EXPECT_EQ(MBMgr.GetPortCount(), 1);

    EXPECT_EQ(MBMgr.Register(2), SET);
    lines.Clear();
    // Lines are cleared first, so the check sees only the warning from unregistering a port the
    // manager does not hold.
    EXPECT_EQ(MBMgr.UnRegister(5), CANCEL);
    EXPECT_TRUE(lines.Has(L"Attempt to unregister nonexistant modbus port"));
    EXPECT_EQ(MBMgr.GetShortStatus(2), L"Started");
    EXPECT_EQ(MBMgr.GetShortStatus(3), L"Started");
    EXPECT_EQ(MBMgr.GetShortStatus(5), L"Port not found");
    EXPECT_EQ(MBMgr.GetLongStatus(5), L"Port not found");

    // Releasing through the registry removes the manager's port and its reservation, which leaves
    // only port 2.
    EXPECT_EQ(Coms.UnRegisterDevice(3, false), SET);
    EXPECT_FALSE(Coms.IsReserved(3));
    EXPECT_EQ(MBMgr.GetShortStatus(3), L"Port not found");
    EXPECT_EQ(MBMgr.GetPortCount(), 1);
    // After both exits port 2 reads Stopped, and the unknown kind makes RegisterDevice return 0.
    MBMgr.OnAppExit();
    ::Setup.OnAppExit();
    EXPECT_EQ(MBMgr.GetShortStatus(2), L"Stopped");
    EXPECT_EQ(Coms.RegisterDevice(5, L"MODBUS"), 0);  // the kind is gone
}

// A kind of another library in the registry, with the long status of the alert transmitter.
EDisplayEvents TakeAlert(int port, int) { return Coms.ReservePort(port, L"ALERT", nullptr, nullptr) ? SET : CANCEL; }
// Gives back the reservation that TakeAlert made.
EDisplayEvents LetGoAlert(int port, int, bool) {
    Coms.ReleasePort(port);
    return SET;
}
// Fixed statuses for the other kind; the long one ends in CR LF like a registry line.
CString AlertShort(int, int) { return L"Standby-Off"; }
CString AlertLong(int port, int) {
    CString s;
    s.Format(L"AL%d: Standby-Off\r\n", port);
    return s;
}

// The registry's text of every port, which the "info" text and the status pages show: a
// Modbus slave, a Modbus master and a port of another kind after them, each on a line of its
// own. The ports' own long statuses stay bare lines.
TEST_F(MBMgrTest, EveryPortOnALineOfItsOwnInTheRegistrysText) {
    // Two Modbus ports and one port of the other kind are registered, then port 3 is switched to
    // master by stopping it, changing the role and starting it again.
    MBMgr.OnAppInit();
    ASSERT_TRUE(Coms.AddSupport(L"ALERT", 42, &TakeAlert, &LetGoAlert, &AlertShort, &AlertLong, false));
    ASSERT_EQ(Coms.RegisterDevice(2, L"MODBUS"), SET);
    ASSERT_EQ(Coms.RegisterDevice(3, L"MODBUS"), SET);
    ASSERT_EQ(Coms.RegisterDevice(5, L"ALERT"), SET);
    TMBSerialPort* master = Find(3);
    ASSERT_NE(master, nullptr);
    master->Stop();
    master->m_Slave = false;
    master->Start();

    // The three lines must appear together in port order; the match must start the text or follow
    // CR LF, so the first port begins a line of its own.
    const std::wstring all(Coms.GetStatus().GetString());
    const std::wstring expected = L"COM2:: Started\r\nCOM3:: Started\r\nAL5: Standby-Off\r\n";
    const size_t at = all.find(expected);
    ASSERT_NE(at, std::wstring::npos) << CString(all.c_str()).ToAnsi();
    EXPECT_TRUE(at == 0 || all.compare(at - 2, 2, L"\r\n") == 0) << CString(all.c_str()).ToAnsi();
    // The manager's and the port's long statuses have no CR LF; only the registry's text adds it.
    EXPECT_EQ(MBMgr.GetLongStatus(2), L"COM2:: Started");
    EXPECT_EQ(master->GetLongStatus(), L"COM3:: Started");

    // The other kind's port is unregistered before its support is removed.
    EXPECT_EQ(Coms.UnRegisterDevice(5, false), SET);
    EXPECT_TRUE(Coms.RemoveSupport(L"ALERT"));
    MBMgr.OnAppExit();
    ::Setup.OnAppExit();
}

TEST_F(MBMgrTest, ChangingSlaveToMasterStopsTheSlaveAndLendsTheMaster) {
    ASSERT_EQ(MBMgr.Register(3), SET);
    TMBSerialPort* p = Find(3);
    ASSERT_NE(p, nullptr);
    {
        // A lease on a slave port is empty.
        TMBMasterLease none(L"COM3:");
        EXPECT_FALSE(none);  // a slave port lends no master
    }
    // The port is stopped before its role and baud change and started after; the slave server then
    // stays stopped while the port itself reads Started.
    p->Stop();
    p->m_Slave = false;
    p->m_BaudRate = 9600;
    p->Start();
    EXPECT_EQ(p->m_Server.GetShortStatus(), L"Stopped");
    EXPECT_EQ(MBMgr.GetShortStatus(3), L"Started");
    EXPECT_EQ(MBMgr.GetLongStatus(3), L"COM3:: Started");
    // The lease hands out the port's client object, which carries the new 9600 baud.
    TMBMasterLease lease(L"COM3:");
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease.Get(), &p->m_Client);
    EXPECT_EQ(lease.Get()->Settings().baudRate, 9600);
    // Port 2 is not registered here, so no lease is given.
    EXPECT_FALSE(TMBMasterLease(L"COM2:"));
}

TEST_F(MBMgrTest, SetupTagsOfPorts) {
    // A tag must be "SerialPort" in that case with a suffix: bare "SerialPort", lower-case
    // "serialport2" and "Other" with its inner element are skipped with a warning, while
    // "SerialPortX" makes port 0.
    Read(L"<ModbusMgr>\r\n"
         L"<SerialPort\r\nBaudRate = \"9600#0\"\r\n/>\r\n"
         L"<serialport2\r\nBaudRate = \"9600#0\"\r\n/>\r\n"
         L"<SerialPort12\r\nBaudRate = \"4800#0\"\r\n/>\r\n"
         L"<SerialPortX\r\nBaudRate = \"1200#0\"\r\n/>\r\n"
         L"<Other>\r\n<Inner\r\n/>\r\n</Other>\r\n"
         L"<TcpServer\r\nPort = \"5020#0\"\r\n/>\r\n"
         L"</ModbusMgr>\r\n");
    EXPECT_TRUE(lines.Has(L"Unexpected modbus server tag \"SerialPort\". Skipping."));
    EXPECT_TRUE(lines.Has(L"Unexpected modbus server tag \"serialport2\". Skipping."));
    EXPECT_TRUE(lines.Has(L"Unexpected modbus server tag \"Other\". Skipping."));
    ASSERT_EQ(MBMgr.GetPortCount(), 2);
    ASSERT_NE(Find(12), nullptr);
    EXPECT_EQ(Find(12)->m_BaudRate.AsInteger(), 4800);
    ASSERT_NE(Find(0), nullptr);
    EXPECT_EQ(Find(0)->m_BaudRate.AsInteger(), 1200);
    EXPECT_EQ(MBMgr.m_TcpServer.m_Port.AsInteger(), 5020);
    // A second element of a port updates it.
    Read(L"<ModbusMgr>\r\n<SerialPort12\r\nDeviceID = \"7#0\"\r\n/>\r\n</ModbusMgr>\r\n");
    // A second element for port 12 changes only the setting it names: the device ID becomes 7, the
    // baud stays 4800, and the server's device ID follows.
    EXPECT_EQ(MBMgr.GetPortCount(), 2);
    EXPECT_EQ(Find(12)->m_DeviceID.AsInteger(), 7);
    EXPECT_EQ(Find(12)->m_BaudRate.AsInteger(), 4800);
    EXPECT_EQ(Find(12)->m_Server.m_DeviceID.AsInteger(), 7);
}

TEST_F(MBMgrTest, FixedModbusPurposeOfCom2) {
    // In fixed mode InitSetup makes a port only where the fixed purpose is MODBUS, so it makes
    // COM2 and not COM3.
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(2, L"MODBUS");
    TComs::SetFixedPurpose(3, L"");
    MBMgr.InitSetup();
    ASSERT_EQ(MBMgr.GetPortCount(), 1);
    ASSERT_NE(Find(2), nullptr);
    EXPECT_EQ(Coms.GetPrefix(2), L"MODBUS");
    // In fixed mode, an element for a port that was not made creates nothing; a warning names the
    // tag.
    Read(L"<ModbusMgr>\r\n<SerialPort2\r\nBaudRate = \"9600#0\"\r\n/>\r\n"
         L"<SerialPort3\r\nBaudRate = \"9600#0\"\r\n/>\r\n</ModbusMgr>\r\n");
    EXPECT_EQ(MBMgr.GetPortCount(), 1);
    EXPECT_EQ(Find(2)->m_BaudRate.AsInteger(), 9600);
    EXPECT_TRUE(lines.Has(L"SerialPort3 not found"));
    // Another owner on COM3 with a fixed Modbus purpose: the port cannot be made.
    TComs::SetFixedPurpose(3, L"MODBUS");
    // With COM3 reserved by another owner, InitSetup cannot reserve it, logs a warning, and the
    // count stays at 1.
    ASSERT_TRUE(Coms.ReservePort(3, L"OTHER", nullptr, nullptr));
    MBMgr.InitSetup();
    EXPECT_TRUE(lines.Has(L"Failed creating modbus port on COM3:"));
    EXPECT_EQ(MBMgr.GetPortCount(), 1);
    // The reservation is released, so the reset in TearDown finds COM3 free.
    Coms.ReleasePort(3);
}

TEST_F(MBMgrTest, EmptySectionHoldsTheTcpServer) {
    // With no ports, the section holds only the TCP server: port 502, disabled, LAN enabled.
    EXPECT_EQ(Written(),
              L"<ModbusMgr>\r\n"
              L"\t<TcpServer\r\n"
              L"\t\tPort = \"502#9\"\r\n"
              L"\t\tEnable = \"0#9\"\r\n"
              L"\t\tEnableLAN = \"1#9\"\r\n"
              L"\t/>\r\n"
              L"</ModbusMgr>\r\n");
}

// The element lines of a port, in the order of its settings.
std::wstring PortLines(int port, bool slave, const wchar_t* parity, const wchar_t* protocol) {
    // Lists the settings in the order the writer emits them; parity and protocol carry a different
    // suffix from the numeric and yes/no settings.
    const std::wstring n = std::to_wstring(port);
    return L"\t<SerialPort" + n + L"\r\n" + L"\t\tSlave = \"" + (slave ? L"1" : L"0") + L"#9\"\r\n" +
           L"\t\tPort = \"" + n + L"#9\"\r\n" + L"\t\tBaudRate = \"19200#9\"\r\n" + L"\t\tParity = \"" + parity +
           L"#36\"\r\n" + L"\t\tProtocol = \"" + protocol + L"#36\"\r\n" + L"\t\tWaitForDSR = \"0#9\"\r\n" +
           L"\t\tWaitForCTS = \"0#9\"\r\n" + L"\t\tRTSPreDataMS = \"10#9\"\r\n" + L"\t\tRTSPostDataMS = \"0#9\"\r\n" +
           L"\t\tRS485 = \"0#9\"\r\n" + L"\t\tDeviceID = \"1#9\"\r\n" + L"\t/>\r\n";
}

TEST_F(MBMgrTest, GoldenSectionWithTwoPortsAndTheTcpServer) {
    // Ports are written in the order they were registered, so 3 comes before 2.
    ASSERT_EQ(MBMgr.Register(3), SET);
    ASSERT_EQ(MBMgr.Register(2), SET);
    TMBSerialPort* p2 = Find(2);
    // Port 2 becomes a master using ASCII and even parity, so its Slave line writes 0.
    p2->Stop();
    p2->m_Slave = false;
    p2->m_Protocol = L"ASCII";
    p2->m_Parity = L"Even";
    p2->Start();
    MBMgr.m_TcpServer.m_Port = 5020;
    const std::wstring golden = Written();
    EXPECT_EQ(golden, L"<ModbusMgr>\r\n" + PortLines(3, true, L"None", L"RTU") +
                          PortLines(2, false, L"Even", L"ASCII") +
                          L"\t<TcpServer\r\n"
                          L"\t\tPort = \"5020#9\"\r\n"
                          L"\t\tEnable = \"0#9\"\r\n"
                          L"\t\tEnableLAN = \"1#9\"\r\n"
                          L"\t/>\r\n"
                          L"</ModbusMgr>\r\n");
    // Read back after a reset to defaults, it makes the same ports.
    MBMgr.InitSetup();
    // InitSetup drops every port and frees their reservations.
    EXPECT_EQ(MBMgr.GetPortCount(), 0);
    EXPECT_FALSE(Coms.IsReserved(2));
    // Reading the written text back must make ports that write the same text again, with port 3
    // started and port 2 under the MODBUS prefix.
    CXMLSetup xml;
    xml.OpenText(golden.c_str());
    CXMLToken token;
    xml.ReadNextToken(token);
    MBMgr.ReadSetup(xml);
    EXPECT_EQ(Written(), golden);
    EXPECT_EQ(MBMgr.GetShortStatus(3), L"Started");
    EXPECT_EQ(Coms.GetPrefix(2), L"MODBUS");
}

TEST_F(MBMgrTest, APortOutlivesItsUnRegisterWhileHeld) {
    ASSERT_EQ(MBMgr.Register(3), SET);
    TMBSerialPort* p = Find(3);
    // While held, the port object outlives UnRegister: it leaves the manager and the registry and
    // is stopped, but it keeps a hold count of 1 and can still be read.
    MBMgr.HoldPort(p);  // as a running menu of the port does
    EXPECT_EQ(MBMgr.UnRegister(3), SET);
    EXPECT_EQ(MBMgr.GetPortCount(), 0);
    EXPECT_FALSE(Coms.IsReserved(3));
    EXPECT_EQ(p->GetShortStatus(), L"Stopped");
    EXPECT_EQ(p->Holds(), 1);
    EXPECT_EQ(p->GetName(), L"COM3:");  // still there
    // Gives back the hold taken above.
    MBMgr.ReleasePort(p);
}

TEST_F(MBMgrTest, UnRegisterWaitsForABorrowedMaster) {
    ASSERT_EQ(MBMgr.Register(3), SET);
    TMBSerialPort* p = Find(3);
    p->Stop();
    p->m_Slave = false;
    p->Start();
    // A lease on a master holds the port lock for reading, so UnRegister on another thread has to
    // wait for it.
    auto lease = std::make_unique<TMBMasterLease>(L"COM3:");
    ASSERT_TRUE(*lease);
    EDisplayEvents result = CANCEL;
    HANDLE h = testsupport::Spawn([&] { result = MBMgr.UnRegister(3); });
    // The port lock is held for reading: the removal waits (a bounded look in real time).
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < until && WaitForSingleObject(h, 0) != WAIT_OBJECT_0)
        std::this_thread::yield();
    EXPECT_NE(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    EXPECT_EQ(lease->Get()->GetName(), L"COM3:");
    // Dropping the lease frees the lock, so the removal finishes and returns SET.
    lease.reset();
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    CloseHandle(h);
    EXPECT_EQ(result, SET);
    EXPECT_EQ(MBMgr.GetPortCount(), 0);
}

}  // namespace
