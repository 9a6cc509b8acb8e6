// The simulated display module: the screen as written, malformed writes, key messages and the
// key status.
#include <gtest/gtest.h>

#include "i2c_helpers.h"
#include "platform/board/i2c/displayserver.h"
#include "platform/board/i2c/i2cdisplay.h"

using i2csim::Message;

namespace {

TEST(I2CDisplaySim, ScreenKeysAndKeyStatus) {
    LoggerSide bus(0);
    BoardConfig::SetInt(L"Modules", L"Display", 1);
    bus.Power(true);
    i2csim::DisplayModule* mod = i2csim::FindDisplay(1);
    ASSERT_NE(nullptr, mod);
    EXPECT_FALSE(mod->PressKey('1'));  // no address yet
    bus.ReadAll();
    bus.Power(false);
    const auto given = bus.PowerAndAddress();
    ASSERT_EQ(1u, given.size());
    EXPECT_EQ(0u, mod->TypeText().find("LDSPLAY"));
    // Characters are cut at the end of the line; rows other than 1 and 2 change nothing.
    ASSERT_EQ(0u, bus.Send(4, 56, {0, 2, 17, 'a', 'b', 'c', 'd', 'e'}));
    ASSERT_EQ(0u, bus.Send(4, 56, {0, 3, 0, 'x'}));
    ASSERT_EQ(0u, bus.Send(4, 56, {0, 1, 25, 'x'}));
    ASSERT_EQ(0u, bus.Send(4, 56, {0, 1}));
    EXPECT_EQ(std::string(17, ' ') + "abc", mod->Row(1));
    EXPECT_EQ(std::string(20, ' '), mod->Row(0));
    // A line (flag 1) leaves nothing of a longer text before it after its own; a character
    // (flag 0) changes its cell alone.
    ASSERT_EQ(0u, bus.Send(4, 56, {1, 1, 0, '1', '2', '/', '1', '6', '/', '2', '0', '2', '6', ' ', '1', '4'}));
    ASSERT_EQ(0u, bus.Send(4, 56, {1, 1, 0, '5', ' ', 'M', 'e', 'a', 's'}));
    EXPECT_EQ("5 Meas" + std::string(14, ' '), mod->Row(0));
    ASSERT_EQ(0u, bus.Send(4, 56, {0, 1, 2, 'X'}));
    EXPECT_EQ("5 Xeas" + std::string(14, ' '), mod->Row(0));
    ASSERT_EQ(0u, bus.Send(4, 56, {1, 1, 3, 'c'}));
    EXPECT_EQ("5 Xc" + std::string(16, ' '), mod->Row(0));
    ASSERT_EQ(0u, bus.Send(4, 58));
    // Keys go out whether the display is on or off; the status tells how many came.
    EXPECT_FALSE(mod->On());
    ASSERT_TRUE(mod->PressKey('7'));
    ASSERT_TRUE(mod->SendKeyMessage({'8', 1}));
    ASSERT_EQ(0u, bus.Send(4, 45));
    const auto heard = bus.ReadAll();
    ASSERT_EQ(3u, heard.size());
    EXPECT_EQ(110, heard[0].opcode);
    EXPECT_EQ(4, heard[0].from);
    EXPECT_EQ(std::vector<BYTE>{'7'}, heard[0].data);
    EXPECT_EQ((std::vector<BYTE>{'8', 1}), heard[1].data);
    EXPECT_EQ(45 | 0x40, heard[2].opcode);
    EXPECT_EQ(std::vector<BYTE>{2}, heard[2].data);
    // A reset blanks the screen.
    ASSERT_EQ(0u, bus.Send(4, 1));
    EXPECT_EQ(std::string(20, ' '), mod->Row(1));
}

// The keypad and the screen from outside the process: the socket in the root's state folder,
// served since the port opened.
TEST(I2CDisplaySim, KeysAndScreenThroughTheStationsDisplaySocket) {
    LoggerSide bus(0);
    BoardConfig::SetInt(L"Modules", L"Display", 1);
    bus.Power(false);
    ASSERT_EQ(1u, bus.PowerAndAddress().size());
    i2csim::DisplayModule* mod = i2csim::FindDisplay(1);
    ASSERT_NE(nullptr, mod);
    ASSERT_EQ(0u, bus.Send(4, 5));
    ASSERT_EQ(0u, bus.Send(4, 56, {0, 1, 0, 'S', 't', 'a', 't', 'i', 'o', 'n', 0xDF}));
    bus.ReadAll();

    std::string answer;
    ASSERT_TRUE(i2csim::DisplayRequest("screen", answer)) << answer;
    EXPECT_EQ("ON\nStation\u00B0" + std::string(12, ' ') + "\n" + std::string(20, ' ') + "\n", answer);

    ASSERT_TRUE(i2csim::DisplayRequest("keys SET down Left RIGHT UP CANCEL 7", answer));
    EXPECT_EQ("OK\n", answer);
    std::vector<BYTE> keys;
    for (const auto& m : bus.ReadAll())
        if (m.opcode == 110 && m.data.size() == 1) keys.push_back(m.data[0]);
    EXPECT_EQ((std::vector<BYTE>{'*', 'D', '<', '>', 'U', 27, '7'}), keys);

    // Refused requests press nothing.
    const char* refused[] = {"keys SET ENTER", "keys", "keys ab", "press SET", ""};
    for (const char* request : refused) {
        ASSERT_TRUE(i2csim::DisplayRequest(request, answer)) << request;
        EXPECT_EQ(0u, answer.rfind("ERROR ", 0)) << request << ": " << answer;
    }
    EXPECT_TRUE(bus.ReadAll().empty());
}

}  // namespace
