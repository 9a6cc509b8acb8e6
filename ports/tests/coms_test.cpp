// The port registry: ports and their owners, menus with deferred release, device kinds and
// their callbacks, ready states, fixed purposes, and detection at construction.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "base/net/rasdial.h"
#include "base/services/regaccess.h"
#include "base/services/report.h"
#include "platform/board/boardconfig.h"
#include "platform/text/errors.h"
#include "platform/files/handleio.h"
#include "platform/files/registry.h"
#include "platform/serial/serial.h"
#include "platform/sim/hayesmodem.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "ports/coms.h"
#include "testsupport/process.h"
#include "testsupport/reportlines.h"
#include "testsupport/threads.h"

// The front panel's menu, as far as these tests need one.
class TDisplayMenu {
public:
    // A manual-reset event that starts unsignalled, so RunMenu blocks until the test signals it.
    explicit TDisplayMenu(int id) : id(id), go(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}
    ~TDisplayMenu() { CloseHandle(go); }
    int id;
    HANDLE go;
};

namespace {

// Menu ids in the order they were deleted; the mutex is needed because a deferred release deletes
// menus on the menu's own thread.
std::vector<int> g_deleted;
std::mutex g_mu;

EDisplayEvents RunMenu(TDisplayMenu* m) {
    WaitForSingleObject(m->go, INFINITE);
    // LEFT lets the test check that ShowMenu passes the menu's answer through.
    return LEFT;
}

void DeleteMenu(TDisplayMenu* m) {
    {
        std::lock_guard<std::mutex> g(g_mu);
        g_deleted.push_back(m->id);
    }
    delete m;
}

// Installs the test's menu calls for the scope of one test and removes them at the end, so other
// tests run without menu calls.
struct MenuCalls {
    MenuCalls() {
        g_deleted.clear();
        TComs::SetMenuCalls(RunMenu, DeleteMenu);
    }
    ~MenuCalls() { TComs::SetMenuCalls(nullptr, nullptr); }
};

// A fresh list, since ListPorts appends to whatever the vector holds.
std::vector<unsigned> Ports(TComs& c) {
    std::vector<unsigned> p;
    c.ListPorts(p);
    return p;
}

TEST(Coms, NewRegistryHasTheInternalPortsOfTheBoard) {
    // The global registry, detected at load, has the board ports 2, 3 and 4. With the board type
    // set to 0, a new registry keeps only port 4.
    EXPECT_EQ((std::vector<unsigned>{2, 3, 4}), Ports(Coms));
    ASSERT_TRUE(BoardConfig::SetInt(L"Board", L"Type", 0));
    TComs norvo;
    EXPECT_EQ(std::vector<unsigned>{4}, Ports(norvo));
    EXPECT_NE(std::wstring(GetComsPath()).find(L"Coms"), std::wstring::npos);
}

TEST(Coms, DisplayNameFollowsTheOwner) {
    TComs c;
    EXPECT_EQ(L"COM3:", c.GetDisplayName(3));
    ASSERT_TRUE(c.ReservePort(3, L"MODBUS", nullptr, nullptr));
    EXPECT_EQ(L"MODBUS3:", c.GetDisplayName(3));
    EXPECT_EQ(L"COM3:", c.GetDeviceName(3));
    EXPECT_EQ(L"MODBUS", c.GetPrefix(3));
    EXPECT_TRUE(c.IsReserved(3));
    EXPECT_FALSE(c.ReservePort(3, L"PB200", nullptr, nullptr));
    EXPECT_EQ(L"MODBUS", c.GetPrefix(3));
    // Port 7 was never added, so it cannot be reserved.
    EXPECT_FALSE(c.ReservePort(7, L"PB200", nullptr, nullptr));  // no such port
    EXPECT_FALSE(c.IsReserved(-1));
    EXPECT_EQ(L"", c.GetPrefix(-1));
}

TEST(Coms, ObtainTakesTheLowestFreePort) {
    TComs c;
    int port = 0;
    ASSERT_TRUE(c.ObtainPort(port, L"A", nullptr, nullptr));
    EXPECT_EQ(2, port);
    std::vector<unsigned> free;
    c.ListAvailablePorts(free);
    // Port 2 is taken first, leaving 3 and 4 free.
    EXPECT_EQ((std::vector<unsigned>{3, 4}), free);
    ASSERT_TRUE(c.ObtainPort(port, L"B", nullptr, nullptr));
    ASSERT_TRUE(c.ObtainPort(port, L"C", nullptr, nullptr));
    EXPECT_EQ(4, port);
    EXPECT_FALSE(c.ObtainPort(port, L"D", nullptr, nullptr));
    EXPECT_EQ(-1, port);
    EXPECT_TRUE(c.ReleasePort(3));
    // The second release fails because port 3 is already free.
    EXPECT_FALSE(c.ReleasePort(3));
    // The freed port 3 is now the lowest free one.
    EXPECT_TRUE(c.ObtainPort(port, L"D", nullptr, nullptr));
    EXPECT_EQ(3, port);
}

TEST(Coms, AddedPortsListInRisingOrderAndDeleteRemoves) {
    TComs c;
    ASSERT_TRUE(c.AddPort(12, L"", nullptr, nullptr));
    ASSERT_TRUE(c.AddPort(1, L"", nullptr, nullptr));
    EXPECT_FALSE(c.AddPort(12, L"", nullptr, nullptr));
    EXPECT_FALSE(c.AddPort(-2, L"", nullptr, nullptr));
    EXPECT_FALSE(c.AddPort(TComs::MAX_PORT + 1, L"", nullptr, nullptr));
    std::vector<unsigned> list{99};
    c.ListPorts(list);  // appended, not emptied
    // 99 was already in the vector; the rest follow in port order. Slots 5 to 11 are null and are
    // skipped.
    EXPECT_EQ((std::vector<unsigned>{99, 1, 2, 3, 4, 12}), list);
    EXPECT_EQ(5, c.GetPortCount());
    EXPECT_TRUE(c.DeletePort(2));
    EXPECT_FALSE(c.DeletePort(2));
    EXPECT_FALSE(c.IsPort(2));
    EXPECT_EQ((std::vector<unsigned>{1, 3, 4, 12}), Ports(c));
}

TEST(Coms, ReleaseWhileTheSetupMenuRunsWaitsForTheMenu) {
    MenuCalls calls;
    TComs c;
    auto* setup = new TDisplayMenu(1);
    auto* diag = new TDisplayMenu(2);
    ASSERT_TRUE(c.ReservePort(3, L"MODBUS", setup, diag));
    EXPECT_TRUE(c.HasSetupMenu(3));
    EXPECT_TRUE(c.HasDiagnosticsMenu(3));
    EXPECT_FALSE(c.Inuse());
    EDisplayEvents shown = EDisplayEvents(0);
    // The thread blocks inside RunMenu with the in-use count raised until the go event is set.
    HANDLE th = testsupport::Spawn([&] { shown = c.ShowSetupMenu(3); });
    while (!c.Inuse(3)) Sleep(1);
    EXPECT_TRUE(c.Inuse());
    // The release is accepted but deferred, so the port stays reserved as MODBUS and other owners
    // are still refused.
    EXPECT_TRUE(c.ReleasePort(3));
    EXPECT_TRUE(c.IsReserved(3));
    EXPECT_EQ(L"MODBUS", c.GetPrefix(3));
    EXPECT_FALSE(c.ReservePort(3, L"PB200", nullptr, nullptr));
    // Nothing has been deleted while the menu runs.
    EXPECT_TRUE(g_deleted.empty());
    // Letting the menu return makes ShowMenu complete the pending release on the menu thread.
    SetEvent(setup->go);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(th, INFINITE));
    CloseHandle(th);
    EXPECT_EQ(LEFT, shown);
    EXPECT_FALSE(c.IsReserved(3));
    EXPECT_FALSE(c.HasSetupMenu(3));
    // CompleteRelease deletes the setup menu, then the diagnostics menu.
    EXPECT_EQ((std::vector<int>{1, 2}), g_deleted);
    EXPECT_TRUE(c.ReservePort(3, L"PB200", nullptr, nullptr));
    // PB200 handed over no menus, so showing one answers 0.
    EXPECT_EQ(EDisplayEvents(0), c.ShowDiagnosticsMenu(3));  // none
}

TEST(Coms, MenusOfADestroyedRegistryAreDeleted) {
    MenuCalls calls;
    {
        TComs c;
        // AddPort takes the menu, so the registry's destructor must delete it.
        ASSERT_TRUE(c.AddPort(9, L"ALERT", new TDisplayMenu(5), nullptr));
        auto* refused = new TDisplayMenu(6);
        EXPECT_FALSE(c.ReservePort(9, L"X", refused, nullptr));
        // A refused reservation leaves the menu with the caller, so only id 5 is recorded.
        delete refused;  // stays with the caller
    }
    EXPECT_EQ(std::vector<int>{5}, g_deleted);
}

// ---- device kinds ----

struct Calls {
    // Every callback's call with port, id and flag, in order, so tests can check the sequence of a
    // hand-over.
    std::vector<std::string> log;
} g_calls;

EDisplayEvents TakeA(int port, int id) {
    g_calls.log.push_back("A.Register " + std::to_string(port) + " " + std::to_string(id));
    // Reserving inside the callback is allowed because callbacks run only under the kind lock held
    // for reading.
    Coms.ReservePort(port, L"A", nullptr, nullptr);
    return SET;
}
EDisplayEvents RefuseA(int port, int id, bool flag) {
    g_calls.log.push_back("A.UnRegister " + std::to_string(port) + " " + std::to_string(id) + (flag ? " 1" : " 0"));
    // CANCEL makes A keep its port when another kind asks for it.
    return CANCEL;
}
EDisplayEvents TakeB(int port, int id) {
    g_calls.log.push_back("B.Register " + std::to_string(port) + " " + std::to_string(id));
    Coms.ReservePort(port, L"B", nullptr, nullptr);
    return SET;
}
EDisplayEvents LetGoB(int port, int id, bool flag) {
    g_calls.log.push_back("B.UnRegister " + std::to_string(port) + " " + std::to_string(id) + (flag ? " 1" : " 0"));
    // Releasing before answering SET frees the port for the new kind.
    Coms.ReleasePort(port);
    return SET;
}
// One manager for the kinds S1 and S2, told apart by id.
EDisplayEvents TakeShared(int port, int id) {
    g_calls.log.push_back("S.Register " + std::to_string(port) + " " + std::to_string(id));
    // Release then reserve moves the port between S1 and S2 in one call.
    Coms.ReleasePort(port);
    Coms.ReservePort(port, id == 1 ? L"S1" : L"S2", nullptr, nullptr);
    return SET;
}
CString LongStatus(int port, int) {
    CString s;
    s.Format(L"COM%d: busy\r\n", port);
    return s;
}
CString ShortStatus(int, int) { return L"busy"; }

class ComsKinds : public ::testing::Test {
protected:
    // Each test starts with an empty log and four kinds: A refuses to let go, B lets go and
    // reports status, and S1 and S2 share one register call.
    void SetUp() override {
        g_calls.log.clear();
        ASSERT_TRUE(Coms.AddSupport(L"A", 42, TakeA, RefuseA, nullptr, nullptr, false));
        ASSERT_TRUE(Coms.AddSupport(L"B", 7, TakeB, LetGoB, ShortStatus, LongStatus, false));
        ASSERT_TRUE(Coms.AddSupport(L"S1", 1, TakeShared, LetGoB, nullptr, nullptr, true));
        ASSERT_TRUE(Coms.AddSupport(L"S2", 2, TakeShared, LetGoB, nullptr, nullptr, true));
    }
};

TEST_F(ComsKinds, KindsByNameWithoutRegardToCase) {
    // "b" clashes with "B" because kind names ignore case.
    EXPECT_FALSE(Coms.AddSupport(L"b", 1, nullptr, nullptr, nullptr, nullptr, false));
    EXPECT_EQ(4, Coms.GetDeviceCount());
    TStringArray names{L"old"};
    Coms.ListDevices(names);
    std::sort(names.begin(), names.end(), [](const CString& a, const CString& b) { return a.Compare(b) < 0; });
    EXPECT_EQ((TStringArray{L"A", L"B", L"S1", L"S2"}), names);
    // "b" finds kind B, which reserves the free port 2 as "B".
    ASSERT_EQ(SET, Coms.RegisterDevice(2, L"b"));
    EXPECT_TRUE(Coms.RemoveSupport(L"B"));
    EXPECT_FALSE(Coms.RemoveSupport(L"B"));
    EXPECT_EQ(L"B", Coms.GetPrefix(2));  // stays reserved
    // With kind B removed, port 2 keeps owner B but has no status call to ask.
    EXPECT_EQ(L"", Coms.GetLongStatus(2));  // the owner is no registered kind
}

TEST_F(ComsKinds, AnUnregisteredKindAnswersZeroAndClearsTheReadyFlags) {
    Coms.SetOpening(3);
    bool opening = false, closing = true;
    ASSERT_TRUE(Coms.GetReadyState(3, opening, closing));
    EXPECT_TRUE(opening);
    EXPECT_FALSE(closing);
    // An unknown kind answers 0, and that clears the opening flag set above.
    EXPECT_EQ(EDisplayEvents(0), Coms.RegisterDevice(3, L"NOKIND"));
    ASSERT_TRUE(Coms.GetReadyState(3, opening, closing));
    EXPECT_FALSE(opening);
    EXPECT_FALSE(closing);
    // Port 8 does not exist, so the call answers false.
    EXPECT_FALSE(Coms.GetReadyState(8, opening, closing));
    EXPECT_TRUE(g_calls.log.empty());
}

TEST_F(ComsKinds, TheOldOwnersCancelKeepsThePort) {
    ASSERT_EQ(SET, Coms.RegisterDevice(3, L"A"));
    bool opening = false, closing = false;
    Coms.GetReadyState(3, opening, closing);
    // After SET the opening flag stays until A reports its device ready.
    EXPECT_TRUE(opening);  // until A says its device is ready
    // A answers CANCEL to the hand-over, so B is never asked and both flags are cleared.
    EXPECT_EQ(CANCEL, Coms.RegisterDevice(3, L"B"));
    EXPECT_EQ((std::vector<std::string>{"A.Register 3 42", "A.UnRegister 3 42 0"}), g_calls.log);
    EXPECT_EQ(L"A", Coms.GetPrefix(3));
    Coms.GetReadyState(3, opening, closing);
    EXPECT_FALSE(opening || closing);
    // UnRegisterDevice passes the flag; a free port answers 0.
    EXPECT_EQ(CANCEL, Coms.UnRegisterDevice(3, true));
    EXPECT_EQ("A.UnRegister 3 42 1", g_calls.log.back());
    // Port 4 has no owner, so no callback is made.
    EXPECT_EQ(EDisplayEvents(0), Coms.UnRegisterDevice(4, true));
}

TEST_F(ComsKinds, AnOwnerThatLetsGoHandsThePortOver) {
    ASSERT_EQ(SET, Coms.RegisterDevice(4, L"B"));
    ASSERT_EQ(SET, Coms.RegisterDevice(4, L"A"));
    // B lets go, so A is asked to register.
    EXPECT_EQ((std::vector<std::string>{"B.Register 4 7", "B.UnRegister 4 7 0", "A.Register 4 42"}), g_calls.log);
    EXPECT_EQ(L"A", Coms.GetPrefix(4));
}

TEST_F(ComsKinds, SharedKindsMoveAPortWithOneRegisterCall) {
    ASSERT_EQ(SET, Coms.RegisterDevice(2, L"S1"));
    ASSERT_EQ(SET, Coms.RegisterDevice(2, L"S2"));
    // Both kinds share TakeShared, so only the register call runs and no unregister call is made.
    EXPECT_EQ((std::vector<std::string>{"S.Register 2 1", "S.Register 2 2"}), g_calls.log);
    EXPECT_EQ(L"S2", Coms.GetPrefix(2));
    bool opening = false, closing = false;
    Coms.GetReadyState(2, opening, closing);
    EXPECT_FALSE(opening);
    // COM2: is not in this station's port map, so the closing flag stays until the kind clears it.
    EXPECT_TRUE(closing);
    Coms.SetReadyState(2);
    Coms.GetReadyState(2, opening, closing);
    EXPECT_FALSE(closing);
}

TEST_F(ComsKinds, StatusOfTheOwningKinds) {
    // No port is owned yet, so every long status is empty and the fixed message is returned.
    EXPECT_EQ(L"No communication ports have been defined.\r\n", Coms.GetStatus());
    ASSERT_EQ(SET, Coms.RegisterDevice(3, L"B"));
    ASSERT_EQ(SET, Coms.RegisterDevice(4, L"B"));
    // Long statuses join in rising port order.
    EXPECT_EQ(L"COM3: busy\r\nCOM4: busy\r\n", Coms.GetStatus());
    EXPECT_EQ(L"busy", Coms.GetShortStatus(3));
    EXPECT_EQ(L"", Coms.GetShortStatus(2));
}

TEST(Coms, ClosingFlagClearsItselfOnceThePortCanBeOpened) {
    // Mapping COM5: to a simulated line lets CreateFile open it.
    ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:c5"));
    TComs c;
    ASSERT_TRUE(c.AddPort(5, L"", nullptr, nullptr));
    // The exclusive handle makes ClearClosing's own open fail, so the closing flag stays set.
    HANDLE held = CreateFile(L"COM5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    c.SetClosing(5);
    bool opening = true, closing = false;
    ASSERT_TRUE(c.GetReadyState(5, opening, closing));
    EXPECT_FALSE(opening);
    EXPECT_TRUE(closing);
    // Once the handle is closed, the next read clears the closing flag.
    CloseHandle(held);
    ASSERT_TRUE(c.GetReadyState(5, opening, closing));
    EXPECT_FALSE(closing);
}

TEST(Coms, FixedPurposes) {
    // The seeded value is 0, so the internal ports read as not fixed.
    EXPECT_FALSE(TComs::FixedInternalPorts());  // the seed leaves the internal ports free
    HKEY key = Registry::OpenKey(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK");
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValue(key, L"FixedInternalPorts"));
    Registry::CloseKey(key);
    // Without the value, the default 1 applies.
    EXPECT_TRUE(TComs::FixedInternalPorts());
    TComs::FixedInternalPorts(false);
    EXPECT_FALSE(TComs::FixedInternalPorts());
    EXPECT_EQ(L"", TComs::GetFixedPurpose(2));
    TComs::SetFixedPurpose(2, L"MODBUS");
    EXPECT_EQ(L"MODBUS", TComs::GetFixedPurpose(2));
    EXPECT_EQ(L"MODBUS", Registry::GetString(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK", L"COM2:", L""));
    // 300 characters is over the 256-character buffer GetFixedPurpose reads into.
    TComs::SetFixedPurpose(3, std::wstring(300, L'x').c_str());
    EXPECT_EQ(L"", TComs::GetFixedPurpose(3));  // longer than the buffer
    ASSERT_TRUE(Registry::SetDWORD(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK", L"COM4:", 1));
    // A DWORD value is not REG_SZ, so it reads as no purpose.
    EXPECT_EQ(L"", TComs::GetFixedPurpose(4));
    ASSERT_TRUE(Registry::DeleteNode(HKEY_LOCAL_MACHINE, L"SYSTEM\\BRENIK"));
    // With the whole key gone, ports read as fixed and purposes as empty.
    EXPECT_TRUE(TComs::FixedInternalPorts());
    EXPECT_EQ(L"", TComs::GetFixedPurpose(2));
}

// ---- detection ----

// The debug lines of detection: what was found and what could not be opened.
std::vector<std::wstring> DetectionLines(const testsupport::ReportLines& debug) {
    std::vector<std::wstring> out;
    for (const std::wstring& l : debug.Texts())
        if (l.rfind(L"Detected", 0) == 0 || l.rfind(L"Cannot", 0) == 0) out.push_back(l);
    return out;
}

// Creates a subkey under Drivers\Active whose Name value ScanKey reads.
void ActiveDriver(const wchar_t* sub, const wchar_t* name) {
    const std::wstring key = std::wstring(L"Drivers\\Active\\") + sub;
    ASSERT_TRUE(Registry::CreateKey(HKEY_LOCAL_MACHINE, key.c_str()));
    ASSERT_TRUE(Registry::SetString(HKEY_LOCAL_MACHINE, key.c_str(), L"Name", name));
}

TEST(ComsDetection, ActiveDriversHeldPortsAndRasConnections) {
    ASSERT_TRUE(SetCommPortMapping(L"COM1:", "sim:line1"));
    ASSERT_TRUE(SetCommPortMapping(L"COM5:", "sim:line5"));
    ASSERT_TRUE(SetCommPortMapping(L"COM6:", "sim:line6"));
    ActiveDriver(L"01", L"COM1:");
    ActiveDriver(L"02", L"KBD1:");
    ActiveDriver(L"03", L"COM5:");
    ActiveDriver(L"04", L"COM6:");
    // CreateFile on COM12: fails and no connection holds it, so it is skipped without a debug
    // line.
    ActiveDriver(L"05", L"COM12:");  // not in the port map

    // Another process holds COM5:.
    testsupport::Channel ready, done;
    // The child holds COM5: exclusively until told to quit, so detection can neither open it nor
    // find a connection on it.
    const pid_t child = testsupport::Fork([&] {
        HANDLE h = CreateFile(L"COM5:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ready.Send(h == INVALID_HANDLE_VALUE ? 'n' : 'y');
        done.Receive();
        return 0;
    });
    ASSERT_EQ('y', ready.Receive());

    // A dial-up connection holds COM6:.
    ASSERT_TRUE(VirtualClock::Select());
    sim::HayesModem modem;
    ASSERT_TRUE(sim::AttachToPort(L"COM6:", &modem));
    modem.SetDefaultDialResult(sim::DialOutcome::Connect, 1000 * sim::kMs);
    TRasDial ras;
    DWORD dialled = 1;
    HANDLE th = testsupport::Spawn([&] {
        dialled = ras.Dial(L"COM6:", L"123", L"", L"", false, 9600, false, L"", L"", 0, 30);
    });
    ASSERT_TRUE(VirtualClock::RunFor(3000));
    WaitForSingleObject(th, INFINITE);
    CloseHandle(th);
    // The test expects 0 from Dial once the call has connected.
    ASSERT_EQ(0u, dialled);

    testsupport::ReportLines debug(REPORT_DEBUG, testsupport::Network::Bypass);
    {
        TComs c;
        // COM1: opens and COM6: is held by the dial-up connection; KBD1:, COM5: and COM12: are
        // skipped, and 2, 3 and 4 are the board ports.
        EXPECT_EQ((std::vector<unsigned>{1, 2, 3, 4, 6}), Ports(c));
        EXPECT_EQ((std::vector<std::wstring>{L"Detected Serial Port COM1:", L"Detected RAS Controlled Serial Port COM6:"}),
                  DetectionLines(debug));
    }
    done.Send('q');
    EXPECT_EQ(0, testsupport::Reap(child));
    // Detection left the connection up.
    ASSERT_TRUE(VirtualClock::RunFor(300));
    EXPECT_EQ(L"Connected", ras.GetRasConnectionState());
    EXPECT_TRUE(modem.Dcd());
    EXPECT_TRUE(ras.Hangup());
    sim::Detach(&modem);
}

}  // namespace
