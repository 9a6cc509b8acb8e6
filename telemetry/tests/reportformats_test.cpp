/*
 * Tests the BXP, text, ASCII column and CSV writers on the shared Formats fixture by comparing
 * whole messages: BXP as hex bytes with values built by Real, the others as text. Each format is
 * tried with no tags, with fed histories that include missing values, with excluded tags that must
 * not appear, and through its alarm-trigger variant, which writes only tsTriggered tags and then
 * sets tsSentInAlarm on them. Messages are reused or preset to "old", so the checks also show that
 * each writer replaces what was there.
 */
#include <cstring>

#include "formattest.h"
#include "setup/station.h"

using namespace formattest;

namespace {

class ReportFormats : public Formats {
protected:
    std::string Bxp(TProtoOpcode op) {
        // Starting from "old" means a left-over prefix would show in every hex comparison.
        TData m = "old";
        EXPECT_TRUE(FormatBXP(m, op, Tags(), now, false, tsTriggered, tsSentInAlarm));
        return Hex(Text(m));
    }
};

// The short real as a base station expects it, little-endian.
std::string Real(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    // Takes the upper 32 bits of the double's bit pattern and adds bit 31, the highest bit
    // dropped, so the cut rounds half up in magnitude and any carry moves into the higher bits;
    // the four bytes are then printed lowest first.
    const uint32_t r = static_cast<uint32_t>(u >> 32) + static_cast<uint32_t>((u >> 31) & 1);
    char b[16];
    snprintf(b, sizeof b, "%02X %02X %02X %02X", r & 0xFF, (r >> 8) & 0xFF, (r >> 16) & 0xFF, r >> 24);
    return b;
}

}  // namespace

TEST_F(ReportFormats, BxpCurrentData) {
    EXPECT_EQ(Bxp(TProtoOpcode::Curdata), "03 00 00");
    EXPECT_EQ(Bxp(TProtoOpcode::TimeTag), "06 00 00");
    XTag& hg = Add(L"HG", 2, 1);
    Feed(hg, {12.34});
    // This literal pins Real itself, so a change to Real fails here before the message
    // comparisons.
    EXPECT_EQ(Real(12.34), "14 AE 28 40");
    EXPECT_EQ(Bxp(TProtoOpcode::Curdata), "03 10 00 48 47 00 02 00 08 14 AE 28 40 01 0B 00 00 00 00");
    // A tag with all its values missing still stands, with Nil, after the tags with values.
    XTag& a = Add(L"A", 2, 2);
    // A's Sequence of 0 still leaves it after HG, so having a value decides the order here.
    a.Sequence = 0;
    Add(L"X", 2, 2, L"Exclude");
    EXPECT_EQ(Bxp(TProtoOpcode::Curdata), "03 1B 00 48 47 00 02 00 08 14 AE 28 40 01 0B 00 00 00 00 "
                                          "41 00 02 00 0C 01 0B 00 00 00 00");
    // Only the newest value of each tag; a reading that is not good is not found.
    Feed(a, {none, 2.0});
    Feed(hg, {5.0}, qualityUndefined);
    // A's missing newest slot is passed over and its 2.0 is sent; HG's only reading has undefined
    // quality, so HG now takes the no-value shape A had and moves behind A.
    EXPECT_EQ(Bxp(TProtoOpcode::Curdata), "03 1B 00 41 00 02 00 08 " + Real(2.0) + " 01 0B 00 00 00 00 " +
                                              "48 47 00 02 00 0C 01 0B 00 00 00 00");
}

TEST_F(ReportFormats, BxpTimeTagged) {
    XTag& a = Add(L"A", 0, 2);
    XTag& b = Add(L"B", 0, 2);
    Feed(b, {3, 4});
    Feed(a, {1, 2});
    // One field a time stamp, oldest first; within it the lower Sequence first.
    const std::string t1 = "7E 03 02 0A 0F 00 01 3A", t2 = "7E 03 02 0A 1E 00 01 3A";
    // Feed lists newest first, so 2 and 4 sit at the older stamp t1 and 1 and 3 at t2; the message
    // ends with the same three bytes the empty TimeTag message gave.
    EXPECT_EQ(Bxp(TProtoOpcode::TimeTag), "05 18 00 " + t1 + " 09 41 00 08 " + Real(2) + " 09 42 00 08 " + Real(4) +
                                              " 05 18 00 " + t2 + " 09 41 00 08 " + Real(1) + " 09 42 00 08 " +
                                              Real(3) + " 06 00 00");
    b.Sequence = 0;
    Feed(a, {none, 7});
    Feed(b, {none});  // nothing new: B keeps 3 at 10:30
    // With B's Sequence at 0, B leads each stamp; A's none likewise leaves its earlier 1 at t2,
    // while 7 replaces 2 at t1.
    EXPECT_EQ(Bxp(TProtoOpcode::TimeTag), "05 18 00 " + t1 + " 09 42 00 08 " + Real(4) + " 09 41 00 08 " + Real(7) +
                                              " 05 18 00 " + t2 + " 09 42 00 08 " + Real(3) + " 09 41 00 08 " +
                                              Real(1) + " 06 00 00");
}

TEST_F(ReportFormats, BxpAlarm) {
    XTag& a = Add(L"A", 0, 1);
    XTag& b = Add(L"B", 0, 1);
    Current(a, 1, 0, now, alarmHi | alarmHiChange, qualityUndefined);
    Current(b, 2, 0, now);
    a.SetStateBits(tsTriggered);
    TData m;
    EXPECT_TRUE(FormatBXPAlarmTriggers(m, Tags(), tsTriggered, tsSentInAlarm));
    // Only A, the triggered tag, is written, its alarm bits and undefined quality carried in the
    // bytes; B is neither written nor marked.
    EXPECT_EQ(Hex(Text(m)), "1D 0B 00 41 00 02 00 0C 01 0B 01 00 01 00");
    EXPECT_EQ(a.GetState(), uint32_t(tsTriggered | tsSentInAlarm));
    EXPECT_EQ(b.GetState(), 0u);
    // All sensors (alarm messages of AllSensors): each tag's current reading.
    EXPECT_TRUE(FormatBXP(m, TProtoOpcode::Alarm, Tags(), now, false, tsTriggered, tsSentInAlarm));
    // Reusing m shows that the all-sensors call replaces the trigger message; B appears with its
    // value, and A in the same shape as above.
    EXPECT_EQ(Hex(Text(m)), "1D 1A 00 41 00 02 00 0C 01 0B 01 00 01 00 42 00 02 00 08 " + Real(2) +
                                " 01 0B 00 00 00 00");
}

TEST_F(ReportFormats, Text) {
    ASSERT_TRUE(Station.SetStationName(L"STN1"));
    TData m;
    // With no tags each text writer falls back to a fixed sentence after the station name and the
    // time of the given stamp.
    EXPECT_TRUE(FormatText(m, Tags(), now));
    EXPECT_EQ(Text(m), "STN1 10:30\r\nNo selftimed sensor data was available.\r\n");
    EXPECT_TRUE(FormatTextAlarmTriggers(m, Tags(), tsTriggered, tsSentInAlarm));
    EXPECT_EQ(Text(m), "STN1 10:30\r\nStation is in alarm, but there is no sensor data.\r\n");

    XTag& hg = Add(L"HG");
    XTag& pc = Add(L"PC");
    Current(hg, 12.34, 2, now);
    Current(pc, 1.25, 2, now, alarmHi);
    EXPECT_TRUE(FormatText(m, Tags(), TTime(2026, 3, 2, 14, 30, 0, 0)));
    // The header's time comes from the time argument, not the fixture's now.
    EXPECT_EQ(Text(m), "STN1 14:30\r\nPC 1.25 G H\r\nHG 12.34 G OK\r\n");

    XTag& lo = Add(L"LO");
    XTag& u = Add(L"U");
    XTag& roc = Add(L"ROC");
    Add(L"X", 2, 2, L"Exclude");
    Current(lo, 3, 0, now, alarmLow | alarmLowChange);
    Current(u, 4, 1, now, 0, qualityUndefined);
    Current(roc, 5, 0, now, alarmHiROC);
    EXPECT_TRUE(FormatText(m, Tags(), now));
    // Tags in alarm come ahead of the others; a Change bit adds '+', a rate-of-change alarm gives
    // R, undefined quality gives U, and each value keeps its own digits, so U prints 4.0.
    EXPECT_EQ(Text(m), "STN1 10:30\r\nROC 5 G R\r\nLO 3 G L+\r\nPC 1.25 G H\r\nHG 12.34 G OK\r\nU 4.0 U OK\r\n");
    lo.SetStateBits(tsTriggered);
    u.SetStateBits(tsTriggered);
    EXPECT_TRUE(FormatTextAlarmTriggers(m, Tags(), tsTriggered, tsSentInAlarm));
    // Only LO and U, the triggered tags, are listed, in the same order as in the full message; HG
    // stays unmarked.
    EXPECT_EQ(Text(m), "STN1 10:30\r\nLO 3 G L+\r\nU 4.0 U OK\r\n");
    EXPECT_EQ(lo.GetState(), uint32_t(tsTriggered | tsSentInAlarm));
    EXPECT_EQ(hg.GetState(), 0u);
}

TEST_F(ReportFormats, AsciiColumn) {
    TData m;
    EXPECT_TRUE(FormatASCIIColumn(m, Tags(), 2, now));
    // With no tags there is only the leading line break.
    EXPECT_EQ(Text(m), "\r\n");
    XTag& a = Add(L"A");
    XTag& b = Add(L"B");
    Add(L"X", 2, 2, L"Exclude");
    Feed(a, {12.34, 12.30});
    Feed(b, {1.25, none});
    EXPECT_TRUE(FormatASCIIColumn(m, Tags(), 2, now));
    // One line per value index and one column per tag; a missing value prints '//'.
    EXPECT_EQ(Text(m), "\r\n12.34 1.25\r\n12.30 //\r\n");
    EXPECT_TRUE(FormatASCIIColumn(m, Tags(), 3, now));
    // Asking for 3 values adds a row of '//' across every tag.
    EXPECT_EQ(Text(m), "\r\n12.34 1.25\r\n12.30 //\r\n// //\r\n");

    EXPECT_TRUE(FormatASCIIColumnAlarmTriggers(m, Tags(), tsTriggered, tsSentInAlarm));
    EXPECT_EQ(Text(m), "\r\n");
    Current(a, 1.25, 2, now);
    Current(b, 3, 1, now);
    a.SetStateBits(tsTriggered);
    b.SetStateBits(tsTriggered);
    EXPECT_TRUE(FormatASCIIColumnAlarmTriggers(m, Tags(), tsTriggered, tsSentInAlarm));
    // The alarm variant writes a single line of the triggered tags' current readings, each with
    // its own digits.
    EXPECT_EQ(Text(m), "\r\n1.25 3.0\r\n");
    EXPECT_EQ(b.GetState(), uint32_t(tsTriggered | tsSentInAlarm));
}

TEST_F(ReportFormats, Csv) {
    TData m = "old";
    EXPECT_TRUE(FormatCSV(m, Tags(), now));
    // An empty tag list leaves an empty message, replacing "old".
    EXPECT_EQ(Text(m), "");
    XTag& hg = Add(L"HG");
    XTag& pc = Add(L"PC", 1, 3);
    Feed(hg, {12.34, 12.3});
    Feed(pc, {none, 1.5});
    EXPECT_TRUE(FormatCSV(m, Tags(), now));
    // One row per value, tag by tag, each with the value's own date and time; PC's missing newest
    // value gets no row at all.
    EXPECT_EQ(Text(m), "03/02/2026,10:30:00,HG,12.34,,G\r\n03/02/2026,10:15:00,HG,12.30,,G\r\n"
                       "03/02/2026,10:15:00,PC,1.5,,G\r\n");

    CSensorData r = AlarmReading(12.34, TTime(2025, 3, 14, 14, 15, 0, 0), 0);
    r.m_Quality = qualityGood;
    r.m_Units = L"ft";
    r.SetRightDigits(2);
    hg.GetOutput().SetData(r);
    Current(pc, 2, 0, now, alarmLow, qualityUndefined);
    hg.SetStateBits(tsTriggered);
    pc.SetStateBits(tsTriggered);
    EXPECT_TRUE(g_TelemetryWriters.FormatCSVAlarmTriggers(m, Tags(), tsTriggered, tsSentInAlarm));
    // Each row uses the reading's own stamp and units: HG shows the 2025 date and 'ft', PC the
    // fixture's time with quality U.
    EXPECT_EQ(Text(m), "03/14/2025,14:15:00,HG,12.34,ft,G\r\n03/02/2026,10:30:00,PC,2,,U\r\n");
}
