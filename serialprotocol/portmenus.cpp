/*
 * Builds the settings menus of one Halvet port and saves the voice menu's edits back to the setup.
 * CreatePortSettingsMenu picks the menu class from the setup's connection kind. Each BuildMenu
 * adds the common editors, then the kind's items through AddKindItems, then the BXP settings
 * submenu last. Phone numbers are edited through TPhoneNumberItem, which puts back the earlier
 * text when an accepted edit is not a dial string. The voice menu edits its own copies of
 * AnswerMode and Language, and OnRunExit writes them back.
 */
#include "serialprotocol/portmenus.h"

#include "base/services/report.h"
#include "frontpanel/displayevents.h"
#include "frontpanel/dorsel.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/porthandler.h"
#include "serialprotocol/speechmenu.h"
#include "serialprotocol/speechmodem.h"

namespace {

// Nine choices, matching the count of 9 given with them in the voice menu; "1" is not among them.
const wchar_t* const kRingChoices[] = {L"0", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"9"};

CString ConnectionOf(const TComSetup& setup) {
    const int c = setup.GetConnection();
    // A connection outside 0 .. HALVET_CONNECTIONS-1 takes name 0, so the title never indexes past
    // the table.
    return ConnectionNames[c >= 0 && c < HALVET_CONNECTIONS ? c : 0];
}

}  // namespace

// ======================= TPhoneNumberItem =======================

EDisplayEvents TPhoneNumberItem::EditProperty() {
    // Kept so that a refused number can be restored.
    const CString before = m_Property.AsCString();
    const EDisplayEvents result = TEditProperty::EditProperty();
    if (result == SET && !IsDialString(m_Property.AsCString())) {
        // Other text would reach the modem's command line when the number is dialled.
        m_Property = before.GetString();
        // The restored text is the earlier one, so the item's changed flag is cleared with it.
        m_bChanged = false;
        Report.Warning(L"%s phone number refused: dial characters only.", PortNames[m_nIndex]);
        // The flash's event is returned instead of SET.
        return dorsel.MessageFlash(L"Number refused:", L"dial chars only", -1);
    }
    return result;
}

// ======================= TBXPSettingsMenu =======================

TBXPSettingsMenu::TBXPSettingsMenu(TComSetup& setup) : m_Setup(setup) {
    m_strName = L"BXP Settings";
    m_strEndText = L"End BXP Settings";
}

void TBXPSettingsMenu::BuildMenu() {
    // The five line timings of the remote program, edited in this order.
    for (TProperty* p : {&m_Setup.CarrierDelay, &m_Setup.ReplyDelay, &m_Setup.AckDelay, &m_Setup.NumRetries,
                         &m_Setup.RetryDelay})
        AddItem(*new TEditProperty(*p));
}

// ======================= TPortSettingsMenu =======================

TPortSettingsMenu::TPortSettingsMenu(TComSetup& setup, int index)
    : m_Setup(setup), m_nIndex(index < 0 || index >= HALVET_PORTS ? 0 : index) {
    // m_nIndex is already clamped to 0 .. HALVET_PORTS-1, so PortNames is read in range.
    m_strName.Format(L"%s %s", ConnectionOf(setup), PortNames[m_nIndex]);
    m_strEndText = L"End " + m_strName;
}

void TPortSettingsMenu::AddEditor(TProperty& p) { AddItem(*new TEditProperty(p)); }

void TPortSettingsMenu::AddPhoneNumbers() {
    // PhoneNumber(0) to PhoneNumber(9), each carrying the port index for its refusal warning.
    for (int i = 0; i < 10; ++i) AddItem(*new TPhoneNumberItem(m_Setup.PhoneNumber(i), m_nIndex));
}

void TPortSettingsMenu::BuildMenu() {
    AddEditor(m_Setup.Enabled);
    AddItem(*new TEditProperty(m_Setup.BaudRate, BaudRateNames, 9));
    AddEditor(Halvet.MasterID);
    // The kind's items go between the common editors and the submenu.
    AddKindItems();
    AddItem(*new TBXPSettingsMenu(m_Setup));
}

void TLineSettingsMenu::AddKindItems() {
    AddEditor(m_Setup.TxNormalRate);
    AddEditor(m_Setup.TxAlarmRate);
}

void TModemSettingsMenu::AddKindItems() {
    AddEditor(m_Setup.RingToAnswer);
    AddPhoneNumbers();
    AddEditor(m_Setup.RedialDelay);
    AddEditor(m_Setup.NumRedials);
}

// ======================= TVoiceSettingsMenu =======================

TVoiceSettingsMenu::TVoiceSettingsMenu(TComSetup& setup, int index) : TPortSettingsMenu(setup, index) {
    AnswerMode.SetName(L"AnswerMode");
    Language.SetName(L"Language");
}

void TVoiceSettingsMenu::AddKindItems() {
    const int mode = m_Setup.AnswerMode.AsInteger();
    // A stored mode outside 0..2 is shown as name 0.
    AnswerMode = (mode >= 0 && mode < 3 ? AnswerModeNames[mode] : AnswerModeNames[0]);
    Language = m_Setup.Language.AsCString().GetString();
    // Cleared after loading, so OnRunExit writes back only what the operator changed.
    AnswerMode.ClearModified();
    Language.ClearModified();
    // Emptied on each build, so rebuilding does not repeat the choices.
    m_Languages.clear();
    ListLanguages(m_Languages);
    // Without any language folder the one in force stays the only choice.
    if (m_Languages.empty()) m_Languages.push_back(m_Setup.Language.AsCString());
    AddItem(*new TEditProperty(AnswerMode, AnswerModeNames, 3));
    AddItem(*new TEditProperty(m_Setup.RingToAnswer, kRingChoices, 9));
    AddItem(*new TEditProperty(Language, m_Languages));
    AddPhoneNumbers();
    AddEditor(m_Setup.RedialDelay);
    AddEditor(m_Setup.NumRedials);
    // The messages take the menu's language as it is being edited.
    AddItem(*new TSpeechMessageMenu(m_Setup.DialInMsg, Language));
    AddItem(*new TSpeechMessageMenu(m_Setup.DialOutMsg, Language));
}

EDisplayEvents TVoiceSettingsMenu::OnRunExit(EDisplayEvents event) {
    if (AnswerMode.ClearModified()) {
        const CString text = AnswerMode.AsCString();
        // The matching index is stored; text that matches no name leaves the setup's mode
        // unchanged.
        for (int i = 0; i < 3; ++i)
            if (text.Compare(AnswerModeNames[i]) == 0) m_Setup.AnswerMode = i;
    }
    if (Language.ClearModified()) {
        m_Setup.Language = Language.AsCString().GetString();
        // The manager's default language follows the port's.
        Halvet.SetDefaultLanguage(Language.AsCString());
    }
    // Only a RingToAnswer of 0 gets the report and the notice.
    if (m_Setup.RingToAnswer.AsInteger() != 0) return event;
    Report.Status(L"COM%d: Modem set not to answer", m_nIndex + 1);
    // System events pass on without the flashes.
    if (Dorsel::IsSystemEvent(event)) return event;
    EDisplayEvents flash = dorsel.MessageFlash(L"Take note that with", L"RingToAnswer set to", -1);
    // The second half is shown only when the first flash returned 0.
    if (flash == 0) flash = dorsel.MessageFlash(L"0 that the modem", L"will not be answered.", -1);
    // A shutdown from either flash replaces the event; any other flash result gives back the
    // original event.
    return flash == APPSHUTDOWN ? APPSHUTDOWN : event;
}

TDisplayMenu* CreatePortSettingsMenu(TComSetup& setup, int index) {
    // The four line kinds share one menu; an unknown kind gives null.
    switch (setup.GetConnection()) {
        case connDirect:
        case connRadio:
        case connBXP:
        case connRS485: return new TLineSettingsMenu(setup, index);
        case connModem: return new TModemSettingsMenu(setup, index);
        case connVoice: return new TVoiceSettingsMenu(setup, index);
        default: return nullptr;
    }
}
