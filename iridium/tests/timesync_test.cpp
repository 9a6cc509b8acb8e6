// The Iridium system time: the count read from the simulated SBD modem, the epochs kept in the
// registry (changed when the count goes back) and the station clock set from it, on the virtual
// clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/services/locks.h"
#include "base/services/regaccess.h"
#include "iridiumtest.h"
#include "platform/files/registry.h"
#include "platform/kernel/clock.h"
#include "platform/text/errors.h"
#include "testsupport/threads.h"

using namespace iridiumtest;
using Lines = testsupport::ReportLines;

namespace {

constexpr LPCTSTR kKey = L"System\\Brenik\\Iridium";

class TimeSyncDevice : public TestIridium {
public:
    using TestIridium::TestIridium;
    using TIridium::CheckForValidTime;
    using TIridium::GetEpochVars;
    using TIridium::SetEpochVars;
    using TIridium::SyncTimeNow;
};

class IridiumTimeSync : public IridiumTest {
protected:
    void SetUp() override {
        IridiumTest::SetUp();
        Registry::DeleteNode(HKEY_LOCAL_MACHINE, kKey);
    }
    void TearDown() override {
        Registry::DeleteNode(HKEY_LOCAL_MACHINE, kKey);
        IridiumTest::TearDown();
    }
    template <class F>
    auto Run(F f) -> decltype(f()) {
        decltype(f()) result{};
        HANDLE h = testsupport::Spawn([&] { result = f(); });
        testsupport::RunUntil([&] { return testsupport::Ended(h); }, 600000, 50);
        CloseHandle(h);
        return result;
    }
    // The modem's own answer for a count; negative: no network service.
    static std::string Msstm(long long ticks) {
        if (ticks < 0) return "-MSSTM: no network service";
        char text[40];
        std::snprintf(text, sizeof text, "-MSSTM: %08llx", ticks);
        return text;
    }
    // One synchronisation inside a session; the station clock set to at (when given) once the
    // session has started.
    bool Sync(int64_t at = 0) {
        return Run([this, at] {
            if (!d.StartSession()) return false;
            if (at != 0 && !SetStationUtcMs(LocalMsToUtcMs(at))) return false;
            const bool r = d.SyncTimeNow();
            d.EndSession();
            return r;
        });
    }
    static int64_t Raw(LPCTSTR name) {
        HKEY key = Registry::OpenKey(HKEY_LOCAL_MACHINE, kKey);
        if (!key) return -1;
        BYTE data[8] = {};
        DWORD size = sizeof data, type = 0;
        const LONG r = RegQueryValueEx(key, name, nullptr, &type, data, &size);
        Registry::CloseKey(key);
        if (r != ERROR_SUCCESS) return -1;
        int64_t v = 0;
        std::memcpy(&v, data, size);
        return v;
    }

    TimeSyncDevice d{4};
};

const TTime kEpoch2014(2014, 5, 11, 14, 23, 55, 0);
const TTime kEpoch2025(2025, 2, 14, 18, 14, 17, 0);

TEST_F(IridiumTimeSync, CountsAndRegistryStates) {
    enum class Reg { None, Stored, WrongType };
    struct Case {
        const char* reply;  // "" : the simulator's own count of ticks
        long long ticks;
        Reg reg;
        int offsetMinutes;
        bool synced;
        int64_t expected;  // the station time after, ms; 0: the clock left alone
        const wchar_t* line;
    };
    const int64_t before = enginetest::At(12, 0, 0).GetTicks();
    const Case cases[] = {
        {"", 100, Reg::None, 0, true, (kEpoch2025 + 9000).GetTicks(), L"epoch change"},
        {"", 0xFFFFFFFFll, Reg::None, 0, true, (kEpoch2014 + 386547056ll * 1000).GetTicks(), nullptr},
        {"", 0xA0000000ll, Reg::None, 0, false, 0, L"computed time failed year test"},
        {"-MSSTM: 123456789", 0, Reg::None, 0, false, 0, L"msstm counter unexpected format (123456789)"},
        {"-MSSTM: ", 0, Reg::None, 0, false, 0, L"msstm counter unexpected format ()"},
        {"", -1, Reg::None, 0, false, 0, L"sync time failed"},
        {"", 100, Reg::None, -300, true, (kEpoch2025 + 9000 - 300ll * 60000).GetTicks(), nullptr},
        // Stored epochs: 2025 in force, a higher count than the last one keeps it.
        {"", 200, Reg::Stored, 0, true, (kEpoch2025 + 18000).GetTicks(), nullptr},
        // A registry value of the wrong type: the built-in values.
        {"", 0xFFFFFFFFll, Reg::WrongType, 0, true, (kEpoch2014 + 386547056ll * 1000).GetTicks(),
         L"failed reading epoch count from registry"},
    };
    for (const Case& c : cases) {
        const std::string trace = std::string(c.reply) + " " + std::to_string(c.ticks);
        SCOPED_TRACE(trace);
        Registry::DeleteNode(HKEY_LOCAL_MACHINE, kKey);
        if (c.reg == Reg::Stored) {
            ASSERT_TRUE(d.SetEpochVars(kEpoch2025, 100, kEpoch2025));
        }
        if (c.reg == Reg::WrongType) {
            ASSERT_TRUE(d.SetEpochVars(kEpoch2014, 100, kEpoch2025));
            ASSERT_TRUE(Registry::SetString(HKEY_LOCAL_MACHINE, kKey, L"EpochCount", L"100"));
        }
        ASSERT_TRUE(SetStationUtcMs(LocalMsToUtcMs(before)));
        modem.SetReply("AT-MSSTM", *c.reply ? std::string(c.reply) : Msstm(c.ticks));
        d.LocalTimeOffset = c.offsetMinutes;
        d.SetLastTimeSync(TTime(0));
        TRTCChange rtc;
        Lines lines;
        EXPECT_EQ(c.synced, Sync());
        const bool set = c.expected != 0;
        EXPECT_EQ(set, WaitForSingleObject(rtc.GetHandle(), 0) == WAIT_OBJECT_0);
        EXPECT_EQ(set, lines.Contains(L"Setting system time to "));
        const int64_t now = TTime::GetCurrentTime().GetTicks();
        if (set) {
            EXPECT_NEAR(static_cast<double>(now), static_cast<double>(c.expected), 1000.0);
        } else {
            EXPECT_NEAR(static_cast<double>(now), static_cast<double>(before), 60000.0);
        }
        EXPECT_EQ(c.synced, d.GetLastTimeSync().GetTicks() != 0);
        if (c.line) {
            EXPECT_TRUE(lines.Contains(c.line)) << c.line;
        }
    }
}

TEST_F(IridiumTimeSync, EpochChangeIsSaved) {
    modem.SetSystemTime(100);
    ASSERT_TRUE(Sync());
    TTime epoch, next;
    DWORD count = 0;
    ASSERT_TRUE(d.GetEpochVars(epoch, count, next));
    EXPECT_EQ(kEpoch2025.GetTicks(), epoch.GetTicks());
    EXPECT_EQ(kEpoch2025.GetTicks(), next.GetTicks());
    EXPECT_EQ(100u, count);
    EXPECT_EQ(kEpoch2025.GetTicks(), Raw(L"Epoch"));
    // A count back below the last one moves to the next epoch again, saved before the year test.
    modem.SetSystemTime(50);
    Lines lines;
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(lines.Contains(L"epoch change"));
    ASSERT_TRUE(d.GetEpochVars(epoch, count, next));
    EXPECT_EQ(50u, count);
}

TEST_F(IridiumTimeSync, WithinOneSecondNotSetButCounted) {
    modem.SetSystemTime(100);
    Lines lines;
    ASSERT_TRUE(Sync((kEpoch2025 + 9000 + 600).GetTicks()));
    EXPECT_FALSE(lines.Contains(L"Setting system time to "));
    // Left running from the test's own time, not moved back to the computed one.
    EXPECT_GE(TTime::GetCurrentTime().GetTicks(), (kEpoch2025 + 9600).GetTicks());
    EXPECT_NE(0, d.GetLastTimeSync().GetTicks());
}

TEST_F(IridiumTimeSync, ValidTimeWaitsForNetworkService) {
    modem.SetSystemTime(-1);
    const DWORD t0 = GetTickCount();
    EXPECT_FALSE(Run([this] {
        if (!d.StartSession()) return true;
        const bool r = d.CheckForValidTime(5000);
        d.EndSession();
        return r;
    }));
    EXPECT_GE(GetTickCount() - t0, 5000u);
    modem.SetSystemTime(100);
    EXPECT_TRUE(Run([this] {
        if (!d.StartSession()) return false;
        const bool r = d.CheckForValidTime(5000);
        d.EndSession();
        return r;
    }));
}

}  // namespace
