// Constant, Reference and Basic inputs: test patterns on the virtual clock, references to
// outputs of the input's own and of other measurements, and Basic input functions through fake
// hooks.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/kernel/clock.h"
#include "readertest.h"

namespace {

using readertest::Readers;

TEST_F(Readers, ConstantAndItsTestPatterns) {
    TInput& in = NewInput(L"Constant");
    in.m_ConstValue = 12.5;
    CSensorData d = Read(in);
    EXPECT_DOUBLE_EQ(12.5, d.m_Value.AsDouble());
    EXPECT_EQ(qualityGood, d.m_Quality);

    in.m_TestMode = true;
    in.m_ConstValue = 3;
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(i, Read(in).m_Value.AsDouble());

    in.m_ConstValue = 4;
    // Switching to pattern 4 does not restart the count: the next reads give 3 and 4, and each
    // read moves the virtual clock forward by at least 500 ticks.
    for (int i = 3; i < 5; ++i) {
        const DWORD before = GetTickCount();
        EXPECT_DOUBLE_EQ(i, Read(in).m_Value.AsDouble());
        EXPECT_GE(GetTickCount() - before, 500u);
    }

    in.m_ConstValue = 7;
    d = Read(in);
    // Pattern 7 reads 0 with good quality.
    EXPECT_DOUBLE_EQ(0.0, d.m_Value.AsDouble());
    EXPECT_EQ(qualityGood, d.m_Quality);

    in.m_ConstValue = 2;
    // Pattern 2 gives a value within 0 to 1 on each of twenty reads; only the range is checked,
    // never a particular value.
    for (int i = 0; i < 20; ++i) {
        const double v = Read(in).m_Value.AsDouble();
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }

    in.m_ConstValue = 1;
    const DWORD tick = GetTickCount();
    // Pattern 1 reads the current tick count, within 50 of the count taken just before the read.
    EXPECT_NEAR(tick, Read(in).m_Value.AsDouble(), 50.0);
}

TEST_F(Readers, ReferenceOutOfRangeReadsBad) {
    TInput& in = NewInput(L"Reference");
    TMeasurement& other = AddMeasurement();
    AddOutput(other);
    // Measurement numbers are 1-based here, with 2 naming `other`, so 0 and -1 fall below the
    // range and 3 past it; each read must come back bad, zero and reported.
    for (int m : {0, -1, 3}) {
        in.m_Measurement = m;
        in.m_Output = 1;
        // Clearing the report first means the Has check can match only this read's line.
        lines.Clear();
        CSensorData d = Read(in);
        EXPECT_EQ(qualityBad, d.m_Quality) << m;
        EXPECT_DOUBLE_EQ(0.0, d.m_Value.AsDouble()) << m;
        EXPECT_TRUE(lines.Has(in.GetFullName() + L": Reference input not defined")) << m;
    }
    // An output number the measurement with two outputs does not have.
    AddOutput(other, L"Second");
    // Measurement 2 exists but now has two outputs, so output 3 is past them and the read is bad.
    in.m_Measurement = 2;
    in.m_Output = 3;
    EXPECT_EQ(qualityBad, Read(in).m_Quality);
}

TEST_F(Readers, ReferenceToSingleOutputAndToItsOwnMeasurement) {
    TMeasurement& own = AddMeasurement();
    TInput& in = AddInput(own, L"Reference");
    TOutput& ownOut = AddOutput(own);
    TMeasurement& other = AddMeasurement();
    TOutput& otherOut = AddOutput(other);

    CSensorData value;
    value.m_Value = 7.25;
    value.m_Quality = qualityGood;
    value.m_ID = L"other";
    value.m_TimeStamp = enginetest::At(9, 0, 0);
    otherOut.SetData(value);
    in.m_Measurement = 2;
    // With a single output on measurement 2, output numbers 0 and 5 read the same value as 1,
    // unlike the bad read of output 3 once a second output exists.
    for (int o : {0, 5, 1}) {
        in.m_Output = o;
        CSensorData d = Read(in);
        EXPECT_DOUBLE_EQ(7.25, d.m_Value.AsDouble()) << o;
        EXPECT_EQ(qualityGood, d.m_Quality) << o;
        // The raw reading carries the output's time stamp and identifier.
        EXPECT_EQ(L"other", std::wstring(in.GetRawData().m_ID));
        EXPECT_EQ(enginetest::At(9, 0, 0), in.GetRawData().m_TimeStamp);
    }

    // "U" of another measurement's output stays; of its own it becomes "G".
    value.m_Quality = qualityUndefined;
    otherOut.SetData(value);
    EXPECT_EQ(qualityUndefined, Read(in).m_Quality);
    value.m_Value = 3.5;
    ownOut.SetData(value);
    // Measurement 1 is the input's own, so the undefined reading comes back good and the read is
    // reported as coming from itself.
    in.m_Measurement = 1;
    CSensorData self = Read(in);
    EXPECT_DOUBLE_EQ(3.5, self.m_Value.AsDouble());
    EXPECT_EQ(qualityGood, self.m_Quality);
    EXPECT_TRUE(lines.Has(in.GetFullName() + L": retrieving reference from self"));
}

// The fake Basic: one input function that counts its calls.
std::atomic<int> g_calls{0};
// Error code the fake hands back: 0 lets reads succeed, and a nonzero value makes them bad with
// the text from FakeErrorString.
unsigned long g_error = 0;

void FakeInputList(TStringArray& names) {
    names.push_back(L"Level");
    names.push_back(L"Flow");
}
// Gives 4.0 only for the exact name flow, so a 4.0 reading shows the call got the input's
// lower-case spelling even though the list offers Flow.
void FakeCallInput(unsigned long& error, CString name, CSensorData& in, CSensorData& out) {
    ++g_calls;
    EXPECT_EQ(in.m_ID, out.m_ID);
    out.m_Value = name == L"flow" ? 4.0 : 2.0;
    out.m_Units = in.m_ID;  // shows what the function saw as the identifier
    out.m_Quality = qualityGood;
    error = g_error;
}
CString FakeErrorString(unsigned long error) {
    CString s;
    s.Format(L"error %lu", error);
    return s;
}

class BasicInputs : public Readers {
protected:
    // The counters are globals that outlive each test, so they are reset here before the fakes are
    // installed as the engine's hooks.
    void SetUp() override {
        Readers::SetUp();
        g_calls = 0;
        g_error = 0;
        Engine.m_lpfnGetInputList = &FakeInputList;
        Engine.m_lpfnCallInput = &FakeCallInput;
        Engine.m_lpfnGetErrorString = &FakeErrorString;
    }
    void TearDown() override {
        // Hooks are cleared before the base teardown so no later test calls these fakes.
        Engine.ClearHooks();
        Readers::TearDown();
    }
};

TEST_F(BasicInputs, FoundWithoutRegardToCaseAndCalledOncePerTime) {
    TMeasurement& first = AddMeasurement();
    first.m_MeasName = L"Tank";
    TInput& a = AddInput(first, L"flow");
    a.m_InputName = L"In";
    TInput& b = AddInput(AddMeasurement(), L"flow");
    const TTime t = TTime::GetCurrentTime();
    // Both inputs name the same function and read at the same time t, so the function runs once,
    // as g_calls shows.
    CSensorData da = Read(a, false, t);
    CSensorData db = Read(b, false, t);
    EXPECT_DOUBLE_EQ(4.0, da.m_Value.AsDouble());
    EXPECT_EQ(qualityGood, da.m_Quality);
    EXPECT_EQ(L"Tank:In", std::wstring(da.m_Units));  // the function saw the measurement's name
    EXPECT_EQ(a.GetFullName(), da.m_ID);               // and the input has its own back
    EXPECT_DOUBLE_EQ(4.0, db.m_Value.AsDouble());
    EXPECT_EQ(1, g_calls.load());
    // A later time is a new sample time, so the function runs again.
    Read(b, false, t + TTimeSpan(1000));
    EXPECT_EQ(2, g_calls.load());
}

TEST_F(BasicInputs, MissingFunctionAndBasicErrorsReadBad) {
    TInput& missing = NewInput(L"Nowhere");
    CSensorData d = Read(missing);
    EXPECT_EQ(qualityBad, d.m_Quality);
    EXPECT_TRUE(lines.Has(missing.GetFullName() + L": Basic input does not exist: Nowhere"));
    EXPECT_EQ(0, g_calls.load());

    g_error = 12;
    TInput& failing = NewInput(L"Level");
    d = Read(failing);
    EXPECT_EQ(qualityBad, d.m_Quality);
    EXPECT_TRUE(lines.Has(failing.GetFullName() + L": Basic input Level returned error: error 12"));

    // Without Basic's hooks there is no function at all.
    Engine.ClearHooks();
    // The sample cache is emptied too, so no Level sample from the failing read above can answer
    // this read.
    Engine.m_SampleCache.ClearAll();
    TInput& unhooked = NewInput(L"Level");
    EXPECT_EQ(qualityBad, Read(unhooked).m_Quality);
    EXPECT_TRUE(lines.Has(unhooked.GetFullName() + L": Basic input does not exist: Level"));
}

}  // namespace
