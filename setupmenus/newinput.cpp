// The prompts of a new input (TInputMenu::OnCreate): the few settings an input of its type needs
// before it can measure, one after the other, with the values that follow from the type preset
// at their place whether or not the earlier prompts were confirmed.
#include <initializer_list>

#include "base/net/rasdial.h"
#include "base/services/module.h"
#include "buses/i2c/iomodlist.h"
#include "engine/core/measurement.h"
#include "engine/core/selections.h"
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "ports/coms.h"
#include "setup/selection.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/internal/prompts.h"
#include "setupmenus/inputmenu.h"
#include "setupmenus/muxmenu.h"

namespace {

// This value type is preset when the register type is 0 or 1. When it is chosen, it also sets the
// register type back to 0 and uses one register.
constexpr int kDiscreteValue = 5;

// Only these measurement types give their first output the length unit that follows from the
// circumference.
bool TakesLengthUnits(EMeasTypes type) { return type == eInstantaneous || type == eAverage || type == eAccumulate; }

}  // namespace

EDisplayEvents TInputMenu::OnCreate() {
    TInput& in = m_Input;
    TMeasurement& m = *in.m_pMeasurement;
    // Yes/no settings are asked for, not flipped, while a new input is set up.
    const bool toggled = dorsel.ToggleBools(false);

    vessa::TPromptChain prompts;
    // This is a reference to the chain's own event. A result stored here (as at 406, 477 or 505)
    // is the one the later asks see and the one returned.
    EDisplayEvents& event = prompts.event;
    auto ask = [&prompts](TProperty& p, bool masked = false) { prompts.Ask(p, masked); };
    auto askAll = [&prompts](std::initializer_list<TProperty*> properties) { prompts.AskAll(properties); };
    // Module is asked only on a station with more than one module of the kind.
    auto analogModule = [&] {
        if (IOModList.GetAnalogCount() >= 2) ask(in.m_Module);
    };
    auto digitalModule = [&] {
        if (IOModList.GetDigitalCount() >= 2 || OfflineSetupIsActive()) ask(in.m_Module);
    };

    switch (in.GetType()) {
        case eInput420ma:
            analogModule();
            ask(in.m_Channel);
            // The preset comes before the channel is known. Channels 1 and 2 keep 100 without a
            // prompt, and channels from 3 up show 100 as the default.
            in.m_Resistor = L"100";
            // Channels 1 and 2 have the 100 ohm shunt built in.
            if (in.m_Channel.AsInteger() >= 3) ask(in.m_Resistor);
            break;
        case eInputBinIn:
            digitalModule();
            askAll({&in.m_Channel, &in.m_Invert, &in.m_FilterValue, &in.m_UpdateOnChange});
            // Edge matters only when the input updates on change, so it is not asked otherwise.
            if (in.m_UpdateOnChange.AsInteger() != 0) ask(in.m_Edge);
            break;
        case eInputBridge:
            analogModule();
            ask(in.m_Channel);
            // Differential and the 78mV full scale are preset, so cancelling leaves a bridge set
            // up as differential.
            in.m_Differential = true;
            ask(in.m_Differential);
            in.m_FullScale = L"78mV";
            ask(in.m_FullScale);
            // The sense question comes only when everything before it was confirmed. A "no"
            // (CANCEL) is an answer and keeps the chain going, while any other event ends it.
            if (event == SET) {
                const EDisplayEvents answer = dorsel.YesNo(L"Has VExcite+ Sense?");
                if (answer == SET) {
                    in.m_HasVexciteSense = true;
                    ask(in.m_SenseChannel);
                } else if (answer == CANCEL) {
                    in.m_HasVexciteSense = false;
                } else {
                    event = answer;
                }
            }
            break;
        case eInputConstant:
            askAll({&in.m_ConstValue, &in.m_TestMode, &in.m_ReadOnly, &in.m_AutoSaveSetup});
            break;
        case eInputCounter:
            digitalModule();
            askAll({&in.m_Channel, &in.m_ResetCount, &in.m_FilterValue, &in.m_UpdateOnChange});
            break;
        case eInputDiffResistance:
            ask(in.m_DiffResParam);
            analogModule();
            askAll({&in.m_Channel, &in.m_FilterNotch});
            break;
        case eInputFrequency:
            // Channel 3 is the preset shown first, set before the module prompt.
            in.m_Channel = 3;
            digitalModule();
            askAll({&in.m_Channel, &in.m_PeriodMS});
            break;
        case eInputGetTag:
            // The lists are filled just before their prompts, so the choices offered follow the
            // current setup.
            PopulateDevicePort();
            ask(in.m_DevicePort);
            PopulateTagList();
            askAll({&in.m_TagName, &in.m_PathURL});
            // Port and login matter only over TCP/IP. Other device ports leave them as they were.
            if (in.m_DevicePort.AsCString() == L"TCP/IP") {
                ask(in.m_IPPort);
                prompts.AskLogin(in.m_UserName, in.m_Password);
            }
            break;
        case eInputInternalTemp:
            ask(in.m_TempUnits);
            break;
        case eInputMBSensor: {
            // The standard Modbus TCP port is preset and shown again when a network device is
            // chosen at 461.
            in.m_IPPort = 502;
            askAll({&in.m_DeviceID, &in.m_TargetRegister});
            // BaseRegister takes the target register before ExtendedRead, so a plain read starts
            // at the target.
            in.m_BaseRegister.Update(in.m_TargetRegister);
            ask(in.m_RegisterType);
            const int registerType = in.m_RegisterType.AsInteger();
            // Register types 0 and 1 preset the discrete value type before ValueType is shown.
            if (registerType == 0 || registerType == 1) in.m_ValueType = kDiscreteValue;
            ask(in.m_ValueType);
            const int valueType = in.m_ValueType.AsInteger();
            // The value type fixes the register count. For example, type 3 takes 2 registers and
            // type 1 takes 1. Type 5 also forces register type 0, even if another type was chosen
            // at 444.
            if (valueType >= 2 && valueType <= 4) {
                in.m_NumRegisters = 2;
            } else {
                in.m_NumRegisters = 1;
                if (valueType == kDiscreteValue) in.m_RegisterType = 0;
            }
            ask(in.m_ExtendedRead);
            // Only an extended read lets the user set the base register and count, replacing the
            // values just derived.
            if (in.m_ExtendedRead.AsInteger() != 0) askAll({&in.m_BaseRegister, &in.m_NumRegisters});
            ask(in.m_MBDeviceType);
            if (in.m_MBDeviceType.AsCString() == L"Serial") {
                prompts.AskModbusPort(in.m_COMPort, true);
            } else {
                askAll({&in.m_IPAddress, &in.m_IPPort});
            }
            askAll({&in.m_Timeout, &in.m_Retries});
            break;
        }
        case eInputPB200: {
            // The input's own port is released so the user can pick it again. It is reserved again
            // at 489 whatever the outcome.
            in.m_SwitchedPower.m_WarmupMS = 60000;
            in.ReleasePB200Port();
            ask(in.m_COMPort);
            bool accepted = event == SET;
            // This repeats until the chosen port has a positive number, exists and is not
            // reserved. A system event during the warning ends the loop without accepting.
            while (event == SET) {
                // The whole number: "COM12:" is port 12.
                const int port = TRasDial::PortNumber(in.m_COMPort.AsCString().c_str());
                if (port > 0 && Coms.IsPort(port) && !Coms.IsReserved(port)) break;
                const EDisplayEvents flash = dorsel.MessageFlash(L"Port unavailable!", L"Select new port...", -1);
                if (vessa::IsSystemEvent(flash)) {
                    event = flash;
                    accepted = false;
                    break;
                }
                event = dorsel.EditProperty(in.m_COMPort);
                // Leaving the port editor takes any free port for PB200, if there is one. The loop
                // then ends because the event is no longer SET.
                if (event != SET) {
                    accepted = false;
                    int free = -1;
                    if (Coms.ObtainPort(free, L"PB200", nullptr, nullptr)) in.m_COMPort = Coms.GetDeviceName(free);
                }
            }
            // RS485 is asked only for an accepted COM4:.
            if (accepted && in.m_COMPort.AsCString() == L"COM4:") ask(in.m_RS485);
            in.ReservePB200Port();
            askAll({&in.m_PB200Param, &in.m_SyncToGPSTime});
            break;
        }
        case eInputPR:
            // The PR input has fixed wiring and power, preset here. Only the slope and offset of
            // its processing are asked.
            in.m_Module = 1;
            in.m_Channel = 1;
            in.m_SwitchedPower.m_Source = g_siSwPwr.GetAt(eSwPwrSW12);
            in.m_SwitchedPower.m_WarmupMS = 300;
            in.m_SwitchedPower.m_Module = 1;
            in.m_SettlingTime = 1000;
            in.m_FilterNotch = 50;
            in.m_ProcStep.SetType(TProcStep::eSlopeOffset);
            askAll({&in.m_ProcStep.m_Slope, &in.m_ProcStep.m_Offset});
            break;
        case eInputPT: {
            // The mux prompts come first, and their event replaces the chain's, so a cancel there
            // also skips the channel.
            event = TMuxMenu(&in).OnCreate();
            in.m_Module = 1;
            in.m_Channel = 1;
            ask(in.m_Channel);
            // The sense channel follows the channel: channel 1 gives 2, and any other channel
            // gives 4.
            in.m_SenseChannel = in.m_Channel.AsInteger() == 1 ? 2 : 4;
            break;
        }
        case eInputQuadSE:
            // Channel 3 is preset before the module and channel prompts.
            in.m_Channel = 3;
            digitalModule();
            askAll({&in.m_Channel, &in.m_CountsPerTurn, &in.m_Circumference});
            if (event == SET) {
                const CString circumference = in.m_Circumference.AsCString();
                // Only a measurement that takes length units and has an output gets its first
                // output's unit set.
                TProperty* units = TakesLengthUnits(m.GetType()) && !m.m_Outputs.empty()
                                       ? &m.m_Outputs.front()->m_Units
                                       : nullptr;
                // The circumference choice presets the distance units and the output's unit, which
                // are asked again at 531. "Other" asks for the length.
                if (circumference == L"Foot") {
                    in.m_QuadSEUnits = L"Feet";
                    if (units) *units = L"ft";
                } else if (circumference == L"Half-Meter") {
                    in.m_QuadSEUnits = L"Meters";
                    if (units) *units = L"m";
                } else if (circumference == L"Other") {
                    ask(in.m_OtherCircumference);
                }
            }
            askAll({&in.m_ClockwiseRotation, &in.m_QuadSEUnits});
            break;
        case eInputReference:
            // A reference input has its own dialogue, and its result replaces the chain's event.
            event = OnEditReference();
            break;
        case eInputResistance:
            analogModule();
            ask(in.m_Channel);
            // 10000 ohms is preset as the default shown in the prompt.
            in.m_Resistor = L"10000";
            ask(in.m_Resistor);
            break;
        case eInputSDI:
            askAll({&in.m_SDIAddress, &in.m_SDICommand, &in.m_SDIParam});
            break;
        case eInputVoltage:
            analogModule();
            ask(in.m_Channel);
            break;
        default:  // Battery, Solar and Basic input functions need nothing
            break;
    }
    // The yes/no mode of the caller is restored.
    dorsel.ToggleBools(toggled);
    return event;
}
