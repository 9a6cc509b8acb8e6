/*
 * Builds and runs the setup menu of one measurement. BuildMenu adds an edit item for each of the
 * five common properties and then for the type's own list, a Reset accum item for Accumulate,
 * inline input and output menus and a simulate menu. ShowHideProperties then hides items according
 * to the current values. OnSetSubItem dispatches SET to the sub-menus, the reset, the type change
 * or a property edit, and reapplies visibility after each. m_PropertyItems and the item pointers
 * refer to the current build's items and are cleared at the start of each build.
 */
#include "setupmenus/measurementmenu.h"

#include <initializer_list>

#include "base/services/report.h"
#include "engine/inputs/input.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "logs/logmanager/pentar.h"
#include "modbus/mbdata.h"
#include "setup/selection.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/inputmenu.h"
#include "setupmenus/outputmenu.h"
#include "setupmenus/simulatemenu.h"

namespace {

// The settings of each type, after the five that every type has, in the order of the menu.
std::vector<TProperty*> TypeProperties(TMeasurement& m) {
    switch (m.GetType()) {
        case eAccumulate:
            return {&m.m_SampleInterval, &m.m_WeightForTime, &m.m_UseThreshold, &m.m_AccumulateEvent,
                    &m.m_Threshold};
        case eAverage:
        case eVectorAverage:
            return {&m.m_SampleInterval, &m.m_SampleDuration, &m.m_Progressive, &m.m_CenterTimestamp};
        case eDewPoint:
            return {&m.m_TempUnits};
        case eDiffResistance:
            return {&m.m_DiffResType, &m.m_K, &m.m_R0, &m.m_F, &m.m_B, &m.m_Z0, &m.m_T0, &m.m_SettlingTime};
        case eEvapotranspiration:
            return {&m.m_TempUnits, &m.m_BPUnits, &m.m_SolarUnits, &m.m_WindUnits,
                    &m.m_ETUnits,   &m.m_ETType,  &m.m_WindElevation};
        case eInclinometer:
            return {&m.m_HasTOFF, &m.m_TOFF, &m.m_AC0,  &m.m_AC1,  &m.m_AC2,  &m.m_AC3,  &m.m_AS0,
                    &m.m_AS1,     &m.m_AS2,  &m.m_AF0,  &m.m_AF1,  &m.m_BC0,  &m.m_BC1,  &m.m_BC2,
                    &m.m_BC3,     &m.m_BS0,  &m.m_BS1,  &m.m_BS2,  &m.m_BF0,  &m.m_BF1,  &m.m_C0_A,
                    &m.m_C1_A,    &m.m_C2_A, &m.m_C3_A, &m.m_T0_A, &m.m_T1_A, &m.m_C0_B, &m.m_C1_B,
                    &m.m_C2_B,    &m.m_C3_B, &m.m_T0_B, &m.m_T1_B};
        case eMBOut:
            return {&m.m_DeviceID,    &m.m_TargetRegister, &m.m_ValueType,         &m.m_MSW,
                    &m.m_RegisterType, &m.m_ExtendedWrite, &m.m_LocalBaseRegister, &m.m_NumRegisters,
                    &m.m_MBDeviceType, &m.m_COMPort,       &m.m_IPAddress,         &m.m_IPPort,
                    &m.m_EnableLAN,    &m.m_Timeout,       &m.m_Retries};
        case eSendTime:
            return {&m.m_PathURL, &m.m_DevicePort, &m.m_IPPort, &m.m_UserName, &m.m_Password};
        case eVibratingWire:
            return {&m.m_FreqInputUnits, &m.m_TempCompensation, &m.m_BPCompensation, &m.m_CalibrationUnits,
                    &m.m_A,  &m.m_B,  &m.m_C,  &m.m_K,  &m.m_T0, &m.m_C0, &m.m_C1, &m.m_C2, &m.m_C3,
                    &m.m_C4, &m.m_C5, &m.m_S0, &m.m_PressureScale};
        default:
            return {};
    }
}

bool IsOn(const TProperty& p) { return p.AsInteger() != 0; }

void ShowAll(std::initializer_list<TProperty*> properties, bool show) {
    for (TProperty* p : properties) p->Show(show);
}

// A missing menu or an index without an item is passed by; the item's own visibility flag is set.
void ShowEntry(TInlineMenu* menu, int index, bool show) {
    if (!menu) return;
    if (TDisplayItem* item = menu->GetItem(index)) item->m_bVisible = show;
}

}  // namespace

TMeasurementMenu::TMeasurementMenu(TMeasurement& measurement) : m_Measurement(measurement) {
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = 4000;
    m_nRefreshPeriod = 1000;
    m_bValueShown = true;
    // The name, status line and end text are all taken from the measurement's title and status
    // line.
    SetAlwaysBuild(true);
    UpdateText();
    UpdateEnd();
}

TMeasurementMenu::~TMeasurementMenu() = default;

// The right arrow is shown except while the measurement is being created.
bool TMeasurementMenu::ShowTerminalRightArrow() { return !m_bBeingCreated; }

void TMeasurementMenu::UpdateText() {
    m_strName = m_Measurement.GetTitle();
    m_strValue = m_Measurement.GetStatusLine();
    m_bValueShown = true;
}

void TMeasurementMenu::UpdateEnd() { m_strEndText = L"End " + m_Measurement.GetTitle(); }

// Items are matched by property address. The result is null for a property that is not in this
// build, such as another type's.
TEditProperty* TMeasurementMenu::GetPropertyItem(const TProperty& property) const {
    for (TEditProperty* item : m_PropertyItems)
        if (&item->GetProperty() == &property) return item;
    return nullptr;
}

// Compares by identity, which tells whether a displayed item is one of this build's property
// edits.
TEditProperty* TMeasurementMenu::FindPropertyItem(const TDisplayItem* item) const {
    for (TEditProperty* p : m_PropertyItems)
        if (p == item) return p;
    return nullptr;
}

TEditProperty* TMeasurementMenu::AddPropertyItem(TProperty& property) {
    auto* item = new TEditProperty(property);
    AddItem(*item);
    m_PropertyItems.push_back(item);
    return item;
}

void TMeasurementMenu::BuildMenu() {
    // RebuildMenu has deleted the items of the previous build.
    m_PropertyItems.clear();
    m_pResetAccum = nullptr;
    m_pInputs = m_pOutputs = nullptr;
    m_pSimulate = nullptr;

    TMeasurement& m = m_Measurement;
    for (TProperty* p : {&m.m_MeasName, &m.m_Enable, &m.m_MeasType, &m.m_Interval, &m.m_Time}) AddPropertyItem(*p);
    const EMeasTypes type = m.GetType();
    // A type beyond eBasicFunction is reported and keeps only the five common items.
    if (type > eBasicFunction) {
        Report.Debug(L"BuildMenu(): unhandled meas type!");
    } else {
        for (TProperty* p : TypeProperties(m)) AddPropertyItem(*p);
        // The SendTime list always contains the password, so its item is there to mask.
        if (type == eSendTime) GetPropertyItem(m.m_Password)->SetMasked(true);
        if (type == eAccumulate) {
            m_pResetAccum = new TDisplayItem(L"Reset accum", L"", L"SET to reset");
            AddItem(*m_pResetAccum);
        }
    }
    // The prefix reaches only the items added so far, meaning the property items and Reset accum;
    // the sub-menus come after.
    const CString prefix = m.GetMoniker() + L": ";
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = prefix;

    BuildInputMenus();
    BuildOutputMenus();
    BuildSimulateMenu();
    ShowHideProperties();
}

// ---- the sub-menus ----

void TMeasurementMenu::BuildInputMenus() {
    m_pInputs = new TInlineMenu;
    for (TInput* input : m_Measurement.m_Inputs)
        if (TDisplayItem* entry = CreateInputMenu(*input)) m_pInputs->AddItem(*entry);
    m_pInputs->SetBuildNeeded(false);  // its entries are made once, here
    AddItem(*m_pInputs);
}

void TMeasurementMenu::BuildOutputMenus() {
    m_pOutputs = new TInlineMenu;
    for (TOutput* output : m_Measurement.m_Outputs)
        if (TDisplayItem* entry = CreateOutputMenu(*output)) m_pOutputs->AddItem(*entry);
    m_pOutputs->SetBuildNeeded(false);
    AddItem(*m_pOutputs);
}

void TMeasurementMenu::BuildSimulateMenu() {
    m_pSimulate = CreateSimulateMenu();
    if (m_pSimulate) AddItem(*m_pSimulate);
}

TDisplayItem* TMeasurementMenu::CreateInputMenu(TInput& input) { return new TInputMenu(input, this); }
TDisplayItem* TMeasurementMenu::CreateOutputMenu(TOutput& output) { return new TOutputMenu(output); }
TDisplayItem* TMeasurementMenu::CreateSimulateMenu() { return new TSimulateMenu(m_Measurement); }

// ---- show and hide ----

void TMeasurementMenu::ShowHideProperties() {
    TMeasurement& m = m_Measurement;
    const EMeasTypes type = m.GetType();
    // Types share properties (K, B and T0; IPPort): one that another type's rules hid shows
    // again unless this type's rules hide it.
    for (TEditProperty* item : m_PropertyItems) item->GetProperty().Show(true);
    // The interval is hidden for ET measurements only.
    m.m_Interval.Show(type != eEvapotranspiration);

    switch (type) {
        case eAccumulate:
            ShowAll({&m.m_AccumulateEvent, &m.m_Threshold}, IsOn(m.m_UseThreshold));
            break;
        case eAverage:
        case eVectorAverage:
            m.m_CenterTimestamp.Show(!IsOn(m.m_Progressive));
            break;
        case eInclinometer: {
            // With TOFF, the A/B coefficient set shows; without it, the per-axis C/T set shows.
            const bool toff = IsOn(m.m_HasTOFF);
            ShowAll({&m.m_TOFF, &m.m_AC0, &m.m_AC1, &m.m_AC2, &m.m_AC3, &m.m_AS0, &m.m_AS1, &m.m_AS2, &m.m_AF0,
                     &m.m_AF1, &m.m_BC0, &m.m_BC1, &m.m_BC2, &m.m_BC3, &m.m_BS0, &m.m_BS1, &m.m_BS2, &m.m_BF0,
                     &m.m_BF1},
                    toff);
            ShowAll({&m.m_C0_A, &m.m_C1_A, &m.m_C2_A, &m.m_C3_A, &m.m_T0_A, &m.m_T1_A, &m.m_C0_B, &m.m_C1_B,
                     &m.m_C2_B, &m.m_C3_B, &m.m_T0_B, &m.m_T1_B},
                    !toff);
            break;
        }
        case eMBOut: {
            const bool extended = IsOn(m.m_ExtendedWrite);
            const bool serial = m.m_MBDeviceType.AsCString() == L"Serial";
            if (m_pInputs) {
                // An inline menu shows its entries: they are hidden with it.
                m_pInputs->m_bVisible = !extended;
                for (int i = 0; i < m_pInputs->GetItemCount(); ++i) ShowEntry(m_pInputs, i, !extended);
            }
            m.m_ValueType.Show(!extended);
            // MSW shows only when the value type takes more than one register, as NumRegistersUsed
            // counts it.
            m.m_MSW.Show(!extended && NumRegistersUsed(static_cast<unsigned>(m.m_ValueType.AsInteger())) > 1);
            ShowAll({&m.m_RegisterType, &m.m_NumRegisters, &m.m_LocalBaseRegister}, extended);
            m.m_COMPort.Show(serial);
            ShowAll({&m.m_IPAddress, &m.m_IPPort, &m.m_EnableLAN}, !serial);
            break;
        }
        case eSendTime:
            // The TCP/IP entry is the one PopulateDevicePort always puts first.
            ShowAll({&m.m_IPPort, &m.m_UserName, &m.m_Password}, m.m_DevicePort.AsCString() == L"TCP/IP");
            break;
        case eVibratingWire: {
            const TSelectionInfo* units = m.m_CalibrationUnits.GetSelectionInfo();
            // u means the calibration units are the first choice of their list. With u, A, B and C
            // show, and K and T0 show only with temperature compensation. Without u, compensation
            // shows C0..C5 instead; otherwise only A, B and C show.
            const bool u = units && m.m_CalibrationUnits.AsCString() == units->GetAt(0);
            const bool t = IsOn(m.m_TempCompensation);
            const bool p = IsOn(m.m_BPCompensation);
            ShowAll({&m.m_A, &m.m_B, &m.m_C}, u || !t);
            ShowAll({&m.m_K, &m.m_T0}, u && t);
            ShowAll({&m.m_C0, &m.m_C1, &m.m_C2, &m.m_C3, &m.m_C4, &m.m_C5}, t && !u);
            ShowAll({&m.m_S0, &m.m_PressureScale}, p);
            // The sub-menu entries are 0-based: input entries 1 and 2 follow the temperature and
            // pressure switches, and output entry 2 follows temperature.
            ShowEntry(m_pInputs, 1, t);
            ShowEntry(m_pOutputs, 2, t);
            ShowEntry(m_pInputs, 2, p);
            if (m.m_Outputs.size() >= 3) {
                // Output 3, the temperature, is shown and logged only with temperature compensation.
                TOutput& temperature = *m.m_Outputs[2];
                temperature.m_Display = t;
                // The output's display and log settings are written here, not only its visibility.
                temperature.m_Log = t ? Pentar.GetDefaultName() : CString();
            }
            break;
        }
        default:
            break;
    }
}

// ---- SET on an entry ----

EDisplayEvents TMeasurementMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(m_nIndex);
    EDisplayEvents result = EVENT_REFRESH;
    if (!current) {
        result = EVENT_REFRESH;
    } else if (current == m_pInputs || current == m_pOutputs || (m_pSimulate && current == m_pSimulate)) {
        result = TDisplayMenu::OnSetSubItem();
    } else if (current == m_pResetAccum) {
        result = ResetAccumulation();
    } else if (TEditProperty* item = FindPropertyItem(current)) {
        if (&item->GetProperty() == &m_Measurement.m_MeasType) {
            result = OnEditType();
        } else {
            // This is decided before the edit; a diff-resistance type change rebuilds the menu
            // afterwards.
            const bool rebuild = &item->GetProperty() == &m_Measurement.m_DiffResType;
            result = OnTEditProperty(*item);
            if (rebuild) vessa::RefreshMenu(*this, true);
        }
    } else {
        result = TDisplayMenu::OnSetSubItem();
    }
    // Any SET may change what shows, so visibility is reapplied after every dispatch.
    ShowHideProperties();
    return vessa::MenuResult(result);
}

EDisplayEvents TMeasurementMenu::ResetAccumulation() {
    const EDisplayEvents answer = dorsel.YesNo(L"Reset accum to 0.0?");
    // Only the first output is reset. A refusal, or a measurement with no outputs, returns the
    // answer unchanged.
    if (answer != SET || m_Measurement.m_Outputs.empty()) return vessa::MenuResult(answer);
    TOutput& output = *m_Measurement.m_Outputs.front();
    {
        vessa::TExecuteLock<TOutput> lock;
        // The lock waits for the object-lock time; if it fails, the locked-value notice is the
        // result.
        if (!lock.Take(output, vessa::kObjectLockWait)) return vessa::MenuResult(vessa::ShowValueLocked());
        CSensorData reading = output.GetData();
        // Only the value is set to 0.0; the other fields of the reading are written back as they
        // were, to both data and raw data.
        reading.m_Value = 0.0;
        output.SetData(reading);
        output.SetRawData(reading);
    }
    // The report is made after the lock is released.
    Report.Status(L"%s: user reset accumulation to 0.0", m_Measurement.GetFullName());
    return EVENT_REFRESH;
}
