/*
 * Builds and runs the setup menu of one input: a type entry, one editor for each setting the
 * input's type uses, reference and calibration entries where they apply, the mux, switched-power
 * and processing-step submenus, and a live value. BuildMenu recreates the whole list, and
 * ShowHideProperties then hides the settings that the current choices make meaningless. SET
 * dispatches on the current entry. A property edit works on a copy, applies it under
 * BeginInputUpdate's two locks, then adjusts dependent settings in PostTEditProperty, and rebuilds
 * the menu when a setting that decides visibility has changed. A type change also drops the
 * calibration, and the reference picker stores one-based measurement and output numbers.
 */
#include "setupmenus/inputmenu.h"

#include <initializer_list>

#include "base/services/dctag.h"
#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "modbus/mbdata.h"
#include "setup/selection.h"
#include "setupmenus/calibration.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/internal/deviceports.h"
#include "setupmenus/internal/library.h"
#include "setupmenus/measurementmenu.h"
#include "setupmenus/muxmenu.h"
#include "setupmenus/procstepmenu.h"
#include "setupmenus/switchedpowermenu.h"

namespace {

using vessa::g_siMeasurementList;
using vessa::g_siOutputList;

// A setting counts as on when its integer value is non-zero.
bool IsOn(const TProperty& p) { return p.AsInteger() != 0; }

void ShowAll(std::initializer_list<TProperty*> properties, bool show) {
    for (TProperty* p : properties) p->Show(show);
}

// Register types 0 and 1 read single bits: ShowHideProperties hides the value type for them, and
// PostTEditProperty forces it to kDiscreteValue.
bool IsDiscrete(int registerType) { return registerType == 0 || registerType == 1; }  // Discrete Input, Coil
// Value types 2 to 4 are the ones for which the MSW setting is shown.
bool UsesTwoRegisters(int valueType) { return valueType >= 2 && valueType <= 4; }    // int, uint, float
// The value type set when a discrete register type is chosen.
constexpr int kDiscreteValue = 5;

// The measurement types whose first output takes a QuadSE input's length units.
bool TakesLengthUnits(EMeasTypes type) { return type == eInstantaneous || type == eAverage || type == eAccumulate; }

}  // namespace

// The menu keeps a reference to the input, so it must not outlive it.
TInputMenu::TInputMenu(TInput& input, TMeasurementMenu* parent) : m_Input(input), m_pParent(parent) {
    SetAlwaysBuild(true);
}

TInputMenu::~TInputMenu() = default;

// Matches by address, so it finds only the editor made for that very property object; null when
// the current type does not list the property.
TEditProperty* TInputMenu::GetPropertyItem(const TProperty& property) const {
    for (TEditProperty* item : m_PropertyItems)
        if (&item->GetProperty() == &property) return item;
    return nullptr;
}

// An entry counts as a setting editor only when it is in m_PropertyItems; OnSetSubItem checks this
// before it casts the entry.
bool TInputMenu::IsTEditProperty(const TDisplayItem* item) const {
    for (TEditProperty* p : m_PropertyItems)
        if (p == item) return true;
    return false;
}

// The settings shown for each input type, in menu order. Several types share members such as
// m_Module, m_Channel and m_IPPort, which is why ShowHideProperties shows every listed one again
// before applying its rules.
std::vector<TProperty*> TInputMenu::TypeProperties() const {
    TInput& in = m_Input;
    switch (in.GetType()) {
        case eInput420ma:
        case eInputResistance:
            return {&in.m_Module,   &in.m_Channel,      &in.m_Differential, &in.m_FullScale,
                    &in.m_Resistor, &in.m_SettlingTime, &in.m_FilterNotch};
        case eInputBinIn:
            return {&in.m_Module, &in.m_Channel, &in.m_Invert, &in.m_FilterValue, &in.m_UpdateOnChange, &in.m_Edge};
        case eInputBridge:
            return {&in.m_Module,       &in.m_Channel,     &in.m_Differential,    &in.m_FullScale,
                    &in.m_SettlingTime, &in.m_FilterNotch, &in.m_HasVexciteSense, &in.m_SenseChannel};
        case eInputConstant:
            return {&in.m_ConstValue, &in.m_TestMode, &in.m_ReadOnly, &in.m_AutoSaveSetup};
        case eInputCounter:
            return {&in.m_Module, &in.m_Channel, &in.m_ResetCount, &in.m_FilterValue, &in.m_UpdateOnChange};
        case eInputDiffResistance:
            return {&in.m_Module, &in.m_Channel, &in.m_DiffResParam, &in.m_FilterNotch};
        case eInputFrequency:
            return {&in.m_Module, &in.m_Channel, &in.m_PeriodMS};
        case eInputGetTag:
            return {&in.m_TagName, &in.m_PathURL, &in.m_DevicePort, &in.m_IPPort, &in.m_UserName, &in.m_Password};
        case eInputInternalTemp:
            return {&in.m_TempUnits};
        case eInputMBSensor:
            return {&in.m_DeviceID,     &in.m_TargetRegister, &in.m_ValueType,    &in.m_MSW,
                    &in.m_RegisterType, &in.m_ExtendedRead,   &in.m_BaseRegister, &in.m_NumRegisters,
                    &in.m_MBDeviceType, &in.m_COMPort,        &in.m_IPAddress,    &in.m_IPPort,
                    &in.m_EnableLAN,    &in.m_Timeout,        &in.m_Retries};
        case eInputPB200:
            return {&in.m_COMPort, &in.m_RS485, &in.m_PB200Param, &in.m_SyncToGPSTime};
        case eInputPR:
            return {&in.m_Module, &in.m_Channel, &in.m_SettlingTime, &in.m_FilterNotch};
        case eInputPT:
            return {&in.m_Module, &in.m_Channel, &in.m_SettlingTime, &in.m_FilterNotch, &in.m_SenseChannel};
        case eInputQuadSE:
            return {&in.m_Module,        &in.m_Channel,           &in.m_Circumference, &in.m_OtherCircumference,
                    &in.m_CountsPerTurn, &in.m_ClockwiseRotation, &in.m_QuadSEUnits};
        case eInputSDI:
            return {&in.m_SDIAddress, &in.m_SDICommand, &in.m_SDIParam};
        case eInputVoltage:
            return {&in.m_Module,    &in.m_Channel,      &in.m_Differential,
                    &in.m_FullScale, &in.m_SettlingTime, &in.m_FilterNotch};
        default:  // Battery, Solar, Reference (its own item), Basic functions
            return {};
    }
}

// Every tracked pointer is reset or reassigned below, so UpdateItem and OnSetSubItem never compare
// against an item from an earlier build.
void TInputMenu::BuildMenu() {
    // RebuildMenu has deleted the items of the previous build.
    m_PropertyItems.clear();
    m_pReference = nullptr;
    m_pCalOffset = m_pCalSlope = m_pCalRtAdj = m_pCalR1Adj = nullptr;

    TInput& in = m_Input;
    m_pTypeItem = new TDisplayItem(in.GetTitle(), in.m_InputType.AsCString(), L"Press SET to change");
    m_pTypeItem->m_nNormalTime = 4000;
    AddItem(*m_pTypeItem);

    for (TProperty* p : TypeProperties()) {
        auto* item = new TEditProperty(*p);
        AddItem(*item);
        m_PropertyItems.push_back(item);
    }
    // Only GetTag inputs list the password, and its editor is masked; for other types
    // GetPropertyItem gives null and nothing happens.
    if (TEditProperty* password = GetPropertyItem(in.m_Password)) password->SetMasked(true);
    if (in.GetType() == eInputReference) {
        m_pReference = new TDisplayItem(L"Reference", L"", L"");
        AddItem(*m_pReference);
    }

    m_pMuxMenu = new TMuxMenu(&in);
    AddItem(*m_pMuxMenu);
    m_pSwitchedPower = new TSwitchedPowerMenu(&in);
    AddItem(*m_pSwitchedPower);
    m_pProcStep = new TProcStepMenu(&in.m_ProcStep);
    AddItem(*m_pProcStep);

    // The calibration entries depend on the measurement. A 4-wire differential resistance gets Rt
    // adjust on the input with index 0 and R1 adjust on any other input; every other case gets
    // slope and offset.
    TMeasurement& m = *in.m_pMeasurement;
    if (in.GetType() == eInputDiffResistance && m.m_DiffResType.AsCString() == L"4-wire") {
        if (in.m_nIndex == 0) {
            m_pCalRtAdj = new TDisplayItem(vessa::CalValueName(vessa::eCalRtAdj), L"", L"");
            AddItem(*m_pCalRtAdj);
        } else {
            m_pCalR1Adj = new TDisplayItem(vessa::CalValueName(vessa::eCalR1Adj), L"", L"");
            AddItem(*m_pCalR1Adj);
        }
    } else {
        m_pCalSlope = new TDisplayItem(vessa::CalValueName(vessa::eCalSlope), L"", L"");
        AddItem(*m_pCalSlope);
        m_pCalOffset = new TDisplayItem(vessa::CalValueName(vessa::eCalOffset), L"", L"");
        AddItem(*m_pCalOffset);
    }
    m_pValueItem = new TInputValueItem(&in);
    AddItem(*m_pValueItem);

    // Every entry, submenus included, gets the input's moniker as its name prefix.
    // ShowHideProperties runs last so that the new editors start with the right visibility.
    const CString prefix = in.GetQualifiedMoniker() + L": ";
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = prefix;
    ShowHideProperties();
}

void TInputMenu::ShowHideProperties() {
    TInput& in = m_Input;
    // Types share settings (IPPort, COMPort, SenseChannel): one that another type's rules hid
    // shows again unless this type's rules hide it.
    for (TEditProperty* item : m_PropertyItems) item->GetProperty().Show(true);
    switch (in.GetType()) {
        case eInputBinIn:
            in.m_Edge.Show(IsOn(in.m_UpdateOnChange));
            break;
        case eInputQuadSE:
            in.m_OtherCircumference.Show(in.m_Circumference.AsCString() == L"Other");
            break;
        case eInputGetTag:
            // User name, password and IP port apply only when the device port is TCP/IP.
            ShowAll({&in.m_IPPort, &in.m_UserName, &in.m_Password}, in.m_DevicePort.AsCString() == L"TCP/IP");
            break;
        case eInputBridge:
            in.m_SenseChannel.Show(IsOn(in.m_HasVexciteSense));
            break;
        case eInputMBSensor: {
            // A serial Modbus device uses the COM port, any other device type uses the IP address,
            // port and LAN settings; base register and register count show only with extended read
            // on.
            const bool serial = in.m_MBDeviceType.AsCString() == L"Serial";
            in.m_COMPort.Show(serial);
            ShowAll({&in.m_IPAddress, &in.m_IPPort, &in.m_EnableLAN}, !serial);
            in.m_MSW.Show(UsesTwoRegisters(in.m_ValueType.AsInteger()));
            in.m_ValueType.Show(!IsDiscrete(in.m_RegisterType.AsInteger()));
            ShowAll({&in.m_BaseRegister, &in.m_NumRegisters}, IsOn(in.m_ExtendedRead));
            break;
        }
        default:
            break;
    }
    // Outside the switch, so for every input type the mux channel shows whenever a mux other than
    // None is chosen.
    in.m_MuxChannel.Show(in.m_Mux.AsCString() != L"None");
}

// Refreshes only the text of the type, reference and calibration entries; the setting editors and
// submenus are left as they are.
void TInputMenu::UpdateItem(int index) {
    TDisplayItem* item = GetItem(index);
    if (!item) return;
    TInput& in = m_Input;
    if (item == m_pTypeItem) {
        item->m_strName = in.GetTitle();
        item->m_strValue = in.m_InputType.AsCString();
    } else if (item == m_pReference) {
        item->m_strName = L"Reference";
        CString text = L"None";
        // The reference is stored one-based, with 0 meaning none. For example, measurement 2 and
        // output 3 show the full name of Measurements[1]->m_Outputs[2]; any value out of range, or
        // a null measurement, shows None.
        const int measurement = in.m_Measurement.AsInteger();
        const int output = in.m_Output.AsInteger();
        if (measurement >= 1 && output >= 1 && measurement <= static_cast<int>(Measurements.size())) {
            TMeasurement* m = Measurements[static_cast<size_t>(measurement - 1)];
            if (m && output <= static_cast<int>(m->m_Outputs.size()))
                text = m->m_Outputs[static_cast<size_t>(output - 1)]->GetFullName();
        }
        item->m_strValue = text;
    } else {
        // The table matches the current entry to its calibration value; pointers that BuildMenu
        // left null never match.
        const struct {
            TDisplayItem* item;
            vessa::ECalValue which;
        } cal[] = {{m_pCalSlope, vessa::eCalSlope},
                   {m_pCalOffset, vessa::eCalOffset},
                   {m_pCalRtAdj, vessa::eCalRtAdj},
                   {m_pCalR1Adj, vessa::eCalR1Adj}};
        for (const auto& c : cal) {
            if (c.item && c.item == item) {
                item->m_strName = vessa::CalValueName(c.which);
                // %.6g keeps six significant digits; for example, 1.23456789 shows as 1.23457.
                item->m_strValue.Format(L"%.6g", vessa::GetCalValue(in, c.which));
            }
        }
    }
}

// ---- SET on an entry ----

EDisplayEvents TInputMenu::OnSetSubItem() {
    // Dispatches by pointer identity against the entries of the last build; anything else, such as
    // the submenus and the value item, goes to the base handler.
    TDisplayItem* current = GetItem(m_nIndex);
    EDisplayEvents result;
    if (!current)
        result = EVENT_REFRESH;
    else if (current == m_pTypeItem)
        result = OnEditType();
    else if (IsTEditProperty(current))
        result = OnTEditProperty(*static_cast<TEditProperty*>(current));
    else if (current == m_pReference)
        result = OnEditReference();
    else if (current == m_pCalSlope || current == m_pCalOffset || current == m_pCalRtAdj || current == m_pCalR1Adj)
        result = EditCalibrationValue(current);
    else
        result = TDisplayMenu::OnSetSubItem();
    return vessa::MenuResult(result);
}

// Slope is the default, so any entry not matched below edits the slope.
EDisplayEvents TInputMenu::EditCalibrationValue(const TDisplayItem* item) {
    vessa::ECalValue which = vessa::eCalSlope;
    if (item == m_pCalOffset) which = vessa::eCalOffset;
    if (item == m_pCalRtAdj) which = vessa::eCalRtAdj;
    if (item == m_pCalR1Adj) which = vessa::eCalR1Adj;
    return vessa::EditCalibrationValue(m_Input, which);
}

// The selection starts on the current type, matched case-insensitively, or on the first type when
// none matches; the returned index is range-checked before it is used.
EDisplayEvents TInputMenu::OnEditType() {
    TInput& in = m_Input;
    TStringArray types;
    TInput::BuildTypeList(types);
    const CString current = in.m_InputType.AsCString();
    int index = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i].CompareNoCase(current) == 0) {
            index = static_cast<int>(i);
            break;
        }
    }
    EDisplayEvents event = dorsel.EditSelection(types, index, in.m_InputType.GetName(), false);
    if (event != SET || index < 0 || index >= static_cast<int>(types.size())) return vessa::MenuResult(event);
    const CString chosen = types[static_cast<size_t>(index)];
    // The same type keeps the input, its I/O and its calibration as they are.
    if (chosen == current) return EVENT_REFRESH;
    {
        // Both locks go on every path: the execute lock first, then the setup's write lock.
        vessa::TSetupWriteLock setupLock;
        vessa::TExecuteLock<TInput> executeLock;
        // When either lock is not had, the type stays as it was and the event from the lock
        // dialogue is returned.
        if (!vessa::BeginInputUpdate(setupLock, executeLock, in, event)) return vessa::MenuResult(event);
        in.SetType(chosen);
        // The calibration belongs to the sensor of the old type.
        in.RemoveCalibrationData();
    }
    // Called only after the block has released both locks.
    UpdateDisplays();
    return EVENT_REFRESH;
}

// Refills the two choice lists that depend on the station's current state just before those
// settings are edited; the result is always SET.
EDisplayEvents TInputMenu::PreTEditProperty(TProperty& property) {
    if (&property == &m_Input.m_DevicePort) PopulateDevicePort();
    if (&property == &m_Input.m_TagName) PopulateTagList();
    return SET;
}

EDisplayEvents TInputMenu::OnTEditProperty(TEditProperty& item) {
    TInput& in = m_Input;
    TProperty& property = item.GetProperty();
    PreTEditProperty(property);
    // Edits a copy so that a cancelled edit leaves the input untouched; the original and the
    // edited copy both go to OnPropertyChange.
    TProperty copy(property);
    EDisplayEvents event = dorsel.EditProperty(copy, item.IsMasked());
    if (event != SET) return vessa::MenuResult(event);

    bool rebuild = false;
    {
        vessa::TSetupWriteLock setupLock;
        vessa::TExecuteLock<TInput> executeLock;
        if (!vessa::BeginInputUpdate(setupLock, executeLock, in, event)) return vessa::MenuResult(event);
        // BeginInputUpdate left 0 in event; from here it changes only to a system event from the
        // ET question.
        event = SET;
        TMeasurement& m = *in.m_pMeasurement;
        // For an evapotranspiration measurement with the engine running, a real change asks
        // whether to reset the ET data; any answer except a system event still lets the change go
        // in.
        if (m.GetType() == eEvapotranspiration && Engine.IsRunning() && !(property == copy)) {
            const EDisplayEvents answer = dorsel.YesNo(L"Reset ET data?");
            if (answer == SET) m.ResetETData();
            if (vessa::IsSystemEvent(answer)) event = answer;
        }
        in.OnPropertyChange(property, copy);
        // Runs under the same locks, because it can write further settings of the input and the
        // units of the measurement's first output.
        PostTEditProperty(property, rebuild);
    }
    // Visibility is recomputed after every applied edit; the full rebuild, keeping the cursor,
    // happens only when a deciding setting changed.
    ShowHideProperties();
    if (rebuild) vessa::RefreshMenu(*this, true);
    return vessa::MenuResult(event);
}

// Keeps dependent settings consistent with the one just changed, and sets rebuild when a setting
// that decides visibility was changed.
void TInputMenu::PostTEditProperty(TProperty& property, bool& rebuild) {
    TInput& in = m_Input;
    TMeasurement& m = *in.m_pMeasurement;
    if (&property == &in.m_QuadSEUnits && TakesLengthUnits(m.GetType()) && !m.m_Outputs.empty()) {
        TProperty& units = m.m_Outputs.front()->m_Units;
        const CString now = property.AsCString();
        // Only a unit of the other system is swapped: Feet turns m into ft and Meters turns ft
        // into m, while any other unit text is kept.
        if (now == L"Feet" && units.AsCString() == L"m") units = L"ft";
        if (now == L"Meters" && units.AsCString() == L"ft") units = L"m";
    }
    const bool extended = IsOn(in.m_ExtendedRead);
    // Without extended read, the base register follows the target register, and the register count
    // is set from NumRegistersUsed for the value type.
    if ((&property == &in.m_ExtendedRead || &property == &in.m_ValueType) && !extended) {
        in.m_BaseRegister.Update(in.m_TargetRegister);
        in.m_NumRegisters = NumRegistersUsed(static_cast<unsigned>(in.m_ValueType.AsInteger()));
    }
    if (&property == &in.m_TargetRegister && !extended) in.m_BaseRegister.Update(in.m_TargetRegister);
    if (&property == &in.m_RegisterType && IsDiscrete(in.m_RegisterType.AsInteger())) in.m_ValueType = kDiscreteValue;
    // Settings whose values decide what ShowHideProperties shows; changing any of them asks for a
    // rebuild.
    const std::initializer_list<const TProperty*> deciding = {
        &in.m_Circumference, &in.m_DevicePort,   &in.m_HasVexciteSense, &in.m_RegisterType,
        &in.m_ValueType,     &in.m_MBDeviceType, &in.m_ExtendedRead,    &in.m_UpdateOnChange};
    for (const TProperty* p : deciding)
        if (p == &property) rebuild = true;
}

// ---- the choices ----

void TInputMenu::PopulateDevicePort() {
    // The device port's choices are rebuilt before each edit: None, TCP/IP, then the station's
    // protocol ports. A property without a selection list is left as it is.
    TSelectionInfo* list = m_Input.m_DevicePort.GetSelectionInfo();
    if (!list) return;
    list->RemoveAll();
    list->AddSelection(L"None");  // the tags of this station
    list->AddSelection(L"TCP/IP");
    vessa::AddStationProtocolPorts(*list);
}

void TInputMenu::PopulateTagList() {
    TInput& in = m_Input;
    TMeasurement& m = *in.m_pMeasurement;
    if (in.m_DevicePort.AsCString() != L"None") {
        // A remote station's tags are not known here: a free text, the measurement's name first.
        in.m_TagName.SetSelectionInfo(nullptr);
        // This runs before every edit of the tag name, so an earlier tag name is replaced whenever
        // a remote port is set.
        in.m_TagName = m.m_MeasName.AsCString();
        return;
    }
    in.m_TagName.SetSelectionInfo(&m_siDCTagList);
    m_siDCTagList.RemoveAll();
    // A measurement does not read its own tag.
    CString own = m.m_Outputs.empty() ? CString() : m.m_Outputs.front()->m_Name.AsCString();
    own.MakeUpper();
    // The tag map is read under its read lock, which is released after the loop; null tags are
    // skipped.
    DCTagLock.LockRead();
    POSITION pos = DCTagList.GetStartPosition();
    while (pos) {
        CString key;
        TDCTag* tag = nullptr;
        DCTagList.GetNextAssoc(pos, key, tag);
        if (!tag) continue;
        CString name = tag->GetName();
        CString upper = name;
        upper.MakeUpper();
        if (upper != own) m_siDCTagList.AddSelection(name);
    }
    DCTagLock.UnlockRead();
}

// Entry 0 is None, so entry i names Measurements[i-1], matching the one-based reference; null
// measurements get no entry.
TSelectionInfo& TInputMenu::BuildMeasurementList() {
    g_siMeasurementList.RemoveAll();
    g_siMeasurementList.push_back(L"None");
    for (TMeasurement* m : Measurements)
        if (m) g_siMeasurementList.push_back(m->GetFullName());
    return g_siMeasurementList;
}

// Takes a zero-based measurement index; entry 0 is again None, so entry j names output j-1.
TSelectionInfo& TInputMenu::BuildOutputList(int measurement) {
    g_siOutputList.RemoveAll();
    g_siOutputList.push_back(L"None");
    if (measurement >= 0 && measurement < static_cast<int>(Measurements.size()) && Measurements[measurement]) {
        for (TOutput* output : Measurements[static_cast<size_t>(measurement)]->m_Outputs)
            g_siOutputList.push_back(output->GetFullName());
    }
    return g_siOutputList;
}

EDisplayEvents TInputMenu::OnEditReference() {
    TInput& in = m_Input;
    const int oldMeasurement = in.m_Measurement.AsInteger();
    const int oldOutput = in.m_Output.AsInteger();
    in.m_Measurement.SetSelectionInfo(&BuildMeasurementList());
    // With at least one measurement listed, the picker starts on the first one rather than on the
    // stored choice.
    if (g_siMeasurementList.GetCount() > 1) in.m_Measurement = 1;
    EDisplayEvents event = dorsel.EditProperty(in.m_Measurement);
    const int chosen = in.m_Measurement.AsInteger();
    // Only a measurement with more than one output asks for the output; any other SET, None
    // included, sets output 1 without asking.
    if (event == SET && chosen >= 1 && chosen <= static_cast<int>(Measurements.size()) &&
        Measurements[static_cast<size_t>(chosen - 1)]->m_Outputs.size() > 1) {
        in.m_Output.SetSelectionInfo(&BuildOutputList(chosen - 1));
        event = dorsel.EditProperty(in.m_Output);
    } else if (event == SET) {
        in.m_Output = 1;
    }
    if (event != SET) {
        // Left without a choice: the reference stays what it was.
        in.m_Measurement = oldMeasurement;
        in.m_Output = oldOutput;
    }
    // The raw event is returned; OnSetSubItem passes it through MenuResult.
    return event;
}
