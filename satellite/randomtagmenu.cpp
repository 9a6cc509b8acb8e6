/*
 * Shows and edits one random tag's settings on the front panel, and offers a prompt that brings
 * recording to a stop. BuildMenu adds an edit item for each of the tag's six properties, and
 * ShowHideProperties hides those that do not apply. OnSetSubItem takes the setup's write lock
 * before any edit. It offers to set the schedule fields back to the measurement's own, and it
 * requires recording to be stopped before the trigger mode changes. After a confirmed edit it
 * applies follow-on defaults, then refreshes what is shown.
 */
#include "satellite/randomtagmenu.h"

#include "base/values/timetext.h"
#include "engine/core/engine.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "platform/kernel/clock.h"
#include "satellite/corvane.h"
#include "satellite/randomtag.h"
#include "setup/setup.h"

namespace {

// How long, in ms, OnSetSubItem waits for the setup's write lock before telling the user it is
// locked.
constexpr DWORD kSetupLockWait = 1000;
// Poll period, in ms, of the display read while recording is starting or stopping.
constexpr DWORD kRecordingPoll = 100;

// 256, 512 and 2048 end every menu above; anything else keeps the user here.
EDisplayEvents MenuResult(EDisplayEvents event) { return Dorsel::IsSystemEvent(event) ? event : EVENT_REFRESH; }

}  // namespace

// Loops until dorsel's timeout has passed since entry, checking the recording state on each pass.
// Stopped returns EVENT_REFRESH. Running asks Yes/No and, on SET, calls Stop and loops to read the
// new state. A starting or stopping state shows progress and polls input for 100 ms.
EDisplayEvents PromptRecordingStop(bool wait) {
    const ULONGLONG entry = GetTickCount64();
    while (GetTickCount64() - entry < dorsel.GetTimeout()) {
        switch (Engine.GetRecState()) {
            case CEngine::eStopped: return EVENT_REFRESH;
            case CEngine::eRunning: {
                const EDisplayEvents answer = dorsel.YesNo(L"Stop recording?");
                // Any answer other than SET ends the prompt with recording left as it is.
                if (answer != SET) return answer;
                dorsel.Write(L"Recording stopping", wait ? L"Please wait..." : L"");
                // The loop then reads the state again, so a stop still in progress falls into the
                // waiting branch below.
                Engine.Stop(!wait);
                break;
            }
            default: {
                const bool starting = Engine.GetRecState() == CEngine::eStarting;
                dorsel.Write(starting ? L"Recording starting" : L"Recording stopping", L"Please wait...");
                const EDisplayEvents event = dorsel.Read(kRecordingPoll);
                // Timeouts, shutdown and a taken display keep the loop polling; any other event
                // ends the prompt with that event.
                if (event != TIMEOUT && event != APPSHUTDOWN && event != EVENT_DISPLAYTAKEN) return event;
                break;
            }
        }
    }
    return TIMEOUT;
}

TRandomTagMenu::TRandomTagMenu(TRandomTag& tag) : m_Tag(tag) {
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = 4000;
    m_strEndText = L"End Random Settings";
    // The content and the messenger's format decide what shows, and both change elsewhere too.
    SetAlwaysBuild(true);
    UpdateText();
}

void TRandomTagMenu::UpdateText() {
    m_strName.Format(L"Corvane COM%d", m_Tag.GetTransmitter().GetPort());
    m_strValue = L"Random Settings";
}

void TRandomTagMenu::BuildMenu() {
    // Each item's name carries the output's qualified moniker, so that the same property names of
    // different outputs can be told apart.
    const CString prefix = m_Tag.GetOutput().GetQualifiedMoniker() + L": ";
    for (TProperty* p : {&m_Tag.TxContent, &m_Tag.Sequence, &m_Tag.NumVals, &m_Tag.TxAlarmMode, &m_Tag.DataInterval,
                         &m_Tag.DataTime}) {
        auto* item = new TEditProperty(*p);
        item->m_strNamePrefix = prefix;
        AddItem(*item);
    }
    ShowHideProperties();
}

void TRandomTagMenu::ShowHideProperties() {
    // NumVals shows only while the random messenger's format index is 1.
    m_Tag.NumVals.Show(m_Tag.GetTransmitter().m_Random.GetFormat() == 1);
    // DataInterval and DataTime are hidden for an excluded tag.
    const bool included = m_Tag.GetDataContent() != eExcludeRT;
    m_Tag.DataInterval.Show(included);
    m_Tag.DataTime.Show(included);
}

EDisplayEvents TRandomTagMenu::OnSetSubItem() {
    // Items that are not property editors go to the base menu's handling.
    auto* item = dynamic_cast<TEditProperty*>(GetItem(GetIndex()));
    if (!item) return MenuResult(TDisplayMenu::OnSetSubItem());
    TProperty& property = item->GetProperty();
    EDisplayEvents result = EVENT_REFRESH;
    // Re-evaluates visibility, keeps the cursor on the edited item and repaints. It runs on the
    // locked path and after an edit, but not on the early returns below.
    auto refresh = [this] {
        ShowHideProperties();
        SetRestoreIndex(GetIndex());
        UpdateDisplays();
    };
    // Held until the item is done, during the user's edit too.
    if (!Setup.LockWrite(kSetupLockWait)) {
        result = dorsel.Message(L"Setup is locked", L"Please try later");
        refresh();
        return MenuResult(result);
    }
    // For the schedule fields, SET copies the measurement's interval and time and skips the edit.
    // Any other answer goes on to the editor.
    if (&property == &m_Tag.DataInterval || &property == &m_Tag.DataTime) {
        result = dorsel.YesNo(L"Set per measurement?");
        if (result == SET) {
            m_Tag.SetDefaultFilterProperties();
            Setup.UnlockWrite();
            return EVENT_REFRESH;
        }
    }
    // If recording is still not stopped after the prompt, the lock is released and the edit is
    // dropped.
    if (&property == &m_Tag.TxAlarmMode && Engine.GetRecState() != CEngine::eStopped) {
        result = PromptRecordingStop(false);
        if (Engine.GetRecState() != CEngine::eStopped) {
            Setup.UnlockWrite();
            dorsel.MessageFlash(L"Edit cancelled", L"", -1);
            return MenuResult(result);
        }
    }
    const bool wasTrigger = m_Tag.IsTrigger();
    // The editor works on a copy, so a cancelled edit leaves the property untouched; only SET
    // writes it back.
    TProperty copy(property);
    result = dorsel.EditProperty(copy);
    if (result == SET) {
        property.Update(copy);
        // The grid is a second or more.
        if (&property == &m_Tag.DataInterval && StrToMS(m_Tag.DataInterval.AsCString().GetString()) < 1000)
            m_Tag.DataInterval = L"00:00:01";
        // A new content choice re-derives the schedule fields and the value count.
        if (&property == &m_Tag.TxContent) {
            m_Tag.SetDefaultFilterProperties();
            m_Tag.SetDefaultNumValues();
        }
        // Only a change from Off to a trigger mode applies the tag's defaults; a change between
        // two trigger modes does not.
        if (!wasTrigger && m_Tag.IsTrigger()) m_Tag.SetDefaultProperties();
    }
    Setup.UnlockWrite();
    refresh();
    return MenuResult(result);
}
