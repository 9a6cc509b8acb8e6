// The cellular manager: devices made by the port registry, by the setup section and from the
// board's fixed ports; the section read and written; the status callbacks and the SMS command;
// and the bounded waits for a device that does not stop.
#include <gtest/gtest.h>

#include "cellular/gprsmgr.h"
#include "gprstest.h"
#include "ports/coms.h"
#include "setup/xmlsetup.h"

using namespace gprstest;
using Lines = testsupport::ReportLines;

namespace {

// Adds only the registry ports that are missing, so a port left from an earlier test is not added
// twice; fixed ports off and InitSetup give each test an empty device list.
class GPRSMgrTest : public GPRSTest {
protected:
    void SetUp() override {
        GPRSTest::SetUp();
        for (int n : {2, 3, 5, 6}) {
            if (!Coms.IsPort(n)) {
                ASSERT_TRUE(Coms.AddPort(n, L"", nullptr, nullptr)) << n;
            }
        }
        TComs::FixedInternalPorts(false);
        GPRSMgr.OnAppInit();
        GPRSMgr.InitSetup();
    }
    // InitSetup drops the devices a test made before OnAppExit, with fixed ports turned off again
    // first.
    void TearDown() override {
        TComs::FixedInternalPorts(false);
        GPRSMgr.InitSetup();
        GPRSMgr.OnAppExit();
        GPRSTest::TearDown();
    }
    // The first token read is the opening GPRSMgr tag, so ReadSetup starts at the device elements.
    static void Read(TComsDeviceMgr& mgr, const CString& section) {
        CXMLSetup xml;
        xml.OpenText(section);
        CXMLToken token;
        xml.ReadNextToken(token);  // <GPRSMgr>
        mgr.ReadSetup(xml);
    }
    static CString Written(TComsDeviceMgr& mgr = GPRSMgr) {
        CXMLSetup xml;
        mgr.WriteSetup(xml);
        return xml.GetOutput();
    }
    // A device's element as the setup writes it, with a few settings.
    static CString Element(int port, LPCTSTR txMode) {
        TGPRS d(port);
        d.TxMode = txMode;
        CXMLSetup xml;
        d.WriteSetup(xml);
        return xml.GetOutput();
    }
    // Takes the manager's read lock for the lookup and returns the pointer after unlocking.
    static TGPRS* Find(int port) {
        GPRSMgr.LockRead();
        TGPRS* d = GPRSMgr.FindDevice(port);
        GPRSMgr.UnlockRead();
        return d;
    }
    static int Count() {
        GPRSMgr.LockRead();
        const int n = GPRSMgr.GetCount();
        GPRSMgr.UnlockRead();
        return n;
    }
};

// A device whose worker thread ignores the stop until the test lets it go.
class StuckGPRS : public TestGPRS {
public:
    explicit StuckGPRS(int port, HANDLE release) : TestGPRS(port), m_release(release) {}

protected:
    void OnRun() override { WaitForSingleObject(m_release, INFINITE); }

private:
    HANDLE m_release;
};

// Every device it registers is a StuckGPRS sharing the one release event.
class StuckMgr : public TGPRSMgr {
public:
    explicit StuckMgr(HANDLE release) : m_release(release) {}

protected:
    TComsDevice* CreateDevice(int port) override { return new StuckGPRS(port, m_release); }

private:
    HANDLE m_release;
};

}  // namespace

TEST_F(GPRSMgrTest, RegistryMakesAndTakesDevices) {
    EXPECT_EQ(GPRSMgr.GetSetupTag(), L"GPRSMgr");
    Lines lines(REPORT_DEBUG);
    ASSERT_EQ(Coms.RegisterDevice(5, L"GPRS"), SET);
    TGPRS* d = Find(5);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Coms.GetDisplayName(5), L"GPRS5:");
    EXPECT_TRUE(Coms.HasSetupMenu(5));
    EXPECT_TRUE(Coms.HasDiagnosticsMenu(5));
    bool opening = true, closing = true;
    ASSERT_TRUE(Coms.GetReadyState(5, opening, closing));
    EXPECT_FALSE(opening);
    testsupport::RunUntil([] { return Coms.GetShortStatus(5) == L"Disabled-Off"; });
    // The first 19 characters are the name "GPR5:", a space, the 12-letter state "Disabled-Off"
    // and a space.
    EXPECT_EQ(GPRSMgr.GetLongStatus(5).Left(19), L"GPR5: Disabled-Off ");
    EXPECT_EQ(GPRSMgr.GetShortStatus(6), L"Port not found");
    EXPECT_EQ(GPRSMgr.GetLongStatus(6), L"Port not found");

    // A second register of the port is refused by the registry and leaves nothing behind.
    EXPECT_EQ(GPRSMgr.Register(5), CANCEL);
    EXPECT_EQ(Count(), 1);

    // Run off the test thread because unregistering waits for the device to stop.
    EXPECT_EQ(testsupport::OnThread([] { return Coms.UnRegisterDevice(5, false); }), SET);
    EXPECT_EQ(Count(), 0);
    EXPECT_FALSE(Coms.IsReserved(5));
    EXPECT_FALSE(Coms.HasSetupMenu(5));
    EXPECT_EQ(GPRSMgr.UnRegister(5), CANCEL);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Attempt to unregister nonexistant GPRS"));
}

// Port 6 is held by another kind and marked opening. The refused UnRegister reports one debug line
// and leaves the mark and the reservation, which the test then clears.
TEST_F(GPRSMgrTest, UnRegisterOnAnEmptyListLeavesTheRegistryAlone) {
    ASSERT_TRUE(Coms.ReservePort(6, L"OTHER", nullptr, nullptr));
    Coms.SetOpening(6);
    Lines lines(REPORT_DEBUG);
    EXPECT_EQ(GPRSMgr.UnRegister(6), CANCEL);
    EXPECT_EQ(lines.Texts(), std::vector<std::wstring>{L"Attempt to unregister nonexistant GPRS"});
    bool opening = false, closing = false;
    ASSERT_TRUE(Coms.GetReadyState(6, opening, closing));
    EXPECT_TRUE(opening);
    EXPECT_TRUE(Coms.IsReserved(6));
    Coms.SetReadyState(6);
    Coms.ReleasePort(6);
}

TEST_F(GPRSMgrTest, SectionMakesAndConfiguresDevices) {
    Lines lines(testsupport::kAllLevels);
    // Reading an element creates the device, reserves its port and sets its TxMode.
    Read(GPRSMgr, L"<GPRSMgr>\r\n" + Element(5, L"All Servers") + L"</GPRSMgr>\r\n");
    TGPRS* d = Find(5);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(CString(d->TxMode.AsCString()), L"All Servers");
    EXPECT_TRUE(Coms.IsReserved(5));
    ASSERT_TRUE(lines.WaitFor(L"GPRS COM5: nothing to do"));

    // The same port again: the device is configured in place and applies its modem settings.
    Read(GPRSMgr, L"<GPRSMgr>\r\n" + Element(5, L"Fallback") + L"</GPRSMgr>\r\n");
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(Find(5), d);
    EXPECT_EQ(CString(d->TxMode.AsCString()), L"Fallback");
    ASSERT_TRUE(lines.WaitFor(L"GPRS COM5: updating GPRS settings (prop change)"));
}

// With fixed ports on, port 2 set to another purpose and port 3 to none, InitSetup makes no
// device.
TEST_F(GPRSMgrTest, SectionSkipsWhatNamesNoDevice) {
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(2, L"MODBUS");
    TComs::SetFixedPurpose(3, L"");
    GPRSMgr.InitSetup();
    ASSERT_EQ(Count(), 0);
    Lines lines(REPORT_DEBUG | REPORT_WARNING);
    CString gprs = Element(5, L"Fallback");
    gprs.Replace(L"<GPRS5:", L"<GPRS");
    CString lower = Element(5, L"Fallback");
    lower.Replace(L"<GPRS5:", L"<Gprs5");
    // Tags are matched exactly, so "GPRS" without a port and "Gprs5" in mixed case are both
    // skipped. The element for port 2, whose fixed purpose is another, is reported and ignored,
    // while port 6, which is not a fixed port, still gets its device.
    Read(GPRSMgr, L"<GPRSMgr>\r\n" + gprs + lower + Element(2, L"Fallback") + L"<Other/>\r\n" +
                      Element(6, L"All Servers") + L"</GPRSMgr>\r\n");
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected gprs tag \"GPRS\". Skipping.")) << lines.All();
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected gprs tag \"Gprs5\". Skipping."));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected gprs tag \"Other\". Skipping."));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Setup load failure, GPRS2: not found"));
    EXPECT_EQ(Find(2), nullptr);
    EXPECT_EQ(Find(5), nullptr);
    ASSERT_NE(Find(6), nullptr);
    EXPECT_EQ(CString(Find(6)->TxMode.AsCString()), L"All Servers");
    EXPECT_EQ(Count(), 1);

    // A port the registry does not have: reported, nothing left behind.
    Read(GPRSMgr, L"<GPRSMgr>\r\n" + Element(77, L"Fallback") + L"</GPRSMgr>\r\n");
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Failed creating GPRS on COM77:"));
    EXPECT_EQ(Count(), 1);
}

// A fixed port gets a device only when its purpose is exactly "GPRS"; lowercase "gprs" gets none,
// and with fixed ports off no defaults are made. The ports come out in ascending order.
TEST_F(GPRSMgrTest, FixedPortsGetDefaultDevices) {
    const struct {
        bool fixed;
        const wchar_t *com2, *com3;
        std::vector<int> ports;
    } cases[] = {
        {true, L"GPRS", L"GPRS", {2, 3}},
        {true, L"GPRS", L"IRIDIUM", {2}},
        {true, L"gprs", L"GPRS", {3}},
        {false, L"GPRS", L"GPRS", {}},
    };
    for (const auto& c : cases) {
        TComs::FixedInternalPorts(c.fixed);
        TComs::SetFixedPurpose(2, c.com2);
        TComs::SetFixedPurpose(3, c.com3);
        GPRSMgr.InitSetup();
        std::vector<int> ports;
        GPRSMgr.LockRead();
        for (int i = 0; i < GPRSMgr.GetCount(); ++i) ports.push_back(GPRSMgr.GetDevice(i)->Port.AsInteger());
        GPRSMgr.UnlockRead();
        EXPECT_EQ(ports, c.ports);
    }
    // An element for a fixed port that has its device configures it.
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(2, L"GPRS");
    TComs::SetFixedPurpose(3, L"");
    GPRSMgr.InitSetup();
    Read(GPRSMgr, L"<GPRSMgr>\r\n" + Element(2, L"All Servers") + L"</GPRSMgr>\r\n");
    ASSERT_NE(Find(2), nullptr);
    EXPECT_EQ(CString(Find(2)->TxMode.AsCString()), L"All Servers");
    // A fixed port held by another kind: the default device cannot be made.
    GPRSMgr.InitSetup();
    TComs::SetFixedPurpose(3, L"GPRS");
    ASSERT_TRUE(Coms.ReservePort(3, L"OTHER", nullptr, nullptr));
    Lines lines(REPORT_WARNING);
    GPRSMgr.InitSetup();
    EXPECT_TRUE(lines.Has(L"Failed creating GPRS on COM3"));
    EXPECT_EQ(Find(3), nullptr);
    Coms.ReleasePort(3);
}

TEST_F(GPRSMgrTest, SectionRoundTrip) {
    ASSERT_EQ(GPRSMgr.Register(5), SET);
    ASSERT_EQ(GPRSMgr.Register(2), SET);
    TGPRS* d = Find(5);
    d->TxIPAddresses = L"192.0.2.1,192.0.2.2";
    d->TxMode = L"All Servers";
    // The APN holds quotes, an ampersand and angle brackets; the read-back must reproduce the
    // written text exactly.
    d->ModemAPN = L"internet \"quoted\" & <tagged>";
    d->SMSNotifyList = L"+15550100";
    const CString first = Written();
    // "<GPRSMgr>" is 9 characters, and CR LF makes 11.
    EXPECT_EQ(first.Left(11), L"<GPRSMgr>\r\n");
    EXPECT_GE(first.Find(L"<GPRS5:"), 0);
    EXPECT_GE(first.Find(L"<GPRS2:"), 0);
    GPRSMgr.InitSetup();
    ASSERT_EQ(Count(), 0);
    Read(GPRSMgr, first);
    EXPECT_EQ(Count(), 2);
    EXPECT_EQ(Written(), first);
    // An element whose Port setting names another port: the element's name holds.
    CString moved = Element(6, L"Fallback");
    // Edits the written Port value; the device is still made on port 6, the port its element name
    // gives.
    moved.Replace(L"Port = \"6#", L"Port = \"9#");
    Read(GPRSMgr, L"<GPRSMgr>\r\n" + moved + L"</GPRSMgr>\r\n");
    ASSERT_NE(Find(6), nullptr);
    EXPECT_EQ(Find(9), nullptr);
}

// With no devices, any command gets the not-enabled reply. With disabled devices, an empty command
// returns an empty string while HELP still gets that reply.
TEST_F(GPRSMgrTest, SMSCommand) {
    EXPECT_EQ(GPRSMgr.SMSCommand(L"", L"console"), L"No SMS/GPRS services are currently enabled\r\n");
    EXPECT_EQ(GPRSMgr.SMSCommand(L"HELP", L"console"), L"No SMS/GPRS services are currently enabled\r\n");
    ASSERT_EQ(GPRSMgr.Register(5), SET);
    ASSERT_EQ(GPRSMgr.Register(6), SET);
    EXPECT_EQ(GPRSMgr.SMSCommand(L"", L"console"), L"");
    EXPECT_EQ(GPRSMgr.SMSCommand(L"HELP", L"console"), L"No SMS/GPRS services are currently enabled\r\n");
    testsupport::RunUntil([] { return Find(6)->GetState() == L"Disabled-Off"; });
    // Once port 6 is enabled, an empty command returns its long status, and other commands are
    // answered by that device.
    Find(6)->Enabled = true;
    EXPECT_EQ(GPRSMgr.SMSCommand(L"", L"console"), Find(6)->GetLongStatus());
    EXPECT_EQ(GPRSMgr.SMSCommand(L"", L"console").Left(5), L"GPR6:");
    EXPECT_EQ(GPRSMgr.SMSCommand(L"bogus", L"console"),
              L"SMS command is not supported. Use \"SMS HELP\" to see a list of commands.\r\n");
    // The device's own words, with the command line's full rights.
    EXPECT_EQ(GPRSMgr.SMSCommand(L"help", L"console").Left(18), L"STAP [url[:port]]\t");
    EXPECT_EQ(GPRSMgr.SMSCommand(L"SETCP 2100", L"console"), L"ConnectPort changed to 2100\r\n");
    EXPECT_EQ(Find(6)->ConnectPort.AsInteger(), 2100);
    // Enabled exactly: any other value is not on.
    Find(5)->Enabled = 2;
    EXPECT_EQ(GPRSMgr.SMSCommand(L"", L"console").Left(5), L"GPR6:");
}

// A device that does not stop: the port is not taken from it within the bounded wait, and at exit
// it is reported and never freed under its thread.
TEST_F(GPRSMgrTest, DeviceThatDoesNotStop) {
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    TGPRS* stuck = nullptr;
    Lines lines(REPORT_ERROR);
    {
        StuckMgr mgr(release);
        ASSERT_EQ(mgr.Register(5), SET);
        mgr.LockRead();
        stuck = mgr.FindDevice(5);
        mgr.UnlockRead();
        ASSERT_NE(stuck, nullptr);
        const TTime start = TTime::GetCurrentTime();
        EXPECT_EQ(testsupport::OnThread([&] { return mgr.UnRegister(5); }), CANCEL);
        const TTimeSpan waited = TTime::GetCurrentTime() - start;
        EXPECT_GE(waited, TTimeSpan(60000));
        EXPECT_LT(waited, TTimeSpan(61000));
        EXPECT_TRUE(lines.Has(L"GPRS COM5: did not stop within 60000 ms; COM5: stays with it")) << lines.All();
        EXPECT_NE(mgr.GetShortStatus(5), L"Port not found");
        EXPECT_TRUE(Coms.IsReserved(5));

        testsupport::OnThread([&] {
            mgr.StopDevices();
            return 0;
        });
        EXPECT_TRUE(lines.Has(L"GPRS COM5: did not stop within 30000 ms"));
        // Cleared so that after the scope only the manager destructor's lines remain.
        lines.Clear();
    }
    // The manager went and left the device to its thread.
    EXPECT_EQ(lines.Texts(), std::vector<std::wstring>{L"GPRS COM5: still running; left in place"});
    EXPECT_TRUE(stuck->IsThreadRunning());
    SetEvent(release);
    EXPECT_TRUE(testsupport::OnThread([&] { return stuck->WaitForStop(INFINITE); }));
    delete stuck;
    Coms.ReleasePort(5);
    CloseHandle(release);
}

// After a refused UnRegister the device stays listed, and a second request once it has stopped
// removes it and frees the port.
TEST_F(GPRSMgrTest, DeviceThatStopsLateIsTakenOnTheNextRequest) {
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    StuckMgr mgr(release);
    ASSERT_EQ(mgr.Register(5), SET);
    EXPECT_EQ(testsupport::OnThread([&] { return mgr.UnRegister(5); }), CANCEL);
    SetEvent(release);
    EXPECT_EQ(testsupport::OnThread([&] { return mgr.UnRegister(5); }), SET);
    EXPECT_EQ(mgr.GetShortStatus(5), L"Port not found");
    EXPECT_FALSE(Coms.IsReserved(5));
    CloseHandle(release);
}

// StopDevices stops each device but keeps it in the list, with no error reported.
TEST_F(GPRSMgrTest, ExitStopsEveryDevice) {
    ASSERT_EQ(GPRSMgr.Register(5), SET);
    ASSERT_EQ(GPRSMgr.Register(6), SET);
    Lines lines(REPORT_DEBUG | REPORT_ERROR);
    testsupport::OnThread([] {
        GPRSMgr.StopDevices();
        return 0;
    });
    EXPECT_EQ(Find(5)->GetState(), L"Stopped");
    EXPECT_EQ(Find(6)->GetState(), L"Stopped");
    EXPECT_EQ(lines.Count(REPORT_ERROR), 0);
    EXPECT_EQ(Count(), 2);
}

// The library path contains "GPRS" and its version text is not empty.
TEST(GPRSLibrary, PathAndVersion) {
    EXPECT_NE(std::wstring(GetGPRSPath()).find(L"GPRS"), std::wstring::npos);
    EXPECT_NE(std::wstring(GetGPRSVersion()), L"");
}
