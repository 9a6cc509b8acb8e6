// The SDI Tools menu against simulated SDI-12 sensors: the address scan with its list, a key
// that stops it, a second scan that starts afresh, a command sent by hand, and the same without
// an SDI-12 port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mainprogram/menus/sditools.h"
#include "setup/selection.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Walk;

namespace {

// With identifies false the sensor answers its address but not the identification request, so the
// scan lists only its address.
sim::SdiSensor Sensor(char address, const char* identification, bool identifies = true) {
    sim::SdiSensor s;
    s.address = address;
    s.identification = identification;
    s.noIdentification = !identifies;
    return s;
}

class SDITools : public menustation::MenuStation {
protected:
    void TearDown() override {
        // The panel call ends before the menu it runs on is destroyed.
        EndPanelCall();
        menu.reset();
        MenuStation::TearDown();
    }
    void Sensors() {
        // Sensors at 0, 3 and a; the one at 3 gives no identification.
        StartSdi({Sensor('0', "14VENDOR00MODEL1001"), Sensor('3', "13SILENT00ID0000100", false),
                  Sensor('a', "14OTHERCOMPMDL2002SN7")});
    }
    void Open() {
        menu = std::make_unique<TSDIToolsMenu>();
        panel().Start([this] { return menu->Run(); });
    }
    // Virtual time on until the screen's first line matches (at most ms).
    bool Until(const wchar_t* line1, uint64_t ms = 600000) {
        for (uint64_t t = 0; t < ms; t += 20) {
            if (menuwalk::Matches(line1, menuwalk::Row(panel(), 0))) return true;
            panel().Advance(20);
        }
        return false;
    }
    // It enters the list with RIGHT and collects rows until one begins with "End ", at most 20 of
    // them, then leaves the list with CANCEL.
    std::vector<std::wstring> FoundList() {
        // The list of "Show found", entered and walked.
        std::vector<std::wstring> out;
        panel().Press(RIGHT);
        for (int i = 0; i < 20; ++i) {
            const std::wstring row = menuwalk::Row(panel(), 0);
            if (row.rfind(L"End ", 0) == 0) break;
            out.push_back(row);
            panel().Press(DOWN);
        }
        panel().Press(CANCEL);
        return out;
    }
    std::unique_ptr<TSDIToolsMenu> menu;
};

TEST_F(SDITools, TheScanListsEverySensorAndMovesToTheList) {
    Sensors();
    Open();
    Walk(panel(), {{{}, L"Find SDI devices", L"Press SET to find"},
                   {{DOWN}, L"Show found (0) SDI", L"RIGHT to show found"},
                   {{DOWN}, L"Send SDI-12 command", L"Press SET to send"},
                   {{UP, UP, SET}, L"Finding devices...", L"Please wait."}});
    ASSERT_TRUE(Until(L"No reply address 1"));
    EXPECT_EQ(L"Found 1, CNCL stops", menuwalk::Row(panel(), 1));
    ASSERT_TRUE(Until(L"Show found (3) SDI"));
    EXPECT_EQ((std::vector<std::wstring>{L"0", L"3", L"a"}), [&] {
        std::vector<std::wstring> first;
        // The first character of each entry is the sensor's address.
        for (const CString& e : menu->m_Found) first.push_back(std::wstring(1, e[0]));
        return first;
    }());
    // An entry is the address, a colon and the identification reply, which begins with the address
    // again; the silent sensor's entry is its address alone.
    EXPECT_EQ(L"0: 014VENDOR00MODEL1001", std::wstring(menu->m_Found[0].GetString()));
    EXPECT_EQ(L"3", std::wstring(menu->m_Found[1].GetString()));
    EXPECT_EQ(L"a: a14OTHERCOMPMDL2002SN7", std::wstring(menu->m_Found[2].GetString()));
    // Every address once, in the scan's order, the identification asked of those that answered.
    std::wstring acknowledged;
    std::vector<std::string> identified;
    // Consecutive repeats of an acknowledge command are merged, so retries count once; the result
    // must be all 79 scan addresses, each once and in order.
    for (const sim::SdiCommand& c : Sdi().Commands()) {
        if (c.text.size() == 2 && c.text[1] == '!' && (acknowledged.empty() || acknowledged.back() != wchar_t(c.text[0])))
            acknowledged += wchar_t(c.text[0]);
        // Identification requests are collected and merged the same way; only the three sensors
        // that answered are asked.
        if (c.text.size() == 3 && c.text.substr(1) == "I!") identified.push_back(c.text);
    }
    EXPECT_EQ(79u, std::wstring(g_SDIScanAddresses).size());
    EXPECT_EQ(std::wstring(g_SDIScanAddresses), acknowledged);
    EXPECT_EQ((std::vector<std::string>{"0I!", "3I!", "aI!"}), [&] {
        std::vector<std::string> once;
        for (const std::string& c : identified)
            if (once.empty() || once.back() != c) once.push_back(c);
        return once;
    }());
    // The list itself, titled, with its end line.
    const std::vector<std::wstring> shown = FoundList();
    ASSERT_EQ(3u, shown.size());
    EXPECT_TRUE(menuwalk::Matches(L"0: 014VENDOR*", shown[0]));
    EXPECT_EQ(L"3", shown[1]);
    EXPECT_TRUE(menuwalk::Matches(L"a: a14OTHER*", shown[2]));
    Walk(panel(), {{{}, L"Show found (3) SDI", nullptr}});
}

TEST_F(SDITools, AKeyStopsTheScanKeepingWhatWasFoundAndASecondScanStartsAfresh) {
    Sensors();
    Open();
    panel().Press(SET);
    ASSERT_TRUE(Until(L"Found address 3"));
    // CANCEL after address 3 stops the scan with 0 and 3 found; the sensor at a is never reached.
    panel().Press(CANCEL);
    ASSERT_TRUE(Until(L"Show found (2) SDI", 60000));
    ASSERT_EQ(2u, menu->m_Found.size());
    EXPECT_EQ(L"3", std::wstring(menu->m_Found[1].GetString()));

    // The sensor at 0 leaves; the next scan forgets it.
    ASSERT_TRUE(Sdi().Update('0', [](sim::SdiSensor& s) { s.silent = true; }));
    Walk(panel(), {{{UP, SET}, L"Finding devices...", nullptr}});
    ASSERT_TRUE(Until(L"Show found (2) SDI"));
    ASSERT_EQ(2u, menu->m_Found.size());
    EXPECT_EQ(L"3", std::wstring(menu->m_Found[0].GetString()));
    EXPECT_TRUE(menuwalk::Matches(L"a: *", std::wstring(menu->m_Found[1].GetString())));
}

TEST_F(SDITools, ACommandSentByHandShowsItsReply) {
    Sensors();
    Open();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Send SDI-12 command"));
    panel().Press(SET);
    // Pick yields the keys that choose "0I!" from the command selection.
    for (const menuwalk::Key& k : menuwalk::Pick(g_siSDICmds, L"0I!")) menuwalk::Press(panel(), k);
    ASSERT_TRUE(Until(L"Command response:", 60000));
    Walk(panel(), {{{}, L"Command response:", L"014VENDOR00MODEL1001*"}});
    panel().Press(SET);
    Walk(panel(), {{{}, L"Send SDI-12 command", nullptr}});
    // Anything but SET in the editor sends nothing.
    const size_t commands = Sdi().Commands().size();
    // SET opens the editor and CANCEL leaves it, so the count of sent commands stays the same.
    Walk(panel(), {{{SET, CANCEL}, L"Send SDI-12 command", nullptr}});
    EXPECT_EQ(commands, Sdi().Commands().size());
}

TEST_F(SDITools, WithoutAnSdiPortNothingAnswers) {
    // Without StartSdi no sensor answers: the scan finds nothing, the list says so and a command
    // gets "No response".
    Open();
    panel().Press(SET);
    ASSERT_TRUE(Until(L"Find SDI devices", 60000));
    EXPECT_TRUE(menu->m_Found.empty());
    Walk(panel(), {{{DOWN}, L"Show found (0) SDI", nullptr}, {{RIGHT}, L"No SDI devices found", L""}});
    Walk(panel(), {{{CANCEL}, L"Show found (0) SDI", nullptr},
                   {{DOWN, SET, SET}, L"No response", L""},
                   {{CANCEL}, L"Send SDI-12 command", nullptr}});
}

}  // namespace
