// The manager of a kind of com-port device, on a registry of the test's own: the element names
// each kind of the family takes, what a refused port leaves behind, the default devices of the
// fixed ports, and a device whose thread does not stop.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "frontpanel/displaymenu.h"
#include "setup/xmlsetup.h"
#include "telemetry/devicemgr.h"
#include "telemetrytest.h"

using namespace telemetrytest;
using Lines = testsupport::ReportLines;

namespace {

std::atomic<int> g_menus{0};

class CountedMenu : public TDisplayMenu {
public:
    CountedMenu() { ++g_menus; }
    ~CountedMenu() override { --g_menus; }
};

const TDeviceMgrValues kIridiumLike = {
    L"IRIDIUM", 42, false, L"IridiumMgr", L"Iridium", 8, L"Attempt to unregister nonexistant Iridium",
    L"Failed creating iridium on COM%d", L"Failed creating iridium on COM%d:", L"Unexpected iridium tag \"%s\". Skipping.",
    30000, 60000,
};
const TDeviceMgrValues kAlertLike = {
    L"ALERT", 42, false, L"ALERTMgr", L"ALERT", 5, L"Attempt to unregister nonexistant ALERT",
    L"Failed creating alert on COM%d", L"Failed creating alert on COM%d:", L"Unexpected alert tag \"%s\". Skipping.",
    30000, 60000,
};

// The registry: the ports that exist, who reserved them, and the menus it holds.
class FakeMgr : public TComsDeviceMgr {
public:
    explicit FakeMgr(const TDeviceMgrValues& values) : TComsDeviceMgr(values) {}
    ~FakeMgr() override {
        if (cleanUp) InitSetup();
        for (auto& [port, menus] : reserved) {
            delete menus.first;
            delete menus.second;
        }
    }

    std::set<int> ports{2, 3, 5};
    std::map<int, std::pair<TDisplayMenu*, TDisplayMenu*>> reserved;
    bool fixed = false;
    std::map<int, CString> purposes;
    std::vector<std::wstring> readAgain;
    HANDLE block = nullptr;  // devices made while set run until it is set
    bool cleanUp = true;     // stop and delete the devices before the base's destructor

protected:
    TComsDevice* CreateDevice(int port) override {
        auto* d = new XDevice(port);
        if (HANDLE h = block) d->onRun = [h] { WaitForSingleObject(h, INFINITE); };
        return d;
    }
    TDisplayMenu* CreateSetupMenu(TComsDevice&) override { return new CountedMenu(); }
    TDisplayMenu* CreateDiagnosticMenu(TComsDevice&) override { return new CountedMenu(); }
    void OnReadAgain(TComsDevice& device) override { readAgain.push_back(device.GetFullName().c_str()); }
    bool ReservePort(int port, TDisplayMenu* setup, TDisplayMenu* diagnostics) override {
        if (!ports.count(port) || reserved.count(port)) return false;
        reserved[port] = {setup, diagnostics};
        return true;
    }
    void ReleasePort(int port) override {
        auto it = reserved.find(port);
        if (it == reserved.end()) return;
        delete it->second.first;
        delete it->second.second;
        reserved.erase(it);
    }
    void SetReadyState(int) override {}
    bool FixedInternalPorts() override { return fixed; }
    CString GetFixedPurpose(int port) override { return purposes[port]; }
};

void Read(TComsDeviceMgr& mgr, const CString& body) {
    CXMLSetup xml;
    xml.OpenText(L"<Section>\r\n" + body + L"</Section>\r\n");
    CXMLToken token;
    xml.ReadNextToken(token);
    mgr.ReadSetup(xml);
}

std::vector<int> Ports(TComsDeviceMgr& mgr) {
    std::vector<int> out;
    mgr.LockRead();
    for (int i = 0; i < mgr.GetCount(); ++i) out.push_back(mgr.GetAt(i)->Port.AsInteger());
    mgr.UnlockRead();
    return out;
}

class ComsDeviceMgr : public ::testing::Test {
protected:
    void SetUp() override { enginetest::UseVirtualClockAt(At(12, 0, 0)); }
    void TearDown() override { testsupport::KeepTimeMovingAtExit(); }
};

}  // namespace

// Which element names name a device, for two kinds of the family (the first four characters of
// the cellular kind follow the same rule with a minimum of five).
TEST_F(ComsDeviceMgr, ElementNames) {
    const struct {
        const TDeviceMgrValues& values;
        const wchar_t* name;
        int port;  // 0: skipped as unexpected
    } cases[] = {
        {kIridiumLike, L"Iridium5:", 5}, {kIridiumLike, L"Iridium", 0}, {kIridiumLike, L"IRIDIUM5:", 0},
        {kIridiumLike, L"Iridium5", 5},  {kAlertLike, L"ALERT3:", 3},   {kAlertLike, L"Alert3:", 0},
        {kAlertLike, L"ALERTx", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.name).ToAnsi());
        FakeMgr mgr(c.values);
        Lines lines(REPORT_DEBUG | REPORT_WARNING);
        Read(mgr, CString(L"<") + c.name + L"\r\n/>\r\n<Next\r\n/>\r\n");
        if (c.port > 0) {
            EXPECT_EQ(Ports(mgr), std::vector<int>{c.port});
        } else if (c.port == 0) {
            CString line;
            line.Format(c.values.unexpectedTag, c.name);
            EXPECT_TRUE(lines.Has(REPORT_DEBUG, line)) << lines.All();
            EXPECT_TRUE(Ports(mgr).empty());
        } else {
            // A name with the prefix and no number names port 0, which the registry does not have.
            CString line;
            line.Format(c.values.createFailed, 0);
            EXPECT_TRUE(lines.Has(REPORT_WARNING, line)) << lines.All();
        }
        CString next;
        next.Format(c.values.unexpectedTag, L"Next");
        EXPECT_TRUE(lines.Has(REPORT_DEBUG, next));
    }
}

TEST_F(ComsDeviceMgr, RefusedPortLeavesNothingBehind) {
    FakeMgr mgr(kAlertLike);
    EXPECT_EQ(mgr.Register(7), CANCEL);
    EXPECT_EQ(g_menus, 0);
    EXPECT_TRUE(TelemetryDeviceList.empty());
    EXPECT_EQ(mgr.Register(5), SET);
    EXPECT_EQ(g_menus, 2);
    EXPECT_EQ(mgr.Register(5), CANCEL);
    EXPECT_EQ(g_menus, 2);
    EXPECT_EQ(TelemetryDeviceList.size(), 1u);
    // Read again: configured in place, told so.
    Read(mgr, L"<ALERT5:\r\n/>\r\n");
    EXPECT_EQ(mgr.readAgain, std::vector<std::wstring>{L"X COM5:"});
    EXPECT_EQ(mgr.UnRegister(5), SET);
    EXPECT_EQ(g_menus, 0);
    EXPECT_TRUE(mgr.reserved.empty());
}

TEST_F(ComsDeviceMgr, FixedPorts) {
    FakeMgr mgr(kIridiumLike);
    mgr.purposes[2] = L"IRIDIUM";
    mgr.purposes[3] = L"IRIDIUM";
    mgr.InitSetup();
    EXPECT_TRUE(Ports(mgr).empty());
    mgr.fixed = true;
    mgr.InitSetup();
    EXPECT_EQ(Ports(mgr), (std::vector<int>{2, 3}));
    Lines lines(REPORT_WARNING);
    Read(mgr, L"<Iridium3:\r\n/>\r\n");
    EXPECT_EQ(Ports(mgr), (std::vector<int>{2, 3}));
    mgr.purposes[3] = L"";
    mgr.InitSetup();
    Read(mgr, L"<Iridium3:\r\n/>\r\n<Iridium5:\r\n/>\r\n");
    EXPECT_TRUE(lines.Has(L"Setup load failure, Iridium3: not found"));
    EXPECT_EQ(Ports(mgr), (std::vector<int>{2, 5}));
    mgr.ports.erase(2);
    mgr.purposes[3] = L"IRIDIUM";
    mgr.InitSetup();
    EXPECT_TRUE(lines.Has(L"Failed creating iridium on COM2"));
    EXPECT_EQ(Ports(mgr), std::vector<int>{3});
}

TEST_F(ComsDeviceMgr, DeviceThatDoesNotStop) {
    HANDLE release = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    TComsDevice* stuck = nullptr;
    Lines lines(REPORT_ERROR);
    {
        FakeMgr mgr(kAlertLike);
        mgr.block = release;
        mgr.cleanUp = false;
        ASSERT_EQ(mgr.Register(5), SET);
        mgr.LockRead();
        stuck = mgr.Find(5);
        mgr.UnlockRead();
        ASSERT_NE(stuck, nullptr);
        testsupport::RunUntil([&] { return mgr.GetShortStatus(5) == L"Standby"; });
        EXPECT_EQ(testsupport::OnThread([&] { return mgr.UnRegister(5); }), CANCEL);
        EXPECT_TRUE(lines.Has(L"X COM5: did not stop within 60000 ms; COM5: stays with it")) << lines.All();
        EXPECT_EQ(mgr.reserved.count(5), 1u);
        EXPECT_EQ(mgr.GetShortStatus(5), L"Standby");
        testsupport::OnThread([&] {
            mgr.StopDevices();
            return 0;
        });
        EXPECT_TRUE(lines.Has(L"X COM5: did not stop within 30000 ms"));
        lines.Clear();
    }
    // Gone is the manager, not the device: its thread still has it.
    EXPECT_EQ(lines.Texts(), std::vector<std::wstring>{L"X COM5: still running; left in place"});
    EXPECT_TRUE(stuck->IsThreadRunning());
    SetEvent(release);
    EXPECT_TRUE(testsupport::OnThread([&] { return stuck->WaitForStop(INFINITE); }));
    delete stuck;
    CloseHandle(release);
}
