/*
 * CommandLineFromArgs is checked three ways: a single argument is returned exactly as given,
 * several arguments are joined with one space, and the program name alone yields an empty string.
 */
#include <gtest/gtest.h>

#include "mainprogram/core/commandline.h"

TEST(CommandLine, TakesTheWholeTextOrJoinsTheArguments) {
    char prog[] = "Zavo";
    char whole[] = "/SDI 'COM5:' /DEBUG";
    char* one[] = {prog, whole, nullptr};
    EXPECT_EQ(CString(L"/SDI 'COM5:' /DEBUG"), CommandLineFromArgs(2, one));
    char a[] = "/SDI";
    char b[] = "'COM7:'";
    char* split[] = {prog, a, b, nullptr};
    EXPECT_EQ(CString(L"/SDI 'COM7:'"), CommandLineFromArgs(3, split));
    char* none[] = {prog, nullptr};
    EXPECT_EQ(CString(L""), CommandLineFromArgs(1, none));
}
