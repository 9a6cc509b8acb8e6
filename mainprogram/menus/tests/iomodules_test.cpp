// The I/O Modules menu against the simulated I2C bus with two digital modules that both report
// number 1: the entries of a module, the number dialogue (its proposal, the range, the module's
// own number, a number in use, a module that does not confirm), a module gone while its menu is
// shown, the module list free while the editor waits, and the reset of the module bus with
// recording running.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "buses/i2c/i2cmgr.h"
#include "mainprogram/menus/iomodules.h"
#include "platform/board/boardconfig.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

using menuwalk::Key;
using menuwalk::Walk;

namespace {

// The keys that type a two-digit number into the open number editor and store it.
std::vector<Key> Number(const wchar_t* twoDigits) { return {LEFT, menuwalk::Text(twoDigits), SET}; }

unsigned Writes(int index) { return i2csim::FindDigital(index)->Received(i2csim::OP_WRITEMODULENO); }

class IOModules : public menustation::MenuStation {
protected:
    void SetUp() override {
        ASSERT_TRUE(BoardConfig::SetInt(L"Digital 1", L"ModuleNumber", 1));
        ASSERT_TRUE(BoardConfig::SetInt(L"Digital 2", L"ModuleNumber", 1));
        Start(0, 2);
    }
    void TearDown() override {
        EndPanelCall();
        menu.reset();
        dorsel.UnloadDisplayIO();
        MenuStation::TearDown();
    }
    void Open() {
        menu = std::make_unique<TIOModulesMenu>();
        panel().Start([this] { return menu->Run(); });
    }
    // Into the first module's menu, on its "Module Number".
    void ToNumber() {
        Open();
        Walk(panel(), {{{RIGHT}, L"Serial Number", L"DI0001"}});
        ASSERT_TRUE(menuwalk::DownTo(panel(), L"*Module Number"));
    }
    std::unique_ptr<TIOModulesMenu> menu;
};

TEST_F(IOModules, TheListAndAModulesEntries) {
    Open();
    EXPECT_EQ((std::vector<std::wstring>{L"DIO1", L"DIO1", L"Reset module bus", L"End I/O Modules"}),
              menuwalk::Entries(panel()));
    TIOModulesMenu title;
    title.UpdateText();
    EXPECT_EQ(L"I/O Modules (2)", std::wstring(title.m_strName.GetString()));
    panel().Press(DOWN);
    Walk(panel(), {{{DOWN, RIGHT}, L"Serial Number", L"DI0002"},
                   {{DOWN}, L"Address", CString(WFormat(L"%d", i2csim::FindDigital(2)->Address())).GetString()},
                   {{DOWN}, L"Module Number", L"1"},
                   {{menuwalk::Wait(4000)}, L"Module Number", L"Press SET to change"},
                   {{DOWN}, L"Type String", L"DIGITAL IO*"},
                   {{DOWN}, L"End I/O Module", nullptr}});
}

TEST_F(IOModules, TheProposalIsTheLowestFreeNumberAndTheRangeIsChecked) {
    ToNumber();
    Walk(panel(), {{{SET}, L"Module Number", L"+02"}, {{CANCEL}, L"Module Number", nullptr}});
    const struct {
        const wchar_t* typed;
    } outside[] = {{L"00"}, {L"21"}};
    for (const auto& c : outside) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.typed)));
        panel().Press(SET);
        Walk(panel(), {{Number(c.typed), L"Num must be between", L"1 and 20, inclusive"},
                       {{SET}, L"Module Number", L"1"}});
    }
    EXPECT_EQ(0u, Writes(1));
    EXPECT_EQ(0u, Writes(2));
}

TEST_F(IOModules, TheOwnNumberWritesNothingAndANumberInUseIsRefused) {
    ToNumber();
    panel().Press(SET);
    Walk(panel(), {{Number(L"01"), L"Module Number", L"1"}});
    EXPECT_EQ(0u, Writes(1));

    // The proposal taken: the module confirms and shows its new name.
    Walk(panel(), {{{SET, SET}, L"Module Number", L"2"}});
    EXPECT_EQ(1u, Writes(1));
    EXPECT_EQ(2, i2csim::FindDigital(1)->ModuleNumber());

    // The other module's number.
    panel().Press(SET);
    Walk(panel(), {{Number(L"01"), L"Num already in use", L"Must be unique"}, {{SET}, L"Module Number", L"2"}});
    EXPECT_EQ(1u, Writes(1));
    EXPECT_EQ(2, i2csim::FindDigital(1)->ModuleNumber());
}

TEST_F(IOModules, AModuleThatDoesNotConfirmShowsACommError) {
    ToNumber();
    i2csim::InjectFault(i2csim::Fault::Nak, 100, i2csim::FindDigital(1)->Address(), i2csim::OP_WRITEMODULENO);
    panel().Press(SET);
    Walk(panel(), {{Number(L"05"), L"Module comm error!", L"Module connected?"}});
    i2csim::ClearFaults();
    Walk(panel(), {{{SET}, L"Module Number", L"1"}});
    EXPECT_EQ(1, i2csim::FindDigital(1)->ModuleNumber());
}

TEST_F(IOModules, TheModuleListIsFreeWhileTheEditorWaits) {
    ToNumber();
    Walk(panel(), {{{SET}, L"Module Number", nullptr}});
    std::atomic<bool> read{false};
    Worker reader([&read] {
        IOModList.LockList();
        IOModList.UnlockList();
        read = true;
    });
    EXPECT_TRUE(::RunUntil([&read] { return read.load(); }));
    panel().Press(CANCEL);
    reader.Join();
}

TEST_F(IOModules, AModuleGoneWhileItsMenuIsShownBacksOut) {
    ToNumber();
    testsupport::OnThread([] {
        IOModList.OnAppExit();
        return 0;
    });
    Walk(panel(), {{{DOWN}, L"Module disconnected", L"Refreshing menu"}});
    panel().Advance(dorsel.GetFlashDuration());
    // Out of the module's menu and out of the list.
    EXPECT_EQ(0u, panel().Finish(60000));
}

TEST_F(IOModules, AModuleGoneWhileTheListIsShownLeavesTheList) {
    Open();
    Walk(panel(), {{{}, L"DIO1", nullptr}});
    testsupport::OnThread([] {
        IOModList.OnAppExit();
        return 0;
    });
    Walk(panel(), {{{DOWN}, L"Module disconnected", L"Refreshing menu"}});
    panel().Advance(dorsel.GetFlashDuration());
    EXPECT_EQ(0u, panel().Finish(60000));
}

TEST_F(IOModules, TheBusResetStopsRecordingBringsTheModulesBackAndOffersRecordingAgain) {
    Add(L"Average");
    StartRecording();
    const unsigned powerUps = i2csim::PowerUps();
    const unsigned announced = i2csim::FindDigital(1)->Announcements();
    // One module renumbered first: the numbers come back from the modules.
    testsupport::OnThread([] { return IOModList.GetAt(0).ChangeModuleNumber(4) ? 0 : 1; });
    Open();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Reset module bus"));
    Walk(panel(), {{{}, L"Reset module bus", L"Press SET to reset"}, {{SET}, L"Stop recording?", nullptr}});
    panel().Press(SET);
    WaitForState(CEngine::eStopped);
    ASSERT_TRUE(::RunUntil([this] { return menuwalk::Row(panel(), 0) == L"Display reset takes"; }));
    EXPECT_EQ(L"about 10 secs.", menuwalk::Row(panel(), 1));
    panel().Advance(3000);
    Walk(panel(), {{{}, L"Avoid buttons until", L"menu returns."}});
    panel().Advance(3000);
    Walk(panel(), {{{}, L"Continue with reset?", nullptr}, {{SET}, L"Resetting...", L""}});
    // The modules go with the bus, the bus comes back, and only then are the modules listed.
    ASSERT_TRUE(::RunUntil([] { return IOModList.GetSize() == 0; }, 60000, 1));
    EXPECT_EQ(powerUps, i2csim::PowerUps());
    ASSERT_TRUE(::RunUntil([powerUps] { return i2csim::PowerUps() == powerUps + 1; }, 60000, 1));
    EXPECT_EQ(0, IOModList.GetSize());
    ASSERT_TRUE(::RunUntil([] { return IOModList.GetSize() == 2; }, 60000, 1));
    ASSERT_TRUE(::RunUntil([this] { return menuwalk::Row(panel(), 0) == L"Turn rec on?"; }));
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
    // The bus was powered again, the modules announced themselves and were listed with their numbers.
    EXPECT_EQ(powerUps + 1, i2csim::PowerUps());
    EXPECT_GT(i2csim::FindDigital(1)->Announcements(), announced);
    EXPECT_EQ(2, IOModList.GetSize());
    EXPECT_NE(nullptr, IOModList.GetIOMod(IODEVICE_DIGITAL, 4));
    EXPECT_NE(nullptr, IOModList.GetIOMod(IODEVICE_DIGITAL, 1));
    panel().Press(SET);
    WaitForState(CEngine::eRunning);
    // Out of the module list.
    EXPECT_EQ(0u, panel().Finish(60000));
}

TEST_F(IOModules, ARefusedResetLeavesRecordingStoppedAndAsksNothingMore) {
    Add(L"Average");
    StartRecording();
    const unsigned powerUps = i2csim::PowerUps();
    Open();
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"Reset module bus"));
    panel().Press(SET);
    panel().Press(SET);
    WaitForState(CEngine::eStopped);
    ASSERT_TRUE(::RunUntil([this] { return menuwalk::Row(panel(), 0) == L"Continue with reset?"; }));
    Walk(panel(), {{{CANCEL}, L"Reset module bus", nullptr}});
    EXPECT_EQ(powerUps, i2csim::PowerUps());
    EXPECT_EQ(CEngine::eStopped, Engine.GetRecState());
}

}  // namespace
