// The three codes in which screen images travel: E1, run-length (Screen, ScreenDelta); E2,
// run-length with row repeat, and E3, the prefix code over E2's bytes (Screen2, ScreenDelta2).
// The coders write into buffers the caller gives; a coder whose output would not fit answers -1
// and never a cut image.
#pragma once
#include <cstddef>

#include "platform/kernel/types.h"

constexpr int kScreenBytes = 19200;    // 640 x 240 pixels, one bit each
constexpr int kScreenRowBytes = 80;
constexpr int kScreenWords = kScreenBytes / 4;
// The most that E1 and E2 make of a screen (a pair of equal bytes gives three), and the most that
// E3 makes of that (every code 16 bits long, and the last word's halves).
constexpr int kRunsCapacity = kScreenBytes * 3 / 2 + 4;
constexpr int kCodesCapacity = kRunsCapacity * 2 + 4;

// A prefix code: the length (2 to 16 bits) and the code word of each byte value.
struct TScreenCodeTable {
    BYTE length[256];
    WORD code[256];
};
// The code for full screens, and the one for the exclusive-or of two screens.
const TScreenCodeTable& FullScreenCodes();
const TScreenCodeTable& DifferenceCodes();
// The code words of the lengths: by decreasing length, then increasing value; the first is 0,
// each next one the one before plus 1, shifted right by the drop in length.
void BuildCodeWords(TScreenCodeTable& table);

// E1 of source into out; the length written, or -1 when it does not fit capacity.
int EncodeRuns(const BYTE* source, int length, BYTE* out, int capacity);
// E2 of source into out; as EncodeRuns.
int EncodeRowRuns(const BYTE* source, int length, BYTE* out, int capacity);
// E3 of the bytes with the table into out; as EncodeRuns.
int EncodeCodes(const TScreenCodeTable& table, const BYTE* in, int length, BYTE* out, int capacity);
