/*
 * Front-panel menus for a telemetry device and its tags. The device menu lists the device's common
 * settings and a "Select outputs" submenu. That submenu lists each tag with its content and opens
 * a TTelemetryTagMenu for the chosen tag. Each edit works on a copy of the property. The real
 * property is updated only after the user answers SET and the setup write lock is taken.
 * Visibility is then recomputed and dependents are told. Every handler passes its event through
 * MenuResult, so only system events leave a menu.
 */
#include "telemetry/telemetrymenus.h"

#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "setup/setup.h"
#include "telemetry/telemetrydevice.h"
#include "telemetry/telemetrytag.h"

namespace {

// The wait given to Setup.LockWrite; if the lock is not taken in time, the edit is dropped and the
// user sees "Setup is locked".
constexpr DWORD kSetupLockWait = 1000;
// Used for both the normal-text time and the hint time, so the value and the hints alternate at
// the same pace.
constexpr int kAlternateTime = 4000;

// 256, 512 and 2048 end every menu above; anything else keeps the user here.
EDisplayEvents MenuResult(EDisplayEvents event) { return Dorsel::IsSystemEvent(event) ? event : EVENT_REFRESH; }

// Returns whatever event the user answered the message with; callers pass it on through
// MenuResult.
EDisplayEvents SetupLocked() { return dorsel.Message(L"Failed to update:", L"Setup is locked"); }

}  // namespace

// ======================= TTelemetryDeviceMenu =======================

TTelemetryDeviceMenu::TTelemetryDeviceMenu(TTelemetryDevice& device) : m_Device(device) {
    m_strName = m_Device.GetFullName();
    m_strEndText.Format(L"End %s Menu", m_Device.GetName().GetString());
    EnableTitle(false);
}

// However the menu ended, a device that is not running is started before the event is returned,
// with a wait message on the display.
EDisplayEvents TTelemetryDeviceMenu::Run() {
    const EDisplayEvents result = TDisplayMenu::Run();
    if (!m_Device.IsRunning()) {
        CString starting;
        starting.Format(L"Starting %s", m_Device.GetName().GetString());
        dorsel.Write(starting, L"Please wait...");
        m_Device.SignalStart();
    }
    return result;
}

// The Select outputs item pointer is cleared before the rebuild, so IsAProperty never compares
// against an item from an earlier build. ShowHideProperties runs last, once every item exists.
void TTelemetryDeviceMenu::BuildMenu() {
    m_pSelectTagsItem = nullptr;
    AddCommonProperties();
    AddCustomProperties();
    AddSelectTagsMenu();
    ShowHideProperties();
}

// Each editor item refers to the device's own property; OnSetSubItem edits a copy and writes it
// back.
void TTelemetryDeviceMenu::AddCommonProperties() {
    for (TProperty* p : std::initializer_list<TProperty*>{&m_Device.Enabled, &m_Device.TxInterval, &m_Device.TxTime,
                                                          &m_Device.TxRetransmit, &m_Device.TxFormat, &m_Device.NumVals,
                                                          &m_Device.AlarmData})
        AddItem(*new TEditProperty(*p));
}

void TTelemetryDeviceMenu::AddSelectTagsMenu() {
    m_pSelectTagsItem = new TSelectTagsMenu(m_Device.GetTags());
    AddItem(*m_pSelectTagsItem);
}

// NumVals shows only for interleaved formats; this runs again after each edit, since TxFormat may
// have changed.
void TTelemetryDeviceMenu::ShowHideProperties() { m_Device.NumVals.Show(m_Device.IsFormatInterleaved()); }

// The Select outputs submenu is the only item that is not edited as a property.
bool TTelemetryDeviceMenu::IsAProperty(TDisplayItem* item) { return item != m_pSelectTagsItem; }

EDisplayEvents TTelemetryDeviceMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(GetIndex());
    auto* item = dynamic_cast<TEditProperty*>(current);
    // The tag submenu, or any item that is not an editor, gets the base menu's handling.
    if (!IsAProperty(current) || !item) return MenuResult(TDisplayMenu::OnSetSubItem());
    TProperty& property = item->GetProperty();
    TProperty copy(property);
    EDisplayEvents event = dorsel.EditProperty(copy, item->IsMasked());
    if (event == SET) {
        // The device may veto or alter the outcome; anything but SET leaves the property
        // untouched.
        event = m_Device.OnPreChangeProperty(property, copy);
        if (event == SET) {
            if (!Setup.LockWrite(kSetupLockWait)) {
                event = SetupLocked();
            } else {
                // The setup lock is held only around the update; the device hook and the tag
                // notifications run after it is released.
                property.Update(copy);
                Setup.UnlockWrite();
                ShowHideProperties();
                event = m_Device.OnPostChangeProperty(property);
                // Tags are told under the device's tag-list lock, following the lock order tag
                // list before tag.
                m_Device.LockTags();
                for (TTelemetryTag* tag : m_Device.GetTags()) tag->OnDevicePropertyChange(property);
                m_Device.UnlockTags();
                UpdateDisplays();
            }
        }
    }
    return MenuResult(event);
}

// ======================= TSelectTagsMenu =======================

TSelectTagsMenu::TSelectTagsMenu(TTelemetryTags& tags) : m_Tags(tags) {
    m_strName = L"Select outputs";
    m_strValue = L"RIGHT to select";
    m_strEndText = L"End Select outputs";
    // Rebuilt on every opening, so the list follows the current tags and their contents.
    SetAlwaysBuild(true);
}

void TSelectTagsMenu::BuildMenu() {
    // One item per tag, in list order; OpenTag relies on item index equal to tag index.
    for (TTelemetryTag* tag : m_Tags) {
        auto* item = new TDisplayItem(tag->GetFullName(), CString(tag->TxContent.AsCString()), L"");
        item->m_AltHints = {L"SET to change", L"RIGHT for details"};
        item->m_nNormalTime = kAlternateTime;
        item->m_dwHintTime = kAlternateTime;
        AddItem(*item);
    }
}

EDisplayEvents TSelectTagsMenu::OpenTag(bool edit) {
    const int index = GetIndex();
    // An index outside the tag list (for example, one that shrank) only refreshes the display.
    if (index < 0 || index >= m_Tags.GetSize()) return EVENT_REFRESH;
    TTelemetryTagMenu menu(*m_Tags.GetAt(index));
    // The tag menu starts by acting on its first item, the content.
    if (edit) dorsel.Write(SET);
    const EDisplayEvents result = menu.Run();
    // Rebuilding shows any content the tag menu changed; with the terminal active, only the
    // terminal text is prepared.
    if (!dorsel.IsTerminalActive())
        RebuildMenu();
    else
        PrepareTerminalText();
    return MenuResult(result);
}

EDisplayEvents TSelectTagsMenu::OnSetSubItem() { return OpenTag(true); }

EDisplayEvents TSelectTagsMenu::OnRightSubItem() { return OpenTag(false); }

// ======================= TTelemetryDiagnosticMenu =======================

TTelemetryDiagnosticMenu::TTelemetryDiagnosticMenu(TTelemetryDevice& device) : m_Device(device) {
    EnableTitle(false);
    UpdateText();
    UpdateEnd();
}

void TTelemetryDiagnosticMenu::UpdateText() { m_strName.Format(L"%s Test", m_Device.GetFullName().GetString()); }

void TTelemetryDiagnosticMenu::UpdateEnd() { m_strEndText.Format(L"End %s", m_Device.GetFullName().GetString()); }

// ======================= TTelemetryTagMenu =======================

TTelemetryTagMenu::TTelemetryTagMenu(TTelemetryTag& tag) : m_Tag(tag) {
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = kAlternateTime;
    m_dwHintTime = kAlternateTime;
    m_bValueShown = true;
    m_strEndText.Format(L"End %s Settings", m_Tag.GetDevice().GetName().GetString());
    // The content and the device's format decide what shows, and both change elsewhere too.
    SetAlwaysBuild(true);
    UpdateText();
}

void TTelemetryTagMenu::UpdateText() {
    TTelemetryDevice& device = m_Tag.GetDevice();
    m_strName = device.GetFullName();
    m_strValue.Format(L"%s Settings", device.GetName().GetString());
}

void TTelemetryTagMenu::BuildMenu() {
    for (TProperty* p : std::initializer_list<TProperty*>{&m_Tag.TxContent, &m_Tag.DataInterval, &m_Tag.DataTime,
                                                          &m_Tag.NumVals, &m_Tag.Sequence, &m_Tag.TxAlarmMode})
        AddItem(*new TEditProperty(*p));
    // Every item name gets the output's moniker, so a moniker "X" shows names like "X: " followed
    // by the property name.
    const CString prefix = m_Tag.GetOutput().GetQualifiedMoniker() + L": ";
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = prefix;
    ShowHideProperties();
}

void TTelemetryTagMenu::ShowHideProperties() {
    // Everything but TxContent is hidden first. Exclude then shows nothing more, and Individual
    // adds its own schedule and, outside interleaved formats, NumVals. Any other content adds only
    // TxAlarmMode and Sequence.
    for (TProperty* p : std::initializer_list<TProperty*>{&m_Tag.DataTime, &m_Tag.DataInterval, &m_Tag.NumVals,
                                                          &m_Tag.Sequence, &m_Tag.TxAlarmMode})
        p->Show(false);
    const ETxContent content = m_Tag.GetDataContent();
    if (content == TxContentExclude) return;
    if (content == TxContentIndividual) {
        m_Tag.DataTime.Show(true);
        m_Tag.DataInterval.Show(true);
        // The interleaving formats send the device's count for every output.
        if (!m_Tag.GetDevice().IsFormatInterleaved()) m_Tag.NumVals.Show(true);
    }
    m_Tag.TxAlarmMode.Show(true);
    m_Tag.Sequence.Show(true);
}

EDisplayEvents TTelemetryTagMenu::OnSetSubItem() {
    auto* item = dynamic_cast<TEditProperty*>(GetItem(GetIndex()));
    if (!item) return MenuResult(TDisplayMenu::OnSetSubItem());
    TProperty& property = item->GetProperty();
    TProperty copy(property);
    EDisplayEvents event = EVENT_REFRESH;
    bool edit = true;
    // For the schedule fields, SET on "per measurement" restores the defaults without opening the
    // editor. Any other non-system answer goes on to the editor, and a system event ends without
    // editing.
    if (&property == &m_Tag.DataInterval || &property == &m_Tag.DataTime) {
        event = dorsel.YesNo(L"Set per measurement?", dorsel.GetTimeout());
        if (event == SET) {
            if (Setup.LockWrite(kSetupLockWait)) {
                m_Tag.SetDefaultFilterProperties();
                m_Tag.SetDefaultNumValues();
                Setup.UnlockWrite();
                return EVENT_REFRESH;
            }
            event = SetupLocked();
            // After a lock failure, the editor is skipped so the lock message's event is returned.
            edit = false;
        } else if (Dorsel::IsSystemEvent(event)) {
            edit = false;
        }
    }
    if (edit) {
        event = dorsel.EditProperty(copy, item->IsMasked());
        if (event == SET) {
            dorsel.Write(L"Updating...", L"");
            if (Setup.LockWrite(kSetupLockWait)) {
                property.Update(copy);
                // A schedule of its own stays only with Individual content.
                if (m_Tag.GetDataContent() != TxContentIndividual) {
                    m_Tag.SetDefaultFilterProperties();
                    m_Tag.SetDefaultNumValues();
                }
                Setup.UnlockWrite();
            } else {
                event = SetupLocked();
            }
        }
    }
    // Visibility is recomputed even when nothing changed, because content or format may have been
    // changed elsewhere.
    ShowHideProperties();
    UpdateDisplays();
    return MenuResult(event);
}

// The tag's menu in its output's own menu.
void* TTelemetryTag::CreateMenu() { return static_cast<TDisplayItem*>(new TTelemetryTagMenu(*this)); }
