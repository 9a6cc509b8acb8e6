// The self-test's setup section "Selftest" and its menu with the run item.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "frontpanel/editproperty.h"
#include "mainprogram/core/selftest.h"
#include "mainprogram/core/selftestmenu.h"
#include "platform/board/boardconfig.h"
#include "platform/board/boardtest.h"
#include "platform/files/boardpath.h"
#include "platform/files/fileapi.h"
#include "setup/setup.h"
#include "setupmenus/tests/menustation.h"
#include "testsupport/reportlines.h"

namespace {

// Board path the setup tests export to and import from; MapBoardPath turns it into a host path
// before each read or write.
constexpr const wchar_t* kFile = L"\\Flash Disk\\selftest.ett";

// Reads the whole file in binary mode, so the CR LF line ends reach the test exactly as written; a
// file that cannot be opened gives an empty string.
std::string ReadBytes(const wchar_t* board) {
    std::string host;
    MapBoardPath(board, host);
    std::ifstream in(host, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and writes the exact bytes in binary mode, so an import sees the text the test built,
// with no line-end translation.
void WriteBytes(const wchar_t* board, const std::string& bytes) {
    std::string host;
    MapBoardPath(board, host);
    std::ofstream(host, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets the board configuration's Type to 5; the Velk test then expects self-test initialisation to
// leave Ethernet off.
void SetVelk() { BoardConfig::SetInt(L"Board", L"Type", 5); }

// Uses the same six switches in the same order as Switches, so a test can set a known state before
// reading one back.
void AllSwitches(bool on) {
    for (TProperty* p : {&theSelfTest.ExternalLoopback, &theSelfTest.SDCard, &theSelfTest.PowerConsumption,
                         &theSelfTest.LumsaButton, &theSelfTest.LumsaIOHeader, &theSelfTest.Ethernet})
        *p = on;
}

// One character per switch, in the order the section writes them; with only SDCard on, the result
// is "010000".
std::string Switches() {
    std::string s;
    for (TProperty* p : {&theSelfTest.ExternalLoopback, &theSelfTest.SDCard, &theSelfTest.PowerConsumption,
                         &theSelfTest.LumsaButton, &theSelfTest.LumsaIOHeader, &theSelfTest.Ethernet})
        s += static_cast<bool>(*p) ? '1' : '0';
    return s;
}

// A setup with the self-test's section (or none: a setup file without it).
class SelfTestSection : public ::testing::Test {
protected:
    void SetUp() override {
        // Registers the self-test's init, read and write handlers under its tag on this setup
        // only, so exports from `with` contain the SelfTest section and imports hand that section
        // to SelfTestReadSetup.
        with.AddHandler(&SelfTestInitSetup, &SelfTestReadSetup, &SelfTestWriteSetup, TSelfTest::SETUP_TAG);
    }
    // The file a setup with the section writes, with one line replaced.
    std::string Written(const std::string& from = "", const std::string& to = "") {
        // Replaces only the first occurrence of `from`; if it is missing, the test fails, but the
        // unchanged text is still returned so later steps can run.
        EXPECT_TRUE(with.Export(kFile));
        std::string text = ReadBytes(kFile);
        if (!from.empty()) {
            const size_t at = text.find(from);
            EXPECT_NE(std::string::npos, at) << text;
            if (at != std::string::npos) text.replace(at, from.size(), to);
        }
        return text;
    }
    bool Import(const std::string& text) {
        WriteBytes(kFile, text);
        return with.Import(kFile);
    }

    TSetup with;
    // Collects report lines at every level, so the tests can find the "eating unknown token"
    // messages the section reader logs.
    testsupport::ReportLines lines{testsupport::kAllLevels, testsupport::Network::Bypass};
};

TEST_F(SelfTestSection, WrittenInOrderAndReadBackWithoutAFileSectionAllAreOn) {
    AllSwitches(false);
    theSelfTest.SDCard = true;
    const std::string text = Written();
    EXPECT_NE(std::string::npos,
              text.find("\t<SelfTest\r\n\t\tExternalLoopback = \"0\"\r\n\t\tSDCard = \"1\"\r\n\t\tPowerConsumption = \"0\"\r\n"
                        "\t\tLumsaButton = \"0\"\r\n\t\tLumsaIOHeader = \"0\"\r\n\t\tEthernet = \"0\"\r\n\t/>\r\n"))
        << text;
    // All switches are turned on before the import, so "010000" afterwards shows that the import
    // set each switch from the file, not only the one that was on.
    AllSwitches(true);
    ASSERT_TRUE(Import(text));
    EXPECT_EQ("010000", Switches());

    // A setup file without the section: the initial values.
    TSetup without;
    // A setup with no registered handler exports a file without the SelfTest section; importing
    // that file into `with` puts every switch back to its initial value, all on, even though the
    // previous import left only SDCard on.
    ASSERT_TRUE(without.Export(kFile));
    ASSERT_TRUE(with.Import(kFile));
    EXPECT_EQ("111111", Switches());
    // A missing section is not logged as an unknown token.
    EXPECT_FALSE(lines.Contains(L"eating unknown token"));
}

TEST_F(SelfTestSection, UnknownAttributesAreReportedAndChangeNothing) {
    AllSwitches(false);
    // The file gets SDCard = "7", a lowercase duplicate set to "0", and an unknown name; "7" is
    // read as on, and the lowercase line cannot turn it off again.
    const std::string text = Written("\t\tSDCard = \"0\"\r\n", "\t\tSDCard = \"7\"\r\n\t\tsdcard = \"0\"\r\n\t\tBogus = \"1\"\r\n");
    AllSwitches(true);
    ASSERT_TRUE(Import(text));
    // Names are compared case and all: "sdcard" is no switch.
    EXPECT_EQ("010000", Switches());
    EXPECT_TRUE(lines.Has(L"SelfTest: eating unknown token: sdcard."));
    EXPECT_TRUE(lines.Has(L"SelfTest: eating unknown token: Bogus."));
}

TEST_F(SelfTestSection, OnTheVelkBoardEthernetStaysOffAndIsSavedOff) {
    SetVelk();
    // On this board, initialisation turns on every switch but Ethernet.
    ASSERT_TRUE(SelfTestInitSetup());
    EXPECT_EQ("111110", Switches());
    // The file claims Ethernet = "1", but the import leaves it off, and the next export writes it
    // as "0" again.
    const std::string text = Written("\t\tEthernet = \"0\"", "\t\tEthernet = \"1\"");
    ASSERT_TRUE(Import(text));
    EXPECT_FALSE(static_cast<bool>(theSelfTest.Ethernet));
    EXPECT_NE(std::string::npos, Written().find("\t\tEthernet = \"0\"\r\n"));

    TSelfTestMenu menu;
    menu.BuildMenu();
    // Six items: five property editors, with no editor for Ethernet on this board, followed by the
    // run item at index 5.
    ASSERT_EQ(6, menu.GetItemCount());
    const wchar_t* names[] = {L"External Loopbacks", L"SD Card Read/Write", L"Power Consumption", L"Display Buttons",
                              L"I/O Modules"};
    for (int i = 0; i < 5; ++i) {
        auto* item = dynamic_cast<TEditProperty*>(menu.GetItem(i));
        ASSERT_NE(nullptr, item) << i;
        EXPECT_EQ(CString(names[i]), item->m_Property.GetName()) << i;
    }
    TDisplayItem* run = menu.GetItem(5);
    EXPECT_EQ(CString(L"Run Selftest"), run->m_strName);
    // No value: the hint shows in the value's place.
    EXPECT_EQ(CString(L"Press SET to Run"), run->m_strValue);
    EXPECT_FALSE(run->m_bValueShown);
}

// The run item on a station that records.
class SelfTestRunItem : public menustation::MenuStation {
protected:
    void SetUp() override {
        // All switches are off, and recording runs with one Average measurement, so OnSet first
        // asks whether to stop recording.
        MenuStation::SetUp();
        AllSwitches(false);
        Add(L"Average");
        StartRecording();
    }
    void TearDown() override {
        // Deletes the results file so that no test sees another test's run.
        StopRecording();
        DeleteFile(TSelfTest::RESULTS_FILE);
        MenuStation::TearDown();
    }
    bool Until(const wchar_t* text) {
        for (int i = 0; i < 360000; ++i) {
            if (panel().Line(0).Find(text) == 0) return true;
            if (panel().Done()) return false;
            panel().Advance(10);
        }
        return false;
    }
    // Copies the state of the watchdog named "Selftest" into `found`; it returns false if no such
    // watchdog is registered.
    static bool Watchdog(boardtest::WatchdogState& found) {
        for (const boardtest::WatchdogState& w : boardtest::Watchdogs())
            if (w.name == L"Selftest") {
                found = w;
                return true;
            }
        return false;
    }
    TSelfTestRunItem item;
};

TEST_F(SelfTestRunItem, NoAtTheStopQuestionRunsNothing) {
    panel().Start([&] { return item.OnSet(); });
    ASSERT_TRUE(Until(L"Stop recording?")) << panel().Screen().ToAnsi();
    panel().Press(CANCEL);
    // Declining the question makes OnSet return CANCEL, leave recording running, register no
    // watchdog and create no results file.
    EXPECT_EQ(unsigned(CANCEL), panel().Finish(60000));
    EXPECT_TRUE(Engine.IsRunning());
    boardtest::WatchdogState w;
    EXPECT_FALSE(Watchdog(w));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributes(TSelfTest::RESULTS_FILE));
}

TEST_F(SelfTestRunItem, AForcedRunUnderItsWatchdogThenStartsRecordingAgainOnYes) {
    panel().Start([&] { return item.OnSet(); });
    ASSERT_TRUE(Until(L"Stop recording?")) << panel().Screen().ToAnsi();
    panel().Press(SET);
    // The run: its results, then the operator stops the testing.
    ASSERT_TRUE(Until(L"Stauts: ") || Until(L"Status: ")) << panel().Screen().ToAnsi();
    // Answering SET stops recording before the run, and the run takes place with the Selftest
    // watchdog started at the item's period.
    EXPECT_FALSE(Engine.IsRunning());
    boardtest::WatchdogState w;
    ASSERT_TRUE(Watchdog(w));
    EXPECT_EQ(TSelfTestRunItem::WATCHDOG_MS, w.periodMs);
    EXPECT_TRUE(w.started);
    panel().Press(CANCEL);
    ASSERT_TRUE(Until(L"Continue testing?")) << panel().Screen().ToAnsi();
    panel().Press(CANCEL);
    // The question about the results file scrolls: the call waits in it.
    ASSERT_FALSE(panel().Done());
    panel().Press(CANCEL);
    ASSERT_TRUE(Until(L"Start recording?")) << panel().Screen().ToAnsi();
    panel().Press(SET);
    // OnSet returns 0 here, not CANCEL, even though the run itself ended with CANCEL.
    EXPECT_EQ(0u, panel().Finish(60000));  // the run ended with CANCEL
    // Recording restarts asynchronously, so the test waits for the engine to reach the running
    // state before checking it.
    WaitForState(CEngine::eRunning);
    EXPECT_TRUE(Engine.IsRunning());
    // After the run, the watchdog is still registered but stopped and not expired.
    ASSERT_TRUE(Watchdog(w));
    EXPECT_FALSE(w.started);
    EXPECT_FALSE(w.expired);
}

}  // namespace
