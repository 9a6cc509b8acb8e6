// Manual mux selection walked through the front panel, on the simulated digital module (enable
// line 2, clock line 3): the channel entered and the ones stepped to, a mux held elsewhere, and
// a recording station whose measurement on the mux waits until the dialogue ends.
#include <gtest/gtest.h>

#include <vector>

#include "base/values/ttime.h"
#include "engine/inputs/mux.h"
#include "mainprogram/menus/muxselect.h"
#include "platform/board/i2c/i2canalog.h"
#include "platform/board/i2c/i2cdigital.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"
#include "testsupport/threads.h"
#include "testsupport/vclockrun.h"

using menuwalk::Walk;

namespace {

constexpr int kEnable = 2;
constexpr int kClock = 3;

class MuxSelect : public menustation::MenuStation {
protected:
    void TearDown() override {
        EndPanelCall();
        MenuStation::TearDown();
    }
    TMux& AddMux(const wchar_t* name) {
        CString text = name;
        auto* mux = new TMux(text, 1, kEnable, kClock);
        testsupport::OnThread([mux] {
            muxMgr.Add(mux);
            return 0;
        });
        return *mux;
    }
    void Open() {
        panel().Start([this] { return item.OnSet(); });
    }
    // Through the choice of the mux (the first) and the channel (1 stepped on to the one given,
    // 0 to 9), to the meter prompt.
    void ChooseChannel(int channel) {
        Walk(panel(), {{{}, L"Select Mux", nullptr}, {{SET}, L"Enter channel", L"+001"}});
        for (int i = 1; i < channel; ++i) panel().Press(UP);
        if (channel == 0) panel().Press(DOWN);
        panel().Press(SET);
    }
    // Virtual time a millisecond at a time (the lines' levels noted) until the first line
    // matches.
    bool RunUntilShown(const wchar_t* line1, int limitMs = 60000) {
        for (int ms = 0; ms < limitMs; ++ms) {
            Sample();
            if (menuwalk::Matches(line1, menuwalk::Row(panel(), 0))) return true;
            panel().Advance(1);
        }
        ADD_FAILURE() << "shown: " << CString(panel().Screen()).ToAnsi();
        return false;
    }
    // Rising edges of the line since the sample at index from.
    int Rises(int line, size_t from = 0) const {
        int n = 0;
        for (size_t i = from > 0 ? from : 1; i < levels.size(); ++i)
            if (levels[i][line] && !levels[i - 1][line]) ++n;
        return n;
    }
    void Sample() {
        const i2csim::DigitalModule* mod = Digital();
        levels.push_back({false, mod->Level(1), mod->Level(kEnable), mod->Level(kClock)});
    }

    TMuxSelectItem item;
    std::vector<std::vector<bool>> levels;
};

TEST_F(MuxSelect, WithoutAMuxTheDialogueSaysSo) {
    Open();
    Walk(panel(), {{{}, L"No muxes have been", L"defined."}});
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
}

TEST_F(MuxSelect, ChannelZeroSelectsOneAndSetStepsOnUntilCancel) {
    TMux& mux = AddMux(L"MuxA");
    TMeasurement& m = Add(L"Instantaneous");
    m.m_MeasName = L"Probe MuxA:2";
    m.m_Inputs[0]->m_Mux = L"MuxA";
    m.m_Inputs[0]->m_MuxChannel = 2;
    Sample();
    Open();
    ChooseChannel(0);
    Walk(panel(), {{{}, L"You may connect your", L"meter now..."}});
    panel().Press(SET);
    ASSERT_TRUE(RunUntilShown(L"MuxA:1 selected"));
    EXPECT_EQ(1, mux.GetCurrentChannel());
    EXPECT_TRUE(mux.IsInTestMode());
    EXPECT_EQ(1, Rises(kEnable));
    EXPECT_EQ(1, Rises(kClock));
    Walk(panel(), {{{}, L"MuxA:1 selected", L""}});

    // The next channel names the measurement on it, without the channel's own text.
    const size_t before = levels.size();
    panel().Press(SET);
    ASSERT_TRUE(RunUntilShown(L"MuxA:2 selected"));
    EXPECT_EQ(0, Rises(kEnable, before));
    EXPECT_EQ(1, Rises(kClock, before));
    Walk(panel(), {{{}, L"MuxA:2 selected", L"M1: Probe"}});
    EXPECT_FALSE(lines.Contains(L"Manual mux selection"));  // not recording

    Walk(panel(), {{{CANCEL}, L"You should reconnect", L"the logger now..."}});
    EXPECT_TRUE(mux.IsInTestMode());
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_FALSE(mux.IsInTestMode());
    EXPECT_FALSE(Digital()->Level(kEnable));
}

TEST_F(MuxSelect, CancelAtTheMeterPromptEndsWithoutTheAdvice) {
    TMux& mux = AddMux(L"MuxA");
    Open();
    ChooseChannel(3);
    Walk(panel(), {{{}, L"You may connect your", nullptr}});
    panel().Press(CANCEL);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_FALSE(mux.IsInTestMode());
    EXPECT_EQ(0, mux.GetCurrentChannel());
}

TEST_F(MuxSelect, AMuxHeldLongerThanFiveSecondsIsInUse) {
    TMux& mux = AddMux(L"MuxA");
    ASSERT_TRUE(mux.Lock(0));  // a long reading through it
    Open();
    ChooseChannel(1);
    Walk(panel(), {
        {{menuwalk::Wait(4900)}, nullptr, nullptr},
        {{menuwalk::Wait(100)}, L"Mux is in use", L"try again later"},
    });
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish());
    EXPECT_FALSE(mux.IsInTestMode());
    mux.Unlock();
}

TEST_F(MuxSelect, WhileRecordingEachChannelIsLoggedAndAMeasurementOnTheMuxWaits) {
    TMux& mux = AddMux(L"MuxA");
    TMeasurement& m = Add(L"Instantaneous");
    m.m_MeasName = L"Stage";
    m.m_Interval = L"00:00:10";
    TInput& in = *m.m_Inputs[0];
    in.SetType(CString(L"Voltage"));
    in.m_Mux = L"MuxA";
    in.m_MuxChannel = 3;
    static_cast<i2csim::AnalogModule*>(i2csim::FindModule(L"Analog", 1))->SetChannel(1, 1.5);
    MeasureForReal(eInstantaneous);
    StartRecording();
    Sample();

    Open();
    ChooseChannel(2);
    panel().Press(SET);
    ASSERT_TRUE(RunUntilShown(L"MuxA:2 selected"));
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Manual mux selection: MuxA:2"));

    // The measurement comes due and waits for the mux.
    in.m_bMeasured = false;
    panel().Advance(25000);
    Sample();
    EXPECT_FALSE(in.m_bMeasured);
    EXPECT_GE(mux.GetPendingRequestCount(), 1);
    EXPECT_EQ(2, mux.GetCurrentChannel());
    EXPECT_TRUE(Digital()->Level(kEnable));

    Walk(panel(), {{{CANCEL}, L"You should reconnect", nullptr}});
    EXPECT_TRUE(lines.Has(REPORT_STATUS, L"Manual mux selection ending: MuxA:2"));
    EXPECT_FALSE(in.m_bMeasured);

    // The dialogue ends: the measurement takes the mux as it stands (on, channel 2), clocks it
    // to its channel, reads and switches it off.
    ASSERT_TRUE(Digital()->Level(kEnable));
    const size_t before = levels.size();
    panel().Press(SET);
    EXPECT_EQ(0u, panel().Finish(0));
    for (int ms = 0; ms < 30000 && Digital()->Level(kEnable); ++ms) {
        panel().Advance(1);
        Sample();
    }
    EXPECT_FALSE(Digital()->Level(kEnable));
    EXPECT_EQ(0, Rises(kEnable, before));
    EXPECT_EQ(1, Rises(kClock, before));
    testsupport::RunUntil([&in] { return in.m_bMeasured.load(); });
    EXPECT_TRUE(in.m_bMeasured);
    EXPECT_FALSE(mux.IsInTestMode());
}

}  // namespace
