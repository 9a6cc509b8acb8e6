#include <gtest/gtest.h>

#include <vector>

#include "engine/outputs/alarm.h"
#include "setup/tests/helpers.h"

namespace {

struct Owner : TAlarmOwner {
    double deadband = 0.0;
    CString interval = L"SinceLastTx";
    CString GetFullName() const override { return L"M1.O1: Stage"; }
    double GetAlarmDeadband() const override { return deadband; }
    CString GetHIROCInterval() const override { return interval; }
};

CSensorData Reading(double value, int quality = qualityGood, DWORD alarm = 0) {
    CSensorData r;
    r.m_Value = value;
    r.m_Quality = quality;
    r.m_AlarmBits = alarm;
    return r;
}

}  // namespace

// Each case feeds the values in order; the state word after each value.
TEST(Alarm, StateAndChangeBits) {
    const struct {
        const wchar_t* type;
        const wchar_t* interval;
        double threshold, deadband;
        std::vector<double> values;
        std::vector<DWORD> states;
    } cases[] = {
        // High limit, T 10, D 2: strict entry, leaving below T - D only.
        {L"HiLimit", L"", 10, 2, {10}, {0}},
        {L"HiLimit", L"", 10, 2, {10.5, 10.5}, {0x10001, 0x1}},
        {L"HiLimit", L"", 10, 2, {11, 8, 8}, {0x10001, 0x1, 0x1}},
        {L"HiLimit", L"", 10, 2, {11, 7.9, 7}, {0x10001, 0x10000, 0}},
        {L"HiLimit", L"", 10, 2, {11, 7.9, 9}, {0x10001, 0x10000, 0}},
        {L"HiLimit", L"", 10, 0, {11, 10, 9.99}, {0x10001, 0x1, 0x10000}},
        // Low limit, T 10, D 2: strict entry, leaving above T + D only.
        {L"LowLimit", L"", 10, 2, {10}, {0}},
        {L"LowLimit", L"", 10, 2, {9.9, 9.9}, {0x20002, 0x2}},
        {L"LowLimit", L"", 10, 2, {9, 12, 12.1, 13}, {0x20002, 0x2, 0x20000, 0}},
        {L"LowLimit", L"", 10, 0, {9, 10, 10.01}, {0x20002, 0x2, 0x20000}},
        // A type not in the list (types are case-sensitive) is a high limit.
        {L"Bogus", L"", 10, 0, {11, 9}, {0x10001, 0x10000}},
        {L"LOWLIMIT", L"", 10, 0, {11}, {0x10001}},
        // Rate of change, T 1: the first evaluation compares the reading with itself.
        {L"HiROC", L"SinceLastTx", 1, 0, {100}, {0}},
        {L"HiROC", L"SinceLastTx", 0, 0, {100, 100}, {0, 0}},
        // A slow drift: since the last entry it adds up, between measurements it never does.
        {L"HiROC", L"SinceLastTx", 1, 0, {0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0}, {0, 0, 0, 0x1000100, 0x1000000, 0, 0x1000100}},
        {L"HiROC", L"SinceLastMeasurement", 1, 0, {0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0}, {0, 0, 0, 0, 0, 0, 0}},
        {L"HiROC", L"SinceLastMeasurement", 1, 0.5, {0, 2, 2.6, 2.8}, {0, 0x1000100, 0x100, 0x1000000}},
    };
    for (const auto& c : cases) {
        Owner owner;
        owner.deadband = c.deadband;
        owner.interval = c.interval;
        TAlarm alarm(owner);
        alarm.m_Type = c.type;
        alarm.m_Threshold = c.threshold;
        ASSERT_EQ(c.values.size(), c.states.size());
        for (size_t i = 0; i < c.values.size(); ++i) {
            CSensorData r = Reading(c.values[i]);
            alarm.ProcessData(r);
            EXPECT_EQ(c.states[i], alarm.GetState()) << c.type << " T " << c.threshold << " D " << c.deadband
                                                     << ", value " << i << " (" << c.values[i] << ")";
            EXPECT_EQ(0u, r.m_AlarmBits);  // the alarm never writes the reading
        }
    }
}

TEST(Alarm, TypeAndSetup) {
    Owner owner;
    TAlarm alarm(owner);
    EXPECT_EQ(CString(L"Alarm"), alarm.GetSetupTag());
    EXPECT_EQ(TAlarm::eHiLimit, alarm.GetType());
    EXPECT_EQ(CString(L"HiLimit"), CString(alarm.m_Type.AsCString()));
    EXPECT_DOUBLE_EQ(0.0, alarm.m_Threshold.AsDouble());
    alarm.m_Type = L"HiROC";
    EXPECT_EQ(TAlarm::eHiROC, alarm.GetType());
    alarm.m_Type = L"LowLimit";
    EXPECT_EQ(TAlarm::eLowLimit, alarm.GetType());
    EXPECT_EQ(2, alarm.GetPropertyCount());
}

TEST(Alarm, OnlyGoodReadingsOfScheduledRunsAreEvaluated) {
    Owner owner;
    owner.deadband = 1;
    TAlarm high(owner), low(owner);
    high.m_Threshold = 10.0;
    low.m_Type = L"LowLimit";
    low.m_Threshold = 0.0;
    const std::vector<TAlarm*> alarms{&high, &low};

    ReportLines lines;
    CSensorData r = Reading(11, qualityGood, 0x2);
    EvaluateAlarms(alarms, r, false);
    EXPECT_EQ(0x10001u, r.m_AlarmBits);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1.O1: Stage: Entering hi alarm."));

    // A live run and a bad reading keep the word they carry; the alarms do not see them.
    const struct {
        int quality;
        bool live;
    } skipped[] = {{qualityGood, true}, {qualityBad, false}, {qualityUndefined, false}};
    for (const auto& s : skipped) {
        CSensorData other = Reading(-5, s.quality, 0x10001);
        EvaluateAlarms(alarms, other, s.live);
        EXPECT_EQ(0x10001u, other.m_AlarmBits);
        EXPECT_EQ(0x10001u, high.GetState());
        EXPECT_EQ(0u, low.GetState());
    }

    // Both alarms' words, ORed.
    r = Reading(-5);
    EvaluateAlarms(alarms, r, false);
    EXPECT_EQ(0x10000u | 0x20002u, r.m_AlarmBits);
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1.O1: Stage: Exiting hi alarm."));
    EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"M1.O1: Stage: Entering low alarm."));
}
