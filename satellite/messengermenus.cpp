/*
 * Builds the front-panel menus for a transmitter's two messengers. Settings menus edit a copy of a
 * property, stop the transmitter when the change needs it, store the value under the setup write
 * lock, and then refresh which properties are visible. Outputs menus list a messenger's tags and
 * open a tag's own menu. Message menus show the formatted message with its character count and air
 * time, and let SET send it at once. Every handler returns through MenuResult, so only system
 * events leave a menu.
 */
#include "satellite/messengermenus.h"

#include <initializer_list>

#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "platform/kernel/clock.h"
#include "satellite/corvane.h"
#include "satellite/internal/menuhelpers.h"
#include "satellite/randomtag.h"
#include "satellite/randomtagmenu.h"
#include "satellite/selftimedtag.h"
#include "satellite/selftimedtagmenu.h"
#include "setup/setup.h"

using corvanemenus::MenuResult;

namespace {

// In milliseconds: how long an edit waits for the setup write lock before giving up, and how long
// the self-timed test waits for the transmitter to stop.
constexpr DWORD kSetupLockWait = 1000;
constexpr DWORD kStopWait = 120000;
// Milliseconds a built message menu is kept before another build is allowed.
constexpr ULONGLONG kBuildPeriod = 1000;
// Used as both the normal and the hint display time of the list and message items.
constexpr int kAlternateTime = 4000;

void AddEditors(TDisplayMenu& menu, std::initializer_list<TProperty*> properties) {
    for (TProperty* p : properties) menu.AddItem(*new TEditProperty(*p));
}

// The messenger's setting edited: the transmitter stopped first while the messenger sends (or is
// being switched on), then the value stored under the setup's write lock. updated tells whether
// the setting took the value.
EDisplayEvents EditSetting(TCorvane& corvane, TProperty& property, TProperty& enabled, bool mayStop, bool& updated) {
    // Cleared first so that every early return reports that nothing was stored.
    updated = false;
    // Editing a copy leaves the live property untouched until the edit ends with SET and the lock
    // is taken, so a cancelled edit changes nothing.
    TProperty copy(property);
    EDisplayEvents event = dorsel.EditProperty(copy);
    if (event != SET) return event;
    // Example: Enabled is 0 and the user sets Enabled to 1, so sends is true and the transmitter
    // stops. Enabled is 1 and the user sets it to 0, so sends is still true from the current
    // value.
    const bool sends = enabled.AsInteger() != 0 || (&property == &enabled && copy.AsInteger() != 0);
    if (mayStop && sends) corvanemenus::StopForChange(corvane);
    // If the lock is not taken within 1000 ms, the transmitter may already have been stopped, yet
    // the value is not stored. The event then comes from the failure message.
    if (Setup.LockWrite(kSetupLockWait)) {
        property.Update(copy);
        Setup.UnlockWrite();
        updated = true;
    } else {
        event = dorsel.Message(L"Failed to update:", L"Setup is locked");
    }
    return event;
}

// The list of a messenger's outputs: full name, the content text (or nothing), two hints.
TDisplayItem* OutputItem(TOutputTag& tag, const CString& content) {
    // The item's own hint is empty; the two alternating hints are set just below.
    auto* item = new TDisplayItem(tag.GetFullName(), content, L"");
    item->m_AltHints = {L"SET to change", L"RIGHT for details"};
    item->m_nNormalTime = kAlternateTime;
    item->m_dwHintTime = kAlternateTime;
    return item;
}

void InitOutputsMenu(TDisplayMenu& menu) {
    menu.m_strName = L"Select outputs";
    menu.m_strValue = L"RIGHT to select";
    menu.m_strEndText = L"End Select outputs";
    menu.SetAlwaysBuild(true);
}

}  // namespace

// ======================= TSelfTimedSettingsMenu =======================

TSelfTimedSettingsMenu::TSelfTimedSettingsMenu(TCorvane& transmitter)
    : m_Corvane(transmitter), m_Messenger(transmitter.m_SelfTimed) {
    SetTitle(L"SelfTimed Settings");
}

// The outputs submenu comes after the editors. Visibility is applied last so that hidden
// properties start hidden.
void TSelfTimedSettingsMenu::BuildMenu() {
    TSelfTimedMsgr& m = m_Messenger;
    AddEditors(*this, {&m.Enabled, &m.Time, &m.Interval, &m.Channel, &m.CenterWindow, &m.WindowLength, &m.Type,
                       &m.Format, &m.NumVals, &m.AppendLatLon, &m.AppendBattery, &m.EnableSatID2, &m.SatID2,
                       &m.SCDChannel});
    m_pOutputsMenu = new TSelfTimedOutputsMenu(m);
    AddItem(*m_pOutputsMenu);
    ShowHideProperties();
}

// Format, CenterWindow and the three INSAT/SCD properties are first reset to their default
// visibility, then adjusted for the type. Without the reset, switching from INSAT to another type
// would leave Format hidden.
void TSelfTimedSettingsMenu::ShowHideProperties() {
    TSelfTimedMsgr& m = m_Messenger;
    m.NumVals.Show(m.IsNumValsShared());
    for (TProperty* p : {&m.EnableSatID2, &m.SatID2, &m.SCDChannel}) p->Show(false);
    m.Format.Show(true);
    m.CenterWindow.Show(true);
    if (m.IsInsat()) {
        m.Format.Show(false);
        m.EnableSatID2.Show(true);
        m.SatID2.Show(m.EnableSatID2.AsInteger() != 0);
    } else if (m.Type == L"ARGOS/SCD") {
        m.SCDChannel.Show(true);
    } else if (m.Type == L"EUMET HRDCP 1200" || m.Type == L"EUMET SRDCP 100") {
        m.CenterWindow.Show(false);
    }
}

// Items that are not editors, such as the outputs submenu, go to the base handler.
EDisplayEvents TSelfTimedSettingsMenu::OnSetSubItem() {
    auto* item = dynamic_cast<TEditProperty*>(GetItem(GetIndex()));
    if (!item) return MenuResult(TDisplayMenu::OnSetSubItem());
    TSelfTimedMsgr& m = m_Messenger;
    TProperty& property = item->GetProperty();
    bool updated = false;
    // Every self-timed setting may stop the transmitter while the messenger sends.
    const EDisplayEvents event = EditSetting(m_Corvane, property, m.Enabled, true, updated);
    if (updated) {
        ShowHideProperties();
        // Those types have no window to centre.
        if (&property == &m.Type && (m.Type == L"EUMET HRDCP 1200" || m.Type == L"EUMET SRDCP 100"))
            m.CenterWindow = false;
        // A change of Time or Interval is passed to every tag through its OnScheduleChange.
        if (&property == &m.Interval || &property == &m.Time)
            for (int i = 0; i < m.GetTagCount(); ++i) m.GetTag(i)->OnScheduleChange();
    }
    // The displays are updated even when the edit was cancelled or refused.
    UpdateDisplays();
    return MenuResult(event);
}

// ======================= TRandomSettingsMenu =======================

TRandomSettingsMenu::TRandomSettingsMenu(TCorvane& transmitter)
    : m_Corvane(transmitter), m_Messenger(transmitter.m_Random) {
    SetTitle(L"Random Settings");
}

void TRandomSettingsMenu::BuildMenu() {
    TRandomMsgr& m = m_Messenger;
    AddEditors(*this, {&m.Enabled, &m.NormalRate, &m.AlarmRate, &m.BurstRate, &m.NumAttempts, &m.Channel, &m.Type,
                       &m.Format, &m.NumVals, &m.GroupLabel, &m.AppendLatLon});
    m_pOutputsMenu = new TRandomOutputsMenu(m);
    AddItem(*m_pOutputsMenu);
    ShowHideProperties();
}

// NumVals is offered only for the "Bin Int" format.
void TRandomSettingsMenu::ShowHideProperties() { m_Messenger.NumVals.Show(m_Messenger.Format == L"Bin Int"); }

EDisplayEvents TRandomSettingsMenu::OnSetSubItem() {
    auto* item = dynamic_cast<TEditProperty*>(GetItem(GetIndex()));
    if (!item) return MenuResult(TDisplayMenu::OnSetSubItem());
    TRandomMsgr& m = m_Messenger;
    TProperty& property = item->GetProperty();
    // What only shapes the message text needs no stop.
    const bool mayStop = &property != &m.NumVals && &property != &m.Format && &property != &m.GroupLabel;
    bool updated = false;
    const EDisplayEvents event = EditSetting(m_Corvane, property, m.Enabled, mayStop, updated);
    // Only a stored value changes visibility, since only Format affects it.
    if (updated) ShowHideProperties();
    UpdateDisplays();
    return MenuResult(event);
}

// ======================= outputs menus =======================

TSelfTimedOutputsMenu::TSelfTimedOutputsMenu(TSelfTimedMsgr& messenger) : m_Messenger(messenger) {
    InitOutputsMenu(*this);
}

void TSelfTimedOutputsMenu::BuildMenu() {
    for (int i = 0; i < m_Messenger.GetTagCount(); ++i) {
        TSelfTimedTag* tag = m_Messenger.GetTag(i);
        // Each item's value is that tag's Content text.
        AddItem(*OutputItem(*tag, CString(tag->Content.AsCString())));
    }
}

EDisplayEvents TSelfTimedOutputsMenu::OpenTag(bool edit) {
    // An index past the tags, such as the end item, selects nothing and just refreshes.
    TSelfTimedTag* tag = GetIndex() < m_Messenger.GetTagCount() ? m_Messenger.GetTag(GetIndex()) : nullptr;
    if (!tag) return EVENT_REFRESH;
    TSelfTimedTagMenu menu(*tag);
    // The tag menu starts by editing its first item, the content.
    if (edit) dorsel.Write(SET);
    const EDisplayEvents result = menu.Run();
    // The list is rebuilt so that edited content shows. When a terminal is active, only the
    // terminal text is prepared.
    if (!dorsel.IsTerminalActive())
        RebuildMenu();
    else
        PrepareTerminalText();
    return MenuResult(result);
}

EDisplayEvents TSelfTimedOutputsMenu::OnSetSubItem() { return OpenTag(true); }
EDisplayEvents TSelfTimedOutputsMenu::OnRightSubItem() { return OpenTag(false); }

TRandomOutputsMenu::TRandomOutputsMenu(TRandomMsgr& messenger) : m_Messenger(messenger) { InitOutputsMenu(*this); }

void TRandomOutputsMenu::BuildMenu() {
    // Random items carry no content text, only the tag's full name and hints.
    for (int i = 0; i < m_Messenger.GetTagCount(); ++i) AddItem(*OutputItem(*m_Messenger.GetTag(i), CString()));
}

// SET and RIGHT both open the tag menu without starting an edit, and the list is not rebuilt
// afterwards.
EDisplayEvents TRandomOutputsMenu::OpenTag() {
    TRandomTag* tag = GetIndex() < m_Messenger.GetTagCount() ? m_Messenger.GetTag(GetIndex()) : nullptr;
    if (!tag) return EVENT_REFRESH;
    TRandomTagMenu menu(*tag);
    return MenuResult(menu.Run());
}

EDisplayEvents TRandomOutputsMenu::OnSetSubItem() { return OpenTag(); }
EDisplayEvents TRandomOutputsMenu::OnRightSubItem() { return OpenTag(); }

// ======================= message menus =======================

TMessageMenu::TMessageMenu(TCorvane& transmitter, const wchar_t* title) : m_Corvane(transmitter) {
    m_strName = title;
    m_strValue = L"RIGHT shows details";
    m_strEndText.Format(L"End %s", title);
    SetAlwaysBuild(true);
}

// Example: the menu was built at tick 5000. A request at 5400 keeps the old build, since 400 <
// 1000; a request at 6200 builds again. The first request always builds, because m_bBuilt is
// false.
void TMessageMenu::RebuildMenu() {
    // Formatting the message costs: a second build within a second keeps the first.
    if (m_bBuilt && GetTickCount64() - m_nLastBuild < kBuildPeriod) return;
    TDisplayMenu::RebuildMenu();
}

// The timestamp is taken after Compute, so the one-second period counts from the end of the
// formatting.
void TMessageMenu::BuildMenu() {
    Compute();
    m_pMessageItem = new TDisplayItem(m_strMessage, L"SET to transmit now", L"DOWN: message stats");
    m_pMessageItem->m_dwHintTime = kAlternateTime;
    AddItem(*m_pMessageItem);
    m_pStatsItem = new TDisplayItem(L"", L"", L"");
    AddItem(*m_pStatsItem);
    WriteStatistics();
    m_nLastBuild = GetTickCount64();
    m_bBuilt = true;
}

// Does nothing until BuildMenu has made both items. The statistics are always rewritten, but the
// message text only when RefreshesMessageFor accepts the index.
void TMessageMenu::UpdateItem(int index) {
    if (!m_pMessageItem || !m_pStatsItem) return;
    Compute();
    if (RefreshesMessageFor(index)) m_pMessageItem->m_strName = m_strMessage;
    WriteStatistics();
}

void TMessageMenu::WriteStatistics() {
    m_pStatsItem->m_strName.Format(L"Num chars = %s", m_strChars.GetString());
    m_pStatsItem->m_strValue.Format(L"Num secs = %s", m_strSeconds.GetString());
}

// When the build fails, whatever text BuildMessageText left is shown with counts of 0 and 0.0.
void TMessageMenu::Compute() {
    CString text;
    if (!BuildMessageText(text)) {
        m_strMessage = text;
        m_strChars = L"0";
        m_strSeconds = L"0.0";
        return;
    }
    m_strMessage = text;
    Statistics(text.GetLength(), GetTypeText(), IsInsat(), m_Corvane.IsV2(), m_strChars, m_strSeconds);
}

// Example: GOES 300 with 10 characters and no V2 gives (40 + 125) / 150 = 1.1, shown as " 1.10".
// INSAT with 50 characters shows "25(2)". A type not listed keeps 0 seconds.
void TMessageMenu::Statistics(int n, const CString& type, bool insat, bool v2, CString& chars, CString& seconds) {
    chars.Format(L"%d", n);
    double secs = 0;
    if (insat) {
        chars.Format(L"%d(%d)", 25, n / 25);
        secs = 0.087;
    } else if (type == L"GOES 100" || type == L"CGMS 100 INTL" || type == L"EUMET SRDCP 100" ||
               type == L"Japan MTSAT 100" || type == L"Feng Yun FY") {
        secs = n * 0.08 + 1.54;
    } else if (type == L"GOES 300" || type == L"Japan MTSAT 300") {
        secs = (n * 4 + (v2 ? 133 : 125)) / 150.0;
    } else if (type == L"GOES 1200") {
        secs = (n * 4 + (v2 ? 208 : 200)) / 600.0;
    } else if (type == L"EUMET HRDCP 1200") {
        secs = TCorvane::CalculateEumetsatHrdcpLength(n);
    }
    seconds.Format(L"%#5.2f", secs);
}

// SET on the message item sends it; SET on the statistics item falls through to the base handler.
EDisplayEvents TMessageMenu::OnSetSubItem() {
    if (GetItem(GetIndex()) == m_pMessageItem) return MenuResult(TestTransmission());
    return MenuResult(TDisplayMenu::OnSetSubItem());
}

// ---- self-timed ----

TSelfTimedMessageMenu::TSelfTimedMessageMenu(TCorvane& transmitter) : TMessageMenu(transmitter, L"SelfTimed message") {}

bool TSelfTimedMessageMenu::BuildMessageText(CString& text) {
    // The messenger's thread sorts them while it runs.
    if (m_Corvane.GetState() != TCorvane::Started) m_Corvane.m_SelfTimed.SortTags();
    return m_Corvane.m_SelfTimed.BuildMessageText(text);
}

CString TSelfTimedMessageMenu::GetTypeText() {
    const int index = m_Corvane.m_SelfTimed.GetSatType();
    // Entry 0 is the 100-baud GOES type whatever its name on this model.
    return index == 0 ? CString(L"GOES 100") : GetSelfTimedTypeAt(index);
}

bool TSelfTimedMessageMenu::IsInsat() { return m_Corvane.m_SelfTimed.IsInsat(); }

// Recording, when it is running, must be stopped first. If it is still running afterwards, the
// transmission is cancelled, unless a system event came back. Restarting recording is offered only
// when it was running before and no system event ended a prompt.
EDisplayEvents TSelfTimedMessageMenu::TestTransmission() {
    EDisplayEvents event = EVENT_REFRESH;
    const bool recording = Engine.IsRunning();
    if (recording) {
        event = PromptRecordingStop(true);
        if (Engine.IsRunning()) {
            if (Dorsel::IsSystemEvent(event)) return event;
            return dorsel.MessageFlash(L"Transmit cancelled", L"", -1);
        }
        if (Dorsel::IsSystemEvent(event)) return event;
    }
    // The wait's result is not checked: after at most 120000 ms the confirmation prompt follows
    // either way.
    m_Corvane.WaitForStop(kStopWait);
    event = dorsel.YesNo(L"Transmit now?");
    if (event == SET) {
        dorsel.Write(L"Sending...", L"");
        // Sends m_strMessage, the text from the last Compute, so the message shown is the one
        // sent.
        if (m_Corvane.m_SelfTimed.TransmitNow(m_strMessage))
            event = dorsel.Message(L"Transmit succeeded", L"Any key to continue");
        else
            event = dorsel.Message(L"Transmit failed", L"Check connection");
    }
    if (!recording || Dorsel::IsSystemEvent(event)) return event;
    event = dorsel.YesNo(L"Restart recording?");
    if (event == SET) {
        Engine.Start(true);
        dorsel.MessageFlash(L"Starting...", L"", 2000);
    }
    return event;
}

// ---- random ----

TRandomMessageMenu::TRandomMessageMenu(TCorvane& transmitter) : TMessageMenu(transmitter, L"Random message") {}

bool TRandomMessageMenu::BuildMessageText(CString& text) {
    if (m_Corvane.GetState() != TCorvane::Started) m_Corvane.m_Random.SortTags();
    return m_Corvane.m_Random.BuildMessageText(text);
}

CString TRandomMessageMenu::GetTypeText() {
    const int index = m_Corvane.m_Random.GetSatType();
    // The type name is read from the table by index, with no special case for entry 0, unlike the
    // self-timed menu.
    return g_siRandomTypes.GetAt(index);
}

// The random test neither stops recording nor waits for the transmitter; it only asks for
// confirmation.
EDisplayEvents TRandomMessageMenu::TestTransmission() {
    EDisplayEvents event = dorsel.YesNo(L"Are you sure?");
    if (event != SET) return event;
    dorsel.Write(L"Sending...", L"");
    if (m_Corvane.m_Random.TransmitNow(m_strMessage)) return dorsel.Message(L"Transmit succeeded", L"Any key to continue");
    return dorsel.Message(L"Transmit failed", L"Check connection");
}
