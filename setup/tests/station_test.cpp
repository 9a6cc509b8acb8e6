/*
 * Tests TStation's reading of the station name file under the flash disk folder and its in-memory
 * data: status hook, module lists and flags. A name is checked against an allowed set of
 * characters; a refused or missing file leaves the model name, and SetStationName changes only
 * memory until SaveStationData writes the file.
 */
#include "setup/station.h"

#include <gtest/gtest.h>

#include "helpers.h"
#include "platform/files/volume.h"

namespace {

const wchar_t* const kNameFile = L"\\Flash Disk\\Station.dat";

// A file's name loses trailing blanks and line ends but keeps leading blanks and stops at a NUL; a
// character outside the set, such as underscore, slash or a byte outside ASCII, refuses the whole
// name, yet such a byte at the end is trimmed first, so Caf\xe9 gives Caf.
TEST(Station, NameFile) {
    struct Case {
        const char* what;
        std::string bytes;  // empty with missing = true: no file
        bool missing;
        bool model;          // the model name stays
        const wchar_t* name;
    } cases[] = {
        {"plain name", "North Fork 2\r\n", false, false, L"North Fork 2"},
        {"underscore is refused", "North_Fork\r\n", false, true, nullptr},
        {"slash is refused", "a/b\r\n", false, true, nullptr},
        {"trailing blanks and line ends go, leading blanks stay", "  Lead 1  \r\n\r\n", false, false, L"  Lead 1"},
        {"empty file, empty name", "", false, false, L""},
        {"text ends at a NUL", std::string("Ab\0cd\r\n", 7), false, false, L"Ab"},
        {"a letter outside ASCII is refused", "Caf\xe9 X\r\n", false, true, nullptr},
        {"one at the end is trimmed", "Caf\xe9\r\n", false, false, L"Caf"},
        {"punctuation of the set", "[R-1]; {x}=(y)!@#$%^&',.+\r\n", false, false, L"[R-1]; {x}=(y)!@#$%^&',.+"},
        {"no file", "", true, true, nullptr},
    };
    for (const auto& c : cases) {
        ::unlink(HostPath(kNameFile).c_str());
        if (!c.missing) WriteBytes(kNameFile, c.bytes);
        ReportLines lines;
        TStation station;
        // A second station reads the same file, giving the name to expect in the cases that fall
        // back to the model name.
        const CString model = TStation().GetStationName();
        if (c.model) {
            EXPECT_GT(model.GetLength(), 0) << c.what;
            EXPECT_EQ(station.GetStationName(), model) << c.what;
        } else {
            EXPECT_EQ(station.GetStationName(), c.name) << c.what;
        }
        // The warning comes only for a file that exists and is refused; a missing file falls back
        // quietly. The path in the message uses slashes.
        EXPECT_EQ(lines.Has(REPORT_WARNING, L"Invalid station name in /Flash Disk/Station.dat"),
                  c.model && !c.missing)
            << c.what;
        EXPECT_EQ(FileExists(kNameFile), !c.missing) << c.what;
    }
}

// Colons and quotes are refused and leave the name unchanged, while an empty name is accepted;
// setting a name writes nothing until SaveStationData writes it with CR LF.
TEST(Station, SetAndSaveName) {
    ::unlink(HostPath(kNameFile).c_str());
    TStation station;
    const CString model = station.GetStationName();
    EXPECT_FALSE(station.SetStationName(L"a:b"));
    EXPECT_FALSE(station.SetStationName(L"say \"x\""));
    EXPECT_EQ(station.GetStationName(), model);
    EXPECT_TRUE(station.SetStationName(L""));
    EXPECT_EQ(station.GetStationName(), L"");
    EXPECT_FALSE(FileExists(kNameFile));  // written only when asked

    ASSERT_TRUE(station.SetStationName(L"Dam 7"));
    EXPECT_TRUE(station.SaveStationData());
    EXPECT_EQ(ReadBytes(kNameFile), "Dam 7\r\n");
    EXPECT_EQ(TStation().GetStationName(), L"Dam 7");

    // A failed write reports and keeps the old file.
    ReportLines lines;
    ASSERT_TRUE(station.SetStationName(L"Other Name"));
    // A volume limit makes the write fail; the old file stays and no .tmp file is left behind.
    TestSetVolumeLimits(L"Flash Disk", -1, -1, 2);
    EXPECT_FALSE(station.SaveStationData());
    TestClearVolumeLimits();
    EXPECT_TRUE(lines.Contains(L"Failed writing station data, errcode: "));
    EXPECT_EQ(ReadBytes(kNameFile), "Dam 7\r\n");
    EXPECT_FALSE(FileExists(L"\\Flash Disk\\Station.dat.tmp"));
}

CString StatusText() { return L"All well"; }

// Flags start false and the status is empty until a hook is set; module paths and versions are
// indexed from 0, and an index past the end gives an empty string.
TEST(Station, ModulesStatusAndFlags) {
    TStation station;
    EXPECT_FALSE(station.RebootOnExit);
    EXPECT_FALSE(station.ShutdownStarted);
    EXPECT_FALSE(station.DebugMode);
    EXPECT_EQ(station.GetStatus(), L"");
    station.SetStatusHook(StatusText);
    EXPECT_EQ(station.GetStatus(), L"All well");

    EXPECT_EQ(station.GetModuleCount(), 0);
    station.SetModuleInfo({L"\\Windows\\kernel", L"\\Windows\\libUtils.so"}, {L"6.0", L"6.31.3"});
    EXPECT_EQ(station.GetModuleCount(), 2);
    EXPECT_EQ(station.GetModulePath(1), L"\\Windows\\libUtils.so");
    EXPECT_EQ(station.GetModuleVersion(0), L"6.0");
    EXPECT_EQ(station.GetModulePath(2), L"");

    EXPECT_GT(station.GetTimeOfAppInit().GetTicks(), 0);
    EXPECT_LE(station.GetTicksOfAppInit(), TTime::GetTicksSinceBoot());
    EXPECT_NE(GetStationPath().Find(L"Station"), -1);
    EXPECT_FALSE(GetStationVersion().IsEmpty());
}

}  // namespace
