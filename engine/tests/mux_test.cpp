// Multiplexers on the simulated digital module, under the virtual clock: the levels of the
// enable line (2) and the clock line (3) are sampled every virtual millisecond, so pulses,
// switch-offs and their lengths show as they happen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "base/values/ttime.h"
#include "buses/i2c/digitalio.h"
#include "buses/i2c/iomodlist.h"
#include "buses/i2c/tests/i2c_bus_helpers.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "platform/board/i2c/i2cdigital.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"
#include "testsupport/vclockrun.h"

namespace {

constexpr int kEnable = 2;
constexpr int kClock = 3;

int64_t Ticks() { return TTime::GetTicksSinceBoot(); }

struct Edge {
    int64_t at;
    int line;
    bool high;
};

// The module's line levels, sampled after every virtual millisecond while work runs.
class LineLog {
public:
    explicit LineLog(i2csim::DigitalModule* mod) : m_mod(mod) { Sample(); }

    void Sample() {
        for (int line = 1; line <= 8; ++line) {
            const bool level = m_mod->Level(line);
            if (level != m_last[line]) m_edges.push_back({Ticks(), line, level});
            m_last[line] = level;
        }
    }
    // Runs f on a platform thread while time moves one millisecond at a time.
    template <class F>
    void Run(F f) {
        HANDLE h = testsupport::Spawn(std::move(f));
        ASSERT_NE(nullptr, h);
        for (int ms = 0; !testsupport::Ended(h); ++ms) {
            ASSERT_LT(ms, 60000) << "work did not end";
            ASSERT_TRUE(VirtualClock::RunFor(1));
            Sample();
        }
        CloseHandle(h);
        Sample();
    }
    std::vector<Edge> Of(int line, bool high, int64_t from = 0) const {
        std::vector<Edge> out;
        for (const Edge& e : m_edges)
            if (e.line == line && e.high == high && e.at >= from) out.push_back(e);
        return out;
    }
    bool Level(int line) const { return m_last[line]; }

private:
    i2csim::DigitalModule* m_mod;
    bool m_last[9] = {};
    std::vector<Edge> m_edges;
};

class MuxTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(StartBus(0, 1));
        ASSERT_TRUE(testsupport::OnThread([] {
            IOModList.OnAppInit();
            return true;
        }));
        mod = i2csim::FindDigital(1);
        ASSERT_NE(nullptr, mod);
        dio = IOModList.GetDigitalIO(1);
        ASSERT_NE(nullptr, dio);
    }
    void TearDown() override {
        muxMgr.InitSetup();
        for (TMeasurement* m : Measurements) delete m;
        Measurements.clear();
        testsupport::OnThread([] {
            IOModList.OnAppExit();
            return 0;
        });
        StopBus();
    }
    // A mux on module 1, enable line 2, clock line 3, in the manager's list.
    TMux* NewMux(int clockTimeMs = 20) {
        CString name = L"None";
        auto* mux = new TMux(name, 1, kEnable, kClock);
        mux->m_ClockTimeMS = clockTimeMs;
        testsupport::OnThread([mux] {
            muxMgr.Add(mux);
            return 0;
        });
        return mux;
    }
    i2csim::DigitalModule* mod = nullptr;
    DigitalIO* dio = nullptr;
};

TEST_F(MuxTest, ChannelsAreClockedUpAndDownThroughASwitchOff) {
    TMux* mux = NewMux(30);
    LineLog log(mod);
    EXPECT_FALSE(log.Level(kEnable));
    EXPECT_FALSE(log.Level(kClock));

    std::atomic<int64_t> again{0}, againDone{0}, down{0}, downAt{0};
    bool first = false, same = false, lower = false;
    log.Run([&] {
        mux->EnterTestMode(0);
        first = mux->SelectChannel(4);
        mux->ReleaseChannel(4);  // test mode keeps it on its channel
        again = Ticks();
        same = mux->SelectChannel(4);
        againDone = Ticks();
        mux->ReleaseChannel(4);
        down = Ticks();
        downAt = TTime::GetCurrentTime().GetTicks();
        lower = mux->SelectChannel(2);
        mux->ReleaseChannel(2);
        mux->ExitTestMode();
    });
    EXPECT_TRUE(first);
    EXPECT_TRUE(same);
    EXPECT_TRUE(lower);
    EXPECT_EQ(2, mux->GetCurrentChannel());

    // Up to 4: four pulses of 30 ms high and 30 ms low.
    const auto rises = log.Of(kClock, true);
    const auto falls = log.Of(kClock, false);
    ASSERT_EQ(6u, rises.size());
    ASSERT_EQ(6u, falls.size());
    for (size_t i = 0; i < rises.size(); ++i) EXPECT_GE(falls[i].at - rises[i].at, 30) << i;
    // The channel it stands on: no pulse and no settling.
    EXPECT_EQ(again.load(), againDone.load());
    EXPECT_EQ(log.Of(kClock, true, again).size(), log.Of(kClock, true, down).size());

    // 4 to 2: switched off for 20 ms, on again, and ClockTimeMS before the first of two pulses.
    const auto offs = log.Of(kEnable, false, down);
    const auto ons = log.Of(kEnable, true, down);
    ASSERT_GE(offs.size(), 1u);
    ASSERT_GE(ons.size(), 1u);
    EXPECT_GE(ons[0].at - offs[0].at, 20);
    const auto downPulses = log.Of(kClock, true, down);
    ASSERT_EQ(2u, downPulses.size());
    EXPECT_GE(downPulses[0].at - ons[0].at, 30);
    // The channel's time: the high half of its last pulse (off 20, on 30, a pulse, a high half).
    EXPECT_GE(mux->GetLastChannelTime().GetTicks() - downAt, 20 + 30 + 60 + 30);
    EXPECT_LT(mux->GetLastChannelTime().GetTicks() - downAt, 20 + 30 + 60 + 30 + 30);
    // Test mode over and nothing pending: off.
    EXPECT_FALSE(log.Level(kEnable));
    EXPECT_FALSE(mux->IsEnabled());
}

// A new channel is ready its settling time after the high half of its last pulse, to the
// millisecond: the low half of the pulse counts towards it.
TEST_F(MuxTest, AChannelChangeSettlesFromItsLastPulse) {
    TMux* mux = NewMux(30);
    mux->m_SettlingTimeMS = 100;
    LineLog log(mod);
    bool ok = false;
    std::atomic<int64_t> ready{0};
    log.Run([&] {
        ok = mux->SelectChannel(2);
        ready = TTime::GetCurrentTime().GetTicks();
        mux->ReleaseChannel(2);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(mux->GetLastChannelTime().GetTicks() + 100, ready.load());
}

TEST_F(MuxTest, WaitingRequestsAreServedUpwardsAndTheMuxStaysOnBetweenThem) {
    TMux* mux = NewMux();
    LineLog log(mod);
    std::mutex lock;
    std::vector<int> served;
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> holding{false};
    HANDLE holder = testsupport::Spawn([&] {
        mux->EnterTestMode(0);
        holding = true;
        WaitForSingleObject(go, INFINITE);
        mux->ExitTestMode();
    });
    testsupport::RunUntil([&] { return holding.load(); });
    std::vector<HANDLE> users;
    for (int channel : {5, 3, 7}) {
        users.push_back(testsupport::Spawn([&, channel] {
            if (!mux->SelectChannel(channel)) return;
            {
                std::lock_guard<std::mutex> g(lock);
                served.push_back(channel);
            }
            Sleep(10);
            mux->ReleaseChannel(channel);
        }));
        const int posted = static_cast<int>(users.size());
        testsupport::RunUntil([&] { return mux->GetPendingRequestCount() == posted; });
    }
    SetEvent(go);
    users.push_back(holder);
    for (int ms = 0; !std::all_of(users.begin(), users.end(), testsupport::Ended); ++ms) {
        ASSERT_LT(ms, 60000);
        ASSERT_TRUE(VirtualClock::RunFor(1));
        log.Sample();
    }
    for (HANDLE h : users) CloseHandle(h);
    CloseHandle(go);

    EXPECT_EQ((std::vector<int>{3, 5, 7}), served);
    // Switched on once, never off while requests waited, seven pulses up, off at the end.
    EXPECT_EQ(1u, log.Of(kEnable, true).size());
    EXPECT_EQ(1u, log.Of(kEnable, false).size());
    EXPECT_EQ(7u, log.Of(kClock, true).size());
    EXPECT_EQ(0, mux->GetPendingRequestCount());
}

TEST_F(MuxTest, TestModeHoldsOtherThreadsUntilItEnds) {
    TMux* mux = NewMux();
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> holding{false};
    HANDLE holder = testsupport::Spawn([&] {
        EXPECT_TRUE(mux->EnterTestMode(0));
        holding = true;
        WaitForSingleObject(go, INFINITE);
        mux->ExitTestMode();
    });
    testsupport::RunUntil([&] { return holding.load(); });
    std::atomic<int> result{-1};
    HANDLE other = testsupport::Spawn([&] {
        result = mux->SelectChannel(2) ? 1 : 0;
        mux->ReleaseChannel(2);
    });
    ASSERT_TRUE(VirtualClock::RunFor(5000));
    EXPECT_FALSE(testsupport::Ended(other));
    EXPECT_EQ(-1, result.load());
    // A second test mode is refused while the first holds the mux.
    EXPECT_FALSE(testsupport::OnThread([&] { return mux->EnterTestMode(100); }));
    SetEvent(go);
    testsupport::RunUntil([&] { return testsupport::Ended(other) && testsupport::Ended(holder); });
    EXPECT_EQ(1, result.load());
    CloseHandle(holder);
    CloseHandle(other);
    CloseHandle(go);
}

TEST_F(MuxTest, AFailedSwitchOffEndsTheRequestInsteadOfReadingAnotherSensor) {
    TMux* mux = NewMux();
    ReportLines lines;
    LineLog log(mod);
    bool up = false, down = true;
    std::atomic<int64_t> failing{0};
    log.Run([&] {
        mux->EnterTestMode(0);
        up = mux->SelectChannel(4);
        mux->ReleaseChannel(4);
        // From here every configuration sent to the module fails.
        i2csim::InjectFault(i2csim::Fault::Nak, 100000, mod->Address(), DIO_OP_CONFIGURE);
        failing = Ticks();
        down = mux->SelectChannel(2);
        i2csim::ClearFaults();
        mux->ExitTestMode();
    });
    EXPECT_TRUE(up);
    EXPECT_FALSE(down);
    EXPECT_TRUE(log.Of(kClock, true, failing).empty());
    EXPECT_EQ(4, mux->GetCurrentChannel());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"MuxA: channel 2 clock-in failed; attempting mux reset"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"MuxA: disable failed"));
}

TEST_F(MuxTest, SetPropertyRejectsTheNameAndSetsTheLinesUpAgain) {
    TMux* mux = NewMux();
    ReportLines lines;
    // Both lines high, as a running mux leaves them.
    testsupport::OnThread([&] {
        dio->SetOutputData(CDigitalChannel(kEnable), true);
        dio->SetOutputData(CDigitalChannel(kClock), true);
        return dio->Configure(false);
    });
    ASSERT_TRUE(mod->Level(kEnable));

    // The name: rejected at once, while another thread holds the setup and the mux.
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> holding{false};
    HANDLE holder = testsupport::Spawn([&] {
        ::Setup.LockWrite(INFINITE);
        mux->Lock(INFINITE);
        holding = true;
        WaitForSingleObject(go, INFINITE);
        mux->Unlock();
        ::Setup.UnlockWrite();
    });
    testsupport::RunUntil([&] { return holding.load(); });
    const int64_t before = Ticks();
    TValue name(CString(L"Other"));
    EXPECT_EQ(SPE_SetRejected, testsupport::OnThread([&] { return mux->SetProperty(mux->m_Name, name); }));
    // No wait for the locks (2 s each); the clock moves only by the steps of a busy host.
    EXPECT_LT(Ticks() - before, 2000);
    EXPECT_EQ(CString(L"MuxA"), mux->GetName());
    SetEvent(go);
    testsupport::RunUntil([&] { return testsupport::Ended(holder); });
    CloseHandle(holder);
    CloseHandle(go);

    // A new clock line: both lines of the mux go low again.
    TValue line(4);
    EXPECT_EQ(SPE_OK, testsupport::OnThread([&] { return mux->SetProperty(mux->m_ClockChannel, line); }));
    EXPECT_EQ(4, mux->m_ClockChannel.AsInteger());
    EXPECT_FALSE(mod->Level(kEnable));
    EXPECT_FALSE(mod->Level(4));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"MuxA: initializing mux"));
}

TEST_F(MuxTest, SetPropertyGivesUpBothLocksWhenItCannotHaveTheMux) {
    TMux* mux = NewMux();
    for (bool holdSetup : {true, false}) {
        HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        std::atomic<bool> holding{false};
        std::atomic<bool> setupFree{false};
        HANDLE holder = testsupport::Spawn([&] {
            if (holdSetup)
                ::Setup.LockWrite(INFINITE);
            else
                mux->Lock(INFINITE);
            holding = true;
            WaitForSingleObject(go, INFINITE);
            if (holdSetup) {
                ::Setup.UnlockWrite();
            } else {
                // The setup is not left locked behind by the refused change.
                setupFree = ::Setup.LockWrite(0);
                if (setupFree) ::Setup.UnlockWrite();
                mux->Unlock();
            }
        });
        testsupport::RunUntil([&] { return holding.load(); });
        // The caller stays alive meanwhile: a lock its thread left behind would show.
        TValue v(55);
        std::atomic<int> result{-1};
        HANDLE callerGo = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        HANDLE caller = testsupport::Spawn([&] {
            result = mux->SetProperty(mux->m_SettlingTimeMS, v);
            WaitForSingleObject(callerGo, INFINITE);
        });
        testsupport::RunUntil([&] { return result.load() != -1; });
        EXPECT_EQ(holdSetup ? SPE_SetupLocked : SPE_CannotLockExecution, result.load());
        EXPECT_EQ(20, mux->m_SettlingTimeMS.AsInteger());
        SetEvent(go);
        testsupport::RunUntil([&] { return testsupport::Ended(holder); });
        if (!holdSetup) {
            EXPECT_TRUE(setupFree.load());
        }
        SetEvent(callerGo);
        testsupport::RunUntil([&] { return testsupport::Ended(caller); });
        CloseHandle(caller);
        CloseHandle(callerGo);
        CloseHandle(holder);
        CloseHandle(go);
    }
}

TEST_F(MuxTest, InitializeWithoutTheModuleFails) {
    ReportLines lines;
    CString name = L"North";
    TMux mux(name, 3, 1, 2);
    EXPECT_FALSE(testsupport::OnThread([&] { return mux.Initialize(); }));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"North: failed getting handle to DIO3"));
    EXPECT_FALSE(mux.IsEnabled());
}

}  // namespace

// ---- the manager: names, the list, the setup element (no module needed) ----

namespace {

class MuxMgrTest : public testing::Test {
protected:
    void TearDown() override {
        muxMgr.InitSetup();
        for (TMeasurement* m : Measurements) delete m;
        Measurements.clear();
    }
    static TMux* Add(const wchar_t* name) {
        CString n = name;
        auto* mux = new TMux(n, 9, 2, 3);  // no module 9: Initialize only reports
        muxMgr.Add(mux);
        return mux;
    }
    static TInput* InputOn(const wchar_t* mux, int channel) {
        if (Measurements.empty()) {
            Measurements.push_back(new TMeasurement());
            Measurements.back()->m_nIndex = 0;
        }
        TMeasurement* m = Measurements.back();
        auto* input = new TInput(*m, L"Voltage", L"");
        input->m_nIndex = static_cast<int>(m->m_Inputs.size());
        input->m_Mux = mux;
        input->m_MuxChannel = channel;
        m->m_Inputs.push_back(input);
        return input;
    }
};

TEST_F(MuxMgrTest, NamesAreSuggestedFromMuxAToMuxZ) {
    EXPECT_EQ(CString(L"MuxA"), muxMgr.SuggestNameForNewMux());
    Add(L"muxa");  // taken without regard to case
    Add(L"MuxC");
    EXPECT_EQ(CString(L"MuxB"), muxMgr.SuggestNameForNewMux());
    // A new mux takes the suggestion, and so does one named "None", whose caller hears it.
    TMux fresh;
    EXPECT_EQ(CString(L"MuxB"), fresh.GetName());
    CString none = L"None";
    TMux named(none, 1, 2, 3);
    EXPECT_EQ(CString(L"MuxB"), none);
    muxMgr.InitSetup();
    for (wchar_t c = L'A'; c <= L'Z'; ++c) Add((CString(L"Mux") + c).c_str());
    EXPECT_EQ(CString(L"MuxZ"), muxMgr.SuggestNameForNewMux());
}

TEST_F(MuxMgrTest, MuxesAreFoundByTheirExactName) {
    TMux* a = Add(L"MuxA");
    TMux* none = Add(L"MuxB");
    none->m_Name = L"None";
    EXPECT_EQ(a, muxMgr.GetMuxByName(L"MuxA"));
    EXPECT_EQ(nullptr, muxMgr.GetMuxByName(L"muxa"));
    EXPECT_EQ(nullptr, muxMgr.GetMuxByName(L"None"));
    TStringArray names{L"first"};
    muxMgr.GetListOfMuxNames(names);
    EXPECT_EQ((TStringArray{L"first", L"MuxA", L"None"}), names);
}

TEST_F(MuxMgrTest, TheNextFreeChannelFollowsTheHighestInUse) {
    Add(L"MuxA");
    EXPECT_EQ(1, TMuxMgr::FindNextFreeChannel(L"MuxA"));
    InputOn(L"MuxA", 1);
    InputOn(L"MuxA", 3);
    InputOn(L"MuxB", 9);
    InputOn(L"MuxA", -2);
    EXPECT_EQ(4, TMuxMgr::FindNextFreeChannel(L"MuxA"));
}

TEST_F(MuxMgrTest, OnlyMuxesInUseAreSavedAndTheyReadBack) {
    ReportLines lines;
    TMux* a = Add(L"MuxA");
    a->m_SettlingTimeMS = 35;
    Add(L"MuxB");
    InputOn(L"MuxA", 2);
    CXMLSetup out;
    ASSERT_TRUE(muxMgr.WriteSetup(out));
    const CString text = out.GetOutput();
    EXPECT_NE(-1, text.Find(L"\"MuxA#"));
    EXPECT_EQ(-1, text.Find(L"MuxB"));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Skipping save of mux MuxB"));

    muxMgr.InitSetup();
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Emptying mux list"));
    EXPECT_EQ(0, muxMgr.GetCount());
    CXMLSetup in;
    in.OpenText(text);
    CXMLToken token;
    in.ReadNextToken(token);
    ASSERT_EQ(CString(L"Muxes"), token.m_strText);
    ASSERT_TRUE(muxMgr.ReadSetup(in));
    ASSERT_EQ(1, muxMgr.GetCount());
    EXPECT_EQ(CString(L"MuxA"), muxMgr.GetAt(0)->GetName());
    EXPECT_EQ(35, muxMgr.GetAt(0)->m_SettlingTimeMS.AsInteger());
    EXPECT_EQ(9, muxMgr.GetAt(0)->m_DIOModule.AsInteger());
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Adding mux MuxA"));
}

}  // namespace
