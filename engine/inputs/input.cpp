/*
 * Holds one input's settings as named properties, its current, raw and pre-calibration readings
 * under a data lock, and its four calibration values under a separate lock, stored in the registry
 * under a subkey named by the input's cal id. The type string decides the behaviour: GetType maps
 * it to an enum, and any name not in the built-in list counts as a Basic function. Changing the
 * type stops the I/O under the old type, resets the readings and starts the I/O again under the
 * new one. SetProperty takes the setup write lock and sends type changes, calibration values and
 * all other settings down separate paths. Starting and stopping I/O does nothing while the owning
 * measurement is disabled.
 */
#include "engine/inputs/input.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "engine/core/measurement.h"
#include "engine/inputs/mux.h"
#include "engine/core/selections.h"
#include "modbus/mbclient.h"
#include "modbus/mbselections.h"
#include "platform/files/registry.h"
#include "platform/text/errors.h"
#include "setup/selection.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

// Kept in the order of EInputTypes: GetType returns a name's index as the enum value, and
// SetType(EInputTypes) indexes this table the same way, so the table and the enum must stay
// aligned.
const wchar_t* const TInput::m_szTypes[20] = {
    L"4-20ma",   L"Battery", L"BinIn",     L"Bridge", L"Constant",  L"Counter",      L"DiffResistance",
    L"Frequency", L"GetTag", L"InternalTemp", L"MBSensor", L"PB200", L"PR",           L"PT",
    L"QuadSE",   L"Reference", L"Resistance", L"SDI",  L"Solar",     L"Voltage",
};

namespace {

// How long SetProperty waits for the setup write lock and for the execute lock.
constexpr DWORD kPropertyLockWait = 2000;
// Each cal id is one subkey below this path under HKEY_LOCAL_MACHINE.
constexpr LPCTSTR kCalibrationKey = L"System\\Brenik\\Calibration";

// Compares addresses, so it asks whether the property is one of these very members, not whether it
// has an equal value.
bool IsOneOf(const TProperty& property, std::initializer_list<const TProperty*> list) {
    return std::find(list.begin(), list.end(), &property) != list.end();
}

}  // namespace

// ---- construction ----

TInput::TInput(TMeasurement& owner, CString type, const CString& name)
    : m_ProcStep(TProcStep::szTypes[TProcStep::eSlopeOffset]), m_pMeasurement(&owner) {
    // Properties come first because ResetReadings calls GetFullName, which reads m_InputName.
    AddProperties(type, name);
    ResetReadings();
}

void TInput::AddProperties(const CString& type, const CString& name) {
    using P = TProperty;
    // Each helper gives a property its name and default value and registers it with its meta type
    // and, where one is passed, its list of selections.
    auto text = [this](TProperty& p, const wchar_t* pname, const wchar_t* value, TSelectionInfo* options = nullptr,
                       P::EMetaType meta = P::metaDefault) {
        p.Init(value, pname, meta);
        AddProperty(p, meta, options);
    };
    auto yesNo = [this](TProperty& p, const wchar_t* pname, bool value) {
        p.Init(value, pname);
        AddProperty(p, P::metaYesNo);
    };
    auto real = [this](TProperty& p, const wchar_t* pname, double value) {
        p.Init(value, pname);
        AddProperty(p);
    };
    auto integer = [this](TProperty& p, const wchar_t* pname, int value, TSelectionInfo* options = nullptr) {
        p.Init(value, pname);
        AddProperty(p, P::metaDefault, options);
    };
    // DevicePort defaults to the first listed device port, or to "None" when the list is empty.
    const CString firstPort = g_siDevicePort.GetCount() > 0 ? g_siDevicePort.GetAt(0) : CString(L"None");

    text(m_InputName, L"InputName", name.c_str());
    text(m_InputType, L"InputType", type.c_str());
    text(m_Mux, L"Mux", L"None");
    integer(m_MuxChannel, L"MuxChannel", 1);
    integer(m_Module, L"Module", 1);
    integer(m_Channel, L"Channel", 1);
    yesNo(m_Differential, L"Differential", false);
    text(m_FullScale, L"FullScale", L"0-5V/+-2.5V", &g_siFullScale);
    text(m_Resistor, L"Resistor", L"100", &g_siResistors);
    integer(m_SettlingTime, L"SettlingTime", 100, &g_siSettlingTimes);
    integer(m_FilterNotch, L"FilterNotch", 60, &g_siFilterNotch);
    yesNo(m_HasVexciteSense, L"HasVexciteSense", false);
    integer(m_SenseChannel, L"SenseChannel", 2);
    yesNo(m_Invert, L"Invert", false);
    text(m_Edge, L"Edge", L"Rising", &g_siEdges);
    integer(m_FilterValue, L"FilterValue", 0, &g_siDigitalFilterValues);
    yesNo(m_UpdateOnChange, L"UpdateOnChange", false);
    yesNo(m_ResetCount, L"ResetCount", false);
    text(m_DiffResParam, L"DiffResParam", L"R1+R2", &g_siDiffResistanceParam);
    integer(m_Rn, L"Rn", 1000);
    integer(m_Rs, L"Rs", 350);
    real(m_ConstValue, L"ConstValue", 0.0);
    yesNo(m_TestMode, L"TestMode", false);
    yesNo(m_ReadOnly, L"ReadOnly", false);
    yesNo(m_AutoSaveSetup, L"AutoSaveSetup", false);
    integer(m_PeriodMS, L"PeriodMS", 200);
    text(m_TagName, L"TagName", L"Stage");
    text(m_PathURL, L"PathURL", L"*");
    text(m_DevicePort, L"DevicePort", firstPort.c_str(), &g_siDevicePort);
    integer(m_IPPort, L"IPPort", 23);
    text(m_UserName, L"UserName", L"");
    text(m_Password, L"Password", L"");
    text(m_TempUnits, L"TempUnits", L"Celsius", &g_siTempUnits);
    // The Modbus sensor's settings stay out of the setup file while they keep their defaults.
    integer(m_DeviceID, L"DeviceID", 1);
    integer(m_TargetRegister, L"TargetRegister", 1);
    integer(m_ValueType, L"ValueType", 1, &g_siValueTypes);
    integer(m_MSW, L"MSW", 0, &g_siMSWTypes);
    integer(m_RegisterType, L"RegisterType", 3, &g_siRegisterTypes);
    yesNo(m_ExtendedRead, L"ExtendedRead", false);
    integer(m_BaseRegister, L"BaseRegister", 1);
    integer(m_NumRegisters, L"NumRegisters", 1);
    text(m_MBDeviceType, L"MBDeviceType", L"Serial", &g_siDeviceTypes);
    text(m_COMPort, L"COMPort", L"COM4:", &g_siCOMPorts);
    text(m_IPAddress, L"IPAddress", L"127.0.0.1", nullptr, P::metaIPAddress);
    yesNo(m_EnableLAN, L"EnableLAN", true);
    integer(m_Timeout, L"Timeout", 1000);
    integer(m_Retries, L"Retries", 1);
    yesNo(m_RS485, L"RS485", false);
    text(m_PB200Param, L"PB200Param", L"Dir", &g_siPB200Params);
    yesNo(m_SyncToGPSTime, L"SyncToGPSTime", false);
    text(m_CountsPerTurn, L"CountsPerTurn", L"100", &g_siCountsPerTurn);
    text(m_Circumference, L"Circumference", L"Foot", &g_siCircumferences);
    real(m_OtherCircumference, L"OtherCircumference", 1.0);
    yesNo(m_ClockwiseRotation, L"ClockwiseRotation", true);
    text(m_QuadSEUnits, L"QuadSEUnits", L"Feet", &g_siQuadSEUnits);
    integer(m_Measurement, L"Measurement", 0);
    integer(m_Output, L"Output", 0);
    text(m_SDIAddress, L"SDIAddress", L"0");
    text(m_SDICommand, L"SDICommand", L"M");
    integer(m_SDIParam, L"SDIParam", 1);
    text(m_CalID, L"CalID", L"");
}

// StopIO runs first, while the type and line settings still describe the configured line. The
// input owns its TCP client and deletes it here, and a PB200 gives back its port.
TInput::~TInput() {
    StopIO();
    DropEventHandler();  // also when the measurement was disabled after the handler was set
    delete m_pMBTcpClient;
    if (GetType() == eInputPB200) ReleasePB200Port();
}

// The current and raw readings restart at 0.0 with undefined quality, stamped with the current
// time; m_PreCalData is left as it is. The data is built first and copied in under the lock, so
// the lock is held only for the two assignments.
void TInput::ResetReadings() {
    CSensorData data;
    data.m_Value = 0.0;
    data.m_TimeStamp = data.m_TimeTaken = TTime::GetCurrentTime();
    data.m_ID = GetFullName();
    data.m_Quality = qualityUndefined;
    m_csData.Lock();
    m_Data = data;
    m_RawData = data;
    m_csData.Unlock();
}

// ---- type ----

EInputTypes TInput::GetType(const CString& type) {
    // Linear, case-sensitive match; any name that matches none of the table, such as a Basic
    // function's name, yields eInputBasicFunction.
    for (int i = 0; i < eInputBasicFunction; ++i)
        if (type.Compare(m_szTypes[i]) == 0) return static_cast<EInputTypes>(i);
    return eInputBasicFunction;
}

EInputTypes TInput::GetType() const { return GetType(CString(m_InputType.AsCString())); }

// Built-in names plus the Basic functions (after the programs have been checked), sorted without
// regard to case. They are appended, so whatever the caller's list already holds stays in front.
void TInput::BuildTypeList(TStringArray& list) {
    TStringArray types(std::begin(m_szTypes), std::end(m_szTypes));
    if (Engine.m_lpfnCheckPrograms) Engine.m_lpfnCheckPrograms();
    if (Engine.m_lpfnGetInputList) Engine.m_lpfnGetInputList(types);
    // Neighbours swap only when the first is greater: equal names keep their order.
    std::stable_sort(types.begin(), types.end(),
                     [](const CString& a, const CString& b) { return a.CompareNoCase(b) < 0; });
    list.insert(list.end(), types.begin(), types.end());
}

// Setting the same type returns at once, with no restart and no reset. Otherwise the order
// matters: I/O stops and a PB200 port is released while the old type is still set, and the start
// and the port reservation come after the switch. A type other than Reference has its Measurement
// and Output set to -1.
void TInput::SetType(CString type) {
    if (type == m_InputType.AsCString()) return;
    StopIO();
    if (GetType() == eInputPB200) ReleasePB200Port();
    m_InputType = type;
    if (GetType() != eInputReference) {
        m_Measurement = -1;
        m_Output = -1;
    }
    ResetReadings();
    m_ProcStep.SetName(GetFullName());
    // The sample key is cleared on a type change, as on every property change.
    m_strSampleKey.Empty();
    StartIO();
    if (GetType() == eInputPB200) ReservePB200Port();
}

void TInput::SetType(EInputTypes type) {
    // An out-of-range value, eInputBasicFunction among them, is ignored.
    if (type >= eInput420ma && type < eInputBasicFunction) SetType(CString(m_szTypes[type]));
}

bool TInput::PromptForSwitchedPower() const {
    switch (GetType()) {
        case eInput420ma:
        case eInputFrequency:
        case eInputPB200:
        case eInputVoltage: return true;
        default: return false;
    }
}

bool TInput::PromptForProcessing() const {
    switch (GetType()) {
        case eInput420ma:
        case eInputBinIn:
        case eInputBridge:
        case eInputCounter:
        case eInputFrequency:
        case eInputQuadSE:
        case eInputResistance:
        case eInputSDI:
        case eInputVoltage: return true;
        default: return false;
    }
}

bool TInput::PromptForMux() const {
    switch (GetType()) {
        case eInput420ma:
        case eInputBridge:
        case eInputDiffResistance:
        case eInputFrequency:
        case eInputPR:
        case eInputQuadSE:
        case eInputResistance:
        case eInputSDI:
        case eInputVoltage: return true;
        default: return false;
    }
}

// ---- names and texts ----

CString TInput::GetMoniker() const {
    CString s;
    // The moniker is 1-based: index 0 gives "I1".
    s.Format(L"I%d", m_nIndex + 1);
    return s;
}

CString TInput::GetQualifiedMoniker() const { return m_pMeasurement->GetMoniker() + L"." + GetMoniker(); }

// The qualified moniker alone, or followed by ": " and the name; e.g. moniker "I1" in a
// measurement with moniker "M2" and name "Stage" gives "M2.I1: Stage".
CString TInput::GetFullName() const {
    const CString name = m_InputName.AsCString();
    return name.IsEmpty() ? GetQualifiedMoniker() : GetQualifiedMoniker() + L": " + name;
}

// The measurement's name comes first and is joined with a bare colon, e.g. "River:Stage";
// ExecuteBasic uses this as the sample's id.
CString TInput::GetMeasName() const {
    const CString name = m_InputName.AsCString();
    const CString meas = m_pMeasurement->m_MeasName.AsCString();
    return name.IsEmpty() ? meas : meas + L":" + name;
}

CString TInput::GetTitle() const {
    const CString name = m_InputName.AsCString();
    return name.IsEmpty() ? CString(L"InputType") : name + L" InputType";
}

CString TInput::GetStatusLine() {
    const CSensorData data = GetData();
    CString s;
    s.Format(L"%s %s", data.FormatData(), data.GetQualStr());
    return s;
}

CString TInput::GetRawStatusLine() {
    const CSensorData data = GetRawData();
    CString s;
    s.Format(L"%s %s", data.FormatData(), data.GetQualStr());
    return s;
}

CString TInput::GetIOConfig() const {
    const int module = m_Module.AsInteger();
    const int channel = m_Channel.AsInteger();
    // Wide: a channel read from a damaged setup may stand at the end of the int range.
    const long long partner = (channel % 2 != 0) ? channel + 1LL : channel - 1LL;
    CString s;
    switch (GetType()) {
        case eInput420ma:
        case eInputBridge:
        case eInputResistance:
        case eInputVoltage:
            if (m_Differential.AsInteger() != 0)
                s.Format(L"AIO%d:%d+,%lld-", module, channel, partner);
            else
                s.Format(L"AIO%d:%d", module, channel);
            break;
        case eInputDiffResistance:
        case eInputPR:
        case eInputPT: s.Format(L"AIO%d:%d", module, channel); break;
        case eInputBinIn:
        case eInputCounter:
        case eInputFrequency: s.Format(L"DIO%d:%d", module, channel); break;
        // A shaft encoder always shows its channel followed by the next one.
        case eInputQuadSE: s.Format(L"DIO%d:%d,%d", module, channel, channel + 1); break;
        case eInputBattery: s = L"Battery"; break;
        case eInputConstant: s = L"Constant"; break;
        case eInputInternalTemp: s = L"Internal temp"; break;
        case eInputSolar: s = L"Solar"; break;
        case eInputMBSensor:
            if (m_MBDeviceType.AsCString() == L"Serial")
                s = m_COMPort.AsCString();
            else
                s.Format(L"%s:%d", m_IPAddress.AsCString(), m_IPPort.AsInteger());
            break;
        case eInputPB200:
            s = m_COMPort.AsCString();
            if (m_RS485.AsInteger() != 0) s += L"(RS485)";
            break;
        case eInputReference: s.Format(L"Reference (M%d:O%d)", m_Measurement.AsInteger(), m_Output.AsInteger()); break;
        case eInputSDI:
            s.Format(L"SDI: %s%s (param %d)", m_SDIAddress.AsCString(), m_SDICommand.AsCString(),
                     m_SDIParam.AsInteger());
            break;
        default: break;
    }
    // The mux and its channel are appended whatever the type.
    const CString mux = m_Mux.AsCString();
    if (mux != L"None") {
        CString on;
        on.Format(L" %s:%d", mux, m_MuxChannel.AsInteger());
        s += on;
    }
    return s;
}

// ---- readings ----

CSensorData TInput::GetData() {
    // Every accessor copies the reading out under the data lock, so callers get a consistent
    // snapshot.
    TCriticalLock lock(m_csData);
    return m_Data;
}

void TInput::SetData(const CSensorData& data) {
    TCriticalLock lock(m_csData);
    m_Data = data;
}

CSensorData TInput::GetRawData() {
    TCriticalLock lock(m_csData);
    return m_RawData;
}

CSensorData TInput::GetPreCalData() {
    TCriticalLock lock(m_csData);
    return m_PreCalData;
}

// ---- I/O ----

bool TInput::StartIO() {
    // The inputs of a disabled measurement touch no hardware, and this counts as success.
    if (!m_pMeasurement->IsEnabled()) return true;
    bool ok = ConfigureIO(eIOStart);
    // When a mux of that name exists, it is initialized after the line has been configured, and
    // its result is what gets returned.
    if (TMux* mux = muxMgr.GetMuxByName(m_Mux.AsCString())) ok = mux->Initialize();
    return ok;
}

bool TInput::StopIO() {
    if (!m_pMeasurement->IsEnabled()) return true;
    return ConfigureIO(eIOStop);
}

// ---- setup ----

bool TInput::ReadSetup(CXMLSetup& xml) {
    // Reads sibling elements until the first token that is not a start tag; an unknown element is
    // logged and skipped, so the elements it knows may come in any order.
    CXMLToken token;
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokStartTag) {
        const CString tag = token.m_strText;
        if (tag == L"Input") {
            // An element written before the setting existed keeps the old behaviour: saved.
            m_AutoSaveSetup = true;
            TPropertyContainer::ReadSetup(xml);
        } else if (tag == L"ProcStep") {
            m_ProcStep.ReadSetup(xml);
        } else if (tag == L"SwitchedPower") {
            m_SwitchedPower.ReadSetup(xml);
        } else {
            Report.Debug(L"Unexpected input tag \"%s\". Skipping.", tag);
            xml.SkipToNextStart();
        }
        xml.ReadNextToken(token);
    }
    // I/O starts only after all properties have been read, so the line is configured from the
    // loaded settings.
    StartIO();
    // A weather station read from the setup keeps its port as one set up in the menus does.
    if (GetType() == eInputPB200) ReservePB200Port();
    return true;
}

bool TInput::WriteSetup(CXMLSetup& xml) {
    xml.WriteStartTag(L"<" + GetSetupTag() + L">");
    TPropertyContainer::WriteSetup(xml);
    m_ProcStep.WriteSetup(xml);
    m_SwitchedPower.WriteSetup(xml);
    xml.WriteEndTag(L"</" + GetSetupTag() + L">");
    return true;
}

bool TInput::OnPropertyChange(TProperty& property, const TValue& value) {
    // These settings decide which line is used and how it is set up, so I/O stops under the old
    // value and starts under the new one; this releases the old line before the new one is
    // configured.
    if (IsOneOf(property, {&m_Module, &m_Channel, &m_FilterValue, &m_Edge, &m_UpdateOnChange, &m_Mux, &m_MuxChannel})) {
        StopIO();
        property.Update(value);
        StartIO();
    } else if (&property == &m_COMPort && GetType() == eInputPB200) {
        // The weather station gives its port back and takes the new one.
        ReleasePB200Port();
        property.Update(value);
        ReservePB200Port();
    } else {
        property.Update(value);
    }
    // Any change invalidates the cached sample key.
    m_strSampleKey.Empty();
    return true;
}

ESetupPropertyError TInput::SetProperty(TProperty& property, const TValue& value, int flags) {
    // Fails with SPE_SetupLocked if the write lock is not obtained within two seconds. Every later
    // path releases that lock before returning.
    if (!Setup.LockWrite(kPropertyLockWait)) return SPE_SetupLocked;
    const CString name = property.GetName();
    if (&property == &m_InputType) {
        // A type change also takes the execute semaphore, so no reading runs while the type and
        // its I/O are being switched.
        if (!m_semExecute.Lock(kPropertyLockWait)) {
            Setup.UnlockWrite();
            return SPE_CannotLockExecution;
        }
        // The calibration belongs to the sensor of the old type; the same type keeps it.
        const CString type = value.AsCString();
        if (type != m_InputType.AsCString()) {
            SetType(type);
            RemoveCalibrationData();
        }
        m_semExecute.Unlock();
    } else if (name.CompareNoCase(L"CalSlope") == 0 || name.CompareNoCase(L"CalOffset") == 0 ||
               name.CompareNoCase(L"CalRt_adj") == 0 || name.CompareNoCase(L"CalR1_adj") == 0) {
        // These four names are no stored properties: their values go straight into the calibration
        // fields under the cal lock and then to the registry.
        const double v = value.AsDouble();
        m_csCalData.Lock();
        if (name.CompareNoCase(L"CalSlope") == 0)
            m_dSlope = v;
        else if (name.CompareNoCase(L"CalOffset") == 0)
            m_dOffset = v;
        else if (name.CompareNoCase(L"CalRt_adj") == 0)
            m_dRtAdj = v;
        else
            m_dR1Adj = v;
        m_csCalData.Unlock();
        // Called after the unlock, because SaveCalibrationData takes the cal lock itself.
        SaveCalibrationData();
    } else {
        // A new setting of an input of a running evapotranspiration starts its sums afresh.
        if ((flags & 2) != 0 && m_pMeasurement && m_pMeasurement->GetType() == eEvapotranspiration &&
            Engine.IsRunning() && !(property == value))
            m_pMeasurement->ResetETData();
        // All other properties, including those with I/O or port side effects, go through
        // OnPropertyChange.
        OnPropertyChange(property, value);
    }
    Setup.UnlockWrite();
    return SPE_OK;
}

void TInput::Copy(TInput& source) {
    // The type is set first so that the I/O is switched before the properties, CalID among them,
    // are overwritten by the source's.
    SetType(CString(source.m_InputType.AsCString()));
    TPropertyContainer::Copy(source);
    m_ProcStep.Copy(source.m_ProcStep);
    m_SwitchedPower.Copy(source.m_SwitchedPower);
    // A source without a cal id leaves the copy without one too.
    if (m_CalID.AsCString().IsEmpty()) return;
    // Two inputs never share a calibration: the copy gets an id and values of its own.
    m_CalID = NewCalID();
    // The source's values are read under its own lock and written under this input's lock, so the
    // two locks are never held at once.
    source.LockCalData();
    const double slope = source.m_dSlope, offset = source.m_dOffset, rt = source.m_dRtAdj, r1 = source.m_dR1Adj;
    source.UnlockCalData();
    m_csCalData.Lock();
    m_dSlope = slope;
    m_dOffset = offset;
    m_dRtAdj = rt;
    m_dR1Adj = r1;
    m_csCalData.Unlock();
    SaveCalibrationData();
}

// ---- calibration store ----

CString TInput::NewCalID() {
    // The board's time counter, and never the same id twice: two ids made within one count
    // would make two inputs share (and overwrite) one calibration.
    static std::atomic<int64_t> last{0};
    // Example: the counter reads 1000 while the last id was 1000, so the id becomes 1001. If
    // another thread changes `last` between the load and the exchange, compare_exchange_weak
    // reloads `previous` and the check runs again.
    int64_t id = TTime::GetCurrentTimePC();
    int64_t previous = last.load();
    do {
        if (id <= previous) id = previous + 1;
    } while (!last.compare_exchange_weak(previous, id));
    CString text;
    text.Format(L"%lld", static_cast<long long>(id));
    Report.Debug(L"Created cal ID %s", text);
    return text;
}

// Each value is stored as the 8 raw bytes of its double, as REG_BINARY; writing stops at the first
// failure, and the key is closed and flushed either way.
void TInput::SaveCalibrationData() {
    // An id that does not name a single key (a damaged or edited setup file) gets a new one.
    if (!IsValidCalID(m_CalID.AsCString())) m_CalID = NewCalID();
    const CString id = m_CalID.AsCString();
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, (CString(kCalibrationKey) + L"\\" + id).c_str(), 0, nullptr, 0,
                       KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        Report.Warning(L"Failed creating calibration key %s", id);
        return;
    }
    m_csCalData.Lock();
    // A snapshot taken under the lock, so no registry call runs while the lock is held.
    const std::pair<LPCTSTR, double> values[4] = {
        {L"Offset", m_dOffset}, {L"Slope", m_dSlope}, {L"Rt_adj", m_dRtAdj}, {L"R1_adj", m_dR1Adj}};
    m_csCalData.Unlock();
    for (const auto& [name, v] : values) {
        BYTE bytes[8];
        std::memcpy(bytes, &v, sizeof bytes);
        if (RegSetValueEx(key, name, 0, REG_BINARY, bytes, sizeof bytes) != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    RegFlushKey(HKEY_LOCAL_MACHINE);
}

void TInput::RestoreCalibrationData() {
    // An invalid id or a missing key leaves the current values unchanged.
    const CString id = m_CalID.AsCString();
    if (!IsValidCalID(id)) return;
    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, (CString(kCalibrationKey) + L"\\" + id).c_str(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return;
    Report.Debug(L"%s: restoring calibration data, cal id = %s", GetFullName(), id);
    const std::pair<LPCTSTR, double*> values[4] = {
        {L"Offset", &m_dOffset}, {L"Slope", &m_dSlope}, {L"Rt_adj", &m_dRtAdj}, {L"R1_adj", &m_dR1Adj}};
    m_csCalData.Lock();
    for (const auto& [name, member] : values) {
        BYTE bytes[16] = {};
        DWORD type = 0;
        DWORD size = sizeof bytes;
        // A value is taken only if it is binary and at least 8 bytes long, and only its first 8
        // bytes are used; a value that fails the query or has the wrong type keeps the field's
        // current value.
        if (RegQueryValueEx(key, name, nullptr, &type, bytes, &size) == ERROR_SUCCESS && type == REG_BINARY &&
            size >= 8)
            std::memcpy(member, bytes, 8);
    }
    m_csCalData.Unlock();
    RegCloseKey(key);
}

// Deletes the id's registry subkey when the id is valid, then resets the fields to slope 1 and no
// offset or adjustments whatever the id. The CalID property itself keeps its value.
void TInput::RemoveCalibrationData() {
    const CString id = m_CalID.AsCString();
    if (IsValidCalID(id)) {
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCalibrationKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            RegDeleteKey(key, id.c_str());
            RegCloseKey(key);
        }
    }
    m_csCalData.Lock();
    m_dSlope = 1.0;
    m_dOffset = 0.0;
    m_dRtAdj = 0.0;
    m_dR1Adj = 0.0;
    m_csCalData.Unlock();
}
