// What a measurement of each type gets when it is created or changes its type: its name, its
// inputs and outputs with their names, which outputs are shown and logged, and the settings that
// make the type work without further setup.
#include <algorithm>
#include <vector>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/inputs/input.h"
#include "engine/outputs/logrec.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "engine/core/selections.h"
#include "logs/logmanager/pentar.h"
#include "setup/selection.h"

namespace {

// A Basic measurement function has at most this many inputs and outputs: a setup file that asks
// for more must not make the station build millions of them.
constexpr int kMaxBasicIO = 100;

// One output of a type: its name (the measurement's name before the suffix, or the plain text),
// shown and logged by default.
struct TOutputDefault {
    const wchar_t* text;
    // When true, the name is the measurement's name followed by text. For example, "Wind" with
    // "MnSpdSclr" gives "WindMnSpdSclr", and an empty text gives the plain measurement name.
    bool withName;
    bool display;
    bool log;
};

struct TTypeDefaults {
    std::vector<const wchar_t*> inputs;  // names of inputs 0, 1, ...; "" for none
    std::vector<TOutputDefault> outputs;
};

// Outputs and inputs of each built-in type, read from a table indexed directly by the type value.
// The rows must follow the order of EMeasTypes from eAccumulate up to eBasicFunction.
const TTypeDefaults& DefaultsOf(EMeasTypes type) {
    // Returned for any type outside the table, eBasicFunction included: one unnamed input and no
    // outputs.
    static const TTypeDefaults one{{L""}, {}};
    static const TTypeDefaults table[eBasicFunction] = {
        // Accumulate
        {{L""}, {{L"Acc", true, true, true}, {L"", true, true, false}, {L"PrevAcc", true, false, false}}},
        // Average
        {{L""},
         {{L"Avg", true, true, true},
          {L"Min", true, false, true},
          {L"Max", true, false, true},
          {L"Cnt", true, false, false},
          {L"STD", true, false, false},
          {L"", true, true, false},
          {L"TMin", true, false, false},
          {L"TMax", true, false, false}}},
        // DewPoint
        {{L"AT", L"RH"}, {{L"AT", false, true, true}, {L"RH", false, true, true}, {L"DewPoint", false, true, true}}},
        // DiffResistance
        {{L"Rt", L"Z"},
         {{L"-Out", true, true, true}, {L"-t", true, true, true}, {L"-Rt", true, true, true}, {L"-Z", true, true, true}}},
        // Evapotranspiration
        {{L"AT", L"BP", L"RH", L"Solar", L"WS"}, {{L"ET", false, true, true}}},
        // Inclinometer
        {{L"AxisA", L"AxisB", L"TempC"},
         {{L"-AxisA", true, true, true}, {L"-AxisB", true, true, true}, {L"-TempC", true, true, true}}},
        // Instantaneous
        {{L""}, {{L"", true, true, true}}},
        // MBOut
        {{L""}, {}},
        // SendTime
        {{}, {}},
        // VectorAverage
        {{L"Speed", L"Dir"},
         {{L"MnSpdSclr", true, true, true},
          {L"MnMagUnit", true, false, false},
          {L"MnMagWind", true, false, false},
          {L"MnDirUnit", true, true, true},
          {L"MnDirWind", true, false, false},
          {L"STDSpdSclr", true, false, false},
          {L"STDDirUnit", true, false, false},
          {L"STDDirWind", true, false, false},
          {L"MinSpdSclr", true, false, false},
          {L"TMinSpdSclr", true, false, false},
          {L"MaxSpdSclr", true, true, true},
          {L"TMaxSpdSclr", true, false, false},
          {L"MaxDir", true, false, false},
          {L"Cnt", true, false, false},
          {L"Speed", false, true, false},
          {L"Dir", false, true, false}}},
        // VibratingWire (output 2 follows TempCompensation)
        {{L"Freq", L"TempC", L"BP"},
         {{L"-Out", true, true, true},
          {L"-Digits", true, true, true},
          {L"-TempC", true, true, true},
          {L"-Freq", true, false, false}}},
    };
    if (type >= eAccumulate && type < eBasicFunction) return table[type];
    return one;
}

// The names a Basic measurement function declares; empty lists without Basic.
void BasicIOLists(const TMeasurement& m, TStringArray& inputs, TStringArray& outputs) {
    // The Basic function is looked up by the measurement's type text. Without the hook both lists
    // stay empty.
    if (Engine.m_lpfnGetIOLists) Engine.m_lpfnGetIOLists(CString(m.m_MeasType.AsCString()), inputs, outputs);
}

// A position past the end of the list gives an empty name.
CString NameAt(const TStringArray& names, size_t k) { return k < names.size() ? names[k] : CString(); }

CString EntryOf(const TSelectionInfo& list, int index) {
    // A missing entry gives an empty string, so an empty selection list leaves the property empty.
    return list.GetCount() > index ? list.GetAt(index) : CString();
}

}  // namespace

// The name comes first because default output names are built from m_MeasName. The counts come
// before the names because names are set only on inputs and outputs that already exist.
void TMeasurement::SetDefaults() {
    SetDefaultName();
    SetDefaultIOCounts();
    SetDefaultInputNames();
    SetDefaultOutputNames();
    SetDefaultProperties();
}

// Types not listed keep their current name. A Basic function with no name takes its type text.
void TMeasurement::SetDefaultName() {
    switch (GetType()) {
        case eDewPoint: m_MeasName = L"DewPoint"; break;
        case eDiffResistance: m_MeasName = L"DiffRes"; break;
        case eEvapotranspiration: m_MeasName = L"ET"; break;
        case eInclinometer: m_MeasName = L"IMeter"; break;
        case eSendTime: m_MeasName = L"SendTime"; break;
        case eVectorAverage: m_MeasName = L"Wind"; break;
        case eVibratingWire: m_MeasName = L"VibWire"; break;
        case eBasicFunction:
            if (m_MeasName.AsCString().IsEmpty()) m_MeasName = CString(m_MeasType.AsCString());
            break;
        default: break;
    }
}

// The position is ignored: every input of a type gets the same default.
EInputTypes TMeasurement::GetDefaultInputType(int /*position*/) const {
    switch (GetType()) {
        case eDiffResistance: return eInputDiffResistance;
        case eEvapotranspiration: return eInputReference;
        case eVibratingWire: return eInputSDI;
        default: return eInputVoltage;
    }
}

TInput* TMeasurement::AddInput(EInputTypes type) {
    // A type outside the known input types is created as Voltage.
    const CString text = type >= eInput420ma && type < eInputBasicFunction ? TInput::m_szTypes[type] : L"Voltage";
    auto* input = new TInput(*this, text, L"");
    // The index is the position before the push, so inputs stay numbered 0, 1, ... in list order.
    input->m_nIndex = GetInputCount();
    m_Inputs.push_back(input);
    return input;
}

int TMeasurement::GetDefaultInputCount() const {
    const EMeasTypes type = GetType();
    // The declared count is clamped to 0 through kMaxBasicIO, so -3 gives 0 and 1000 gives 100.
    if (type == eBasicFunction) return std::clamp(m_NumBasicInputs.AsInteger(), 0, kMaxBasicIO);
    return static_cast<int>(DefaultsOf(type).inputs.size());
}

int TMeasurement::GetDefaultOutputCount() const {
    const EMeasTypes type = GetType();
    if (type == eBasicFunction) return std::clamp(m_NumBasicOutputs.AsInteger(), 0, kMaxBasicIO);
    return static_cast<int>(DefaultsOf(type).outputs.size());
}

// A position outside the type's outputs gives an empty name. For example, position 1 of a
// DiffResistance named "DiffRes" gives "DiffRes-t".
CString TMeasurement::GetDefaultOutputName(int position) const {
    const TTypeDefaults& d = DefaultsOf(GetType());
    if (position < 0 || position >= static_cast<int>(d.outputs.size())) return CString();
    const TOutputDefault& o = d.outputs[static_cast<size_t>(position)];
    return o.withName ? CString(m_MeasName.AsCString()) + o.text : CString(o.text);
}

bool TMeasurement::GetDefaultOutputDisplay(int position) const {
    const EMeasTypes type = GetType();
    // Basic outputs are shown when the position lies below the declared count. That count is not
    // clamped here.
    if (type == eBasicFunction) return position < m_NumBasicOutputs.AsInteger();
    // Output 2 of a vibrating wire is shown only while temperature compensation is on, whatever
    // the table says.
    if (type == eVibratingWire && position == 2) return m_TempCompensation.AsInteger() != 0;
    const TTypeDefaults& d = DefaultsOf(type);
    return position >= 0 && position < static_cast<int>(d.outputs.size()) && d.outputs[static_cast<size_t>(position)].display;
}

bool TMeasurement::GetDefaultOutputLog(int position) const {
    const EMeasTypes type = GetType();
    if (type == eBasicFunction) return position < m_NumBasicOutputs.AsInteger();
    // The same rule applies to logging as to display in GetDefaultOutputDisplay.
    if (type == eVibratingWire && position == 2) return m_TempCompensation.AsInteger() != 0;
    const TTypeDefaults& d = DefaultsOf(type);
    return position >= 0 && position < static_cast<int>(d.outputs.size()) && d.outputs[static_cast<size_t>(position)].log;
}

void TMeasurement::SetDefaultIOCounts() {
    const EMeasTypes type = GetType();
    const TTypeDefaults& d = DefaultsOf(type);
    TStringArray basicInputs, basicOutputs;
    if (type == eBasicFunction) BasicIOLists(*this, basicInputs, basicOutputs);

    const int inputs = GetDefaultInputCount();
    // Only missing inputs are added, so existing ones keep their names and settings. A new input
    // takes the declared or table name, and an empty name leaves the one its constructor gave.
    while (GetInputCount() < inputs) {
        const size_t k = static_cast<size_t>(GetInputCount());
        TInput* input = AddInput(GetDefaultInputType(static_cast<int>(k)));
        const CString name = type == eBasicFunction ? NameAt(basicInputs, k)
                             : k < d.inputs.size()  ? CString(d.inputs[k])
                                                    : CString();
        if (!name.IsEmpty()) input->m_InputName = name;
    }
    // Surplus inputs are deleted from the end.
    while (GetInputCount() > inputs) {
        delete m_Inputs.back();
        m_Inputs.pop_back();
    }
    // Evapotranspiration takes every value from other measurements' outputs.
    if (type == eEvapotranspiration)
        for (TInput* input : m_Inputs)
            if (input->GetType() != eInputReference) input->SetType(eInputReference);

    const int outputs = GetDefaultOutputCount();
    // New outputs get their names when they are built. A Basic output past the declared names gets
    // an empty name.
    while (GetOutputCount() < outputs) {
        const int k = GetOutputCount();
        const CString name = type == eBasicFunction ? NameAt(basicOutputs, static_cast<size_t>(k)) : GetDefaultOutputName(k);
        auto* output = new TOutput(*this, name);
        // Only output 2 of Accumulate starts hidden. SetDefaultOutputDisplays later sets every
        // display from the defaults again.
        output->m_Display = !(type == eAccumulate && k == 2);
        AddOutput(output);
    }
    // Surplus outputs are deleted from the end, as the inputs are.
    while (GetOutputCount() > outputs) {
        delete m_Outputs.back();
        m_Outputs.pop_back();
    }
}

void TMeasurement::SetDefaultInputNames() {
    const EMeasTypes type = GetType();
    if (type == eBasicFunction) {
        TStringArray inputs, outputs;
        BasicIOLists(*this, inputs, outputs);
        // Inputs beyond the names the function declares keep theirs.
        for (size_t k = 0; k < m_Inputs.size() && k < inputs.size(); ++k) m_Inputs[k]->m_InputName = inputs[k];
        return;
    }
    const TTypeDefaults& d = DefaultsOf(type);
    // Only positions present both in the measurement and in the table are renamed. Others keep
    // their names.
    for (size_t k = 0; k < m_Inputs.size() && k < d.inputs.size(); ++k) m_Inputs[k]->m_InputName = d.inputs[k];
}

void TMeasurement::SetDefaultOutputNames() {
    const EMeasTypes type = GetType();
    if (type == eBasicFunction) {
        TStringArray inputs, outputs;
        BasicIOLists(*this, inputs, outputs);
        // Outputs past the declared names keep theirs.
        for (size_t k = 0; k < m_Outputs.size() && k < outputs.size(); ++k) m_Outputs[k]->SetName(outputs[k]);
        return;
    }
    // Outputs beyond the table, or beyond the existing outputs, are left untouched.
    const int count = std::min(GetOutputCount(), static_cast<int>(DefaultsOf(type).outputs.size()));
    for (int k = 0; k < count; ++k) m_Outputs[static_cast<size_t>(k)]->SetName(GetDefaultOutputName(k));
}

void TMeasurement::SetDefaultOutputDisplays() {
    for (int k = 0; k < GetOutputCount(); ++k) m_Outputs[static_cast<size_t>(k)]->m_Display = GetDefaultOutputDisplay(k);
}

void TMeasurement::SetDefaultOutputLogs() {
    // With no outputs nothing changes, and no output leaves its record.
    if (m_Outputs.empty()) return;
    CString record, format;
    bool haveRecord = false;
    // The record and its format come from the first output of the default measurement. That
    // measurement must exist and have at least one output, and the record counts only if LogRecs
    // knows it.
    const int idx = idxDefaultMeasurement;
    if (idx >= 0 && idx < static_cast<int>(Measurements.size()) && Measurements[static_cast<size_t>(idx)] &&
        Measurements[static_cast<size_t>(idx)]->GetOutputCount() > 0) {
        TOutput* first = Measurements[static_cast<size_t>(idx)]->m_Outputs[0];
        record = first->m_RecordID.AsCString();
        format = first->m_Format.AsCString();
        haveRecord = LogRecs.Get(record) != nullptr;
    }
    // Every output leaves its current record first. Outputs not logged by default therefore end up
    // in no record.
    for (TOutput* output : m_Outputs) output->RemoveFromLogRecord();
    const CString log = Pentar.GetDefaultName();
    for (int k = 0; k < GetOutputCount(); ++k)
        m_Outputs[static_cast<size_t>(k)]->m_Log = GetDefaultOutputLog(k) ? log : CString();
    // Without a known record, logged outputs keep the log name but join no record.
    if (!haveRecord) return;
    for (int k = 0; k < GetOutputCount(); ++k)
        if (GetDefaultOutputLog(k)) m_Outputs[static_cast<size_t>(k)]->AddToLogRecord(record, format);
}

// The schedule settings are copied from the default measurement, unless this measurement is that
// one. The type-specific settings below come afterwards, so they win: Evapotranspiration replaces
// all three times.
void TMeasurement::SetDefaultProperties() {
    const int idx = idxDefaultMeasurement;
    if (idx >= 0 && idx < static_cast<int>(Measurements.size()) && Measurements[static_cast<size_t>(idx)] &&
        Measurements[static_cast<size_t>(idx)] != this) {
        TMeasurement& d = *Measurements[static_cast<size_t>(idx)];
        m_Interval.Update(d.m_Interval);
        m_Time.Update(d.m_Time);
        m_SampleInterval.Update(d.m_SampleInterval);
        m_SampleDuration.Update(d.m_SampleDuration);
    }
    SetDefaultOutputDisplays();
    SetDefaultOutputLogs();

    switch (GetType()) {
        case eEvapotranspiration:
            m_Interval = L"24:00:00";
            m_SampleInterval = L"01:00:00";
            m_SampleDuration = L"24:00:00";
            break;
        case eDiffResistance:
            // The loop covers the first two inputs, fewer if the measurement has fewer. Each takes
            // its own entry of the parameter list, by position.
            for (int k = 0; k < 2 && k < GetInputCount(); ++k) {
                TInput& in = *m_Inputs[static_cast<size_t>(k)];
                in.m_DiffResParam = EntryOf(g_siDiffResistanceParam, k);
                in.m_Module = 1;
                in.m_Channel = 5;
                in.m_Mux = L"MuxB";
                in.m_ProcStep.m_ProcType = L"None";
                in.m_FilterNotch = 50;
            }
            // Output 3 is the "-Z" output of the table.
            if (GetOutputCount() > 3) m_Outputs[3]->m_RightDigits = 4;
            break;
        case eInclinometer: {
            static const double k[6] = {-37.7705, 137.7711, -161.2568, 131.165, -54.3038, 9.3219};
            // All three inputs get the same wiring and power settings. The switched power source
            // is set only when the list has a third entry.
            for (int i = 0; i < 3 && i < GetInputCount(); ++i) {
                TInput& in = *m_Inputs[static_cast<size_t>(i)];
                in.m_Module = 2;
                in.m_Channel = i + 1;
                if (g_siSwPwr.GetCount() > 2) in.m_SwitchedPower.m_Source = g_siSwPwr.GetAt(2);
                in.m_SwitchedPower.m_WarmupMS = 1000;
                in.m_SwitchedPower.m_Module = 1;
                in.m_FilterNotch = 50;
                TProcStep& step = in.m_ProcStep;
                // Only the third input is processed, by the six-term polynomial. The first two
                // pass through unchanged.
                if (i < 2) {
                    step.m_ProcType = L"None";
                    continue;
                }
                step.m_ProcType = L"Poly";
                // The pointers let the loop assign k0 through k5 in order from the coefficient
                // array.
                TProperty* ks[6] = {&step.m_k0, &step.m_k1, &step.m_k2, &step.m_k3, &step.m_k4, &step.m_k5};
                for (int j = 0; j < 6; ++j) *ks[j] = k[j];
            }
            break;
        }
        case eVibratingWire:
            // The second entry of the units list, or empty when the list is shorter.
            m_FreqInputUnits = EntryOf(g_siVWCalUnits, 1);
            m_TempCompensation = true;
            m_BPCompensation = false;
            // Only the frequency and temperature inputs are set up, reading SDI parameters 1 and
            // 2. The BP input keeps its settings.
            for (int i = 0; i < 2 && i < GetInputCount(); ++i) {
                TInput& in = *m_Inputs[static_cast<size_t>(i)];
                in.m_SDIAddress = L"0";
                in.m_SDICommand = L"M";
                in.m_SDIParam = i + 1;
                if (i == 0) {
                    in.m_ProcStep.m_ProcType = L"None";
                } else {
                    in.m_ProcStep.m_ProcType = L"Steinhart-Hart";
                    in.m_ProcStep.m_A = 0.0014051;
                    in.m_ProcStep.m_B = 0.0002369;
                    in.m_ProcStep.m_C = 1.019e-07;
                }
            }
            break;
        default: break;
    }
}
