/*
 * Builds and parses Modbus messages as bytes. TMBData keeps them in a TData and reads and writes
 * big-endian words with bounds checks. TMBSerialADU adds the RTU CRC or the ASCII framing with its
 * LRC, checks them and converts a frame between the two forms. Free functions convert hex
 * characters and compute the LRC and the table-driven CRC. ConvertToASCII expects an RTU frame
 * that already ends in its CRC, because it drops the last two bytes, while ConvertToRTU computes a
 * new CRC.
 */
#include "modbus/mbdata.h"

#include <array>
#include <cstring>

#include "base/services/module.h"
#include "platform/files/module.h"

namespace {

// The CRC of one byte entering a zero register, reflected 0xA001: the two tables of the serial
// line standard (high-order and low-order byte) are its two halves.
constexpr std::array<unsigned short, 256> MakeCrcTable() {
    std::array<unsigned short, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned short c = static_cast<unsigned short>(i);
        // Eight shift steps per byte value; building the table at compile time lets CRC16 do one
        // lookup per byte instead.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<unsigned short>((c >> 1) ^ 0xA001) : (c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr std::array<unsigned short, 256> kCrcTable = MakeCrcTable();

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Any other character decodes as 0, so "G1" gives 0x01 and not an error.
    return 0;
}

}  // namespace

// ---- TMBData ----

TMBData::~TMBData() = default;

unsigned char TMBData::GetUINT8(int position) const {
    if (position < 0 || position >= m_data.GetLength()) return 0;
    return static_cast<unsigned char>(m_data[position]);
}

void TMBData::SetUINT8(int position, unsigned char value) {
    if (position < 0) return;
    // Growing fills the gap with zeros: at length 2, SetUINT8(5, x) makes bytes 2 to 4 zero and
    // byte 5 x.
    if (m_data.GetLength() < position + 1) {
        const int old = m_data.GetLength();
        m_data.SetLength(position + 1);
        for (int i = old; i < position; ++i) m_data[i] = 0;
    }
    m_data[position] = static_cast<char>(value);
}

void TMBData::AddUINT8(unsigned char value) { m_data += static_cast<char>(value); }

unsigned short TMBData::GetUINT16(int position) const {
    // Both bytes must be inside the buffer: at length 4, position 3 returns 0 because byte 4 is
    // missing.
    if (position < 0 || position >= m_data.GetLength() - 1) return 0;
    return static_cast<unsigned short>((GetUINT8(position) << 8) | GetUINT8(position + 1));
}

void TMBData::SetUINT16(int position, unsigned short value) {
    if (position < 0) return;
    // Writing the low byte first grows the buffer to position + 2 in one step, so the high byte's
    // slot already exists.
    SetUINT8(position + 1, static_cast<unsigned char>(value & 0xFF));
    SetUINT8(position, static_cast<unsigned char>(value >> 8));
}

void TMBData::AddUINT16(unsigned short value) {
    AddUINT8(static_cast<unsigned char>(value >> 8));
    AddUINT8(static_cast<unsigned char>(value & 0xFF));
}

void TMBData::AddSingle(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    AddUINT16(static_cast<unsigned short>(bits >> 16));
    AddUINT16(static_cast<unsigned short>(bits & 0xFFFF));
}

// Byte 0 (the function code of a PDU) is not counted, so a one-byte buffer reports no data.
int TMBData::GetDataBufferLen() const { return m_data.GetLength() < 2 ? 0 : m_data.GetLength() - 1; }

bool TMBData::GetDataBuffer(char*& data, int& length) {
    if (m_data.GetLength() < 2) {
        data = nullptr;
        length = 0;
        return false;
    }
    length = GetDataBufferLen();
    data = &m_data[1];
    return true;
}

int TMBData::CopyDataBuffer(char* destination, int most) const {
    if (m_data.GetLength() < 2 || !destination || most <= 0) return 0;
    // The copy is clipped to the bytes present: 5 bytes and most 10 copy 4.
    const int n = std::min(most, m_data.GetLength() - 1);
    std::memcpy(destination, m_data(1), static_cast<size_t>(n));
    return n;
}

CString TMBData::DebugDump() {
    CString out;
    for (int i = 0; i < m_data.GetLength(); ++i) out.AppendFormat(L"0x%02X ", GetUINT8(i));
    return out;
}

// ---- TMBPDU ----

TMBPDU::~TMBPDU() = default;

// ---- TMBSerialADU ----

TMBSerialADU::TMBSerialADU(unsigned char address) { AddUINT8(address); }
TMBSerialADU::TMBSerialADU(const TMBData& data) : TMBData(data) {}
TMBSerialADU::TMBSerialADU(const TData& data) { m_data = data; }
TMBSerialADU::~TMBSerialADU() = default;

unsigned char TMBSerialADU::GetAddress() const { return m_data.GetLength() < 1 ? 255 : GetUINT8(0); }

unsigned char TMBSerialADU::GetFunction() const { return m_data.GetLength() < 2 ? 0 : GetUINT8(1); }

void TMBSerialADU::AddCRC() {
    // Covers every byte so far and stores the low byte first: a CRC of 0x1234 appends 0x34, then
    // 0x12.
    const unsigned short crc = CRC16(Bytes(), static_cast<unsigned short>(GetLength()));
    AddUINT8(static_cast<unsigned char>(crc & 0xFF));
    AddUINT8(static_cast<unsigned char>(crc >> 8));
}

void TMBSerialADU::AddLRC() {
    // Byte 0 is the ':' and is skipped, so the LRC covers only the hex pairs appended after it.
    const int n = GetLength() - 1;
    char pair[2];
    ByteToAscii(CalculateLRC(n > 0 ? m_data(1) : "", n > 0 ? n : 0), pair);
    AddData(pair, 2);
}

bool TMBSerialADU::IsValidRC(int protocol) const {
    const int len = GetLength();
    if (protocol == mbRTU) {
        if (len < 4) return false;
        const unsigned short crc = CRC16(Bytes(), static_cast<unsigned short>(len - 2));
        // The stored CRC is rebuilt from the low and high bytes in the last two positions before
        // comparing.
        return crc == static_cast<unsigned short>(GetUINT8(len - 2) | (GetUINT8(len - 1) << 8));
    }
    if (protocol == mbASCII) {
        // The LRC covers len - 5 characters, leaving out the ':', the LRC pair and CR LF; a
        // 9-character frame holds two pairs, the address and the function.
        if (len < 9) return false;
        char pair[2];
        ByteToAscii(CalculateLRC(m_data(1), len - 5), pair);
        return m_data[len - 4] == pair[0] && m_data[len - 3] == pair[1];
    }
    return false;
}

void TMBSerialADU::ConvertToASCII() {
    const TData rtu = m_data;
    // An 8-byte RTU frame gives n = 6, and the output is ':' plus 12 characters, the LRC pair and
    // CR LF, 17 bytes.
    const int n = rtu.GetLength() - 2;  // without the CRC
    m_data.Empty();
    AddUINT8(':');
    char pair[2];
    for (int i = 0; i < n; ++i) {
        ByteToAscii(static_cast<unsigned char>(rtu[i]), pair);
        AddData(pair, 2);
    }
    AddLRC();
    AddUINT8('\r');
    AddUINT8('\n');
}

void TMBSerialADU::ConvertToRTU() {
    const TData ascii = m_data;
    // The LRC is not checked here; 17 characters give (17 - 5) / 2 = 6 bytes, read from character
    // 1 on, and then a new CRC.
    const int n = (ascii.GetLength() - 5) / 2;
    m_data.Empty();
    for (int i = 0; i < n; ++i) AddUINT8(AsciiToByte(ascii(1 + 2 * i)));
    AddCRC();
}

CString TMBSerialADU::DebugDump() {
    if (GetLength() < 1 || GetUINT8(0) != ':') return TMBData::DebugDump();
    CString out;
    for (int i = 0; i < GetLength(); ++i) {
        const unsigned char c = GetUINT8(i);
        if (c >= 0x20 && c < 0x7F)
            out.AppendFormat(L"%c(0x%02X) ", static_cast<wchar_t>(c), c);
        else
            out.AppendFormat(L"(0x%02X) ", c);
    }
    return out;
}

// ---- TMBTcpADU ----

TMBTcpADU::TMBTcpADU(const TMBData& data) : TMBData(data) {}
TMBTcpADU::TMBTcpADU(const TData& data) { m_data = data; }
TMBTcpADU::~TMBTcpADU() = default;

// ---- free functions ----

char HEXChar(unsigned char n) { return static_cast<char>(n < 10 ? n + 48 : n + 55); }

int ByteToAscii(unsigned char value, char* out) {
    // The high nibble goes first: 0x3A becomes "3A".
    out[0] = HEXChar(value >> 4);
    out[1] = HEXChar(value & 0x0F);
    return 2;
}

int WordToAscii(unsigned short value, char* out) {
    ByteToAscii(static_cast<unsigned char>(value >> 8), out);
    ByteToAscii(static_cast<unsigned char>(value & 0xFF), out + 2);
    return 4;
}

unsigned char AsciiToByte(const char* text) {
    return static_cast<unsigned char>((Nibble(text[0]) << 4) | Nibble(text[1]));
}

unsigned short AsciiToWord(const char* text) {
    // The first two characters make the high byte: "01FF" gives 0x01FF.
    return static_cast<unsigned short>(AsciiToByte(text) * 256 + AsciiToByte(text + 2));
}

unsigned char CalculateLRC(const char* text, int count) {
    unsigned char sum = 0;
    // The count is in characters and each step decodes one pair: "0103" sums 0x01 + 0x03 = 0x04,
    // and negating gives an LRC of 0xFC.
    for (int i = 0; i < count; i += 2) sum = static_cast<unsigned char>(sum + AsciiToByte(text + i));
    return static_cast<unsigned char>(-sum);
}

unsigned short CRC16(const unsigned char* data, unsigned short length) {
    unsigned short crc = 0xFFFF;
    // Each byte is folded into the low byte of the register and replaced with one table entry.
    for (unsigned i = 0; i < length; ++i) crc = static_cast<unsigned short>((crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xFF]);
    return crc;
}

// Value types 2, 3 and 4 take two 16-bit registers, every other type one.
int NumRegistersUsed(unsigned valueType) { return valueType >= 2 && valueType <= 4 ? 2 : 1; }

LPCTSTR GetModbusPath() { return GetModulePath(GetModuleHandle(L"Modbus")); }
LPCTSTR GetModbusVersion() { return GetModuleVersion(GetModuleHandle(L"Modbus")); }
