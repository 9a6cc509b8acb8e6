// The sample cache: claims, waits and hits across threads, aborts, stores without claims,
// time stamps, keys and clearing.
#include "setup/samplecache.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/kernel/sync.h"
#include "setup/property.h"
#include "testsupport/threads.h"

namespace {

using testsupport::Spawn;

constexpr DWORD kLong = 20000;  // real-time bound for things that happen at once

DWORD Join(HANDLE h) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, kLong));
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    return code;
}

CSensorData Reading(int64_t time, double value = 0.0) {
    CSensorData d;
    d.m_TimeStamp = time;
    d.m_Value = value;
    return d;
}

bool IsSet(HANDLE ev) { return WaitForSingleObject(ev, 0) == WAIT_OBJECT_0; }

// Claimer, waiter and late hitter on three threads: only the claimer reads the sensor.
TEST(SampleCache, ClaimWaitAndHitAcrossThreads) {
    TSampleCache cache;
    const CString key = L"SDI,COM5:,0";

    HANDLE claimed = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE waiting = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE set = CreateEvent(nullptr, TRUE, FALSE, nullptr);

    HANDLE claimer = Spawn([&]() -> DWORD {
        CSensorData d = Reading(1000);
        HANDLE ev = nullptr;
        if (cache.GetSample(key, d, ev) || ev) return 1;
        SetEvent(claimed);
        if (WaitForSingleObject(waiting, kLong) != WAIT_OBJECT_0) return 2;
        d.m_Value = 4.5;
        d.m_Quality = qualityGood;
        cache.SetSample(key, d);
        SetEvent(set);
        return 0;
    });
    HANDLE waiter = Spawn([&]() -> DWORD {
        if (WaitForSingleObject(claimed, kLong) != WAIT_OBJECT_0) return 1;
        CSensorData d = Reading(1000);
        HANDLE ev = nullptr;
        if (cache.GetSample(key, d, ev) || !ev) return 2;
        if (IsSet(ev)) return 3;
        SetEvent(waiting);
        if (WaitForSingleObject(ev, kLong) != WAIT_OBJECT_0) return 4;
        CloseHandle(ev);
        return (d.m_Value.AsDouble() == 4.5 && d.m_Quality == qualityGood) ? 0 : 5;
    });
    HANDLE hitter = Spawn([&]() -> DWORD {
        if (WaitForSingleObject(set, kLong) != WAIT_OBJECT_0) return 1;
        CSensorData d = Reading(1000);
        HANDLE ev = nullptr;
        if (!cache.GetSample(key, d, ev) || ev) return 2;
        return d.m_Value.AsDouble() == 4.5 ? 0 : 3;
    });
    EXPECT_EQ(0u, Join(claimer));
    EXPECT_EQ(0u, Join(waiter));
    EXPECT_EQ(0u, Join(hitter));
    for (HANDLE h : {claimed, waiting, set}) CloseHandle(h);
}

TEST(SampleCache, LaterTimeIsClaimedAgainAndStoresWithoutClaim) {
    TSampleCache cache;
    HANDLE ev = nullptr;
    CSensorData d = Reading(1000, 1.0);
    ASSERT_FALSE(cache.GetSample(L"K", d, ev));
    cache.SetSample(L"K", d);

    // The same key for a later time: claimed again, not a hit of the old sample.
    CSensorData later = Reading(2000);
    EXPECT_FALSE(cache.GetSample(L"k", later, ev));  // keys without regard to case
    EXPECT_EQ(nullptr, ev);
    // An item in progress for 2000 is left alone by a reading of another time.
    cache.SetSample(L"K", Reading(3000, 9.0));
    later.m_Value = 2.0;
    cache.SetSample(L"K", later);
    CSensorData hit = Reading(2000);
    EXPECT_TRUE(cache.GetSample(L"K", hit, ev));
    EXPECT_EQ(2.0, hit.m_Value.AsDouble());

    // SetSample without an item stores for later hits, claiming nothing.
    cache.SetSample(L"Other", Reading(500, 7.0));
    CSensorData other = Reading(500);
    EXPECT_TRUE(cache.GetSample(L"Other", other, ev));
    EXPECT_EQ(nullptr, ev);
    EXPECT_EQ(7.0, other.m_Value.AsDouble());
    // A finished sample takes a reading of another time.
    cache.SetSample(L"Other", Reading(600, 8.0));
    other = Reading(600);
    EXPECT_TRUE(cache.GetSample(L"Other", other, ev));
    EXPECT_EQ(8.0, other.m_Value.AsDouble());

    // The time stamp moves forward only.
    cache.CheckAndUpdateSampleTimestamp(L"Other", TTime(550));
    other = Reading(600);
    EXPECT_TRUE(cache.GetSample(L"Other", other, ev));
    cache.CheckAndUpdateSampleTimestamp(L"Other", TTime(700));
    other = Reading(700);
    EXPECT_TRUE(cache.GetSample(L"Other", other, ev));
    EXPECT_EQ(8.0, other.m_Value.AsDouble());
    cache.CheckAndUpdateSampleTimestamp(L"None", TTime(700));  // no item: nothing happens
}

TEST(SampleCache, Aborts) {
    TSampleCache cache;
    HANDLE none = nullptr;
    CSensorData claim = Reading(1000, 3.25);
    claim.SetID(L"M1.I1");
    ASSERT_FALSE(cache.GetSample(L"K", claim, none));

    CSensorData w1 = Reading(1000), w2 = Reading(1000), w3 = Reading(1000);
    HANDLE e1 = nullptr, e2 = nullptr, e3 = nullptr;
    ASSERT_FALSE(cache.GetSample(L"K", w1, e1));
    ASSERT_FALSE(cache.GetSample(L"K", w2, e2));
    ASSERT_FALSE(cache.GetSample(L"K", w3, e3));
    ASSERT_TRUE(e1 && e2 && e3);

    // A waiter that gives up is no longer served; the others keep waiting.
    cache.AbortSample(L"K", e2);
    EXPECT_FALSE(IsSet(e1));
    EXPECT_FALSE(IsSet(e2));
    w2.m_Value = -1.0;

    // The claimer gives up: its waiters get the reading it claimed with.
    cache.AbortSample(L"K", nullptr);
    EXPECT_TRUE(IsSet(e1));
    EXPECT_TRUE(IsSet(e3));
    EXPECT_FALSE(IsSet(e2));
    EXPECT_EQ(3.25, w1.m_Value.AsDouble());
    EXPECT_EQ(CString(L"M1.I1"), w3.GetID());
    EXPECT_EQ(-1.0, w2.m_Value.AsDouble());
    for (HANDLE h : {e1, e2, e3}) CloseHandle(h);

    // No longer in progress: the next asker of that time hits.
    CSensorData next = Reading(1000);
    EXPECT_TRUE(cache.GetSample(L"K", next, none));
    // Aborting what is not in progress, or an unknown key, changes nothing.
    cache.AbortSample(L"K", nullptr);
    cache.AbortSample(L"Unknown", nullptr);
    EXPECT_TRUE(cache.GetSample(L"K", next, none));

    // SetSample after a waiter's abort sets only the other waiters' events.
    CSensorData later = Reading(2000, 5.0);
    ASSERT_FALSE(cache.GetSample(L"K", later, none));
    CSensorData a = Reading(2000), b = Reading(2000);
    HANDLE ea = nullptr, eb = nullptr;
    ASSERT_FALSE(cache.GetSample(L"K", a, ea));
    ASSERT_FALSE(cache.GetSample(L"K", b, eb));
    cache.AbortSample(L"K", ea);
    cache.SetSample(L"K", later);
    EXPECT_FALSE(IsSet(ea));
    EXPECT_TRUE(IsSet(eb));
    EXPECT_EQ(5.0, b.m_Value.AsDouble());
    EXPECT_EQ(0.0, a.m_Value.AsDouble());
    CloseHandle(ea);
    CloseHandle(eb);
}

TEST(SampleCache, ClearingHandsWaitersResetReadings) {
    TSampleCache cache;
    HANDLE none = nullptr;
    CSensorData c1 = Reading(1000, 1.0), c2 = Reading(1000, 2.0);
    ASSERT_FALSE(cache.GetSample(L"A", c1, none));
    ASSERT_FALSE(cache.GetSample(L"B", c2, none));
    CSensorData wa = Reading(1000, 9.0), wb = Reading(1000, 9.0);
    wa.m_Quality = wb.m_Quality = qualityGood;
    HANDLE ea = nullptr, eb = nullptr;
    ASSERT_FALSE(cache.GetSample(L"A", wa, ea));
    ASSERT_FALSE(cache.GetSample(L"B", wb, eb));

    cache.ClearKey(L"a");
    EXPECT_TRUE(IsSet(ea));
    EXPECT_FALSE(IsSet(eb));
    EXPECT_EQ(0, wa.m_TimeStamp.GetTicks());
    EXPECT_EQ(qualityUndefined, wa.m_Quality);

    cache.ClearAll();
    EXPECT_TRUE(IsSet(eb));
    EXPECT_EQ(0, wb.m_TimeStamp.GetTicks());
    EXPECT_EQ(0.0, wb.m_Value.AsDouble());
    EXPECT_EQ(qualityUndefined, wb.m_Quality);
    CloseHandle(ea);
    CloseHandle(eb);

    // Every key is gone: the next asker claims.
    CSensorData d = Reading(1000);
    EXPECT_FALSE(cache.GetSample(L"B", d, none));
    EXPECT_EQ(nullptr, none);
    cache.ClearKey(L"Unknown");
}

class TTwoSettings : public TPropertyContainer {
public:
    TTwoSettings() {
        m_Port.Init(L"COM5:", L"Port");
        m_Address.Init(2, L"Address");
        AddProperty(m_Port);
        AddProperty(m_Address);
    }
    CString GetSetupTag() override { return L"Sensor"; }
    TProperty m_Port;
    TProperty m_Address;
};

TEST(SampleCache, Keys) {
    TTwoSettings s;
    EXPECT_EQ(CString(L"SDI"), TSampleCache::MakeKey(L"SDI"));
    EXPECT_EQ(CString(L"SDI,COM5:,2"), TSampleCache::MakeKey(L"SDI", s.m_Port, s.m_Address));
    // A container gives its settings in its list order (the order of its setup element).
    const CString fromList = TSampleCache::MakeKey(L"SDI", s);
    POSITION pos = s.GetPropertyList().GetStartPosition();
    CString name;
    TProperty* first = nullptr;
    ASSERT_TRUE(s.GetPropertyList().GetNext(pos, name, first));
    EXPECT_EQ(first == &s.m_Port ? CString(L"SDI,COM5:,2") : CString(L"SDI,2,COM5:"), fromList);
    TProperty p[12];
    for (int i = 0; i < 12; ++i) p[i] = i;
    EXPECT_EQ(CString(L"K,0,1,2,3,4,5,6,7,8,9,10,11"),
              TSampleCache::MakeKey(L"K", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11]));
}

}  // namespace
