// The display module driver against the simulated display module: text, cursor, on and off,
// and keys from the keypad into the key queue.
#include <gtest/gtest.h>

#include <memory>

#include "buses/i2c/displayio.h"
#include "i2c_bus_helpers.h"
#include "platform/board/i2c/i2cdisplay.h"

namespace {

constexpr unsigned char kAddr = 4;

class DisplayTest : public BusTest {
protected:
    void Start() {
        ASSERT_TRUE(StartBus(0, 0, 1));
        mod = i2csim::FindDisplay(1);
        ASSERT_NE(nullptr, mod);
        ASSERT_EQ(kAddr, mod->Address());
    }
    // The data of the last string write the module got.
    static std::vector<unsigned char> LastWrite() { return LastDataTo(kAddr, DSP_OP_WRITE); }
    i2csim::DisplayModule* mod = nullptr;
};

TEST_F(DisplayTest, TextOnTheScreen) {
    Start();
    DisplayIO dsp(kAddr, 254);
    ASSERT_EQ(I2C_OK, dsp.DisplayOn());
    EXPECT_TRUE(mod->On());
    // 25 characters go out as 20 and a zero byte.
    ASSERT_EQ(I2C_OK, dsp.Write(L"ABCDEFGHIJKLMNOPQRSTUVWXY", 0, 0, false, true));
    auto w = LastWrite();
    ASSERT_EQ(24u, w.size());
    EXPECT_EQ(1, w[0]);
    EXPECT_EQ(1, w[1]);
    EXPECT_EQ(0, w[2]);
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", std::string(w.begin() + 3, w.begin() + 23));
    EXPECT_EQ(0, w[23]);
    EXPECT_EQ("ABCDEFGHIJKLMNOPQRST", mod->Row(0));
    // Centred, six characters start at column 7 whatever column was given.
    ASSERT_EQ(I2C_OK, dsp.Write(L"Centre", 1, 2, true, false));
    w = LastWrite();
    EXPECT_EQ(2, w[1]);
    EXPECT_EQ(7, w[2]);
    EXPECT_EQ(L"       Centre       ", mod->Text(1));
    // One character; the backslash and the degree sign in the module's own codes.
    ASSERT_EQ(I2C_OK, dsp.Write(L'\\', 1, 0));
    EXPECT_EQ(0xCD, LastWrite()[3]);
    EXPECT_EQ(0, LastWrite()[0]);
    ASSERT_EQ(I2C_OK, dsp.Write(L"20\u00B0C", 1, 15, false, true));
    EXPECT_EQ(std::string("20\xDF" "C"), mod->Row(1).substr(15, 4));
    EXPECT_EQ(L"\\      Centre  20\u00B0C ", mod->Text(1));
    ASSERT_EQ(I2C_OK, dsp.ClearDisplay());
    EXPECT_EQ(std::string(20, ' '), mod->Row(0));
    ASSERT_EQ(I2C_OK, dsp.DisplayOff());
    EXPECT_FALSE(mod->On());
}

TEST_F(DisplayTest, Cursor) {
    Start();
    DisplayIO dsp(kAddr, 254);
    ASSERT_EQ(I2C_OK, dsp.ShowCursor(1, 12));
    EXPECT_TRUE(mod->CursorShown());
    EXPECT_EQ(1, mod->CursorRow());
    EXPECT_EQ(12, mod->CursorColumn());
    ASSERT_EQ(I2C_OK, dsp.StartBlinkingCursor(0, 3));
    EXPECT_TRUE(mod->CursorBlinking());
    EXPECT_EQ(0, mod->CursorRow());
    ASSERT_EQ(I2C_OK, dsp.StopBlinkingCursor());
    ASSERT_EQ(I2C_OK, dsp.HideCursor());
    EXPECT_FALSE(mod->CursorBlinking());
    EXPECT_FALSE(mod->CursorShown());
    const std::pair<int, const wchar_t*> names[] = {
        {45, L"Get key status"}, {53, L"Hide cursor"}, {55 | 0x40, L"Stop blink cursor"}, {58, L"Clear display"}, {5, L"Run"}};
    for (const auto& [op, name] : names) EXPECT_STREQ(name, dsp.GetCmdStr(static_cast<unsigned char>(op))) << op;
}

TEST_F(DisplayTest, DisplayOnAsksKeyStatusOnlyAfterARun) {
    Start();
    DisplayIO dsp(kAddr, 254);
    ASSERT_EQ(I2C_OK, dsp.DisplayOn());
    EXPECT_EQ(1u, mod->KeyStatusRequests());
    i2csim::ClearTransfers();
    i2csim::InjectFault(i2csim::Fault::Nak, 25, kAddr, 5);
    EXPECT_EQ(I2C_NAK, dsp.DisplayOn());
    EXPECT_EQ(1u, FramesTo(kAddr, DSP_OP_CLEAR).size());
    EXPECT_TRUE(FramesTo(kAddr, DSP_OP_KEYSTATUS).empty());
    EXPECT_EQ(1u, mod->KeyStatusRequests());
}

TEST_F(DisplayTest, KeysFromTheKeypadReachTheQueue) {
    Start();
    DisplayIO dsp(kAddr, 254);
    ASSERT_TRUE(mod->PressKey('A'));
    ASSERT_TRUE(mod->PressKey(0x1B));
    // Another opcode from the module is no key.
    ASSERT_TRUE(mod->SendOwn(0x6F, {'X'}));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dsp.m_KeyQueue.hEvent, 10000));
    std::unique_ptr<I2CMSG> first(dsp.m_KeyQueue.Pop());
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(DSP_OP_KEY, first->OpCode);
    ASSERT_EQ(1, first->len);
    EXPECT_EQ('A', first->data[0]);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dsp.m_KeyQueue.hEvent, 10000));
    std::unique_ptr<I2CMSG> second(dsp.m_KeyQueue.Pop());
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(0x1B, second->data[0]);
    // The odd message was heard (the bus counted it) but queued nothing.
    ASSERT_TRUE(mod->PressKey('B'));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dsp.m_KeyQueue.hEvent, 10000));
    std::unique_ptr<I2CMSG> third(dsp.m_KeyQueue.Pop());
    EXPECT_EQ('B', third->data[0]);
    EXPECT_EQ(nullptr, dsp.m_KeyQueue.Pop());
}

}  // namespace
