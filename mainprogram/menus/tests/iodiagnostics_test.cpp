// The inputs and outputs of the Diagnostics menu walked through the front panel: the read-once
// mark, the entries of an input's menu, calibration and raw value, the setup opened from there
// with its save, and the outputs list with every output and its setup.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/services/paths.h"
#include "mainprogram/menus/diagnostics.h"
#include "mainprogram/menus/iodiagnostics.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/files/fileapi.h"
#include "setup/setup.h"
#include "setupmenus/tests/inputmenutest.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/vclockrun.h"

using menuwalk::Wait;
using menuwalk::Walk;

namespace {

// Each test finds the simulated analog module 1; m_pMenu owns the menu under test until TearDown.
class IODiagnostics : public inputmenutest::InputMenus {
protected:
    void SetUp() override {
        InputMenus::SetUp();
        // The module found under "Analog", 1 is used as an AnalogModule.
        sim = static_cast<i2csim::AnalogModule*>(i2csim::FindModule(L"Analog", 1));
        ASSERT_NE(nullptr, sim);
    }
    void TearDown() override {
        // The panel's call is ended before the menu it runs is freed.
        EndPanelCall();
        m_pMenu.reset();
        InputMenus::TearDown();
        // Setup is shut down only when StartSetup started it.
        if (m_bSetup) ::Setup.OnAppExit();
    }
    // A Voltage input on channel 1 of the analog module, a measurement of its own.
    TInput& Voltage(double volts) {
        TInput& in = Input(L"Voltage");
        // The simulated channel 1 voltage is what the live readings show; for example, 2.0 reads
        // as 1.9999.
        sim->SetChannel(1, volts);
        return in;
    }
    // The setup's save thread, which writes the file 5 seconds after a request.
    void StartSetup() {
        ASSERT_TRUE(::Setup.OnAppInit());
        m_bSetup = true;
        // 6000 ms passes the 5 s save delay, so any save left from init is written; deleting the
        // file then lets Saved() see only later saves.
        panel().Advance(6000);
        DeleteFile(TSetup::GetFilePath());
    }
    static bool Saved() { return Path::FileExists(TSetup::GetFilePath()); }

    // Runs the menu, which lives until the test's end (after the call that runs it).
    template <class M>
    M& Run(M* menu) {
        // The lambda holds the raw pointer, which stays valid until TearDown resets m_pMenu.
        m_pMenu.reset(menu);
        panel().Start([menu] { return menu->Run(); });
        return *menu;
    }
    // The same menu again.
    void RunAgain() {
        TDisplayMenu* menu = m_pMenu.get();
        panel().Start([menu] { return menu->Run(); });
    }

    i2csim::AnalogModule* sim = nullptr;
    bool m_bSetup = false;
    std::unique_ptr<TDisplayMenu> m_pMenu;
};

TEST_F(IODiagnostics, WithoutMeasurementsBothListsCountNone) {
    Run(new TDiagnosticsMenu());
    // RIGHT on an empty Outputs list returns at once to the same entry.
    Walk(panel(), {{{DOWN}, L"Inputs (0)", nullptr}, {{DOWN}, L"Outputs (0)", nullptr}});
    // Entered, an empty list ends at once.
    Walk(panel(), {{{RIGHT}, L"Outputs (0)", nullptr}});

    Voltage(1.0);
    Add(L"Average");
    // The counts sum both measurements; UP and DOWN redraw the entries with the new counts without
    // reopening.
    const int inputs = Measurements[0]->GetInputCount() + Measurements[1]->GetInputCount();
    const int outputs = Measurements[0]->GetOutputCount() + Measurements[1]->GetOutputCount();
    Walk(panel(), {{{UP}, CString(WFormat(L"Inputs (%d)", inputs)).GetString(), nullptr},
                   {{DOWN}, CString(WFormat(L"Outputs (%d)", outputs)).GetString(), nullptr}});
}

TEST_F(IODiagnostics, TheReadOnceMarkComesWithALiveReadingStartedBySet) {
    TInput& in = Voltage(2.0);
    Run(new TInputsDiagnosticsMenu());
    // The hint appears after the entry has shown for 4 s.
    Walk(panel(), {{{}, L"M1.I1: *", nullptr}, {{Wait(4000)}, L"M1.I1: *", L"RIGHT more, SET meas"}});
    EXPECT_FALSE(in.m_bMeasured);
    panel().Press(SET);
    // RunUntil waits for the measurement itself; the 1000 ms advance lets the display refresh, and
    // the "*" after I1 marks the read.
    testsupport::RunUntil([&in] { return in.m_bMeasured.load(); });
    panel().Advance(1000);
    Walk(panel(), {{{}, L"M1.I1*: *", L"1.9999* V G"}});
}

TEST_F(IODiagnostics, AnInputsEntriesWithAndWithoutAMux) {
    TInput& in = Voltage(1.0);
    Run(new TInputDiagnosticMenu(in));
    // With no mux there are exactly five entries in this order.
    EXPECT_EQ((std::vector<std::wstring>{L"M1.I1: Calibrate", L"M1.I1: I/O Config", L"M1.I1: Raw Val", L"M1.I1: Setup",
                                         L"End Input Diagnostic"}),
              menuwalk::Entries(panel()));
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());

    CString name = L"MuxA";
    muxMgr.Add(new TMux(name, 1, 2, 3));
    // Setting a mux on the input adds Mux and MuxChannel after I/O Config, which also shows
    // MuxA:4.
    in.m_Mux = L"MuxA";
    in.m_MuxChannel = 4;
    RunAgain();
    Walk(panel(), {
        {{DOWN}, L"M1.I1: I/O Config", L"AIO1:1* MuxA:4"},
        {{DOWN}, L"M1.I1: Mux", L"MuxA"},
        {{DOWN}, L"M1.I1: MuxChannel", L"4"},
        {{DOWN}, L"M1.I1: Raw Val", nullptr},
    });
}

TEST_F(IODiagnostics, CalibrateRunsTheDialogueAndRawValMeasuresOnSet) {
    TInput& in = Voltage(3.0);
    Run(new TInputDiagnosticMenu(in));
    Walk(panel(), {
        {{Wait(4000)}, L"M1.I1: Calibrate", L"SET to calibrate"},
        {{SET}, L"Enter current value", nullptr},
        {{CANCEL}, L"M1.I1: Calibrate", nullptr},
        {{DOWN, DOWN, Wait(4000)}, L"M1.I1: Raw Val", L"Press SET to measure"},
    });
    EXPECT_FALSE(in.m_bMeasured);
    panel().Press(SET);
    testsupport::RunUntil([&in] { return in.m_bMeasured.load(); });
    panel().Advance(1000);
    // The 3.0 V channel reads as 3.0000.
    Walk(panel(), {{{}, L"M1.I1*: Raw Val", L"3.0000* V G"}});
}

TEST_F(IODiagnostics, TheSetupEntryOpensTheInputMenuAndSetLeavesWithASave) {
    TInput& in = Voltage(1.0);
    in.m_InputName = L"Stage";
    StartSetup();
    Run(new TInputDiagnosticMenu(in));
    ASSERT_TRUE(menuwalk::DownTo(panel(), L"M1.I1: Stage: Setup"));
    Walk(panel(), {
        {{}, nullptr, L"SET to edit setup"},
        {{SET}, L"M1.I1: Stage InputType", L"Voltage"},
        {{LEFT}, L"M1.I1: Stage: Setup", nullptr},
    });
    panel().Advance(6000);
    EXPECT_TRUE(Saved());

    DeleteFile(TSetup::GetFilePath());
    // Entered by RIGHT and left unchanged, no save follows.
    Walk(panel(), {
        {{RIGHT}, L"M1.I1: Stage InputType", nullptr},
        {{LEFT}, L"M1.I1: Stage: Setup", nullptr},
    });
    panel().Advance(6000);
    EXPECT_FALSE(Saved());
}

TEST_F(IODiagnostics, OutputsListsEveryOutputAndRightOpensItsSetup) {
    TMeasurement& off = Add(L"Instantaneous");
    // The first measurement is disabled and the second's output is not displayed; log names are
    // cleared on both.
    off.m_Enable = false;
    TMeasurement& on = Add(L"Instantaneous");
    on.m_Outputs[0]->m_Display = false;
    for (TMeasurement* m : {&off, &on})
        for (TOutput* o : m->m_Outputs) o->m_Log = L"";
    StartSetup();
    Run(new TOutputsDiagnosticsMenu());
    Walk(panel(), {
        {{}, L"M1.O1: *", nullptr},
        {{Wait(4000)}, nullptr, L"Measurement Disabled"},
        {{DOWN}, L"M2.O1: *", nullptr},
        {{Wait(4000)}, nullptr, L"SET to measure live"},
    });
    // A logged output offers its setup where the live values offer its log.
    on.m_Outputs[0]->m_Log = L"Gone";
    // Once m_Log names "Gone", hints sampled each second for 12 s must include the setup hint and
    // never the log hint.
    panel().Advance(5000);
    std::vector<std::wstring> hints;
    for (int i = 0; i < 12; ++i) {
        panel().Advance(1000);
        hints.push_back(menuwalk::Row(panel(), 1));
    }
    EXPECT_NE(hints.end(), std::find(hints.begin(), hints.end(), L"RIGHT to edit SETUP"));
    EXPECT_EQ(hints.end(), std::find(hints.begin(), hints.end(), L"RIGHT to view log"));

    // RIGHT opens the output's setup; leaving it with CANCEL is followed by a save within 6 s.
    Walk(panel(), {{{RIGHT}, L"M2.O1: *", nullptr}});
    EXPECT_TRUE(menuwalk::DownTo(panel(), L"M2.O1: RecordID"));
    panel().Press(CANCEL);
    panel().Advance(6000);
    EXPECT_TRUE(Saved());
}

}  // namespace
