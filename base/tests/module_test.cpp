#include "base/module.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace {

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
