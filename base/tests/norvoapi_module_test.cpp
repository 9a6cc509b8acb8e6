#include <gtest/gtest.h>

#include "base/services/norvoapi.h"
#include "platform/files/module.h"

namespace {

// The base library knows its own file and version, as every library of the station does.
TEST(UtilsModule, FileAndVersion) {
    const HMODULE utils = GetModuleOfAddress(reinterpret_cast<const void*>(&NORVOAPI::Tone));
    ASSERT_NE(nullptr, utils);
    EXPECT_EQ(utils, GetModuleHandle(L"UTILS.DLL"));
    wchar_t path[260];
    ASSERT_GT(GetModuleFileName(utils, path, 260), 0u);
    EXPECT_STREQ(L"\\Windows\\libUtils.so", path);
    WORD v[4];
    ASSERT_TRUE(GetModuleVersionNumbers(utils, v));
    EXPECT_EQ(6, v[0]);
    EXPECT_EQ(31, v[1]);
    EXPECT_EQ(3, v[2]);
    EXPECT_EQ(0, v[3]);
    EXPECT_GT(GetFileVersionInfoSize(path, nullptr), 0u);
}

}  // namespace
