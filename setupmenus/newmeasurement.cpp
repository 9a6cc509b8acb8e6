// The new-measurement dialogue: "Add Measurement" asks for the type, puts a measurement of that
// type with its defaults last in the list, and walks the user through the few settings it needs
// on the new measurement's menu: name, schedule, the type's own settings, then each input's type
// and prompts. The measurement stays in the list whatever the user answers: what was not asked
// keeps its default and can be edited later in the measurement's menu.
#include <initializer_list>

#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "frontpanel/dorsel.h"
#include "setup/selection.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/internal/prompts.h"
#include "setupmenus/inputmenu.h"
#include "setupmenus/measurementmenu.h"
#include "setupmenus/measurementsmenu.h"
#include "setupmenus/muxmenu.h"
#include "setupmenus/procstepmenu.h"
#include "setupmenus/switchedpowermenu.h"

namespace {

constexpr int kInstantaneous = 6;  // the place of "Instantaneous" among the type names

// The index of text in the list, without regard to case; 0 when it is not there.
int FindNoCase(const TStringArray& list, const CString& text) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].CompareNoCase(text) == 0) return static_cast<int>(i);
    return 0;
}

}  // namespace

EDisplayEvents TMeasurementsMenu::CreateNewMeasurement() {
    TStringArray types;
    TMeasurement::BuildTypeList(types);
    // Instantaneous is the preselected type. If it is not in the list, FindNoCase gives 0 and the
    // first type is preselected.
    int index = FindNoCase(types, TMeasurement::m_szTypes[kInstantaneous]);
    const EDisplayEvents chosen = dorsel.EditSelection(types, index, L"MeasType", false);
    // Nothing is created when the choice is not confirmed or is out of range.
    if (chosen != SET || index < 0 || index >= static_cast<int>(types.size())) return chosen;

    auto* m = new TMeasurement(types[static_cast<size_t>(index)]);
    if (m->GetType() == eBasicFunction) {
        TStringArray inputs, outputs;
        // Without the engine's callback both lists stay empty, and the function gets zero inputs
        // and outputs.
        if (Engine.m_lpfnGetIOLists) Engine.m_lpfnGetIOLists(m->m_MeasType.AsCString(), inputs, outputs);
        m->m_NumBasicInputs = static_cast<int>(inputs.size());
        m->m_NumBasicOutputs = static_cast<int>(outputs.size());
        // The function's inputs and outputs, named as the type names them.
        m->SetDefaultIOCounts();
        m->SetDefaultInputNames();
        m->SetDefaultOutputNames();
    }
    // The index is the measurement's place in the list, and the new one becomes the default
    // measurement.
    m->m_nIndex = static_cast<int>(Measurements.size());
    Measurements.push_back(m);
    TMeasurement::idxDefaultMeasurement = m->m_nIndex;

    // Its menu takes the place of "Add Measurement", right after the last measurement's.
    auto* menu = new TMeasurementMenu(*m);
    // If m_pAdd is not found, the menu goes last. m_nIndex then selects the new menu.
    int at = 0;
    while (at < GetItemCount() && GetItem(at) != m_pAdd) ++at;
    m_Items.insert(m_Items.begin() + at, menu);
    m_nIndex = at;

    // The dialogue runs on the new menu itself, so its edits land in the listed measurement.
    const EDisplayEvents event = menu->OnCreate();
    UpdateText();
    // Only a system event is passed on. Any other answer counts as SET, because the measurement is
    // kept either way.
    return vessa::IsSystemEvent(event) ? event : SET;
}

// ---- the dialogue ----

void TMeasurementMenu::SetTempUnits() {
    TMeasurement& m = m_Measurement;
    // Celsius means the first temperature unit. Outputs 1 and 3 take C or F, and output 2 takes
    // "%". A measurement with fewer outputs sets only those it has.
    const bool celsius = m.m_TempUnits.AsCString() == g_siTempUnits.GetAt(0);
    const wchar_t* units[] = {celsius ? L"C" : L"F", L"%", celsius ? L"C" : L"F"};
    for (size_t i = 0; i < 3 && i < m.m_Outputs.size(); ++i) m.m_Outputs[i]->m_Units = units[i];
}

EDisplayEvents TMeasurementMenu::OnCreate() {
    TMeasurement& m = m_Measurement;
    const EMeasTypes type = m.GetType();
    // The flag is set for the whole dialogue and cleared only at its end.
    m_bBeingCreated = true;
    // Yes/no settings are asked for, not flipped, while a new measurement is set up.
    const bool toggled = dorsel.ToggleBools(false);

    // Each prompt is asked only while every earlier one was confirmed.
    vessa::TPromptChain prompts;
    EDisplayEvents& event = prompts.event;
    auto ask = [&prompts](TProperty& p, bool masked = false) { prompts.Ask(p, masked); };
    auto askAll = [&prompts](std::initializer_list<TProperty*> properties) { prompts.AskAll(properties); };
    // Inputs the measurement does not have are null, and the steps below check for them.
    TInput* in1 = m.m_Inputs.empty() ? nullptr : m.m_Inputs[0];
    TInput* in2 = m.m_Inputs.size() > 1 ? m.m_Inputs[1] : nullptr;
    TInput* in3 = m.m_Inputs.size() > 2 ? m.m_Inputs[2] : nullptr;

    ask(m.m_MeasName);
    if (event == SET) m.SetDefaultOutputNames();
    // An evapotranspiration runs once a day, at its Time.
    if (type != eEvapotranspiration && event == SET) event = EditInterval(m.m_Interval, false);
    ask(m.m_Time);
    // The sample duration follows the interval, whatever was answered.
    m.m_SampleDuration = m.m_Interval.AsCString();
    if (StrToTimeSpan(m.m_SampleInterval.AsCString()) > StrToTimeSpan(m.m_SampleDuration.AsCString()))
        m.m_SampleInterval = m.m_SampleDuration.AsCString();
    // Only accumulating and averaging types ask for a sample interval, and only the averages ask
    // for a duration.
    if ((type == eAccumulate || type == eAverage || type == eVectorAverage) && event == SET)
        event = EditSampleInterval(m.m_SampleInterval);
    if ((type == eAverage || type == eVectorAverage) && event == SET) event = EditSampleDuration(m.m_SampleDuration);

    if (event == SET) {
        switch (type) {
            case eDewPoint:
                ask(m.m_TempUnits);
                // The output units follow TempUnits whether or not it was confirmed.
                SetTempUnits();
                break;
            case eDiffResistance:
                ask(m.m_DiffResType);
                if (in1) {
                    if (event == SET) event = TMuxMenu(in1).OnCreate();
                    // A 4-wire gauge off MuxB is read on channel 1.
                    if (m.m_DiffResType.AsCString() == L"4-wire" && in1->m_Mux.AsCString() != L"MuxB")
                        in1->m_Channel = 1;
                    askAll({&in1->m_FilterNotch, &m.m_K, &m.m_R0, &m.m_F, &m.m_B, &m.m_Z0, &m.m_T0});
                }
                // The second input copies the first input's channel, notch filter, mux and mux
                // channel, so both read through the same path.
                if (in1 && in2) {
                    for (TProperty TInput::*p : {&TInput::m_Channel, &TInput::m_FilterNotch, &TInput::m_Mux,
                                                 &TInput::m_MuxChannel})
                        (in2->*p).Update(in1->*p);
                }
                break;
            case eEvapotranspiration:
                askAll({&m.m_TempUnits, &m.m_BPUnits, &m.m_SolarUnits, &m.m_WindUnits, &m.m_ETUnits, &m.m_ETType,
                        &m.m_WindElevation});
                break;
            case eInclinometer:
                if (!in1) break;
                // The module editor's result replaces the chain's event, so the later asks depend
                // on it.
                event = vessa::EditIntProperty(in1->m_Module, L"AIOModule");
                if (event == SET) vessa::EditIntProperty(in1->m_Channel, L"AIOChannel (AxisA)");
                if (event == SET) event = TMuxMenu(in1).OnCreate();
                if (in2) {
                    // The other axes share the first input's module and mux. On a shared channel
                    // they take the next mux channels. For example, with mux channel 1, input 2
                    // takes 3 and input 3 takes 2. Otherwise input 2 keeps mux channel 1 and input
                    // 3 uses channel 3.
                    in2->m_Module = in1->m_Module.AsInteger();
                    if (event == SET) event = vessa::EditIntProperty(in2->m_Channel, L"AIOChannel (AxisB)");
                    in2->m_Mux = in1->m_Mux.AsCString();
                    const bool shared = in1->m_Channel.AsInteger() == in2->m_Channel.AsInteger();
                    in2->m_MuxChannel = in1->m_MuxChannel.AsInteger() + (shared ? 2 : 0);
                    if (in3) {
                        in3->m_Module = in1->m_Module.AsInteger();
                        in3->m_Channel = shared ? in1->m_Channel.AsInteger() : 3;
                        in3->m_Mux = in1->m_Mux.AsCString();
                        in3->m_MuxChannel = in1->m_MuxChannel.AsInteger() + (shared ? 1 : 0);
                    }
                }
                ask(m.m_HasTOFF);
                // HasTOFF picks the coefficient set that is asked. The other set keeps its values.
                if (m.m_HasTOFF.AsInteger() != 0)
                    askAll({&m.m_TOFF, &m.m_AC0, &m.m_AC1, &m.m_AC2, &m.m_AC3, &m.m_AS0, &m.m_AS1, &m.m_AS2, &m.m_AF0,
                            &m.m_AF1, &m.m_BC0, &m.m_BC1, &m.m_BC2, &m.m_BC3, &m.m_BS0, &m.m_BS1, &m.m_BS2, &m.m_BF0,
                            &m.m_BF1});
                else
                    askAll({&m.m_C0_A, &m.m_C1_A, &m.m_C2_A, &m.m_C3_A, &m.m_T0_A, &m.m_T1_A, &m.m_C0_B, &m.m_C1_B,
                            &m.m_C2_B, &m.m_C3_B, &m.m_T0_B, &m.m_T1_B});
                break;
            case eMBOut: {
                // The standard Modbus TCP port is preset.
                m.m_IPPort = 502;
                ask(m.m_DeviceID);
                ask(m.m_ExtendedWrite);
                // An extended write asks for the registers directly. Otherwise the value type sets
                // the count: types 2 to 4 take 2 registers, and the rest take 1.
                if (event == SET && m.m_ExtendedWrite.AsInteger() != 0) {
                    askAll({&m.m_TargetRegister, &m.m_RegisterType, &m.m_NumRegisters, &m.m_LocalBaseRegister});
                } else {
                    askAll({&m.m_TargetRegister, &m.m_ValueType});
                    const int valueType = m.m_ValueType.AsInteger();
                    m.m_NumRegisters = valueType >= 2 && valueType <= 4 ? 2 : 1;
                }
                ask(m.m_MBDeviceType);
                if (m.m_MBDeviceType.AsCString() == L"Serial") {
                    prompts.AskModbusPort(m.m_COMPort, false);
                } else {
                    askAll({&m.m_IPAddress, &m.m_IPPort});
                }
                askAll({&m.m_Timeout, &m.m_Retries});
                // Only a plain write asks for the first input's setup here.
                if (event == SET && m.m_ExtendedWrite.AsInteger() == 0 && in1) event = OnCreateInput(0);
                break;
            }
            case eSendTime:
                PopulateDevicePort();
                askAll({&m.m_DevicePort, &m.m_PathURL});
                if (m.m_DevicePort.AsCString() == L"TCP/IP") {
                    ask(m.m_IPPort);
                    prompts.AskLogin(m.m_UserName, m.m_Password);
                }
                break;
            case eVibratingWire: {
                if (in1) {
                    event = TMuxMenu(in1).OnCreate();
                    // The parameter starts at 4 on MuxB and at 1 otherwise. The second input takes
                    // the next one on the same mux and mux channel.
                    in1->m_SDIParam = in1->m_Mux.AsCString() == L"MuxB" ? 4 : 1;
                    if (in2) {
                        in2->m_SDIParam = in1->m_SDIParam.AsInteger() + 1;
                        in2->m_Mux = in1->m_Mux.AsCString();
                        in2->m_MuxChannel = in1->m_MuxChannel.AsInteger();
                    }
                }
                // The coefficients asked depend on the calibration units and on temperature
                // compensation. The first units ask for A, B and C, plus K and T0 when
                // compensated. Other units ask for C0 to C5 when compensated, or otherwise for A,
                // B and C.
                const bool firstUnits = m.m_CalibrationUnits.AsCString() == g_siVWCalUnits.GetAt(0);
                const bool temperature = m.m_TempCompensation.AsInteger() != 0;
                if (firstUnits) {
                    askAll({&m.m_A, &m.m_B, &m.m_C});
                    if (temperature) askAll({&m.m_K, &m.m_T0});
                } else if (temperature) {
                    askAll({&m.m_C0, &m.m_C1, &m.m_C2, &m.m_C3, &m.m_C4, &m.m_C5});
                } else {
                    askAll({&m.m_A, &m.m_B, &m.m_C});
                }
                if (m.m_BPCompensation.AsInteger() != 0) askAll({&m.m_S0, &m.m_PressureScale});
                break;
            }
            default:
                break;
        }
    }
    // Each input is set up in order, and the loop stops at the first answer that is not SET.
    if (!m.CreatesItsOwnInputs())
        for (int i = 0; i < m.GetInputCount() && event == SET; ++i) event = OnCreateInput(i);

    // The inputs' module settings take effect; the output tags take their defaults.
    for (TInput* input : m.m_Inputs) {
        input->StopIO();
        input->StartIO();
    }
    for (TOutput* output : m.m_Outputs)
        for (TOutputTag* tag : output->m_OutputTags)
            if (tag) tag->SetDefaultProperties();
    dorsel.ToggleBools(toggled);
    m_bBeingCreated = false;
    return event;
}

EDisplayEvents TMeasurementMenu::OnEditInputType(int i) {
    TInput& input = *m_Measurement.m_Inputs.at(static_cast<size_t>(i));
    TStringArray types;
    TInput::BuildTypeList(types);
    // The input's current type is preselected, or the first type when it is not in the list.
    int index = FindNoCase(types, input.m_InputType.AsCString());
    CString title = input.m_InputType.GetName();
    if (!input.m_InputName.AsCString().IsEmpty()) title += L" (" + input.m_InputName.AsCString() + L")";
    const EDisplayEvents event = dorsel.EditSelection(types, index, title, false);
    if (event == SET && index >= 0 && index < static_cast<int>(types.size()))
        input.SetType(types[static_cast<size_t>(index)]);
    return event;
}

EDisplayEvents TMeasurementMenu::OnCreateInput(int i) {
    // An index outside the inputs counts as done (SET), so the caller's loop goes on.
    if (i < 0 || i >= m_Measurement.GetInputCount()) return SET;
    TInput& input = *m_Measurement.m_Inputs[static_cast<size_t>(i)];
    EDisplayEvents event = OnEditInputType(i);
    if (event != SET) return event;
    // When the input does not ask for processing, its processing is set to none before its own
    // prompts.
    if (!input.PromptForProcessing()) input.m_ProcStep.SetType(TProcStep::eNone);
    event = TInputMenu(input, nullptr).OnCreate();
    // Processing, mux and switched-power prompts follow in that order, each only while every
    // earlier answer was SET and the input asks for it.
    if (event == SET && input.PromptForProcessing()) event = TProcStepMenu(&input.m_ProcStep).OnCreate();
    if (event == SET && input.PromptForMux()) event = TMuxMenu(&input).OnCreate();
    if (event == SET && input.PromptForSwitchedPower()) event = TSwitchedPowerMenu(&input).OnCreate();
    return event;
}
