// Inputs as data: types, names and wiring texts, the setup element, type changes, property
// changes with their locks, copies and the stored calibration.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "inputtest.h"
#include "platform/files/registry.h"
#include "platform/kernel/vclock.h"
#include "setup/setup.h"
#include "setup/tests/helpers.h"
#include "setup/xmlsetup.h"
#include "testsupport/vclockrun.h"

using inputtest::AddInput;
using inputtest::AddMeasurement;
using inputtest::AddMux;
using inputtest::CalKeyExists;

namespace {

// The tests build their measurements, inputs and muxes through inputtest's helpers on top of the
// EngineObjects fixture.
class InputTest : public inputtest::EngineObjects {};

TEST_F(InputTest, TypesAreTheirExactTexts) {
    // GetType matches exact text. '4-20MA' differs from the built-in '4-20ma' only in case, so it
    // is taken as a Basic function's name, and 'voltage' is treated the same way.
    EXPECT_EQ(eInput420ma, TInput::GetType(L"4-20ma"));
    EXPECT_EQ(eInputBasicFunction, TInput::GetType(L"4-20MA"));  // a Basic function's name
    EXPECT_EQ(eInputVoltage, TInput::GetType(L"Voltage"));
    EXPECT_EQ(eInputBasicFunction, TInput::GetType(L"voltage"));
    TMeasurement& m = AddMeasurement();
    TInput& input = AddInput(m, L"4-20MA");
    EXPECT_EQ(eInputBasicFunction, input.GetType());
    // An input whose type is a Basic function is checked to expose 61 properties.
    EXPECT_EQ(61, input.GetPropertyCount());

    // The menu's list: the twenty types and Basic's functions, sorted without regard to case.
    Engine.m_lpfnGetInputList = [](TStringArray& names) {
        names.push_back(L"zLevel");
        names.push_back(L"bucket");
    };
    // BuildTypeList asks the hook for Basic's names and merges them with the twenty built-in
    // types, giving 20 + 2 = 22 entries.
    TStringArray list;
    TInput::BuildTypeList(list);
    // The hook is cleared before any ASSERT. A failing ASSERT returns at once and would otherwise
    // leave the hook set for later tests.
    Engine.ClearHooks();
    ASSERT_EQ(22u, list.size());
    // Sorting ignores case, so 'bucket' lands among the built-in types while '4-20ma' stays first
    // and 'zLevel' last.
    EXPECT_EQ(CString(L"4-20ma"), list.front());
    EXPECT_EQ(CString(L"zLevel"), list.back());
    // Every neighbouring pair is checked, so a single entry out of order fails with its index.
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LE(list[i - 1].CompareNoCase(list[i]), 0) << i;
}

TEST_F(InputTest, WiringTextsByType) {
    TMeasurement& m = AddMeasurement();
    struct Case {
        const wchar_t* type;
        std::function<void(TInput&)> set;
        const wchar_t* text;
    };
    const Case cases[] = {
        {L"Resistance", [](TInput& i) { i.m_Differential = true; i.m_Channel = 4; }, L"AIO1:4+,3-"},
        {L"Resistance", [](TInput& i) { i.m_Differential = true; i.m_Channel = 3; }, L"AIO1:3+,4-"},
        {L"Voltage", [](TInput& i) { i.m_Module = 2; i.m_Channel = 5; }, L"AIO2:5"},
        {L"PT", [](TInput& i) { i.m_Differential = true; i.m_Channel = 6; }, L"AIO1:6"},
        {L"Counter", [](TInput& i) { i.m_Channel = 7; }, L"DIO1:7"},
        {L"QuadSE", [](TInput& i) { i.m_Channel = 3; }, L"DIO1:3,4"},
        {L"InternalTemp", [](TInput&) {}, L"Internal temp"},
        {L"PB200", [](TInput& i) { i.m_COMPort = L"COM7:"; i.m_RS485 = true; }, L"COM7:(RS485)"},
        {L"PB200", [](TInput& i) { i.m_COMPort = L"COM7:"; }, L"COM7:"},
        {L"MBSensor", [](TInput&) {}, L"COM4:"},
        {L"MBSensor", [](TInput& i) { i.m_MBDeviceType = L"TCP"; i.m_IPAddress = L"10.0.0.5"; i.m_IPPort = 502; },
         L"10.0.0.5:502"},
        {L"Reference", [](TInput& i) { i.m_Measurement = 2; i.m_Output = 3; }, L"Reference (M2:O3)"},
        {L"SDI", [](TInput& i) { i.m_SDIAddress = L"1"; i.m_SDICommand = L"M2"; i.m_SDIParam = 3; },
         L"SDI: 1M2 (param 3)"},
        {L"GetTag", [](TInput&) {}, L""},
        {L"GetTag", [](TInput& i) { i.m_Mux = L"MuxA"; i.m_MuxChannel = 2; }, L" MuxA:2"},
        {L"Voltage", [](TInput& i) { i.m_Mux = L"MuxB"; i.m_MuxChannel = 12; }, L"AIO1:1 MuxB:12"},
        {L"MyBasicInput", [](TInput&) {}, L""},
    };
    for (const Case& c : cases) {
        // Each case gets a new input on the stack that is not added to m, so one case's settings
        // never reach the next.
        TInput input(m, c.type, L"");
        c.set(input);
        EXPECT_EQ(CString(c.text), input.GetIOConfig()) << CString(c.type).ToAnsi();
    }
}

TEST_F(InputTest, NamesAndReadings) {
    // A first measurement is added so that m becomes M2, which shows that the names follow the
    // measurement's position.
    AddMeasurement();
    TMeasurement& m = AddMeasurement();
    m.m_MeasName = L"Stage";
    AddInput(m, L"Voltage");
    TInput& named = AddInput(m, L"Voltage", L"Level");
    EXPECT_EQ(CString(L"M2.I2"), named.GetQualifiedMoniker());
    EXPECT_EQ(CString(L"M2.I2: Level"), named.GetFullName());
    EXPECT_EQ(CString(L"M2.I1"), m.m_Inputs[0]->GetFullName());
    EXPECT_EQ(CString(L"Stage:Level"), named.GetMeasName());
    EXPECT_EQ(CString(L"Stage"), m.m_Inputs[0]->GetMeasName());
    EXPECT_EQ(CString(L"Level InputType"), named.GetTitle());

    // A new type starts the readings afresh: 0.0, undefined, named after the input.
    CSensorData good;
    good.m_Value = 3.5;
    good.m_Quality = qualityGood;
    // A good 3.5 reading is stored first, so the reset done by SetType is visible.
    named.SetData(good);
    named.SetType(L"Counter");
    const CSensorData fresh = named.GetData();
    EXPECT_EQ(qualityUndefined, fresh.m_Quality);
    EXPECT_EQ(0.0, fresh.m_Value.AsDouble());
    // The fresh reading and the processing step both take the input's full name.
    EXPECT_EQ(CString(L"M2.I2: Level"), fresh.m_ID);
    EXPECT_EQ(CString(L"M2.I2: Level"), named.m_ProcStep.GetName());
    // For the undefined reading, the status line is the formatted data followed by ' U', and the
    // raw status line is identical.
    EXPECT_EQ(fresh.FormatData() + L" U", named.GetStatusLine());
    EXPECT_EQ(named.GetStatusLine(), named.GetRawStatusLine());
}

TEST_F(InputTest, TheSameTypeChangesNothingAndOtherTypesLeaveTheReference) {
    ReportLines lines;
    AddMux(L"MuxA");
    TMeasurement& m = AddMeasurement();
    TInput& input = AddInput(m, L"Voltage");
    input.m_Mux = L"MuxA";
    // Reference settings are placed on a Voltage input to see which type changes keep them.
    input.m_Measurement = 2;
    input.m_Output = 3;
    lines.Clear();
    // SetType with the type the input already has restarts no I/O, so the mux is not initialized
    // again and the reference numbers stay.
    input.SetType(L"Voltage");
    EXPECT_FALSE(lines.Has(L"MuxA: initializing mux"));  // the I/O was not restarted
    EXPECT_EQ(2, input.m_Measurement.AsInteger());

    // Changing to Reference restarts the I/O, so the mux is initialized, and keeps the measurement
    // and output numbers. Changing to Counter then sets both to -1.
    input.SetType(eInputReference);
    EXPECT_TRUE(lines.Has(L"MuxA: initializing mux"));
    EXPECT_EQ(2, input.m_Measurement.AsInteger());
    EXPECT_EQ(3, input.m_Output.AsInteger());
    input.SetType(L"Counter");
    EXPECT_EQ(-1, input.m_Measurement.AsInteger());
    EXPECT_EQ(-1, input.m_Output.AsInteger());

    // A disabled measurement's inputs start no I/O.
    m.m_Enable = false;
    lines.Clear();
    // With the measurement disabled the type still changes, but no I/O starts, so the mux line
    // stays absent.
    input.SetType(L"Frequency");
    EXPECT_FALSE(lines.Has(L"MuxA: initializing mux"));
}

TEST_F(InputTest, WiringChangesRestartTheIO) {
    ReportLines lines;
    AddMux(L"MuxA");
    TMeasurement& m = AddMeasurement();
    TInput& input = AddInput(m, L"Voltage");
    input.m_strSampleKey = L"key";
    lines.Clear();
    // A new constant is accepted and clears the sample key but does not restart the I/O. A new mux
    // does restart it.
    EXPECT_TRUE(input.OnPropertyChange(input.m_ConstValue, TValue(2.5)));
    EXPECT_EQ(2.5, input.m_ConstValue.AsDouble());
    EXPECT_TRUE(input.m_strSampleKey.IsEmpty());
    EXPECT_FALSE(lines.Has(L"MuxA: initializing mux"));
    EXPECT_TRUE(input.OnPropertyChange(input.m_Mux, TValue(CString(L"MuxA"))));
    EXPECT_TRUE(lines.Has(L"MuxA: initializing mux"));
}

TEST_F(InputTest, AnElementWithoutAutoSaveSetupReadsTrue) {
    ReportLines lines;
    TMeasurement& m = AddMeasurement();
    // An input made in code starts with AutoSaveSetup off.
    EXPECT_FALSE(AddInput(m, L"Constant").m_AutoSaveSetup.AsInteger() != 0);
    // The element sets only the type and the constant. It contains an unknown Extra element with a
    // nested Deep element and ends with SwitchedPower.
    const CString element =
        L"<Input>\r\n\t<Input\r\n\t\tInputType = \"Constant#36\"\r\n\t\tConstValue = \"4.5#18\"\r\n\t/>\r\n"
        L"\t<Extra>\r\n\t\t<Deep\r\n\t\t\tA = \"1#4\"\r\n\t\t/>\r\n\t</Extra>\r\n"
        L"\t<SwitchedPower\r\n\t\tSource = \"SW-5#36\"\r\n\t/>\r\n</Input>\r\n";
    CXMLSetup xml;
    xml.OpenText(element);
    CXMLToken token;
    // The reader is left on the opening Input tag before ReadSetup is called, just as Reread does
    // for the Engine tag.
    xml.ReadNextToken(token);
    ASSERT_EQ(CString(L"Input"), token.m_strText);
    // The input starts as Voltage, and the element has to change it to Constant.
    TInput input(m, L"Voltage", L"");
    ASSERT_TRUE(input.ReadSetup(xml));
    // AutoSaveSetup is missing from the element, so after reading it is on, unlike in the input
    // made in code.
    EXPECT_TRUE(input.m_AutoSaveSetup.AsInteger() != 0);
    EXPECT_EQ(eInputConstant, input.GetType());
    EXPECT_EQ(4.5, input.m_ConstValue.AsDouble());
    // The unknown element is skipped whole; what follows it is read.
    EXPECT_TRUE(lines.Has(L"Unexpected input tag \"Extra\". Skipping."));
    EXPECT_EQ(eSwPwrSW5, input.m_SwitchedPower.GetSource());
}

// The element of an input as the setup file holds it.
const wchar_t* const kGolden = LR"(<Input>
	<Input
		AutoSaveSetup = "0#9"
		ReadOnly = "0#9"
		FilterValue = "0#9"
		InputName = "Load#36"
		Output = "0#9"
		TestMode = "0#9"
		Rs = "350#9"
		DeviceID = "7#9"
		FullScale = "0-5V/+-2.5V#36"
		ResetCount = "0#9"
		SettlingTime = "100#9"
		CalID = "#36"
		Measurement = "0#9"
		UserName = "#36"
		HasVexciteSense = "0#9"
		SyncToGPSTime = "0#9"
		Invert = "0#9"
		FilterNotch = "60#9"
		Differential = "1#9"
		PB200Param = "Dir#36"
		IPPort = "23#9"
		DiffResParam = "R1+R2#36"
		SenseChannel = "2#9"
		SDIAddress = "0#36"
		CountsPerTurn = "100#36"
		MuxChannel = "3#9"
		SDIParam = "1#9"
		TagName = "Stage#36"
		PeriodMS = "200#9"
		ClockwiseRotation = "1#9"
		Circumference = "Foot#36"
		QuadSEUnits = "Feet#36"
		OtherCircumference = "1#18"
		TempUnits = "Celsius#36"
		ConstValue = "0#18"
		UpdateOnChange = "0#9"
		Module = "1#9"
		Mux = "MuxA#36"
		Rn = "1000#9"
		Resistor = "100#36"
		Channel = "5#9"
		RS485 = "0#9"
		DevicePort = "None#36"
		PathURL = "*#36"
		Edge = "Rising#36"
		InputType = "Bridge#36"
		SDICommand = "M#36"
		Password = "pw&quot;&lt;&amp;&gt;#36"
	/>
	<ProcStep
		Offset = "0#18"
		Method = "Linear#36"
		Slope = "1#18"
		k0 = "1#18"
		k1 = "2.5#18"
		k2 = "0#18"
		k3 = "0#18"
		DataFile = "Lookup.tbl#36"
		k4 = "0#18"
		k5 = "0#18"
		A = "0.0011261#18"
		B = "0.000234545#18"
		ProcType = "Poly#36"
		C = "8.63589e-008#18"
	/>
	<SwitchedPower
		WarmupMS = "250#9"
		Module = "1#9"
		Source = "DigOut#36"
		Channel = "3#9"
	/>
</Input>
)";

TEST_F(InputTest, TheSetupElementRoundTrips) {
    TMeasurement& m = AddMeasurement();
    TInput& input = AddInput(m, L"Bridge", L"Load");
    input.m_Channel = 5;
    input.m_Differential = true;
    input.m_Mux = L"MuxA";
    input.m_MuxChannel = 3;
    input.m_Password = L"pw\"<&>";
    input.m_DeviceID = 7;  // a Modbus setting is written once it leaves its default
    input.m_ProcStep.m_ProcType = L"Poly";
    input.m_ProcStep.m_k1 = 2.5;
    input.m_SwitchedPower.m_Source = L"DigOut";
    input.m_SwitchedPower.m_WarmupMS = 250;
    CXMLSetup out;
    ASSERT_TRUE(input.WriteSetup(out));
    const CString text = out.GetOutput();
    // The writer ends lines with CR LF, which are turned into LF to compare with the raw-string
    // golden text. That text fixes the attribute order and the escaped password exactly.
    CString lines = text;
    lines.Replace(L"\r\n", L"\n");
    EXPECT_EQ(CString(kGolden), lines);

    CXMLSetup in;
    in.OpenText(text);
    CXMLToken token;
    in.ReadNextToken(token);
    // The element is read into an input of another type, so an equal second write shows that the
    // element alone carries every value.
    TInput copy(m, L"Voltage", L"");
    ASSERT_TRUE(copy.ReadSetup(in));
    CXMLSetup again;
    copy.WriteSetup(again);
    // Read back: the same element (AutoSaveSetup was written, so it kept its value).
    EXPECT_EQ(text, again.GetOutput());
    // The password's quote, angle brackets and ampersand come back intact after escaping and
    // unescaping.
    EXPECT_EQ(CString(L"pw\"<&>"), copy.m_Password.AsCString());
    EXPECT_EQ(2.5, copy.m_ProcStep.m_k1.AsDouble());
}

class InputLockTest : public InputTest {
protected:
    // The lock waits below are measured in the time of the virtual clock.
    void SetUp() override { ASSERT_TRUE(VirtualClock::Select()); }
    // Runs work while another thread holds the lock (taken by take, given back by give).
    template <class Take, class Give, class Work>
    void WhileHeld(Take take, Give give, Work work) {
        // The event is manual-reset and starts unsignalled, so the holder keeps the lock until the
        // test sets it after work has finished.
        HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        std::atomic<bool> holding{false};
        HANDLE holder = testsupport::Spawn([&] {
            take();
            holding = true;
            WaitForSingleObject(go, INFINITE);
            give();
        });
        // Work starts only once the holder has the lock, so every call inside work meets it held.
        testsupport::RunUntil([&] { return holding.load(); });
        // Work runs on its own thread through OnThread, as the engine tests do for code that waits
        // while virtual time runs.
        testsupport::OnThread([&] {
            work();
            return 0;
        });
        // The lock is given back only after work returns. The holder then runs to its end before
        // both handles are closed.
        SetEvent(go);
        testsupport::RunUntil([&] { return testsupport::Ended(holder); });
        CloseHandle(holder);
        CloseHandle(go);
    }
};

TEST_F(InputLockTest, SetPropertyWaitsTwoSecondsForTheSetupAndTheExecuteLock) {
    TMeasurement& m = AddMeasurement();
    TInput& input = AddInput(m, L"Voltage");
    TValue counter(CString(L"Counter"));
    TValue channel(6);
    WhileHeld([] { ::Setup.LockWrite(INFINITE); }, [] { ::Setup.UnlockWrite(); },
              [&] {
                  // The refusal comes only after at least 2000 ms, measured by ticks since boot.
                  const int64_t start = TTime::GetTicksSinceBoot();
                  EXPECT_EQ(SPE_SetupLocked, input.SetProperty(input.m_Channel, channel, -1));
                  EXPECT_GE(TTime::GetTicksSinceBoot() - start, 2000);
                  // While the setup is write-locked, the type change is refused in the same way.
                  EXPECT_EQ(SPE_SetupLocked, input.SetProperty(input.m_InputType, counter, -1));
              });
    // Neither refused change took effect: the channel is still 1 and the type is still Voltage.
    EXPECT_EQ(1, input.m_Channel.AsInteger());
    EXPECT_EQ(eInputVoltage, input.GetType());

    // A reading in progress holds the type, not the other settings.
    WhileHeld([&] { input.LockExecute(INFINITE); }, [&] { input.UnlockExecute(); },
              [&] {
                  // The held execute lock refuses only the type change, and the channel change is
                  // applied.
                  EXPECT_EQ(SPE_CannotLockExecution, input.SetProperty(input.m_InputType, counter, -1));
                  EXPECT_EQ(SPE_OK, input.SetProperty(input.m_Channel, channel, -1));
              });
    EXPECT_EQ(eInputVoltage, input.GetType());
    EXPECT_EQ(6, input.m_Channel.AsInteger());
    // Once the lock is free the type change succeeds, again made from its own thread.
    EXPECT_EQ(SPE_OK, testsupport::OnThread([&] { return input.SetProperty(input.m_InputType, counter, -1); }));
    EXPECT_EQ(eInputCounter, input.GetType());
}

TEST_F(InputTest, CalibrationValuesAreStoredUnderTheirOwnId) {
    ReportLines lines;
    TMeasurement& m = AddMeasurement();
    TInput& input = AddInput(m, L"Voltage");
    // Both calls return SPE_OK and the restored values show both were stored. So the lower-case
    // name 'caloffset' still reaches the offset.
    TProperty slope(L"CalSlope"), offset(L"caloffset");
    EXPECT_EQ(SPE_OK, input.SetProperty(slope, TValue(1.5), -1));
    EXPECT_EQ(SPE_OK, input.SetProperty(offset, TValue(-1.0), -1));
    // The first calibration value creates a cal ID, which is reported and used as the key the
    // values are stored under.
    const CString id = input.m_CalID.AsCString();
    ASSERT_FALSE(id.IsEmpty());
    EXPECT_TRUE(lines.Has((L"Created cal ID " + id).c_str()));
    EXPECT_TRUE(CalKeyExists(id));
    // A new input given only that ID reads both values back from the stored key.
    TInput restored(m, L"Voltage", L"");
    restored.m_CalID = id;
    restored.RestoreCalibrationData();
    EXPECT_EQ(1.5, restored.m_dSlope);
    EXPECT_EQ(-1.0, restored.m_dOffset);

    // Setting the type it has keeps the calibration; another type removes it.
    TValue same(CString(L"Voltage"));
    // Setting the type the input already has keeps the slope, the offset and the stored key.
    EXPECT_EQ(SPE_OK, input.SetProperty(input.m_InputType, same, -1));
    EXPECT_EQ(1.5, input.m_dSlope);
    EXPECT_TRUE(CalKeyExists(id));
    TValue other(CString(L"Bridge"));
    // Another type resets the slope to 1.0 and the offset to 0.0 and deletes the stored key, but
    // the ID text stays on the input.
    EXPECT_EQ(SPE_OK, input.SetProperty(input.m_InputType, other, -1));
    EXPECT_EQ(1.0, input.m_dSlope);
    EXPECT_EQ(0.0, input.m_dOffset);
    EXPECT_FALSE(CalKeyExists(id));
    EXPECT_EQ(id, input.m_CalID.AsCString());
}

TEST_F(InputTest, ACopyHasItsOwnCalibration) {
    TMeasurement& m = AddMeasurement();
    TInput& source = AddInput(m, L"Bridge", L"Load");
    source.m_Channel = 7;
    source.m_ProcStep.m_ProcType = L"Invert";
    source.m_SwitchedPower.m_Source = L"SW-12";
    TInput plain(m, L"Voltage", L"");
    // Copy takes the type, channel, name, processing step type and switched power. Because the
    // source has no saved calibration, the copy has no cal ID.
    plain.Copy(source);
    EXPECT_EQ(eInputBridge, plain.GetType());
    EXPECT_EQ(7, plain.m_Channel.AsInteger());
    EXPECT_EQ(CString(L"Load"), plain.m_InputName.AsCString());
    EXPECT_EQ(TProcStep::eInvert, plain.m_ProcStep.GetType());
    EXPECT_EQ(eSwPwrSW12, plain.m_SwitchedPower.GetSource());
    EXPECT_TRUE(plain.m_CalID.AsCString().IsEmpty());

    source.m_dSlope = 2.0;
    source.m_dR1Adj = 0.125;
    source.SaveCalibrationData();
    const CString id = source.m_CalID.AsCString();
    TInput first(m, L"Voltage", L""), second(m, L"Voltage", L"");
    // Now that the source has stored calibration, each copy gets a new cal ID. Each ID has its own
    // stored key holding the copied slope and R1 adjustment.
    first.Copy(source);
    second.Copy(source);
    EXPECT_NE(id, first.m_CalID.AsCString());
    EXPECT_NE(first.m_CalID.AsCString(), second.m_CalID.AsCString());  // even within one clock count
    EXPECT_EQ(2.0, first.m_dSlope);
    EXPECT_EQ(0.125, first.m_dR1Adj);
    EXPECT_TRUE(CalKeyExists(first.m_CalID.AsCString()));
    EXPECT_TRUE(CalKeyExists(second.m_CalID.AsCString()));
}

}  // namespace
