/*
 * Tests of TMeasurement: how a type name maps to a measurement type, the defaults a new
 * measurement carries, its monikers, titles and status lines, the type list with and without Basic
 * hooks, copying, the active count, and the scheduling rules that need no running engine. Most
 * tests work on local measurements; the ones that touch the global Measurements list or the Engine
 * hooks clear them again before they end, so later tests start without them.
 */
#include <gtest/gtest.h>

#include "enginetest.h"

using namespace enginetest;

// The match is exact and case-sensitive: any text that is not one of the eleven built-in names,
// even with a trailing space or when empty, is taken as the name of a Basic function.
TEST(Measurement, TypeFromText) {
    const struct {
        const wchar_t* text;
        EMeasTypes type;
    } cases[] = {
        {L"Accumulate", eAccumulate},       {L"Average", eAverage},
        {L"DewPoint", eDewPoint},           {L"DiffResistance", eDiffResistance},
        {L"Evapotranspiration", eEvapotranspiration}, {L"Inclinometer", eInclinometer},
        {L"Instantaneous", eInstantaneous}, {L"MBOut", eMBOut},
        {L"SendTime", eSendTime},           {L"VectorAverage", eVectorAverage},
        {L"VibratingWire", eVibratingWire},
        // Case counts: these name Basic functions.
        {L"average", eBasicFunction},       {L"AVERAGE", eBasicFunction},
        {L"Average ", eBasicFunction},      {L"", eBasicFunction},
    };
    for (const auto& c : cases) EXPECT_EQ(TMeasurement::GetType(c.text), c.type) << CString(c.text).ToAnsi();
    // A measurement made from text that is no built-in type keeps that text as its name, as the
    // last check shows.
    TMeasurement m(L"average");
    EXPECT_EQ(m.GetType(), eBasicFunction);
    EXPECT_EQ(CString(m.m_MeasName.AsCString()), L"average");
}

TEST(Measurement, PropertiesAndDefaults) {
    TMeasurement m;
    // The total number of properties a measurement exposes; adding or removing a property changes
    // this count.
    EXPECT_EQ(m.GetPropertyCount(), 95);
    EXPECT_EQ(m.GetType(), eInstantaneous);
    // An index of -1 means the measurement is in no list yet; the moniker's number is the index
    // plus one, so -1 gives "M0".
    EXPECT_EQ(m.m_nIndex, -1);
    const struct {
        const wchar_t *name, *value;
    } texts[] = {
        {L"MeasName", L"Stage"},        {L"MeasType", L"Instantaneous"}, {L"Time", L"00:00:00"},
        {L"Interval", L"00:15:00"},     {L"SampleInterval", L"00:00:01"}, {L"SampleDuration", L"00:15:00"},
        {L"TempUnits", L"Celsius"},     {L"DiffResType", L"4-wire"},     {L"BPUnits", L"mb"},
        {L"SolarUnits", L"Ly"},         {L"WindUnits", L"km/hr"},        {L"ETUnits", L"cm"},
        {L"ETType", L"ETo"},            {L"RegisterType", L"Holding Register"}, {L"MBDeviceType", L"Serial"},
        {L"COMPort", L"COM4:"},         {L"IPAddress", L"127.0.0.1"},    {L"PathURL", L"*"},
        {L"DevicePort", L"None"},       {L"FreqInputUnits", L"Digits"},  {L"CalibrationUnits", L"Digits"},
        {L"UserName", L""},
    };
    // Each property is compared in its text form, so time spans read back as HH:MM:SS and an empty
    // user name as empty text.
    for (const auto& t : texts) {
        TProperty* p = nullptr;
        ASSERT_TRUE(m.GetProperty(t.name, p)) << CString(t.name).ToAnsi();
        EXPECT_EQ(CString(p->AsCString()), t.value) << CString(t.name).ToAnsi();
    }
    const struct {
        const wchar_t* name;
        int value;
    } ints[] = {{L"Enable", 1},     {L"SettlingTime", 20}, {L"HasTOFF", 1},  {L"DeviceID", 1},
                {L"ValueType", 4},  {L"MSW", 0},          {L"NumRegisters", 2}, {L"EnableLAN", 1},
                {L"Timeout", 1000}, {L"Retries", 1},      {L"IPPort", 23},  {L"TempCompensation", 1},
                {L"Progressive", 0}};
    for (const auto& i : ints) {
        TProperty* p = nullptr;
        ASSERT_TRUE(m.GetProperty(i.name, p)) << CString(i.name).ToAnsi();
        EXPECT_EQ(p->AsInteger(), i.value) << CString(i.name).ToAnsi();
    }
    // The wind elevation is a double, so it is checked apart from the integer and text properties.
    EXPECT_DOUBLE_EQ(m.m_WindElevation.AsDouble(), 2.0);
    EXPECT_EQ(m.m_Interval.GetMetaType(), TProperty::metaTimeSpan);
    EXPECT_EQ(m.m_Enable.GetMetaType(), TProperty::metaYesNo);
    EXPECT_EQ(m.m_IPAddress.GetMetaType(), TProperty::metaIPAddress);
}

TEST(Measurement, NamesAndTitles) {
    TMeasurement m;
    EXPECT_EQ(m.GetMoniker(), L"M0");
    m.m_nIndex = 0;
    // Index 0 shows as M1, and the full name joins the moniker and the measurement name with ": ".
    EXPECT_EQ(m.GetMoniker(), L"M1");
    EXPECT_EQ(m.GetFullName(), L"M1: Stage");
    m.m_nIndex = 4;
    m.m_MeasName = L"Flow";
    EXPECT_EQ(m.GetTitle(), L"M5: Flow");
    m.m_bExecuting = true;
    // While the measurement executes, an asterisk follows the moniker in its title.
    EXPECT_EQ(m.GetTitle(), L"M5*: Flow");
    m.m_bExecuting = false;

    EXPECT_EQ(CString(TMeasurement(L"MyFlow").m_MeasName.AsCString()), L"MyFlow");
    // The default name depends on the type: VectorAverage is named "Wind", Average "Stage", and
    // unknown type text becomes the name itself.
    EXPECT_EQ(CString(TMeasurement(L"VectorAverage").m_MeasName.AsCString()), L"Wind");
    EXPECT_EQ(CString(TMeasurement(L"Average").m_MeasName.AsCString()), L"Stage");
}

TEST(Measurement, StatusLines) {
    // Before the engine starts, no next run time is known, so the status line shows dashes.
    UseVirtualClockAt(At(10, 7, 12));
    TMeasurement acc(L"Accumulate");
    TMeasurement inst;
    EXPECT_EQ(acc.GetStatusLine(), L"Next: --:--:--");
    Engine.Start(false);
    acc.m_Interval = L"00:00:00";
    acc.m_bExecuting = true;
    EXPECT_EQ(acc.GetStatusLine(), L"Executing");
    acc.m_Interval = L"00:15:00";
    acc.m_SampleInterval = L"00:00:01";
    // An executing Accumulate with a sample interval reports its iteration count against the
    // expected samples: 3 of 900.
    acc.m_nIterations = 3;
    acc.m_nExpectedSamples = 900;
    EXPECT_EQ(acc.GetStatusLine(), L"Sample 3 of 900");
    inst.m_tmNextRun = At(10, 15, 0);
    EXPECT_EQ(inst.GetStatusLine(), L"Next: 10:15:00");
    inst.m_bExecuting = true;
    EXPECT_EQ(inst.GetStatusLine(), L"Executing");
    // Being disabled shows as "Disabled" even while the executing flag is still set.
    inst.m_Enable = false;
    EXPECT_EQ(inst.GetStatusLine(), L"Disabled");
    acc.m_bExecuting = inst.m_bExecuting = false;
    StopRecording();
}

namespace {
// CheckPrograms does nothing; BasicMeasurements gives two names out of order and in mixed case, so
// the merge and its sorting can be seen.
void CheckPrograms() {}
void BasicMeasurements(TStringArray& names) {
    names.push_back(L"zeta");
    names.push_back(L"Alpha");
}
}  // namespace

TEST(Measurement, TypeList) {
    // BuildTypeList appends: the "(first)" entry stays at index 0 and the eleven built-in types
    // follow it, twelve entries in all.
    TStringArray list{L"(first)"};
    TMeasurement::BuildTypeList(list);
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[0], L"(first)");
    EXPECT_EQ(list[1], L"Accumulate");
    EXPECT_EQ(list[11], L"VibratingWire");

    // With both hooks set, the Basic names join the built-ins in one list sorted without regard to
    // case: "Alpha" lands after "Accumulate" and "zeta" last.
    Engine.m_lpfnCheckPrograms = &CheckPrograms;
    Engine.m_lpfnGetMeasList = &BasicMeasurements;
    list.clear();
    TMeasurement::BuildTypeList(list);
    // The hooks are cleared right after use so later tests see none.
    Engine.ClearHooks();
    EXPECT_EQ(list, (TStringArray{L"Accumulate", L"Alpha", L"Average", L"DewPoint", L"DiffResistance",
                                  L"Evapotranspiration", L"Inclinometer", L"Instantaneous", L"MBOut", L"SendTime",
                                  L"VectorAverage", L"VibratingWire", L"zeta"}));
}

TEST(Measurement, CopyTakesTypeAndSettings) {
    TMeasurement source(L"FlowCalc");
    source.m_NumBasicInputs = 3;
    source.m_MeasName = L"Flow";
    source.m_Interval = L"00:05:00";
    TMeasurement copy(L"Other");
    copy.m_NumBasicInputs = 1;
    // Copy takes the type, the Basic input count, the name and the interval from the source.
    copy.Copy(source);
    EXPECT_EQ(CString(copy.m_MeasType.AsCString()), L"FlowCalc");
    EXPECT_EQ(copy.m_NumBasicInputs.AsInteger(), 3);
    EXPECT_EQ(CString(copy.m_MeasName.AsCString()), L"Flow");
    EXPECT_EQ(CString(copy.m_Interval.AsCString()), L"00:05:00");
    // The copy keeps the input of its own count; the source has none to copy into it.
    EXPECT_EQ(copy.GetInputCount(), 1);
}

TEST(Measurement, ActiveCountAndOwnInputs) {
    // b is disabled, so only two of the three count as active.
    TMeasurement a, b(L"Inclinometer"), c(L"Average");
    b.m_Enable = false;
    Measurements = {&a, &b, &c};
    EXPECT_EQ(TMeasurement::GetNumberOfActiveMeasurements(), 2);
    Measurements.clear();
    // An Inclinometer makes its own inputs; an Average does not.
    EXPECT_TRUE(b.CreatesItsOwnInputs());
    EXPECT_FALSE(c.CreatesItsOwnInputs());
}

// ---- scheduling rules that need no thread ----

TEST(Measurement, ValidateScheduleRepairsAndWarns) {
    ReportLines lines;
    TMeasurement m(L"Average");
    m.m_nIndex = 0;
    m.m_Interval = L"00:10:00";
    m.m_SampleDuration = L"00:15:00";
    m.m_SampleInterval = L"00:00:00";
    // The 15-minute duration exceeds the 10-minute interval, so it is cut to 10 minutes, and the
    // zero sample interval is raised to one second, each with its own warning.
    m.ValidateSchedule();
    EXPECT_EQ(CString(m.m_SampleDuration.AsCString()), L"00:10:00");
    EXPECT_EQ(CString(m.m_SampleInterval.AsCString()), L"00:00:01");
    EXPECT_TRUE(lines.Has(REPORT_WARNING,
                          L"M1: Stage, duration exceeds schedule interval. Setting duration to schedule interval."));
    EXPECT_TRUE(lines.Has(REPORT_WARNING, L"M1: Stage, sample interval can't be 0. Setting to 1s."));
    lines.Clear();
    // A second call finds nothing left to repair and reports nothing.
    m.ValidateSchedule();
    EXPECT_TRUE(lines.Lines().empty());
}

TEST(Measurement, IntervalAndTimeByOutput) {
    const struct {
        const wchar_t *type, *interval;
        int output;
        const wchar_t* expected;
    } cases[] = {
        {L"Accumulate", L"01:00:00", 0, L"01:00:00"}, {L"Accumulate", L"01:00:00", 1, L"00:10:00"},
        {L"Accumulate", L"01:00:00", 2, L"00:10:00"}, {L"Accumulate", L"00:00:00", 0, L"00:10:00"},
        {L"Average", L"01:00:00", 5, L"00:10:00"},    {L"Average", L"01:00:00", 0, L"01:00:00"},
        {L"VectorAverage", L"01:00:00", 14, L"00:10:00"}, {L"VectorAverage", L"01:00:00", 15, L"00:10:00"},
        {L"VectorAverage", L"01:00:00", 0, L"01:00:00"},  {L"Instantaneous", L"01:00:00", 1, L"01:00:00"},
    };
    // For Accumulate, Average and VectorAverage, the outputs listed with 00:10:00 report the
    // sample interval instead of the schedule interval; Accumulate falls back to it when its
    // interval is zero, while the Instantaneous case keeps the schedule interval.
    for (const auto& c : cases) {
        TMeasurement m(c.type);
        m.m_Interval = c.interval;
        m.m_SampleInterval = L"00:10:00";
        m.m_Time = L"00:00:30";
        EXPECT_EQ(m.GetMeasurementInterval(c.output), c.expected) << CString(c.type).ToAnsi() << " " << c.output;
        EXPECT_EQ(m.GetMeasurementTime(), L"00:00:30");
    }
    TMeasurement avg(L"Average"), inst;
    // The flag is off by default, and of these two types only Average honours it.
    EXPECT_FALSE(avg.CenterTimestamp());
    avg.m_CenterTimestamp = true;
    inst.m_CenterTimestamp = true;
    EXPECT_TRUE(avg.CenterTimestamp());
    EXPECT_FALSE(inst.CenterTimestamp());
}

TEST(Measurement, SampleTimesByOutput) {
    const struct {
        const wchar_t* type;
        bool progressive;
        int output;
        char which;  // s sample, p period end, r run
    } cases[] = {
        {L"Accumulate", false, 2, 'p'},  {L"Accumulate", false, 0, 's'},     {L"Accumulate", false, -1, 's'},
        {L"Average", false, 5, 's'},     {L"Average", false, -1, 's'},       {L"Average", false, 0, 'p'},
        {L"Average", true, 0, 's'},      {L"Evapotranspiration", true, -1, 'p'},
        {L"VectorAverage", false, 14, 's'}, {L"VectorAverage", false, 15, 's'}, {L"VectorAverage", false, 3, 'p'},
        {L"VectorAverage", true, 3, 's'},   {L"Instantaneous", false, -1, 'r'}, {L"MyFunc", true, 0, 'r'},
    };
    for (const auto& c : cases) {
        TMeasurement m(c.type);
        m.m_Progressive = c.progressive;
        // Distinct times 1 to 5 let each expectation tell which stored time a getter returned.
        m.m_tmSample = 1;
        m.m_tmNextSample = 2;
        m.m_tmPeriodEnd = 3;
        m.m_tmRunStart = 4;
        m.m_tmNextRun = 5;
        // 's' gives sample and next sample (1, 2), 'p' the period end for both (3, 3), 'r' run
        // start and next run (4, 5).
        const TTime cur = c.which == 's' ? 1 : c.which == 'p' ? 3 : 4;
        const TTime next = c.which == 's' ? 2 : c.which == 'p' ? 3 : 5;
        EXPECT_EQ(m.GetTimeOfCurrentSample(c.output), cur) << CString(c.type).ToAnsi() << " " << c.output;
        EXPECT_EQ(m.GetTimeOfNextSample(c.output), next) << CString(c.type).ToAnsi() << " " << c.output;
    }
}

TEST(Measurement, RescheduleWhileStoppedDoesNothing) {
    ReportLines lines;
    TMeasurement m(L"Average");
    // Without a running engine, Reschedule does not validate, so the 15-minute duration stays
    // longer than the interval and nothing is reported.
    m.m_Interval = L"00:10:00";  // would be repaired, were there a schedule
    m.Reschedule();
    EXPECT_TRUE(lines.Lines().empty());
    EXPECT_EQ(CString(m.m_SampleDuration.AsCString()), L"00:15:00");
}
