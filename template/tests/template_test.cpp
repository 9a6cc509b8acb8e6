// The add-on library template: its path and version for the module table, in the base library's
// shared buffers.
#include <gtest/gtest.h>

#include <string>

#include "base/services/module.h"
#include "platform/files/module.h"
#include "template/template.h"

TEST(TemplateLibrary, PathAndVersion) {
    EXPECT_EQ(std::wstring(GetTemplatePath()), L"\\Windows\\libTemplate.so");
    EXPECT_EQ(std::wstring(GetTemplateVersion()), L"1.0.0");
}

TEST(TemplateLibrary, ASecondCallReplacesTheFirstText) {
    const LPCTSTR path = GetTemplatePath();
    const std::wstring kept = path;
    // Another library's path goes to the same buffer.
    const LPCTSTR utils = GetModulePath(GetModuleHandle(L"Utils"));
    EXPECT_EQ(utils, path);
    EXPECT_EQ(std::wstring(path), L"\\Windows\\libUtils.so");
    EXPECT_EQ(GetTemplatePath(), path);
    EXPECT_EQ(std::wstring(path), kept);
    const LPCTSTR version = GetTemplateVersion();
    EXPECT_EQ(GetModuleVersion(GetModuleHandle(L"Utils")), version);
}
