/*
 * Attaches to an output a telemetry tag that, once the output enables it and its provider has a
 * port, watches alarm transitions in each reading: it raises an alert on the port number and
 * reports whether any alarm remains active. Its three properties are edited through a menu whose
 * name and end text come from the provider's connection and port. The mode is parsed from its text
 * on every reading, so an unlisted text becomes eUnknown and raises no alert.
 */
#include "serialprotocol/bxptelemetry.h"

#include "bxpsupport/bxp.h"
#include "engine/outputs/output.h"
#include "frontpanel/editproperty.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/speechmodem.h"

namespace {

// GetTxAlarmMode casts each entry's position to ETxAlarmMode, so this order decides which mode
// each text means.
const LPCTSTR kTxAlarmModes[] = {L"Off", L"TxIn", L"TxInAndOut"};

// Each alarm's changed flag sits 16 bits above its state bit: 0x1 becomes 0x10000, 0x2 becomes
// 0x20000, 0x100 becomes 0x1000000.
constexpr DWORD kHighAlarm = 0x1, kLowAlarm = 0x2, kROCAlarm = 0x100;
constexpr DWORD kHighChanged = 0x10000, kLowChanged = 0x20000, kROCChanged = 0x1000000;

// The connection's name of a port's settings, "N/A" when there is no port.
CString ConnectionName(const TComSetup* setup) {
    if (!setup || setup->GetPort() < 0) return L"N/A";
    const int c = setup->GetConnection();
    // A connection index outside the table falls back to the first name rather than reading past
    // it.
    return ConnectionNames[c >= 0 && c < HALVET_CONNECTIONS ? c : 0];
}

}  // namespace

// The count of 3 must match the number of entries in kTxAlarmModes.
TSelectionInfo g_siBXPTxAlarmModes(kTxAlarmModes, 3, L"", false, false, false, false);

TOutputTag* MakeBXPTelemetry(TOutput& output, TComSetup& provider) { return new TBXPTelemetry(output, provider); }

// ======================= TBXPTelemetry =======================

TBXPTelemetry::TBXPTelemetry(TOutput& output, TOutputTagProvider& provider) : TOutputTag(output, provider) {
    PrefixPhrase.Init(L"", L"PrefixPhrase");
    SuffixPhrase.Init(L"", L"SuffixPhrase");
    TxAlarmMode.Init(L"Off", L"TxAlarmMode");
    AddProperty(PrefixPhrase);
    AddProperty(SuffixPhrase);
    AddProperty(TxAlarmMode, TProperty::metaDefault, &g_siBXPTxAlarmModes);
}

TBXPTelemetry::~TBXPTelemetry() = default;

TComSetup* TBXPTelemetry::GetComSetup() const { return dynamic_cast<TComSetup*>(&m_Provider); }

CString TBXPTelemetry::GetSetupTag() {
    const TComSetup* setup = GetComSetup();
    if (!setup || setup->GetPort() < 0) return L"N/A";
    CString tag;
    // Ports are zero-based but shown one-based, so port 1 gives the connection name followed by 2.
    tag.Format(L"%s%d", ConnectionName(setup), setup->GetPort() + 1);
    return tag;
}

bool TBXPTelemetry::IsEnabled() const { return m_Output.m_IsBXPCurData.AsInteger() != 0; }

TBXPTelemetry::ETxAlarmMode TBXPTelemetry::GetTxAlarmMode() const {
    const CString mode = TxAlarmMode.AsCString();
    for (int i = 0; i < 3; ++i)
        if (mode.Compare(kTxAlarmModes[i]) == 0) return static_cast<ETxAlarmMode>(i);
    return eUnknown;
}

void TBXPTelemetry::ProcessData(CSensorData& data, bool) {
    const TComSetup* setup = GetComSetup();
    const ETxAlarmMode mode = GetTxAlarmMode();
    if (!IsEnabled() || mode == eOff || !setup || setup->GetPort() < 0) return;
    const DWORD a = data.m_AlarmBits;
    // With a = 0x10001, the high alarm entered; with a = 0x10000, it left. Both can hold at once
    // when one alarm enters while another leaves.
    const bool entered = ((a & kHighChanged) && (a & kHighAlarm)) || ((a & kLowChanged) && (a & kLowAlarm)) ||
                         ((a & kROCChanged) && (a & kROCAlarm));
    const bool left = ((a & kHighChanged) && !(a & kHighAlarm)) || ((a & kLowChanged) && !(a & kLowAlarm)) ||
                      ((a & kROCChanged) && !(a & kROCAlarm));
    if ((mode == eTxIn && entered) || (mode == eTxInAndOut && (entered || left))) BXP.RaiseAlert(setup->GetPort() + 1);
    // This runs for any mode past the early return, eUnknown included, even when no alert was
    // raised.
    if (a & (kHighChanged | kLowChanged | kROCChanged)) BXP.ChangeAlarm((a & (kHighAlarm | kLowAlarm | kROCAlarm)) != 0);
}

void* TBXPTelemetry::CreateMenu() { return static_cast<TDisplayItem*>(new TBXPTelemetryMenu(*this)); }

// ======================= TBXPTelemetryMenu =======================

TBXPTelemetryMenu::TBXPTelemetryMenu(TBXPTelemetry& tag) : m_Tag(tag) {
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = 4000;
    m_strEndText.Format(L"End %s Settings", ConnectionName(m_Tag.GetComSetup()));
    UpdateText();
}

void TBXPTelemetryMenu::UpdateText() {
    const TComSetup* setup = m_Tag.GetComSetup();
    const CString connection = ConnectionName(setup);
    if (!setup || setup->GetPort() < 0)
        m_strName = L"N/A";
    else
        m_strName.Format(L"%s COM%d:", connection, setup->GetPort() + 1);
    m_strValue.Format(L"%s Settings", connection);
    m_bVisible = m_Tag.IsEnabled();
}

CString TBXPTelemetryMenu::GetDefaultLanguage() { return Halvet.GetDefaultLanguage(); }

void TBXPTelemetryMenu::BuildMenu() {
    m_Phrases.clear();
    // This is the only empty entry, because empty names from the list are skipped, and it offers
    // no phrase as a choice.
    m_Phrases.push_back(CString());
    TStringArray names;
    ListPhrases(GetDefaultLanguage(), names);
    for (const CString& name : names)
        if (!name.IsEmpty()) m_Phrases.push_back(name);
    SortPhraseNames(m_Phrases);
    AddItem(*new TEditProperty(m_Tag.TxAlarmMode));
    AddItem(*new TEditProperty(m_Tag.PrefixPhrase, m_Phrases));
    AddItem(*new TEditProperty(m_Tag.SuffixPhrase, m_Phrases));
    const TComSetup* setup = m_Tag.GetComSetup();
    const bool voice = setup && setup->GetConnection() == connVoice;
    // Phrases are shown only for a voice connection but are kept as properties in every case.
    m_Tag.PrefixPhrase.Show(voice);
    m_Tag.SuffixPhrase.Show(voice);
}

EDisplayEvents TBXPTelemetryMenu::OnSetSubItem() {
    const EDisplayEvents result = TDisplayMenu::OnSetSubItem();
    // Displays are refreshed after the base menu has applied the sub-item, so they show the new
    // value.
    UpdateDisplays();
    return result;
}
