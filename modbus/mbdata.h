// Modbus messages as bytes: the protocol data unit (function code and data) and the application
// data units that carry it on a serial line (RTU with CRC, ASCII with LRC) and over TCP (MBAP
// header). Words are big-endian; only the RTU CRC goes low byte first. Register numbers in the
// station's interfaces are 1-based; a PDU carries the number less 1.
#pragma once
#include "base/values/data.h"
#include "modbus_api.h"
#include "platform/text/strings.h"

// One byte buffer; copies share it until one of them changes it.
class MODBUS_API TMBData {
public:
    TMBData() = default;
    TMBData(const TMBData& other) = default;
    TMBData& operator=(const TMBData& other) = default;
    virtual ~TMBData();

    // The byte at the position, 0 outside the buffer.
    unsigned char GetUINT8(int position) const;
    // Grows the buffer to position + 1 bytes when shorter, then stores the byte.
    void SetUINT8(int position, unsigned char value);
    void AddUINT8(unsigned char value);
    // The big-endian word at the position, 0 unless both bytes are in the buffer.
    unsigned short GetUINT16(int position) const;
    void SetUINT16(int position, unsigned short value);
    void AddUINT16(unsigned short value);
    // The IEEE 754 single-precision pattern, most significant byte first.
    void AddSingle(float value);

    // The bytes after byte 0.
    int GetDataBufferLen() const;
    bool GetDataBuffer(char*& data, int& length);
    int CopyDataBuffer(char* destination, int most) const;

    // "0x%02X " for each byte.
    virtual CString DebugDump();

    int GetLength() const { return m_data.GetLength(); }
    void Empty() { m_data.Empty(); }
    void AddData(const void* p, int n) { m_data.AddData(p, n); }
    TData& Data() { return m_data; }
    const TData& Data() const { return m_data; }
    const unsigned char* Bytes() const { return reinterpret_cast<const unsigned char*>(m_data()); }

protected:
    TData m_data;
};

// Function code in byte 0 (bit 7 set in an exception reply, the exception code in byte 1), then
// the function's data.
class MODBUS_API TMBPDU : public TMBData {
public:
    TMBPDU() = default;
    TMBPDU(const TMBPDU& other) = default;
    TMBPDU& operator=(const TMBPDU& other) = default;
    ~TMBPDU() override;
    unsigned char GetFunction() const { return GetUINT8(0); }
};

// Protocol codes of a serial line.
enum EMBProtocol : int { mbRTU = 0, mbASCII = 1 };

// RTU: address, function, data, CRC low, CRC high.
// ASCII: ":", address, function and data as upper-case hex pairs, LRC pair, CR LF.
class MODBUS_API TMBSerialADU : public TMBData {
public:
    TMBSerialADU() = default;
    explicit TMBSerialADU(unsigned char address);
    explicit TMBSerialADU(const TMBData& data);
    explicit TMBSerialADU(const TData& data);
    TMBSerialADU(const TMBSerialADU& other) = default;
    TMBSerialADU& operator=(const TMBSerialADU& other) = default;
    ~TMBSerialADU() override;

    unsigned char GetAddress() const;
    void SetAddress(unsigned char address) { SetUINT8(0, address); }
    unsigned char GetFunction() const;

    void AddCRC();
    void AddLRC();
    // Protocol 0 (RTU) checks the CRC, 1 (ASCII) the LRC characters exactly; others fail.
    bool IsValidRC(int protocol) const;
    // RTU with its CRC -> ASCII with LRC and CR LF; ASCII -> RTU with a fresh CRC.
    void ConvertToASCII();
    void ConvertToRTU();
    // ASCII: "%c(0x%02X) " for a printable character, "(0x%02X) " otherwise; RTU as the base.
    CString DebugDump() override;
};

// MBAP header (transaction, protocol, length, unit) and the PDU.
class MODBUS_API TMBTcpADU : public TMBData {
public:
    static constexpr int kHeaderSize = 7;

    TMBTcpADU() = default;
    explicit TMBTcpADU(const TMBData& data);
    explicit TMBTcpADU(const TData& data);
    TMBTcpADU(const TMBTcpADU& other) = default;
    TMBTcpADU& operator=(const TMBTcpADU& other) = default;
    ~TMBTcpADU() override;

    unsigned short GetTransID() const { return GetUINT16(0); }
    void SetTransID(unsigned short id) { SetUINT16(0, id); }
    unsigned short GetProtocol() const { return GetUINT16(2); }
    void SetProtocol(unsigned short protocol) { SetUINT16(2, protocol); }
    unsigned short GetMBAPLength() const { return GetUINT16(4); }
    void SetMBAPLength(unsigned short length) { SetUINT16(4, length); }
    unsigned char GetUnitID() const { return GetLength() < 7 ? 0 : GetUINT8(6); }
    void SetUnitID(unsigned char unit) { SetUINT8(6, unit); }
};

// Hex characters: upper case out; either case in, any other character counting as 0.
MODBUS_API char HEXChar(unsigned char n);
MODBUS_API int ByteToAscii(unsigned char value, char* out);
MODBUS_API int WordToAscii(unsigned short value, char* out);
MODBUS_API unsigned char AsciiToByte(const char* text);
MODBUS_API unsigned short AsciiToWord(const char* text);
// The two's complement of the sum of the bytes that the hex pairs encode.
MODBUS_API unsigned char CalculateLRC(const char* text, int count);
// CRC-16 of the serial line (reflected 0xA001, from 0xFFFF, no final inversion).
MODBUS_API unsigned short CRC16(const unsigned char* data, unsigned short length);
// Registers a value of the value type occupies: 2 for int, uint and float, else 1.
MODBUS_API int NumRegistersUsed(unsigned valueType);

// The library's file and version.
MODBUS_API LPCTSTR GetModbusPath();
MODBUS_API LPCTSTR GetModbusVersion();
