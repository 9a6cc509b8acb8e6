/*
 * Runs every transmit format name through the device's self-timed and alarm entry points, then
 * each writer directly over awkward tags, comparing the exact bytes produced. The fixture names
 * the station STN1, which the Text layout puts in its header. Bytes turns the expected binary
 * messages, given as spaced hex pairs, into strings, and Hex shows both sides byte by byte when
 * they differ. The format name alone selects the writer; a name the device does not know gives the
 * "unrecognized format" text with a failed result.
 */
#include "formattest.h"
#include "setup/station.h"

using namespace formattest;

namespace {

class FormatDispatch : public Formats {
protected:
    void SetUp() override {
        Formats::SetUp();
        ASSERT_TRUE(Station.SetStationName(L"STN1"));
    }
};

// Reads two-digit hex pairs separated by single spaces: strtol stops at the space, and the pointer
// moves on three characters, or two at the last pair.
std::string Bytes(const char* hex) {
    std::string out;
    for (const char* p = hex; *p;) {
        out += static_cast<char>(std::strtol(p, nullptr, 16));
        p += p[2] ? 3 : 2;
    }
    return out;
}

}  // namespace

// Every format text through the device's self-timed and alarm entry points, with the
// library's own writers: one tag HG, 12.34 at the message time, triggered.
TEST_F(FormatDispatch, EveryFormatEndToEnd) {
    XTag& hg = Add(L"HG", 2, 1);
    Feed(hg, {12.34});
    // The tag's history and its output's current reading both hold 12.34, so layouts drawing on
    // either agree.
    Current(hg, 12.34, 2, now);
    device.NumVals = 1;
    device.AlarmData = L"SensorsInAlarm";
    const std::string bxp5 = Bytes("05 11 00 7E 03 02 0A 1E 00 01 3A 09 48 47 00 08 14 AE 28 40 06 00 00");
    const std::string bxp29 = Bytes("1D 10 00 48 47 00 02 00 08 14 AE 28 40 01 0B 00 00 00 00");
    const struct {
        const wchar_t* format;
        bool ok;
        std::string selfTimed, alarm;
    } cases[] = {
        {L"Pseudobinary-B", true, "B1@@SRJ", "B2@@SRJ"},
        {L"Pseudobinary-B Non-Int", true, "B1@@SRJ", "B2@@SRJ"},
        {L"Pseudobinary-C", true, "C1+A@}Iv@O@SR.J", "C2+A@}Iv@O@SR"},
        {L"Pseudobinary-D", true, "D1@}Iv@SRJ", "D2@}Iv@SR"},
        {L"SHEF", true, ":HG 0 #15 12.34", ":HG 0 #15 12.34"},
        {L"SHEFFIX", true, ":HG 0 #15   12.34", ":HG 0 #15   12.34"},
        {L"NIFC", false, "Bad setup", "Bad setup"},
        {L"NFRDS", false, "Bad setup", "Bad setup"},
        {L"Handar", true, "\r\n12.34 \r\n", "\r\n12.34 "},
        {L"BXP", true, bxp5, bxp29},
        {L"Text", true, "STN1 10:30\r\nHG 12.34 G OK\r\n", "STN1 10:30\r\nHG 12.34 G OK\r\n"},
        {L"ASCIIColumn", true, "\r\n12.34\r\n", "\r\n12.34\r\n"},
        {L"CSV", true, "03/02/2026,10:30:00,HG,12.34,,G\r\n", "03/02/2026,10:30:00,HG,12.34,,G\r\n"},
        {L"NFDRS", false, "unrecognized format", "unrecognized format"},
    };
    for (const auto& c : cases) {
        const std::string name = CString(c.format).ToAnsi();
        device.TxFormat = c.format;
        TData msg;
        EXPECT_EQ(device.FormatSelfTimed(msg, now, 1), c.ok) << name;
        // Compared as hex so that a failure names the byte that differs in a binary message.
        EXPECT_EQ(Hex(Text(msg)), Hex(c.selfTimed)) << name;
        // Reset before each alarm call: the alarm writers set tsSentInAlarm on what they send, and
        // HG must enter every format triggered and not yet sent.
        hg.ClearStateBits(tsTriggered | tsSentInAlarm);
        hg.SetStateBits(tsTriggered);
        EXPECT_EQ(device.FormatAlarm(msg, now, tsTriggered, tsSentInAlarm), c.ok) << name;
        EXPECT_EQ(Hex(Text(msg)), Hex(c.alarm)) << name;
    }
}

// Tags the writers must survive: one whose output never had a reading, one whose value is a
// text of 200 characters, one whose label is not ASCII. Every writer answers its layout.
TEST_F(FormatDispatch, UnusualReadingsAndLabels) {
    XTag& empty = Add(L"Empty", 2, 2);
    XTag& longText = Add(L"Long", 2, 2);
    XTag& accented = Add(L"Pegel\u00e4\u20ac\u4e2d", 1, 1);
    // Two hundred nines as a text value: the free layouts write it whole, while fixed-width SHEF
    // cuts it to seven characters.
    const CString digits(std::wstring(200, L'9').c_str());
    CSensorData r = Reading(0, now);
    r.m_Value = digits;
    longText.ProcessData(r, false);
    // Set on the output too, so it is the current reading as well as the one in the tag's buffer.
    longText.GetOutput().SetData(r);
    Feed(accented, {-1.5});
    Current(accented, -1.5, 1, now);
    // All three are triggered so that every alarm writer below has them to write.
    for (XTag* t : {&empty, &longText, &accented}) t->SetStateBits(tsTriggered);
    const std::string label = "Pegel\xE4\x80?";
    const std::string nines(200, '9');

    TData m;
    EXPECT_TRUE(FormatSHEF(m, Tags(), false, now));
    // The tag without readings gives M for each of its two values, Long keeps all 200 characters,
    // and the label goes out as the bytes in label.
    EXPECT_EQ(Text(m), ":Empty 0 #15 M M :Long 0 #15 " + nines + " M :" + label + " 0 #15 -1.5");
    EXPECT_TRUE(FormatSHEF(m, Tags(), true, now));
    EXPECT_EQ(Text(m), ":Empty 0 #15       M       M :Long 0 #15 9999999       M :" + label + " 0 #15    -1.5");
    EXPECT_TRUE(FormatPseudoBinaryD(m, Tags(), 1, now));
    EXPECT_EQ(Text(m), "D1@}Iv//////_??" "///??qJ");
    EXPECT_TRUE(FormatHandar(m, Tags(), now));
    EXPECT_EQ(Text(m), "\r\nM M \r\nM " + nines + " \r\n-1.5 \r\n");
    // CSV leaves Empty out altogether, while the Text alarm layout below lists it as 0.00 with U.
    EXPECT_TRUE(FormatCSV(m, Tags(), now));
    EXPECT_EQ(Text(m), "03/02/2026,10:30:00,Long," + nines + ",,G\r\n03/02/2026,10:30:00," + label + ",-1.5,,G\r\n");
    EXPECT_TRUE(FormatBXP(m, TProtoOpcode::Curdata, Tags(), now, false, 1, 2));
    EXPECT_EQ(Hex(Text(m)).substr(0, 8), "03 37 00");  // Long, Pegel..., then Empty with Nil
    EXPECT_TRUE(FormatTextAlarmTriggers(m, Tags(), tsTriggered, tsSentInAlarm));
    EXPECT_EQ(Text(m), "STN1 10:30\r\nEmpty 0.00 U OK\r\nLong " + nines + " G OK\r\n" + label + " -1.5 G OK\r\n");
    // None of the twelve fire-weather labels is present, so the build fails.
    EXPECT_FALSE(BuildFireWXMsg(m, Tags(), false, now));
    EXPECT_EQ(Text(m), "Bad setup");
    // Every alarm writer over the three.
    const TTelemetryWriters w = TelemetryFormatWriters();
    // Each call overwrites m, so only some texts are checked; the other writers must only succeed.
    EXPECT_TRUE(w.FormatPseudoBinaryCAlarmTriggers(m, Tags(), 2, 1, 2));
    EXPECT_EQ(Text(m).substr(0, 3), "C2+");
    EXPECT_TRUE(w.FormatPseudoBinaryDAlarmTriggers(m, Tags(), 2, 1, 2));
    EXPECT_TRUE(w.FormatSHEFAlarmTriggers(m, Tags(), true, 1, 2));
    EXPECT_TRUE(w.FormatHandarAlarmTriggers(m, Tags(), 1, 2));
    EXPECT_TRUE(w.FormatBXPAlarmTriggers(m, Tags(), 1, 2));
    EXPECT_TRUE(w.FormatASCIIColumnAlarmTriggers(m, Tags(), 1, 2));
    // ASCIIColumn puts every triggered tag on one line: Empty as 0.00, then Long and the accented
    // tag.
    EXPECT_EQ(Text(m), "\r\n0.00 " + nines + " -1.5\r\n");
    EXPECT_TRUE(w.FormatCSVAlarmTriggers(m, Tags(), 1, 2));
}
