/*
 * Builds and reads messages made of fields, each an opcode byte, a 16-bit little-endian data
 * length, then the data. Write(TProtoOpcode) opens a field, and every later value write appends to
 * it and rewrites that field's length, so the length always covers all bytes written since.
 * Reading walks field by field: Read(op, len) moves to the field that starts where the last one
 * ended, and value reads stay inside that field. Copies and Set take only the bytes, with every
 * read and write position back at zero.
 */
#include "base/values/bxpdata.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

TBXPData::TBXPData() : m_ReadPos(0), m_OpenField(0), m_FieldEnd(0) {}

// A copy has no open field, so writes to it update no field's length until it opens a field of its
// own.
TBXPData::TBXPData(const TBXPData& other) : m_Data(other.m_Data), m_ReadPos(0), m_OpenField(0), m_FieldEnd(0) {}

TBXPData& TBXPData::operator=(const TBXPData& other) {
    m_Data = other.m_Data;
    m_ReadPos = m_OpenField = m_FieldEnd = 0;
    return *this;
}

TBXPData::~TBXPData() = default;

// ---- writing ----

void TBXPData::UpdateLength() {
    // Zero means no open field. An open field is never at zero, because its length bytes come
    // after the opcode byte.
    if (!m_OpenField) return;
    // m_OpenField points at the two length bytes. Example: opening a field in an empty buffer
    // gives size 3 and m_OpenField 1, so the length is 0; a DWORD then makes the size 7 and the
    // length 4. Lengths are kept modulo 65536.
    const unsigned int len = static_cast<unsigned int>(m_Data.GetLength() - m_OpenField - 2) & 0xFFFF;
    m_Data[m_OpenField] = static_cast<char>(len & 0xFF);
    m_Data[m_OpenField + 1] = static_cast<char>(len >> 8);
}

void TBXPData::Append(const void* p, int n) {
    m_Data.AddData(p, n);
    UpdateLength();
}

bool TBXPData::Write(TProtoOpcode op) {
    m_OpenField = 0;
    const char head[3] = {static_cast<char>(op), 0, 0};
    m_Data.AddData(head, 3);
    m_OpenField = m_Data.GetLength() - 2;
    return true;
}

bool TBXPData::Write(unsigned char v) {
    Append(&v, 1);
    return true;
}

bool TBXPData::Write(char v) {
    Append(&v, 1);
    return true;
}

bool TBXPData::Write(unsigned short v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    Append(b, 2);
    return true;
}

bool TBXPData::Write(DWORD v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    Append(b, 4);
    return true;
}

// Two's complement: -1 is written as FF FF FF FF.
bool TBXPData::Write(int v) { return Write(static_cast<DWORD>(v)); }

// Only four bytes are sent: the upper half of the double (see ShortR).
bool TBXPData::Write(double v) { return Write(ShortR(v)); }

bool TBXPData::Write(const char* s) {
    // A null string is written as the empty string, a single zero byte.
    if (!s) s = "";
    Append(s, static_cast<int>(std::strlen(s)) + 1);
    return true;
}

bool TBXPData::Write(const wchar_t* s) {
    // Sent as narrow text with its terminator.
    const std::string narrow = s ? WideToAnsi(std::wstring_view(s)) : std::string();
    Append(narrow.c_str(), static_cast<int>(narrow.size()) + 1);
    return true;
}

bool TBXPData::Write(const void* p, int n) {
    if (p && n > 0) Append(p, n);
    return true;
}

bool TBXPData::Write(const TBXPData& other) {
    // Taken before Write opens the Data field, because that field grows this buffer's own bytes.
    const TData bytes = other.m_Data;  // holds the bytes even when other is this buffer
    Write(TProtoOpcode::Data);
    Append(bytes(), bytes.GetLength());
    // Sets the buffer's first field's length to everything after that field's three-byte header.
    StopEncapsulate();
    return true;
}

void TBXPData::StartEncapsulate() { Write(TProtoOpcode::Data); }

void TBXPData::StopEncapsulate() {
    const int len = m_Data.GetLength();
    if (len < 3) return;
    const unsigned int n = static_cast<unsigned int>(len - 3) & 0xFFFF;
    m_Data[1] = static_cast<char>(n & 0xFF);
    m_Data[2] = static_cast<char>(n >> 8);
}

// ---- reading ----

const char* TBXPData::At(int pos) const {
    const int len = m_Data.GetLength();
    // The position is clamped to 0 to the length. At the length, the pointer is the buffer's end
    // and must not be read.
    if (pos < 0) pos = 0;
    if (pos > len) pos = len;
    return m_Data(pos);
}

bool TBXPData::Read(TProtoOpcode& op, int& len) {
    const int size = m_Data.GetLength();
    // The next field starts where the previous one ended, at 0 after a Rewind.
    m_ReadPos = m_FieldEnd;
    m_FieldEnd = size;
    if (m_ReadPos < 0 || m_ReadPos > size || size - m_ReadPos < 3) {
        if (m_ReadPos > size) m_ReadPos = size;
        op = TProtoOpcode::EOT;
        len = 0;
        // Ends with no field open and the end set to the read position, so every later call also
        // answers EOT.
        m_FieldEnd = m_ReadPos;
        return false;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_Data(m_ReadPos));
    op = static_cast<TProtoOpcode>(p[0]);
    len = p[1] | (p[2] << 8);
    m_ReadPos += 3;
    // A stated length past the buffer's end is cut there. The field's data then runs to the
    // buffer's end.
    m_FieldEnd = (len > size - m_ReadPos) ? size : m_ReadPos + len;
    return true;
}

bool TBXPData::Read(void* p, int n) {
    // Refused, with nothing read, when the bytes would run past the current field's end.
    if (n < 0 || m_ReadPos < 0 || m_ReadPos > m_FieldEnd || n > m_FieldEnd - m_ReadPos) return false;
    if (n) std::memcpy(p, m_Data(m_ReadPos), static_cast<size_t>(n));
    m_ReadPos += n;
    return true;
}

bool TBXPData::Read(unsigned char& v) { return Read(&v, 1); }

bool TBXPData::Read(char& v) { return Read(&v, 1); }

bool TBXPData::Read(unsigned short& v) {
    unsigned char b[2];
    if (!Read(b, 2)) return false;
    v = static_cast<unsigned short>(b[0] | (b[1] << 8));
    return true;
}

bool TBXPData::Read(DWORD& v) {
    unsigned char b[4];
    if (!Read(b, 4)) return false;
    v = static_cast<DWORD>(b[0]) | (static_cast<DWORD>(b[1]) << 8) | (static_cast<DWORD>(b[2]) << 16) |
        (static_cast<DWORD>(b[3]) << 24);
    return true;
}

bool TBXPData::Read(int& v) {
    DWORD u;
    if (!Read(u)) return false;
    v = static_cast<int>(u);
    return true;
}

bool TBXPData::Read(double& v) {
    DWORD u;
    if (!Read(u)) return false;
    v = LongR(u);
    return true;
}

bool TBXPData::ReadString(char* p, int size) {
    // The copy includes the terminator, so size must count it. The answer is false when the field
    // has no terminator or the string does not fit.
    if (!p || size < 1 || m_ReadPos < 0 || m_ReadPos >= m_FieldEnd) return false;
    const char* start = m_Data(m_ReadPos);
    const void* zero = std::memchr(start, 0, static_cast<size_t>(m_FieldEnd - m_ReadPos));
    if (!zero) return false;
    const int n = static_cast<int>(static_cast<const char*>(zero) - start) + 1;
    if (n > size) return false;
    std::memcpy(p, start, static_cast<size_t>(n));
    m_ReadPos += n;
    return true;
}

bool TBXPData::Read(CString& s) {
    const int size = m_Data.GetLength();
    // Unlike ReadString, this scans up to the buffer's end and not the field's.
    if (m_ReadPos < 0 || m_ReadPos >= size) return false;
    const char* start = m_Data(m_ReadPos);
    const void* zero = std::memchr(start, 0, static_cast<size_t>(size - m_ReadPos));
    if (!zero) return false;
    const int n = static_cast<int>(static_cast<const char*>(zero) - start);
    s = CString(AnsiToWide(start, static_cast<size_t>(n)));
    m_ReadPos += n + 1;
    return true;
}

const char* TBXPData::GetCharPtr(int n) {
    const int size = m_Data.GetLength();
    if (m_ReadPos < 0) m_ReadPos = 0;
    if (m_ReadPos > size) m_ReadPos = size;
    const char* p = m_Data(m_ReadPos);
    // Moves the read position past n bytes, stopping at the buffer's end. Zero or less leaves it
    // where it is.
    if (n > 0) m_ReadPos = (n > size - m_ReadPos) ? size : m_ReadPos + n;
    return p;
}

// ---- inspecting ----

TProtoOpcode TBXPData::GetFirstOpcode() const {
    if (m_Data.GetLength() < 1) return TProtoOpcode::EOT;
    return static_cast<TProtoOpcode>(static_cast<unsigned char>(m_Data[0]));
}

// The field's stated length, cut at the buffer's end: a caller copies that many bytes from the
// field's data, and a damaged or hostile message must not take it past the buffer.
int TBXPData::GetFirstLen() const {
    const int size = m_Data.GetLength();
    if (size < 3) return 0;
    const int len = static_cast<unsigned char>(m_Data[1]) | (static_cast<unsigned char>(m_Data[2]) << 8);
    return std::min(len, size - 3);
}

const char* TBXPData::GetFirstData() const { return At(3); }

TProtoOpcode TBXPData::GetNextOpcode() const {
    // The peek functions look at the field that the next Read(op, len) would open, without moving.
    if (m_FieldEnd < 0 || m_FieldEnd >= m_Data.GetLength()) return TProtoOpcode::EOT;
    return static_cast<TProtoOpcode>(static_cast<unsigned char>(m_Data[m_FieldEnd]));
}

int TBXPData::GetNextLen() const {
    const int size = m_Data.GetLength();
    if (m_FieldEnd < 0 || size - m_FieldEnd < 3) return 0;
    const int len =
        static_cast<unsigned char>(m_Data[m_FieldEnd + 1]) | (static_cast<unsigned char>(m_Data[m_FieldEnd + 2]) << 8);
    return std::min(len, size - m_FieldEnd - 3);
}

const char* TBXPData::GetNextData() const { return At(m_FieldEnd + 3); }

// ---- the whole buffer ----

void TBXPData::Set(const TData& data) {
    m_Data = data;
    m_ReadPos = m_OpenField = m_FieldEnd = 0;
}

void TBXPData::Rewind() { m_ReadPos = m_OpenField = m_FieldEnd = 0; }

void TBXPData::Clear() {
    m_Data.Clean();
    m_ReadPos = m_OpenField = m_FieldEnd = 0;
}

DWORD TBXPData::ShortR(double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    DWORD high = static_cast<DWORD>(bits >> 32);
    // Keeps the sign, the exponent and the upper 20 mantissa bits. Example: 1.0 is
    // 0x3FF0000000000000, which gives 0x3FF00000. Bit 31 of the dropped half rounds up.
    if (bits & 0x80000000u) ++high;  // rounds to the nearest; the carry may reach the exponent
    return high;
}

// The dropped lower 32 bits come back as zero.
double TBXPData::LongR(DWORD v) { return std::bit_cast<double>(static_cast<uint64_t>(v) << 32); }
