// Shared by the satellite library's tests: the simulated transmitter on COM2: (a simulated
// line), the virtual clock, and small helpers for bytes and report lines.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"
#include "platform/serial/serial.h"
#include "platform/sim/corvanetx.h"
#include "testsupport/reportlines.h"
#include "testsupport/vclockrun.h"

namespace corvanetest {

inline std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}

// Virtual time since the fixture began, in ms.
class TransmitterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualClock::Select());
        ASSERT_TRUE(SetCommPortMapping(L"COM2:", "sim:sat"));
        ASSERT_TRUE(sim::AttachToPort(L"COM2:", &tx));
    }
    void TearDown() override { sim::Detach(&tx); }

    sim::CorvaneTransmitter tx;
};

}  // namespace corvanetest
