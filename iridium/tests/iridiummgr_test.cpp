// The Iridium manager: devices made by the port registry, by the setup section and from the
// board's fixed ports; the section read, written and read again; the status callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iridium/iridiummgr.h"
#include "iridiumtest.h"
#include "ports/coms.h"
#include "setup/xmlsetup.h"

using namespace iridiumtest;
using Lines = testsupport::ReportLines;

namespace {

// Each test starts with the manager empty on virtual time and ports 2, 3, 5 and 6 known to Coms;
// port 77 is never added.
class IridiumMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::UseVirtualClockAt(enginetest::At(12, 0, 0));
        // Devices are only made on ports Coms knows, so these are added once and kept.
        for (int n : {2, 3, 5, 6}) {
            if (!Coms.IsPort(n)) {
                ASSERT_TRUE(Coms.AddPort(n, L"", nullptr, nullptr)) << n;
            }
        }
        // Fixed ports off before InitSetup, so no default device is made on COM2 or COM3.
        TComs::FixedInternalPorts(false);
        IridiumMgr.OnAppInit();
        IridiumMgr.InitSetup();
    }
    // InitSetup with fixed ports off empties the device list before OnAppExit.
    void TearDown() override {
        TComs::FixedInternalPorts(false);
        IridiumMgr.InitSetup();
        IridiumMgr.OnAppExit();
        testsupport::KeepTimeMovingAtExit();
    }
    // ReadSetup is handed the reader just past the opening tag.
    static void Read(const CString& section) {
        CXMLSetup xml;
        xml.OpenText(section);
        CXMLToken token;
        xml.ReadNextToken(token);  // <IridiumMgr>
        IridiumMgr.ReadSetup(xml);
    }
    static CString Written() {
        CXMLSetup xml;
        IridiumMgr.WriteSetup(xml);
        return xml.GetOutput();
    }
    // A device's element as the setup writes it.
    static CString Element(int port, LPCTSTR interval) {
        // A device never registered, used only to produce the element text, whose opening tag is
        // <Iridium<port>:.
        TIridium d(port);
        d.MsgInterval = interval;
        CXMLSetup xml;
        d.WriteSetup(xml);
        return xml.GetOutput();
    }
    // The pointer outlives the lock; it stays good only while the list isn't rebuilt.
    static TIridium* Find(int port) {
        IridiumMgr.LockRead();
        TIridium* d = IridiumMgr.FindDevice(port);
        IridiumMgr.UnlockRead();
        return d;
    }
    // Ports in the manager's list order, which the round-trip test relies on.
    static std::vector<int> Ports() {
        std::vector<int> ports;
        IridiumMgr.LockRead();
        for (int i = 0; i < IridiumMgr.GetCount(); ++i) ports.push_back(IridiumMgr.GetDevice(i)->Port.AsInteger());
        IridiumMgr.UnlockRead();
        return ports;
    }
};

}  // namespace

TEST_F(IridiumMgrTest, RegistryMakesAndTakesDevices) {
    EXPECT_EQ(IridiumMgr.GetSetupTag(), L"IridiumMgr");
    // SET is success; the port gets an Iridium device with both menus.
    ASSERT_EQ(Coms.RegisterDevice(5, L"IRIDIUM"), SET);
    ASSERT_NE(Find(5), nullptr);
    EXPECT_TRUE(Coms.HasSetupMenu(5));
    EXPECT_TRUE(Coms.HasDiagnosticsMenu(5));
    // The device's thread sets the status, so wait for it.
    testsupport::RunUntil([] { return Coms.GetShortStatus(5) == L"Standby-Off"; });
    EXPECT_EQ(IridiumMgr.GetLongStatus(5), L"IR5: Standby-Off\r\n");
    // Port 6 has no device: both status calls say so.
    EXPECT_EQ(IridiumMgr.GetShortStatus(6), L"Port not found");
    EXPECT_EQ(IridiumMgr.GetLongStatus(6), L"Port not found");

    Lines lines(REPORT_DEBUG);
    // No device on port 6: refused with CANCEL and a debug line.
    EXPECT_EQ(testsupport::OnThread([] { return IridiumMgr.UnRegister(6); }), CANCEL);
    // Unregistering through Coms also frees the reservation.
    EXPECT_EQ(testsupport::OnThread([] { return Coms.UnRegisterDevice(5, false); }), SET);
    EXPECT_TRUE(Ports().empty());
    EXPECT_FALSE(Coms.IsReserved(5));
    // An empty list answers at once.
    EXPECT_EQ(IridiumMgr.UnRegister(5), CANCEL);
    // One line for port 6, one for port 5 on the empty list.
    EXPECT_EQ(lines.Count(REPORT_DEBUG, L"Attempt to unregister nonexistant Iridium"), 2);
}

TEST_F(IridiumMgrTest, FixedPortsGetDefaultDevices) {
    // Defaults come from each fixed port's purpose matched as exactly IRIDIUM, so a differently
    // cased purpose makes none; with fixed ports off, none at all.
    const struct {
        bool fixed;
        const wchar_t *com2, *com3;
        std::vector<int> ports;
    } cases[] = {
        {true, L"IRIDIUM", L"IRIDIUM", {2, 3}},
        {true, L"GPRS", L"IRIDIUM", {3}},
        {true, L"Iridium", L"IRIDIUM", {3}},
        {false, L"IRIDIUM", L"IRIDIUM", {}},
    };
    for (const auto& c : cases) {
        TComs::FixedInternalPorts(c.fixed);
        TComs::SetFixedPurpose(2, c.com2);
        TComs::SetFixedPurpose(3, c.com3);
        // Each InitSetup rebuilds the list from the current purposes.
        IridiumMgr.InitSetup();
        EXPECT_EQ(Ports(), c.ports);
    }
    // A fixed port held by another kind: the default device cannot be made.
    TComs::FixedInternalPorts(true);
    // Purposes cleared and the list emptied, so COM3 is free for another owner to reserve.
    TComs::SetFixedPurpose(2, L"");
    TComs::SetFixedPurpose(3, L"");
    IridiumMgr.InitSetup();
    TComs::SetFixedPurpose(3, L"IRIDIUM");
    ASSERT_TRUE(Coms.ReservePort(3, L"OTHER", nullptr, nullptr));
    Lines lines(REPORT_WARNING);
    IridiumMgr.InitSetup();
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Failed creating iridium on COM3"));
    EXPECT_TRUE(Ports().empty());
    // Released so the port is free again.
    Coms.ReleasePort(3);
}

TEST_F(IridiumMgrTest, SectionSkipsWhatNamesNoDevice) {
    TComs::FixedInternalPorts(true);
    // With no Iridium purpose on COM2 or COM3 no default device exists, so the Iridium3 element
    // finds nothing.
    TComs::SetFixedPurpose(2, L"");
    TComs::SetFixedPurpose(3, L"MODBUS");
    IridiumMgr.InitSetup();
    Lines lines(REPORT_DEBUG | REPORT_WARNING);
    CString bare = Element(5, L"00:10:00");
    // Replace alters only the opening tag, dropping the number; the next one changes the case.
    // Both are skipped.
    bare.Replace(L"<Iridium5:", L"<Iridium");
    CString capitals = Element(5, L"00:10:00");
    capitals.Replace(L"<Iridium5:", L"<IRIDIUM5:");
    Read(L"<IridiumMgr>\r\n" + bare + capitals + Element(3, L"00:10:00") + Element(6, L"00:20:00") +
         Element(77, L"00:10:00") + L"</IridiumMgr>\r\n");
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected iridium tag \"Iridium\". Skipping.")) << lines.All();
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected iridium tag \"IRIDIUM5:\". Skipping."));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Setup load failure, Iridium3: not found"));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Failed creating iridium on COM77:"));
    EXPECT_EQ(Ports(), std::vector<int>{6});
    // The element's own interval is taken, not the default.
    EXPECT_EQ(CString(Find(6)->MsgInterval.AsCString()), L"00:20:00");
}

TEST_F(IridiumMgrTest, ReadAgainChangesTheDeviceInPlaceAndWakesIt) {
    Read(L"<IridiumMgr>\r\n" + Element(5, L"00:10:00") + L"</IridiumMgr>\r\n");
    TIridium* d = Find(5);
    ASSERT_NE(d, nullptr);
    Lines lines(REPORT_DEBUG);
    Read(L"<IridiumMgr>\r\n" + Element(5, L"00:40:00") + L"</IridiumMgr>\r\n");
    // Reading again updates the existing device rather than making a new one.
    EXPECT_EQ(Find(5), d);
    EXPECT_EQ(Ports(), std::vector<int>{5});
    EXPECT_EQ(CString(d->MsgInterval.AsCString()), L"00:40:00");
    // The running scheduler takes the change and plans anew.
    testsupport::RunUntil([&] { return lines.Has(L"Iridium COM5: task change to reschedule (prop change)"); });
}

TEST_F(IridiumMgrTest, SectionRoundTrip) {
    ASSERT_EQ(IridiumMgr.Register(5), SET);
    ASSERT_EQ(IridiumMgr.Register(2), SET);
    TIridium* d = Find(5);
    // XML special characters must survive escaping on the way out and back.
    d->SetupPassword = L"s<e>t&\"up\"";
    d->LocalTimeOffset = 60;
    const CString first = Written();
    // Fourteen characters: the opening tag and its line break.
    EXPECT_EQ(first.Left(14), L"<IridiumMgr>\r\n");
    // Elements follow registration order, not port number.
    EXPECT_LT(first.Find(L"<Iridium5:"), first.Find(L"<Iridium2:"));
    IridiumMgr.InitSetup();
    ASSERT_TRUE(Ports().empty());
    Read(first);
    EXPECT_EQ(Ports(), (std::vector<int>{5, 2}));
    // Same text, so every written field read back to the same value.
    EXPECT_EQ(Written(), first);
}

TEST_F(IridiumMgrTest, ExitStopsEveryDevice) {
    ASSERT_EQ(IridiumMgr.Register(5), SET);
    ASSERT_EQ(IridiumMgr.Register(6), SET);
    // StopDevices runs on a separate thread; afterwards each device reports Stopped.
    testsupport::OnThread([] {
        IridiumMgr.StopDevices();
        return 0;
    });
    EXPECT_EQ(Find(5)->GetState(), L"Stopped");
    EXPECT_EQ(Find(6)->GetState(), L"Stopped");
}

TEST(IridiumLibrary, PathAndVersion) {
    EXPECT_NE(std::wstring(GetIridiumPath()).find(L"Iridium"), std::wstring::npos);
    EXPECT_NE(std::wstring(GetIridiumVersion()), L"");
}
