/*
 * Encodes and decodes the data bytes of link packets and writes their trace lines. Every writer
 * goes through Append, which enforces the 65,535-byte limit. Every Set form clears the data first,
 * except SetData, which checks its length before clearing so that refused data leaves the old
 * bytes. Readers check the bounds of each field and answer 0 or an empty value rather than read
 * past the end. Describe and OpcodeName only build the text that the link's traces print and leave
 * the packet unchanged.
 */
#include "satellite/packet.h"

#include <cstring>

#include "base/services/report.h"

namespace {

// Longest text Describe returns; a longer line is cut to this many characters.
constexpr int kMaxDescription = 255;

struct NamedOpcode {
    unsigned opcode;
    const wchar_t* name;
};

// The names the traces print; the opcodes left out have none.
constexpr NamedOpcode kOpcodeNames[] = {
    {4, L"eOPCODE_GET_ASCII_SYSTEM_STATUS"},
    {5, L"eOPCODE_CLEAR_SYSTEM_STATUS"},
    {6, L"eOPCODE_RESET_SYSTEM"},
    {7, L"eOPCODE_RESET_FAILSAFE"},
    {35, L"eOPCODE_GET_UNIX_DATE_TIME_AND_QUALITY"},
    {37, L"eOPCODE_SET_LOCAL_TIME_OFFSET"},
    {40, L"eOPCODE_SET_GOES_ID"},
    {42, L"eOPCODE_SET_INSAT_2ND_ID"},
    {53, L"eOPCODE_SET_ENABLE_USE_OF_GPS"},
    {200, L"eOPCODE_SET_ENABLE_SCHED_TX"},
    {202, L"eOPCODE_SET_SCHED_CHANNEL"},
    {204, L"eOPCODE_SET_SCHED_INTERVAL"},
    {206, L"eOPCODE_SET_SCHED_OFFSET"},
    {208, L"eOPCODE_SET_SCHED_BAUD_RATE"},
    {210, L"eOPCODE_GET_TIME_OF_NEXT_SCHED_TX"},
    {212, L"eOPCODE_SET_SCHED_WINDOW"},
    {214, L"eOPCODE_SET_ENABLE_SCHED_WINDOW_CENTERING"},
    {216, L"eOPCODE_INSERT_DATA_FOR_SCHED_TX"},
    {217, L"eOPCODE_APPEND_DATA_FOR_SCHED_TX"},
    {218, L"eOPCODE_SCHED_TEST_TX"},
    {219, L"eOPCODE_GET_SCHED_TIME_TILL_DATA_IS_ACCEPTED"},
    {223, L"eOPCODE_SET_SCHED_APPEND_QUALITY"},
    {225, L"eOPCODE_SET_SCHED_APPEND_LAT_LON"},
    {232, L"eOPCODE_SET_SCHED_DATA_FORMAT_MODE"},
    {236, L"eOPCODE_SET_SCHED_SKIP_NEXT_GPS_SYNC"},
    {251, L"eOPCODE_SET_SCHED_SECOND_CHANNEL"},
    {300, L"eOPCODE_SET_ENABLE_RANDOM_TX"},
    {302, L"eOPCODE_SET_RANDOM_CHANNEL"},
    {304, L"eOPCODE_SET_RANDOM_INTERVAL"},
    {306, L"eOPCODE_SET_RANDOM_BAUD_RATE"},
    {310, L"eOPCODE_SET_NUMBER_OF_RANDOM_TXS"},
    {312, L"eOPCODE_INSERT_DATA_FOR_RANDOM_TX"},
    {313, L"eOPCODE_APPEND_DATA_FOR_RANDOM_TX"},
    {314, L"eOPCODE_RANDOM_TEST_TX"},
    {318, L"eOPCODE_SET_RANDOM_APPEND_QUALITY"},
    {320, L"eOPCODE_SET_RANDOM_APPEND_LAT_LON"},
    {338, L"eOPCODE_SET_RANDOM_TX_ENABLE_LOGGER"},
    {506, L"eOPCODE_SET_DEBUG_PORT"},
    {602, L"eOPCODE_SET_STS_TX_CHANNEL"},
    {604, L"eOPCODE_SET_STS_TX_SAT_ID"},
    {606, L"eOPCODE_SET_STS_TX_NOW"},
    {770, L"eOPCODE_MASTER_START"},
    {771, L"eOPCODE_MASTER_STOP"},
    {847, L"eOPCODE_GET_CV2_MODEL"},
};

}  // namespace

// SetData's result is dropped: data longer than kMaxData leaves the new packet with its opcode and
// no data.
CPacket::CPacket(uint16_t opcode, const void* data, int length) : m_nOpcode(opcode) { SetData(data, length); }

bool CPacket::operator==(const CPacket& other) const {
    return m_nOpcode == other.m_nOpcode && m_Data == other.m_Data;
}

void CPacket::SetOpcode(uint16_t opcode) {
    m_nOpcode = opcode;
    m_Data.clear();
}

void CPacket::Clear() { SetOpcode(0); }

bool CPacket::Append(const unsigned char* bytes, size_t n) {
    // Written as a subtraction so that size plus n cannot overflow: with 65,530 bytes held, n = 10
    // exceeds the 5 left and is refused with the data unchanged.
    if (n > static_cast<size_t>(kMaxData) - m_Data.size()) return false;
    m_Data.insert(m_Data.end(), bytes, bytes + n);
    return true;
}

bool CPacket::SetByte(unsigned char value) {
    m_Data.clear();
    return AppendByte(value);
}

bool CPacket::AppendByte(unsigned char value) { return Append(&value, 1); }

bool CPacket::SetBool(bool value) { return SetByte(value ? 1 : 0); }
bool CPacket::AppendBool(bool value) { return AppendByte(value ? 1 : 0); }

bool CPacket::SetShort(uint16_t value) {
    m_Data.clear();
    return AppendShort(value);
}

bool CPacket::AppendShort(uint16_t value) {
    // High byte first: 0x1234 goes out as 0x12, 0x34.
    const unsigned char b[2] = {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return Append(b, 2);
}

bool CPacket::SetLong(uint32_t value) {
    m_Data.clear();
    return AppendLong(value);
}

bool CPacket::AppendLong(uint32_t value) {
    const unsigned char b[4] = {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
                                static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    return Append(b, 4);
}

bool CPacket::SetTime(const TTime& time) {
    m_Data.clear();
    return AppendTime(time);
}

bool CPacket::AppendTime(const TTime& time) {
    const int year = time.GetYear();
    // The year takes two bytes, high byte first; each other field is cut to its low byte.
    const unsigned char b[7] = {static_cast<unsigned char>(year >> 8),           static_cast<unsigned char>(year),
                                static_cast<unsigned char>(time.GetMonth()),     static_cast<unsigned char>(time.GetDay()),
                                static_cast<unsigned char>(time.GetHour()),      static_cast<unsigned char>(time.GetMinute()),
                                static_cast<unsigned char>(time.GetSecond())};
    return Append(b, 7);
}

bool CPacket::SetSpan(uint32_t seconds) {
    m_Data.clear();
    return AppendSpan(seconds);
}

bool CPacket::AppendSpan(uint32_t seconds) {
    // Example: 90,061 seconds are 1 day, 1 hour, 1 minute and 1 second, giving 01 01 01 01. The
    // day count keeps only its low 8 bits.
    const unsigned char b[4] = {static_cast<unsigned char>(seconds / 86400), static_cast<unsigned char>(seconds / 3600 % 24),
                                static_cast<unsigned char>(seconds / 60 % 60), static_cast<unsigned char>(seconds % 60)};
    return Append(b, 4);
}

bool CPacket::SetData(const void* data, int length) {
    // Checked before clearing, so over-long data is refused without losing the bytes already held.
    if (length > kMaxData) return false;
    m_Data.clear();
    return AppendData(data, length);
}

bool CPacket::AppendData(const void* data, int length) {
    // A zero or negative length adds nothing and succeeds; null data with a positive length fails.
    if (!data || length <= 0) return length <= 0;
    return Append(static_cast<const unsigned char*>(data), static_cast<size_t>(length));
}

unsigned char CPacket::GetFirstByte() const { return m_Data.empty() ? 0 : m_Data[0]; }

bool CPacket::GetBool(int offset) const {
    return offset >= 0 && static_cast<size_t>(offset) < m_Data.size() && m_Data[size_t(offset)] != 0;
}

uint16_t CPacket::GetShort(int offset) const {
    // A field must fit whole: with 3 data bytes, offset 2 would need bytes 2 and 3, so it reads as
    // 0.
    if (offset < 0 || static_cast<size_t>(offset) + 2 > m_Data.size()) return 0;
    const unsigned char* p = m_Data.data() + offset;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t CPacket::GetLong(int offset) const {
    if (offset < 0 || static_cast<size_t>(offset) + 4 > m_Data.size()) return 0;
    const unsigned char* p = m_Data.data() + offset;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

TTime CPacket::GetTime() const {
    // Fewer than 7 bytes cannot hold a time, so the default TTime comes back.
    if (m_Data.size() < 7) return TTime();
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(m_Data[0] << 8 | m_Data[1]);
    st.wMonth = m_Data[2];
    st.wDay = m_Data[3];
    st.wHour = m_Data[4];
    st.wMinute = m_Data[5];
    st.wSecond = m_Data[6];
    return TTime(st);
}

CString CPacket::GetText() const {
    const char* p = reinterpret_cast<const char*>(m_Data.data());
    // strnlen stops at the end of the data, so data with no zero byte is taken whole.
    const size_t n = m_Data.empty() ? 0 : strnlen(p, m_Data.size());
    return CString(AnsiToWide(p, n).c_str());
}

const wchar_t* CPacket::OpcodeName(unsigned opcode) {
    for (const NamedOpcode& n : kOpcodeNames)
        if (n.opcode == opcode) return n.name;
    return L"Unrecognized opcode.";
}

CString CPacket::Describe() const {
    // Returns before any formatting when Debug lines are filtered out, so the text is built only
    // when it can be logged.
    if (!(Report.GetFilter() & REPORT_DEBUG)) return CString();
    CString data;
    if (m_Data.empty()) {
        data = L"None";
    } else if (m_nOpcode == eOPCODE_GET_ASCII_SYSTEM_STATUS) {
        // The status reply is text, so it is shown as such, starting on a new line.
        data = L"\r\n" + GetText();
    } else if (m_nOpcode == eOPCODE_INSERT_DATA_FOR_SCHED_TX || m_nOpcode == eOPCODE_APPEND_DATA_FOR_SCHED_TX ||
               m_nOpcode == eOPCODE_INSERT_DATA_FOR_RANDOM_TX || m_nOpcode == eOPCODE_APPEND_DATA_FOR_RANDOM_TX) {
        data = GetText();
    } else {
        // Beyond what the cut keeps, the bytes need not be written out.
        for (unsigned char b : m_Data) {
            // Each byte adds 5 characters, so the loop stops after 52 bytes (260 characters), once
            // past what the final cut keeps.
            data.AppendFormat(L"0x%02X ", unsigned{b});
            if (data.GetLength() > kMaxDescription) break;
        }
    }
    CString text;
    // The byte count is printed in hex too: 300 data bytes show as 0x12C.
    text.Format(L"Opcode = 0x%02X (%s), ByteCount = 0x%02X, Data = %s", unsigned{m_nOpcode}, OpcodeName(m_nOpcode),
                unsigned{GetLength()}, data);
    // The cut applies to the whole line, so long data text loses its tail.
    if (text.GetLength() > kMaxDescription) text = text.Left(kMaxDescription);
    return text;
}
