/*
 * Implements the transmitter's settings menu, its test menu and a one-shot test transmission on
 * the front panel. TCorvaneMenu starts a background model query each time it runs. It edits copies
 * of the transmitter's properties and commits them under the setup write lock, then starts the
 * transmitter again on exit while recording runs. TCorvaneTestMenu maps each item index to a
 * status request or a confirmed command packet sent through TCorvane::Send. TCorvaneSendTestMenu
 * keeps a platform ID, channel and type, which Reset restores on every Run, and sends them as a
 * chain of settings packets before a transmit-now command.
 */
#include "satellite/corvanemenu.h"

#include <cstdint>
#include <cwchar>

#include "base/services/report.h"
#include "engine/core/engine.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "platform/kernel/sync.h"
#include "satellite/corvane.h"
#include "satellite/internal/menuhelpers.h"
#include "satellite/corvanemgr.h"
#include "satellite/internal/messengerhelpers.h"
#include "satellite/messengermenus.h"
#include "satellite/randomtagmenu.h"
#include "setup/setup.h"

using corvanemenus::MenuResult;

namespace {

// Both values are in milliseconds. kSetupLockWait is the wait for the setup write lock;
// kStatusLockWait is the lock timeout passed to Send for status, clear-status and failsafe
// commands.
constexpr DWORD kSetupLockWait = 1000;
constexpr DWORD kStatusLockWait = 5000;

// Used wherever Send returns false. The user's response to the message becomes the menu event.
EDisplayEvents CommandFailed() { return dorsel.Message(L"Command failed!", L"Check connection"); }

// An item whose value and hint take turns.
TDisplayItem* HintItem(const wchar_t* name, const wchar_t* hint) { return new TDisplayItem(name, L"", hint); }

}  // namespace

// ======================= TCorvaneMenu =======================

TCorvaneMenu::TCorvaneMenu(TCorvane& transmitter) : m_Corvane(transmitter) {
    CString title;
    // The title carries the COM port so that the menus of several transmitters can be told apart.
    title.Format(L"Corvane COM%d", m_Corvane.GetPort());
    SetTitle(title);
    m_strEndText = L"End Corvane Menu";
}

TCorvaneMenu::~TCorvaneMenu() {
    // Blocks with no timeout until a query thread started by Run has ended.
    if (m_hQueryThread) WaitForSingleObject(m_hQueryThread.get(), INFINITE);
}

DWORD TCorvaneMenu::QueryModelProc(LPVOID param) {
    // The thread's argument is the transmitter that Run passed in. The return code is always 0.
    static_cast<TCorvane*>(param)->QueryModel();
    return 0;
}

EDisplayEvents TCorvaneMenu::Run() {
    // One query at a time; the menu does not wait for it.
    if (m_hQueryThread && WaitForSingleObject(m_hQueryThread.get(), 0) == WAIT_OBJECT_0) m_hQueryThread.reset();
    // The handle is dropped only after a zero-time wait shows the thread has finished. A query
    // still running therefore keeps its handle and no second thread starts until a later Run.
    if (!m_hQueryThread) m_hQueryThread.reset(StartWorkerThread(&QueryModelProc, &m_Corvane, THREAD_PRIORITY_NORMAL));
    const EDisplayEvents result = TDisplayMenu::Run();
    const TCorvane::EState state = m_Corvane.GetState();
    // This runs only after the user leaves the menu. An edit that stopped the transmitter through
    // StopForChange is undone here when recording runs and the transmitter is neither Started nor
    // Starting.
    if (Engine.IsRunning() && state != TCorvane::Started && state != TCorvane::Starting) {
        dorsel.Write(L"Starting corvane", L"Please wait...");
        m_Corvane.SignalStart();
    }
    return result;
}

void TCorvaneMenu::BuildMenu() {
    // The order in this list fixes the item indexes of these editors.
    for (TProperty* p : {&m_Corvane.SatID, &m_Corvane.InitCorvane, &m_Corvane.LocalTimeOffset, &m_Corvane.Antenna})
        AddItem(*new TEditProperty(*p));
    // The Antenna item always exists; it is only shown when IsV2 is true.
    m_Corvane.Antenna.Show(m_Corvane.IsV2());
    m_pSelfTimedMenu = new TSelfTimedSettingsMenu(m_Corvane);
    AddItem(*m_pSelfTimedMenu);
    m_pRandomMenu = new TRandomSettingsMenu(m_Corvane);
    AddItem(*m_pRandomMenu);
}

EDisplayEvents TCorvaneMenu::OnSetSubItem() {
    auto* item = dynamic_cast<TEditProperty*>(GetItem(GetIndex()));
    if (!item) return MenuResult(TDisplayMenu::OnSetSubItem());
    TProperty& property = item->GetProperty();
    // The edit works on a copy, so a cancelled edit leaves the property untouched. The real
    // property changes only in Update, under the setup lock.
    TProperty copy(property);
    EDisplayEvents event = dorsel.EditProperty(copy);
    if (event != SET) return MenuResult(event);
    // A transmitter the station configures takes no change while its thread runs.
    const bool configured = m_Corvane.InitCorvane.AsInteger() != 0 ||
                            (&property == &m_Corvane.InitCorvane && copy.AsInteger() != 0);
    // Stopping happens when InitCorvane is already set or when this edit turns it on. For example,
    // changing InitCorvane from 0 to 1 stops the transmitter before the new value is stored.
    if (configured) corvanemenus::StopForChange(m_Corvane);
    // Waits at most 1 s. On a timeout the edit is dropped, and the event from the failure message
    // is returned instead of SET.
    if (Setup.LockWrite(kSetupLockWait)) {
        property.Update(copy);
        Setup.UnlockWrite();
    } else {
        event = dorsel.Message(L"Failed to update:", L"Setup is locked");
    }
    // The display is refreshed after both success and failure.
    UpdateDisplays();
    return MenuResult(event);
}

// ======================= TCorvaneTestMenu =======================

TCorvaneTestMenu::TCorvaneTestMenu(TCorvane& transmitter) : m_Corvane(transmitter) {
    CString title;
    title.Format(L"Corvane COM%d Test", m_Corvane.GetPort());
    SetTitle(title);
    UpdateEnd();
}

void TCorvaneTestMenu::UpdateEnd() { m_strEndText = L"End Corvane Menu"; }

void TCorvaneTestMenu::BuildMenu() {
    // Items are added in EItems order, which OnSetSubItem and OnRightSubItem rely on when they
    // switch on GetIndex.
    AddItem(*new TSelfTimedMessageMenu(m_Corvane));
    AddItem(*new TRandomMessageMenu(m_Corvane));
    AddItem(*new TCorvaneSendTestMenu(m_Corvane));
    TDisplayItem* status = HintItem(L"Corvane status", L"RIGHT shows details");
    // Lets RIGHT on the status item reach OnRightSubItem, which shows the same status page as SET.
    status->m_bRightAction = true;
    AddItem(*status);
    AddItem(*HintItem(L"Clear status", L"SET clears status"));
    AddItem(*HintItem(L"Reset failsafe", L"SET resets failsafe"));
    AddItem(*HintItem(L"Reset Corvane", L"SET to reset corvane"));
    AddItem(*HintItem(L"Set factory defaults", L"SET to command corvane to factory defaults"));
}

EDisplayEvents TCorvaneTestMenu::OnSetSubItem() {
    switch (GetIndex()) {
        case eStatus: return MenuResult(Status());
        case eClearStatus: return MenuResult(Confirmed(eOPCODE_CLEAR_SYSTEM_STATUS, kStatusLockWait));
        case eResetFailsafe: return MenuResult(Confirmed(eOPCODE_RESET_FAILSAFE, kStatusLockWait));
        // A reset and the factory defaults wait for the lock without limit. Status, clear-status
        // and failsafe commands give up after 5 s.
        case eReset: return MenuResult(Confirmed(eOPCODE_RESET_SYSTEM, INFINITE));
        case eFactoryDefaults: return MenuResult(FactoryDefaults());
        default: return MenuResult(TDisplayMenu::OnSetSubItem());
    }
}

EDisplayEvents TCorvaneTestMenu::OnRightSubItem() {
    if (GetIndex() == eStatus) return MenuResult(Status());
    return MenuResult(TDisplayMenu::OnRightSubItem());
}

EDisplayEvents TCorvaneTestMenu::Status() {
    dorsel.Write(L"Retrieving status", L"Please wait...");
    CPacket reply;
    if (!m_Corvane.Send(CPacket(eOPCODE_GET_ASCII_SYSTEM_STATUS), reply, false, kStatusLockWait))
        return CommandFailed();
    // An empty reply shows no page and only refreshes the menu.
    if (reply.GetLength() == 0) return EVENT_REFRESH;
    return dorsel.DisplayPage(reply.GetText());
}

EDisplayEvents TCorvaneTestMenu::Confirmed(uint16_t opcode, DWORD lockTimeout) {
    const EDisplayEvents answer = dorsel.YesNo(L"Are you sure?");
    // Any answer but SET is passed back unchanged and nothing is sent.
    if (answer != SET) return answer;
    CPacket reply;
    if (!m_Corvane.Send(CPacket(opcode), reply, false, lockTimeout)) return CommandFailed();
    return EVENT_REFRESH;
}

EDisplayEvents TCorvaneTestMenu::FactoryDefaults() {
    EDisplayEvents event = dorsel.YesNo(L"Are you sure?");
    if (event != SET) return event;
    // The recording-stop prompt appears only while the engine runs. A system event from that
    // prompt is returned at once.
    if (Engine.IsRunning()) {
        event = PromptRecordingStop(true);
        if (Dorsel::IsSystemEvent(event)) return event;
    }
    // The command goes out only when recording is stopped. If the user kept recording, the
    // prompt's event is returned without sending.
    if (Engine.GetRecState() != CEngine::eStopped) return event;
    Report.Debug(L"Resetting corvane to factory defaults!");
    CPacket reply;
    if (!m_Corvane.Send(CPacket(eOPCODE_FACTORY_DEFAULTS), reply, false, INFINITE)) return CommandFailed();
    return dorsel.Message(L"Command sent!", L"");
}

// ======================= TCorvaneSendTestMenu =======================

TCorvaneSendTestMenu::TCorvaneSendTestMenu(TCorvane& transmitter) : m_Corvane(transmitter) {
    m_strName = L"Send to Brenik";
    m_strValue = L"RIGHT shows details";
    m_strEndText = L"End Send to Brenik";
    m_Types[0] = L"GOES 300";
    m_Types[1] = L"GOES 1200";
    // Copied once at construction, so later rewrites of entry 0 are not seen by this menu.
    m_Types[2] = GetSelfTimedTypeEntry0();
    Reset();
}

void TCorvaneSendTestMenu::Reset() {
    m_strSatID = CorvaneMgr.TestPlatformID.AsCString();
    if (m_Corvane.IsV2()) {
        // A V2 starts at channel 195 with type index 0 ("GOES 300"). Other models start at channel
        // 151 with index 2, the self-timed list's entry 0.
        m_nChannel = 195;
        m_nType = 0;
    } else {
        m_nChannel = 151;
        m_nType = 2;
    }
}

// A V2 offers only "GOES 300" and "GOES 1200". Other models also offer the copied entry 0.
int TCorvaneSendTestMenu::TypeCount() const { return m_Corvane.IsV2() ? 2 : 3; }

EDisplayEvents TCorvaneSendTestMenu::Run() {
    Reset();
    return TDisplayMenu::Run();
}

void TCorvaneSendTestMenu::BuildMenu() {
    Reset();
    const wchar_t* names[3] = {L"Satellite ID", L"Channel", L"Type"};
    for (int i = 0; i < 3; ++i) {
        // Items 0–2 line up with eSatID, eChannel and eType; eSend is item 3.
        m_pItems[i] = new TDisplayItem(names[i], L"?", L"Press SET to change");
        AddItem(*m_pItems[i]);
    }
    m_pItems[eSend] = HintItem(L"Send to Brenik", L"SET to transmit now");
    AddItem(*m_pItems[eSend]);
}

void TCorvaneSendTestMenu::UpdateItem(int) {
    // Items are null until BuildMenu has run, so an earlier update does nothing.
    if (!m_pItems[eSatID]) return;
    m_pItems[eSatID]->m_strValue = m_strSatID;
    m_pItems[eChannel]->m_strValue.Format(L"%d", m_nChannel);
    m_pItems[eType]->m_strValue = m_Types[m_nType];
}

EDisplayEvents TCorvaneSendTestMenu::OnSetSubItem() {
    EDisplayEvents event = EVENT_REFRESH;
    switch (GetIndex()) {
        case eSatID: {
            CString id = m_strSatID;
            event = dorsel.EditHEX(id, L"Satellite ID");
            if (event == SET) m_strSatID = id;
            break;
        }
        case eChannel: {
            int channel = m_nChannel;
            event = dorsel.EditInt(channel, L"Channel", 3);
            if (event == SET) m_nChannel = channel;
            break;
        }
        case eType: {
            // A stored index beyond the current count opens the editor at 0. For example, index 2
            // on a V2 shows as "GOES 300".
            int type = m_nType < TypeCount() ? m_nType : 0;
            const wchar_t* choices[3] = {m_Types[0].GetString(), m_Types[1].GetString(), m_Types[2].GetString()};
            event = dorsel.EditSelection(choices, TypeCount(), type, L"Type", false);
            if (event == SET) m_nType = type;
            break;
        }
        case eSend: event = Send(); break;
        default: event = TDisplayMenu::OnSetSubItem(); break;
    }
    return MenuResult(event);
}

EDisplayEvents TCorvaneSendTestMenu::Send() {
    EDisplayEvents event = dorsel.YesNo(L"Send tx Brenik now?");
    if (event != SET) return event;
    event = PromptRecordingStop(true);
    // The run continues only when the prompt returns EVENT_REFRESH; any other event ends it before
    // anything is sent.
    if (event != EVENT_REFRESH) return event;

    dorsel.Write(L"Sending setup...", L"");
    // The common and self-timed settings go first, so that the test's ID, channel and rate below
    // are sent after them.
    m_Corvane.SendCommonSettings();
    m_Corvane.m_SelfTimed.SendSettings();

    const CString type = m_Types[m_nType];
    CPacket request, reply;
    request.SetOpcode(eOPCODE_SET_STS_TX_SAT_ID);
    // The ID is parsed as hexadecimal; for example, "0000ABCD" becomes 0xABCD. Parsing stops at
    // the first non-hex character.
    request.SetLong(static_cast<uint32_t>(std::wcstoul(m_strSatID.GetString(), nullptr, 16)));
    // Each later step runs only while every earlier one succeeded, so ok records the first
    // failure.
    bool ok = m_Corvane.Send(request, reply, false, INFINITE);
    if (ok) {
        request.SetOpcode(eOPCODE_SET_STS_TX_CHANNEL);
        request.SetShort(static_cast<uint16_t>(m_nChannel));
        ok = m_Corvane.Send(request, reply, false, INFINITE);
    }
    if (ok) {
        request.SetOpcode(eOPCODE_SET_STS_TX_BAUD_RATE);
        // The chosen type name is turned into the transmitter's code by the self-timed messenger.
        request.SetShort(m_Corvane.m_SelfTimed.GetTypeCode(type));
        ok = m_Corvane.Send(request, reply, false, INFINITE);
    }
    if (m_Corvane.IsV2()) {
        // Its failure does not stop the test; a refusal is worth a line.
        CPacket power = messenger::PowerRequest(m_Corvane.GetOutputPower(type));
        reply.Clear();
        // The power request is sent even after an earlier failure. A reply whose first byte is 0
        // is taken as a refusal and only logged.
        if (m_Corvane.Send(power, reply, false, INFINITE) && reply.GetLength() > 0 && reply.GetFirstByte() == 0)
            Report.Warning(L"Corvane rejected set output power command");
    }
    reply.Clear();
    // The rejection query is always sent. Non-empty text ends the run early with a scroll page,
    // which skips transmit-now and the restart prompt.
    m_Corvane.Send(CPacket(eOPCODE_GET_SETTINGS_REJECTION), reply, false, INFINITE);
    const CString rejection = reply.GetText();
    if (!rejection.IsEmpty()) {
        Report.Warning(L"Send to Brenik failed: %s", rejection);
        return dorsel.WriteScroll(L"Command rejected:", rejection, nullptr, INFINITE);
    }
    if (ok) {
        reply.Clear();
        // Transmit-now is sent only when the whole settings chain succeeded.
        ok = m_Corvane.Send(CPacket(eOPCODE_SET_STS_TX_NOW), reply, false, INFINITE);
    }
    if (ok)
        dorsel.Message(L"Cmd sent to Corvane", L"Any key to continue");
    else
        dorsel.Message(L"Command failed", L"Check connection");

    // A restart is offered after both success and failure, because recording was stopped above.
    event = dorsel.YesNo(L"Restart recording?");
    if (event == SET) {
        Engine.Start(true);
        dorsel.MessageFlash(L"Starting...", L"", 2000);
    }
    return event;
}
