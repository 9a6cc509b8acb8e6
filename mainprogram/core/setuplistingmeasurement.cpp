// The setup listing's measurement section and input table.
#include <initializer_list>
#include <utility>

#include "base/services/paths.h"
#include "base/services/report.h"
#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/inputs/switchedpower.h"
#include "engine/outputs/output.h"
#include "engine/outputs/procstep.h"
#include "mainprogram/core/setuplisting.h"
#include "modbus/mbselections.h"
#include "setup/property.h"
#include "setup/selection.h"

namespace {

using TMeasProp = TProperty TMeasurement::*;
using TMeasDefProp = TDefaultProperty TMeasurement::*;

// Writes the property's stored text unchanged beside its label, so numbers and choices appear
// exactly as they are kept in the setup.
void Stored(TFormattedFile& out, const wchar_t* label, const TProperty& p) {
    out.WriteLinePair(label, p.AsCString());
}

// The property's integer value goes through TSetupListing::YesNo, so a flag is printed as a word
// and not as its stored number.
void YesNoLine(TFormattedFile& out, const wchar_t* label, const TProperty& p) {
    out.WriteLinePair(label, TSetupListing::YesNo(p.AsInteger()));
}

// Reads each listed member from m through its pointer-to-member and prints it with its label, in
// list order. This lets long runs of coefficients be written as one table instead of one call per
// field.
void StoredLines(TFormattedFile& out, const TMeasurement& m,
                 std::initializer_list<std::pair<const wchar_t*, TMeasProp>> lines) {
    for (const auto& [label, member] : lines) Stored(out, label, m.*member);
}

// The HasTOFF line is written first in both cases, because its value chooses which of the two
// coefficient sets follows.
void WriteInclinometer(TFormattedFile& out, const TMeasurement& m) {
    YesNoLine(out, L" HasTOFF: ", m.m_HasTOFF);
    // A nonzero HasTOFF prints the TOFF line and the A and B coefficient families (AC0–AC3,
    // AS0–AS2, AF0–AF1 and the same for B), 19 lines in all. Zero prints the 12 C and T lines for
    // channels A and B instead, so only one set ever appears.
    if (m.m_HasTOFF.AsInteger() != 0)
        StoredLines(out, m,
                    {{L" TOFF: ", &TMeasurement::m_TOFF}, {L" AC0: ", &TMeasurement::m_AC0},
                     {L" AC1: ", &TMeasurement::m_AC1},   {L" AC2: ", &TMeasurement::m_AC2},
                     {L" AC3: ", &TMeasurement::m_AC3},   {L" AS0: ", &TMeasurement::m_AS0},
                     {L" AS1: ", &TMeasurement::m_AS1},   {L" AS2: ", &TMeasurement::m_AS2},
                     {L" AF0: ", &TMeasurement::m_AF0},   {L" AF1: ", &TMeasurement::m_AF1},
                     {L" BC0: ", &TMeasurement::m_BC0},   {L" BC1: ", &TMeasurement::m_BC1},
                     {L" BC2: ", &TMeasurement::m_BC2},   {L" BC3: ", &TMeasurement::m_BC3},
                     {L" BS0: ", &TMeasurement::m_BS0},   {L" BS1: ", &TMeasurement::m_BS1},
                     {L" BS2: ", &TMeasurement::m_BS2},   {L" BF0: ", &TMeasurement::m_BF0},
                     {L" BF1: ", &TMeasurement::m_BF1}});
    else
        StoredLines(out, m,
                    {{L" C0_A: ", &TMeasurement::m_C0_A}, {L" C1_A: ", &TMeasurement::m_C1_A},
                     {L" C2_A: ", &TMeasurement::m_C2_A}, {L" C3_A: ", &TMeasurement::m_C3_A},
                     {L" T0_A: ", &TMeasurement::m_T0_A}, {L" T1_A: ", &TMeasurement::m_T1_A},
                     {L" C0_B: ", &TMeasurement::m_C0_B}, {L" C1_B: ", &TMeasurement::m_C1_B},
                     {L" C2_B: ", &TMeasurement::m_C2_B}, {L" C3_B: ", &TMeasurement::m_C3_B},
                     {L" T0_B: ", &TMeasurement::m_T0_B}, {L" T1_B: ", &TMeasurement::m_T1_B}});
}

// Writes the settings of a Modbus output measurement. Two choices shape the listing: extended
// write decides which register fields appear, and the device type decides between serial and
// network fields.
void WriteMBOut(TFormattedFile& out, const TMeasurement& m) {
    Stored(out, L" DeviceID: ", m.m_DeviceID);
    // The flag is read once, before its own line is written, and then used to pick the branch
    // below.
    const bool extended = m.m_ExtendedWrite.AsInteger() != 0;
    YesNoLine(out, L" ExtendedWrite: ", m.m_ExtendedWrite);
    Stored(out, L" TargetRegister: ", m.m_TargetRegister);
    // Extended writes describe a register block (type, local base register, count). Otherwise a
    // single value is described by its value type and word order.
    if (extended) {
        Stored(out, L" RegisterType: ", m.m_RegisterType);
        Stored(out, L" LocalBaseRegister: ", m.m_LocalBaseRegister);
        Stored(out, L" NumRegisters: ", m.m_NumRegisters);
    } else {
        // The stored integers are used as indexes into the selection lists, so the listing shows
        // the choice's text. For example, a stored ValueType of 2 prints g_siValueTypes entry 2.
        out.WriteLinePair(L" ValueType: ", g_siValueTypes.GetAt(m.m_ValueType.AsInteger()));
        out.WriteLinePair(L" MSW: ", g_siMSWTypes.GetAt(m.m_MSW.AsInteger()));
    }
    Stored(out, L" MBDeviceType: ", m.m_MBDeviceType);
    // This is an exact comparison with "Serial". Any other device type text, including an empty
    // one, takes the network branch and prints the IP address, port and LAN flag.
    if (m.m_MBDeviceType.AsCString() == L"Serial") {
        Stored(out, L" COMPort: ", m.m_COMPort);
    } else {
        Stored(out, L" IPAddress: ", m.m_IPAddress);
        Stored(out, L" IPPort: ", m.m_IPPort);
        YesNoLine(out, L" EnableLAN: ", m.m_EnableLAN);
    }
    // Timeout and retries are written for both the serial and the network device types.
    Stored(out, L" Timeout: ", m.m_Timeout);
    Stored(out, L" Retries: ", m.m_Retries);
}

// Chooses the coefficient lines from the calibration units and the two compensation flags. digits
// is true only when the units equal the first entry of g_siVWCalUnits.
void WriteVibratingWire(TFormattedFile& out, const TMeasurement& m) {
    const bool digits = m.m_CalibrationUnits.AsCString() == g_siVWCalUnits.GetAt(0);
    const bool temp = m.m_TempCompensation.AsInteger() != 0;
    const bool bp = m.m_BPCompensation.AsInteger() != 0;
    Stored(out, L" FreqInputUnits: ", m.m_FreqInputUnits);
    YesNoLine(out, L" TempCompensation: ", m.m_TempCompensation);
    YesNoLine(out, L" BPCompensation: ", m.m_BPCompensation);
    Stored(out, L" CalibrationUnits: ", m.m_CalibrationUnits);
    // A, B and C are shown unless temperature compensation is on with units other than the first
    // entry. For example, digits with temp gives A, B, C, K and T0, while non-digits with temp
    // gives C0–C5 only.
    if (digits || !temp)
        StoredLines(out, m, {{L" A: ", &TMeasurement::m_A}, {L" B: ", &TMeasurement::m_B}, {L" C: ", &TMeasurement::m_C}});
    // K and T0 appear only in the digits-with-temperature case, after A, B and C.
    if (digits && temp) StoredLines(out, m, {{L" K: ", &TMeasurement::m_K}, {L" T0: ", &TMeasurement::m_T0}});
    // This is the only case that drops A, B and C. The six C0–C5 polynomial lines replace them.
    if (temp && !digits)
        StoredLines(out, m,
                    {{L" C0: ", &TMeasurement::m_C0}, {L" C1: ", &TMeasurement::m_C1}, {L" C2: ", &TMeasurement::m_C2},
                     {L" C3: ", &TMeasurement::m_C3}, {L" C4: ", &TMeasurement::m_C4}, {L" C5: ", &TMeasurement::m_C5}});
    // Pressure compensation adds its two lines independently of the other choices.
    if (bp) StoredLines(out, m, {{L" S0: ", &TMeasurement::m_S0}, {L" PressureScale: ", &TMeasurement::m_PressureScale}});
}

// ---- the input table ----

enum EInputRows : int {
    // Row indexes of the input table. Each value is the position of its label in InputLabels, so
    // the two must stay in the same order. rSlope is set six rows past rPolyConst0 (65 + 6 = 71)
    // to leave room for PolyConst0–PolyConst5, and kInputRows ends up as 80.
    rInputID = 0, rInputName, rInputType, rMux, rMuxChannel, rModule, rChannel, rDifferential, rFullScale,
    rResistor, rSettlingTime, rFilterNotch, rHasVexciteSense, rSenseChannel, rInvert, rEdge, rFilterValue,
    rUpdateOnChange, rConstValue, rTestMode, rReadOnly, rAutoSaveSetup, rResetCount, rDRParam, rRn, rRs,
    rPeriodMS, rTagName, rPathURL, rDevicePort, rIPPort, rUsername, rPassword, rTempUnits, rDeviceID,
    rTargetRegister, rValueType, rMSW, rRegisterType, rBaseRegister, rNumRegisters, rMBDeviceType, rCOMPort,
    rIPAddress, rEnableLAN, rTimeout, rRetries, rCircumference, rOtherCircumference, rCountsPerTurn,
    rClockwiseRotation, rQuadSEUnits, rRefMeasurement, rRefOutput, rSDIAddress, rSDICommand, rSDIParamIdx,
    rSWPwrSource, rSWPwrWarmup, rSWPwrModule, rSWPwrChannel, rStepType, rLookupMethod, rLkUpFileDir,
    rLkUpFileName, rPolyConst0, rSlope = rPolyConst0 + 6, rOffset, rA, rB, rC, rCalSlope, rCalOffset,
    rCalRtAdj, rCalR1Adj, kInputRows,
};

// Builds the 80 row labels in enum order: the 65 literal labels cover rInputID through
// rLkUpFileName, the loop adds six polynomial labels, and the last list adds nine more. 65 + 6 + 9
// = 80, which equals kInputRows. Adding a row means adding both an enum entry and a label at the
// same position.
std::vector<CString> InputLabels() {
    std::vector<CString> labels = {
        L" Input ID:", L" InputName: ", L" InputType: ", L" Mux: ", L" MuxChannel: ", L" Module: ",
        L" Channel: ", L" Differential: ", L" FullScale: ", L" Resistor: ", L" SettlingTime: ",
        L" FilterNotch: ", L" HasVexciteSense: ", L" SenseChannel: ", L" Invert: ", L" Edge",
        L" FilterValue: ", L" UpdateOnChange", L" ConstValue: ", L" TestMode: ", L" ReadOnly: ",
        L" AutoSaveSetup: ", L" ResetCount: ", L" DRParam: ", L" Rn: ", L" Rs: ", L" PeriodMS: ",
        L" TagName: ", L" PathURL: ", L" DevicePort: ", L" IPPort: ", L" Username: ", L" Password: ",
        L" TempUnits: ", L" DeviceID: ", L" TargetRegister: ", L" ValueType: ", L" MSW: ",
        L" RegisterType: ", L" BaseRegister: ", L" NumRegisters: ", L" MBDeviceType: ", L" COMPort: ",
        L" IPAddress: ", L" EnableLAN: ", L" Timeout: ", L" Retries: ", L" Circumference: ",
        L" OtherCircumference: ", L" CountsPerTurn: ", L" ClockwiseRotation: ", L" QuadSEUnits: ",
        L" Measurement: ", L" Output: ", L" SDIAddress: ", L" SDICommand: ", L" SDIParamIdx: ",
        L" SWPwrSource: ", L" SWPwrWarmup: ", L" SWPwrModule: ", L" SWPwrChannel: ", L" StepType: ",
        L" LookupMethod: ", L" LkUpFileDir: ", L" LkUpFileName: "};
    // Produces " PolyConst0: " through " PolyConst5: ", which land on rows 65 to 70, matching
    // rPolyConst0 + k.
    for (int k = 0; k < 6; ++k) {
        CString label;
        label.Format(L" PolyConst%d: ", k);
        labels.push_back(label);
    }
    for (const wchar_t* label : {L" Slope: ", L" Offset: ", L" A: ", L" B: ", L" C: ", L" CalSlope: ",
                                 L" CalOffset: ", L" CalRtAdj: ", L" CalR1Adj: "})
        labels.emplace_back(label);
    return labels;
}

// Formats calibration values with six significant digits. For example, 0.000123456789 becomes
// "0.000123457" and 1234567.0 becomes "1.23457e+06".
CString Number(double value) {
    CString text;
    text.Format(L"%.6g", value);
    return text;
}

// The cells of the input's type (rows 5 to 56); false for a type the listing does not know.
bool FillTypeCells(TListingTable& t, int c, TInput& in) {
    // Every cell written through this lambda uses the setup display text of the property and
    // targets column c only.
    const auto set = [&](int row, const TProperty& p) { t.Set(row, c, TSetupListing::DisplayText(p)); };
    const int type = in.GetType();
    // The first switch gives the wired input types their module and channel rows. The second
    // switch adds each type's own rows. A type can pass through both switches, so the two work
    // together rather than as alternatives.
    switch (type) {
        case eInput420ma: case eInputBinIn: case eInputBridge: case eInputCounter: case eInputDiffResistance:
        case eInputFrequency: case eInputPR: case eInputPT: case eInputQuadSE: case eInputResistance:
        case eInputVoltage:
            set(rModule, in.m_Module);
            set(rChannel, in.m_Channel);
            break;
        default: break;
    }
    // Rows a type does not set stay empty in its column, so each column shows only the fields that
    // apply to that input.
    switch (type) {
        case eInput420ma:
        case eInputResistance:
            set(rDifferential, in.m_Differential);
            set(rFullScale, in.m_FullScale);
            set(rResistor, in.m_Resistor);
            set(rSettlingTime, in.m_SettlingTime);
            set(rFilterNotch, in.m_FilterNotch);
            break;
        case eInputBridge:
            set(rDifferential, in.m_Differential);
            set(rFullScale, in.m_FullScale);
            set(rSettlingTime, in.m_SettlingTime);
            set(rFilterNotch, in.m_FilterNotch);
            set(rHasVexciteSense, in.m_HasVexciteSense);
            set(rSenseChannel, in.m_SenseChannel);
            break;
        case eInputVoltage:
            set(rDifferential, in.m_Differential);
            set(rFullScale, in.m_FullScale);
            set(rSettlingTime, in.m_SettlingTime);
            set(rFilterNotch, in.m_FilterNotch);
            break;
        case eInputPR:
            set(rSettlingTime, in.m_SettlingTime);
            set(rFilterNotch, in.m_FilterNotch);
            break;
        case eInputPT:
            set(rSettlingTime, in.m_SettlingTime);
            set(rFilterNotch, in.m_FilterNotch);
            set(rSenseChannel, in.m_SenseChannel);
            break;
        case eInputBinIn:
            set(rInvert, in.m_Invert);
            set(rEdge, in.m_Edge);
            set(rFilterValue, in.m_FilterValue);
            set(rUpdateOnChange, in.m_UpdateOnChange);
            break;
        case eInputCounter:
            set(rFilterValue, in.m_FilterValue);
            set(rUpdateOnChange, in.m_UpdateOnChange);
            set(rResetCount, in.m_ResetCount);
            break;
        case eInputConstant:
            set(rConstValue, in.m_ConstValue);
            set(rTestMode, in.m_TestMode);
            set(rReadOnly, in.m_ReadOnly);
            set(rAutoSaveSetup, in.m_AutoSaveSetup);
            break;
        case eInputDiffResistance:
            set(rFilterNotch, in.m_FilterNotch);
            set(rDRParam, in.m_DiffResParam);
            set(rRn, in.m_Rn);
            set(rRs, in.m_Rs);
            break;
        case eInputFrequency: set(rPeriodMS, in.m_PeriodMS); break;
        case eInputGetTag:
            set(rTagName, in.m_TagName);
            set(rPathURL, in.m_PathURL);
            set(rDevicePort, in.m_DevicePort);
            set(rIPPort, in.m_IPPort);
            set(rUsername, in.m_UserName);
            // The password row is filled with the masked text rather than the display text.
            t.Set(rPassword, c, TSetupListing::Masked(in.m_Password.AsCString()));
            break;
        case eInputInternalTemp: set(rTempUnits, in.m_TempUnits); break;
        case eInputMBSensor:
            set(rDeviceID, in.m_DeviceID);
            set(rTargetRegister, in.m_TargetRegister);
            set(rValueType, in.m_ValueType);
            set(rMSW, in.m_MSW);
            set(rRegisterType, in.m_RegisterType);
            set(rBaseRegister, in.m_BaseRegister);
            set(rNumRegisters, in.m_NumRegisters);
            set(rMBDeviceType, in.m_MBDeviceType);
            set(rCOMPort, in.m_COMPort);
            set(rIPAddress, in.m_IPAddress);
            set(rEnableLAN, in.m_EnableLAN);
            set(rTimeout, in.m_Timeout);
            set(rRetries, in.m_Retries);
            break;
        case eInputQuadSE:
            set(rCircumference, in.m_Circumference);
            // OtherCircumference is shown only when the circumference text is exactly "Other".
            if (in.m_Circumference.AsCString() == L"Other") set(rOtherCircumference, in.m_OtherCircumference);
            set(rCountsPerTurn, in.m_CountsPerTurn);
            set(rClockwiseRotation, in.m_ClockwiseRotation);
            set(rQuadSEUnits, in.m_QuadSEUnits);
            break;
        // Both reference rows start as "None" and are replaced only when the stored indexes are
        // valid. The measurement number is 1-based: with 5 measurements, m = 3 reads
        // Measurements[2], while m = 0 or m = 6 leaves "None".
        case eInputReference: {
            t.Set(rRefMeasurement, c, L"None");
            t.Set(rRefOutput, c, L"None");
            const int m = in.m_Measurement.AsInteger();
            if (m >= 1 && m <= static_cast<int>(Measurements.size())) {
                TMeasurement& target = *Measurements[static_cast<size_t>(m - 1)];
                t.Set(rRefMeasurement, c,
                      TSetupListing::DisplayText(in.m_Measurement) + L" (" + target.m_MeasName.AsCString() + L")");
                const int o = in.m_Output.AsInteger();
                // The output number is checked against the referenced measurement's own output
                // count. If the measurement check fails, the output row stays "None" whatever the
                // output number is.
                if (o >= 1 && o <= target.GetOutputCount())
                    t.Set(rRefOutput, c,
                          TSetupListing::DisplayText(in.m_Output) + L" (" +
                              target.m_Outputs[static_cast<size_t>(o - 1)]->m_Name.AsCString() + L")");
            }
            break;
        }
        case eInputSDI:
            set(rSDIAddress, in.m_SDIAddress);
            set(rSDICommand, in.m_SDICommand);
            set(rSDIParamIdx, in.m_SDIParam);
            break;
        // These types have no type-specific rows but still count as handled, so no warning is
        // raised for them.
        case eInputBattery:
        case eInputSolar:
        case eInputBasicFunction: break;
        // Returning false makes FillInputColumn report a warning. Module or channel cells already
        // set by the first switch stay in place.
        default: return false;  // PB200 and anything unknown
    }
    return true;
}

// Fills one input's column: identity rows, type rows, then switched power, the processing step and
// calibration values. Each part writes only its own rows.
void FillInputColumn(TListingTable& t, int c, TMeasurement& m, TInput& in) {
    const auto set = [&](int row, const TProperty& p) { t.Set(row, c, TSetupListing::DisplayText(p)); };
    t.Set(rInputID, c, in.GetQualifiedMoniker());
    // When an input has no name of its own, the measurement's name is shown in its place.
    t.Set(rInputName, c,
          in.m_InputName.AsCString().IsEmpty() ? TSetupListing::DisplayText(m.m_MeasName)
                                                : TSetupListing::DisplayText(in.m_InputName));
    set(rInputType, in.m_InputType);
    set(rMux, in.m_Mux);
    set(rMuxChannel, in.m_MuxChannel);
    if (!FillTypeCells(t, c, in))
        Report.Warning(L"Unhandled input type %s in setup formatter", in.m_InputType.AsCString().GetString());

    // Switched power rows are filled only when a power source is chosen. The channel row is added
    // only when the source is a digital output.
    const TSwitchedPower& power = in.m_SwitchedPower;
    const ESwitchedPowerSources source = power.GetSource();
    if (source != eSwPwrNone) {
        set(rSWPwrSource, power.m_Source);
        // The warm-up time is the stored text with " ms" appended. For example, a stored "500" is
        // shown as "500 ms".
        t.Set(rSWPwrWarmup, c, power.m_WarmupMS.AsCString() + L" ms");
        set(rSWPwrModule, power.m_Module);
        if (source == eSwPwrDigOut) set(rSWPwrChannel, power.m_Channel);
    }

    const TProcStep& step = in.m_ProcStep;
    // Only the input's single processing step is listed. Each step type fills its own rows, and
    // the step type row is written for every type except eNone.
    switch (step.GetType()) {
        case TProcStep::eNone: break;
        case TProcStep::eLookup: {
            set(rStepType, step.m_ProcType);
            set(rLookupMethod, step.m_Method);
            // The data file path is split into its directory and file name, which go into two
            // separate rows.
            const CString file = TSetupListing::DisplayText(step.m_DataFile);
            t.Set(rLkUpFileDir, c, Path::GetDirectory(file));
            t.Set(rLkUpFileName, c, Path::GetFileName(file));
            break;
        }
        case TProcStep::ePoly: {
            set(rStepType, step.m_ProcType);
            const TProperty* k[] = {&step.m_k0, &step.m_k1, &step.m_k2, &step.m_k3, &step.m_k4, &step.m_k5};
            // The constants k0–k5 go into rows rPolyConst0 + 0 through rPolyConst0 + 5.
            for (int i = 0; i < 6; ++i) set(rPolyConst0 + i, *k[i]);
            break;
        }
        case TProcStep::eSlopeOffset:
            set(rStepType, step.m_ProcType);
            set(rSlope, step.m_Slope);
            set(rOffset, step.m_Offset);
            break;
        case TProcStep::eSteinhartHart:
            set(rStepType, step.m_ProcType);
            set(rA, step.m_A);
            set(rB, step.m_B);
            set(rC, step.m_C);
            break;
        // Any other step type shows only its type row.
        default: set(rStepType, step.m_ProcType); break;
    }

    if (in.SupportsCalibration()) {
        // A calibration may be storing its pair of values meanwhile: both are taken at once.
        in.LockCalData();
        // All four values are copied into local doubles while the lock is held, so they come from
        // one consistent state. Formatting then runs after the lock is released.
        const double slope = in.m_dSlope, offset = in.m_dOffset, rt = in.m_dRtAdj, r1 = in.m_dR1Adj;
        in.UnlockCalData();
        // Differential resistance inputs show their Rt and R1 adjustments. Every other
        // calibratable input shows slope and offset. The other pair is still read but not printed.
        if (in.GetType() == eInputDiffResistance) {
            t.Set(rCalRtAdj, c, Number(rt));
            t.Set(rCalR1Adj, c, Number(r1));
        } else {
            t.Set(rCalSlope, c, Number(slope));
            t.Set(rCalOffset, c, Number(offset));
        }
    }
}

}  // namespace

// An index outside the measurement list writes nothing and still returns true, so the caller does
// not treat it as a failure.
bool TSetupListing::WriteMeasurement(TFormattedFile& out, int measurement) {
    if (measurement < 0 || measurement >= static_cast<int>(Measurements.size())) return true;
    out.SetPairWidth(30);
    out.SetColumnWidth(16);
    const TMeasurement& m = *Measurements[static_cast<size_t>(measurement)];
    const int type = m.GetType();
    CString line;
    // The heading number is 1-based. For example, index 0 prints "MEASUREMENT #1 SETUP".
    line.Format(L"MEASUREMENT #%d SETUP", measurement + 1);
    out.WriteLine(line);
    Stored(out, L" MeasName: ", m.m_MeasName);
    YesNoLine(out, L" Enable: ", m.m_Enable);
    Stored(out, L" MeasType: ", m.m_MeasType);
    // Evapotranspiration measurements do not print an Interval line. Every type prints Time.
    if (type != eEvapotranspiration) Stored(out, L" Interval: ", m.m_Interval);
    Stored(out, L" Time: ", m.m_Time);
    const bool sampling = type == eAverage || type == eVectorAverage;
    // SampleInterval is printed for the two averaging types and for accumulate. Duration,
    // progressive and center-timestamp lines apply only to the averaging types.
    if (sampling || type == eAccumulate) Stored(out, L" SampleInterval: ", m.m_SampleInterval);
    if (sampling) {
        Stored(out, L" SampleDuration: ", m.m_SampleDuration);
        YesNoLine(out, L" Progressive: ", m.m_Progressive);
        YesNoLine(out, L" CenterTimestamp: ", m.m_CenterTimestamp);
    }
    // Each measurement type adds its own lines after the common ones. Larger groups are delegated
    // to the helper functions above.
    switch (type) {
        case eAccumulate:
            YesNoLine(out, L" WeightForTime: ", m.m_WeightForTime);
            YesNoLine(out, L" UseThreshold: ", m.m_UseThreshold);
            YesNoLine(out, L" AccumulateEvent: ", m.m_AccumulateEvent);
            Stored(out, L" Threshold: ", m.m_Threshold);
            break;
        case eDewPoint: Stored(out, L" TempUnits: ", m.m_TempUnits); break;
        case eDiffResistance:
            StoredLines(out, m,
                        {{L" DiffResType: ", &TMeasurement::m_DiffResType}, {L" K: ", &TMeasurement::m_K},
                         {L" R0: ", &TMeasurement::m_R0}, {L" F: ", &TMeasurement::m_F}, {L" B: ", &TMeasurement::m_B},
                         {L" Z0: ", &TMeasurement::m_Z0}, {L" T0: ", &TMeasurement::m_T0},
                         {L" SettlingTime: ", &TMeasurement::m_SettlingTime}});
            break;
        case eEvapotranspiration:
            StoredLines(out, m,
                        {{L" BPUnits: ", &TMeasurement::m_BPUnits}, {L" SolarUnits: ", &TMeasurement::m_SolarUnits},
                         {L" WindUnits: ", &TMeasurement::m_WindUnits}, {L" ETUnits: ", &TMeasurement::m_ETUnits},
                         {L" ETType: ", &TMeasurement::m_ETType},
                         {L" WindElevation: ", &TMeasurement::m_WindElevation}});
            break;
        case eInclinometer: WriteInclinometer(out, m); break;
        case eMBOut: WriteMBOut(out, m); break;
        case eSendTime:
            Stored(out, L" PathURL: ", m.m_PathURL);
            Stored(out, L" DevicePort: ", m.m_DevicePort);
            // The network fields appear only when the device port text is exactly "TCP/IP", and
            // the password is masked.
            if (m.m_DevicePort.AsCString() == L"TCP/IP") {
                Stored(out, L" IPPort: ", m.m_IPPort);
                Stored(out, L" UserName: ", m.m_UserName);
                out.WriteLinePair(L" Password: ", Masked(m.m_Password.AsCString()));
            }
            break;
        case eVibratingWire: WriteVibratingWire(out, m); break;
        // These types have no extra lines but are listed so they do not reach the warning.
        case eInstantaneous:
        case eAverage:
        case eVectorAverage:
        case eBasicFunction: break;
        // An unknown type is reported, but the section is still finished with a blank line and
        // true.
        default:
            Report.Warning(L"Unhandled meas type %s in setup formatter", m.m_MeasType.AsCString().GetString());
            break;
    }
    // The blank line separates this section from whatever follows it in the listing.
    out.WriteLine(L"");
    return true;
}

// Builds a table with one column per input and one row per label, fills the columns, then prints
// the table.
bool TSetupListing::WriteInputs(TFormattedFile& out, int measurement) {
    if (measurement < 0 || measurement >= static_cast<int>(Measurements.size())) return true;
    out.SetPairWidth(30);
    out.SetColumnWidth(16);
    TMeasurement& m = *Measurements[static_cast<size_t>(measurement)];
    CString line;
    line.Format(L"MEASUREMENT #%d INPUT SETUP", measurement + 1);
    out.WriteLine(line);
    // The row count comes from the label list, so it is always kInputRows.
    TListingTable table(m.GetInputCount(), InputLabels());
    // The headings are attached at the first row of the switched power, processing step and
    // calibration blocks.
    table.SetRowHeading(rSWPwrSource, L" -- Switched Power Settings --");
    table.SetRowHeading(rStepType, L" -- Processing Step Settings --");
    table.SetRowHeading(rCalSlope, L" -- Calibrations Settings --");
    // For vibrating wire measurements, input column 1 is left empty when temperature compensation
    // is off, and column 2 is left empty when pressure compensation is off. The table keeps those
    // columns, but their cells stay blank.
    const bool vw = m.GetType() == eVibratingWire;
    for (int c = 0; c < m.GetInputCount(); ++c) {
        if (vw && c == 1 && m.m_TempCompensation.AsInteger() == 0) continue;
        if (vw && c == 2 && m.m_BPCompensation.AsInteger() == 0) continue;
        FillInputColumn(table, c, m, *m.m_Inputs[static_cast<size_t>(c)]);
    }
    // The continuation heading starts with a line break and is handed to Print along with the
    // table.
    line.Format(L"\r\nMEASUREMENT #%d INPUT SETUP (CONTINUED)", measurement + 1);
    table.Print(out, line);
    out.WriteLine(L"");
    return true;
}
