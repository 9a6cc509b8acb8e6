// The screen codes: E1, E2 and E3 on small sources worked out by hand, the code words of the two
// tables, and whole screens of every kind decoded again by the test suite's own decoder.
#include <gtest/gtest.h>

#include "remote/screen/screencodes.h"
#include "remote/tests/screentest.h"

namespace {

using screentest::Image;

Image Runs(const Image& source) {
    Image out(kRunsCapacity);
    const int n = EncodeRuns(source.data(), static_cast<int>(source.size()), out.data(), kRunsCapacity);
    EXPECT_GE(n, 0);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

Image RowRuns(const Image& source) {
    Image out(kRunsCapacity);
    const int n = EncodeRowRuns(source.data(), static_cast<int>(source.size()), out.data(), kRunsCapacity);
    EXPECT_GE(n, 0);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

Image Codes(const TScreenCodeTable& table, const Image& in) {
    Image out(kCodesCapacity);
    const int n = EncodeCodes(table, in.data(), static_cast<int>(in.size()), out.data(), kCodesCapacity);
    EXPECT_GE(n, 0);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

Image Repeat(BYTE b, size_t n) { return Image(n, b); }

Image Cat(std::initializer_list<Image> parts) {
    Image out;
    for (const Image& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Image Sequence(int from, int to) {
    Image out;
    for (int v = from; v <= to; ++v) out.push_back(static_cast<BYTE>(v));
    return out;
}

TEST(ScreenCodes, RunLength) {
    const struct {
        const char* name;
        Image source;
        Image coded;
    } rows[] = {
        {"a whole screen of one byte", Repeat(0x55, kScreenBytes), {0x55, 0x55, 255, 0xFE, 0x4A}},
        {"no repeats", {1, 2, 3}, {1, 2, 3}},
        {"a pair", {1, 1}, {1, 1, 0}},
        {"a run and the byte after it", {1, 1, 1, 2}, {1, 1, 1, 2}},
        {"two pairs", {1, 1, 2, 2}, {1, 1, 0, 2, 2, 0}},
        {"the longest one-byte count", Repeat(7, 256), {7, 7, 254}},
        {"the shortest 16-bit count", Repeat(7, 257), {7, 7, 255, 255, 0}},
        {"300 copies", Repeat(7, 300), {7, 7, 255, 0x2A, 0x01}},
        {"one byte", {9}, {9}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.coded, Runs(r.source));
    }
}

TEST(ScreenCodes, RowRepeat) {
    // Row 1 repeats row 0: row 0's bytes as literals with the count of its pair, then in row 1
    // the pair again and a row-repeat count for the rest.
    const Image row0 = Cat({{5, 5}, Sequence(10, 87)});
    EXPECT_EQ(Cat({{5, 5, 0}, Sequence(10, 87), {5, 5, 0, 10, 11, 76}}), RowRuns(Cat({row0, row0})));
    // Distinct bytes: the second row's first two bytes, then the count of the other 78.
    const Image distinct = Sequence(1, 80);
    EXPECT_EQ(Cat({distinct, {1, 2, 78}}), RowRuns(Cat({distinct, distinct})));
    // A run ends the group; a blank screen is one byte, its pair and a 16-bit count.
    EXPECT_EQ((Image{0, 0, 255, 0xFE, 0x4A}), RowRuns(screentest::Blank()));
    // A row repeat may count nothing: the group still ends, and the next byte starts one.
    const Image second = Cat({{1, 2}, Sequence(103, 180)});
    EXPECT_EQ(Cat({distinct, {1, 2, 0}, Sequence(103, 180)}), RowRuns(Cat({distinct, second})));
}

TEST(ScreenCodes, CodeWords) {
    const TScreenCodeTable& full = FullScreenCodes();
    const TScreenCodeTable& diff = DifferenceCodes();
    EXPECT_EQ(2, full.length[0xFF]);
    EXPECT_EQ(0b11, full.code[0xFF]);
    EXPECT_EQ(4, full.length[0x00]);
    EXPECT_EQ(0b1010, full.code[0x00]);
    EXPECT_EQ(2, diff.length[0x00]);
    EXPECT_EQ(0b11, diff.code[0x00]);
    // Kraft's equality: the codes fill the code space exactly, and no word is a prefix of another.
    for (const TScreenCodeTable* t : {&full, &diff}) {
        uint64_t space = 0;
        for (int v = 0; v < 256; ++v) {
            ASSERT_GE(t->length[v], 2);
            ASSERT_LE(t->length[v], 16);
            space += uint64_t(1) << (16 - t->length[v]);
        }
        EXPECT_EQ(uint64_t(1) << 16, space);
        for (int a = 0; a < 256; ++a)
            for (int b = 0; b < 256; ++b) {
                if (a == b || t->length[a] > t->length[b]) continue;
                EXPECT_NE(t->code[a], t->code[b] >> (t->length[b] - t->length[a])) << a << " prefixes " << b;
            }
    }
}

TEST(ScreenCodes, Packing) {
    const TScreenCodeTable& full = FullScreenCodes();
    const struct {
        const char* name;
        Image in;
        Image coded;
    } rows[] = {
        {"nothing", {}, {}},
        {"two bits: the upper half only", {0xFF}, {0x00, 0xC0}},
        {"sixteen bits: the upper half only", Repeat(0x00, 4), {0xAA, 0xAA}},
        {"twenty bits: both halves", Repeat(0x00, 5), {0xAA, 0xAA, 0x00, 0xA0}},
        {"a whole word and nothing pending", Repeat(0x00, 8), {0xAA, 0xAA, 0xAA, 0xAA}},
        {"a word and two bits", Cat({Repeat(0x00, 8), {0xFF}}), {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0xC0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.coded, Codes(full, r.in));
    }
}

TEST(ScreenCodes, AnOutputThatDoesNotFitIsRefusedNotCut) {
    const Image screen = screentest::Random(3);
    Image out(100);
    EXPECT_EQ(-1, EncodeRuns(screen.data(), kScreenBytes, out.data(), 100));
    EXPECT_EQ(-1, EncodeRowRuns(screen.data(), kScreenBytes, out.data(), 100));
    EXPECT_EQ(-1, EncodeCodes(FullScreenCodes(), screen.data(), kScreenBytes, out.data(), 100));
}

// Whole screens through the coders and back through the independent decoder.
TEST(ScreenCodes, RoundTripsThroughTheIndependentDecoder) {
    const struct {
        const char* name;
        Image screen;
        Image previous;
    } rows[] = {
        {"blank", screentest::Blank(), screentest::Blank()},
        {"random", screentest::Random(1), screentest::Random(2)},
        {"a menu page", screentest::Page(L"Main Menu", L"Recording: ON"), screentest::Page(L"Main Menu", L"Status")},
        {"a page with the cursor", screentest::Page(L"Station Name", L"River Station", 3, 4),
         screentest::Page(L"Station Name", L"River Station", 2, 3)},
        {"a long page", screentest::Page(L"12345678901234567890", L"~!@#$%^&*()_+{}|:<>?"), screentest::Blank()},
        {"the worst case", screentest::WorstCase(), screentest::Blank()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string error;
        EXPECT_EQ(r.screen, screentest::Decode("e1", Runs(r.screen), error)) << error;
        const Image rowRuns = RowRuns(r.screen);
        EXPECT_LE(rowRuns.size(), size_t(kScreenBytes) * 3 / 2);
        EXPECT_EQ(r.screen, screentest::Decode("e2", rowRuns, error)) << error;
        EXPECT_EQ(r.screen, screentest::Decode("screen2", Codes(FullScreenCodes(), rowRuns), error)) << error;
        // The change from the previous screen, coded with the difference table and applied.
        const Image delta = screentest::Xor(r.previous, r.screen);
        EXPECT_EQ(r.screen, screentest::Decode("delta2", Codes(DifferenceCodes(), RowRuns(delta)), error, &r.previous))
            << error;
        EXPECT_EQ(r.screen, screentest::Decode("e1", Runs(delta), error, &r.previous)) << error;
    }
}

// The longest image of all: more than the 38,400 bytes a work buffer once held, sent whole.
TEST(ScreenCodes, TheWorstCaseIsCodedWhole) {
    const Image screen = screentest::WorstCase();
    const Image rowRuns = RowRuns(screen);
    EXPECT_EQ(size_t(kScreenBytes) * 3 / 2, rowRuns.size());
    const Image coded = Codes(FullScreenCodes(), rowRuns);
    EXPECT_EQ(43200u, coded.size());
    EXPECT_GT(coded.size(), 38400u);
    EXPECT_LE(coded.size() + 4, 0xFFFFu);  // the field with its frame number still fits
    TCriticalLock hold(ScreenCodeLock());
    EXPECT_EQ(43200, CodeRowRunsAndCodes(screen.data(), false));
    EXPECT_TRUE(std::equal(coded.begin(), coded.end(), ScreenCodesBuffer()));
}

}  // namespace
