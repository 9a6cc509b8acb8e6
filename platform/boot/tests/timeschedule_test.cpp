// The launcher's time service schedule, under the virtual clock, against our own SNTP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/kernel/vclock.h"
#include "platform/net/timesvc.h"
#include "testsupport/sntp.h"

using testsupport::SntpServer;

TEST(TimeServiceSchedule, RefreshesEveryIntervalAndSoonerAfterAFailure) {
    ASSERT_TRUE(VirtualClock::Select());
    SntpServer server;
    ASSERT_TRUE(testsupport::SetTimeServers({server.Address()}));
    ASSERT_TRUE(testsupport::SetTimeServiceValue(L"refresh", 600000));
    ASSERT_TRUE(testsupport::SetTimeServiceValue(L"recoveryrefresh", 60000));
    ASSERT_TRUE(testsupport::SetTimeServiceValue(L"AutoUpdate", 1));
    TimeServiceSchedule schedule;
    ASSERT_TRUE(schedule.Start());
    // Waits (real time) until the schedule has made n refreshes.
    auto refreshes = [&](int n) {
        for (int i = 0; i < 20000 && schedule.Refreshes() < n; ++i) ::usleep(1000);
        return schedule.Refreshes() == n;
    };
    ASSERT_TRUE(VirtualClock::RunFor(599999));
    EXPECT_EQ(0, server.Requests());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_TRUE(server.WaitRequests(1));
    ASSERT_TRUE(refreshes(1));
    EXPECT_EQ(0, schedule.Failures());
    // The server goes silent: the next refresh fails after its wait...
    server.SetMode(SntpServer::Silent);
    ASSERT_TRUE(VirtualClock::RunFor(600000));
    ASSERT_TRUE(server.WaitRequests(2));
    ASSERT_TRUE(VirtualClock::RunFor(timesvc::kReplyWaitMs));
    ASSERT_TRUE(refreshes(2));
    EXPECT_EQ(1, schedule.Failures());
    // ...and the one after it comes after the recovery interval.
    server.SetMode(SntpServer::Answer);
    ASSERT_TRUE(VirtualClock::RunFor(59999));
    EXPECT_EQ(2, server.Requests());
    ASSERT_TRUE(VirtualClock::RunFor(1));
    ASSERT_TRUE(server.WaitRequests(3));
    ASSERT_TRUE(refreshes(3));
    EXPECT_EQ(1, schedule.Failures());
    // AutoUpdate 0: no more refreshes.
    ASSERT_TRUE(testsupport::SetTimeServiceValue(L"AutoUpdate", 0));
    ASSERT_TRUE(VirtualClock::RunFor(3 * 600000));
    EXPECT_EQ(3, server.Requests());
    schedule.Stop();
}
