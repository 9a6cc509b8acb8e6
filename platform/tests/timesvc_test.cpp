// The time service: the SNTP reply check, the refresh through "NTP0:" against our own server and
// against chrony.
#include "platform/net/timesvc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "platform/files/handleio.h"
#include "platform/files/registry.h"
#include "platform/files/root.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/notify.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/vclock.h"
#include "platform/text/errors.h"
#include "testsupport/sntp.h"

namespace {

using testsupport::SntpServer;

// The refresh request, as the main program sends it.
bool RefreshThroughDevice(DWORD& error) {
    // Opens the time device for reading and writing and sends IOCTL_SERVICE_REFRESH with no
    // buffers. error gets the open's error if the open fails; otherwise it gets the last error
    // after the control call, read before CloseHandle can change it.
    HANDLE h = CreateFile(timesvc::kDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return false;
    }
    DWORD returned = 0;
    const bool ok = DeviceIoControl(h, IOCTL_SERVICE_REFRESH, nullptr, 0, nullptr, 0, &returned, nullptr) != FALSE;
    error = GetLastError();
    CloseHandle(h);
    return ok;
}

// 14 December 2026, 00:00 UTC, in ms since 1601.
int64_t TTimeMs2026() {
    // Fields that are not set, such as hour and minute, stay zero from the value-initialisation.
    SYSTEMTIME st{};
    st.wYear = 2026;
    st.wMonth = 12;
    st.wDay = 14;
    int64_t ms = 0;
    SystemTimeToMs(st, &ms);
    return ms;
}

// A good reply to the request with transmit timestamp 0x1122334455667788.
std::vector<uint8_t> GoodReply() {
    std::vector<uint8_t> r(48, 0);
    // (4 << 3) | 4 = 36 puts version 4 in bits 3 to 5 and server mode 4 in bits 0 to 2, with leap
    // bits 0. Byte 1 sets stratum 2.
    r[0] = (4 << 3) | 4;
    r[1] = 2;
    // Offset 24 echoes the request's transmit timestamp as the origin. Offsets 32 and 40 carry the
    // receive and transmit times, 5 ms apart, in the standard 48-byte SNTP layout.
    testsupport::PutBe64(r.data() + 24, 0x1122334455667788ULL);
    testsupport::PutBe64(r.data() + 32, timesvc::MsToNtp(TTimeMs2026()));
    testsupport::PutBe64(r.data() + 40, timesvc::MsToNtp(TTimeMs2026() + 5));
    return r;
}

}  // namespace

// Each case changes one byte of a good reply, or its length, and expects a specific verdict. For
// example, leap bits 3 in byte 0 give Unsynchronised, and a last origin byte of 0x89 instead of
// 0x88 gives Origin.
TEST(TimeService, ReplyChecks) {
    const uint64_t sent = 0x1122334455667788ULL;
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        size_t size;
        timesvc::Reply expected;
    } cases[] = {
        {"good", 0, (4 << 3) | 4, 48, timesvc::Reply::Good},
        {"version 3", 0, (3 << 3) | 4, 48, timesvc::Reply::Good},
        {"longer (extension fields)", 0, (4 << 3) | 4, 68, timesvc::Reply::Good},
        {"short", 0, (4 << 3) | 4, 47, timesvc::Reply::Short},
        {"client mode", 0, (4 << 3) | 3, 48, timesvc::Reply::NotServer},
        {"broadcast mode", 0, (4 << 3) | 5, 48, timesvc::Reply::NotServer},
        {"version 2", 0, (2 << 3) | 4, 48, timesvc::Reply::Version},
        {"alarm", 0, (3 << 6) | (4 << 3) | 4, 48, timesvc::Reply::Unsynchronised},
        {"kiss-o'-death", 1, 0, 48, timesvc::Reply::Stratum},
        {"stratum 16", 1, 16, 48, timesvc::Reply::Stratum},
        {"another origin", 31, 0x89, 48, timesvc::Reply::Origin},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r = GoodReply();
        // The buffer is at least 48 bytes, so the edit at c.at stays in range even in the 47-byte
        // case, while c.size tells CheckReply how much to read.
        r.resize(std::max<size_t>(c.size, 48));
        r[c.at] = c.value;
        timesvc::ServerTimes times;
        EXPECT_EQ(c.expected, timesvc::CheckReply(r.data(), c.size, sent, &times)) << c.what;
        // For good replies, the decoded times must equal the ones GoodReply wrote.
        if (c.expected == timesvc::Reply::Good) {
            EXPECT_EQ(TTimeMs2026(), times.receiveMs) << c.what;
            EXPECT_EQ(TTimeMs2026() + 5, times.transmitMs) << c.what;
        }
    }
    std::vector<uint8_t> r = GoodReply();
    // Zeroing the transmit timestamp at offsets 40 to 47 yields NoTime. A null buffer of size 0 is
    // Short, and a null times pointer is accepted.
    for (int i = 40; i < 48; ++i) r[static_cast<size_t>(i)] = 0;
    EXPECT_EQ(timesvc::Reply::NoTime, timesvc::CheckReply(r.data(), r.size(), sent, nullptr));
    EXPECT_EQ(timesvc::Reply::Short, timesvc::CheckReply(nullptr, 0, sent, nullptr));
}

TEST(TimeService, TimestampsOfBothErasAndServerNames) {
    // 2026 (era 0) and 2040 (era 1, past the 2036 wrap), to the millisecond.
    for (int64_t ms : {TTimeMs2026() + 999, TTimeMs2026() + int64_t{14} * 365 * 86400000 + 1}) {
        // A round trip through the NTP format must keep the millisecond on both sides of the
        // 32-bit seconds wrap.
        EXPECT_EQ(ms, timesvc::NtpToMs(timesvc::MsToNtp(ms)));
    }
    // At 0x80000000 seconds past the NTP epoch, the upper 32 bits must be exactly 0x80000000, so
    // the seconds field is neither shifted nor rounded.
    EXPECT_EQ(0x80000000u, timesvc::MsToNtp(int64_t{timesvc::kNtpEpochFrom1601 + 0x80000000LL} * 1000) >> 32);

    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"pool.example", true, "pool.example", 123},   {"127.0.0.1:4123", true, "127.0.0.1", 4123},
        {"127.0.0.1:", false, "", 0},                  {"host:0", false, "", 0},
        {"host:65536", false, "", 0},                  {"host:12x", false, "", 0},
        {":123", false, "", 0},                        {"", false, "", 0},
    };
    // Without a port the default 123 is used. An empty host, an empty or non-numeric port, 0 and
    // anything above 65535 are all rejected.
    for (const Case& c : cases) {
        std::string host;
        int port = 0;
        EXPECT_EQ(c.ok, timesvc::ParseServer(c.text, host, port)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.host, host) << c.text;
            EXPECT_EQ(c.port, port) << c.text;
        }
    }
}

// With AutoUpdate off, a refresh succeeds without asking any server. Once it is on, the servers
// are tried in order until one gives a good reply, and the station clock takes that server's time.
TEST(TimeService, RefreshSetsTheStationClockFromTheFirstGoodServer) {
    ASSERT_TRUE(VirtualClock::Select());
    SntpServer silent, wrong, good;
    silent.SetMode(SntpServer::Silent);
    wrong.SetMode(SntpServer::WrongOrigin);
    good.SetOffsetMs(-7200000);  // the server's clock is two hours behind the host's
    // Synchronisation off: the request asks nobody.
    ASSERT_TRUE(testsupport::SetTimeServers({good.Address()}));
    DWORD error = 0;
    ASSERT_TRUE(RefreshThroughDevice(error));
    EXPECT_EQ(0, good.Requests());
    ASSERT_TRUE(testsupport::SetTimeServiceValue(L"AutoUpdate", 1));
    // A closed port, a server that answers another request, then the good one.
    ASSERT_TRUE(testsupport::SetTimeServers({"127.0.0.1:" + std::to_string(testsupport::ClosedUdpPort()), wrong.Address(), good.Address()}));
    // The generation must grow with the refresh, so a change of the station clock is visible
    // through this counter.
    const uint64_t generation = StationClockGeneration();
    ASSERT_TRUE(RefreshThroughDevice(error)) << error;
    // The station's UTC must land within one second of the host time minus the server's two-hour
    // offset.
    EXPECT_NEAR(static_cast<double>(testsupport::HostMs1601() - 7200000), static_cast<double>(StationUtcMs()), 1000.0);
    EXPECT_GT(StationClockGeneration(), generation);
    // The wrong-origin server was asked once and its reply rejected. The closed port before it did
    // not stop the search.
    EXPECT_EQ(1, wrong.Requests());
    EXPECT_EQ(1, good.Requests());

    // A silent server: the wait for its answer is bounded (on the virtual clock).
    ASSERT_TRUE(testsupport::SetTimeServers({silent.Address()}));
    std::atomic<bool> done{false};
    bool ok = true;
    // The refresh runs on its own thread because it blocks until the reply wait ends, and only
    // advancing the virtual clock ends that wait.
    std::thread t([&] {
        ok = RefreshThroughDevice(error);
        done = true;
    });
    ASSERT_TRUE(silent.WaitRequests(1));
    while (!done) VirtualClock::Advance(timesvc::kReplyWaitMs);
    t.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(ERROR_TIMEOUT, error);

    // Nothing listed.
    ASSERT_TRUE(testsupport::SetTimeServers({}));
    EXPECT_FALSE(RefreshThroughDevice(error));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, error);
    // Other control codes are not served.
    HANDLE h = CreateFile(L"ntp0:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, 0x01040010, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(ERROR_NOT_SUPPORTED, GetLastError());
    CloseHandle(h);
}

TEST(TimeService, ChronyBringsAClockAnHourOffWithin100Ms) {
    if (!testsupport::Chronyd::Available()) GTEST_SKIP() << "chrony is not installed";
    testsupport::Chronyd chrony(StationRoot());
    ASSERT_TRUE(chrony.Ready());
    ASSERT_TRUE(testsupport::SetTimeServers({chrony.Address()}));
    ASSERT_TRUE(testsupport::SetTimeServiceValue(L"AutoUpdate", 1));
    // A registration for time changes is told.
    HANDLE told = CreateEvent(nullptr, FALSE, FALSE, L"SntpTimeChange");
    // Registers the named event for time-change notifications, so changing the station clock
    // signals told.
    ASSERT_TRUE(CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\SntpTimeChange", NOTIFICATION_EVENT_TIME_CHANGE));
    ASSERT_TRUE(SetStationUtcMs(testsupport::HostMs1601() + 3600000));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(told, 0));  // the set above
    timespec hostBefore{};
    ::clock_gettime(CLOCK_REALTIME, &hostBefore);
    DWORD error = 0;
    ASSERT_TRUE(RefreshThroughDevice(error)) << error;
    const int64_t station = StationUtcMs();
    // After the refresh, the station clock that was set an hour ahead must be within 100 ms of the
    // host time, and told must be signalled again.
    EXPECT_LT(std::llabs(station - testsupport::HostMs1601()), 100);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(told, 0));
    // The host clock went on as before (it was not stepped by an hour).
    timespec hostAfter{};
    ::clock_gettime(CLOCK_REALTIME, &hostAfter);
    // The host's real-time clock moved less than a minute during the test, so the refresh changed
    // only the station clock.
    EXPECT_LT(std::llabs(static_cast<long long>(hostAfter.tv_sec - hostBefore.tv_sec)), 60);
    // Removes the registration so that later tests get no notifications.
    CeRunAppAtEvent(L"\\\\.\\Notifications\\NamedEvents\\SntpTimeChange", NOTIFICATION_EVENT_NONE);
    CloseHandle(told);
}
