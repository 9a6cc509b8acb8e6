// The transmitter manager: transmitters made by the port registry, by the setup section and from
// the board's fixed ports; the section written and read again; the exported functions on the
// selected transmitter; the bounded wait at exit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvanetest.h"
#include "engine/core/engine.h"
#include "engine/tests/enginetest.h"
#include "engine/tests/outputtest.h"
#include "ports/coms.h"
#include "satellite/corvanemgr.h"
#include "satellite/corvanetag.h"
#include "setup/xmlsetup.h"

using namespace corvanetest;

namespace {

// SetUp makes sure ports 0, 2, 3, 4, 5 and 6 exist, turns fixed internal ports off, then runs
// OnAppInit and InitSetup. TearDown stops recording, turns fixed ports off, runs InitSetup again
// so no transmitter is left, then runs OnAppExit on the harness thread.
class CorvaneMgrTest : public TransmitterFixture {
protected:
    void SetUp() override {
        TransmitterFixture::SetUp();
        // These are the ports that the tests register or read from setup text. Only missing ones
        // are added, and each add must succeed.
        for (int n : {0, 2, 3, 4, 5, 6}) {
            if (!Coms.IsPort(n)) {
                ASSERT_TRUE(Coms.AddPort(n, L"", nullptr, nullptr)) << n;
            }
        }
        // With fixed ports off, InitSetup makes no transmitter from a fixed purpose.
        // SetupElementsAndFixedPorts turns them on itself.
        TComs::FixedInternalPorts(false);
        CorvaneMgr.OnAppInit();
        Init();
    }
    void TearDown() override {
        if (Engine.IsRunning()) enginetest::StopRecording();
        TComs::FixedInternalPorts(false);
        Init();
        // OnAppExit waits for the transmitters' threads, so it runs on the harness thread while
        // virtual time moves.
        testsupport::OnThread([] {
            CorvaneMgr.OnAppExit();
            return 0;
        });
        TransmitterFixture::TearDown();
        testsupport::KeepTimeMovingAtExit();
    }
    // The transmitters' threads are waited for while virtual time runs.
    static void Init() {
        testsupport::OnThread([] { return CorvaneMgr.InitSetup(); });
    }
    // The test reads the opening token itself, so ReadSetup starts inside the section.
    // AfterReadSetup follows it, as after a real read.
    static void Read(const CString& section) {
        CXMLSetup xml;
        xml.OpenText(section);
        CXMLToken token;
        xml.ReadNextToken(token);  // <CorvaneMgr>
        CorvaneMgr.ReadSetup(xml);
        CorvaneMgr.AfterReadSetup();
    }
    // The text that BeforeWriteSetup and WriteSetup produce, compared byte for byte in the
    // round-trip test.
    static std::wstring Written() {
        CXMLSetup xml;
        CorvaneMgr.BeforeWriteSetup();
        CorvaneMgr.WriteSetup(xml);
        return xml.GetOutput().GetString();
    }
    // The manager's read lock is held while its list is walked, so the ports come back in list
    // order.
    static std::vector<int> Ports() {
        std::vector<int> ports;
        CorvaneMgr.LockRead();
        for (int i = 0; i < CorvaneMgr.GetCount(); ++i) ports.push_back(CorvaneMgr.GetAt(i)->GetPort());
        CorvaneMgr.UnlockRead();
        return ports;
    }
    // The pointer outlives the lock. Tests use it only while that transmitter stays registered.
    static TCorvane* Find(int port) {
        CorvaneMgr.LockRead();
        TCorvane* c = CorvaneMgr.Find(port);
        CorvaneMgr.UnlockRead();
        return c;
    }

    testsupport::ReportLines lines{testsupport::kDebugToError};
};

// A formatter that does nothing and returns true, used where only the hook's address is checked.
bool Hook(TData&, int, int) { return true; }

}  // namespace

// With no transmitter selected and none registered, each getter returns its "none" value: -1 for
// most, 0 for the enabled checks and the start and stop calls. Every setter returns 0, and
// SelectCorvane fails on port 4.
TEST_F(CorvaneMgrTest, ExportsWithoutATransmitter) {
    g_iSelectedCorvane = 0;
    EXPECT_EQ(CString(L"NoCorvane"), CString(GetCorvaneID()));
    const struct {
        const char* name;
        int (*get)();
        int none;
    } getters[] = {
        {"GetSTChannel", &GetSTChannel, -1},   {"GetSTTxTime", &GetSTTxTime, -1},
        {"GetSTTxInterval", &GetSTTxInterval, -1}, {"GetSTType", &GetSTType, -1},
        {"IsSelfTimedEnabled", &IsSelfTimedEnabled, 0}, {"IsRandomEnabled", &IsRandomEnabled, -1},
        {"GetRTNormalRate", &GetRTNormalRate, -1}, {"GetRTAlarmRate", &GetRTAlarmRate, -1},
        {"GetRTChannel", &GetRTChannel, -1},   {"GetRTType", &GetRTType, -1},
        {"CorvaneTxEnabled", &::CorvaneTxEnabled, 0}, {"SignalStart", &SignalStart, 0},
        {"SignalStop", &SignalStop, 0},        {"WaitForStop", &WaitForStop, 0},
    };
    for (const auto& g : getters) EXPECT_EQ(g.none, g.get()) << g.name;
    EXPECT_EQ(0, SetCorvaneID(L"12345678"));
    for (int (*set)(int) : {&EnableSelfTimed, &SetSTTxTime, &SetSTTxInterval, &SetSTChannel, &EnableRandom,
                            &SetRTNormalRate, &SetRTAlarmRate, &SetRTChannel})
        EXPECT_EQ(0, set(1));
    EXPECT_EQ(0, SetSTType(1));
    EXPECT_EQ(0, SetRTType(1));
    CString status;
    EXPECT_EQ(0, GetCorvaneStatus(&status));
    EXPECT_EQ(&Hook, SetBasicHook(&Hook, &Hook));
    EXPECT_EQ(0, SelectCorvane(4));
    EXPECT_FALSE(CorvaneMgr.CorvaneTxEnabled());
}

// Two transmitters are registered through the port registry on ports 4 and 6. Selecting port 5,
// which has none, fails and leaves 6 selected. Setters on the stopped, selected transmitter return
// 1.
TEST_F(CorvaneMgrTest, SelectionAndSettersOnStoppedTransmitters) {
    ASSERT_EQ(SET, Coms.RegisterDevice(4, L"CORVANE"));
    ASSERT_EQ(SET, Coms.RegisterDevice(6, L"CORVANE"));
    EXPECT_TRUE(Coms.HasSetupMenu(4));
    EXPECT_TRUE(Coms.HasDiagnosticsMenu(4));
    EXPECT_EQ((std::vector<int>{4, 6}), Ports());
    Find(4)->SatID = L"00000004";
    Find(6)->SatID = L"00000006";
    g_iSelectedCorvane = 0;
    EXPECT_EQ(1, SelectCorvane(6));
    EXPECT_EQ(CString(L"00000006"), CString(GetCorvaneID()));
    EXPECT_EQ(0, SelectCorvane(5));
    EXPECT_EQ(CString(L"00000006"), CString(GetCorvaneID()));

    TCorvane& c = *Find(6);
    // 3725 seconds is 1 hour, 2 minutes and 5 seconds; the getter gives the seconds back.
    EXPECT_EQ(1, SetSTTxTime(3725));
    EXPECT_EQ(CString(L"01:02:05"), c.m_SelfTimed.Time.AsCString());
    EXPECT_EQ(3725, GetSTTxTime());
    // A value beyond a day does not keep its hours: 90000 is stored as one hour.
    EXPECT_EQ(1, SetSTTxInterval(90000));
    EXPECT_EQ(CString(L"01:00:00"), c.m_SelfTimed.Interval.AsCString());
    EXPECT_EQ(1, SetSTType(2));
    EXPECT_EQ(CString(L"GOES 1200"), c.m_SelfTimed.Type.AsCString());
    // An unknown type index still returns 1 but leaves the type as it was, so the getter still
    // gives 2.
    EXPECT_EQ(1, SetSTType(13));
    EXPECT_EQ(CString(L"GOES 1200"), c.m_SelfTimed.Type.AsCString());
    EXPECT_EQ(2, GetSTType());
    EXPECT_EQ(1, SetRTType(6));
    EXPECT_EQ(CString(L"Japan MTSAT 300"), c.m_Random.Type.AsCString());
    // Index 8 is likewise refused without an error, and the getter keeps 6.
    EXPECT_EQ(1, SetRTType(8));
    EXPECT_EQ(6, GetRTType());
    EXPECT_EQ(1, SetRTNormalRate(7200));
    EXPECT_EQ(7200, GetRTNormalRate());
    // 600 seconds shows as ten minutes.
    EXPECT_EQ(1, SetRTAlarmRate(600));
    EXPECT_EQ(CString(L"00:10:00"), c.m_Random.AlarmRate.AsCString());
    EXPECT_EQ(1, SetSTChannel(33));
    EXPECT_EQ(33, GetSTChannel());
    EXPECT_EQ(1, SetRTChannel(44));
    EXPECT_EQ(44, GetRTChannel());
    EXPECT_EQ(1, SetCorvaneID(L"ABCDEF01"));
    EXPECT_EQ(CString(L"ABCDEF01"), c.SatID.AsCString());
    // Enabled for transmission only with InitCorvane and a messenger on.
    EXPECT_EQ(1, EnableRandom(1));
    EXPECT_EQ(1, IsRandomEnabled());
    // InitCorvane alone turns both the export and the manager's check between 0 and 1 while Random
    // stays enabled.
    c.InitCorvane = false;
    EXPECT_EQ(0, ::CorvaneTxEnabled());
    EXPECT_FALSE(CorvaneMgr.CorvaneTxEnabled());
    c.InitCorvane = true;
    EXPECT_EQ(1, ::CorvaneTxEnabled());
    EXPECT_TRUE(CorvaneMgr.CorvaneTxEnabled());
    // The first argument becomes the self-timed messenger's format hook.
    EXPECT_EQ(&Hook, SetBasicHook(&Hook, nullptr));
    EXPECT_EQ(&Hook, c.m_SelfTimed.m_pFormatHook.load());

    // Status callbacks, and unregistering.
    EXPECT_EQ(CString(L"Stopped"), Coms.GetShortStatus(4));
    // Both status texts and UnRegister know port 5 has no transmitter. UnRegister answers CANCEL
    // and leaves a debug line.
    EXPECT_EQ(CString(L"Port not found"), CorvaneMgr.GetShortStatus(5));
    EXPECT_EQ(CString(L"Port not found"), CorvaneMgr.GetLongStatus(5));
    EXPECT_EQ(CANCEL, testsupport::OnThread([] { return CorvaneMgr.UnRegister(5); }));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Attempt to unregister nonexistant Corvane"));
    // Unregistering through the port registry removes the transmitter and frees the port's
    // reservation.
    EXPECT_EQ(SET, testsupport::OnThread([] { return Coms.UnRegisterDevice(4, false); }));
    EXPECT_EQ((std::vector<int>{6}), Ports());
    EXPECT_FALSE(Coms.IsReserved(4));
}

// Once recording has started the transmitter, every setter returns 0. The status is fetched only
// when a messenger is enabled.
TEST_F(CorvaneMgrTest, SettersRefuseAStartedTransmitter) {
    outputtest::Station station{1};
    ASSERT_EQ(SET, Coms.RegisterDevice(2, L"CORVANE"));
    ASSERT_EQ(1, SelectCorvane(2));
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
    testsupport::RunUntil([] { return Find(2)->GetState() == TCorvane::Started; }, 3600000, 50);
    for (int (*set)(int) : {&EnableSelfTimed, &SetSTTxTime, &SetSTTxInterval, &SetSTChannel, &EnableRandom,
                            &SetRTNormalRate, &SetRTAlarmRate, &SetRTChannel})
        EXPECT_EQ(0, set(1));
    EXPECT_EQ(0, SetSTType(1));
    EXPECT_EQ(0, SetRTType(1));
    EXPECT_EQ(0, SetCorvaneID(L"1"));
    // The status: only with a messenger enabled.
    CString status;
    EXPECT_EQ(0, GetCorvaneStatus(&status));
    Find(2)->m_SelfTimed.Enabled = true;
    tx.SetStatusText("ALL OK");
    // The status fetch exchanges with the simulated transmitter, so it runs on the harness thread
    // while virtual time moves.
    EXPECT_EQ(1, testsupport::OnThread([&] { return GetCorvaneStatus(&status); }));
    EXPECT_EQ(CString(L"ALL OK"), status);
    enginetest::StopRecording();
    // The transmitter must reach Stopped before the station and the fixture go.
    testsupport::RunUntil([] { return Find(2)->GetState() == TCorvane::Stopped; }, 600000, 50);
}

// An element named plain Corvane is skipped with a debug line, while CorvaneX yields a transmitter
// on port 0 with its SatID. The test then checks fixed purposes and a port already held by another
// owner.
TEST_F(CorvaneMgrTest, SetupElementsAndFixedPorts) {
    Read(L"<CorvaneMgr>\r\n\t<Corvane>\r\n\t</Corvane>\r\n\t<CorvaneX>\r\n\t\t<Common\r\n\t\t\tSatID = \"0000000A\"/>\r\n"
         L"\t</CorvaneX>\r\n</CorvaneMgr>\r\n");
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Unexpected corvane tag \"Corvane\". Skipping.")) << lines.All();
    ASSERT_EQ((std::vector<int>{0}), Ports());
    EXPECT_EQ(CString(L"0000000A"), Find(0)->SatID.AsCString());

    // Fixed purposes: COM2 gets its transmitter from InitSetup; an element Corvane2 fills it.
    TComs::FixedInternalPorts(true);
    TComs::SetFixedPurpose(2, L"CORVANE");
    TComs::SetFixedPurpose(3, L"Corvane");
    // Only port 2 gets a transmitter. Port 3's purpose differs from CORVANE in case.
    Init();
    ASSERT_EQ((std::vector<int>{2}), Ports());
    Read(L"<CorvaneMgr>\r\n\t<Corvane2>\r\n\t\t<Common\r\n\t\t\tSatID = \"00000002\"/>\r\n\t</Corvane2>\r\n"
         L"\t<Corvane3>\r\n\t</Corvane3>\r\n</CorvaneMgr>\r\n");
    // With fixed ports on, reading adds no transmitter: Corvane2 fills the existing one, and
    // Corvane3 is reported as not found.
    EXPECT_EQ((std::vector<int>{2}), Ports());
    EXPECT_EQ(CString(L"00000002"), Find(2)->SatID.AsCString());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Corvane3 not found")) << lines.All();

    // A port that cannot be reserved: nothing is left behind.
    TComs::FixedInternalPorts(false);
    // Port 5 is held under another name, so both direct registration and the Corvane5 element
    // fail, and the list stays {2}.
    ASSERT_TRUE(Coms.ReservePort(5, L"OTHER", nullptr, nullptr));
    EXPECT_EQ(CANCEL, Coms.RegisterDevice(5, L"CORVANE"));
    Read(L"<CorvaneMgr>\r\n\t<Corvane5>\r\n\t</Corvane5>\r\n</CorvaneMgr>\r\n");
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Failed creating corvane on COM5:")) << lines.All();
    EXPECT_EQ((std::vector<int>{2}), Ports());
    Coms.ReleasePort(5);
}

// Two transmitters with changed fields and random-tag settings are written. InitSetup empties the
// list, the text is read back, both are recreated, and writing again must give the same text.
TEST_F(CorvaneMgrTest, WrittenReadAndWrittenAgainGivesTheSameBytes) {
    outputtest::Station station{1};
    TOutput& stage = station.Add(L"Stage");
    ASSERT_EQ(SET, Coms.RegisterDevice(4, L"CORVANE"));
    ASSERT_EQ(SET, Coms.RegisterDevice(6, L"CORVANE"));
    TCorvane& c = *Find(6);
    c.SatID = L"0BADCAFE";
    c.m_SelfTimed.Enabled = true;
    c.m_SelfTimed.Format = L"Bin Int";
    c.m_Random.NormalRate = L"06:00:00";
    c.m_Random.GroupLabel = L"B7";
    // The random-tag fields live on the stage's output tags. Only the tags whose transmitter is
    // port 6's are changed.
    for (TOutputTag* t : stage.m_OutputTags)
        if (auto* tag = dynamic_cast<TCorvaneTag*>(t); tag && &tag->GetTransmitter() == &c) {
            tag->GetRandomTag().TxAlarmMode = L"TxIn";
            tag->GetRandomTag().TxContent = L"Include";
        }
    const std::wstring first = Written();
    EXPECT_EQ(0u, first.find(L"<CorvaneMgr>"));
    EXPECT_LT(first.find(L"<Corvane4>"), first.find(L"<Corvane6>"));
    Init();
    ASSERT_TRUE(Ports().empty());
    Read(CString(first.c_str()));
    EXPECT_EQ((std::vector<int>{4, 6}), Ports());
    EXPECT_EQ(first, Written());
}

namespace {

// This event and counter are shared by the blocking formatters and the test thread. The event lets
// blocked calls go, and the counter shows a formatter has been entered.
HANDLE g_hRelease = nullptr;
std::atomic<int> g_nHookCalls{0};

// Each call holds the transmitter's thread inside formatting until the event is set.
bool BlockingHook(TData&, int, int) {
    ++g_nHookCalls;
    WaitForSingleObject(g_hRelease, INFINITE);
    return true;
}

}  // namespace

// While a formatter holds the transmitter's thread, OnAppExit gives up after kExitWait
// milliseconds, allowing 2000 extra, and reports an error. The formatter is then released, the
// transmitter stops, and OnAppInit runs again before TearDown's own OnAppExit.
TEST_F(CorvaneMgrTest, ExitWaitsAMinuteForATransmitterHeldByAFormatter) {
    outputtest::Station station{1};
    TOutput& stage = station.Add(L"Stage");
    ASSERT_EQ(SET, Coms.RegisterDevice(2, L"CORVANE"));
    TCorvane& c = *Find(2);
    c.m_Random.Enabled = true;
    // A ten-second normal rate and TxIn on every Corvane tag make random messages due soon after
    // the start, so the formatter is reached.
    c.m_Random.NormalRate = L"00:00:10";
    for (TOutputTag* t : stage.m_OutputTags)
        if (auto* tag = dynamic_cast<TCorvaneTag*>(t)) tag->GetRandomTag().TxAlarmMode = L"TxIn";
    // The event resets by hand and starts unset, so once it is set every blocked call and every
    // later call passes.
    g_hRelease = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(1, SelectCorvane(2));
    SetBasicHook(nullptr, &BlockingHook);
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
    testsupport::RunUntil([] { return g_nHookCalls > 0; }, 3600000, 50);
    // Recording stays on: the exit itself stops the transmitter.
    const uint64_t start = platform::MonotonicNs() / 1000000;
    testsupport::OnThread([] {
        CorvaneMgr.OnAppExit();
        return 0;
    }, 100);
    const uint64_t waited = platform::MonotonicNs() / 1000000 - start;
    EXPECT_GE(waited, TCorvaneMgr::kExitWait);
    EXPECT_LE(waited, TCorvaneMgr::kExitWait + 2000);
    EXPECT_TRUE(lines.Has(REPORT_ERROR, L"Corvane on COM2 did not shutdown gracefully")) << lines.All();
    SetEvent(g_hRelease);
    testsupport::RunUntil([&] { return c.GetState() == TCorvane::Stopped; }, 600000, 50);
    CorvaneMgr.OnAppInit();
    CloseHandle(g_hRelease);
    // The measurement's schedule ends before the station goes.
    enginetest::StopRecording();
}

namespace {

// The flag's exchange lets only the first released call read the ID, even when several calls were
// blocked.
std::atomic<bool> g_bAskedId{false};
CString g_strIdSeen;

// A formatter that calls an export once it is let go.
bool AskingHook(TData&, int, int) {
    ++g_nHookCalls;
    WaitForSingleObject(g_hRelease, INFINITE);
    // The export is called only after release, while UnRegister is still waiting for the thread.
    if (!g_bAskedId.exchange(true)) g_strIdSeen = GetCorvaneID();
    return true;
}

}  // namespace

// The transmitter leaves the list before the formatter is released, so the formatter's
// GetCorvaneID finds none selected and gets NoCorvane. UnRegister then finishes with SET and the
// port is freed.
TEST_F(CorvaneMgrTest, AFormatterCallsAnExportWhileItsTransmitterIsUnregistered) {
    outputtest::Station station{1};
    TOutput& stage = station.Add(L"Stage");
    ASSERT_EQ(SET, Coms.RegisterDevice(2, L"CORVANE"));
    TCorvane& c = *Find(2);
    c.SatID = L"00000002";
    c.m_Random.Enabled = true;
    c.m_Random.NormalRate = L"00:00:10";
    for (TOutputTag* t : stage.m_OutputTags)
        if (auto* tag = dynamic_cast<TCorvaneTag*>(t)) tag->GetRandomTag().TxAlarmMode = L"TxIn";
    g_hRelease = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    g_nHookCalls = 0;
    ASSERT_EQ(1, SelectCorvane(2));
    SetBasicHook(nullptr, &AskingHook);
    testsupport::OnThread([] {
        Engine.Start(false);
        return 0;
    });
    testsupport::RunUntil([] { return g_nHookCalls > 0; }, 3600000, 50);
    // The transmitter leaves the list at once; its thread is waited for after the lock is let go,
    // so the formatter's export gets its answer.
    std::atomic<int> result{-1};
    // UnRegister runs on a spawned thread because it waits for the transmitter's thread, which
    // ends only after the hook is released.
    HANDLE h = testsupport::Spawn([&] { result = CorvaneMgr.UnRegister(2); });
    // The list is empty while the hook is still blocked, so the removal happens before the wait.
    testsupport::RunUntil([] { return Ports().empty(); }, 60000, 10);
    SetEvent(g_hRelease);
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 600000, 50);
    CloseHandle(h);
    // The result is read only after the spawned thread has ended, so it holds UnRegister's answer.
    EXPECT_EQ(SET, result.load());
    EXPECT_TRUE(g_bAskedId);
    EXPECT_EQ(CString(L"NoCorvane"), g_strIdSeen);
    EXPECT_FALSE(Coms.IsReserved(2));
    CloseHandle(g_hRelease);
    enginetest::StopRecording();
}
