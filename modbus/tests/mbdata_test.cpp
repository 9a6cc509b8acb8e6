// Data units, checksums and hex helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/mbdata.h"

namespace {

// Copies the unit's bytes, from Bytes() for GetLength() bytes, into a vector so whole frames can
// be compared at once.
std::vector<unsigned char> BytesOf(const TMBData& d) { return {d.Bytes(), d.Bytes() + d.GetLength()}; }

// Builds a serial ADU from raw bytes as an RTU frame holds them; no checksum is added here.
TMBSerialADU Rtu(std::vector<unsigned char> bytes) {
    TMBSerialADU adu;
    adu.AddData(bytes.data(), static_cast<int>(bytes.size()));
    return adu;
}

// Builds a serial ADU from the characters of an ASCII frame, without the string's terminating
// null.
TMBSerialADU Text(const std::string& text) {
    TMBSerialADU adu;
    adu.AddData(text.data(), static_cast<int>(text.size()));
    return adu;
}

// Reads the unit back as text, taking its length from GetLength so bytes such as CR and LF are
// kept.
std::string TextOf(const TMBData& d) { return std::string(reinterpret_cast<const char*>(d.Bytes()), d.GetLength()); }

TEST(MBData, WordsAndBytesStayInsideTheBuffer) {
    TMBData d;
    d.AddUINT8(0x12);
    d.AddUINT8(0x34);
    d.AddUINT8(0x56);
    // Words are read high byte first: bytes 0x12 and 0x34 at index 0 give 0x1234, and index 1
    // overlaps to give 0x3456.
    EXPECT_EQ(d.GetUINT16(0), 0x1234);
    EXPECT_EQ(d.GetUINT16(1), 0x3456);
    EXPECT_EQ(d.GetUINT16(2), 0);  // the last byte is no word
    // Reads past the end or at a negative index return 0 rather than failing.
    EXPECT_EQ(d.GetUINT8(3), 0);
    EXPECT_EQ(d.GetUINT8(-1), 0);

    TMBData e;
    // Setting a word at index 10 of an empty unit grows it to 12 bytes and zero-fills the bytes
    // before it, as the read at index 5 shows.
    e.SetUINT16(10, 0xABCD);
    EXPECT_EQ(e.GetLength(), 12);
    EXPECT_EQ(e.GetUINT8(10), 0xAB);
    EXPECT_EQ(e.GetUINT8(11), 0xCD);
    EXPECT_EQ(e.GetUINT8(5), 0);

    TMBData f;
    // A float is appended as its four IEEE bytes, most significant first, so 1.0f becomes 3F 80 00
    // 00.
    f.AddSingle(1.0f);
    EXPECT_EQ(BytesOf(f), (std::vector<unsigned char>{0x3F, 0x80, 0x00, 0x00}));

    // The data after byte 0.
    char* p = nullptr;
    int n = -1;
    TMBData one;
    one.AddUINT8(7);
    // With only byte 0 present there is no data after it, so the call returns false, clears the
    // pointer and sets the count to 0.
    EXPECT_FALSE(one.GetDataBuffer(p, n));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0);
    // For the bytes 12 34 56 the data are the two bytes after byte 0, starting at 0x34.
    EXPECT_TRUE(d.GetDataBuffer(p, n));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(static_cast<unsigned char>(p[0]), 0x34);
    char out[8] = {};
    // The copy is bounded by the size passed, so only 1 of the 2 data bytes is copied; a unit with
    // no data copies 0.
    EXPECT_EQ(d.CopyDataBuffer(out, 1), 1);
    EXPECT_EQ(one.CopyDataBuffer(out, 8), 0);
}

TEST(MBData, CopiesShareUntilChanged) {
    // Once the copy is changed it keeps its own bytes, so adding to b leaves a at one byte.
    TMBPDU a;
    a.AddUINT8(3);
    TMBPDU b(a);
    b.AddUINT8(4);
    EXPECT_EQ(a.GetLength(), 1);
    EXPECT_EQ(b.GetLength(), 2);
    // The function code is byte 0; an empty PDU reports 0.
    EXPECT_EQ(a.GetFunction(), 3);
    EXPECT_EQ(TMBPDU().GetFunction(), 0);
}

TEST(MBChecksums, CrcAndLrcOfTheStandardsRequest) {
    const unsigned char req[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
    // With no bytes the CRC register keeps its start value, 0xFFFF.
    EXPECT_EQ(CRC16(req, 6), 0x0A84);
    EXPECT_EQ(CRC16(req, 0), 0xFFFF);
    EXPECT_EQ(CRC16(reinterpret_cast<const unsigned char*>("123456789"), 9), 0x4B37);

    TMBSerialADU adu = Rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01});
    // AddCRC appends the CRC low byte first, so 0x0A84 goes on as 0x84 and then 0x0A.
    adu.AddCRC();
    EXPECT_EQ(adu.GetUINT8(6), 0x84);
    EXPECT_EQ(adu.GetUINT8(7), 0x0A);
    // Protocol 0 checks the trailing CRC of an RTU frame.
    EXPECT_TRUE(adu.IsValidRC(0));

    // The LRC is taken over the byte values of the hex pairs: 01+03+00+00+00+01 = 5, and 0x100 − 5
    // = 0xFB.
    EXPECT_EQ(CalculateLRC("010300000001", 12), 0xFB);
    TMBSerialADU ascii = Text(":010300000001");
    ascii.AddLRC();
    // The leading colon does not enter the sum, because the result matches the colon-free text
    // above; the LRC is appended as two upper-case hex digits.
    EXPECT_EQ(TextOf(ascii), ":010300000001FB");
}

TEST(MBChecksums, FrameChecks) {
    struct Row {
        const char* text;
        int protocol;
        bool valid;
    } rows[] = {
        {":010300000001FB\r\n", 1, true},
        {":010300000001fb\r\n", 1, false},  // the LRC is compared exactly
        {":01030a0b0c0dCE\r\n", 1, true},   // lower-case data converts
        {":010300000001FA\r\n", 1, false},
        {":01FF\r\n", 1, false},            // too short
        {":010300000001FB\r\n", 2, false},  // no such protocol
        {":010300000001FB\r\n", -1, false},
    };
    // Protocol 1 checks an ASCII frame; in the rows, data digits may be either case but the LRC
    // digits must match exactly, and 2 and -1 name no protocol.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(Text(r.text).IsValidRC(r.protocol), r.valid);
    }
    // Three bytes are too few for an RTU frame with its two CRC bytes.
    EXPECT_FALSE(Rtu({0x01, 0x03, 0x84}).IsValidRC(0));
    EXPECT_FALSE(Rtu({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x84}).IsValidRC(0));  // CRC bytes swapped
    // An empty ADU also fails under an unknown protocol.
    EXPECT_FALSE(TMBSerialADU().IsValidRC(2));
}

TEST(MBChecksums, HexHelpers) {
    // A character that is not a hex digit counts as 0, so "G1" reads 0x01 and "1G" reads 0x10;
    // letters of either case are accepted.
    EXPECT_EQ(AsciiToByte("G1"), 0x01);
    EXPECT_EQ(AsciiToByte("1G"), 0x10);
    EXPECT_EQ(AsciiToByte("aF"), 0xAF);
    EXPECT_EQ(AsciiToWord("12aB"), 0x12AB);
    char out[5] = {};
    // The converters return the number of characters written and write upper-case digits.
    EXPECT_EQ(ByteToAscii(0x3C, out), 2);
    EXPECT_EQ(std::string(out, 2), "3C");
    EXPECT_EQ(WordToAscii(0xBEEF, out), 4);
    EXPECT_EQ(std::string(out, 4), "BEEF");
    EXPECT_EQ(HEXChar(9), '9');
    EXPECT_EQ(HEXChar(15), 'F');
    // Types 2 to 4 take two registers; every other type up to 6 takes one.
    for (unsigned t = 0; t < 7; ++t) EXPECT_EQ(NumRegistersUsed(t), t >= 2 && t <= 4 ? 2 : 1) << t;
}

TEST(MBSerialADU, AsciiAndBackGivesTheSameRtu) {
    // After AddCRC this RTU request is converted to ASCII and back, and it must then equal the
    // bytes saved here.
    TMBSerialADU rtu = Rtu({0x11, 0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02});
    rtu.AddCRC();
    const std::vector<unsigned char> before = BytesOf(rtu);
    TMBSerialADU adu = rtu;
    adu.ConvertToASCII();
    // The eleven bytes sum to 0x35, so the LRC is 0x100 − 0x35 = 0xCB; the RTU CRC bytes are not
    // carried into the text.
    EXPECT_EQ(TextOf(adu), ":1110000100020400" "0A0102" "CB\r\n");
    EXPECT_TRUE(adu.IsValidRC(1));
    adu.ConvertToRTU();
    EXPECT_EQ(BytesOf(adu), before);
    // The address is byte 0 and the function is byte 1; an empty ADU reports address 255.
    EXPECT_EQ(adu.GetAddress(), 0x11);
    EXPECT_EQ(adu.GetFunction(), 0x10);
    EXPECT_EQ(TMBSerialADU().GetAddress(), 255);
    EXPECT_EQ(TMBSerialADU(static_cast<unsigned char>(9)).GetFunction(), 0);
}

TEST(MBSerialADU, Dumps) {
    // A frame starting with a colon is dumped character by character with each code in brackets,
    // while the RTU bytes are dumped as hex only; every entry ends in a space.
    EXPECT_EQ(std::wstring(Text(":01\x07").DebugDump().c_str()), L":(0x3A) 0(0x30) 1(0x31) (0x07) ");
    EXPECT_EQ(std::wstring(Rtu({0x01, 0xAB}).DebugDump().c_str()), L"0x01 0xAB ");
    EXPECT_EQ(std::wstring(TMBData().DebugDump().c_str()), L"");
}

TEST(MBTcpADU, HeaderFields) {
    TMBTcpADU adu;
    EXPECT_EQ(adu.GetTransID(), 0);
    EXPECT_EQ(adu.GetUnitID(), 0);
    adu.SetUnitID(0x11);
    // Setting the unit ID fills out the seven-byte MBAP header before any PDU byte.
    EXPECT_EQ(adu.GetLength(), 7);
    adu.SetTransID(0x1234);
    adu.SetProtocol(0);
    adu.SetMBAPLength(6);
    adu.AddUINT8(3);
    // Header fields are big-endian: transaction 0x1234, protocol 0, length 6, unit 0x11, then the
    // function code.
    EXPECT_EQ(BytesOf(adu), (std::vector<unsigned char>{0x12, 0x34, 0, 0, 0, 6, 0x11, 3}));
    EXPECT_EQ(adu.GetTransID(), 0x1234);
    EXPECT_EQ(adu.GetMBAPLength(), 6);
    EXPECT_EQ(adu.GetUnitID(), 0x11);
}

TEST(MBLibrary, PathAndVersion) {
    EXPECT_NE(std::wstring(GetModbusPath()).find(L"Modbus"), std::wstring::npos);
    EXPECT_NE(std::wstring(GetModbusVersion()), L"");
}

}  // namespace
