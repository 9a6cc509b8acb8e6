/*
 * Table-driven CRC-16 over the polynomial 0x1021, kept in a caller-held register so that a block
 * can be checked in pieces or, as a string, from zero.
 */
#include "base/values/crc16.h"

#include <array>

namespace {

// Entry i is the remainder of i * 2^16 divided by x^16 + x^12 + x^5 + 1.
constexpr std::array<unsigned short, 256> MakeTable() {
    std::array<unsigned short, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i << 8;
        // Shifts left, feeding back 0x1021 whenever the top bit leaves the register.
        for (int b = 0; b < 8; ++b) r = (r & 0x8000) ? ((r << 1) ^ 0x1021) : (r << 1);
        t[i] = static_cast<unsigned short>(r & 0xFFFF);
    }
    return t;
}

constexpr std::array<unsigned short, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x1021 && kTable[2] == 0x2042 && kTable[3] == 0x3063);

}  // namespace

void ByteCRC16(unsigned short& crc, unsigned char byte) {
    crc = static_cast<unsigned short>(kTable[crc >> 8] ^ (crc << 8) ^ byte);
}

void BlockCRC16(const unsigned char* data, int length, unsigned short& crc) {
    // A null pointer leaves crc unchanged.
    if (!data) return;
    for (int i = 0; i < length; ++i) ByteCRC16(crc, data[i]);
}

unsigned short BlockCRC16(const CString& text) {
    unsigned short crc = 0;
    const int n = text.GetLength();
    // Only the low byte of each character counts, so two characters that differ only above bit 7
    // give the same CRC.
    for (int i = 0; i < n; ++i) ByteCRC16(crc, static_cast<unsigned char>(text.GetAt(i) & 0xFF));
    return crc;
}
