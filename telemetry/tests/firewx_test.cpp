/*
 * Checks the fire-weather writers against a twelve-field example. BuildFireWXMsg lays the fields
 * out one per line in NIFC order, or in NFDRS order when its flag is set, and fails with "Bad
 * setup" when a label that layout requires is missing. The FireWeather fixture adds one tag per
 * label and feeds it, Write returns the writer's result with its text, and Lines splits that text
 * for checks field by field. The Handar cases cover the column writer and its alarm variant, which
 * marks the tags it sends.
 */
#include "formattest.h"

using namespace formattest;

namespace {

// Position i is also the i-th NIFC line; NFDRS reorders them, as the expected texts of Examples
// show.
const wchar_t* const kLabels[] = {L"PCH", L"USH", L"UDH", L"TAH", L"MTH", L"XRH",
                                  L"VBH", L"PAH", L"UGX", L"UPH", L"MMH", L"RDH"};

class FireWeather : public Formats {
protected:
    // The twelve fields of the example, PAH without a reading.
    void Example() {
        const double values[] = {1.5, 12, 270, -5, 10, 45, 12.6, 0, 18, 20, 9, 850};
        for (int i = 0; i < 12; ++i) {
            tags[i] = &Add(kLabels[i], 2, 1);
            if (i != 7) Feed(*tags[i], {values[i]});
        }
    }
    // false asks for the NIFC layout, true for NFDRS; on failure the message holds the error text
    // instead of fields.
    std::pair<bool, std::string> Write(bool nfdrs) {
        TData m;
        const bool ok = BuildFireWXMsg(m, Tags(), nfdrs, now);
        return {ok, Text(m)};
    }
    XTag* tags[12] = {};
};

// Whatever comes before the first CRLF is dropped and each piece runs to the next CRLF, so
// "\r\n01.50\r\n012" gives {"01.50", "012"}; a trailing CRLF adds an empty last piece.
std::vector<std::string> Lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = s.find("\r\n", at)) != std::string::npos) {
        at += 2;
        const size_t end = s.find("\r\n", at);
        out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

}  // namespace

TEST_F(FireWeather, Examples) {
    Example();
    // NIFC keeps label order; NFDRS writes XRH, VBH and RDH before PAH and moves MTH and MMH to
    // the end, so RDH's 0850 goes from last to seventh.
    EXPECT_EQ(Write(false), std::make_pair(true, std::string("\r\n01.50\r\n012\r\n270\r\n-05\r\n010\r\n045\r\n12.6"
                                                             "\r\n/////\r\n018\r\n020\r\n009\r\n0850")));
    EXPECT_EQ(Write(true), std::make_pair(true, std::string("\r\n01.50\r\n012\r\n270\r\n-05\r\n045\r\n12.6\r\n0850"
                                                            "\r\n/////\r\n018\r\n020\r\n010\r\n009")));
    TData m;
    // The direct writers give the same layouts, each overwriting m.
    EXPECT_TRUE(FormatNIFC(m, Tags(), now));
    EXPECT_EQ(Lines(Text(m)).size(), 12u);
    EXPECT_TRUE(FormatNFDRS(m, Tags(), now));
    EXPECT_EQ(Lines(Text(m))[6], "0850");
}

TEST_F(FireWeather, RequiredLabels) {
    Example();
    // Without MTH, NIFC cannot be built, while NFDRS just leaves that line out.
    tags[4]->GetOutput().SetName(L"NoMTH");
    EXPECT_EQ(Write(false), std::make_pair(false, std::string("Bad setup")));
    EXPECT_EQ(Write(true), std::make_pair(true, std::string("\r\n01.50\r\n012\r\n270\r\n-05\r\n045\r\n12.6\r\n0850"
                                                            "\r\n/////\r\n018\r\n020\r\n009")));
    tags[4]->GetOutput().SetName(L"MTH");
    // RDH is the reverse: NFDRS requires it, NIFC drops it and then ends at MMH's 009.
    tags[11]->GetOutput().SetName(L"NoRDH");
    EXPECT_EQ(Write(true), std::make_pair(false, std::string("Bad setup")));
    const auto nifc = Write(false);
    EXPECT_TRUE(nifc.first);
    EXPECT_EQ(Lines(nifc.second).size(), 11u);
    EXPECT_EQ(Lines(nifc.second).back(), "009");
}

TEST_F(FireWeather, LabelsCaseBlindFirstOfTwo) {
    Example();
    // Lower-case pch still matches PCH, and of two USH tags the first one added wins, so the
    // second's 500 never shows.
    tags[0]->GetOutput().SetName(L"pch");
    XTag& second = Add(L"USH", 2, 1);
    Feed(second, {500});
    const auto lines = Lines(Write(false).second);
    EXPECT_EQ(lines[0], "01.50");
    EXPECT_EQ(lines[1], "012");
}

TEST_F(FireWeather, Fields) {
    Example();
    // Worked ranges: PCH and PAH take five characters with two decimals up to 99.99, so 99.996
    // rounds past the limit to the missing mark; VBH four with one decimal; USH three, from -98 to
    // 999, cut rather than rounded (12.9 gives 012, -0.5 gives 000); RDH four, 0 to 9999. Negative
    // zero prints as zero, NaN as the missing mark.
    const struct {
        int tag;  // position in kLabels, also its NIFC line - 1
        double value;
        const char* text;
    } cases[] = {
        {0, 99.994, "99.99"}, {0, 99.996, "/////"}, {0, -0.01, "/////"}, {0, 0, "00.00"},  {0, -0.0, "00.00"},
        {0, NAN, "/////"},    {7, 3.14159, "03.14"}, {6, -1, "////"},    {6, 99.94, "99.9"}, {6, 99.96, "////"},
        {1, -99, "///"},      {1, -98, "-98"},      {1, 1000, "///"},   {1, 999, "999"},   {1, 7, "007"},
        {1, -5, "-05"},       {1, 12.9, "012"},     {1, -0.5, "000"},   {1, 1e300, "///"}, {1, NAN, "///"},
        {11, 9999, "9999"},   {11, 10000, "////"},  {11, -1, "////"},   {11, 5, "0005"},
    };
    for (const auto& c : cases) {
        // Each case feeds one value at the message time into the tag and reads back only that
        // tag's line.
        Feed(*tags[c.tag], {c.value});
        EXPECT_EQ(Lines(Write(false).second)[size_t(c.tag)], c.text) << CString(kLabels[c.tag]).ToAnsi() << " " << c.value;
    }
    // An excluded tag keeps its line, with the missing mark.
    tags[1]->TxContent = L"Exclude";
    EXPECT_EQ(Lines(Write(false).second)[1], "///");
}

TEST_F(FireWeather, Handar) {
    // With no tags the text is empty, replacing the old one.
    TData m = "old";
    EXPECT_TRUE(FormatHandar(m, Tags(), now));
    EXPECT_EQ(Text(m), "");
    // A tag with NumVals 0 still produces its line breaks.
    XTag& a = Add(L"A", 2, 0);
    EXPECT_TRUE(FormatHandar(m, Tags(), now));
    EXPECT_EQ(Text(m), "\r\n\r\n");
    a.NumVals = 3;
    // Values go out oldest first on one line per tag, with M for a gap or a NaN; the excluded tag
    // X gets no line.
    Feed(a, {12.34, none, 12.10});
    Feed(Add(L"B", 1, 2), {-1.5, NAN});
    Add(L"X", 1, 2, L"Exclude");
    EXPECT_TRUE(FormatHandar(m, Tags(), now));
    EXPECT_EQ(Text(m), "\r\n12.10 M 12.34 \r\nM -1.5 \r\n");
}

TEST_F(FireWeather, HandarAlarm) {
    XTag& a = Add(L"A", 2, 1);
    XTag& b = Add(L"B", 1, 1);
    // The alarm variant writes these current readings with each tag's digits: 1.25 with two, 3.0
    // with one.
    Current(a, 1.25, 2, now);
    Current(b, 3, 1, now);
    TData m = "old";
    // A matches the selection but no tag is triggered (bit 1): nothing.
    a.SetStateBits(4);
    EXPECT_TRUE(FormatHandarAlarmTriggers(m, Tags(), 4, tsSentInAlarm));
    EXPECT_EQ(Text(m), "");
    EXPECT_EQ(a.GetState(), 4u);
    // Once B is triggered, A is written on one line with no line end.
    b.SetStateBits(tsTriggered);
    EXPECT_TRUE(FormatHandarAlarmTriggers(m, Tags(), 4, tsSentInAlarm));
    EXPECT_EQ(Text(m), "\r\n1.25 ");
    EXPECT_EQ(a.GetState(), 4u | tsSentInAlarm);
    // Adding tsTriggered to the selection takes B as well, and A is written again although it is
    // already marked as sent.
    EXPECT_TRUE(FormatHandarAlarmTriggers(m, Tags(), tsTriggered | 4, tsSentInAlarm));
    EXPECT_EQ(Text(m), "\r\n1.25 3.0 ");
}
