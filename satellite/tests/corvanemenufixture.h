// The station of the transmitter menus' tests: the setup menus' station (the scripted-key harness
// first, recording started and stopped at will) with a transmitter on COM2 whose far end is the
// simulated transmitter.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "frontpanel/displaymenu.h"
#include "platform/sim/corvanetx.h"
#include "satellite/corvane.h"
#include "setupmenus/tests/menustation.h"
#include "setupmenus/tests/menuwalk.h"

namespace corvanemenu {

class CorvaneMenuStation : public menustation::MenuStation {
protected:
    void SetUp() override {
        MenuStation::SetUp();
        Attach(L"COM2:", "sat", tx);
        corvane = std::make_unique<TCorvane>(2);
    }
    void TearDown() override {
        for (int i = 0; i < 6 && !panel().Done(); ++i) panel().Press(CANCEL);
        panel().Finish();
        if (Engine.GetRecState() != CEngine::eStopped) {
            WaitForState(CEngine::eRunning);
            StopRecording();
        }
        DropMenu();
        // Its thread may be inside a wait that only virtual time ends.
        testsupport::OnThread([this] {
            corvane.reset();
            return 0;
        });
        MenuStation::TearDown();
    }

    // The menu under test, run on the harness until it waits for a key.
    template <class Menu>
    Menu& Open() {
        DropMenu();
        auto* m = new Menu(*corvane);
        menu.reset(m);
        panel().Start([m] { return m->Run(); });
        return *m;
    }
    // The menu gone while virtual time runs: the settings menu waits for its model query.
    void DropMenu() {
        testsupport::OnThread([this] {
            menu.reset();
            return 0;
        });
    }
    void Close() {
        panel().Press(CANCEL);
        EXPECT_EQ(0u, panel().Finish());
    }

    // The transmitter's thread follows recording; recording starts and the start sequence ends.
    void RecordAndStart() {
        corvane->SignalStart();
        StartRecording();
        testsupport::RunUntil([&] { return corvane->GetState() == TCorvane::Started; }, 3600000, 50);
    }
    // The model the transmitter reports, queried as the settings menu does.
    void UseModel(int model) {
        tx.SetModel(static_cast<uint8_t>(model));
        testsupport::OnThread([this] { return corvane->QueryModel(); });
    }
    bool Sent(uint16_t opcode) {
        const std::vector<uint16_t> ops = tx.Opcodes();
        return std::find(ops.begin(), ops.end(), opcode) != ops.end();
    }

    sim::CorvaneTransmitter tx;
    std::unique_ptr<TCorvane> corvane;
    std::unique_ptr<TDisplayMenu> menu;
};

}  // namespace corvanemenu
