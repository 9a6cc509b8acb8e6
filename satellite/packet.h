// CPacket: one request or reply of the satellite transmitter's link: an opcode, a byte count
// and the data bytes, which the packet owns. Numbers inside the data are big-endian throughout;
// the Set forms replace the data, the Append forms add at its end.
//
//   byte, bool      1 byte (a bool is 1 or 0)
//   short           2 bytes, high byte first
//   long            4 bytes, most significant first
//   time            7 bytes: year (high byte first), month, day, hour, minute, second
//   span            4 bytes: days, hours, minutes, seconds of a count of seconds
//
// A frame's length field holds 16 bits, so a packet holds at most 65,535 data bytes: data that
// would make it longer is refused (the Set and Append forms answer false and change nothing).
#pragma once
#include <cstdint>
#include <vector>

#include "base/values/ttime.h"
#include "corvane_api.h"
#include "platform/text/strings.h"

// The link's opcodes. Those without a name in the transmitter's traces are named here by use.
enum ECorvaneOpcodes : uint16_t {
    eOPCODE_GET_ASCII_SYSTEM_STATUS = 4,
    eOPCODE_CLEAR_SYSTEM_STATUS = 5,
    eOPCODE_RESET_SYSTEM = 6,
    eOPCODE_RESET_FAILSAFE = 7,
    eOPCODE_GET_PRESENT_TIME = 31,
    eOPCODE_GET_UNIX_DATE_TIME_AND_QUALITY = 35,
    eOPCODE_SET_LOCAL_TIME_OFFSET = 37,
    eOPCODE_SET_GOES_ID = 40,
    eOPCODE_SET_INSAT_2ND_ID = 42,
    eOPCODE_SET_ENABLE_USE_OF_GPS = 53,
    eOPCODE_SET_ENABLE_SCHED_TX = 200,
    eOPCODE_SET_SCHED_CHANNEL = 202,
    eOPCODE_SET_SCHED_INTERVAL = 204,
    eOPCODE_SET_SCHED_OFFSET = 206,
    eOPCODE_SET_SCHED_BAUD_RATE = 208,
    eOPCODE_GET_TIME_OF_NEXT_SCHED_TX = 210,
    eOPCODE_SET_SCHED_WINDOW = 212,
    eOPCODE_SET_ENABLE_SCHED_WINDOW_CENTERING = 214,
    eOPCODE_INSERT_DATA_FOR_SCHED_TX = 216,
    eOPCODE_APPEND_DATA_FOR_SCHED_TX = 217,
    eOPCODE_SCHED_TEST_TX = 218,
    eOPCODE_GET_SCHED_TIME_TILL_DATA_IS_ACCEPTED = 219,
    eOPCODE_SET_SCHED_APPEND_QUALITY = 223,
    eOPCODE_SET_SCHED_APPEND_LAT_LON = 225,
    eOPCODE_SET_SCHED_DATA_FORMAT_MODE = 232,
    eOPCODE_SET_SCHED_SKIP_NEXT_GPS_SYNC = 236,
    eOPCODE_GET_SETTINGS_REJECTION = 247,
    eOPCODE_SET_SCHED_SECOND_CHANNEL = 251,
    eOPCODE_SET_ENABLE_RANDOM_TX = 300,
    eOPCODE_SET_RANDOM_CHANNEL = 302,
    eOPCODE_SET_RANDOM_INTERVAL = 304,
    eOPCODE_SET_RANDOM_BAUD_RATE = 306,
    eOPCODE_SET_NUMBER_OF_RANDOM_TXS = 310,
    eOPCODE_INSERT_DATA_FOR_RANDOM_TX = 312,
    eOPCODE_APPEND_DATA_FOR_RANDOM_TX = 313,
    eOPCODE_RANDOM_TEST_TX = 314,
    eOPCODE_SET_RANDOM_APPEND_QUALITY = 318,
    eOPCODE_SET_RANDOM_APPEND_LAT_LON = 320,
    eOPCODE_SET_RANDOM_TX_ENABLE_LOGGER = 338,
    eOPCODE_SET_DEBUG_PORT = 506,
    eOPCODE_SET_STS_TX_BAUD_RATE = 600,
    eOPCODE_SET_STS_TX_CHANNEL = 602,
    eOPCODE_SET_STS_TX_SAT_ID = 604,
    eOPCODE_SET_STS_TX_NOW = 606,
    eOPCODE_MASTER_START = 770,
    eOPCODE_MASTER_STOP = 771,
    eOPCODE_FACTORY_DEFAULTS = 821,
    eOPCODE_GET_CV2_MODEL = 847,
    eOPCODE_SET_OUTPUT_POWER = 862,
};

class CORVANE_API CPacket {
public:
    static constexpr int kMaxData = 0xFFFF;

    CPacket() = default;
    explicit CPacket(uint16_t opcode) : m_nOpcode(opcode) {}
    CPacket(uint16_t opcode, const void* data, int length);
    CPacket(const CPacket& other) = default;
    CPacket& operator=(const CPacket& other) = default;
    virtual ~CPacket() = default;

    // Opcode, length and every data byte.
    bool operator==(const CPacket& other) const;
    bool operator!=(const CPacket& other) const { return !(*this == other); }

    uint16_t GetOpcode() const { return m_nOpcode; }
    // Sets the opcode and drops the data.
    void SetOpcode(uint16_t opcode);
    // Opcode 0, no data.
    void Clear();

    uint16_t GetLength() const { return static_cast<uint16_t>(m_Data.size()); }
    // The data bytes, null when there are none.
    const unsigned char* GetData() const { return m_Data.empty() ? nullptr : m_Data.data(); }

    bool SetByte(unsigned char value);
    bool AppendByte(unsigned char value);
    bool SetBool(bool value);
    bool AppendBool(bool value);
    bool SetShort(uint16_t value);
    bool AppendShort(uint16_t value);
    bool SetLong(uint32_t value);
    bool AppendLong(uint32_t value);
    bool SetTime(const TTime& time);
    bool AppendTime(const TTime& time);
    bool SetSpan(uint32_t seconds);
    bool AppendSpan(uint32_t seconds);
    bool SetData(const void* data, int length);
    bool AppendData(const void* data, int length);

    // Readers at a byte offset; a field that does not fit in the data reads as 0 (false, no time).
    unsigned char GetFirstByte() const;
    bool GetBool(int offset) const;
    uint16_t GetShort(int offset) const;
    uint32_t GetLong(int offset) const;
    // The 7-byte time at the start of the data, milliseconds 0; no time (0) when the data is
    // shorter or the fields name no valid time.
    TTime GetTime() const;

    // The data up to its first zero byte as text (the station's code page).
    CString GetText() const;

    // The trace text: "Opcode = 0x%02X (%s), ByteCount = 0x%02X, Data = %s", at most 255
    // characters. Empty, and nothing built, while the report log does not take Debug lines.
    CString Describe() const;

    // The name of an opcode in traces; "Unrecognized opcode." for one without a name.
    static const wchar_t* OpcodeName(unsigned opcode);

private:
    bool Append(const unsigned char* bytes, size_t n);

    uint16_t m_nOpcode = 0;
    std::vector<unsigned char> m_Data;
};
