/*
 * Tests the command-line switch parser and TAppRunner's status report. RecentPart cuts the report
 * down to its Recent Status block. The recent-status test hooks TAppRunner::RecentStatusHandler
 * into Report so reported lines reach the runner, and unhooks it before the runner goes out of
 * scope.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/services/report.h"
#include "mainprogram/core/apprunner.h"

namespace {

// Returns the report up to and including its first blank line, for example "Recent Status:\r\n
// None\r\n\r\n", or the whole report if there is no blank line.
std::wstring RecentPart(TAppRunner& runner) {
    const std::wstring report(static_cast<LPCTSTR>(runner.StatusReport()));
    const size_t end = report.find(L"\r\n\r\n", 0);
    return report.substr(0, end == std::wstring::npos ? report.size() : end + 4);
}

}  // namespace

TEST(CommandSwitches, TheirFiltersAndTheSdiPort) {
    struct Case {
        const wchar_t* line;
        int filter;
        bool debug, bypass, sdi;
        const wchar_t* port;
    };
    // /debug with /i2c gives ~REPORT_I2C | REPORT_I2C, which is -1. The port is upper-cased, and
    // an unclosed quote leaves COM4 without its colon. A bare /SDI leaves sdi false and the port
    // at COM5:.
    const Case cases[] = {
        {L"", 0, false, false, false, L"COM5:"},
        {L"/DEBUG", ~REPORT_I2C, true, false, false, L"COM5:"},
        {L"/I2C", REPORT_I2C, false, false, false, L"COM5:"},
        {L"/debug /i2c", -1, true, false, false, L"COM5:"},
        {L"/SDI 'COM7:'", 0, false, false, true, L"COM7:"},
        {L"/SDI   \"com3:\" /BYPASS", 0, false, true, true, L"COM3:"},
        {L"/BYPASS /SDI COM2: /DEBUG", ~REPORT_I2C, true, true, true, L"COM2:"},
        {L"/SDI 'COM4", 0, false, false, true, L"COM4"},
        {L"/SDI", 0, false, false, false, L"COM5:"},
    };
    for (const Case& c : cases) {
        // The wide line is narrowed one character at a time, which is enough for these ASCII
        // lines.
        SCOPED_TRACE(testing::Message() << std::string(c.line, c.line + wcslen(c.line)));
        const TCommandSwitches s = TCommandSwitches::Parse(c.line);
        EXPECT_EQ(c.filter, s.SerialFilter());
        EXPECT_EQ(c.debug, s.debug);
        EXPECT_EQ(c.bypass, s.bypass);
        EXPECT_EQ(c.sdi, s.sdi);
        EXPECT_STREQ(c.port, s.sdiPort);
    }
}

TEST(RecentStatus, NoneUntilALineAndTheTenNewestAfterwards) {
    TAppRunner runner;
    EXPECT_EQ(L"Recent Status:\r\n   None\r\n\r\n", RecentPart(runner));

    Report.Hook(&TAppRunner::RecentStatusHandler, &runner);
    // Debug lines are dropped; only status, warning and error lines are kept.
    Report.Debug(L"not kept");
    Report.Status(L"line 1");
    std::wstring report = RecentPart(runner);
    EXPECT_NE(std::wstring::npos, report.find(L" line 1\r\n")) << report;
    EXPECT_EQ(std::wstring::npos, report.find(L"not kept"));

    for (int i = 2; i <= 11; ++i) {
        if (i % 3 == 0) Report.Warning(L"line %d", i);
        else if (i % 3 == 1) Report.Error(L"line %d", i);
        else Report.Status(L"line %d", i);
    }
    report = RecentPart(runner);
    EXPECT_EQ(std::wstring::npos, report.find(L"   None")) << report;
    EXPECT_EQ(10, [&] {
        int n = 0;
        for (size_t at = report.find(L" line "); at != std::wstring::npos; at = report.find(L" line ", at + 1)) ++n;
        return n;
    }());
    EXPECT_EQ(std::wstring::npos, report.find(L" line 1\r\n"));
    // Newest first, each "  MM/DD HH:MM text".
    EXPECT_LT(report.find(L" line 11\r\n"), report.find(L" line 10\r\n"));
    EXPECT_LT(report.find(L" line 3\r\n"), report.find(L" line 2\r\n"));
    // The first line after the heading is "  MM/DD ...", so the '/' sits at offset 4.
    const size_t first = report.find(L"\r\n") + 2;
    EXPECT_EQ(L"  ", report.substr(first, 2));
    EXPECT_EQ(L'/', report[first + 4]);
    Report.UnHook(&TAppRunner::RecentStatusHandler);
}

TEST(RecentStatus, ReportHoldsTheStationsState) {
    TAppRunner runner;
    const std::wstring report(static_cast<LPCTSTR>(runner.StatusReport()));
    for (const wchar_t* part : {L"App init at ", L"Running for 0 days ", L"Recording OFF\r\n", L"\r\nMemory Load ",
                                L"\r\nNumber of resets: ", L"\r\nCPLD Version: Zavo, ver C\r\n", L"\r\nI2C STATISTICS:\r\n#Rx:0"}) {
        EXPECT_NE(std::wstring::npos, report.find(part)) << std::string(part, part + wcslen(part));
    }
    EXPECT_EQ(std::wstring::npos, report.find(L"Users by Port"));
    // The LAN device's long status (its thread not started), after the ports' and before the times.
    const size_t lan = report.find(L"LAN: Stopped next task Nothing at 00:00:00\r\n");
    EXPECT_NE(std::wstring::npos, lan) << std::string(report.begin(), report.end());
    EXPECT_LT(lan, report.find(L"App init at "));
}
