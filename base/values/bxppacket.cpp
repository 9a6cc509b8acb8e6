/*
 * Turns BXP messages into serial frames and back. Write lays out the destination, '/', the source,
 * a control byte, three bytes of flag sequence and the TBXPData bytes between DLE markers,
 * doubling 0x10 in the escaped part, then appends a CRC-16/ARC of the frame low byte first. Read
 * checks that CRC before it undoes the same layout. The table-driven DoCRC16 serves both, and
 * GetFlagSeq keeps the last sequence it handed out in one process-wide atomic. The static name
 * helpers read station names shaped as unit id, '_', an optional port before ':' and a path,
 * deciding whether a frame is for this station or is to be repeated.
 */
#include "base/values/bxppacket.h"

#include <array>
#include <atomic>
#include <cstring>
#include <string>

#include "platform/kernel/clock.h"

namespace {

// Markers are pairs: DLE then SOH, STX or ETX. Because a data 0x10 is always doubled, a single DLE
// followed by ETX can only be the end marker.
constexpr unsigned char DLE = 0x10;
constexpr unsigned char SOH = 0x01;
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;

// Builds the byte table for a reflected CRC. 0xA001 is the bit-reversed form of the header's
// polynomial 0x8005, which a right-shifting CRC needs.
constexpr std::array<unsigned short, 256> MakeArcTable() {
    std::array<unsigned short, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i;
        for (int b = 0; b < 8; ++b) r = (r & 1) ? ((r >> 1) ^ 0xA001) : (r >> 1);
        t[i] = static_cast<unsigned short>(r);
    }
    return t;
}
constexpr std::array<unsigned short, 256> kArcTable = MakeArcTable();
static_assert(kArcTable[1] == 0xC0C1 && kArcTable[255] == 0x4040);

// The destination of a raw frame: from offset 2 up to the first '/', within the frame.
CString FrameDestination(const TData& frame) {
    const int len = frame.GetLength();
    // Two bytes or fewer hold only the start marker, so there is no name. If no '/' follows, the
    // name runs to the frame's last byte.
    if (len <= 2) return CString();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame());
    int end = 2;
    while (end < len && p[end] != '/') ++end;
    return CString(AnsiToWide(reinterpret_cast<const char*>(p + 2), static_cast<size_t>(end - 2)));
}

// The flag sequence handed out last; swapped atomically so that no two calls in a row agree.
std::atomic<unsigned int> g_LastFlagSeq{0};

}  // namespace

extern "C" unsigned int GetFlagSeq() {
    // For example, if the last value handed out was 500 and the tick count also gives 500,
    // exchange returns 500 and seq becomes 501. The next exchange returns 500, which differs, so
    // 501 is returned.
    unsigned int seq = GetTickCount() % 16777215u;
    // Storing the value the global already holds changes nothing; only a differing one counts.
    while (g_LastFlagSeq.exchange(seq) == seq) seq = (seq + 1) & 0xFFFFFFu;
    return seq;
}

extern "C" unsigned short DoCRC16(const void* p, int n) {
    if (!p || n <= 0) return 0;
    const unsigned char* b = static_cast<const unsigned char*>(p);
    unsigned short crc = 0;
    // Right-shifting form: the low byte of crc xor the input byte picks the table entry, and the
    // high byte moves down. A null pointer or n <= 0 gives 0.
    for (int i = 0; i < n; ++i) crc = static_cast<unsigned short>(kArcTable[(crc ^ b[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

TBXPPacket::TBXPPacket() = default;
TBXPPacket::TBXPPacket(const TBXPPacket& other) : m_Frame(other.m_Frame) {}
TBXPPacket& TBXPPacket::operator=(const TBXPPacket& other) {
    m_Frame = other.m_Frame;
    return *this;
}
TBXPPacket::~TBXPPacket() = default;

bool TBXPPacket::Write(const CString& destination, const CString& source, unsigned int flagSeq,
                       const TBXPData& data) {
    const std::string dest = destination.ToAnsi();
    const std::string src = source.ToAnsi();
    const TData body = data.Get();
    const int n = body.GetLength();

    // The largest frame these inputs can make; the length is cut to what is used.
    TData frame(2 * n + static_cast<int>(dest.size() + src.size()) + 17);
    // The frame is sized for the worst case. The markers, '/' and control byte take 2+1+2+1+2, the
    // doubled flag bytes up to 6 and the CRC 2, which makes 16, plus the names and twice the body.
    // This lets put write without a bounds check.
    unsigned char* out = reinterpret_cast<unsigned char*>(frame());
    int pos = 0;
    auto put = [&](unsigned char b) { out[pos++] = b; };
    auto putEscaped = [&](unsigned char b) {
        put(b);
        if (b == DLE) put(DLE);
    };

    put(DLE);
    put(SOH);
    for (char c : dest) put(static_cast<unsigned char>(c));
    put('/');
    for (char c : src) put(static_cast<unsigned char>(c));
    put(DLE);
    put(STX);
    put(0);  // control byte
    // For example, flagSeq 0x100010 gives the bytes 10 00 10, sent as 10 10 00 10 10.
    putEscaped(static_cast<unsigned char>(flagSeq));
    putEscaped(static_cast<unsigned char>(flagSeq >> 8));
    putEscaped(static_cast<unsigned char>(flagSeq >> 16));
    const unsigned char* in = reinterpret_cast<const unsigned char*>(body());
    for (int i = 0; i < n; ++i) putEscaped(in[i]);
    put(DLE);
    put(ETX);
    // The CRC covers the bytes as sent, doubled 0x10s included. It is appended low byte first so
    // that IsValid can test the whole tail at once.
    const unsigned short crc = DoCRC16(out + 2, pos - 2);
    put(static_cast<unsigned char>(crc & 0xFF));
    put(static_cast<unsigned char>(crc >> 8));
    frame.SetLength(pos);
    m_Frame = frame;
    return true;
}

bool TBXPPacket::IsValid(const TData& frame) {
    const int len = frame.GetLength();
    if (len < MinFrameSize) return false;
    // For this CRC, running it over the covered bytes plus their CRC appended low byte first
    // leaves 0. That is why the check needs no separate comparison.
    return DoCRC16(frame(2), len - 2) == 0;
}

bool TBXPPacket::Read(CString& destination, CString& source, unsigned int& flagSeq, TBXPData& data) const {
    const TData frame = m_Frame;  // holds the bytes while we parse
    if (!IsValid(frame)) return false;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(frame());
    // Everything is parsed within the body: the end marker and the CRC are the last 4 bytes.
    const int limit = frame.GetLength() - 4;
    // Offset 2 skips the DLE SOH start marker, which IsValid has already passed.
    int pos = 2;

    const int destStart = pos;
    while (pos < limit && p[pos] != '/') ++pos;
    // destEnd stops at '/' or, when none is found, at limit; in that case the source is empty.
    const int destEnd = pos;
    if (pos < limit) ++pos;  // the '/'

    const int srcStart = pos;
    while (pos < limit && p[pos] != DLE) ++pos;
    const int srcEnd = pos;
    pos += 2;  // 10 02

    // One byte, or two for a doubled 0x10.
    auto take = [&]() -> unsigned char {
        // Reading past limit yields 0, so a frame that ends early gives zero flag bytes rather
        // than reading outside the body.
        if (pos >= limit) return 0;
        const unsigned char b = p[pos++];
        // Any 0x10 is taken as a doubled pair, so the byte after it is skipped without looking at
        // it.
        if (b == DLE && pos < limit) ++pos;
        return b;
    };
    take();  // control byte
    unsigned int seq = take();
    seq |= static_cast<unsigned int>(take()) << 8;
    seq |= static_cast<unsigned int>(take()) << 16;

    TData body;
    if (pos < limit) {
        // The escaped length is an upper bound, and unescaping only shrinks it. For example, the
        // escaped bytes 10 10 41 become the 2 bytes 10 41, and the final SetLength cuts the body
        // to n.
        body.SetLength(limit - pos);
        char* out = body();
        int n = 0;
        while (pos < limit) {
            const unsigned char b = p[pos++];
            if (b == DLE && pos < limit && p[pos] == DLE) ++pos;
            out[n++] = static_cast<char>(b);
        }
        body.SetLength(n);
    }

    // The outputs are assigned only after the CRC test has passed. The names are converted from
    // 8-bit text through the code page.
    destination = CString(AnsiToWide(reinterpret_cast<const char*>(p + destStart), static_cast<size_t>(destEnd - destStart)));
    source = CString(AnsiToWide(reinterpret_cast<const char*>(p + srcStart), static_cast<size_t>(srcEnd - srcStart)));
    flagSeq = seq;
    data.Clear();
    data.Set(body);
    return true;
}

bool TBXPPacket::IsMine(const TData& frame, const CString& name) { return MyMessage(FrameDestination(frame), name); }

bool TBXPPacket::MyMessage(const CString& destination, const CString& name) {
    // "*" addresses every station; otherwise names match without regard to case.
    return destination == L"*" || EqualNoCase(destination.str(), name.str());
}

bool TBXPPacket::RepeatMessage(const CString& destination, const CString& name) {
    // For example, destination "UNIT_12:TARGET" with name "unit" compares "UNIT" and returns true.
    // A destination without '_' is never a repeat.
    const int u = destination.Find(L'_');
    if (u < 0) return false;
    return MyMessage(destination.Left(u), name);
}

CString TBXPPacket::GetUnitID(const CString& name) {
    const int u = name.Find(L'_');
    return u < 0 ? name : name.Left(u);
}

CString TBXPPacket::GetRepeatToPath(const CString& name) {
    const int u = name.Find(L'_');
    if (u < 0) return CString();
    // For "UNIT_12:TARGET" rest is "12:TARGET", and the ':' comes before any further '_', so
    // "TARGET" is returned. For "A_B_2:C" the ':' lies beyond the next '_', so "B_2:C" is returned
    // whole.
    const CString rest = name.Mid(u + 1);
    const int colon = rest.Find(L':');
    const int next = rest.Find(L'_');
    if (colon >= 0 && (next < 0 || colon < next)) return rest.Mid(colon + 1);
    return rest;
}

int TBXPPacket::GetRepeatToPort(const CString& name) {
    const int u = name.Find(L'_');
    if (u < 0) return 0;
    // Both searches start after the first '_', so only a ':' in the route part counts, and only if
    // no second '_' precedes it.
    const int colon = name.Find(L':', u + 1);
    const int next = name.Find(L'_', u + 1);
    if (colon < 0 || (next >= 0 && next < colon)) return 0;
    auto digit = [](wchar_t c) { return c >= L'0' && c <= L'9'; };
    // At most the two characters before ':' are read. For "UNIT_12:TARGET" these are '1' and '2',
    // which give 12. For "U_123:X" they give 23. If the character just before ':' is not a digit
    // (for example the '_' itself), the result is 0.
    const wchar_t ones = name[colon - 1];
    if (!digit(ones)) return 0;
    int port = ones - L'0';
    const wchar_t tens = colon >= 2 ? name[colon - 2] : L'\0';
    if (digit(tens)) port += 10 * (tens - L'0');
    return port;
}

CString TBXPPacket::GetRepeatFromPath(const CString& path, const CString& source, const CString& prefix) {
    const int u = path.Find(L'_');
    // A path with no '_', or one starting with '_', has no unit id to route back through and is
    // returned unchanged.
    if (u <= 0) return path;
    CString r;
    // For example, path "UNIT_12:TARGET", source "ME" and prefix "P" give "UNIT_PME". Without a
    // port they give "UNIT_ME".
    if (GetRepeatToPort(path) != 0)
        r.Format(L"%s_%s%s", GetUnitID(path), prefix, source);
    else
        r.Format(L"%s_%s", GetUnitID(path), source);
    return r;
}
