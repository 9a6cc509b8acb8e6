// The mux menus and the switched-power menu of an input: the choice of a mux by name and the
// creation of new ones, the mux's settings while the engine holds the mux, the mux prompts of new
// inputs, and the switched-power settings by source with their prompts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/inputs/mux.h"
#include "setupmenus/muxmenu.h"
#include "setupmenus/switchedpowermenu.h"
#include "setupmenus/tests/inputmenutest.h"

using inputmenutest::InputMenus;
using menuwalk::Wait;
using menuwalk::Walk;

namespace {

using Names = std::vector<std::wstring>;

TMux& AddMux(const wchar_t* name) {
    CString text = name;
    auto* mux = new TMux(text, 1, 2, 3);
    muxMgr.Add(mux);
    return *mux;
}

// The mux prompts of a new input, run on the panel.
void StartMuxPrompts(TFrontPanelHarness& panel, TInput& in) {
    panel.Start([&in] {
        TMuxMenu menu(&in);
        return menu.OnCreate();
    });
}

TEST_F(InputMenus, WithoutMuxesTheChoiceOffersANewMuxAAndNone) {
    TInput& in = Input(L"Voltage");
    Open(in, L"M1.I1: Mux");
    // MuxChannel shows only with a mux.
    Names rest = Rest();
    rest.resize(2);
    EXPECT_EQ((Names{L"M1.I1: Mux", L"M1.I1: SwitchedPwr"}), rest);
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.I1: Mux"));
    Walk(panel(), {{{}, L"M1.I1: Mux", L"None"},
                   {{SET}, L"M1.I1: Mux", L"None"},
                   {{SET}, L"Mux", L"None"},
                   {{LEFT}, L"Mux", L"MuxA <new>"},
                   {{UP}, L"Mux", L"None"},
                   {{UP}, L"Mux", L"MuxA <new>"},
                   {{SET}, L"Mux Name", L"MuxA"},
                   // The mux is made, and the sub-menu shows its settings.
                   {{SET}, L"M1.I1: Name", L"MuxA"}});
    ASSERT_EQ(1, muxMgr.GetCount());
    EXPECT_EQ(CString(L"MuxA"), muxMgr.GetAt(0)->GetName());
    EXPECT_EQ(CString(L"MuxA"), CString(in.m_Mux.AsCString()));
    EXPECT_TRUE(SetupLockFree());
    // One digital module: no choice of module.
    EXPECT_EQ((Names{L"M1.I1: Name", L"M1.I1: EnableChannel", L"M1.I1: ClockChannel", L"M1.I1: SettlingTimeMS",
                     L"End Mux"}),
              Rest());
    Walk(panel(), {{{CANCEL}, L"M1.I1: Mux", L"MuxA"}, {{DOWN}, L"M1.I1: MuxChannel", L"1"}});
    Close();
}

TEST_F(InputMenus, AMuxNamedButNotDefinedIsOfferedAsNew) {
    AddMux(L"MuxA");
    TInput& in = Input(L"Voltage");
    in.m_Mux = L"MuxC";
    Open(in, L"M1.I1: Mux");
    Walk(panel(), {{{SET}, L"M1.I1: Mux", L"MuxC"},
                   {{SET}, L"Mux", L"MuxC <new>"},
                   {{LEFT}, L"Mux", L"MuxA"},
                   {{UP, UP}, L"Mux", L"None"},
                   {{DOWN, SET}, L"Mux Name", L"MuxC"},
                   {{SET}, L"M1.I1: Name", L"MuxC"}});
    ASSERT_EQ(2, muxMgr.GetCount());
    EXPECT_NE(nullptr, muxMgr.GetMuxByName(L"MuxC"));
    Close();
}

TEST_F(InputMenus, TheNextNewInputStartsOnTheLastMuxWithItsNextChannel) {
    AddMux(L"MuxA");
    TInput& first = Input(L"Voltage");
    StartMuxPrompts(panel(), first);
    Walk(panel(), {{{}, L"Mux", L"None"},
                   {{DOWN}, L"Mux", L"MuxB <new>"},
                   {{SET}, L"Mux Name", L"MuxB"},
                   {{SET}, L"MuxChannel", nullptr},
                   // One digital module: no DIOModule.
                   {{SET}, L"MuxB EnableChannel", nullptr},
                   {{SET}, L"MuxB ClockChannel", nullptr},
                   {{SET}, L"MuxB SettlingTimeMS", nullptr}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(CString(L"MuxB"), CString(first.m_Mux.AsCString()));
    EXPECT_EQ(1, first.m_MuxChannel.AsInteger());
    ASSERT_NE(nullptr, muxMgr.GetMuxByName(L"MuxB"));
    EXPECT_EQ(CString(L"MuxB"), muxMgr.m_strLastMux);

    TInput& next = Input(L"Voltage", L"DewPoint");  // its input AT
    StartMuxPrompts(panel(), next);
    Walk(panel(), {{{}, L"Mux (AT)", L"MuxB"}, {{SET}, L"MuxChannel (AT)", nullptr}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(CString(L"MuxB"), CString(next.m_Mux.AsCString()));
    EXPECT_EQ(2, next.m_MuxChannel.AsInteger());
    EXPECT_EQ(2, muxMgr.GetCount());

    // "None" asks nothing more.
    TInput& none = Input(L"Voltage");
    StartMuxPrompts(panel(), none);
    Walk(panel(), {{{}, L"Mux", L"MuxB"}, {{DOWN}, L"Mux", L"MuxA"}, {{DOWN}, L"Mux", L"None"}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(CString(L"None"), CString(none.m_Mux.AsCString()));
}

// Two digital modules: a mux's module is a choice.
class MuxInUse : public InputMenus {
protected:
    void SetUp() override {
        Start(1, 2);
        muxMgr.m_strLastMux = L"None";
    }
};

TEST_F(MuxInUse, ChangingTheModuleOfAMuxTheEngineHoldsFailsAfterTwoSeconds) {
    TMux& mux = AddMux(L"MuxA");
    TInput& in = Input(L"Voltage");
    in.m_Mux = L"MuxA";
    ASSERT_TRUE(mux.Lock(0));  // an input reading through it, as the edit sees it
    Open(in, L"M1.I1: Mux");
    Walk(panel(), {{{SET}, L"M1.I1: Name", L"MuxA"}, {{DOWN}, L"M1.I1: DIOModule", L"1"}});
    Walk(panel(), {{{SET}, L"DIOModule", nullptr},
                   {{UP, SET}, L"Updating...", L""},
                   {{Wait(1900)}, L"Updating...", L""},
                   {{Wait(100)}, L"Failed to update:", L"Mux in use"}});
    // No lock is held while the message waits, nor after.
    EXPECT_TRUE(SetupLockFree());
    EXPECT_TRUE(in.LockExecute(0));
    in.UnlockExecute();
    Walk(panel(), {{{SET}, L"M1.I1: DIOModule", L"1"}});
    EXPECT_EQ(1, mux.m_DIOModule.AsInteger());
    EXPECT_TRUE(SetupLockFree());

    // Free, the mux takes it.
    mux.Unlock();
    Walk(panel(), {{{SET}, L"DIOModule", nullptr}, {{UP, SET}, L"M1.I1: DIOModule", L"2"}});
    EXPECT_EQ(2, mux.m_DIOModule.AsInteger());
    Close();
}

TEST_F(InputMenus, SwitchedPowerSettingsFollowTheSource) {
    TInput& in = Input(L"Voltage");
    Open(in, L"M1.I1: SwitchedPwr");
    Walk(panel(), {{{}, L"M1.I1: SwitchedPwr", L"None"}, {{SET}, L"M1.I1: Source", L"None"}});
    EXPECT_EQ((Names{L"M1.I1: Source", L"End SwitchedPwr"}), Rest());
    Walk(panel(), {{{DOWN, SET}, L"Source", L"None"},
                   {{UP, UP}, L"Source", L"SW-12"},
                   {{SET}, L"M1.I1: Source", L"SW-12"}});
    EXPECT_EQ((Names{L"M1.I1: Source", L"M1.I1: WarmupMS", L"M1.I1: Module", L"End SwitchedPwr"}), Rest());
    Walk(panel(), {{{DOWN, SET, UP}, L"Source", L"DigOut"}, {{SET}, L"M1.I1: Source", L"DigOut"}});
    EXPECT_EQ((Names{L"M1.I1: Source", L"M1.I1: WarmupMS", L"M1.I1: Module", L"M1.I1: Channel", L"End SwitchedPwr"}),
              Rest());
    EXPECT_EQ(CString(L"DigOut"), CString(in.m_SwitchedPower.m_Source.AsCString()));
    EXPECT_TRUE(SetupLockFree());
    Walk(panel(), {{{CANCEL}, L"M1.I1: SwitchedPwr", L"DigOut"}});
    Close();
}

TEST_F(InputMenus, SwitchedPowerPromptsOfANewInput) {
    TInput& in = Input(L"Voltage");
    auto prompts = [&] {
        panel().Start([&in] {
            TSwitchedPowerMenu menu(&in);
            return menu.OnCreate();
        });
    };
    // "None": nothing more.
    prompts();
    Walk(panel(), {{{}, L"SwitchedPwr Source", L"None"}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(CString(L"None"), CString(in.m_SwitchedPower.m_Source.AsCString()));

    // One analog and one digital module: no Module.
    prompts();
    Walk(panel(), {{{UP, UP, SET}, L"SwitchedPwr WarmupMS", nullptr}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(CString(L"SW-12"), CString(in.m_SwitchedPower.m_Source.AsCString()));

    // DigOut: its line too.
    prompts();
    Walk(panel(), {{{}, L"SwitchedPwr Source", L"SW-12"},
                   {{UP, SET}, L"SwitchedPwr WarmupMS", nullptr},
                   {{SET}, L"SwitchedPwr Channel", nullptr}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish(0));
    EXPECT_EQ(CString(L"DigOut"), CString(in.m_SwitchedPower.m_Source.AsCString()));

    // CANCEL at the source changes nothing.
    prompts();
    Walk(panel(), {{{LEFT, CANCEL}, nullptr, nullptr}});
    EXPECT_EQ(unsigned(CANCEL), panel().Finish(0));
    EXPECT_EQ(CString(L"DigOut"), CString(in.m_SwitchedPower.m_Source.AsCString()));
}

}  // namespace
