/*
 * Builds the two prefix-code tables once, from fixed length tables, and provides the three coders
 * for screen images. EncodeRuns and EncodeRowRuns turn a screen into run-length bytes, and
 * EncodeCodes packs bytes into the prefix code of one table. Every coder checks the room left
 * before each write and answers -1 instead of a partial result, so the header's capacities bound
 * the output.
 */
#include "remote/screen/screencodes.h"

#include <algorithm>
#include <array>

namespace {

// Code lengths, by byte value (row: high digit, column: low digit).
constexpr BYTE kFullLengths[256] = {
    4,  5,  5,  5,  7,  7,  7,  8,  8,  8,  8,  8,  7,  8,  9,  5,   // 0x
    8,  9,  9,  9,  9,  9,  10, 9,  10, 10, 10, 9,  10, 9,  10, 10,  // 1x
    10, 11, 10, 10, 11, 11, 11, 11, 10, 11, 9,  10, 10, 10, 10, 9,   // 2x
    8,  12, 10, 7,  10, 9,  11, 12, 11, 11, 10, 11, 6,  8,  12, 4,   // 3x
    9,  10, 10, 8,  11, 10, 8,  11, 9,  10, 11, 9,  9,  11, 11, 6,   // 4x
    7,  13, 12, 9,  8,  5,  13, 11, 15, 15, 14, 13, 14, 16, 15, 11,  // 5x
    12, 15, 15, 16, 15, 15, 15, 16, 15, 15, 10, 16, 14, 15, 15, 8,   // 6x
    16, 15, 16, 16, 16, 15, 16, 13, 16, 16, 15, 16, 15, 16, 14, 10,  // 7x
    12, 16, 11, 13, 16, 16, 16, 16, 11, 16, 10, 15, 16, 16, 15, 11,  // 8x
    14, 13, 12, 10, 15, 14, 16, 14, 16, 15, 14, 12, 15, 15, 12, 15,  // 9x
    10, 14, 10, 9,  10, 15, 12, 14, 9,  10, 6,  11, 16, 15, 16, 12,  // Ax
    15, 14, 16, 11, 13, 14, 13, 16, 15, 16, 10, 7,  13, 14, 15, 7,   // Bx
    6,  13, 14, 7,  14, 12, 13, 16, 13, 16, 13, 13, 7,  12, 16, 5,   // Cx
    7,  9,  10, 7,  16, 9,  16, 16, 14, 15, 10, 8,  16, 13, 15, 11,  // Dx
    16, 14, 14, 16, 16, 14, 13, 16, 15, 15, 14, 9,  16, 16, 7,  9,   // Ex
    6,  11, 12, 5,  6,  9,  8,  11, 16, 15, 14, 9,  5,  6,  8,  2,   // Fx
};

// Laid out as kFullLengths, for the difference code.
constexpr BYTE kDifferenceLengths[256] = {
    2,  5,  5,  4,  6,  7,  7,  7,  7,  7,  7,  6,  5,  8,  8,  6,   // 0x
    8,  7,  9,  9,  9,  9,  11, 10, 10, 10, 10, 9,  9,  9,  10, 10,  // 1x
    9,  10, 10, 10, 8,  9,  11, 10, 10, 10, 9,  11, 7,  9,  9,  9,   // 2x
    5,  10, 9,  6,  10, 11, 11, 11, 11, 10, 10, 11, 7,  11, 10, 6,   // 3x
    7,  10, 11, 10, 7,  9,  9,  10, 10, 10, 10, 11, 9,  11, 12, 10,  // 4x
    10, 12, 16, 13, 10, 5,  9,  9,  13, 10, 10, 10, 10, 10, 11, 9,   // 5x
    11, 15, 15, 16, 11, 10, 11, 14, 13, 10, 9,  13, 10, 13, 13, 11,  // 6x
    10, 13, 9,  11, 11, 10, 14, 11, 13, 12, 12, 12, 12, 10, 14, 10,  // 7x
    8,  13, 13, 11, 11, 15, 12, 14, 12, 14, 14, 16, 12, 15, 12, 12,  // 8x
    8,  14, 14, 12, 11, 9,  11, 13, 13, 11, 10, 12, 11, 14, 14, 13,  // 9x
    10, 11, 14, 11, 13, 10, 10, 13, 10, 9,  6,  9,  9,  12, 13, 11,  // Ax
    7,  12, 14, 10, 11, 13, 14, 15, 15, 11, 12, 10, 8,  13, 14, 9,   // Bx
    4,  11, 10, 6,  11, 11, 13, 13, 12, 11, 13, 11, 6,  12, 13, 7,   // Cx
    10, 10, 13, 11, 12, 9,  14, 11, 13, 16, 13, 11, 12, 12, 13, 11,  // Dx
    13, 12, 15, 15, 9,  11, 14, 13, 10, 14, 10, 10, 12, 13, 11, 12,  // Ex
    6,  13, 11, 7,  10, 10, 11, 12, 11, 12, 13, 12, 6,  9,  11, 5,   // Fx
};

// Each accessor keeps its table in a function-local static, so the code words are built once, on
// first use.
TScreenCodeTable MakeTable(const BYTE (&lengths)[256]) {
    TScreenCodeTable t{};
    std::copy(std::begin(lengths), std::end(lengths), t.length);
    BuildCodeWords(t);
    return t;
}

// Appends a count: one byte up to 254, else 255 and 16 bits little-endian.
bool PutCount(BYTE* out, int& at, int capacity, int count) {
    // Example: 300 gives 255, 0x2C, 0x01.
    if (count < 255) {
        if (at + 1 > capacity) return false;
        out[at++] = static_cast<BYTE>(count);
        return true;
    }
    if (at + 3 > capacity) return false;
    out[at++] = 255;
    out[at++] = static_cast<BYTE>(count & 0xFF);
    out[at++] = static_cast<BYTE>(count >> 8);
    return true;
}

// How many bytes from at on match, at most the 16 bits of a count.
template <class Same>
int RunFrom(int at, int length, Same same) {
    int n = 0;
    while (at + n < length && n < 0xFFFF && same(at + n)) ++n;
    return n;
}

}  // namespace

void BuildCodeWords(TScreenCodeTable& table) {
    std::array<int, 256> order;
    for (int v = 0; v < 256; ++v) order[static_cast<size_t>(v)] = v;
    // A stable sort, so equal lengths keep increasing value order.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return table.length[a] > table.length[b]; });
    unsigned code = 0;
    int previous = -1;
    for (const int v : order) {
        // Each step adds one and drops the bits the shorter code lacks. Example: values a, b, c
        // with lengths 2, 2, 1 get 00, 01, then (1 + 1) >> 1 = 1.
        if (previous >= 0) code = (code + 1) >> (table.length[previous] - table.length[v]);
        // Codes are right-aligned in the 16-bit word.
        table.code[v] = static_cast<WORD>(code);
        previous = v;
    }
}

const TScreenCodeTable& FullScreenCodes() {
    static const TScreenCodeTable table = MakeTable(kFullLengths);
    return table;
}

const TScreenCodeTable& DifferenceCodes() {
    static const TScreenCodeTable table = MakeTable(kDifferenceLengths);
    return table;
}

int EncodeRuns(const BYTE* source, int length, BYTE* out, int capacity) {
    if (length <= 0) return 0;
    int at = 0;
    if (at + 1 > capacity) return -1;
    // The first byte is copied untested, as no byte precedes it.
    out[at++] = source[0];
    int i = 1;
    while (i < length) {
        const BYTE b = source[i];
        if (at + 1 > capacity) return -1;
        out[at++] = b;
        ++i;
        // After ++i, source[i - 2] is the byte before b. A pair of equal bytes is followed by the
        // count of further equal bytes, possibly 0. Example: A A A A B gives A A 2 B.
        if (b == source[i - 2]) {
            const int n = RunFrom(i, length, [&](int k) { return source[k] == b; });
            if (!PutCount(out, at, capacity, n)) return -1;
            i += n;
        }
    }
    return at;
}

int EncodeRowRuns(const BYTE* source, int length, BYTE* out, int capacity) {
    int at = 0;
    int i = 0;
    while (i < length) {
        // A group: its first byte as it is, then bytes until a count ends it.
        if (at + 1 > capacity) return -1;
        out[at++] = source[i++];
        while (i < length) {
            const BYTE b = source[i];
            if (at + 1 > capacity) return -1;
            out[at++] = b;
            ++i;
            // A pair of equal bytes ends the group with a count of further equal bytes, as in E1.
            if (b == source[i - 2]) {
                const int n = RunFrom(i, length, [&](int k) { return source[k] == b; });
                if (!PutCount(out, at, capacity, n)) return -1;
                i += n;
                break;
            }
            // A group also ends when its last two bytes, which may include its first, equal the
            // two bytes 80 above. The count is of following bytes each equal to the byte one row
            // above; i >= 82 keeps i - 82 in range. Example: bytes 160 and 161 matching 80 and 81
            // give, at i = 162, the count from 162 on.
            if (i >= kScreenRowBytes + 2 && source[i - 2] == source[i - 2 - kScreenRowBytes] &&
                source[i - 1] == source[i - 1 - kScreenRowBytes]) {
                const int n = RunFrom(i, length, [&](int k) { return source[k] == source[k - kScreenRowBytes]; });
                if (!PutCount(out, at, capacity, n)) return -1;
                i += n;
                break;
            }
        }
    }
    return at;
}

int EncodeCodes(const TScreenCodeTable& table, const BYTE* in, int length, BYTE* out, int capacity) {
    int at = 0;
    uint64_t pending = 0;  // the bits not yet written, right-aligned
    int bits = 0;
    auto putHalf = [&](unsigned half) {
        if (at + 2 > capacity) return false;
        out[at++] = static_cast<BYTE>(half & 0xFF);
        out[at++] = static_cast<BYTE>(half >> 8);
        return true;
    };
    for (int i = 0; i < length; ++i) {
        const int n = table.length[in[i]];
        // Code words are appended most significant bit first. At most 31 bits are left over and
        // codes are at most 16 bits, so pending stays within 47 bits.
        pending = (pending << n) | table.code[in[i]];
        bits += n;
        if (bits >= 32) {
            // The oldest 32 bits go out as two halves, high half first, each half low byte first.
            const uint32_t word = static_cast<uint32_t>(pending >> (bits - 32));
            bits -= 32;
            // Keeps only unwritten bits; with bits 0 the mask is 0 and pending is cleared.
            pending &= (uint64_t(1) << bits) - 1;
            if (!putHalf(word >> 16) || !putHalf(word & 0xFFFF)) return -1;
        }
    }
    if (bits > 0) {
        // The remaining bits are left-aligned and zero-padded, and the low half is written only
        // when more than 16 remain. Example: 5 bits make one half with them at its top.
        const uint32_t word = static_cast<uint32_t>(pending << (32 - bits));
        if (!putHalf(word >> 16)) return -1;
        if (bits > 16 && !putHalf(word & 0xFFFF)) return -1;
    }
    return at;
}
