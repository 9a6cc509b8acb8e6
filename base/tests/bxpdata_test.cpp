#include "base/values/bxpdata.h"

#include <gtest/gtest.h>

#include "printers.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Of(const TBXPData& b) {
    const TData d = b.Get();
    return Bytes(reinterpret_cast<const unsigned char*>(d()), reinterpret_cast<const unsigned char*>(d()) + d.GetLength());
}

TBXPData From(const Bytes& bytes) {
    TBXPData b;
    b.Set(TData(bytes.data(), static_cast<int>(bytes.size())));
    return b;
}

TEST(BXPData, FieldLayouts) {
    struct Case {
        const char* what;
        std::function<void(TBXPData&)> build;
        Bytes bytes;
    } cases[] = {
        {"int", [](TBXPData& b) { b.Write(TProtoOpcode::Value); b.Write(5); },
         {0x1C, 0x04, 0x00, 0x05, 0x00, 0x00, 0x00}},
        {"wide strings", [](TBXPData& b) { b.Write(TProtoOpcode::Login); b.Write(L"abc"); b.Write(L""); },
         {0x23, 0x05, 0x00, 0x61, 0x62, 0x63, 0x00, 0x00}},
        {"encapsulated", [](TBXPData& b) {
             b.StartEncapsulate();
             b.Write(TProtoOpcode::Ack);
             b.Write(static_cast<unsigned char>(82));
             b.StopEncapsulate();
         },
         {0x51, 0x04, 0x00, 0x00, 0x01, 0x00, 0x52}},
        {"widths", [](TBXPData& b) {
             b.Write(TProtoOpcode::OpSpecialCmd);
             b.Write('A');
             b.Write(static_cast<unsigned short>(0x1234));
             b.Write(static_cast<DWORD>(0xA1B2C3D4u));
             b.Write(-2);
         },
         {0x81, 0x0B, 0x00, 0x41, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"short reals", [](TBXPData& b) { b.Write(TProtoOpcode::Curdata); b.Write(1.0); b.Write(0.1); b.Write(123.456); },
         {0x03, 0x0C, 0x00, 0x00, 0x00, 0xF0, 0x3F, 0x9A, 0x99, 0xB9, 0x3F, 0x2F, 0xDD, 0x5E, 0x40}},
        {"8-bit text and raw bytes", [](TBXPData& b) {
             b.Write(TProtoOpcode::Dir);
             b.Write("a\xE9");
             b.Write(L"\u20ac");
             b.Write("\x01\x02\x03", 2);
         },
         {0x49, 0x07, 0x00, 0x61, 0xE9, 0x00, 0x80, 0x00, 0x01, 0x02}},
        {"two fields", [](TBXPData& b) {
             b.Write(TProtoOpcode::Ack);
             b.Write(static_cast<unsigned char>(35));
             b.Write(TProtoOpcode::EOT);
         },
         {0x00, 0x01, 0x00, 0x23, 0x10, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        TBXPData b;
        c.build(b);
        EXPECT_EQ(Of(b), c.bytes) << c.what;
    }
}

TEST(BXPData, WrappingAWholeMessage) {
    TBXPData inner;
    inner.Write(TProtoOpcode::ComOpen);
    inner.Write(static_cast<unsigned char>(2));
    TBXPData outer;
    outer.Write(inner);
    EXPECT_EQ(Of(outer), (Bytes{0x51, 0x04, 0x00, 0x52, 0x01, 0x00, 0x02}));
    TProtoOpcode op;
    int len;
    ASSERT_TRUE(outer.Read(op, len));
    EXPECT_EQ(op, TProtoOpcode::Data);
    EXPECT_EQ(len, 4);
    // A long inner message gets the whole length in the wrapper.
    TBXPData big, wrap;
    big.Write(TProtoOpcode::FileData);
    std::vector<char> bytes(3000, 'x');
    big.Write(bytes.data(), 3000);
    wrap.Write(big);
    EXPECT_EQ(wrap.GetFirstLen(), 3003);
}

TEST(BXPData, ShortReal) {
    struct Case {
        double v;
        DWORD bits;
        double back;
    } cases[] = {
        {1.0, 0x3FF00000u, 1.0},
        {0.1, 0x3FB9999Au, 0.10000002384185791},
        {123.456, 0x405EDD2Fu, 123.45599365234375},
        {0.0, 0u, 0.0},
        {-2.0, 0xC0000000u, -2.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TBXPData::ShortR(c.v), c.bits) << c.v;
        EXPECT_EQ(TBXPData::LongR(c.bits), c.back) << c.v;
    }
    // The rounding carry runs into the exponent: the largest mantissa rounds up to 2.0.
    EXPECT_EQ(TBXPData::ShortR(std::nextafter(2.0, 0.0)), 0x40000000u);
}

TEST(BXPData, EmptyBuffer) {
    TBXPData b;
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(b.GetFirstOpcode(), TProtoOpcode::EOT);
        EXPECT_EQ(b.GetFirstLen(), 0);
        TProtoOpcode op = TProtoOpcode::Ack;
        int len = 7;
        EXPECT_FALSE(b.Read(op, len));
        EXPECT_EQ(op, TProtoOpcode::EOT);
        EXPECT_EQ(len, 0);
        b.Write(TProtoOpcode::Ack);
        b.Clear();
    }
}

TEST(BXPData, ReadingAMessage) {
    TBXPData b;
    b.Write(TProtoOpcode::Value);
    b.Write(-7);
    b.Write(0.5);
    b.Write(L"name");
    b.Write(static_cast<unsigned short>(65535));
    b.Write(TProtoOpcode::OpSpecialData);
    b.Write(static_cast<DWORD>(0xFFFFFFFFu));
    b.Write(static_cast<unsigned char>(200));
    b.Write('c');
    b.Write(TProtoOpcode::Ack);

    TBXPData r(b);  // a copy reads from the start
    TProtoOpcode op;
    int len;
    ASSERT_TRUE(r.Read(op, len));
    EXPECT_EQ(op, TProtoOpcode::Value);
    EXPECT_EQ(len, 15);
    EXPECT_EQ(r.GetNextOpcode(), TProtoOpcode::OpSpecialData);
    EXPECT_EQ(r.GetNextLen(), 6);
    EXPECT_EQ(static_cast<unsigned char>(r.GetNextData()[0]), 0xFF);
    int i;
    double d;
    char name[5];
    unsigned short us;
    ASSERT_TRUE(r.Read(i));
    ASSERT_TRUE(r.Read(d));
    ASSERT_TRUE(r.Read(name));
    ASSERT_TRUE(r.Read(us));
    EXPECT_EQ(i, -7);
    EXPECT_EQ(d, 0.5);
    EXPECT_STREQ(name, "name");
    EXPECT_EQ(us, 65535);
    EXPECT_FALSE(r.Read(us));  // the field is used up

    ASSERT_TRUE(r.Read(op, len));
    EXPECT_EQ(op, TProtoOpcode::OpSpecialData);  // opcodes from 128 up stay positive
    EXPECT_EQ(static_cast<int>(op), 130);
    DWORD u;
    ASSERT_TRUE(r.Read(u));
    EXPECT_EQ(u, 0xFFFFFFFFu);
    // The rest of a field is skipped by the next Read of opcode and length.
    ASSERT_TRUE(r.Read(op, len));
    EXPECT_EQ(op, TProtoOpcode::Ack);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(r.GetNextOpcode(), TProtoOpcode::EOT);  // the last field
    EXPECT_EQ(r.GetNextLen(), 0);
    EXPECT_FALSE(r.Read(op, len));
    EXPECT_EQ(op, TProtoOpcode::EOT);
    EXPECT_FALSE(r.Read(op, len));

    r.Rewind();
    ASSERT_TRUE(r.Read(op, len));
    EXPECT_EQ(op, TProtoOpcode::Value);
}

TEST(BXPData, BoundsOfTypedReads) {
    // Before the first Read of opcode and length typed reads fail, except into a CString.
    TBXPData b = From({0x49, 0x02, 0x00, 'a', 0x00, 0x05, 0x01, 0x00, 0x07});
    unsigned char c;
    char s[8];
    EXPECT_FALSE(b.Read(c));
    EXPECT_FALSE(b.Read(s));
    CString text;
    ASSERT_TRUE(b.Read(text));
    EXPECT_EQ(text, L"I\u0002");  // from the start of the buffer up to the first zero

    // A read passing the field end fails and moves nothing.
    TBXPData r = From({0x05, 0x03, 0x00, 0x01, 0x02, 0x03, 0x06, 0x01, 0x00, 0x09});
    TProtoOpcode op;
    int len;
    ASSERT_TRUE(r.Read(op, len));
    DWORD u;
    EXPECT_FALSE(r.Read(u));
    unsigned short us;
    ASSERT_TRUE(r.Read(us));
    EXPECT_EQ(us, 0x0201);
    EXPECT_FALSE(r.Read(us));
    ASSERT_TRUE(r.Read(c));
    EXPECT_EQ(c, 3);
    ASSERT_TRUE(r.Read(op, len));
    EXPECT_EQ(op, static_cast<TProtoOpcode>(6));
    ASSERT_TRUE(r.Read(c));
    EXPECT_EQ(c, 9);

    // A field whose stated length runs past the buffer is read up to the buffer's end.
    TBXPData t = From({0x47, 0xFF, 0x00, 0x01, 0x02});
    ASSERT_TRUE(t.Read(op, len));
    EXPECT_EQ(len, 255);
    unsigned char two[2], three[3];
    EXPECT_FALSE(t.Read(three, 3));
    ASSERT_TRUE(t.Read(two, 2));
    EXPECT_EQ(t.GetNextOpcode(), TProtoOpcode::EOT);
    EXPECT_FALSE(t.Read(op, len));
    // The inspecting lengths answer what the buffer holds, so that a copy of that many bytes
    // from the field's data stays within it.
    EXPECT_EQ(t.GetFirstLen(), 2);
    TBXPData cut = From({0x00, 0x01, 0x00, 0x07, 0x48, 0x10, 0x27, 0xAA});
    ASSERT_TRUE(cut.Read(op, len));
    EXPECT_EQ(cut.GetNextOpcode(), static_cast<TProtoOpcode>(0x48));
    EXPECT_EQ(cut.GetNextLen(), 1);
    EXPECT_EQ(static_cast<unsigned char>(cut.GetNextData()[0]), 0xAA);

    // String reads: the terminator must lie within the field, the string within the target.
    TBXPData v = From({0x49, 0x03, 0x00, 'a', 'b', 'c', 0x49, 0x03, 0x00, 'x', 'y', 0x00});
    ASSERT_TRUE(v.Read(op, len));
    EXPECT_FALSE(v.Read(s));  // no terminator before the field end
    ASSERT_TRUE(v.Read(op, len));
    char small[2];
    EXPECT_FALSE(v.Read(small));  // "xy" and its zero need 3 bytes
    ASSERT_TRUE(v.Read(s));
    EXPECT_STREQ(s, "xy");
    TBXPData w = From({0x49, 0x02, 0x00, 'a', 'b'});
    ASSERT_TRUE(w.Read(op, len));
    EXPECT_FALSE(w.Read(text));  // no terminator before the buffer end
    CString high;
    TBXPData x = From({0x49, 0x03, 0x00, 0xE9, 0x80, 0x00});
    ASSERT_TRUE(x.Read(op, len));
    ASSERT_TRUE(x.Read(high));
    EXPECT_EQ(high, L"\u00e9\u20ac");
}

TEST(BXPData, GetCharPtrStaysWithinTheBuffer) {
    TBXPData b = From({0x47, 0x02, 0x00, 'p', 'q', 0x00, 0x00, 0x00});
    TProtoOpcode op;
    int len;
    ASSERT_TRUE(b.Read(op, len));
    const char* p = b.GetCharPtr(len);
    EXPECT_EQ(p[0], 'p');
    EXPECT_EQ(p[1], 'q');
    const char* end = b.GetCharPtr(1000);
    const char* after = b.GetCharPtr(1);
    EXPECT_EQ(after - end, 3);  // the position stops at the end of the buffer
    ASSERT_TRUE(b.Read(op, len));  // the next field is still found
    EXPECT_EQ(op, TProtoOpcode::Ack);
}

TEST(BXPData, FirstFieldAndCopies) {
    TBXPData b;
    b.Write(TProtoOpcode::OpSpecialCmd);
    b.Write("run");
    EXPECT_EQ(b.GetFirstOpcode(), TProtoOpcode::OpSpecialCmd);
    EXPECT_EQ(b.GetFirstLen(), 4);
    EXPECT_STREQ(b.GetFirstData(), "run");

    // A copy shares the bytes; writing to it leaves the original as it was.
    TBXPData c;
    c = b;
    c.Write(TProtoOpcode::Ack);
    EXPECT_EQ(Of(b).size(), 7u);
    EXPECT_EQ(Of(c).size(), 10u);
    // A copy starts with no open field: further values belong to no field.
    TBXPData d(b);
    d.Write(static_cast<unsigned char>(1));
    EXPECT_EQ(d.GetFirstLen(), 4);
}

}  // namespace
