/*
 * Tests how the platform layer reports module identity, version resources and debug output. The
 * module tests check that the platform library is found under its short name, its DLL name, its
 * shared-object name or its full path in any case, and that an address inside it maps back to it.
 * They also check that the program path follows an environment override. The version test reads
 * the version block fixed at build time, and the debug test checks what OutputDebugString writes
 * to the log and, when switched on, to stderr.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files/debug.h"
#include "platform/text/errors.h"
#include "platform/files/module.h"

namespace {

// Copies at most 260 characters; a zero return gives an empty string.
std::wstring FileName(HMODULE m) {
    wchar_t buf[260] = {};
    const DWORD n = GetModuleFileName(m, buf, 260);
    return std::wstring(buf, n);
}

TEST(ModuleIdentity, LibraryByAnyOfItsNames) {
    const HMODULE h = GetModuleHandle(L"Platform");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(h, GetModuleHandle(L"PLATFORM.DLL"));
    EXPECT_EQ(h, GetModuleHandle(L"libPlatform.so"));
    EXPECT_EQ(h, GetModuleHandle(L"\\Windows\\libplatform.so"));
    EXPECT_EQ(h, GetModuleOfAddress(reinterpret_cast<const void*>(&GetModuleFileName)));
    EXPECT_EQ(L"\\Windows\\libPlatform.so", FileName(h));
    EXPECT_EQ(nullptr, GetModuleHandle(L"NOSUCH.DLL"));
    EXPECT_EQ(126u, GetLastError());
    // A handle that is not a module gives 0.
    EXPECT_EQ(0u, GetModuleFileName(reinterpret_cast<HMODULE>(uintptr_t(16)), nullptr, 0));
    // A short buffer gets what fits.
    wchar_t small[5];
    // With room for 5 characters, 4 are copied and terminated, and the count leaves out the
    // terminator.
    EXPECT_EQ(4u, GetModuleFileName(h, small, 5));
    EXPECT_STREQ(L"\\Win", small);
}

TEST(ModuleIdentity, ProgramPath) {
    EXPECT_EQ(L"\\Windows\\PlatformTests.exe", FileName(nullptr));
    EXPECT_EQ(GetModuleHandle(nullptr), GetModuleOfAddress(reinterpret_cast<const void*>(&FileName)));
    // The variable overrides the path reported for the null module, and it is removed afterwards
    // so that later tests see the default.
    setenv("ZAVO_PROGRAM", "\\Flash Disk\\Zavo.exe", 1);
    EXPECT_EQ(L"\\Flash Disk\\Zavo.exe", FileName(nullptr));
    unsetenv("ZAVO_PROGRAM");
}

TEST(ModuleIdentity, VersionFixedAtBuildTime) {
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSize(L"\\Windows\\libPlatform.so", &handle);
    ASSERT_GT(size, 0u);
    // The size call sets the handle argument to 0.
    EXPECT_EQ(0u, handle);
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfo(L"\\WINDOWS\\LIBPLATFORM.SO", 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValue(block.data(), L"\\", reinterpret_cast<LPVOID*>(&fixed), &len));
    EXPECT_EQ(sizeof(VS_FIXEDFILEINFO), len);
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    // Major 6 sits in the high word and minor 31 in the low one, and build 3 is the high word of
    // LS, matching the four numbers 6, 31, 3, 0 read below.
    EXPECT_EQ((6u << 16) | 31u, fixed->dwFileVersionMS);
    EXPECT_EQ(3u << 16, fixed->dwFileVersionLS);
    wchar_t* date = nullptr;
    ASSERT_TRUE(VerQueryValue(block.data(), L"\\BuildDate", reinterpret_cast<LPVOID*>(&date), &len));
    EXPECT_EQ(11u, std::wstring(date).size());  // "Mmm dd yyyy"
    WORD v[4];
    ASSERT_TRUE(GetModuleVersionNumbers(GetModuleHandle(L"Platform"), v));
    EXPECT_EQ(6, v[0]);
    EXPECT_EQ(31, v[1]);
    EXPECT_EQ(3, v[2]);
    EXPECT_EQ(0, v[3]);

    // A library that is not one of the station's has no version.
    wchar_t libc[260];
    ASSERT_GT(GetModuleFileName(GetModuleHandle(L"libc.so.6"), libc, 260), 0u);
    EXPECT_EQ(0u, GetFileVersionInfoSize(libc, nullptr));
    EXPECT_EQ(0u, GetFileVersionInfoSize(L"\\Windows\\Nothing.dll", nullptr));
    // A 4-byte buffer is too small for the block.
    EXPECT_FALSE(GetFileVersionInfo(L"\\Windows\\libPlatform.so", 0, 4, block.data()));
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(DebugOutput, GoesToTheLogAndOnRequestToStderr) {
    OutputDebugString(L"caf\u00E9 line\r\n");
    OutputDebugStringA("narrow\xE9\r\n");
    OutputDebugString(nullptr);
    // The wide text and the narrow byte 0xE9 both reach the log as UTF-8, and the null string adds
    // nothing; the log must hold only these lines.
    EXPECT_EQ("caf\xC3\xA9 line\r\nnarrow\xC3\xA9\r\n", ReadFile(DebugLogPath()));
    testing::internal::CaptureStderr();
    SetDebugToStderr(true);
    OutputDebugString(L"to stderr\r\n");
    SetDebugToStderr(false);
    OutputDebugString(L"not\r\n");
    // Only the line written while stderr output was on reached stderr.
    EXPECT_EQ("to stderr\r\n", testing::internal::GetCapturedStderr());
}

}  // namespace
