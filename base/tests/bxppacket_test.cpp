/*
 * Checks how TBXPPacket builds and parses frames. It compares one frame byte for byte, flips every
 * bit to test CRC detection, and round-trips names, 24-bit sequences and data, including 0x10
 * bytes that are doubled. Short or broken frames must be rejected, and name-string cases test the
 * addressing and routing helpers. GetFlagSeq is tested under a virtual clock from one thread and
 * two. Of and Raw convert between TData and byte vectors, and AckOf builds a one-field Ack message
 * whose byte names the answered opcode.
 */
#include "base/values/bxppacket.h"

#include <gtest/gtest.h>

#include "printers.h"

#include <map>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/vclock.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Of(const TData& d) {
    return Bytes(reinterpret_cast<const unsigned char*>(d()), reinterpret_cast<const unsigned char*>(d()) + d.GetLength());
}
TData Raw(const Bytes& b) { return TData(b.data(), static_cast<int>(b.size())); }

// The answered opcode travels as one byte after the Ack opcode; ComOpen comes back as 82 in
// ExampleFrame.
TBXPData AckOf(TProtoOpcode answered) {
    TBXPData d;
    d.Write(TProtoOpcode::Ack);
    d.Write(static_cast<unsigned char>(answered));
    return d;
}

// The expected result of writing AckOf(ComOpen) from "A" to "B" with sequence 0x102030. The
// bit-flip test also uses it as its base.
const Bytes kExampleFrame = {0x10, 0x01, 0x42, 0x2F, 0x41, 0x10, 0x02, 0x00, 0x30, 0x20,
                             0x10, 0x10, 0x00, 0x01, 0x00, 0x52, 0x10, 0x03, 0x01, 0xB8};

TEST(BXPPacket, Crc16Arc) {
    // "123456789" gives the CRC-16/ARC check value, and an empty or negative length gives 0.
    EXPECT_EQ(DoCRC16("123456789", 9), 0xBB3D);
    EXPECT_EQ(DoCRC16("", 0), 0);
    EXPECT_EQ(DoCRC16("x", -1), 0);
    // Over the bytes followed by their CRC, low byte first, the result is 0.
    Bytes b = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x3D, 0xBB};
    EXPECT_EQ(DoCRC16(b.data(), static_cast<int>(b.size())), 0);
}

TEST(BXPPacket, ExampleFrame) {
    TBXPPacket p;
    ASSERT_TRUE(p.Write(L"B", L"A", 0x102030, AckOf(TProtoOpcode::ComOpen)));
    EXPECT_EQ(Of(p.Get()), kExampleFrame);
    EXPECT_TRUE(TBXPPacket::IsValid(p.Get()));

    TBXPPacket q;
    q.Set(Raw(kExampleFrame));
    CString dest, src;
    unsigned int seq = 0;
    TBXPData data;
    // Data holding an earlier field shows that a successful Read replaces it entirely.
    data.Write(TProtoOpcode::Nak);  // replaced, positions back at 0
    ASSERT_TRUE(q.Read(dest, src, seq, data));
    EXPECT_EQ(dest, L"B");
    EXPECT_EQ(src, L"A");
    EXPECT_EQ(seq, 0x102030u);
    EXPECT_EQ(Of(data.Get()), (Bytes{0x00, 0x01, 0x00, 0x52}));
    TProtoOpcode op;
    int len;
    ASSERT_TRUE(data.Read(op, len));
    EXPECT_EQ(op, TProtoOpcode::Ack);
    unsigned char answered;
    ASSERT_TRUE(data.Read(answered));
    EXPECT_EQ(answered, 82);
}

TEST(BXPPacket, EveryChangedByteOrBitIsDetected) {
    // Each byte from index 2 on, the CRC bytes included, is flipped in each of its 8 bits.
    for (size_t i = 2; i < kExampleFrame.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes b = kExampleFrame;
            b[i] ^= static_cast<unsigned char>(1 << bit);
            EXPECT_FALSE(TBXPPacket::IsValid(Raw(b))) << i << ":" << bit;
            TBXPPacket p;
            p.Set(Raw(b));
            CString dest = L"keep", src = L"keep";
            unsigned int seq = 7;
            TBXPData data;
            data.Write(TProtoOpcode::Ping);
            // A rejected frame leaves every output as it was.
            EXPECT_FALSE(p.Read(dest, src, seq, data));
            EXPECT_EQ(dest, L"keep");  // nothing changed
            EXPECT_EQ(seq, 7u);
            EXPECT_EQ(data.GetFirstOpcode(), TProtoOpcode::Ping);
        }
    }
    // A longer frame with every byte value in it.
    TBXPData all;
    all.Write(TProtoOpcode::FileData);
    for (int v = 0; v < 256; ++v) all.Write(static_cast<unsigned char>(v));
    TBXPPacket p;
    p.Write(L"STATION_3:X", L"PC", 0x101010, all);
    const Bytes good = Of(p.Get());
    for (size_t i = 2; i < good.size(); ++i) {
        Bytes b = good;
        // One bit per byte, with the bit position cycling as the index grows.
        b[i] ^= static_cast<unsigned char>(1 << (i % 8));
        EXPECT_FALSE(TBXPPacket::IsValid(Raw(b))) << i;
    }
}

TEST(BXPPacket, RoundTripsAndSizes) {
    struct Case {
        const wchar_t* dest;
        const wchar_t* src;
        unsigned int seq;
        Bytes data;
    } cases[] = {
        {L"*", L"MAINAPP", 0, {}},
        {L"B", L"A", 0xFFFFFF, {0x10, 0x10, 0x10}},
        {L"UNIT_12:TARGET", L"SRC", 0x10, {0x10, 0x03, 0x10, 0x01, 0x10, 0x02}},
        {L"St\u00e9", L"x", 0xABCDEF12, {0x00}},  // only the low three bytes travel
        {L"", L"", 5, {0x2F, 0x2F}},
    };
    for (const auto& c : cases) {
        TBXPData data;
        if (!c.data.empty()) data.Write(c.data.data(), static_cast<int>(c.data.size()));
        TBXPPacket p;
        ASSERT_TRUE(p.Write(c.dest, c.src, c.seq, data));
        // Names count as their ANSI bytes, the form they take in the frame.
        const int names = static_cast<int>(CString(c.dest).ToAnsi().size() + CString(c.src).ToAnsi().size());
        // Each data byte may double, and the fixed parts of a frame add at most 16 bytes. The 0x10
        // case at the end reaches this bound exactly.
        EXPECT_LE(p.Get().GetLength(), 2 * static_cast<int>(c.data.size()) + names + 16);
        CString dest, src;
        unsigned int seq;
        TBXPData back;
        ASSERT_TRUE(p.Read(dest, src, seq, back)) << c.dest;
        EXPECT_EQ(dest, c.dest);
        EXPECT_EQ(src, c.src);
        // Only the low three bytes survive: 0xABCDEF12 comes back as 0xCDEF12.
        EXPECT_EQ(seq, c.seq & 0xFFFFFF);
        EXPECT_EQ(Of(back.Get()), c.data) << c.dest;
    }
    // Data made only of 0x10 doubles; the flag sequence's 0x10 bytes double too.
    TBXPData tens;
    Bytes ten(100, 0x10);
    tens.Write(ten.data(), 100);
    TBXPPacket p;
    p.Write(L"A", L"B", 0x101010, tens);
    // 100 doubled data bytes plus two 1-byte names plus 16 gives 218.
    EXPECT_EQ(p.Get().GetLength(), 2 * 100 + 2 + 16);
}

TEST(BXPPacket, ShortOrBrokenFrames) {
    struct Case {
        const char* what;
        Bytes frame;
    } cases[] = {
        {"empty", {}},
        {"start marker only", {0x10, 0x01}},
        {"no names, too short", {0x10, 0x01, 0x10, 0x03, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(TBXPPacket::IsValid(Raw(c.frame))) << c.what;
        TBXPPacket p;
        p.Set(Raw(c.frame));
        CString d, s;
        unsigned int seq;
        TBXPData data;
        EXPECT_FALSE(p.Read(d, s, seq, data)) << c.what;
    }
    // A frame with no '/' and no 0x10 after the names, whose CRC is right: read within bounds.
    Bytes f = {0x10, 0x01, 'N', 'O', 'S', 'L', 'A', 'S', 'H', 'X', 'Y', 0x10, 0x03};
    // The CRC covers everything after the first two bytes and is appended low byte first.
    const unsigned short crc = DoCRC16(f.data() + 2, static_cast<int>(f.size()) - 2);
    f.push_back(static_cast<unsigned char>(crc));
    f.push_back(static_cast<unsigned char>(crc >> 8));
    TBXPPacket p;
    p.Set(Raw(f));
    CString d, s;
    unsigned int seq = 1;
    TBXPData data;
    // With no '/' the whole text before the end becomes the destination. The source and data are
    // empty and the sequence is 0.
    ASSERT_TRUE(p.Read(d, s, seq, data));
    EXPECT_EQ(d, L"NOSLASHXY");
    EXPECT_EQ(s, L"");
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(data.Get().GetLength(), 0);
}

TEST(BXPPacket, Addressing) {
    struct Mine {
        const wchar_t* dest;
        const wchar_t* name;
        bool mine;
    } mine[] = {
        {L"*", L"X", true},         {L"station", L"STATION", true}, {L"* ", L"X", false},
        {L"X", L"Y", false},        {L"\u00e9t\u00e9", L"\u00c9T\u00c9", true}, {L"**", L"X", false},
    };
    for (const auto& c : mine) {
        // "*" matches any name, and other names match regardless of case, accented letters
        // included. "* " and "**" match nothing.
        EXPECT_EQ(TBXPPacket::MyMessage(c.dest, c.name), c.mine) << c.dest;
        TBXPPacket p;
        p.Write(c.dest, L"SRC", 1, TBXPData());
        // IsMine gives the same answer from a built frame, and false for an empty TData.
        EXPECT_EQ(TBXPPacket::IsMine(p.Get(), c.name), c.mine) << c.dest;
    }
    EXPECT_FALSE(TBXPPacket::IsMine(TData(), L"X"));

    struct Repeat {
        const wchar_t* dest;
        const wchar_t* name;
        bool repeat;
    } repeats[] = {
        {L"UNIT_12:TARGET", L"unit", true}, {L"UNIT", L"UNIT", false}, {L"OTHER_1:T", L"UNIT", false},
        {L"*_X", L"UNIT", true},
    };
    // True for a destination with a name's unit then '_', in any case, and for "*_", but not for
    // the bare name.
    for (const auto& c : repeats) EXPECT_EQ(TBXPPacket::RepeatMessage(c.dest, c.name), c.repeat) << c.dest;

    struct Route {
        const wchar_t* name;
        const wchar_t* unit;
        const wchar_t* path;
        int port;
    } routes[] = {
        {L"UNIT_12:TARGET", L"UNIT", L"TARGET", 12}, {L"UNIT_A:B", L"UNIT", L"B", 0},
        {L"UNIT_NEXT_X", L"UNIT", L"NEXT_X", 0},     {L"UNIT", L"UNIT", L"", 0},
        {L"U_3:A_4:B", L"U", L"A_4:B", 3},           {L"U_A_3:B", L"U", L"A_3:B", 0},
        {L"U_123:T", L"U", L"T", 23},                {L"U_:T", L"U", L"T", 0},
        {L"U_x7:T", L"U", L"T", 7},                  {L"_5:T", L"", L"T", 5},
    };
    // Port digits keep only the last two (123 gives 23), non-digits among them are skipped (x7
    // gives 7), and none at all gives 0.
    for (const auto& c : routes) {
        EXPECT_EQ(TBXPPacket::GetUnitID(c.name), c.unit) << c.name;
        EXPECT_EQ(TBXPPacket::GetRepeatToPath(c.name), c.path) << c.name;
        EXPECT_EQ(TBXPPacket::GetRepeatToPort(c.name), c.port) << c.name;
    }

    struct From {
        const wchar_t* path;
        const wchar_t* result;
    } froms[] = {
        {L"UNIT_3:T", L"UNIT_3:SRC"}, {L"UNIT_T", L"UNIT_SRC"}, {L"UNIT", L"UNIT"}, {L"_3:T", L"_3:T"},
    };
    // The part after the unit and '_' becomes the given port and the source, or just the source
    // when there is no port. A bare unit or an empty unit comes back unchanged.
    for (const auto& c : froms) EXPECT_EQ(TBXPPacket::GetRepeatFromPath(c.path, L"SRC", L"3:"), c.result) << c.path;
}

TEST(BXPPacket, CopiesShareTheFrame) {
    TBXPPacket a;
    a.Write(L"B", L"A", 1, AckOf(TProtoOpcode::Login));
    TBXPPacket b(a), c;
    c = a;
    // Both copies point at the same bytes, so the frame is shared rather than duplicated.
    EXPECT_EQ(b.Get()(), a.Get()());
    EXPECT_EQ(Of(c.Get()), Of(a.Get()));
}

TEST(BXPPacket, FlagSequenceFromTheTickCount) {
    // Under the virtual clock the tick count stays fixed unless Advance moves it.
    ASSERT_TRUE(VirtualClock::Select());  // time stands still unless moved
    const unsigned int base = GetTickCount() % 16777215u;
    std::vector<unsigned int> seen;
    for (int i = 0; i < 1000; ++i) seen.push_back(GetFlagSeq());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_LE(seen[i], 0xFFFFFFu);
        if (i) {
            EXPECT_NE(seen[i], seen[i - 1]) << i;  // within one millisecond
        }
        // With time fixed, successive values alternate between base and base + 1.
        EXPECT_TRUE(seen[i] == base || seen[i] == base + 1) << seen[i];
    }
    ASSERT_TRUE(VirtualClock::Advance(5));
    // After 5 ms the value follows the tick count again, modulo 16777215.
    EXPECT_EQ(GetFlagSeq(), (base + 5) % 16777215u);
}

// Two threads drawing a million flag sequences each while the clock stands still. In the order
// they are handed out no value follows itself, so no value can make up more than half of them.
TEST(BXPPacket, FlagSequenceFromTwoThreads) {
    ASSERT_TRUE(VirtualClock::Select());
    constexpr int kCalls = 1000000;
    std::vector<unsigned int> a(kCalls), b(kCalls);
    std::thread t1([&a] {
        for (auto& v : a) v = GetFlagSeq();
    });
    std::thread t2([&b] {
        for (auto& v : b) v = GetFlagSeq();
    });
    t1.join();
    t2.join();
    std::map<unsigned int, int> counts;
    for (unsigned int v : a) ++counts[v];
    for (unsigned int v : b) ++counts[v];
    for (const auto& [value, count] : counts) {
        EXPECT_LE(value, 0xFFFFFFu);
        // No value may appear more than kCalls times, which is half of the 2 * kCalls drawn.
        EXPECT_LE(count, kCalls) << value;  // at most half of the 2 * kCalls
    }
    // At least two distinct values must appear.
    EXPECT_GE(counts.size(), 2u);
}

}  // namespace
