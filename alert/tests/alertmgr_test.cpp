// The ALERT manager: transmitters made by the port registry, by the setup section and from the
// board's fixed ports; the section read, written and read again; the status callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert/alertmgr.h"
#include "alerttest.h"
#include "ports/coms.h"
#include "setup/xmlsetup.h"

using namespace alerttest;
using Lines = testsupport::ReportLines;

namespace {

// Fixture for the manager tests. Each test starts at noon on the virtual clock, with COM2, COM3,
// COM5 and COM6 known to the port registry, fixed internal ports off and the manager's setup
// cleared. Teardown clears the setup again before exit, so transmitters made by one test do not
// reach the next.
class ALERTMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::UseVirtualClockAt(At(12, 0, 0));
        // A port is added only when it is missing, because the registry keeps its ports from one
        // test to the next while this runs before every test.
        for (int n : {2, 3, 5, 6}) {
            if (!Coms.IsPort(n)) {
                ASSERT_TRUE(Coms.AddPort(n, L"", nullptr, nullptr)) << n;
            }
        }
        // Fixed ports are switched off before InitSetup, so the cleared setup starts with no
        // default transmitters on COM2 or COM3.
        TComs::FixedInternalPorts(false);
        ALERTMgr.OnAppInit();
        testsupport::OnThread([] { return ALERTMgr.InitSetup(); });
    }
    void TearDown() override {
        TComs::FixedInternalPorts(false);
        testsupport::OnThread([] { return ALERTMgr.InitSetup(); });
        ALERTMgr.OnAppExit();
        testsupport::KeepTimeMovingAtExit();
    }
    // The opening <ALERTMgr> token is consumed here, so ReadSetup begins at the first transmitter
    // element.
    static void Read(const CString& section) {
        testsupport::OnThread([&] {
            CXMLSetup xml;
            xml.OpenText(section);
            CXMLToken token;
            xml.ReadNextToken(token);  // <ALERTMgr>
            return ALERTMgr.ReadSetup(xml);
        });
    }
    static CString Written() {
        CXMLSetup xml;
        ALERTMgr.WriteSetup(xml);
        return xml.GetOutput();
    }
    // A transmitter's element as the setup writes it.
    static CString Element(int port, LPCTSTR txTime) {
        TALERT a(port);
        a.TxTime = txTime;
        CXMLSetup xml;
        a.WriteSetup(xml);
        return xml.GetOutput();
    }
    // The lookup is made under the manager's read lock.
    static TALERT* Find(int port) {
        ALERTMgr.LockRead();
        TALERT* a = ALERTMgr.FindTransmitter(port);
        ALERTMgr.UnlockRead();
        return a;
    }
    // Ports are collected in the manager's index order; the round-trip test relies on that order
    // matching the section's order.
    static std::vector<int> Ports() {
        std::vector<int> ports;
        ALERTMgr.LockRead();
        for (int i = 0; i < ALERTMgr.GetCount(); ++i) ports.push_back(ALERTMgr.GetTransmitter(i)->Port.AsInteger());
        ALERTMgr.UnlockRead();
        return ports;
    }
};

TEST_F(ALERTMgrTest, RegistryMakesAndTakesTransmitters) {
    EXPECT_EQ(ALERTMgr.GetSetupTag(), L"ALERTMgr");
    ASSERT_EQ(Coms.RegisterDevice(5, L"ALERT"), SET);
    ASSERT_NE(Find(5), nullptr);
    EXPECT_TRUE(Coms.HasSetupMenu(5));
    EXPECT_TRUE(Coms.HasDiagnosticsMenu(5));
    // The short status is polled until it reads Standby-Off rather than checked once.
    testsupport::RunUntil([] { return Coms.GetShortStatus(5) == L"Standby-Off"; });
    EXPECT_EQ(ALERTMgr.GetLongStatus(5), L"AL5: Standby-Off\r\n");
    EXPECT_EQ(ALERTMgr.GetShortStatus(6), L"Port not found");
    EXPECT_EQ(ALERTMgr.GetLongStatus(6), L"Port not found");
    EXPECT_EQ(Find(5)->GetSetupTag(), L"ALERT5:");

    // Debug lines are collected from here on, so the final count sees only the refused
    // unregistering of port 6 and the second one of port 5.
    Lines lines(REPORT_DEBUG);
    EXPECT_EQ(testsupport::OnThread([] { return ALERTMgr.UnRegister(6); }), CANCEL);
    EXPECT_EQ(testsupport::OnThread([] { return Coms.UnRegisterDevice(5, false); }), SET);
    EXPECT_TRUE(Ports().empty());
    EXPECT_FALSE(Coms.IsReserved(5));
    EXPECT_EQ(ALERTMgr.UnRegister(5), CANCEL);
    EXPECT_EQ(lines.Count(REPORT_DEBUG, L"Attempt to unregister nonexistant ALERT"), 2);
}

// With fixed ports, COM2 and COM3 each get a default transmitter only when their fixed purpose is
// exactly "ALERT"; "Alert" gets none, and without fixed ports neither does. InitSetup runs in
// every case so that transmitters do not pile up.
TEST_F(ALERTMgrTest, FixedPortsGetDefaultTransmitters) {
    const struct {
        bool fixed;
        const wchar_t *com2, *com3;
        std::vector<int> ports;
    } cases[] = {
        {true, L"ALERT", L"ALERT", {2, 3}},
        {true, L"GPRS", L"ALERT", {3}},
        {true, L"Alert", L"IRIDIUM", {}},
        {false, L"ALERT", L"ALERT", {}},
    };
    for (const auto& c : cases) {
        TComs::FixedInternalPorts(c.fixed);
        TComs::SetFixedPurpose(2, c.com2);
        TComs::SetFixedPurpose(3, c.com3);
        testsupport::OnThread([] { return ALERTMgr.InitSetup(); });
        EXPECT_EQ(Ports(), c.ports);
    }
}

// ALERT3: and Alert4: without fixed ports: the second is skipped (exact case); ALERT2: on a fixed
// COM2 without a transmitter is skipped with a warning.
TEST_F(ALERTMgrTest, SectionSkipsWhatNamesNoTransmitter) {
    Lines lines(REPORT_DEBUG | REPORT_WARNING);
    CString other = Element(5, L"00:10:00");
    // Only the element's tag differs from a valid one, which shows that the tag match is
    // case-sensitive.
    other.Replace(L"<ALERT5:", L"<Alert4:");
    Read(L"<ALERTMgr>\r\n" + Element(3, L"00:05:00") + other + L"</ALERTMgr>\r\n");
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected alert tag \"Alert4:\". Skipping.")) << lines.All();
    EXPECT_EQ(Ports(), std::vector<int>{3});
    EXPECT_EQ(CString(Find(3)->TxTime.AsCString()), L"00:05:00");

    // COM2 is fixed with an empty purpose and COM3 with MODBUS. Port 6 is therefore the only
    // element that yields a transmitter, and port 77 fails because no such port exists.
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(2, L"");
    TComs::SetFixedPurpose(3, L"MODBUS");
    testsupport::OnThread([] { return ALERTMgr.InitSetup(); });
    Read(L"<ALERTMgr>\r\n" + Element(2, L"00:10:00") + Element(6, L"00:20:00") + Element(77, L"00:10:00") +
         L"</ALERTMgr>\r\n");
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Setup load failure, ALERT2: not found"));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Failed creating alert on COM77:"));
    EXPECT_EQ(Ports(), std::vector<int>{6});
}

// A second read of the same section keeps the existing transmitter object. After InitSetup empties
// the list, the read recreates both transmitters in section order with their settings, and both
// writes match the first text.
TEST_F(ALERTMgrTest, ReadAgainPlansAnewAndRoundTrips) {
    ASSERT_EQ(ALERTMgr.Register(5), SET);
    ASSERT_EQ(ALERTMgr.Register(2), SET);
    TALERT* a = Find(5);
    a->BaudRate = 300;
    a->Enabled = true;
    const CString first = Written();
    EXPECT_EQ(first.Left(12), L"<ALERTMgr>\r\n");
    // The writer emits transmitters in registration order, so port 5 comes before port 2.
    EXPECT_LT(first.Find(L"<ALERT5:"), first.Find(L"<ALERT2:"));
    Read(first);
    EXPECT_EQ(Find(5), a);
    EXPECT_EQ(Written(), first);
    testsupport::OnThread([] { return ALERTMgr.InitSetup(); });
    ASSERT_TRUE(Ports().empty());
    Read(first);
    EXPECT_EQ(Ports(), (std::vector<int>{5, 2}));
    EXPECT_EQ(300, Find(5)->BaudRate.AsInteger());
    EXPECT_EQ(Written(), first);
    testsupport::OnThread([] {
        ALERTMgr.StopDevices();
        return 0;
    });
    EXPECT_EQ(Find(5)->GetState(), L"Stopped");
    EXPECT_EQ(Find(2)->GetState(), L"Stopped");
}

TEST(ALERTLibrary, PathAndVersion) {
    EXPECT_NE(std::wstring(GetALERTPath()).find(L"ALERT"), std::wstring::npos);
    EXPECT_NE(std::wstring(GetALERTVersion()), L"");
}

}  // namespace
