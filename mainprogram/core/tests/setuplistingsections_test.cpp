// The setup listing's sections: the measurement lines of each type, the input table with its
// column and row rules, the output tables with steps, alarms and tags, and the station-wide
// sections (logs, Basic, the com ports, Modbus TCP, the LAN).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>

#include "alert/alert.h"
#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/outputs/alarm.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "engine/outputs/procstep.h"
#include "alert/alertmgr.h"
#include "base/net/lanmgr.h"
#include "cellular/gprs.h"
#include "cellular/gprsmgr.h"
#include "iridium/iridium.h"
#include "iridium/iridiummgr.h"
#include "lan/landevicemgr.h"
#include "logs/logmanager/logdesc.h"
#include "logs/logmanager/pentar.h"
#include "ports/coms.h"
#include "satellite/corvanemgr.h"
#include "modbus/mbmgr.h"
#include "satellite/corvane.h"
#include "satellite/corvanetag.h"
#include "serialprotocol/bxptelemetry.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "setupmenus/modbustag.h"
#include "mainprogram/core/setuplisting.h"
#include "platform/text/strings.h"
#include "engine/core/selections.h"
#include "setup/setup.h"
#include "testsupport/reportlines.h"

namespace {

// A formatted output that keeps the text.
class TextOut : public TFormattedFile {
public:
    // Collects everything the listing writes in memory, so a test can compare the whole section as
    // one string.
    void Write(LPCTSTR text) override { out += text; }
    // Each written line ends with a carriage return and line feed, which is why every expected
    // string in these tests uses "\r\n".
    void WriteLine(LPCTSTR text) override {
        out += text;
        out += L"\r\n";
    }
    std::wstring out;
};

// Builds a run of n spaces; the tests use it to spell out the padding between a label and a
// right-aligned cell.
std::wstring Sp(int n) { return std::wstring(static_cast<size_t>(n), L' '); }

// A label line as the listing writes it with a pair width of 30.
std::wstring Pair(const std::wstring& label, const std::wstring& value, int width = 30) {
    // The value is right-aligned so that label, spaces and value together fill the width. For
    // example, " MeasName: " (11 characters) with "Stage" (5) gets 14 spaces, for 30 in all. A
    // label and value longer than the width get no spaces and are joined directly.
    const int pad = width - static_cast<int>(label.size() + value.size());
    return label + Sp(pad > 0 ? pad : 0) + value + L"\r\n";
}

// True when part appears anywhere in text.
bool Has(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// The line that begins with the label; empty when there is none.
std::wstring LineOf(const std::wstring& text, const std::wstring& label) {
    // Matching on a line feed before the label means only the start of a line counts, so a label
    // at the very start of the text is never found. The search starts from the last match, but the
    // loop below replaces it with the first match and stops, so the first such line is returned.
    size_t at = text.rfind(L"\n" + label, std::wstring::npos);
    for (size_t pos = 0; (pos = text.find(L"\n" + label, pos)) != std::wstring::npos;) {
        at = pos;
        break;
    }
    // No line begins with the label: the caller gets an empty string, which the tests check with
    // empty() or by comparing it directly.
    if (at == std::wstring::npos) return L"";
    // The line is cut at its own "\r\n". When there is none, end is npos and substr takes the rest
    // of the text.
    const size_t end = text.find(L"\r\n", at + 1);
    return text.substr(at + 1, end - at - 1);
}

// Each test builds measurements in the station-wide Measurements list and has the sections of one
// measurement written by the listing under test.
class ListingSections : public testing::Test {
protected:
    // Deleting and clearing the list means the next test's first measurement gets index 0 again,
    // so its section is numbered #1 and its IDs are M1.x.
    void TearDown() override {
        for (TMeasurement* m : Measurements) delete m;
        Measurements.clear();
    }
    // A measurement's index is its position in the list. The listing is asked for it by that index
    // and shows it 1-based in headings and IDs.
    TMeasurement& Add(const wchar_t* type) {
        auto* m = new TMeasurement(type);
        m->m_nIndex = static_cast<int>(Measurements.size());
        Measurements.push_back(m);
        return *m;
    }
    // A measurement of the type with inputs of these types (and no outputs).
    TMeasurement& WithInputs(const wchar_t* type, std::initializer_list<EInputTypes> inputs) {
        TMeasurement& m = Add(type);
        for (TInput* i : m.m_Inputs) delete i;
        m.m_Inputs.clear();
        for (TOutput* o : m.m_Outputs) delete o;
        m.m_Outputs.clear();
        for (EInputTypes t : inputs) m.AddInput(t);
        return m;
    }
    // A measurement with outputs of these names (and no inputs).
    TMeasurement& WithOutputs(const wchar_t* type, std::initializer_list<const wchar_t*> names) {
        // Built on WithInputs with no inputs, so the measurement starts with neither inputs nor
        // outputs before the named outputs are added.
        TMeasurement& m = WithInputs(type, {});
        for (const wchar_t* name : names) m.AddOutput(new TOutput(m, name));
        return m;
    }
    // The writer's return value is checked as well as its text, so a failing write is reported
    // even when the text looks right.
    std::wstring Measurement(int index) {
        TextOut out;
        EXPECT_TRUE(listing.WriteMeasurement(out, index));
        return out.out;
    }
    std::wstring Inputs(int index) {
        TextOut out;
        EXPECT_TRUE(listing.WriteInputs(out, index));
        return out.out;
    }
    std::wstring Outputs(int index) {
        TextOut out;
        EXPECT_TRUE(listing.WriteOutputs(out, index));
        // Setting the DUMP environment variable prints the output tables to stderr, for reading
        // them while a test is being written.
        if (getenv("DUMP")) fprintf(stderr, "%ls\n", out.out.c_str());
        return out.out;
    }

    // The listing under test; its Write methods take the output and, for measurement sections, the
    // index in Measurements.
    TSetupListing listing;
    // Captures the lines reported while a test runs, so tests can check warnings such as unhandled
    // types and internal errors.
    testsupport::ReportLines lines;
};

// ---- the column table's headings ----

TEST_F(ListingSections, ARowHeadingNeedsItsRowAndAGroupEndsWhereTold) {
    // Each label line is padded to 29 characters before its value. An empty cell counts as
    // unfilled: row B is left out, yet the GROUP heading still comes before C. That is because it
    // is set before B and printed with the first row of its group that is shown.
    TListingTable table(1, {L"A", L"B", L"C", L"D", L"E"});
    table.SetRowHeading(0, L"ROW");     // only with row A
    table.SetHeading(1, L"GROUP");      // before the first of B and C printed
    // Ending the group at 3 keeps D and E outside it. E is printed with no heading of its own even
    // though it has a value.
    table.EndGroup(3);                  // D and E have none
    table.Set(1, 0, L"");
    table.Set(2, 0, L"c");
    table.Set(4, 0, L"e");
    TextOut out;
    table.Print(out, L"");
    EXPECT_EQ(L"GROUP\r\nC" + Sp(29 - 1) + L"c\r\nE" + Sp(29 - 1) + L"e\r\n", out.out);
    // Once row A has a value, the ROW heading appears above it, and GROUP follows directly after
    // A's line.
    table.Set(0, 0, L"a");
    TextOut more;
    table.Print(more, L"");
    EXPECT_EQ(0u, more.out.find(L"ROW\r\nA" + Sp(28) + L"a\r\nGROUP\r\n"));
}

// ---- measurement lines ----

TEST_F(ListingSections, TheCommonLinesAndTheSamplingLinesByType) {
    // Each case names a type and whether it lists the Interval line, the SampleInterval line, and
    // the three lines that go with SampleDuration (Progressive and CenterTimestamp as well).
    struct Case {
        const wchar_t* type;
        bool interval, sampleInterval, sampleDuration;
    } cases[] = {
        {L"Average", true, true, true},
        {L"VectorAverage", true, true, true},
        {L"Accumulate", true, true, false},
        {L"Instantaneous", true, false, false},
        {L"Evapotranspiration", false, false, false},
    };
    // The Time line is expected for every type, including Evapotranspiration, which has no
    // Interval line.
    for (const Case& c : cases) {
        TMeasurement& m = Add(c.type);
        const std::wstring text = Measurement(m.m_nIndex);
        SCOPED_TRACE(c.type);
        CString head;
        // The heading numbers the measurement one higher than its index, so index 0 is
        // "MEASUREMENT #1 SETUP".
        head.Format(L"MEASUREMENT #%d SETUP\r\n", m.m_nIndex + 1);
        EXPECT_EQ(0u, text.find(head.GetString()));
        EXPECT_TRUE(Has(text, Pair(L" MeasName: ", m.m_MeasName.AsCString().GetString())));
        EXPECT_TRUE(Has(text, Pair(L" Enable: ", m.m_Enable.AsInteger() ? L"Yes" : L"No")));
        EXPECT_TRUE(Has(text, Pair(L" MeasType: ", c.type)));
        EXPECT_EQ(c.interval, Has(text, L"\n Interval: "));
        EXPECT_TRUE(Has(text, L"\n Time: "));
        EXPECT_EQ(c.sampleInterval, Has(text, L"\n SampleInterval: "));
        EXPECT_EQ(c.sampleDuration, Has(text, L"\n SampleDuration: "));
        EXPECT_EQ(c.sampleDuration, Has(text, L"\n Progressive: "));
        EXPECT_EQ(c.sampleDuration, Has(text, L"\n CenterTimestamp: "));
        // The section ends with one empty line.
        EXPECT_EQ(L"\r\n\r\n", text.substr(text.size() - 4));
        // Together with the line above, this pins the end to exactly one empty line: the last four
        // characters are two line ends, but the last six are not three.
        EXPECT_NE(L"\r\n\r\n\r\n", text.substr(text.size() - 6));
    }
}

// The login lines depend only on the device port. A serial port lists PathURL and DevicePort but
// no IP port, user or password. "TCP/IP" adds them, with the password replaced by eight asterisks.
TEST_F(ListingSections, SendTimeShowsItsLoginOnlyOverTcpIpAndMasksThePassword) {
    TMeasurement& serial = Add(L"SendTime");
    serial.m_DevicePort = L"COM3:";
    serial.m_Password = L"secret";
    const std::wstring s = Measurement(serial.m_nIndex);
    EXPECT_TRUE(Has(s, L"\n PathURL: "));
    EXPECT_TRUE(Has(s, Pair(L" DevicePort: ", L"COM3:")));
    EXPECT_FALSE(Has(s, L" IPPort: "));
    EXPECT_FALSE(Has(s, L" UserName: "));
    EXPECT_FALSE(Has(s, L" Password: "));

    TMeasurement& tcp = Add(L"SendTime");
    tcp.m_DevicePort = L"TCP/IP";
    tcp.m_UserName = L"ann";
    tcp.m_Password = L"secret";
    const std::wstring t = Measurement(tcp.m_nIndex);
    EXPECT_TRUE(Has(t, L"\n IPPort: "));
    EXPECT_TRUE(Has(t, Pair(L" UserName: ", L"ann")));
    EXPECT_TRUE(Has(t, Pair(L" Password: ", L"********")));
    EXPECT_FALSE(Has(t, L"secret"));
    // An empty password is listed as empty rather than as asterisks, so the mask tells a set
    // password from none.
    tcp.m_Password = L"";
    EXPECT_TRUE(Has(Measurement(tcp.m_nIndex), Pair(L" Password: ", L"")));
}

// Checks that each type's own lines are present and that they come in a fixed order, by comparing
// where each label is found.
TEST_F(ListingSections, TheLinesOfEachTypeInOrder) {
    TMeasurement& acc = Add(L"Accumulate");
    EXPECT_TRUE(Has(Measurement(acc.m_nIndex), L"WeightForTime: "));
    const std::wstring a = Measurement(acc.m_nIndex);
    EXPECT_LT(a.find(L" WeightForTime: "), a.find(L" UseThreshold: "));
    EXPECT_LT(a.find(L" UseThreshold: "), a.find(L" AccumulateEvent: "));
    EXPECT_LT(a.find(L" AccumulateEvent: "), a.find(L" Threshold: "));

    EXPECT_TRUE(Has(Measurement(Add(L"DewPoint").m_nIndex), L"\n TempUnits: "));
    const std::wstring dr = Measurement(Add(L"DiffResistance").m_nIndex);
    // Each label of the DiffResistance section must be found after the one before it. Starting at
    // 0 only demands that the first label is not at the very start.
    size_t at = 0;
    for (const wchar_t* label : {L" DiffResType: ", L" K: ", L" R0: ", L" F: ", L" B: ", L" Z0: ", L" T0: ",
                                 L" SettlingTime: "}) {
        const size_t next = dr.find(std::wstring(L"\n") + label);
        ASSERT_NE(std::wstring::npos, next) << label;
        EXPECT_LT(at, next) << label;
        at = next;
    }
    const std::wstring et = Measurement(Add(L"Evapotranspiration").m_nIndex);
    for (const wchar_t* label : {L" BPUnits: ", L" SolarUnits: ", L" WindUnits: ", L" ETUnits: ", L" ETType: ",
                                 L" WindElevation: "})
        EXPECT_TRUE(Has(et, std::wstring(L"\n") + label)) << label;

    // HasTOFF switches between two sets of coefficients. Without it, the C0_A and T1_B lines
    // appear and TOFF does not. With it, TOFF and BF1 appear and C0_A is gone.
    TMeasurement& inc = Add(L"Inclinometer");
    inc.m_HasTOFF = false;
    std::wstring i = Measurement(inc.m_nIndex);
    EXPECT_TRUE(Has(i, Pair(L" HasTOFF: ", L"No")));
    EXPECT_TRUE(Has(i, L"\n C0_A: "));
    EXPECT_TRUE(Has(i, L"\n T1_B: "));
    EXPECT_FALSE(Has(i, L"\n TOFF: "));
    inc.m_HasTOFF = true;
    i = Measurement(inc.m_nIndex);
    EXPECT_TRUE(Has(i, L"\n TOFF: "));
    EXPECT_TRUE(Has(i, L"\n BF1: "));
    EXPECT_FALSE(Has(i, L"\n C0_A: "));

    EXPECT_FALSE(Has(Measurement(Add(L"Instantaneous").m_nIndex), L"TempUnits"));
}

// ExtendedWrite chooses between ValueType/MSW and RegisterType/LocalBaseRegister/NumRegisters. The
// device type chooses between COMPort and the IP lines. Timeout and Retries are expected with the
// serial device.
TEST_F(ListingSections, MBOutLinesFollowExtendedWriteAndTheDeviceType) {
    TMeasurement& m = Add(L"MBOut");
    m.m_ExtendedWrite = false;
    m.m_MBDeviceType = L"Serial";
    std::wstring t = Measurement(m.m_nIndex);
    EXPECT_TRUE(Has(t, Pair(L" ExtendedWrite: ", L"No")));
    EXPECT_TRUE(Has(t, L"\n ValueType: "));
    EXPECT_TRUE(Has(t, L"\n MSW: "));
    EXPECT_FALSE(Has(t, L"\n LocalBaseRegister: "));
    EXPECT_TRUE(Has(t, L"\n COMPort: "));
    EXPECT_FALSE(Has(t, L"\n IPAddress: "));
    EXPECT_TRUE(Has(t, L"\n Timeout: "));
    EXPECT_TRUE(Has(t, L"\n Retries: "));

    m.m_ExtendedWrite = true;
    m.m_MBDeviceType = L"TCP/IP";
    t = Measurement(m.m_nIndex);
    EXPECT_TRUE(Has(t, L"\n RegisterType: "));
    EXPECT_TRUE(Has(t, L"\n LocalBaseRegister: "));
    EXPECT_TRUE(Has(t, L"\n NumRegisters: "));
    EXPECT_FALSE(Has(t, L"\n ValueType: "));
    EXPECT_FALSE(Has(t, L"\n COMPort: "));
    EXPECT_TRUE(Has(t, L"\n IPAddress: "));
    EXPECT_TRUE(Has(t, L"\n IPPort: "));
    EXPECT_TRUE(Has(t, L"\n EnableLAN: "));
}

TEST_F(ListingSections, VibratingWireCoefficientsFollowUnitsAndCompensation) {
    // The first three fields set calibration units (Digits or Hz) and the two compensations. The
    // last four say which coefficient lines must appear. For example, Hz with both compensations
    // lists C0 to C5, S0 and PressureScale, but not A to C.
    struct Case {
        bool digits, temp, bp;
        bool abc, kt0, c05, s0;
    } cases[] = {
        {true, false, false, true, false, false, false},
        {true, true, false, true, true, false, false},
        {false, false, true, true, false, false, true},
        {false, true, true, false, false, true, true},
    };
    // One measurement is reused for all cases; only the three fields change between listings.
    TMeasurement& m = Add(L"VibratingWire");
    for (const Case& c : cases) {
        m.m_CalibrationUnits = c.digits ? L"Digits" : L"Hz";
        m.m_TempCompensation = c.temp;
        m.m_BPCompensation = c.bp;
        const std::wstring t = Measurement(m.m_nIndex);
        // The trace shows the three settings of the failing case as digits, such as 011 for Hz
        // with both compensations.
        SCOPED_TRACE(testing::Message() << c.digits << c.temp << c.bp);
        EXPECT_TRUE(Has(t, L"\n FreqInputUnits: "));
        EXPECT_TRUE(Has(t, Pair(L" TempCompensation: ", c.temp ? L"Yes" : L"No")));
        EXPECT_TRUE(Has(t, Pair(L" BPCompensation: ", c.bp ? L"Yes" : L"No")));
        EXPECT_EQ(c.abc, Has(t, L"\n A: "));
        EXPECT_EQ(c.abc, Has(t, L"\n C: "));
        EXPECT_EQ(c.kt0, Has(t, L"\n K: "));
        EXPECT_EQ(c.kt0, Has(t, L"\n T0: "));
        EXPECT_EQ(c.c05, Has(t, L"\n C0: "));
        EXPECT_EQ(c.c05, Has(t, L"\n C5: "));
        EXPECT_EQ(c.s0, Has(t, L"\n S0: "));
        EXPECT_EQ(c.s0, Has(t, L"\n PressureScale: "));
    }
}

// ---- the input table ----

TEST_F(ListingSections, FiveInputsGiveTwoBlocksAndEmptyRowsAreLeftOut) {
    // Four voltage inputs fill the first block and the digital input goes alone into a
    // continuation block.
    TMeasurement& m = WithInputs(L"Instantaneous", {eInputVoltage, eInputVoltage, eInputVoltage, eInputVoltage,
                                                    eInputBinIn});
    m.m_MeasName = L"Stage";
    // No processing step on any input, so the step rows and their heading are expected to be left
    // out.
    for (TInput* i : m.m_Inputs) i->m_ProcStep.m_ProcType = L"None";
    m.m_Inputs[1]->m_InputName = L"Level";
    const std::wstring t = Inputs(m.m_nIndex);
    // The continuation block is separated by an empty line and repeats the heading with
    // "(CONTINUED)".
    const size_t cont = t.find(L"\r\n\r\nMEASUREMENT #1 INPUT SETUP (CONTINUED)\r\n");
    ASSERT_NE(std::wstring::npos, cont);
    EXPECT_EQ(0u, t.find(L"MEASUREMENT #1 INPUT SETUP\r\n"));
    const std::wstring first = t.substr(0, cont), second = t.substr(cont);
    // Four columns, then one; the last column of the first row ends at 78.
    EXPECT_EQ(L" Input ID:" + Sp(15) + L"M1.I1" + Sp(11) + L"M1.I2" + Sp(11) + L"M1.I3" + Sp(11) + L"M1.I4",
              LineOf(first, L" Input ID:"));
    EXPECT_EQ(L" Input ID:" + Sp(15) + L"M1.I5", LineOf(second, L" Input ID:"));
    // An input without a name shows the measurement's.
    EXPECT_EQ(0u, LineOf(first, L" InputName: ").find(L" InputName: " + Sp(13) + L"Stage" + Sp(11) + L"Level"));
    // The voltage rows only in the first block, the digital rows only in the second.
    EXPECT_TRUE(Has(first, L"\n FullScale: "));
    EXPECT_FALSE(Has(second, L"\n FullScale: "));
    EXPECT_FALSE(Has(first, L"\n Invert: "));
    EXPECT_TRUE(Has(second, L"\n Invert: "));
    EXPECT_TRUE(Has(second, L"\n Edge"));
    // No step, no switched power: neither their rows nor their headings.
    EXPECT_FALSE(Has(t, L"StepType"));
    EXPECT_FALSE(Has(t, L"Switched Power"));
    // Calibration in both blocks, headed.
    EXPECT_TRUE(Has(first, L" -- Calibrations Settings --\r\n CalSlope: "));
    EXPECT_TRUE(Has(second, L" -- Calibrations Settings --\r\n CalSlope: "));
    // Each cell is right-aligned: the first slope of 1 sits after 18 spaces to end at 30, and each
    // later 1 after 15 spaces, filling its 16-character column.
    EXPECT_EQ(L" CalSlope: " + Sp(30 - 11 - 1) + L"1" + Sp(15) + L"1" + Sp(15) + L"1" + Sp(15) + L"1",
              LineOf(first, L" CalSlope: "));
    // After the last block, one empty line.
    EXPECT_EQ(L"\r\n\r\n", t.substr(t.size() - 4));
}

// A calibration stores its slope and offset under the input's calibration lock while a listing
// runs: the listing reads them as a pair (the thread sanitizer watches the two sides).
TEST_F(ListingSections, CalibrationValuesAreReadWhileACalibrationStoresThem) {
    // One voltage input whose slope and offset a second thread rewrites as a pair, while the main
    // thread lists the inputs.
    TMeasurement& m = WithInputs(L"Instantaneous", {eInputVoltage});
    TInput& input = *m.m_Inputs[0];
    input.m_dOffset = -1.0;
    std::atomic<bool> stop{false};
    // The thread alternates between slope 1 with offset -1 and slope 2 with offset -2, always
    // changing both under the input's calibration lock.
    std::thread calibrating([&] {
        for (int i = 0; !stop; ++i) {
            input.LockCalData();
            input.m_dSlope = i % 2 ? 2.0 : 1.0;
            input.m_dOffset = i % 2 ? -2.0 : -1.0;
            input.UnlockCalData();
        }
    });
    // A listing that shows the slope of one pair with the offset of the other fails the test and
    // stops the loop; 200 listings give the two threads many chances to overlap.
    for (int i = 0; i < 200; ++i) {
        const std::wstring t = Inputs(m.m_nIndex);
        // With a single input each row ends right after its value. " CalOffset: " is 12
        // characters, so "-1" needs 16 spaces to end at 30.
        const bool one = Has(t, L" CalSlope: " + Sp(30 - 11 - 1) + L"1\r\n") &&
                         Has(t, L" CalOffset: " + Sp(30 - 12 - 2) + L"-1\r\n");
        const bool two = Has(t, L" CalSlope: " + Sp(30 - 11 - 1) + L"2\r\n") &&
                         Has(t, L" CalOffset: " + Sp(30 - 12 - 2) + L"-2\r\n");
        if (!(one || two)) {
            ADD_FAILURE() << "not the pair of one calibration:\n" << std::string(t.begin(), t.end());
            break;
        }
    }
    // The atomic flag ends the calibrating thread's loop; joining it before the test returns keeps
    // the thread from touching the input after TearDown deletes it.
    stop = true;
    calibrating.join();
}

// Differential resistance inputs list their own adjustment rows, with no Calibrations Settings
// heading and no CalSlope row.
TEST_F(ListingSections, DiffResistanceCalibrationRowsComeWithoutTheirHeading) {
    TMeasurement& m = WithInputs(L"Instantaneous", {eInputDiffResistance, eInputDiffResistance});
    m.m_Inputs[0]->m_dRtAdj = 1.5;
    m.m_Inputs[1]->m_dR1Adj = -0.25;
    const std::wstring t = Inputs(m.m_nIndex);
    EXPECT_FALSE(Has(t, L"Calibrations Settings"));
    EXPECT_FALSE(Has(t, L" CalSlope: "));
    // The first input's Rt adjustment of 1.5 ends at 30, and the second input, left unset, shows 0
    // in its 16-character column.
    EXPECT_EQ(L" CalRtAdj: " + Sp(30 - 11 - 3) + L"1.5" + Sp(15) + L"0", LineOf(t, L" CalRtAdj: "));
    // In the R1 row the order is reversed: the unset first input shows 0, and -0.25 (5 characters)
    // follows after 11 spaces.
    EXPECT_EQ(L" CalR1Adj: " + Sp(30 - 11 - 1) + L"0" + Sp(11) + L"-0.25", LineOf(t, L" CalR1Adj: "));
    EXPECT_TRUE(Has(t, L"\n DRParam: "));
    EXPECT_TRUE(Has(t, L"\n Rn: "));
}

// The second input is set to internal temperature, and whether its column is listed depends on
// temperature compensation alone.
TEST_F(ListingSections, VibratingWireWithoutTemperatureCompensationLeavesTheSecondColumnEmpty) {
    TMeasurement& m = Add(L"VibratingWire");
    ASSERT_GE(m.GetInputCount(), 2);
    m.m_TempCompensation = false;
    m.m_BPCompensation = true;
    m.m_Inputs[1]->SetType(eInputInternalTemp);
    std::wstring t = Inputs(m.m_nIndex);
    const std::wstring id = LineOf(t, L" Input ID:");
    EXPECT_FALSE(Has(id, L"M1.I2"));
    EXPECT_TRUE(Has(id, L"M1.I1"));
    // The rows only the second input fills are gone.
    EXPECT_FALSE(Has(t, L" TempUnits: "));
    m.m_TempCompensation = true;
    t = Inputs(m.m_nIndex);
    EXPECT_TRUE(Has(LineOf(t, L" Input ID:"), L"M1.I2"));
    EXPECT_TRUE(Has(t, L" TempUnits: "));
}

// The referenced measurement is shown 1-based with its name, so measurement index 0 is listed as
// "1 (Stage)" when m_Measurement is 1, and 0 means none. The output works the same way: 1 is
// Level, and 9, beyond the outputs that exist, is listed as None.
TEST_F(ListingSections, ReferenceInputsNameTheirMeasurementAndOutputOrNone) {
    TMeasurement& source = Add(L"Instantaneous");
    source.m_MeasName = L"Stage";
    ASSERT_GE(source.GetOutputCount(), 1);
    source.m_Outputs[0]->m_Name = L"Level";
    TMeasurement& m = WithInputs(L"Instantaneous", {eInputReference, eInputReference, eInputReference});
    m.m_Inputs[0]->m_Measurement = 0;
    m.m_Inputs[1]->m_Measurement = 1;
    m.m_Inputs[1]->m_Output = 1;
    m.m_Inputs[2]->m_Measurement = 1;
    m.m_Inputs[2]->m_Output = 9;
    const std::wstring t = Inputs(m.m_nIndex);
    const std::wstring meas = LineOf(t, L" Measurement: ");
    const std::wstring out = LineOf(t, L" Output: ");
    // " Measurement: " is 14 characters and "None" 4, so 12 spaces bring the first cell to 30.
    EXPECT_EQ(0u, meas.find(L" Measurement: " + Sp(30 - 14 - 4) + L"None"));
    EXPECT_TRUE(Has(meas, L"1 (Stage)")) << meas;
    EXPECT_EQ(0u, out.find(L" Output: " + Sp(30 - 9 - 4) + L"None"));
    EXPECT_TRUE(Has(out, L"1 (Level)")) << out;
    EXPECT_EQ(L"None", out.substr(out.size() - 4));
}

// Two QuadSE inputs, a GetTag input and a voltage input. Only the voltage input has switched power
// and a lookup step, so those sections appear for one column only.
TEST_F(ListingSections, TypeRowsOfQuadSEGetTagAndSwitchedPowerAndSteps) {
    TMeasurement& m = WithInputs(L"Instantaneous", {eInputQuadSE, eInputQuadSE, eInputGetTag, eInputVoltage});
    m.m_Inputs[0]->m_Circumference = L"Other";
    m.m_Inputs[1]->m_Circumference = g_siCircumferences.GetAt(0);
    m.m_Inputs[2]->m_Password = L"hunter2";
    TInput& v = *m.m_Inputs[3];
    v.m_SwitchedPower.m_Source = L"DigOut";
    v.m_SwitchedPower.m_WarmupMS = 250;
    v.m_ProcStep.m_ProcType = L"Lookup";
    v.m_ProcStep.m_DataFile = L"\\Flash Disk\\tables\\rating.csv";
    const std::wstring t = Inputs(m.m_nIndex);
    // Row 48 for the input whose circumference is Other only.
    const std::wstring other = LineOf(t, L" OtherCircumference: ");
    ASSERT_FALSE(other.empty());
    // Filled in the first column only: the other cells are blank.
    EXPECT_EQ(78u, other.size());
    EXPECT_NE(L' ', other[29]);
    EXPECT_EQ(Sp(48), other.substr(30));
    // Only the GetTag input, in the third column, has a password: the first two cells are blank,
    // then eight asterisks right-aligned in 16, then a blank fourth cell.
    EXPECT_EQ(L" Password: " + Sp(30 - 11) + Sp(16) + Sp(16 - 8) + L"********" + Sp(16),
              LineOf(t, L" Password: "));
    EXPECT_FALSE(Has(t, L"hunter2"));
    EXPECT_TRUE(Has(t, L" -- Switched Power Settings --\r\n SWPwrSource: "));
    EXPECT_TRUE(Has(LineOf(t, L" SWPwrWarmup: "), L"250 ms"));
    EXPECT_TRUE(Has(t, L"\n SWPwrChannel: "));
    EXPECT_TRUE(Has(t, L" -- Processing Step Settings --\r\n StepType: "));
    // The lookup data file is split into its folder, ending in a backslash, and its file name on a
    // separate row.
    EXPECT_TRUE(Has(LineOf(t, L" LkUpFileDir: "), L"\\Flash Disk\\tables\\"));
    EXPECT_TRUE(Has(LineOf(t, L" LkUpFileName: "), L"rating.csv"));
}

// An input type the listing has no rows for is reported once by name. Its common rows, the type
// and the calibration, are still written.
TEST_F(ListingSections, APB200InputIsWarnedAboutAndKeepsItsCommonRows) {
    TMeasurement& m = WithInputs(L"Instantaneous", {eInputPB200});
    const std::wstring t = Inputs(m.m_nIndex);
    EXPECT_TRUE(lines.Has(L"Unhandled input type PB200 in setup formatter"));
    EXPECT_TRUE(Has(t, L"\n InputType: "));
    EXPECT_TRUE(Has(t, L"\n CalSlope: "));
}

// ---- the output tables ----

// A tag of a kind the listing does not know.
class MysteryTag : public TOutputTag {
public:
    using TOutputTag::TOutputTag;
    // A setup tag the listing does not recognise, so it must report it rather than list it.
    CString GetSetupTag() override { return L"Mystery"; }
    // The tag never receives data or opens a menu in these tests, so both methods do nothing.
    void ProcessData(CSensorData&, bool) override {}
    void* CreateMenu() override { return nullptr; }
};

class TestProvider : public TOutputTagProvider {
public:
    // Only serves as the provider the tags are constructed with; it creates no tags itself.
    TOutputTag* CreateTag(TOutput&) override { return nullptr; }
};

// Outlives every test's measurements and the tags it provided them.
TestProvider& Provider() {
    // A function-local static is built on first use and lives until the program ends, after every
    // TearDown has deleted the tags that refer to it.
    static TestProvider provider;
    return provider;
}

// Three outputs: the first unnamed, the first two naming a log that does not exist, and the third
// carrying a record ID and sequence.
TEST_F(ListingSections, TheBasicRowsFollowTheRecordIDAndTheLog) {
    TMeasurement& m = WithOutputs(L"Instantaneous", {L"", L"Flow", L"Gate"});
    m.m_MeasName = L"Stage";
    m.m_Outputs[0]->m_Log = L"nosuch";
    m.m_Outputs[1]->m_Log = L"nosuch";
    m.m_Outputs[2]->m_RecordID = L"Hourly";
    m.m_Outputs[2]->m_Sequence = 3;
    const std::wstring t = Outputs(m.m_nIndex);
    EXPECT_EQ(0u, t.find(L"MEASUREMENT #1 OUTPUT SETUP\r\n Output ID:"));
    // As in the input table, " Output ID:" (11 characters) plus 14 spaces plus a 5-character ID
    // ends at 30, and each later column is 16 wide.
    EXPECT_EQ(L" Output ID:" + Sp(14) + L"M1.O1" + Sp(11) + L"M1.O2" + Sp(11) + L"M1.O3", LineOf(t, L" Output ID:"));
    // An output without a name shows the measurement's.
    EXPECT_EQ(L" Name: " + Sp(18) + L"Stage" + Sp(12) + L"Flow" + Sp(12) + L"Gate", LineOf(t, L" Name: "));
    // A log that does not exist shows None; the output with a record ID has no log cells.
    EXPECT_EQ(L" LogDir: " + Sp(17) + L"None" + Sp(12) + L"None" + Sp(16), LineOf(t, L" LogDir: "));
    EXPECT_EQ(L" LogName: " + Sp(16) + L"None" + Sp(12) + L"None" + Sp(16), LineOf(t, L" LogName: "));
    // The record ID rows are filled only by the third output: the first cell is 19 spaces after
    // the 11-character label, the second blank, and "Hourly" ends the third.
    EXPECT_EQ(L" RecordID: " + Sp(19) + Sp(16) + Sp(10) + L"Hourly", LineOf(t, L" RecordID: "));
    EXPECT_EQ(L" Sequence: " + Sp(19) + Sp(16) + Sp(15) + L"3", LineOf(t, L" Sequence: "));
    EXPECT_TRUE(Has(t, L"\n Format: "));
    EXPECT_TRUE(Has(t, L"\n IsBXPCurData: "));
    EXPECT_EQ(L"\r\n\r\n", t.substr(t.size() - 4));
}

// Steps per output are 1, 3 and 0, so three step tables are printed, one for each step position,
// under a single heading. The first output has a HiLimit alarm with a deadband, and the second a
// HiROC alarm with an interval.
TEST_F(ListingSections, StepAndAlarmTablesHIROCAndDeadband) {
    TMeasurement& m = WithOutputs(L"Instantaneous", {L"One", L"Three", L"None"});
    TOutput& one = *m.m_Outputs[0];
    TOutput& three = *m.m_Outputs[1];
    one.m_ProcSteps.push_back(new TProcStep(L"Poly"));
    three.m_ProcSteps.push_back(new TProcStep(L"Slope-Offset"));
    three.m_ProcSteps.push_back(new TProcStep(L"Invert"));
    three.m_ProcSteps.push_back(new TProcStep(L"Steinhart-Hart"));
    auto* hi = new TAlarm(one);
    hi->m_Type = L"HiLimit";
    hi->m_Threshold = 12.5;
    one.m_Alarms.push_back(hi);
    one.m_AlarmDeadband = 0.5;
    auto* roc = new TAlarm(three);
    roc->m_Type = L"HiROC";
    three.m_Alarms.push_back(roc);
    three.m_HIROCInterval = 1;
    const std::wstring t = Outputs(m.m_nIndex);
    // Three step tables under one heading: the one-step output fills the first only.
    EXPECT_EQ(1u, [&] { size_t n = 0; for (size_t p = 0; (p = t.find(L"Processing Step Settings", p)) != std::wstring::npos; ++p) ++n; return n; }());
    size_t n = 0;
    for (size_t p = 0; (p = t.find(L"\n StepType: ", p)) != std::wstring::npos; ++p) ++n;
    EXPECT_EQ(3u, n);
    // The first step row holds Poly in column one and Slope-Offset (12 characters, 4 spaces) in
    // column two. The third output, with no steps, adds nothing after that.
    EXPECT_TRUE(Has(t, L" -- Processing Step Settings --\r\n StepType: " + Sp(30 - 11 - 4) + L"Poly" + Sp(4) + L"Slope-Offset"));
    // The second step row has a blank first cell, Invert in the second, and a blank third cell,
    // because only the second output has a second step.
    EXPECT_TRUE(Has(t, L"\n StepType: " + Sp(30 - 11) + Sp(16 - 6) + L"Invert" + Sp(16) + L"\r\n"));
    // Each step type brings its own parameter rows: PolyConst5 for Poly, A for Steinhart-Hart, and
    // no LookupFile row since no step is a lookup.
    EXPECT_TRUE(Has(t, L"\n PolyConst5: "));
    EXPECT_TRUE(Has(t, L"\n A: "));
    EXPECT_FALSE(Has(t, L"\n LookupFile: "));
    // Alarms: one table under its heading; the HIROC cell only for the HiROC alarm, the
    // deadband for both.
    EXPECT_TRUE(Has(t, L" -- Alarm Settings --\r\n AlarmType: "));
    EXPECT_TRUE(Has(LineOf(t, L" AlarmType: "), L"HiLimit"));
    EXPECT_TRUE(Has(LineOf(t, L" AlarmType: "), L"HiROC"));
    // A cell wider than its column is written whole.
    EXPECT_EQ(L" HIROCInterval:" + Sp(15) + g_siROCSpans.GetAt(1).GetString() + Sp(16), LineOf(t, L" HIROCInterval:"));
    const std::wstring dead = LineOf(t, L" AlarmDeadband:");
    // The 0.5 deadband of the first output ends at 30, and the third output, without alarms,
    // leaves the last 16 characters blank.
    EXPECT_EQ(0u, dead.find(L" AlarmDeadband:" + Sp(30 - 15 - 3) + L"0.5"));
    EXPECT_EQ(Sp(16), dead.substr(dead.size() - 16));
}

// A HiLimit alarm on its own brings no HIROCInterval row, but it still has a deadband row.
TEST_F(ListingSections, AHiLimitAlarmAloneGivesADeadbandCellAndNoHIROCLine) {
    TMeasurement& m = WithOutputs(L"Instantaneous", {L"One"});
    auto* hi = new TAlarm(*m.m_Outputs[0]);
    hi->m_Type = L"HiLimit";
    m.m_Outputs[0]->m_Alarms.push_back(hi);
    const std::wstring t = Outputs(m.m_nIndex);
    EXPECT_FALSE(Has(t, L"HIROCInterval"));
    EXPECT_TRUE(Has(t, L"\n AlarmDeadband:"));
}

// With no Modbus serial ports and the TCP server disabled, the Modbus tag is left out silently and
// not reported as an unhandled tag type.
TEST_F(ListingSections, ModbusTagsAreListedOnlyWhenAPortOrTheServerServesThem) {
    TMeasurement& m = WithOutputs(L"Instantaneous", {L"One"});
    TestProvider& provider = Provider();
    auto* tag = new TModbusOutputTag(*m.m_Outputs[0], provider);
    tag->m_BaseRegister = 40;
    m.m_Outputs[0]->m_OutputTags.push_back(tag);
    ASSERT_EQ(0, MBMgr.GetPortCount());
    MBMgr.m_TcpServer.m_Enable = false;
    EXPECT_FALSE(Has(Outputs(m.m_nIndex), L"Modbus"));
    EXPECT_FALSE(lines.Contains(L"Unhandled telemetry tag type"));
    MBMgr.m_TcpServer.m_Enable = true;
    const std::wstring t = Outputs(m.m_nIndex);
    // The server is switched off again right after the listing, so later tests start with it
    // disabled whatever the checks below find.
    MBMgr.m_TcpServer.m_Enable = false;
    // " BaseRegister: " is 15 characters, and 13 spaces bring "40" to 30. With one output, the row
    // ends there.
    EXPECT_TRUE(Has(t, L" -- Modbus Settings --\r\n BaseRegister: " + Sp(30 - 15 - 2) + L"40\r\n"));
    EXPECT_TRUE(Has(t, L"\n LiveReading: "));
    EXPECT_TRUE(Has(t, L"\n ValueType: "));
}

TEST_F(ListingSections, TwoIridiumPortsGiveTwoGroupsAndAnUnknownTagIsReported) {
    TMeasurement& m = WithOutputs(L"Instantaneous", {L"One", L"Two"});
    // Creating the two Iridium devices on ports 2 and 3 gives each output an Iridium2 and an
    // Iridium3 tag, next to the mystery tag added to the second output.
    TIridium com2(2), com3(3);
    TestProvider& provider = Provider();
    m.m_Outputs[1]->m_OutputTags.push_back(new MysteryTag(*m.m_Outputs[1], provider));
    // Each device gave each output its tag.
    TTelemetryTag* iridium2 = nullptr;
    for (TOutputTag* tag : m.m_Outputs[1]->m_OutputTags)
        if (tag->GetSetupTag() == L"Iridium2") iridium2 = dynamic_cast<TTelemetryTag*>(tag);
    ASSERT_NE(nullptr, iridium2);
    TTelemetryTag& tag = *iridium2;
    tag.TxContent = L"Individual";
    tag.NumVals = 4;
    tag.Sequence = 2;
    const std::wstring t = Outputs(m.m_nIndex);
    const size_t g2 = t.find(L" -- Iridium2 Settings --\r\n TxContent: ");
    const size_t g3 = t.find(L" -- Iridium3 Settings --\r\n TxContent: ");
    ASSERT_NE(std::wstring::npos, g2);
    ASSERT_NE(std::wstring::npos, g3);
    EXPECT_LT(g2, g3);
    // Only the Iridium2 group is searched. The second output's 4 values sit in the second column
    // after a blank first cell, as 15 spaces and the digit.
    EXPECT_TRUE(Has(t.substr(g2, g3 - g2), L" NumVals: " + Sp(30 - 10) + Sp(15) + L"4\r\n"));
    EXPECT_TRUE(Has(t.substr(g2, g3 - g2), L" Sequence: " + Sp(30 - 11) + Sp(15) + L"2\r\n"));
    // Excluded content: the content row alone.
    EXPECT_FALSE(Has(t.substr(g3), L"Sequence"));
    EXPECT_TRUE(lines.Has(L"Unhandled telemetry tag type Mystery in formatted setup"));
}

TEST_F(ListingSections, SelfTimedAndRandomContentRules) {
    TMeasurement& m = WithOutputs(L"Instantaneous", {L"Excluded", L"All", L"Individual"});
    // Creating the transmitter on port 2 gives each output a Corvane tag, holding a self-timed and
    // a random part.
    TCorvane transmitter(2);
    // The transmitter gave each output its tag.
    auto st = [&](int o) -> TCorvaneTag& {
        for (TOutputTag* tag : m.m_Outputs[static_cast<size_t>(o)]->m_OutputTags)
            if (tag->GetSetupTag() == L"Corvane") return dynamic_cast<TCorvaneTag&>(*tag);
        // An output without the tag throws; gtest reports the exception as a failure of this test.
        throw std::runtime_error("no transmitter tag");
    };
    st(0).GetSelfTimedTag().Content = L"Exclude";
    st(1).GetSelfTimedTag().Content = L"All";
    st(2).GetSelfTimedTag().Content = L"Individual";
    st(0).GetRandomTag().TxContent = L"Exclude";
    st(1).GetRandomTag().TxContent = L"Include";
    st(2).GetRandomTag().TxContent = L"Exclude";
    const std::wstring t = Outputs(m.m_nIndex);
    const size_t selfTimed = t.find(L" -- SelfTimed Settings --\r\n Content: ");
    const size_t random = t.find(L" -- Random Settings --\r\n Content: ");
    ASSERT_NE(std::wstring::npos, selfTimed);
    ASSERT_NE(std::wstring::npos, random);
    const std::wstring s = t.substr(selfTimed, random - selfTimed), r = t.substr(random);
    // " Content: " (10 characters) plus 13 spaces plus "Exclude" ends at 30; "All" follows after
    // 13 spaces and "Individual" after 6, each filling 16.
    EXPECT_EQ(L" Content: " + Sp(30 - 10 - 7) + L"Exclude" + Sp(13) + L"All" + Sp(6) + L"Individual", LineOf(s, L" Content: "));
    // The interval, time and count only for Individual; the sequence for All and Individual.
    const std::wstring interval = LineOf(s, L" Interval: ");
    // Only the Individual output, in the third column, has an interval: 19 spaces close the blank
    // first cell, 16 the second, and 8 more right-align "00:15:00".
    EXPECT_EQ(L" Interval: " + Sp(30 - 11 + 16 + 8) + L"00:15:00", interval);
    // The Exclude output's cell is blank, then the All output shows sequence 2 and the Individual
    // output 3, each right-aligned in 16.
    EXPECT_EQ(L" Sequence: " + Sp(30 - 11 + 15) + L"2" + Sp(15) + L"3", LineOf(s, L" Sequence: "));
    // Random: Include shows its rows, Exclude only the content.
    EXPECT_TRUE(Has(r, L"\n TxAlarmMode: "));
    const std::wstring rint = LineOf(r, L" Interval: ");
    // In the random part only the middle output includes content: a blank first cell and 8 spaces
    // before its interval, then a blank third cell.
    EXPECT_EQ(L" Interval: " + Sp(30 - 11 + 8) + L"00:15:00" + Sp(16), rint);
}

// Both outputs get a BXP tag on a direct connection, but only an output with IsBXPCurData set
// prints cells. With neither set, the group loses both its rows and its heading.
TEST_F(ListingSections, ABXPTagThatIsNotEnabledPrintsNoGroupRows) {
    TMeasurement& m = WithOutputs(L"Instantaneous", {L"On", L"Off"});
    TComSetup& direct = Halvet.GetComSetup(1);
    direct.SetConnection(connDirect);
    m.m_Outputs[0]->m_IsBXPCurData = true;
    m.m_Outputs[1]->m_IsBXPCurData = false;
    for (TOutput* o : m.m_Outputs) {
        auto* tag = new TBXPTelemetry(*o, direct);
        tag->PrefixPhrase = L"Level is";
        o->m_OutputTags.push_back(tag);
    }
    // The group heading is the tag's setup tag, which begins with "Direct" for this connection.
    const CString title = m.m_Outputs[0]->m_OutputTags.back()->GetSetupTag();
    ASSERT_EQ(0, title.Left(6).Compare(L"Direct"));
    std::wstring t = Outputs(m.m_nIndex);
    EXPECT_TRUE(Has(t, L" -- " + std::wstring(title.GetString()) + L" Settings --\r\n TxAlarmMode: "));
    // " PrefixPhrase: " (15 characters) plus 7 spaces plus "Level is" ends at 30; the second
    // output's cell is blank.
    EXPECT_EQ(L" PrefixPhrase: " + Sp(30 - 15 - 8) + L"Level is" + Sp(16), LineOf(t, L" PrefixPhrase: "));
    m.m_Outputs[0]->m_IsBXPCurData = false;
    t = Outputs(m.m_nIndex);
    EXPECT_FALSE(Has(t, L"PrefixPhrase"));
    EXPECT_FALSE(Has(t, L" -- " + std::wstring(title.GetString()) + L" Settings --"));
}

// A vibrating wire measurement without temperature compensation leaves its third output out of the
// output table.
TEST_F(ListingSections, VibratingWireWithoutTemperatureCompensationSkipsTheThirdOutput) {
    TMeasurement& m = Add(L"VibratingWire");
    ASSERT_GE(m.GetOutputCount(), 3);
    m.m_TempCompensation = false;
    std::wstring t = Outputs(m.m_nIndex);
    EXPECT_FALSE(Has(LineOf(t, L" Output ID:"), L"M1.O3"));
    EXPECT_TRUE(Has(LineOf(t, L" Output ID:"), L"M1.O2"));
    m.m_TempCompensation = true;
    EXPECT_TRUE(Has(LineOf(Outputs(m.m_nIndex), L" Output ID:"), L"M1.O3"));
}

// The alarm is on the fifth output only, so the Alarm Settings heading appears in the continuation
// block alone, which starts with the fifth output's ID.
TEST_F(ListingSections, FiveOutputsContinueInASecondBlockWithTheirOwnHeadings) {
    TMeasurement& m = WithOutputs(L"Instantaneous", {L"A", L"B", L"C", L"D", L"E"});
    auto* hi = new TAlarm(*m.m_Outputs[4]);
    m.m_Outputs[4]->m_Alarms.push_back(hi);
    const std::wstring t = Outputs(m.m_nIndex);
    const size_t cont = t.find(L"\r\n\r\nMEASUREMENT #1 OUTPUT SETUP (CONTINUED)\r\n Output ID:" + Sp(14) + L"M1.O5\r\n");
    ASSERT_NE(std::wstring::npos, cont);
    EXPECT_FALSE(Has(t.substr(0, cont), L"Alarm Settings"));
    EXPECT_TRUE(Has(t.substr(cont), L" -- Alarm Settings --\r\n AlarmType: "));
}

// ---- the station-wide sections ----

// The ports COM2: to COM4: exist and are free; what a test reserves is given back.
class StationSections : public ListingSections {
protected:
    // COM2: to COM4: are added if they are missing, so every test can reserve them.
    void SetUp() override {
        for (int port = 2; port <= 4; ++port)
            if (!Coms.IsPort(port)) {
                ASSERT_TRUE(Coms.AddPort(port, L"", nullptr, nullptr));
            }
    }
    // Ports are given back before the measurements are deleted, so no later test finds them
    // reserved.
    void TearDown() override {
        for (int port = 2; port <= 4; ++port)
            if (Coms.IsReserved(port)) Coms.ReleasePort(port);
        ListingSections::TearDown();
    }
    // Checks what WriteComPort returns (true only when it wrote a section) and hands back the text
    // it wrote.
    std::wstring Port(int port, bool expected) {
        TextOut out;
        EXPECT_EQ(expected, listing.WriteComPort(out, port));
        return out.out;
    }
};

// A free port writes nothing and returns false. So does a port reserved by an owner with no
// registered device there, but then the listing reports an internal error naming the owner and the
// port.
TEST_F(StationSections, FreePortsListNothingAndAPortWithoutItsDeviceNeither) {
    for (int port = 2; port <= 4; ++port) EXPECT_EQ(L"", Port(port, false));
    struct Case {
        const wchar_t* owner;
        const wchar_t* message;
    } cases[] = {
        {L"CORVANE", L"Internal error: corvane on com3 not found"},
        {L"IRIDIUM", L"Internal error: iridium on com3 not found"},
        {L"GPRS", L"Internal error: GPRS on com3 not found"},
        {L"ALERT", L"Internal error: ALERT on com3 not found"},
        {L"MODBUS", L"Internal error: modbus on com3 not found"},
    };
    for (const Case& c : cases) {
        // Each owner is tried in turn on the same port, which is released before the next case
        // reserves it.
        ASSERT_TRUE(Coms.ReservePort(3, c.owner, nullptr, nullptr));
        EXPECT_EQ(L"", Port(3, false)) << c.owner;
        EXPECT_TRUE(lines.Has(c.message)) << c.owner;
        Coms.ReleasePort(3);
    }
}

// A port owned by anything the listing does not handle itself gets the serial protocol's own
// formatted setup.
TEST_F(StationSections, APortOfAnotherKindIsHandedToTheSerialProtocol) {
    ASSERT_TRUE(Coms.ReservePort(4, L"PB200", nullptr, nullptr));
    TextOut direct;
    // The block the protocol writes directly is the reference that the listing's output must
    // contain.
    Halvet.WriteFormattedSetup(direct, 4);
    const std::wstring t = Port(4, true);
    EXPECT_EQ(0u, t.find(L"COM4: SETUP ("));
    // Its block, then the empty line of the port section.
    EXPECT_EQ(direct.out + L"\r\n", t);
}

TEST_F(StationSections, SatelliteTransmitterLines) {
    // The manager is started and the transmitter registered on COM2:; both are undone at the end
    // of the test.
    CorvaneMgr.OnAppInit();
    ASSERT_EQ(SET, CorvaneMgr.Register(2));
    TCorvane* c = CorvaneMgr.GetAt(0);
    ASSERT_NE(nullptr, c);
    c->SatID = L"ABC123";
    // The local time offset is listed in minutes with the unit, as "-300 min".
    c->LocalTimeOffset = -300;
    c->m_SelfTimed.Enabled = false;
    c->m_Random.Enabled = true;
    std::wstring t = Port(2, true);
    const std::wstring expected_head = L"COM2: SETUP (CORVANE)\r\n" + Pair(L" SatID: ", L"ABC123");
    EXPECT_EQ(0u, t.find(expected_head));
    EXPECT_TRUE(Has(t, Pair(L" LocalTimeOffset: ", L"-300 min")));
    // Self-timed off: its heading and Enabled line, then the random part.
    EXPECT_TRUE(Has(t, L" -- SelfTimed Settings --\r\n" + Pair(L" Enabled: ", L"No") + L" -- Random Settings --\r\n" +
                           Pair(L" Enabled: ", L"Yes") + L" NormalRate: "));
    EXPECT_TRUE(Has(t, L"\n AppendLatLon: "));
    // The device's empty line, then the port's.
    EXPECT_EQ(L"\r\n\r\n", t.substr(t.size() - 4));
    // With self-timed on, its channel line appears. The second satellite ID is listed only when
    // EnableSatID2 is set. Random off ends the section after its Enabled line.
    c->m_SelfTimed.Enabled = true;
    c->m_SelfTimed.EnableSatID2 = false;
    c->m_Random.Enabled = false;
    t = Port(2, true);
    EXPECT_TRUE(Has(t, L"\n SCDChannel: "));
    EXPECT_FALSE(Has(t, L"\n SatID2: "));
    EXPECT_TRUE(Has(t, L" -- Random Settings --\r\n" + Pair(L" Enabled: ", L"No") + L"\r\n\r\n"));
    c->m_SelfTimed.EnableSatID2 = true;
    EXPECT_TRUE(Has(Port(2, true), L"\n SatID2: "));
    CorvaneMgr.UnRegister(2);
    CorvaneMgr.OnAppExit();
}

TEST_F(StationSections, IridiumLinesWithPasswordsMasked) {
    IridiumMgr.OnAppInit();
    ASSERT_EQ(SET, IridiumMgr.Register(3));
    // The device pointer is fetched under the manager's read lock, which is released before the
    // test changes the device.
    IridiumMgr.LockRead();
    TIridium* d = IridiumMgr.GetDevice(0);
    IridiumMgr.UnlockRead();
    ASSERT_NE(nullptr, d);
    d->Enabled = false;
    // A disabled Iridium device lists only its Enabled line, then the section ends.
    EXPECT_EQ(L"COM3: SETUP (IRIDIUM)\r\n" + Pair(L" Enabled: ", L"No") + L"\r\n\r\n", Port(3, true));
    d->Enabled = true;
    // A set data password is masked, while an empty setup password is listed as empty.
    d->DataPassword = L"data-secret";
    d->SetupPassword = L"";
    d->LocalTimeOffset = 60;
    const std::wstring t = Port(3, true);
    EXPECT_TRUE(Has(t, Pair(L" DataPassword: ", L"********")));
    EXPECT_TRUE(Has(t, Pair(L" SetupPassword: ", L"")));
    EXPECT_FALSE(Has(t, L"data-secret"));
    EXPECT_TRUE(Has(t, Pair(L" LocalTimeOffset: ", L"60 min")));
    for (const wchar_t* label : {L" TxTime: ", L" TxInterval: ", L" TxFormat: ", L" NumVals: ", L" AlarmData: ",
                                 L" MsgInterval: ", L" PwrOnInterval: ", L" PwrOnTime: ", L" PwrOnDuration: ",
                                 L" SyncTime: "})
        EXPECT_TRUE(Has(t, std::wstring(L"\n") + label)) << label;
    IridiumMgr.UnRegister(3);
    IridiumMgr.OnAppExit();
}

TEST_F(StationSections, CellularLinesWithEveryPasswordMasked) {
    GPRSMgr.OnAppInit();
    ASSERT_EQ(SET, GPRSMgr.Register(4));
    GPRSMgr.LockRead();
    // The cellular device is looked up by its port number rather than by position.
    TGPRS* d = GPRSMgr.FindDevice(4);
    GPRSMgr.UnlockRead();
    ASSERT_NE(nullptr, d);
    d->Enabled = true;
    d->TxServerPasswords = L"srv";
    d->ConnectPassword = L"conn";
    d->DataPassword = L"data";
    d->SetupPassword = L"setup";
    d->ModemPassword = L"modem";
    d->CSDShoulderTap = true;
    d->ConnectPort = 5000;
    const std::wstring t = Port(4, true);
    EXPECT_EQ(0u, t.find(L"COM4: SETUP (GPRS)\r\n" + Pair(L" Enabled: ", L"Yes")));
    for (const wchar_t* label : {L" TxServerPasswords: ", L" ConnectPassword: ", L" DataPassword: ",
                                 L" SetupPassword: ", L" ModemPassword: "})
        EXPECT_TRUE(Has(t, Pair(label, L"********"))) << label;
    // Each secret is searched with the carriage return that ends its line, so only a value listed
    // whole at the end of a line counts.
    for (const wchar_t* secret : {L"srv\r", L"conn\r", L"data\r", L"setup\r", L"modem\r"})
        EXPECT_FALSE(Has(t, secret)) << secret;
    // CSDShoulderTap is listed under the label CSDSHoulderTap, and ConnectPort under CommandPort.
    EXPECT_TRUE(Has(t, Pair(L" CSDSHoulderTap: ", L"Yes")));
    EXPECT_TRUE(Has(t, Pair(L" CommandPort: ", L"5000")));
    // The device is found under the manager's lock, which is given back.
    EXPECT_EQ(L"\r\n\r\n", t.substr(t.size() - 4));
    GPRSMgr.UnRegister(4);
    GPRSMgr.OnAppExit();
}

// A disabled ALERT transmitter still lists its TxTime and BaudRate lines after Enabled, unlike the
// disabled Iridium device.
TEST_F(StationSections, ALERTAndSerialModbusLines) {
    ALERTMgr.OnAppInit();
    ASSERT_EQ(SET, ALERTMgr.Register(2));
    ALERTMgr.LockRead();
    TALERT* a = ALERTMgr.GetTransmitter(0);
    ALERTMgr.UnlockRead();
    ASSERT_NE(nullptr, a);
    a->Enabled = false;
    const std::wstring t = Port(2, true);
    EXPECT_EQ(0u, t.find(L"COM2: SETUP (ALERT)\r\n" + Pair(L" Enabled: ", L"No") + L" TxTime: "));
    EXPECT_TRUE(Has(t, L"\n BaudRate: "));
    ALERTMgr.UnRegister(2);
    ALERTMgr.OnAppExit();

    // The Modbus serial port is put straight into the manager's list and its COM port reserved for
    // MODBUS, which leads the listing to this port's section.
    auto* port = new TMBSerialPort(3);
    MBMgr.m_ports.push_back(port);
    ASSERT_TRUE(Coms.ReservePort(3, L"MODBUS", nullptr, nullptr));
    port->m_Slave = false;
    std::wstring m = Port(3, true);
    EXPECT_EQ(0u, m.find(L"COM3: SETUP (MODBUS)\r\n BaudRate: "));
    EXPECT_FALSE(Has(m, L"DeviceID"));
    EXPECT_TRUE(Has(m, L"\n RS485: "));
    // Only a slave lists its DeviceID, and it comes first, before BaudRate.
    port->m_Slave = true;
    port->m_DeviceID = 17;
    m = Port(3, true);
    EXPECT_EQ(0u, m.find(L"COM3: SETUP (MODBUS)\r\n" + Pair(L" DeviceID: ", L"17") + L" BaudRate: "));
    // The list is emptied before the port is deleted, so the manager keeps no pointer to the freed
    // port; TearDown releases the reservation.
    MBMgr.m_ports.clear();
    delete port;
}

// The Modbus TCP writer succeeds either way but writes its section only when the server is
// enabled.
TEST_F(StationSections, ModbusTcpOnlyWhenItsServerIsEnabled) {
    TextOut off;
    MBMgr.m_TcpServer.m_Enable = false;
    EXPECT_TRUE(listing.WriteModbusTcp(off));
    EXPECT_EQ(L"", off.out);
    MBMgr.m_TcpServer.m_Enable = true;
    MBMgr.m_TcpServer.m_Port = 502;
    TextOut on;
    EXPECT_TRUE(listing.WriteModbusTcp(on));
    // The server is disabled again before the checks; EnableLAN is expected as whatever the server
    // currently holds.
    MBMgr.m_TcpServer.m_Enable = false;
    EXPECT_EQ(L"MODBUSTCP SETUP\r\n" + Pair(L" Enable: ", L"Yes") + Pair(L" IPPort: ", L"502") +
                  Pair(L" EnableLAN: ", MBMgr.m_TcpServer.m_EnableLAN.AsInteger() ? L"Yes" : L"No") + L"\r\n\r\n",
              on.out);
}

// The LAN section's shape follows the device's Enabled flag and whether the LAN settings use DHCP.
TEST_F(StationSections, TheLANSectionFollowsTheDeviceAndDHCP) {
    TLAN& lan = LANMgr.GetDevice();
    lan.Enabled = false;
    TextOut off;
    EXPECT_TRUE(listing.WriteLAN(off));
    EXPECT_EQ(0u, off.out.find(L"LAN SETUP\r\n Power: "));
    EXPECT_TRUE(Has(off.out, L"\n MasterID: "));
    // Disabled: it ends after its Enabled line, with no empty line.
    const std::wstring tail = Pair(L" Enabled: ", L"No");
    // A disabled LAN ends its section with the Enabled line, and with no empty line after it.
    EXPECT_EQ(tail, off.out.substr(off.out.size() - tail.size()));

    lan.Enabled = true;
    lan.TxServerPasswords = L"lan-secret";
    // With DHCP on, the address fields are empty, and the section ends after Use DHCP without any
    // address rows.
    ASSERT_TRUE(TLanMgr::SetLanSettings(true, L"", L"", L"", L"", L"", L"", L""));
    TextOut dhcp;
    EXPECT_TRUE(listing.WriteLAN(dhcp));
    EXPECT_TRUE(Has(dhcp.out, Pair(L" TxServerPasswords: ", L"********")));
    EXPECT_FALSE(Has(dhcp.out, L"lan-secret"));
    EXPECT_TRUE(Has(dhcp.out, Pair(L" TxMode: ", lan.TxMode.AsCString().GetString()) + Pair(L" Use DHCP: ", L"Yes") + L"\r\n"));
    EXPECT_FALSE(Has(dhcp.out, L"Ip Address"));
    EXPECT_EQ(L"\r\n\r\n", dhcp.out.substr(dhcp.out.size() - 4));

    // With DHCP off, each fixed address is listed in this order, including empty DNS and WINS
    // entries.
    ASSERT_TRUE(TLanMgr::SetLanSettings(false, L"10.0.0.5", L"255.255.255.0", L"10.0.0.1", L"10.0.0.2", L"", L"", L""));
    TextOut fixed;
    EXPECT_TRUE(listing.WriteLAN(fixed));
    EXPECT_TRUE(Has(fixed.out, Pair(L" Use DHCP: ", L"No") + Pair(L" Ip Address: ", L"10.0.0.5") +
                                   Pair(L" Subnet Mask: ", L"255.255.255.0") + Pair(L" Default Gateway: ", L"10.0.0.1") +
                                   Pair(L" Primary DNS: ", L"10.0.0.2") + Pair(L" Secondary DNS: ", L"") +
                                   Pair(L" Primary WINS: ", L"") + Pair(L" Secondary WINS: ", L"") + L"\r\n"));
    // The device is disabled again so later tests find the LAN as it was set at the start.
    lan.Enabled = false;
}

TEST_F(StationSections, LogsAndBasicHooks) {
    TextOut logs;
    EXPECT_TRUE(listing.WriteLogs(logs));
    // The heading row at pair width 39 and column width 8.
    EXPECT_EQ(0u, logs.out.find(L"LOG SETUP\r\n Name: " + Sp(39 - 7 - 4) + L"Size" + Sp(4) + L"Wrap" + Sp(2) + L"Header" +
                                L" IgnrBad ReplBad  BadVal\r\n"));
    EXPECT_EQ(L"\r\n\r\n", logs.out.substr(logs.out.size() - 4));
    TextOut basic;
    EXPECT_TRUE(listing.WriteBasic(basic));
    EXPECT_EQ(0u, basic.out.find(L"BASIC SETUP\r\n GoesSelfTimedFunction: "));
    EXPECT_TRUE(Has(basic.out, L"\n GoesRandomFunction: "));
    EXPECT_EQ(L"\r\n\r\n", basic.out.substr(basic.out.size() - 4));
}

TEST_F(StationSections, EachLogIsARowAndAnOutputNamesItsLogsFolderAndFile) {
    // The rows below show how the constructor's two flags are listed: the river log's true and
    // false become Wrap Yes and IgnrBad No.
    auto* river = new CLogDesc(CString(L"\\Flash Disk\\river.log"), 65536, true, false);
    river->AddHeaderOnExport(true);
    river->ReplaceBadVaOnExport(true);
    river->BadValOnExport(L"-99999");
    auto* lake = new CLogDesc(CString(L"\\SD Card\\lake.log"), 1024, false, true);
    Pentar.Add(river);
    // The lake log, added second, is listed first.
    Pentar.Add(lake);  // at the front
    TextOut logs;
    EXPECT_TRUE(listing.WriteLogs(logs));
    TMeasurement& m = WithOutputs(L"Instantaneous", {L"Level"});
    m.m_Outputs[0]->m_Log = L"river";
    // The outputs are listed while both logs are still registered; they are removed from the
    // manager before they are deleted.
    const std::wstring t = Outputs(m.m_nIndex);
    Pentar.RemoveAll();
    delete river;
    delete lake;
    // The lake log keeps the defaults of a header and the bad value.
    const std::wstring rows = L" \\SD Card\\lake.log" + Sp(39 - 18 - 4) + L"1024" + Sp(6) + L"No" + Sp(5) + L"Yes" + Sp(5) +
                              L"Yes" + Sp(6) + L"No" + L"  -99999\r\n" + L" \\Flash Disk\\river.log" +
                              Sp(39 - 22 - 5) + L"65536" + Sp(5) + L"Yes" + Sp(5) + L"Yes" + Sp(6) + L"No" + Sp(5) +
                              L"Yes" + L"  -99999\r\n\r\n\r\n";
    // "LOG SETUP\r\n" is 11 characters, so searching from 12 finds the end of the heading row, and
    // the rows begin two characters later.
    EXPECT_EQ(rows, logs.out.substr(logs.out.find(L"\r\n", 12) + 2));
    // The output's log is named without folder or extension, yet it is listed as the log's folder
    // "\Flash Disk\" (12 characters) and its file name "river.log".
    EXPECT_EQ(L" LogDir: " + Sp(30 - 9 - 12) + L"\\Flash Disk\\", LineOf(t, L" LogDir: "));
    EXPECT_EQ(L" LogName: " + Sp(30 - 10 - 9) + L"river.log", LineOf(t, L" LogName: "));
}

}  // namespace
