// The processing-step menus: the settings each type shows, the lookup methods, the types with
// Basic's processing functions, adding and deleting steps (also from the output's entry), the
// locks of both menus, and the prompts of a new step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/outputs/procstep.h"
#include "setup/setup.h"
#include "setupmenus/procstepmenu.h"
#include "setupmenus/tests/outputmenutest.h"

using menuwalk::Key;
using menuwalk::Wait;
using menuwalk::Walk;

namespace {

using Names = std::vector<std::wstring>;

// The keys that choose a type: the first of the list, then UP to it.
std::vector<Key> ChooseType(const wchar_t* type, bool withNone = true) {
    TStringArray types;
    vessa::BuildProcTypeList(types, withNone);
    std::vector<Key> keys{LEFT};
    size_t i = 0;
    while (i < types.size() && types[i] != type) {
        keys.push_back(UP);
        ++i;
    }
    EXPECT_LT(i, types.size()) << CString(type).ToAnsi();
    keys.push_back(SET);
    return keys;
}

class ProcStepMenus : public outputmenutest::OutputMenus {
protected:
    void TearDown() override {
        Engine.ClearHooks();
        OutputMenus::TearDown();
    }
    // An output with steps of the types given.
    TOutput& WithSteps(std::initializer_list<const wchar_t*> types) {
        TOutput& o = Output(L"Instantaneous", L"Level");
        for (const wchar_t* type : types) o.AddProcStep(new TProcStep(type));
        return o;
    }
};

void BasicProcs(TStringArray& names) {
    names.emplace_back(L"zScale");
    names.emplace_back(L"calib");
    names.emplace_back(L"Offset2");
}

TEST_F(ProcStepMenus, TheTypeListTakesBasicsFunctionsInSortedPlace) {
    TStringArray types;
    vessa::BuildProcTypeList(types, true);
    EXPECT_EQ((TStringArray{L"Invert", L"Lookup", L"None", L"Poly", L"Slope-Offset", L"Steinhart-Hart"}), types);
    Engine.m_lpfnGetProcList = &BasicProcs;
    vessa::BuildProcTypeList(types, false);
    EXPECT_EQ((TStringArray{L"calib", L"Invert", L"Lookup", L"Offset2", L"Poly", L"Slope-Offset", L"Steinhart-Hart",
                            L"zScale"}),
              types);

    // On the front panel: the choice from Invert on, as sorted.
    TOutput& o = WithSteps({L"Poly"});
    TProcessingMenu menu(&o);
    panel().Start([&] { return menu.Run(); });
    Walk(panel(), {{{SET}, L"Processing Type:", L"Poly"},
                   {{LEFT}, nullptr, L"calib"},
                   {{UP}, nullptr, L"Invert"},
                   {{UP}, nullptr, L"Lookup"},
                   {{UP}, nullptr, L"None"},
                   {{UP}, nullptr, L"Offset2"},
                   {{UP}, nullptr, L"Poly"}});
    Walk(panel(), {{ChooseType(L"Offset2"), L"M1.O1: Processing", L"Offset2"}});
    EXPECT_EQ(TProcStep::eBasic, o.m_ProcSteps[0]->GetType());
    // A Basic function has no settings here.
    Walk(panel(), {{{DOWN}, L"M1.O1: Add Step", nullptr}});
    Close();
}

TEST_F(ProcStepMenus, EachTypeShowsItsOwnSettings) {
    TOutput& o = WithSteps({L"Poly"});
    TProcessingMenu menu(&o);
    panel().Start([&] { return menu.Run(); });
    const std::wstring p = L"M1.O1: ";
    EXPECT_EQ((Names{p + L"Processing", p + L"k0", p + L"k1", p + L"k2", p + L"k3", p + L"k4", p + L"k5",
                     p + L"Add Step", p + L"Delete Step", L"End Processing"}),
              Rest());
    // Round to the top: the change to Lookup shows Method and DataFile at once.
    const struct {
        const wchar_t* type;
        Names shown;
    } cases[] = {
        {L"Lookup", {L"Method", L"DataFile"}},
        {L"Slope-Offset", {L"Slope", L"Offset"}},
        {L"Steinhart-Hart", {L"A", L"B", L"C"}},
        {L"Invert", {}},
        {L"None", {}},
        {L"Poly", {L"k0", L"k1", L"k2", L"k3", L"k4", L"k5"}},
    };
    for (const auto& c : cases) {
        panel().Press(DOWN);  // from the end line to the first entry
        panel().Press(SET);
        Walk(panel(), {{ChooseType(c.type), L"M1.O1: Processing", c.type}});
        Names expected{p + L"Processing"};
        for (const std::wstring& name : c.shown) expected.push_back(p + name);
        for (const wchar_t* last : {L"Add Step", L"Delete Step"}) expected.push_back(p + last);
        expected.push_back(L"End Processing");
        EXPECT_EQ(expected, Rest()) << CString(c.type).ToAnsi();
        EXPECT_EQ(CString(c.type), o.m_ProcSteps[0]->m_ProcType.AsCString());
    }
    Close();
}

TEST_F(ProcStepMenus, MethodIsOneOfTheFourLookupMethods) {
    TOutput& o = WithSteps({L"Lookup"});
    TProcessingMenu menu(&o);
    Open(menu, L"M1.O1: Method");
    Walk(panel(), {{{SET}, L"Method", L"Linear"},
                   {{UP}, L"Method", L"SemiLogY"},
                   {{UP}, L"Method", L"SemiLogX"},
                   {{UP}, L"Method", L"LogLog"},
                   {{UP}, L"Method", L"Linear"},
                   {{DOWN, SET}, L"M1.O1: Method", L"LogLog"}});
    EXPECT_EQ(TProcStep::eLogLog, o.m_ProcSteps[0]->GetLookupMethod());
    Close();
}

TEST_F(ProcStepMenus, SetOnProcessingOfAnOutputWithoutStepsAddsOne) {
    TOutput& o = Output(L"Instantaneous", L"Level");
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: Processing");
    Walk(panel(), {{{Wait(4000)}, L"M1.O1: Processing", L"Press SET to add"},
                   {{SET}, L"Processing Type:", L"Slope-Offset"},
                   // Inside the processing menu, on the new step.
                   {{ChooseType(L"Poly", false)}, L"M1.O1: Processing", L"Poly"},
                   {{DOWN}, L"M1.O1: k0", nullptr}});
    ASSERT_EQ(1u, o.m_ProcSteps.size());
    EXPECT_EQ(TProcStep::ePoly, o.m_ProcSteps[0]->GetType());
    // Back in the output's menu, the entry says so.
    Walk(panel(), {{{CANCEL}, L"M1.O1: Processing", L"Yes"}});
    Close();
}

TEST_F(ProcStepMenus, AddAndDeleteSteps) {
    TOutput& o = WithSteps({L"Poly"});
    TOutputMenu menu(o);
    Open(menu, L"M1.O1: Processing");
    panel().Press(RIGHT);
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.O1: Add Step"));
    // Added where "Add Step" stood, after the step there is.
    Walk(panel(), {{{SET}, L"Processing Type:", L"Slope-Offset"},
                   {{SET}, L"M1.O1: Processing", L"Slope-Offset"},
                   {{DOWN}, L"M1.O1: Slope", nullptr}});
    ASSERT_EQ(2u, o.m_ProcSteps.size());
    EXPECT_EQ(TProcStep::eSlopeOffset, o.m_ProcSteps[1]->GetType());
    EXPECT_EQ(o.GetFullName(), o.m_ProcSteps[1]->GetName());

    // Delete the first: the list offers the steps in order.
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.O1: Delete Step"));
    Walk(panel(), {{{SET}, L"Select step:", L"Poly"},
                   {{UP}, L"Select step:", L"Slope-Offset"},
                   {{DOWN, SET}, L"M1.O1: Delete Step", nullptr}});
    ASSERT_EQ(1u, o.m_ProcSteps.size());
    EXPECT_EQ(TProcStep::eSlopeOffset, o.m_ProcSteps[0]->GetType());
    // And the only one: "Add Step" and "Delete Step" stay.
    Walk(panel(), {{{SET, SET}, L"M1.O1: Delete Step", nullptr}});
    EXPECT_TRUE(o.m_ProcSteps.empty());
    Walk(panel(), {{{DOWN, DOWN}, L"M1.O1: Add Step", nullptr}});
    EXPECT_EQ((Names{L"M1.O1: Add Step", L"M1.O1: Delete Step", L"End Processing"}), Rest());
    // "Delete Step" without steps does nothing.
    Walk(panel(), {{{DOWN, DOWN, SET}, L"M1.O1: Delete Step", nullptr}});
    EXPECT_TRUE(o.m_ProcSteps.empty());
    Close();
}

TEST_F(ProcStepMenus, TheStepListStaysWhileTheSetupIsLocked) {
    TOutput& o = WithSteps({L"Poly"});
    TProcessingMenu menu(&o);
    Open(menu, L"M1.O1: Add Step");
    ASSERT_TRUE(::Setup.LockWrite(0));
    Walk(panel(), {{{SET}, L"Processing Type:", nullptr},
                   {{SET, Wait(1000)}, L"Failed to update:", L"Setup is locked"},
                   {{CANCEL}, L"M1.O1: Add Step", nullptr}});
    EXPECT_EQ(1u, o.m_ProcSteps.size());
    Walk(panel(), {{{DOWN, SET}, L"Select step:", nullptr},
                   {{SET, Wait(1000)}, L"Failed to update:", L"Setup is locked"},
                   {{CANCEL}, L"M1.O1: Delete Step", nullptr}});
    EXPECT_EQ(1u, o.m_ProcSteps.size());

    // A step's own settings: "Setup is locked" / "Please try later".
    Walk(panel(), {{{DOWN, DOWN, SET, Wait(1000)}, L"Setup is locked", L"Please try later"},
                   {{CANCEL}, L"M1.O1: Processing", L"Poly"}});
    ::Setup.UnlockWrite();

    // The output is busy: nothing added, no message.
    ASSERT_TRUE(o.LockExecute(0));
    Walk(panel(), {{{UP, UP, UP, SET}, L"Processing Type:", nullptr}, {{SET, Wait(1000)}, L"M1.O1: Add Step", nullptr}});
    o.UnlockExecute();
    EXPECT_EQ(1u, o.m_ProcSteps.size());
    Close();
}

TEST_F(ProcStepMenus, ABusyStepIsNotChangedAfterRecordingStopped) {
    TOutput& o = WithSteps({L"Poly"});
    TProcStep& step = *o.m_ProcSteps[0];
    TProcessingMenu menu(&o);
    Open(menu, L"M1.O1: Processing");
    // Held elsewhere (a live reading), with recording stopped: the change is refused.
    ASSERT_TRUE(step.LockExecute(0));
    Walk(panel(), {{{SET, Wait(1000)}, L"M1.O1: Processing", L"Poly"}});
    step.UnlockExecute();
    EXPECT_EQ(CString(L"Poly"), step.m_ProcType.AsCString());
    // Free: the editor comes, and no lock stays held after it.
    Walk(panel(), {{{SET}, L"Processing Type:", L"Poly"}, {{CANCEL}, L"M1.O1: Processing", L"Poly"}});
    EXPECT_TRUE(step.LockExecute(0));
    step.UnlockExecute();
    EXPECT_TRUE(::Setup.LockWrite(0));
    ::Setup.UnlockWrite();
    Close();
}

TEST_F(ProcStepMenus, ANewStepsPromptsAskForWhatItsTypeUses) {
    TProcStep step(L"None");
    TProcStepMenu menu(&step);
    panel().Start([&] { return menu.OnCreate(); });
    Walk(panel(), {{{}, L"Processing Type:", L"None"},
                   {ChooseType(L"Slope-Offset"), L"Slope", nullptr},
                   {{SET}, L"Offset", nullptr}});
    panel().Press(SET);
    EXPECT_EQ(SET, panel().Finish());
    EXPECT_EQ(TProcStep::eSlopeOffset, step.GetType());

    step.m_ProcType = L"None";
    panel().Start([&] { return menu.OnCreate(); });
    Walk(panel(), {{ChooseType(L"Poly"), L"k0", nullptr}, {{SET}, L"k1", nullptr}});
    panel().Press(CANCEL);
    EXPECT_EQ(CANCEL, panel().Finish()) << "the last editor's answer";
    EXPECT_EQ(TProcStep::ePoly, step.GetType());
}

}  // namespace
