/*
 * Exposes one output to a MODBUS slave as a tag. TModbusOutputTag holds the register settings as
 * properties, creates its TMBTag last in the constructor, and forwards reads, writes, executes and
 * kick-backs to the output and its measurement. TModbusOutputTagProvider registers itself, creates
 * a tag for each output it is asked for, and deletes its tags when it is destroyed. TModbusTagMenu
 * edits a tag's seven properties, hides those that do not apply to the register and value type,
 * and repairs the value type when the register type changes.
 */
#include "setupmenus/modbustag.h"

#include "base/values/ttime.h"
#include "engine/core/measurement.h"
#include "engine/outputs/output.h"
#include "frontpanel/editproperty.h"
#include "modbus/mbdata.h"
#include "modbus/mbselections.h"
#include "setupmenus/editprotocol.h"

namespace {

// Discrete inputs and coils hold single bits, so the menu hides value type, Min and Max for them.
bool IsBitType(int registerType) { return registerType == mbDiscreteInput || registerType == mbCoil; }

}  // namespace

// ======================= TModbusOutputTag =======================

TModbusOutputTag::TModbusOutputTag(TOutput& output, TOutputTagProvider& provider) : TOutputTag(output, provider) {
    // The defaults are a float in holding register 1, range 0 to 65535, not live.
    m_BaseRegister.Init(1, L"BaseRegister");
    m_Type.Init(mbHoldingRegister, L"Type");
    m_ValueType.Init(mbFloat, L"ValueType");
    m_MSW.Init(mbLowReg, L"MSW");
    m_Min.Init(0, L"Min");
    m_Max.Init(65535, L"Max");
    m_LiveReading.Init(false, L"LiveReading");
    AddProperty(m_BaseRegister);
    AddProperty(m_Type, TProperty::metaDefault, &g_siRegisterTypes);
    AddProperty(m_ValueType, TProperty::metaDefault, &g_siValueTypes);
    AddProperty(m_MSW, TProperty::metaDefault, &g_siMSWTypes);
    AddProperty(m_Min);
    AddProperty(m_Max);
    AddProperty(m_LiveReading, TProperty::metaYesNo);
    // Last: from here on the slave can reach the output.
    m_pTag = std::make_unique<TMBTag>(static_cast<TMBTagDataSource&>(*this));
}

// The TMBTag reads through this object, so it is destroyed in the body, before any member property
// it reads.
TModbusOutputTag::~TModbusOutputTag() { m_pTag.reset(); }

// The body is empty, so this tag takes no sensor data.
void TModbusOutputTag::ProcessData(CSensorData&, bool) {}

// The menu is returned as void* converted from TDisplayItem*, so a caller must cast it back to
// TDisplayItem*.
void* TModbusOutputTag::CreateMenu() { return static_cast<TDisplayItem*>(new TModbusTagMenu(*this)); }

CSensorData TModbusOutputTag::GetData() { return m_Output.GetData(); }

double TModbusOutputTag::GetValue() { return m_Output.GetValue(); }

bool TModbusOutputTag::SetData(CSensorData& data) {
    TMeasurement& m = m_Output.GetMeasurement();
    // Only a value the measurement takes back may replace its reading.
    if (!m.IsEnabled() || !m.SupportsKickBack()) return false;
    m_Output.SetData(data);
    return true;
}

void TModbusOutputTag::Execute() {
    TMeasurement& m = m_Output.GetMeasurement();
    // The measurement runs now only when it is enabled and supports live execution; otherwise
    // nothing happens.
    if (m.IsEnabled() && m.SupportsLiveExecute()) m.Execute(TTime::GetCurrentTime(), true, false);
}

void TModbusOutputTag::KickBack(CSensorData& data) {
    TMeasurement& m = m_Output.GetMeasurement();
    // Unlike SetData, refused data is dropped without any result.
    if (m.IsEnabled() && m.SupportsKickBack()) m.KickBack(data);
}

int TModbusOutputTag::GetRegister() { return m_BaseRegister.AsInteger(); }
int TModbusOutputTag::GetRegisterType() { return m_Type.AsInteger(); }
int TModbusOutputTag::GetValueType() { return m_ValueType.AsInteger(); }
int TModbusOutputTag::GetMSW() { return m_MSW.AsInteger(); }
int TModbusOutputTag::GetMin() { return m_Min.AsInteger(); }
int TModbusOutputTag::GetMax() { return m_Max.AsInteger(); }
bool TModbusOutputTag::IsLiveReading() { return m_LiveReading.AsInteger() != 0; }
uint64_t TModbusOutputTag::GetChangeCount() {
    // Each count only grows (to its wrap, billions of changes on), so their sum moves whenever
    // one does; never 0.
    uint64_t sum = 1 + uint64_t(m_Output.GetValueChangeCount());
    for (const TProperty* p : {&m_BaseRegister, &m_Type, &m_ValueType, &m_MSW, &m_Min, &m_Max, &m_LiveReading})
        sum += p->GetChangeCount();
    return sum;
}

// The register count follows the value type alone.
int TModbusOutputTag::NumRegistersUsed() { return ::NumRegistersUsed(static_cast<unsigned>(m_ValueType.AsInteger())); }

// ======================= TModbusOutputTagProvider =======================

TModbusOutputTagProvider::TModbusOutputTagProvider() { Register(); }

// Tags created by this provider are deleted with it.
TModbusOutputTagProvider::~TModbusOutputTagProvider() { DeleteTags(); }

TOutputTag* TModbusOutputTagProvider::CreateTag(TOutput& output) { return new TModbusOutputTag(output, *this); }

// ======================= TModbusTagMenu =======================

TModbusTagMenu::TModbusTagMenu(TModbusOutputTag& tag) : m_Tag(tag) {
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = 4000;
    m_dwHintTime = 1000;
    m_nRefreshPeriod = 1000;
    m_bValueShown = false;
    SetAlwaysBuild(true);
    TModbusTagMenu::UpdateText();
}

TModbusTagMenu::~TModbusTagMenu() = default;

void TModbusTagMenu::UpdateText() {
    m_strName = L"MODBUS";
    m_strEndText = L"End MODBUS";
}

TEditProperty* TModbusTagMenu::GetItemOf(const TProperty& property) const {
    // Slots stay null until BuildMenu fills them, so the answer is null before the first build.
    for (TEditProperty* item : m_pItems)
        if (item && &item->GetProperty() == &property) return item;
    return nullptr;
}

void TModbusTagMenu::BuildMenu() {
    TModbusOutputTag& t = m_Tag;
    TProperty* properties[7] = {&t.m_BaseRegister, &t.m_Type, &t.m_ValueType, &t.m_MSW,
                                &t.m_Min,          &t.m_Max,  &t.m_LiveReading};
    // The order is fixed: slot 0 is BaseRegister, 1 Type, 2 ValueType. UpdateItem and OnSetSubItem
    // find those entries by slot.
    for (int i = 0; i < 7; ++i) {
        m_pItems[i] = new TEditProperty(*properties[i]);
        AddItem(*m_pItems[i]);
    }
    ShowHide();
}

void TModbusTagMenu::ShowHide() {
    TModbusOutputTag& t = m_Tag;
    // MSW shows only when the value type spans more than one register.
    t.m_MSW.Show(t.NumRegistersUsed() > 1);
    const bool words = !IsBitType(t.m_Type.AsInteger());
    for (TProperty* p : {&t.m_ValueType, &t.m_Min, &t.m_Max}) p->Show(words);
}

void TModbusTagMenu::UpdateItem(int index) {
    TDisplayItem* item = GetItem(index);
    if (!item || item != m_pItems[0]) return;
    // The alternate hints are rebuilt on each update, so they never pile up.
    item->m_AltHints.clear();
    if (m_Tag.NumRegistersUsed() > 1) {
        const int base = m_Tag.m_BaseRegister.AsInteger();
        CString range;
        // Example: base 40 gives "Registers: 40 - 41", shown in turn with the normal hint, with
        // the normal time cut from 4000 to 2000.
        range.Format(L"Registers: %d - %d", base, base + 1);
        item->m_AltHints.push_back(item->m_strHint);
        item->m_AltHints.push_back(range);
        item->m_nNormalTime = 2000;
    } else {
        item->m_nNormalTime = 4000;
    }
}

EDisplayEvents TModbusTagMenu::OnSetSubItem() {
    TModbusOutputTag& t = m_Tag;
    // Captured before the edit so that a change away from a bit type can be detected.
    const int before = t.m_Type.AsInteger();
    TDisplayItem* current = GetItem(m_nIndex);
    const EDisplayEvents result = TDisplayMenu::OnSetSubItem();
    if (current && (current == m_pItems[1] || current == m_pItems[2])) {
        // Example: Holding register to Coil sets the value type to discrete, and Coil back to
        // Holding register sets unsigned short; a change between two word types keeps the value
        // type.
        if (IsBitType(t.m_Type.AsInteger()))
            t.m_ValueType = mbDiscrete;
        else if (IsBitType(before))
            t.m_ValueType = mbUShort;
        vessa::RefreshMenu(*this, true);
    }
    // Runs after every edit, not just after Type and ValueType.
    ShowHide();
    return vessa::MenuResult(result);
}
