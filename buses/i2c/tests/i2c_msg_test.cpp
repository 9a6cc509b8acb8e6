// Messages: construction, copies, layout on the wire, reading a receive buffer, trace names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "buses/i2c/i2cmsg.h"

namespace {

TEST(I2CMsg, ConstructionAndCopies) {
    // A default message has 25 retries, no data and a zero tick.
    const I2CMSG empty;
    EXPECT_EQ(25, empty.Retries);
    EXPECT_EQ(nullptr, empty.data);
    EXPECT_EQ(0, empty.len);
    EXPECT_EQ(0u, empty.tick);

    const unsigned char bytes[3] = {1, 2, 3};
    // The constructor copies the bytes into storage of its own, and stamp is the tick divided by
    // 10, cut to 16 bits.
    auto source = std::make_unique<I2CMSG>(4, 2, 10, bytes, 3);
    EXPECT_EQ(25, source->Retries);
    EXPECT_EQ(static_cast<uint16_t>(source->tick / 10), source->stamp);
    ASSERT_EQ(3, source->len);
    EXPECT_NE(bytes, source->data);
    I2CMSG other;
    // Copy construction and assignment both drop link but keep queueRetries, the opcode and a
    // private copy of the data; the source is destroyed before the checks to show this.
    source->link = &other;
    source->queueRetries = 50;
    I2CMSG copy(*source);
    I2CMSG assigned;
    assigned = *source;
    source.reset();
    for (const I2CMSG* m : {&copy, &assigned}) {
        ASSERT_EQ(3, m->len);
        EXPECT_EQ(0, std::memcmp(bytes, m->data, 3));
        EXPECT_EQ(nullptr, m->link);
        EXPECT_EQ(50, m->queueRetries);
        EXPECT_EQ(10, m->OpCode);
    }
    const I2CMSG& same = assigned;
    // Assigning a message to itself must keep its data.
    assigned = same;  // self-assignment keeps the data
    ASSERT_EQ(3, assigned.len);
    EXPECT_EQ(3, assigned.data[2]);
    // Assigning an empty message releases the data.
    assigned = empty;
    EXPECT_EQ(nullptr, assigned.data);
}

TEST(I2CMsg, FrameLayout) {
    I2CMSG msg(8, 2, 3, nullptr, 0);
    msg.stamp = 0x1234;
    unsigned char frame[16] = {};
    // A message without data lays out 10 bytes: six header bytes, a checksum, then the stamp, both
    // least significant first.
    ASSERT_EQ(10u, msg.Layout(frame, sizeof frame));
    const unsigned char header[6] = {8, 25, 0, 0, 3, 2};
    EXPECT_EQ(0, std::memcmp(header, frame, 6));
    const uint16_t sum = 8 + 25 + 3 + 2;
    // The checksum is 0x10000 minus the header sum: 38 gives 0xFFDA, so the bytes and the checksum
    // add to 0 modulo 65536.
    EXPECT_EQ(uint16_t(0x10000 - sum), frame[6] | (frame[7] << 8));
    EXPECT_EQ(0x34, frame[8]);
    EXPECT_EQ(0x12, frame[9]);
    // A buffer one byte short is left untouched and 0 is returned.
    EXPECT_EQ(0u, msg.Layout(frame, 9));  // too small: nothing written

    const unsigned char data[2] = {0xFF, 0xFF};
    // Two 0xFF data bytes make the 16-bit sum carry, and the checksum then sits at bytes 8 and 9.
    I2CMSG big(4, 2, 10, data, 2);
    ASSERT_EQ(12u, big.Layout(frame, sizeof frame));
    uint16_t total = 0;
    for (int i = 0; i < 8; ++i) total = uint16_t(total + frame[i]);
    EXPECT_EQ(0, uint16_t(total + (frame[8] | (frame[9] << 8))));
}

TEST(I2CMsg, ReceiveBuffers) {
    // Byte 0 is To, byte 2 the length, byte 4 the opcode, byte 5 From, then the data.
    unsigned char buf[256] = {2, 0, 3, 0, 0x4A, 4, 9, 8, 7};
    I2CMSG m;
    m.result = I2C_NAK;
    // A valid buffer also resets result to OK.
    ASSERT_TRUE(m.FromReceived(buf, sizeof buf));
    EXPECT_EQ(2, m.To);
    EXPECT_EQ(4, m.From);
    EXPECT_EQ(0x4A, m.OpCode);
    EXPECT_EQ(I2C_OK, m.result);
    ASSERT_EQ(3, m.len);
    EXPECT_EQ(7, m.data[2]);
    // A length beyond 250, or beyond the buffer, is malformed and copies nothing.
    buf[2] = 251;
    EXPECT_FALSE(m.FromReceived(buf, sizeof buf));
    buf[2] = 250;
    EXPECT_TRUE(m.FromReceived(buf, sizeof buf));
    // Length 250 fits 256 bytes (6 + 250) but not 255; 5 bytes do not even hold the header.
    EXPECT_FALSE(m.FromReceived(buf, 255));
    EXPECT_FALSE(m.FromReceived(buf, 5));
}

TEST(I2CMsg, TraceNamesAndResultTexts) {
    const std::pair<int, const wchar_t*> cases[] = {
        {5, L"RUN"},       {69, L"REPLY-RUN"},   {59, L"NA"},   {123, L"NA"}, {145, L"ANNOUNCE"},
        {144, L"NA"},      {0, L"TEST"},         {58, L"CLEARDISPLAY"},       {122, L"REPLY-CLEARDISPLAY"},
        {64, L"REPLY-TEST"}, {44, L"GETKEYSTATUS"}, {255, L"NA"},
    };
    // Replies are named REPLY- plus the name of the opcode 64 lower; unassigned codes give NA.
    for (const auto& [op, name] : cases) EXPECT_STREQ(name, I2COpcodeName(static_cast<unsigned char>(op))) << op;
    EXPECT_STREQ(L"OK", I2CErrorStrings[0]);
    EXPECT_STREQ(L"COLLISN", I2CErrorStrings[3]);
    EXPECT_STREQ(L"BUSBUSY", I2CErrorStrings[10]);
    EXPECT_STREQ(L"BADCHAN", I2CErrorStrings[12]);
}

}  // namespace
