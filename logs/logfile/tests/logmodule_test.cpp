/*
 * Checks that the logger library reports its own install path and a version of three dot-separated
 * numbers, not Unknown.
 */
#include <gtest/gtest.h>

#include "logs/logfile/log.h"
#include "platform/text/strings.h"

TEST(LoggerModule, PathAndVersionOfItsOwnLibrary) {
    EXPECT_EQ(CString(L"\\Windows\\libLogger.so"), CString(GetLoggerPath()));
    CString version(GetLoggerVersion());
    EXPECT_NE(CString(L"Unknown"), version);
    EXPECT_EQ(2, version.Replace(L".", L"."));  // three numbers
}
