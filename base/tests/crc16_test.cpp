/*
 * Checks the CRC-16 routines against fixed check values and against a plain bitwise CRC-16/XMODEM.
 * BlockCRC16 computes the augmented form, so a message followed by two zero bytes gives the XMODEM
 * value of the message itself. Other tests cover continuing from the caller's running value,
 * lengths of zero or below, byte-at-a-time updates, and the CString form, which feeds each
 * character's low eight bits into the CRC.
 */
#include "base/values/crc16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// BlockCRC16 updates crc in place, so the result is whatever the call leaves in the local,
// starting from start.
unsigned short Crc(const std::vector<unsigned char>& bytes, unsigned short start = 0) {
    unsigned short crc = start;
    BlockCRC16(bytes.data(), static_cast<int>(bytes.size()), crc);
    return crc;
}

std::vector<unsigned char> Bytes(const char* s) { return std::vector<unsigned char>(s, s + std::strlen(s)); }

// The plain bit-by-bit CRC-16/XMODEM, to check the table-driven augmented form against.
unsigned short XmodemBitwise(const std::vector<unsigned char>& bytes) {
    unsigned crc = 0;
    for (unsigned char b : bytes) {
        crc ^= static_cast<unsigned>(b) << 8;
        // One left shift per input bit, folding in the polynomial 0x1021 whenever the top bit
        // falls out; the mask after the loop drops anything above bit 15.
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        crc &= 0xFFFF;
    }
    return static_cast<unsigned short>(crc);
}

TEST(Crc16, CheckValues) {
    struct Case {
        std::vector<unsigned char> bytes;
        unsigned short crc;
    } cases[] = {
        {Bytes("123456789"), 0xBEEF},
        {[] { auto b = Bytes("123456789"); b.push_back(0); b.push_back(0); return b; }(), 0x31C3},
        {{0x41}, 0x0041},
        {{}, 0x0000},
        {{0x01, 0x00, 0x00}, 0x1021},  // table entry 1 reached by shifting
    };
    for (const auto& c : cases) EXPECT_EQ(Crc(c.bytes), c.crc) << c.bytes.size() << " bytes";
}

TEST(Crc16, AugmentedFormEqualsXmodem) {
    std::vector<unsigned char> msg;
    unsigned seed = 12345;
    // Lengths 0, 7, 14 up to 294, filled from a fixed linear congruential sequence so every run
    // checks the same messages.
    for (int len = 0; len < 300; len += 7) {
        msg.clear();
        for (int i = 0; i < len; ++i) {
            seed = seed * 1103515245u + 12345u;
            msg.push_back(static_cast<unsigned char>(seed >> 16));
        }
        std::vector<unsigned char> aug = msg;
        aug.push_back(0);
        aug.push_back(0);
        EXPECT_EQ(Crc(aug), XmodemBitwise(msg)) << "length " << len;
    }
}

TEST(Crc16, BlockContinuesFromCallersValueAndIgnoresNonPositiveLength) {
    const auto all = Bytes("123456789");
    unsigned short crc = 0;
    // Four bytes and then five continue one running value and end on the nine-byte check value,
    // because crc carries the state between calls.
    BlockCRC16(all.data(), 4, crc);
    BlockCRC16(all.data() + 4, 5, crc);
    EXPECT_EQ(crc, 0xBEEF);

    for (int len : {0, -1, -1000}) {
        unsigned short c = 0x1234;
        BlockCRC16(all.data(), len, c);
        EXPECT_EQ(c, 0x1234) << len;
    }

    unsigned short byByte = 0x5555;
    for (unsigned char b : all) ByteCRC16(byByte, b);
    EXPECT_EQ(byByte, Crc(all, 0x5555));
}

TEST(Crc16, TextFormUsesLowEightBitsFromZero) {
    EXPECT_EQ(BlockCRC16(CString()), 0);
    EXPECT_EQ(BlockCRC16(CString(L"123456789")), 0xBEEF);
    EXPECT_EQ(BlockCRC16(CString(L"\x0141")), BlockCRC16(CString(L"A")));
    EXPECT_EQ(BlockCRC16(CString(L"A")), 0x0041);
    // Characters above 0x7F are not converted through the code page: U+00E9 is the byte 0xE9.
    EXPECT_EQ(BlockCRC16(CString(L"\x00E9")), Crc({0xE9}));
    // Only the low byte 0xAC of U+20AC enters the CRC.
    EXPECT_EQ(BlockCRC16(CString(L"\x20AC")), Crc({0xAC}));
}

}  // namespace
