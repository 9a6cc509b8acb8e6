// The fixture of the transmitter tags' menu tests: one measurement with one output, a transmitter
// on COM2 that gives the output its tag, the tag's menu run on the scripted-key harness.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "frontpanel/tests/frontpanel_harness.h"
#include "satellite/corvane.h"
#include "satellite/corvanetag.h"
#include "setupmenus/tests/menuwalk.h"

namespace tagmenu {

template <class Tag, class Menu, Tag& (TCorvaneTag::*Get)()>
class TagMenuFixture : public ::testing::Test {
protected:
    void SetUp() override {
        measurement = std::make_unique<TMeasurement>();
        for (TOutput* o : measurement->m_Outputs) delete o;
        measurement->m_Outputs.clear();
        measurement->m_nIndex = 0;
        measurement->m_Interval = L"00:05:00";
        Measurements.push_back(measurement.get());
        measurement->AddOutput(new TOutput(*measurement, L"Stage"));
        corvane = std::make_unique<TCorvane>(2);
        for (TOutputTag* t : measurement->m_Outputs[0]->m_OutputTags)
            if (auto* c = dynamic_cast<TCorvaneTag*>(t)) tag = &(c->*Get)();
        ASSERT_TRUE(tag);
        menu = std::make_unique<Menu>(*tag);
    }
    void TearDown() override {
        if (!panel.Done()) {
            panel.Press(CANCEL);
            panel.Press(CANCEL);
            panel.Finish();
        }
        menu.reset();
        corvane.reset();
        Measurements.clear();
        measurement.reset();
    }
    std::vector<std::wstring> Open() {
        panel.Start([&] { return menu->Run(); });
        return menuwalk::Entries(panel);
    }
    static std::vector<menuwalk::Key> Pick(const TSelectionInfo& list, const wchar_t* value) {
        return menuwalk::Pick(list, value);
    }
    void Close() {
        panel.Press(CANCEL);
        EXPECT_EQ(0u, panel.Finish());
    }

    TFrontPanelHarness panel;  // first: it selects the virtual clock
    std::unique_ptr<TMeasurement> measurement;
    std::unique_ptr<TCorvane> corvane;
    Tag* tag = nullptr;
    std::unique_ptr<Menu> menu;
};

}  // namespace tagmenu
