// The self-timed message formats that follow the telemetry layouts (pseudobinary B, the two
// fire-weather layouts) and the bit-packed INSAT message.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tests/outputtest.h"
#include "satellite/corvane.h"
#include "satellite/selftimedtag.h"
#include "testsupport/reportlines.h"

using enginetest::At;

namespace {

std::string Str(const TData& d) { return std::string(static_cast<const char*>(d), static_cast<size_t>(d.GetLength())); }

class SelfTimedFormats : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::UseVirtualClockAt(At(12, 40, 0));
        msgr.Time = L"00:00:00";
        msgr.Interval = L"01:00:00";
        // The tests make the self-timed tags themselves, without the transmitter's output tags.
        g_outputTagProviders.Remove(&corvane);
    }
    void TearDown() override { tags.clear(); }
    // A tag read by position (no scheduled time, no log).
    TSelfTimedTag& Make(const wchar_t* name, int numVals = 1, const wchar_t* content = L"All") {
        TOutput& o = station.Add(name);
        o.m_LogScheduledTime = false;
        o.m_Log = L"";
        tags.push_back(std::make_unique<TSelfTimedTag>(o, corvane, 1));
        TSelfTimedTag& t = *tags.back();
        t.Content = content;
        t.NumVals = numVals;
        return t;
    }
    // Oldest first.
    static void Feed(TSelfTimedTag& tag, const std::vector<double>& values, int fromMinute = 0) {
        int m = fromMinute;
        for (double v : values) {
            CSensorData r = outputtest::Reading(v, At(12, m, 0));
            m += 5;
            tag.ProcessData(r, false);
        }
    }
    std::string Message() {
        TData message;
        EXPECT_TRUE(msgr.FormatMessage(message));
        return Str(message);
    }

    testsupport::ReportLines lines{testsupport::kDebugToError};
    outputtest::Station station{1};
    TCorvane corvane{2};
    TSelfTimedMsgr& msgr = corvane.m_SelfTimed;
    std::vector<std::unique_ptr<TSelfTimedTag>> tags;
};

}  // namespace

TEST_F(SelfTimedFormats, BinIntAndNonInt) {
    // The telemetry layout's worked example without group number and battery; the newest values are
    // 20 minutes older than the transmission at 13:00.
    TSelfTimedTag& a = Make(L"HG", 2);
    TSelfTimedTag& b = Make(L"PC", 2);
    Make(L"Off", 2, L"Exclude");
    a.GetOutput().m_RightDigits = 2;
    b.GetOutput().m_RightDigits = 2;
    Feed(a, {12.30, 12.34}, 35);
    Feed(b, {-12.34}, 40);
    msgr.NumVals = 2;
    msgr.Format = L"Bin Int";
    EXPECT_EQ("B1T@SR?ln@SN///", Message());
    EXPECT_EQ(2, lines.Count(REPORT_DEBUG, L"Updated iOffset to 20")) << lines.All();
    msgr.Format = L"Bin Non-Int";
    EXPECT_EQ("B1T@SR@SN?ln///", Message());
    // Bin Int writes the messenger's count for every tag; Non-Int each tag's own.
    msgr.Format = L"Bin Int";
    msgr.NumVals = 3;
    EXPECT_EQ("B1T@SR?ln@SN/////////", Message());
    msgr.Format = L"Bin Non-Int";
    b.NumVals = 1;
    EXPECT_EQ("B1T@SR@SN?ln", Message());
    // No tag taking part.
    a.Content = L"Exclude";
    b.Content = L"Exclude";
    for (const wchar_t* f : {L"Bin Int", L"Bin Non-Int"}) {
        msgr.Format = f;
        EXPECT_EQ("B1?", Message());
    }
}

TEST_F(SelfTimedFormats, FireWeather) {
    // The telemetry layout's example: every field from the tag's newest reading.
    const struct {
        const wchar_t* label;
        double value;  // NaN: no reading
    } fields[] = {{L"PCH", 1.5}, {L"USH", 12},   {L"UDH", 270}, {L"TAH", -5},  {L"MTH", 10},  {L"XRH", 45},
                  {L"VBH", 12.6}, {L"PAH", NAN}, {L"UGX", 18},  {L"UPH", 20},  {L"MMH", 9},   {L"rdh", 850}};
    for (const auto& f : fields) {
        TSelfTimedTag& t = Make(f.label, 2);
        if (!std::isnan(f.value)) Feed(t, {0, f.value});
    }
    msgr.Format = L"NIFC";
    EXPECT_EQ("\r\n01.50\r\n012\r\n270\r\n-05\r\n010\r\n045\r\n12.6\r\n/////\r\n018\r\n020\r\n009\r\n0850", Message());
    msgr.Format = L"NFDRS";
    EXPECT_EQ("\r\n01.50\r\n012\r\n270\r\n-05\r\n045\r\n12.6\r\n0850\r\n/////\r\n018\r\n020\r\n010\r\n009", Message());
    // NFDRS needs RDH; NIFC does not, and writes no line for it.
    tags.pop_back();
    msgr.Format = L"NIFC";
    EXPECT_EQ("\r\n01.50\r\n012\r\n270\r\n-05\r\n010\r\n045\r\n12.6\r\n/////\r\n018\r\n020\r\n009", Message());
    msgr.Format = L"NFDRS";
    TData message;
    EXPECT_FALSE(msgr.FormatMessage(message));
    EXPECT_EQ(0, message.GetLength());
    CString text = L"old";
    EXPECT_FALSE(msgr.FormatNFDRS(text));
    EXPECT_TRUE(text.IsEmpty());
    // Nothing is inserted: formatting fails before the transmitter is asked.
    EXPECT_FALSE(msgr.FormatAndSend());
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"Failed formatting self-timed tx data.")) << lines.All();
}

// ---- INSAT ----

namespace {

// Bits of the message from the first, most significant bit first.
struct Bits {
    explicit Bits(const std::string& b) : bytes(b) {}
    int At(size_t i) const { return (static_cast<unsigned char>(bytes[i / 8]) >> (7 - i % 8)) & 1; }
    unsigned Field(size_t from, int n) const {
        unsigned v = 0;
        for (int k = 0; k < n; ++k) v = v << 1 | static_cast<unsigned>(At(from + static_cast<size_t>(k)));
        return v;
    }
    std::string Text(size_t from, size_t n) const {
        std::string s;
        for (size_t k = 0; k < n; ++k) s += static_cast<char>('0' + At(from + k));
        return s;
    }
    std::string bytes;
};

// A frame's offsets: hour 0, channels at 5, 16, 27, flags at 38, slots from 49 (15 bits each), closing bit 199.
constexpr size_t kSlot0 = 49;
size_t SlotAt(int frame, int slot) { return static_cast<size_t>(frame) * 200 + kSlot0 + static_cast<size_t>(slot) * 15; }

}  // namespace

TEST_F(SelfTimedFormats, InsatSizeSlotsAndClamping) {
    msgr.Type = L"INSAT";
    msgr.Format = L"NIFC";  // ignored for INSAT
    // No data tag: the header and ten zero slots.
    {
        const std::string m = Message();
        ASSERT_EQ(25u, m.size());
        const Bits bits(m);
        EXPECT_EQ(13u, bits.Field(0, 5));
        EXPECT_EQ("0000000000" "0" "0111111111" "1" "1111111111" "0" "0000000000" "0", bits.Text(5, 44));
        for (size_t i = kSlot0; i < 200; ++i) EXPECT_EQ(0, bits.At(i)) << i;
    }
    TSelfTimedTag& a = Make(L"Stage", 2);
    TSelfTimedTag& b = Make(L"Temp", 8);
    a.SetSequence(3);
    b.SetSequence(5);
    Feed(a, {2000, -3.2});
    Feed(b, {1, 2, 3, 4, 5, 6, 7, 8.5});
    const std::string one = Message();
    ASSERT_EQ(25u, one.size());
    const Bits bits(one);
    // Sequence 3 with two values: channels 2 and 3, newest first: -3.2 is 0, 2000 is 1023.
    EXPECT_EQ(0u, bits.Field(SlotAt(0, 0), 11));
    EXPECT_EQ(2u, bits.Field(SlotAt(0, 0) + 11, 4));
    EXPECT_EQ(1023u << 1, bits.Field(SlotAt(0, 1), 11));  // ten ones, even parity 0
    EXPECT_EQ(3u, bits.Field(SlotAt(0, 1) + 11, 4));
    // 8.5 rounds to 9 (two ones: parity 0), channel 4.
    EXPECT_EQ(9u << 1, bits.Field(SlotAt(0, 2), 11));
    EXPECT_EQ(4u, bits.Field(SlotAt(0, 2) + 11, 4));
    EXPECT_EQ(11u, bits.Field(SlotAt(0, 9) + 11, 4));
    EXPECT_EQ(0, bits.At(199));
    // Eleven values: two frames, the second header after the tenth slot and its closing bit.
    b.NumVals = 9;
    Feed(b, {9});
    const std::string two = Message();
    ASSERT_EQ(50u, two.size());
    const Bits b2(two);
    EXPECT_EQ(13u, b2.Field(200, 5));
    EXPECT_EQ(1u, b2.Field(SlotAt(1, 0), 10));  // the oldest of b
    EXPECT_EQ(12u, b2.Field(SlotAt(1, 0) + 11, 4));
    for (int s = 1; s < 10; ++s) EXPECT_EQ(0u, b2.Field(SlotAt(1, s), 15)) << s;
    EXPECT_EQ(0, b2.At(399));
    // The display shows the bytes in upper-case hexadecimal pairs.
    CString shown;
    ASSERT_TRUE(msgr.BuildMessageText(shown));
    ASSERT_EQ(2 + 100, shown.GetLength());
    EXPECT_EQ(CString(L"0x"), shown.Left(2));
    for (int i = 2; i < shown.GetLength(); ++i) EXPECT_TRUE(std::iswdigit(shown[i]) || (shown[i] >= L'A' && shown[i] <= L'F'));
    // Shown, the hour is the present one (12, 01100): 0x60 with the first bits of C1 (0); the
    // bytes that hold no hour are those sent.
    EXPECT_EQ(CString(L"60"), shown.Mid(2, 2));
    EXPECT_EQ(CString(L"60"), shown.Mid(2 + 2 * 25, 2));
    for (size_t i = 1; i < two.size(); ++i) {
        if (i == 25) continue;
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(two[i]));
        EXPECT_EQ(CString(hex), shown.Mid(static_cast<int>(2 + 2 * i), 2)) << i;
    }
}

TEST_F(SelfTimedFormats, InsatHeaderChannelsAndSignFlags) {
    msgr.Type = L"INSAT TDMA";
    // Part of the example: hour 13, C1 300, C2 missing.
    TSelfTimedTag& c1 = Make(L"c1", 1);
    Feed(c1, {299.6});
    TSelfTimedTag& c3 = Make(L"C3", 1);
    Feed(c3, {12});
    TSelfTimedTag& at = Make(L"AirTemp", 1, L"Exclude");
    CSensorData cold = outputtest::Reading(-0.5, At(12, 0, 0));
    at.GetOutput().SetData(cold);
    Bits bits(Message());
    EXPECT_EQ("01101" "0100101100" "0" "0111111111" "1", bits.Text(0, 27));
    EXPECT_EQ(12u << 1, bits.Field(27, 11));
    EXPECT_EQ(0x20u << 1 | 1, bits.Field(38, 11));
    // "c1" is data too: slot 0, channel Sequence - 1.
    EXPECT_EQ(300u, bits.Field(kSlot0, 10));
    EXPECT_EQ(static_cast<unsigned>(c1.GetSequence() - 1), bits.Field(kSlot0 + 11, 4));
    // "C3" (exact) is not data: the next slot is empty.
    EXPECT_EQ(0u, bits.Field(SlotAt(0, 1), 15));
    // An excluded header channel reads as missing.
    c3.Content = L"Exclude";
    bits = Bits(Message());
    EXPECT_EQ(1023u << 1, bits.Field(27, 11));
}

TEST_F(SelfTimedFormats, InsatParityOverRandomHeaderValues) {
    msgr.Type = L"INSAT";
    TSelfTimedTag& c1 = Make(L"C1", 1);
    TSelfTimedTag& c2 = Make(L"C2", 1);
    std::mt19937 gen(93);
    std::uniform_int_distribution<int> value(-50, 1100);
    for (int i = 0; i < 200; ++i) {
        const int v1 = value(gen), v2 = value(gen);
        Feed(c1, {static_cast<double>(v1)});
        Feed(c2, {static_cast<double>(v2)});
        const Bits bits(Message());
        for (auto [from, v] : {std::pair<size_t, int>{5, v1}, {16, v2}}) {
            const unsigned field = bits.Field(from, 10);
            EXPECT_EQ(static_cast<unsigned>(std::clamp(v, 0, 1023)), field);
            EXPECT_EQ(__builtin_popcount(field) % 2, bits.At(from + 10)) << v;
        }
    }
}

TEST_F(SelfTimedFormats, InsatSequencesAndMissingReadings) {
    msgr.Type = L"INSAT";
    TSelfTimedTag& a = Make(L"A", 1);
    TSelfTimedTag& b = Make(L"B", 2);
    TSelfTimedTag& z = Make(L"Z", 1);
    a.SetSequence(1);
    b.SetSequence(1);
    z.SetSequence(0);
    Feed(a, {5});
    Feed(b, {7});  // one value of two
    std::vector<CString> messages;
    EXPECT_FALSE(msgr.ValidateSequences(messages));
    EXPECT_EQ((std::vector<CString>{L"Z: SelfTimed sequence 0 is never sent", L"SelfTimed sequences overlap"}), messages);
    // The first of equal sequences only; Sequence 0 is never packed.
    Bits bits(Message());
    EXPECT_EQ(5u, bits.Field(kSlot0, 10));
    EXPECT_EQ(0u, bits.Field(SlotAt(0, 1), 15));
    // A missing reading is 0 (not the previous slot's value), with its channel.
    b.SetSequence(2);
    bits = Bits(Message());
    EXPECT_EQ(7u, bits.Field(SlotAt(0, 1), 10));
    EXPECT_EQ(0u, bits.Field(SlotAt(0, 2), 11));
    EXPECT_EQ(2u, bits.Field(SlotAt(0, 2) + 11, 4));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"B: no reading for INSAT value 1, 0 sent")) << lines.All();
}

TEST_F(SelfTimedFormats, ADamagedNumValsStopsAtWhatAPacketCanCarry) {
    // A setup's NumVals far beyond any message: each format reads no more lines than one insert
    // packet could hold, so the messenger neither reads for hours nor keeps readings without end.
    TSelfTimedTag& a = Make(L"HG", 2000000000);
    msgr.NumVals = 2000000000;
    Feed(a, {1.5, 2.5, 3.5});
    EXPECT_EQ(3u, a.GetBuffer().size());
    for (const wchar_t* f : {L"SHEF", L"SHEF Fixed", L"Handar", L"ASCII Column", L"Bin Int", L"Bin Non-Int"}) {
        msgr.Format = f;
        const std::string m = Message();
        EXPECT_GT(m.size(), size_t(CPacket::kMaxData)) << f;
        EXPECT_LT(m.size(), size_t(9) * CPacket::kMaxData) << f;
    }
}
