// What a measurement of each type gets when it is created or its type changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/outputs/logrec.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "logs/logmanager/pentar.h"
#include "outputtest.h"

namespace {

// Expected name of one output and whether it is displayed and logged by default.
struct Out {
    std::wstring name;
    bool display, log;
};

// Expected defaults of one measurement type: its name, its input names in order, the one input
// type all its inputs share, and its outputs in order.
struct TypeCase {
    const wchar_t* type;
    const wchar_t* name;
    std::vector<std::wstring> inputs;
    EInputTypes inputType;
    std::vector<Out> outputs;
};

// Turns a TValue into a std::wstring so gtest can compare it with the expected names.
std::wstring Str(const TValue& v) { return std::wstring(CString(v.AsCString()).c_str()); }

// Checks a measurement against a case: its name, the counts of inputs and outputs, each input's
// name, type and index, each output's name and display flag, and its log, which must be the Pentar
// default name when logged and empty otherwise. The counts are ASSERTs so a short list stops the
// check before it indexes past the end.
void ExpectDefaults(TMeasurement& m, const TypeCase& c) {
    SCOPED_TRACE(CString(c.type).ToAnsi());
    const CString log = Pentar.GetDefaultName();
    EXPECT_EQ(Str(m.m_MeasName), c.name);
    ASSERT_EQ(m.GetInputCount(), static_cast<int>(c.inputs.size()));
    for (size_t i = 0; i < c.inputs.size(); ++i) {
        EXPECT_EQ(Str(m.m_Inputs[i]->m_InputName), c.inputs[i]) << i;
        EXPECT_EQ(m.m_Inputs[i]->GetType(), c.inputType) << i;
        EXPECT_EQ(m.m_Inputs[i]->m_nIndex, static_cast<int>(i));
    }
    ASSERT_EQ(m.GetOutputCount(), static_cast<int>(c.outputs.size()));
    for (size_t k = 0; k < c.outputs.size(); ++k) {
        TOutput& o = *m.m_Outputs[k];
        EXPECT_EQ(std::wstring(o.GetName().c_str()), c.outputs[k].name) << k;
        EXPECT_EQ(o.m_Display.AsInteger() != 0, c.outputs[k].display) << k;
        EXPECT_EQ(CString(o.m_Log.AsCString()), c.outputs[k].log ? log : CString()) << k;
    }
}

// The sixteen outputs a VectorAverage gets; five are displayed and the first three of those are
// logged. Shared by the test of a new VectorAverage and of one changed from Average.
const std::vector<Out> kVector = {
    {L"WindMnSpdSclr", true, true},   {L"WindMnMagUnit", false, false},  {L"WindMnMagWind", false, false},
    {L"WindMnDirUnit", true, true},   {L"WindMnDirWind", false, false},  {L"WindSTDSpdSclr", false, false},
    {L"WindSTDDirUnit", false, false}, {L"WindSTDDirWind", false, false}, {L"WindMinSpdSclr", false, false},
    {L"WindTMinSpdSclr", false, false}, {L"WindMaxSpdSclr", true, true},  {L"WindTMaxSpdSclr", false, false},
    {L"WindMaxDir", false, false},    {L"WindCnt", false, false},        {L"Speed", true, false},
    {L"Dir", true, false}};

// Every type against its inputs, outputs, names, displays and logs.
TEST(Defaults, EveryTypeOfANewMeasurement) {
    // A type with no inputs, such as SendTime, still lists an input type, but ExpectDefaults never
    // checks it because its input loop runs zero times; MBOut has one input and no outputs.
    const TypeCase cases[] = {
        {L"Accumulate", L"Stage", {L""}, eInputVoltage,
         {{L"StageAcc", true, true}, {L"Stage", true, false}, {L"StagePrevAcc", false, false}}},
        {L"Average", L"Stage", {L""}, eInputVoltage,
         {{L"StageAvg", true, true}, {L"StageMin", false, true}, {L"StageMax", false, true}, {L"StageCnt", false, false},
          {L"StageSTD", false, false}, {L"Stage", true, false}, {L"StageTMin", false, false},
          {L"StageTMax", false, false}}},
        {L"DewPoint", L"DewPoint", {L"AT", L"RH"}, eInputVoltage,
         {{L"AT", true, true}, {L"RH", true, true}, {L"DewPoint", true, true}}},
        {L"DiffResistance", L"DiffRes", {L"Rt", L"Z"}, eInputDiffResistance,
         {{L"DiffRes-Out", true, true}, {L"DiffRes-t", true, true}, {L"DiffRes-Rt", true, true},
          {L"DiffRes-Z", true, true}}},
        {L"Evapotranspiration", L"ET", {L"AT", L"BP", L"RH", L"Solar", L"WS"}, eInputReference, {{L"ET", true, true}}},
        {L"Inclinometer", L"IMeter", {L"AxisA", L"AxisB", L"TempC"}, eInputVoltage,
         {{L"IMeter-AxisA", true, true}, {L"IMeter-AxisB", true, true}, {L"IMeter-TempC", true, true}}},
        {L"Instantaneous", L"Stage", {L""}, eInputVoltage, {{L"Stage", true, true}}},
        {L"MBOut", L"Stage", {L""}, eInputVoltage, {}},
        {L"SendTime", L"SendTime", {}, eInputVoltage, {}},
        {L"VectorAverage", L"Wind", {L"Speed", L"Dir"}, eInputVoltage, kVector},
        {L"VibratingWire", L"VibWire", {L"Freq", L"TempC", L"BP"}, eInputSDI,
         {{L"VibWire-Out", true, true}, {L"VibWire-Digits", true, true}, {L"VibWire-TempC", true, true},
          {L"VibWire-Freq", false, false}}},
    };
    for (const TypeCase& c : cases) {
        TMeasurement m(c.type);
        ExpectDefaults(m, c);
    }
}

// A Basic measurement function takes its counts from its settings and its names from Basic;
// beyond the names Basic gives, inputs and outputs keep theirs. Absurd counts from a file are
// bounded.
TEST(Defaults, BasicFunctionNamesFromBasic) {
    // The hook gives names only for MyCalc and returns false for any other function name.
    Engine.m_lpfnGetIOLists = [](CString name, TStringArray& inputs, TStringArray& outputs) {
        if (name != L"MyCalc") return false;
        inputs = {L"A", L"B"};
        outputs = {L"X", L"Y"};
        return true;
    };
    TMeasurement m;
    // Three outputs are asked for while Basic names two, so the third is created with an empty
    // name but is still displayed and logged.
    m.m_NumBasicInputs = 2;
    m.m_NumBasicOutputs = 3;
    m.SetType(L"MyCalc");
    ExpectDefaults(m, {L"MyCalc", L"Stage", {L"A", L"B"}, eInputVoltage,
                       {{L"X", true, true}, {L"Y", true, true}, {L"", true, true}}});
    // Counts out of range are bounded when they are applied: two billion inputs become 100, and -5
    // outputs become none.
    m.m_NumBasicInputs = 2000000000;
    m.m_NumBasicOutputs = -5;
    m.SetDefaultIOCounts();
    EXPECT_EQ(m.GetInputCount(), 100);
    EXPECT_EQ(m.GetOutputCount(), 0);
    // Clearing the hooks keeps the lambda from answering for later tests.
    Engine.ClearHooks();
}

// Average Stage to VectorAverage: existing inputs and outputs keep their settings under new
// names, the missing ones are created.
TEST(Defaults, AverageToVectorAverageKeepsWhatExists) {
    TMeasurement m(L"Average");
    // Module 7 on the first input and ft units on all eight Average outputs mark what must survive
    // the change of type.
    m.m_Inputs[0]->m_Module = 7;
    for (TOutput* o : m.m_Outputs) o->m_Units = L"ft";
    TInput* first = m.m_Inputs[0];
    TOutput* out0 = m.m_Outputs[0];
    m.SetType(L"VectorAverage");
    ExpectDefaults(m, {L"VectorAverage", L"Wind", {L"Speed", L"Dir"}, eInputVoltage, kVector});
    // The first input and the first output are the same objects as before, only renamed; the
    // second input is new and has module 1.
    EXPECT_EQ(m.m_Inputs[0], first);
    EXPECT_EQ(m.m_Inputs[0]->m_Module.AsInteger(), 7);
    EXPECT_EQ(m.m_Inputs[1]->m_Module.AsInteger(), 1);
    EXPECT_EQ(m.m_Outputs[0], out0);
    // Outputs 0 to 7 were Average's and keep ft; outputs 8 to 15 are new and have empty units.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(CString(m.m_Outputs[static_cast<size_t>(k)]->m_Units.AsCString()), k < 8 ? L"ft" : L"") << k;
}

TEST(Defaults, SendTimeDeletesAllInputsAndOutputs) {
    // From every listed type, SendTime itself included, the change leaves no inputs and no
    // outputs.
    for (const wchar_t* type : TMeasurement::m_szTypes) {
        TMeasurement m(type);
        m.SetType(L"SendTime");
        EXPECT_EQ(m.GetInputCount(), 0) << CString(type).ToAnsi();
        EXPECT_EQ(m.GetOutputCount(), 0) << CString(type).ToAnsi();
    }
}

// A default measurement lends its schedule and its log record; evapotranspiration keeps its own
// schedule.
TEST(Defaults, DefaultMeasurementScheduleAndRecord) {
    outputtest::Station station;
    TMeasurement& def = station.M();
    def.m_Interval = L"00:30:00";
    def.m_Time = L"00:05:00";
    def.m_SampleInterval = L"00:00:10";
    def.m_SampleDuration = L"00:20:00";
    TOutput& o = station.Add(L"Level");
    auto* record = new TLogRec();
    record->m_RecordID = L"Level";
    LogRecs.Add(record);
    ASSERT_TRUE(o.AddToLogRecord(L"Level", L"<name>=<val>"));
    // Index 0 makes the station's first measurement, set up above, the default for the
    // measurements created after this.
    TMeasurement::idxDefaultMeasurement = 0;

    TMeasurement avg(L"Average");
    EXPECT_EQ(CString(avg.m_Interval.AsCString()), L"00:30:00");
    EXPECT_EQ(CString(avg.m_Time.AsCString()), L"00:05:00");
    EXPECT_EQ(CString(avg.m_SampleInterval.AsCString()), L"00:00:10");
    EXPECT_EQ(CString(avg.m_SampleDuration.AsCString()), L"00:20:00");
    // Logged outputs (Avg, Min, Max) join the record with its format; the others stay out.
    for (int k = 0; k < avg.GetOutputCount(); ++k) {
        TOutput& out = *avg.m_Outputs[static_cast<size_t>(k)];
        // Only the first three Average outputs, Avg, Min and Max, are logged by default, so only
        // they take the default's record and format; the rest get <None>.
        const bool logged = k < 3;
        EXPECT_EQ(CString(out.m_RecordID.AsCString()), logged ? L"Level" : L"<None>") << k;
        if (logged) {
            EXPECT_EQ(CString(out.m_Format.AsCString()), L"<name>=<val>");
        }
    }

    // ET keeps its own interval, sampling interval and duration, yet its output still joins the
    // default's record.
    TMeasurement et(L"Evapotranspiration");
    EXPECT_EQ(CString(et.m_Interval.AsCString()), L"24:00:00");
    EXPECT_EQ(CString(et.m_SampleInterval.AsCString()), L"01:00:00");
    EXPECT_EQ(CString(et.m_SampleDuration.AsCString()), L"24:00:00");
    EXPECT_EQ(CString(et.m_Outputs[0]->m_RecordID.AsCString()), L"Level");

    // A default that names nothing lends nothing.
    TMeasurement::idxDefaultMeasurement = 5;
    TMeasurement inst;
    EXPECT_EQ(CString(inst.m_Interval.AsCString()), L"00:15:00");
    EXPECT_EQ(CString(inst.m_Outputs[0]->m_RecordID.AsCString()), L"<None>");
    // Reset to -1 so measurements in later tests borrow nothing from this station.
    TMeasurement::idxDefaultMeasurement = -1;
}

// Output 2 of a vibrating wire follows TempCompensation at the moment displays and logs are set.
TEST(Defaults, VibratingWireOutput2FollowsTempCompensation) {
    TMeasurement fresh(L"VibratingWire");
    EXPECT_TRUE(fresh.m_Outputs[2]->m_Display.AsInteger() != 0);
    EXPECT_EQ(CString(fresh.m_Outputs[2]->m_Log.AsCString()), Pentar.GetDefaultName());

    TMeasurement changed;
    changed.m_TempCompensation = false;
    // TempCompensation is false when the type is set, so output 2 is neither displayed nor logged;
    // the type's defaults then turn TempCompensation on without changing output 2 again.
    changed.SetType(L"VibratingWire");
    EXPECT_FALSE(changed.m_Outputs[2]->m_Display.AsInteger() != 0);
    EXPECT_EQ(CString(changed.m_Outputs[2]->m_Log.AsCString()), L"");
    EXPECT_TRUE(changed.m_TempCompensation.AsInteger() != 0);
}

TEST(Defaults, AccumulateRain) {
    TMeasurement m;
    m.m_MeasName = L"Rain";
    m.SetType(L"Accumulate");
    ASSERT_EQ(m.GetOutputCount(), 3);
    // Output names are built from the measurement name: with the suffix Acc, the bare name, and
    // with the suffix PrevAcc.
    EXPECT_EQ(m.m_Outputs[0]->GetName(), L"RainAcc");
    EXPECT_EQ(m.m_Outputs[1]->GetName(), L"Rain");
    EXPECT_EQ(m.m_Outputs[2]->GetName(), L"RainPrevAcc");
}

// The type's own settings of inputs and outputs.
TEST(Defaults, TypeSettings) {
    TMeasurement dr(L"DiffResistance");
    for (int i = 0; i < 2; ++i) {
        TInput& in = *dr.m_Inputs[static_cast<size_t>(i)];
        // The two DiffResistance inputs differ only in this parameter; module, channel, mux,
        // processing and notch are the same on both.
        EXPECT_EQ(CString(in.m_DiffResParam.AsCString()), i == 0 ? L"R1+R2" : L"R1/R2");
        EXPECT_EQ(in.m_Module.AsInteger(), 1);
        EXPECT_EQ(in.m_Channel.AsInteger(), 5);
        EXPECT_EQ(CString(in.m_Mux.AsCString()), L"MuxB");
        EXPECT_EQ(CString(in.m_ProcStep.m_ProcType.AsCString()), L"None");
        EXPECT_EQ(in.m_FilterNotch.AsInteger(), 50);
    }
    EXPECT_EQ(dr.m_Outputs[3]->m_RightDigits.AsInteger(), 4);

    TMeasurement im(L"Inclinometer");
    for (int i = 0; i < 3; ++i) {
        TInput& in = *im.m_Inputs[static_cast<size_t>(i)];
        EXPECT_EQ(in.m_Module.AsInteger(), 2);
        // Inclinometer inputs take channels 1 to 3 in order, and only the third, TempC, gets a
        // polynomial step.
        EXPECT_EQ(in.m_Channel.AsInteger(), i + 1);
        EXPECT_EQ(CString(in.m_SwitchedPower.m_Source.AsCString()), L"SW-12");
        EXPECT_EQ(in.m_SwitchedPower.m_WarmupMS.AsInteger(), 1000);
        EXPECT_EQ(in.m_SwitchedPower.m_Module.AsInteger(), 1);
        EXPECT_EQ(in.m_FilterNotch.AsInteger(), 50);
        EXPECT_EQ(CString(in.m_ProcStep.m_ProcType.AsCString()), i < 2 ? L"None" : L"Poly");
    }
    EXPECT_DOUBLE_EQ(im.m_Inputs[2]->m_ProcStep.m_k0.AsDouble(), -37.7705);
    EXPECT_DOUBLE_EQ(im.m_Inputs[2]->m_ProcStep.m_k5.AsDouble(), 9.3219);

    TMeasurement vw(L"VibratingWire");
    EXPECT_EQ(CString(vw.m_FreqInputUnits.AsCString()), L"Hz");
    EXPECT_FALSE(vw.m_BPCompensation.AsInteger() != 0);
    // The SDI parameter numbers the first two inputs 1 and 2, and the second input, TempC,
    // converts through Steinhart-Hart.
    EXPECT_EQ(vw.m_Inputs[0]->m_SDIParam.AsInteger(), 1);
    EXPECT_EQ(vw.m_Inputs[1]->m_SDIParam.AsInteger(), 2);
    EXPECT_EQ(CString(vw.m_Inputs[1]->m_ProcStep.m_ProcType.AsCString()), L"Steinhart-Hart");
    EXPECT_DOUBLE_EQ(vw.m_Inputs[1]->m_ProcStep.m_C.AsDouble(), 1.019e-07);
}

}  // namespace
