/*
 * Front-panel menus for an ALERT transmitter: its three settings with a list of its tags, each
 * tag's settings with an immediate report, and a diagnostic page of state and counters with a test
 * report. A setting is edited on a copy, then written under the setup write lock, waiting up to
 * 1000 ms for it. Afterwards the transmitter or tag is told of the change, so the schedule
 * follows. Every handler result goes through MenuResult, so only system events leave a menu and
 * anything else refreshes it.
 */
#include "alert/alertmenus.h"

#include "alert/alert.h"
#include "alert/alerttag.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "setup/setup.h"

namespace {

// Milliseconds to wait for the setup write lock before giving up with "Setup is locked".
constexpr DWORD kSetupLockWait = 1000;
// Milliseconds each tag line shows its value before alternating with its hints.
constexpr int kAlternateTime = 4000;
// Milliseconds a "Tx sent!" or "Tx error!" message stays up.
constexpr int kFlashMs = 4000;

// 256, 512 and 2048 end every menu above; anything else keeps the user here.
EDisplayEvents MenuResult(EDisplayEvents event) { return Dorsel::IsSystemEvent(event) ? event : EVENT_REFRESH; }

EDisplayEvents SetupLocked() { return dorsel.Message(L"Failed to update:", L"Setup is locked"); }

}  // namespace

// ======================= TALERTSetupMenu =======================

TALERTSetupMenu::TALERTSetupMenu(TALERT& transmitter) : m_Transmitter(transmitter) {
    EnableTitle(false);
    m_strName.Format(L"%s", m_Transmitter.GetFullName().GetString());
    m_strEndText.Format(L"End %s Menu", m_Transmitter.GetName().GetString());
}

TALERTSetupMenu::~TALERTSetupMenu() = default;

EDisplayEvents TALERTSetupMenu::Run() {
    // The start happens only after the user leaves the menu. A transmitter that is already running
    // picks up changes through the events raised by OnPostChangeProperty.
    const EDisplayEvents result = TDisplayMenu::Run();
    if (!m_Transmitter.IsRunning()) {
        CString starting;
        starting.Format(L"Starting %s", m_Transmitter.GetName().GetString());
        dorsel.Write(starting, L"Please wait...");
        m_Transmitter.SignalStart();
    }
    return result;
}

void TALERTSetupMenu::BuildMenu() {
    // The settings come first in this order, then the output list last.
    for (TProperty* p : {&m_Transmitter.Enabled, &m_Transmitter.TxTime, &m_Transmitter.BaudRate})
        AddItem(*new TEditProperty(*p));
    m_pSelectTagsItem = new TALERTSelectTagsMenu(m_Transmitter.GetTags());
    AddItem(*m_pSelectTagsItem);
}

bool TALERTSetupMenu::IsAProperty(TDisplayItem* item) { return item != m_pSelectTagsItem; }

EDisplayEvents TALERTSetupMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(GetIndex());
    auto* item = dynamic_cast<TEditProperty*>(current);
    // Anything that is not an edited property, such as the output list, goes to the base menu.
    if (!IsAProperty(current) || !item) return MenuResult(TDisplayMenu::OnSetSubItem());
    TProperty& property = item->GetProperty();
    // Editing a copy leaves the property untouched when the user cancels or OnPreChangeProperty
    // returns anything but SET.
    TProperty copy(property);
    EDisplayEvents event = dorsel.EditProperty(copy, item->IsMasked());
    if (event == SET) {
        event = m_Transmitter.OnPreChangeProperty(property, copy);
        if (event == SET) {
            if (!Setup.LockWrite(kSetupLockWait)) {
                event = SetupLocked();
            } else {
                property.Update(copy);
                // The setup lock is released before OnPostChangeProperty, so the transmitter's
                // signals run outside it.
                Setup.UnlockWrite();
                event = m_Transmitter.OnPostChangeProperty(property);
                UpdateDisplays();
            }
        }
    }
    return MenuResult(event);
}

// ======================= TALERTSelectTagsMenu =======================

TALERTSelectTagsMenu::TALERTSelectTagsMenu(TALERTTags& tags) : m_Tags(tags) {
    m_strName = L"Select outputs";
    m_strValue = L"RIGHT to select";
    m_strEndText = L"End Select outputs";
    SetAlwaysBuild(true);
}

TALERTSelectTagsMenu::~TALERTSelectTagsMenu() = default;

void TALERTSelectTagsMenu::BuildMenu() {
    // Built under the list lock, so item i is the tag GetAt(i) returns, which OpenTag relies on.
    m_Tags.Lock();
    for (TALERTTag* tag : m_Tags) {
        CString value;
        value.Format(L"Event %s, Timed %s", tag->EventTxEnabled() ? L"ON" : L"OFF",
                     tag->TimedTxEnabled() ? L"ON" : L"OFF");
        auto* item = new TDisplayItem(tag->GetFullName(), value, L"");
        item->m_AltHints = {L"SET to change", L"RIGHT for details"};
        item->m_nNormalTime = kAlternateTime;
        item->m_dwHintTime = kAlternateTime;
        AddItem(*item);
    }
    m_Tags.Unlock();
}

EDisplayEvents TALERTSelectTagsMenu::OpenTag(bool edit) {
    m_Tags.Lock();
    // The lock covers only the lookup; an index past the list gives nullptr and just a refresh.
    TALERTTag* tag = m_Tags.GetAt(GetIndex());
    m_Tags.Unlock();
    if (!tag) return EVENT_REFRESH;
    TALERTTagMenu menu(*tag);
    // The tag menu starts by acting on its first item.
    if (edit) dorsel.Write(SET);
    const EDisplayEvents result = menu.Run();
    // Rebuilt afterwards so the Event/Timed ON/OFF text reflects edits made in the tag menu.
    if (!dorsel.IsTerminalActive())
        RebuildMenu();
    else
        PrepareTerminalText();
    return MenuResult(result);
}

EDisplayEvents TALERTSelectTagsMenu::OnSetSubItem() { return OpenTag(true); }

EDisplayEvents TALERTSelectTagsMenu::OnRightSubItem() { return OpenTag(false); }

// ======================= TALERTTagMenu =======================

TALERTTagMenu::TALERTTagMenu(TALERTTag& tag) : m_Tag(tag) {
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = kAlternateTime;
    m_dwHintTime = kAlternateTime;
    m_bValueShown = true;
    m_strEndText.Format(L"End %s Settings", m_Tag.GetTransmitter().GetName().GetString());
    SetAlwaysBuild(true);
    UpdateText();
}

TALERTTagMenu::~TALERTTagMenu() = default;

void TALERTTagMenu::UpdateText() {
    TALERT& transmitter = m_Tag.GetTransmitter();
    m_strName = transmitter.GetFullName();
    m_strValue.Format(L"%s Settings", transmitter.GetName().GetString());
}

void TALERTTagMenu::BuildMenu() {
    // Ten settings in this order, then Tx Now last at index 10.
    for (TProperty* p : {&m_Tag.ALERT_ID, &m_Tag.TxInterval, &m_Tag.TxEvent, &m_Tag.HIROCInterval, &m_Tag.Threshold,
                         &m_Tag.Override, &m_Tag.Min, &m_Tag.Max, &m_Tag.TxLimit, &m_Tag.HoldOffSec})
        AddItem(*new TEditProperty(*p));
    m_pTxNowItem = new TDisplayItem(L"Tx Now", L"", L"SET to transmit now");
    AddItem(*m_pTxNowItem);
    // Each line is prefixed with the output's moniker to show which output the settings belong to.
    const CString prefix = m_Tag.GetOutput().GetQualifiedMoniker() + L": ";
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = prefix;
    ShowHideProperties();
}

void TALERTTagMenu::ShowHideProperties() {
    const TALERTTag::ETxEvent rule = m_Tag.GetTxEvent();
    // Example: txOff or txAlways hides Threshold and Override; only txHiROC shows HIROCInterval.
    const bool levels = rule != TALERTTag::txOff && rule != TALERTTag::txAlways;
    m_Tag.Threshold.Show(levels);
    m_Tag.Override.Show(levels);
    m_Tag.HIROCInterval.Show(rule == TALERTTag::txHiROC);
}

EDisplayEvents TALERTTagMenu::TxNow() {
    // Anything but SET returns without sending.
    EDisplayEvents event = dorsel.YesNo(L"Transmit value now?", INFINITE);
    if (event != SET) return event;
    TALERT& transmitter = m_Tag.GetTransmitter();
    const CSensorData reading = m_Tag.GetOutput().GetData();
    unsigned short encoded = 0;
    // Sent straight through Tx, outside the schedule. It does not change the tag's next time, but
    // it does update the transmitter's counters and last-transmit time.
    const TData report =
        transmitter.FormatBinary(reading.m_Value.AsDouble(), m_Tag.ALERT_ID.AsInteger(), m_Tag.Min.AsDouble(),
                                 m_Tag.Max.AsDouble(), m_Tag.TxLimit.AsInteger() != 0, encoded);
    // A reading that is not a number makes no report.
    const bool sent = !report.IsEmpty() && transmitter.Tx(report);
    return dorsel.MessageFlash(sent ? L"Tx sent!" : L"Tx error!", L"", kFlashMs);
}

EDisplayEvents TALERTTagMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(GetIndex());
    EDisplayEvents event = EVENT_REFRESH;
    // Tx Now is a plain TDisplayItem, so it is matched by pointer before the property cast.
    if (current && current == m_pTxNowItem) {
        event = TxNow();
    } else if (auto* item = dynamic_cast<TEditProperty*>(current)) {
        TProperty& property = item->GetProperty();
        TProperty copy(property);
        event = dorsel.EditProperty(copy, item->IsMasked());
        if (event == SET) {
            dorsel.Write(L"Updating...", L"");
            if (Setup.LockWrite(kSetupLockWait)) {
                property.Update(copy);
                Setup.UnlockWrite();
                // Under the defaults lock, TxInterval, TxLimit and HoldOffSec also become the
                // shared default values; other settings change only this tag.
                std::lock_guard<std::mutex> g(TALERTTag::DefaultsLock());
                if (&property == &m_Tag.TxInterval) {
                    // The tag replans first; then the worker is woken so it takes the new time
                    // into its plan.
                    m_Tag.UpdateNextTimedTx();
                    m_Tag.GetTransmitter().SignalReschedule();
                    TALERTTag::strDefaultTxInterval = m_Tag.TxInterval.AsCString();
                } else if (&property == &m_Tag.TxLimit) {
                    TALERTTag::bDefaultTxLimit = m_Tag.TxLimit.AsInteger() != 0;
                } else if (&property == &m_Tag.HoldOffSec) {
                    TALERTTag::dDefaultHoldOffSec = m_Tag.HoldOffSec.AsDouble();
                }
            } else {
                event = SetupLocked();
            }
        }
    } else {
        // Returns early, skipping the visibility update done for edits.
        return MenuResult(TDisplayMenu::OnSetSubItem());
    }
    // After an edit, for example of TxEvent, the shown settings follow the new rule.
    ShowHideProperties();
    UpdateDisplays();
    return MenuResult(event);
}

// The tag's menu in its output's own menu.
void* TALERTTag::CreateMenu() { return static_cast<TDisplayItem*>(new TALERTTagMenu(*this)); }

// ======================= TALERTDiagnosticMenu =======================

namespace {

// Label order matches UpdateItem's cases 0..7, with the send action last at kSendTest.
const wchar_t* const kTestItems[] = {L"Modem status", L"Next task",      L"Next task time",  L"Last tx",     L"Total tx",
                                     L"Next tx",      L"Total bytes tx", L"Total tx errors", L"Send test tx"};
constexpr int kSendTest = 8;

CString Number(int n) {
    CString s;
    s.Format(L"%d", n);
    return s;
}

}  // namespace

TALERTDiagnosticMenu::TALERTDiagnosticMenu(TALERT& transmitter) : m_Transmitter(transmitter) {
    EnableTitle(false);
    SetAlwaysBuild(true);
    UpdateText();
    UpdateEnd();
}

TALERTDiagnosticMenu::~TALERTDiagnosticMenu() = default;

void TALERTDiagnosticMenu::UpdateText() { m_strName.Format(L"%s Test", m_Transmitter.GetFullName().GetString()); }

void TALERTDiagnosticMenu::UpdateEnd() { m_strEndText.Format(L"End %s", m_Transmitter.GetFullName().GetString()); }

void TALERTDiagnosticMenu::BuildMenu() {
    for (int i = 0; i <= kSendTest; ++i) {
        // Counter rows (4, 6, 7) start at "0", the others at "None", and the send row shows "SET
        // to send".
        const wchar_t* first = i == kSendTest ? L"SET to send" : (i == 4 || i == 6 || i == 7) ? L"0" : L"None";
        AddItem(*new TDisplayItem(kTestItems[i], first, L""));
    }
    // Stops before kSendTest, since that row is an action with no value.
    for (int i = 0; i < kSendTest; ++i) UpdateItem(i);
}

void TALERTDiagnosticMenu::UpdateItem(int index) {
    TDisplayItem* item = GetItem(index);
    if (!item) return;
    TALERT& a = m_Transmitter;
    switch (index) {
        case 0: item->m_strValue = a.GetState(); break;
        case 1: item->m_strValue = TALERT::TaskToStr(a.GetTask()); break;
        case 2: item->m_strValue = a.GetTaskTime().FormatTimeDate(); break;
        case 3: item->m_strValue = a.GetLastTx().FormatTimeDate(); break;
        case 4: item->m_strValue = Number(a.GetTxCount()); break;
        case 5: item->m_strValue = a.GetNextTx().FormatTimeDate(); break;
        case 6: item->m_strValue = Number(a.GetByteCount()); break;
        case 7: item->m_strValue = Number(a.GetErrorCount()); break;
        default: break;
    }
}

EDisplayEvents TALERTDiagnosticMenu::SendTest() {
    // Starts from the last ID FormatBinary used.
    int id = m_Transmitter.GetLastALERTID();
    EDisplayEvents event = dorsel.EditInt(id, L"Enter ALERT ID:", 4);
    if (event != SET) return event;
    if (id > TALERT::kMaxID) return dorsel.Message(L"Must be <= 8191", L"");
    // A negative ID would go out as 0 (FormatBinary clips it).
    int value = 42;
    event = dorsel.EditInt(value, L"Enter value to tx:", 4);
    if (event != SET) return event;
    if (value > TALERT::kMaxValue) return dorsel.Message(L"Must be <= 2047", L"");
    if (value < 0) return dorsel.Message(L"Must be > 0", L"");
    unsigned short encoded = 0;
    // With min 0 and max 2047 the scale factor is exactly 1, so the typed value goes out
    // unchanged: 42 encodes as 42.
    const TData report = m_Transmitter.FormatBinary(value, id, 0.0, 2047.0, false, encoded);
    if (m_Transmitter.Tx(report))
        event = dorsel.MessageFlash(L"Tx sent!", L"", kFlashMs);
    else
        event = dorsel.Message(L"Tx failed!", L"");
    UpdateItem(GetIndex());
    return event;
}

EDisplayEvents TALERTDiagnosticMenu::OnSetSubItem() {
    // Only the send row acts here; the others go to the base menu.
    if (GetIndex() != kSendTest) return TDisplayMenu::OnSetSubItem();
    return MenuResult(SendTest());
}
