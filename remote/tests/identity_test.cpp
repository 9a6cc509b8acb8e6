// Product detection from the board record and the operating system's version, and Remote's own
// version.
#include <gtest/gtest.h>

#include "platform/board/boardconfig.h"
#include "remote/startup/identity.h"

namespace {

TEST(Identity, TheBoardTypeChoosesTheProduct) {
    struct Row {
        const wchar_t* type;  // null: the record cannot be read
        const wchar_t* mainAppFile;
        const wchar_t* model;
        const wchar_t* family;
        bool current;
    } rows[] = {
        {L"1", L"Norvo.exe", L"PexoB", L"Norvo", false},
        {L"3", L"Zavo.exe", L"Zavo", L"Zavo", true},
        {L"5", L"Zavo.exe", L"Velk", L"Zavo", true},
        {L"0", L"Norvo.exe", L"Norvo2", L"Norvo", false},
        {nullptr, L"Norvo.exe", L"Norvo2", L"Norvo", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type ? CString(r.type).ToAnsi() : "unreadable");
        ResetIdentity();
        BoardConfig::Set(L"Board", L"RecordFails", r.type ? L"0" : L"1");
        if (r.type) BoardConfig::Set(L"Board", L"Type", r.type);
        DetectProduct();
        EXPECT_EQ(CString(r.mainAppFile), g_mainAppFile);
        EXPECT_EQ(CString(r.model), g_modelName);
        EXPECT_EQ(CString(r.model), g_modelTitle);  // OS 5.0, the board's default
        EXPECT_EQ(CString(r.family), g_stationName);
        EXPECT_EQ(r.current, g_isCurrentFamily);
        EXPECT_EQ(!r.current, g_isEarlierFamily);
        // The program's own version: three parts in the current family, four otherwise.
        EXPECT_EQ(CString(r.current ? L"6.31.3" : L"6.31.3.0"), g_remoteVersion);
    }
}

TEST(Identity, ASixSystemAddsCE6ToTheTitleAndIsKnownOnce) {
    BoardConfig::Set(L"Board", L"Type", L"5");
    BoardConfig::Set(L"Board", L"OSMajor", L"6");
    ResetIdentity();
    DetectProduct();
    EXPECT_EQ(1, g_isCE6);
    EXPECT_EQ(CString(L"Velk"), g_modelName);
    EXPECT_EQ(CString(L"Velk CE6"), g_modelTitle);
    // Worked out once: a later detection keeps what it found.
    BoardConfig::Set(L"Board", L"OSMajor", L"5");
    DetectProduct();
    EXPECT_EQ(CString(L"Velk CE6"), g_modelTitle);
}

TEST(Identity, ModulePathAndBuildDate) {
    ReadModulePath();
    EXPECT_FALSE(g_modulePath.IsEmpty());
    EXPECT_LE(g_modulePath.GetLength(), 63);
    EXPECT_EQ(g_modulePath.Left(8).CompareNoCase(L"\\WINDOWS") == 0, g_runsFromWindows);
    // "Mmm dd yyyy"
    const CString date = GetBuildDate();
    ASSERT_EQ(11, date.GetLength());
    EXPECT_EQ(CString(__DATE__), date);
}

}  // namespace
