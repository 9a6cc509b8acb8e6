// Property paths: splitting, routing to the providers of "M" and "MUX", tag names standing for
// measurement outputs, the setup lock's time-out and the save after a change.
#include "setup/propertypaths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/services/dctag.h"
#include "base/values/value.h"
#include "helpers.h"
#include "platform/files/fileapi.h"
#include "platform/kernel/vclock.h"
#include "setup/setup.h"
#include "setup_sections.h"
#include "setup/samplecache.h"
#include "testsupport/process.h"
#include "testsupport/threads.h"

namespace {

using testsupport::Spawn;

// Stands in for the engine's providers: records each call and answers a set result. A
// successful Set changes the engine section's value and asks for the save, as a provider must.
class TRecordingProvider : public TSetupPropertyProvider {
public:
    explicit TRecordingProvider(const CString& prefix) : TSetupPropertyProvider(prefix) {}

    ESetupPropertyError Get(CString index, CString rest, TValue& value) override {
        Record(L"Get", index, rest);
        value = L"got " + rest;
        return answer;
    }
    ESetupPropertyError Set(CString index, CString rest, TValue& value) override {
        Record(L"Set", index, rest);
        if (answer == SPE_OK) {
            g_Engine.m_Value = value;
            ::Setup.SaveAsync();
        }
        return answer;
    }
    ESetupPropertyError Show(CString index, CString rest, TStringArray& names, TStringArray& values) override {
        Record(L"Show", index, rest);
        names.push_back(L"Name");
        values.push_back(L"North");
        return answer;
    }

    std::vector<std::wstring> Calls() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_calls;
    }

    ESetupPropertyError answer = SPE_OK;

private:
    void Record(const wchar_t* op, const CString& index, const CString& rest) {
        std::lock_guard<std::mutex> g(m_lock);
        m_calls.push_back(std::wstring(op) + L" " + index.str() + L" " + rest.str());
    }
    std::mutex m_lock;
    std::vector<std::wstring> m_calls;
};

// A current-data tag; with a source it stands for an engine output.
class TSourceTag : public TDCTag {
public:
    TSourceTag(const wchar_t* name, bool hasSource, int measurement, int output)
        : TDCTag(name), m_bHasSource(hasSource), m_nMeas(measurement), m_nOut(output) {}
    int GetNumValues() override { return 2; }
    int GetAlarm() override { return 0; }
    void SetAlarm(int) override {}
    bool GetTag(int, int&, TValue&, int&) override { return false; }
    bool SetTag(int, int, TValue, int) override { return false; }
    bool StartTag() override { return true; }
    bool StopTag() override { return true; }
    bool EvalTag() override { return true; }
    bool IsCurDataTag() override { return true; }
    bool IsViewableTag() override { return true; }
    bool GetSource(int& measurement, int& output) override {
        ++asked;
        if (!m_bHasSource) return false;
        measurement = m_nMeas;
        output = m_nOut;
        return true;
    }
    std::atomic<int> asked{0};

private:
    bool m_bHasSource;
    int m_nMeas, m_nOut;
};

using Calls = std::vector<std::wstring>;

TEST(PropertyPaths, Parse) {
    const struct {
        const wchar_t* path;
        const wchar_t *prefix, *index, *rest;
    } rows[] = {
        {L"M3.I1.Prop", L"M", L"3", L"I1.Prop"},      {L"MUX2.Name", L"MUX", L"2", L"Name"},
        {L"AirTemp.Units", L"AirTemp", L"", L"Units"}, {L"M12", L"M", L"12", L""},
        {L"Stage2.Units", L"Stage", L"2", L"Units"},   {L"M3x.Name", L"M", L"3", L".Name"},
        {L"", L"", L"", L""},                          {L".Units", L"", L"", L"Units"},
    };
    for (const auto& row : rows) {
        CString prefix, index, rest;
        TSetupPropertyManager::Parse(row.path, prefix, index, rest);
        EXPECT_EQ(CString(row.prefix), prefix) << row.path;
        EXPECT_EQ(CString(row.index), index) << row.path;
        EXPECT_EQ(CString(row.rest), rest) << row.path;
    }

    const struct {
        const wchar_t* path;
        const wchar_t *prefix, *index;
    } mux[] = {{L"MUXNorth.Enable", L"MUX", L"North"}, {L"muxSouth.Name", L"mux", L"South"},
               {L"MUX2.Name", L"MUX", L"2"},           {L"MU.Name", L"MU", L""},
               {L"AirTemp.Units", L"AirTemp", L""}};
    for (const auto& row : mux) {
        CString prefix, index, rest;
        TSetupPropertyManager::Parse(row.path, prefix, index, rest);
        TSetupPropertyManager::ParseExceptions(prefix, index, rest);
        EXPECT_EQ(CString(row.prefix), prefix) << row.path;
        EXPECT_EQ(CString(row.index), index) << row.path;
    }

    ASSERT_EQ(13u, std::size(szSetupPropertyError));
    EXPECT_EQ(CString(L"Setup locked, try again later"), szSetupPropertyError[SPE_SetupLocked]);
    EXPECT_EQ(CString(L"Set rejected"), szSetupPropertyError[SPE_SetRejected]);
}

TEST(PropertyPaths, RoutesToProvidersAndTags) {
    TRecordingProvider m(L"M"), mux(L"MUX");
    TSourceTag stage(L"Stage2", true, 3, 1), foo(L"Foo", true, 0, 0), loose(L"Loose", false, 0, 0);
    TValue v;

    // No provider and no rest: not found, without asking the tags.
    EXPECT_EQ(SPE_PropertyNotFound, SetupPropertyMgr.Get(L"Foo", v));
    EXPECT_EQ(0, foo.asked.load());

    // Prefixes without regard to case; a mux by number or by name.
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Get(L"mux3.Name", v));
    EXPECT_EQ(CString(L"got Name"), v.AsCString());
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Get(L"MUXNorth.Enable", v));
    EXPECT_EQ((Calls{L"Get 3 Name", L"Get North Enable"}), mux.Calls());

    // A tag name with digits is looked up whole and leads to its measurement output.
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Get(L"Stage2.Units", v));
    v = L"ft";
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Set(L"stage2.Units", v));
    EXPECT_EQ((Calls{L"Get 4 O2.Units", L"Set 4 O2.Units"}), m.Calls());

    // Show takes no tag names; a tag without a source and an unknown name are not found.
    TStringArray names, values;
    EXPECT_EQ(SPE_PropertyNotFound, SetupPropertyMgr.Show(L"Stage2.Units", names, values));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(SPE_PropertyNotFound, SetupPropertyMgr.Get(L"Loose.Units", v));
    EXPECT_EQ(1, loose.asked.load());
    EXPECT_EQ(SPE_PropertyNotFound, SetupPropertyMgr.Set(L"Nothing.Units", v));
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Show(L"M1", names, values));
    EXPECT_EQ((TStringArray{L"Name"}), names);
    EXPECT_EQ((TStringArray{L"North"}), values);

    // The provider's own results come back unchanged.
    m.answer = SPE_NoSuchOutput;
    EXPECT_EQ(SPE_NoSuchOutput, SetupPropertyMgr.Get(L"Stage2.Units", v));
}

// A tag named like a measurement while no provider has "M": the path it leads to is not taken
// as a tag again, so the lookup ends.
TEST(PropertyPaths, TagNamedLikeAMeasurementEndsTheLookup) {
    TSourceTag m4(L"M4", true, 3, 1);
    TValue v;
    EXPECT_EQ(SPE_PropertyNotFound, SetupPropertyMgr.Get(L"M4.Units", v));
    EXPECT_EQ(1, m4.asked.load());
}

TEST(PropertyPaths, LaterProviderReplacesAndStaysWhenTheEarlierGoes) {
    auto* first = new TRecordingProvider(L"M");
    TRecordingProvider second(L"m");
    TValue v;
    delete first;
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Get(L"M1.Name", v));
    EXPECT_EQ((Calls{L"Get 1 Name"}), second.Calls());
    {
        TRecordingProvider gone(L"MUX");
    }
    EXPECT_EQ(SPE_PropertyNotFound, SetupPropertyMgr.Get(L"MUX1.Name", v));
}

TEST(PropertyPaths, SetGivesUpWhileTheSetupIsLocked) {
    ASSERT_TRUE(VirtualClock::Select());
    TRecordingProvider m(L"M");
    ASSERT_TRUE(::Setup.LockWrite(INFINITE));  // a menu holds the setup

    std::atomic<int> result{-1};
    HANDLE setter = Spawn([&] {
        TValue v(L"changed");
        result = SetupPropertyMgr.Set(L"M1.Name", v);
    });
    ASSERT_TRUE(VirtualClock::RunFor(1999));
    EXPECT_EQ(-1, result.load());  // still waiting
    ASSERT_TRUE(VirtualClock::RunFor(100));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(setter, 20000));
    CloseHandle(setter);
    EXPECT_EQ(SPE_SetupLocked, result.load());
    EXPECT_TRUE(m.Calls().empty());
    EXPECT_EQ(CString(L"default"), g_Engine.m_Value.AsCString());
    ::Setup.UnlockWrite();

    // Get and Show wait for the read lock the same way.
    ASSERT_TRUE(::Setup.LockWrite(INFINITE));
    HANDLE getter = Spawn([&] {
        TValue v;
        TStringArray n, vals;
        result = SetupPropertyMgr.Get(L"M1.Name", v) * 100 + SetupPropertyMgr.Show(L"M1", n, vals);
    });
    ASSERT_TRUE(VirtualClock::RunFor(4100));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(getter, 20000));
    CloseHandle(getter);
    EXPECT_EQ(707, result.load());
    ::Setup.UnlockWrite();
}

TEST(PropertyPaths, ChangeIsSaved) {
    ASSERT_TRUE(VirtualClock::Select());
    TRecordingProvider m(L"M");
    AddEngine(::Setup);
    ASSERT_TRUE(::Setup.OnAppInit());
    ASSERT_TRUE(VirtualClock::RunFor(10000));
    {
        std::lock_guard<std::mutex> g(g_Log.lock);
        g_Log.saves.clear();
    }

    TValue v(L"changed");
    EXPECT_EQ(SPE_OK, SetupPropertyMgr.Set(L"M1.Name", v));
    ASSERT_TRUE(VirtualClock::RunFor(6000));
    {
        std::lock_guard<std::mutex> g(g_Log.lock);
        EXPECT_EQ(1u, g_Log.saves.size());
    }
    EXPECT_NE(std::string::npos, ReadBytes(TSetup::GetFilePath()).find("changed"));

    // A refused change asks for no save.
    m.answer = SPE_SetRejected;
    EXPECT_EQ(SPE_SetRejected, SetupPropertyMgr.Set(L"M1.Name", v));
    ASSERT_TRUE(VirtualClock::RunFor(40000));
    {
        std::lock_guard<std::mutex> g(g_Log.lock);
        EXPECT_EQ(1u, g_Log.saves.size());
    }
    ::Setup.OnAppExit();
}

}  // namespace

namespace {

// Providers of later libraries leave the manager while the process exits, and a cache with a
// waiter left in it is cleared; Station unloads after them without a report.
TEST(PropertyPaths, UnloadsCleanAtExit) {
    const pid_t pid = testsupport::Fork([] {
        // The readings outlive the cache that hands the waiter its reset reading.
        static CSensorData claim, wait;
        static TRecordingProvider provider(L"M");
        static TSourceTag tag(L"Stage", true, 0, 0);
        static TSampleCache cache;
        static HANDLE ev = nullptr;
        TValue v;
        if (SetupPropertyMgr.Get(L"Stage.Units", v) != SPE_OK) return 1;
        cache.GetSample(L"K", claim, ev);
        cache.GetSample(L"K", wait, ev);
        if (!ev) return 2;
        std::exit(0);
    });
    EXPECT_EQ(0, testsupport::Reap(pid));
}

}  // namespace
