#include "base/services/module.h"

#include <gtest/gtest.h>

#include <cwchar>

#include "platform/text/errors.h"
#include "platform/files/module.h"

extern "C" const void* VersionProbeAddress();

namespace {

HMODULE Utils() { return GetModuleOfAddress(reinterpret_cast<const void*>(&GetModuleVersion)); }
HMODULE Probe() { return GetModuleOfAddress(VersionProbeAddress()); }

TEST(Module, PathOfTheModulesFile) {
    ASSERT_NE(Utils(), nullptr);
    EXPECT_STREQ(GetModulePath(Utils()), L"\\Windows\\libUtils.so");
    EXPECT_STREQ(GetModulePath(Probe()), L"\\Windows\\libUtilsVersionProbe.so");
    // One static buffer, overwritten by the next call.
    LPCTSTR first = GetModulePath(Utils());
    EXPECT_EQ(GetModulePath(Probe()), first);
    EXPECT_STREQ(first, L"\\Windows\\libUtilsVersionProbe.so");
    EXPECT_STREQ(GetModulePath(reinterpret_cast<HMODULE>(0x10)), L"");
}

TEST(Module, VersionShowsThreeNumbersOfEightBits) {
    // Built as 1.2.300.4: 300 keeps its low 8 bits, the fourth number is not shown.
    EXPECT_STREQ(GetModuleVersion(Probe()), L"1.2.44");
    WORD v[4];
    ASSERT_TRUE(GetModuleVersionNumbers(Utils(), v));
    const std::wstring utils = std::to_wstring(v[0] & 0xFF) + L"." + std::to_wstring(v[1] & 0xFF) + L"." +
                               std::to_wstring(v[2] & 0xFF);
    EXPECT_EQ(std::wstring(GetModuleVersion(Utils())), utils);
}

TEST(Module, VersionOfAModuleWithoutOneIsUnknown) {
    // The C library has no version of the station's; an address that is no module, neither.
    EXPECT_STREQ(GetModuleVersion(GetModuleOfAddress(reinterpret_cast<const void*>(&std::wcslen))), L"Unknown");
    EXPECT_STREQ(GetModuleVersion(reinterpret_cast<HMODULE>(0x10)), L"Unknown");
}

TEST(Module, TwoVersionCallsShareOneBuffer) {
    LPCTSTR first = GetModuleVersion(Probe());
    LPCTSTR second = GetModuleVersion(reinterpret_cast<HMODULE>(0x10));
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, L"Unknown");
    EXPECT_STREQ(GetModuleVersion(Probe()), L"1.2.44");
    EXPECT_STREQ(second, L"1.2.44");
}

TEST(Module, LastErrorMessage) {
    SetLastError(1234);
    EXPECT_EQ(GetLastErrorMsg(), CString(L"1234"));
    // The system's message comes back unchanged, line end included.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetLastErrorMsg(), ErrorText(ERROR_FILE_NOT_FOUND) + L"\r\n");
    SetLastError(10061);
    EXPECT_EQ(GetLastErrorMsg(), ErrorText(10061) + L"\r\n");
    SetLastError(0xFFFFFFFFu);
    EXPECT_EQ(GetLastErrorMsg(), CString(L"-1"));
}

TEST(Module, OfflineSetupIsNeverActive) { EXPECT_FALSE(OfflineSetupIsActive()); }

}  // namespace
