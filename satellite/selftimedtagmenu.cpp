/*
 * Builds the front-panel pages for a transmitter's output. TCorvaneTagMenu nests a self-timed page
 * and a random page. The self-timed page lists the tag's five properties and hides those that the
 * tag's content and the messenger's format make meaningless. An edit is made on a copy of the
 * property and written back only after SET and a successful setup write lock; the tag's schedule
 * is then refreshed and visibility recomputed.
 */
#include "satellite/selftimedtagmenu.h"

#include "base/values/timetext.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "satellite/corvane.h"
#include "satellite/corvanetag.h"
#include "satellite/randomtagmenu.h"
#include "satellite/selftimedtag.h"
#include "setup/setup.h"

namespace {

// How long, in ms, an edit waits for the setup's write lock before the user is told that setup is
// locked.
constexpr DWORD kSetupLockWait = 1000;

// 256, 512 and 2048 end every menu above; anything else keeps the user here.
EDisplayEvents MenuResult(EDisplayEvents event) { return Dorsel::IsSystemEvent(event) ? event : EVENT_REFRESH; }

// Every item is labelled with the output's qualified moniker and a colon, so the same property
// names stay apart across outputs.
CString Prefix(const TOutputTag& tag) { return tag.GetOutput().GetQualifiedMoniker() + L": "; }

}  // namespace

// ======================= TSelfTimedTagMenu =======================

TSelfTimedTagMenu::TSelfTimedTagMenu(TSelfTimedTag& tag) : m_Tag(tag) {
    m_strHint = L"RIGHT shows details";
    m_nNormalTime = 4000;
    m_strEndText = L"End SelfTimed Settings";
    // The content and the messenger's format decide what shows, and both change elsewhere too.
    SetAlwaysBuild(true);
    UpdateText();
}

void TSelfTimedTagMenu::UpdateText() {
    m_strName.Format(L"Corvane COM%d", m_Tag.GetTransmitter().GetPort());
    m_strValue = L"SelfTimed Settings";
}

void TSelfTimedTagMenu::BuildMenu() {
    const CString prefix = Prefix(m_Tag);
    // Items are made for all five properties whatever the content; ShowHideProperties then hides
    // the ones that do not apply.
    for (TProperty* p : {&m_Tag.Content, &m_Tag.DataInterval, &m_Tag.DataTime, &m_Tag.NumVals, &m_Tag.Sequence}) {
        auto* item = new TEditProperty(*p);
        item->m_strNamePrefix = prefix;
        AddItem(*item);
    }
    ShowHideProperties();
}

void TSelfTimedTagMenu::ShowHideProperties() {
    TSelfTimedMsgr& msgr = m_Tag.GetTransmitter().m_SelfTimed;
    // All four start hidden, so each call recomputes visibility from scratch; Content is not in
    // this list and stays visible.
    for (TProperty* p : {&m_Tag.DataTime, &m_Tag.DataInterval, &m_Tag.NumVals, &m_Tag.Sequence}) p->Show(false);
    const EDataContents content = m_Tag.GetDataContent();
    if (content == eExclude) return;
    if (content == eIndividual) {
        m_Tag.DataTime.Show(true);
        m_Tag.DataInterval.Show(true);
        if (!msgr.IsNumValsShared()) m_Tag.NumVals.Show(true);
    }
    // 4 and 5 are the formats that FormatMessage sends to FormatNIFC and FormatNFDRS, which find
    // tags by label, so Sequence has no effect there.
    const int format = msgr.GetFormat();
    if (format != 4 && format != 5) m_Tag.Sequence.Show(true);
}

EDisplayEvents TSelfTimedTagMenu::OnSetSubItem() {
    auto* item = dynamic_cast<TEditProperty*>(GetItem(GetIndex()));
    if (!item) return MenuResult(TDisplayMenu::OnSetSubItem());
    TProperty& property = item->GetProperty();
    // Only the two schedule properties offer the reset to the measurement's schedule. SET resets
    // them and skips the editor; any other non-system answer falls through to a normal edit.
    const bool schedule = &property == &m_Tag.DataInterval || &property == &m_Tag.DataTime;
    EDisplayEvents result = EVENT_REFRESH;
    bool edit = true;
    if (schedule) {
        result = dorsel.YesNo(L"Set per measurement?");
        if (result == SET) {
            edit = false;
            if (Setup.LockWrite(kSetupLockWait)) {
                m_Tag.SetDefaultFilterProperties();
                Setup.UnlockWrite();
            } else {
                result = dorsel.Message(L"Failed to update:", L"Setup is locked");
            }
        } else if (Dorsel::IsSystemEvent(result)) {
            return result;
        }
    }
    if (edit) {
        // The editor works on a copy, so a cancelled edit or a failed lock leaves the live
        // property untouched.
        TProperty copy(property);
        result = dorsel.EditProperty(copy);
        if (result == SET) {
            dorsel.Write(L"Updating...", L"");
            if (Setup.LockWrite(kSetupLockWait)) {
                // When the content moves from Exclude to Individual, the tag's defaults are loaded
                // before the new value is written, so the schedule properties that now appear
                // start from defaults.
                const bool toIndividual = &property == &m_Tag.Content && m_Tag.GetDataContent() == eExclude &&
                                          TSelfTimedTag::GetDataContent(CString(copy.AsCString())) == eIndividual;
                if (toIndividual) m_Tag.SetDefaultProperties();
                property.Update(copy);
                // The grid is a second or more.
                if (&property == &m_Tag.DataInterval && StrToMS(m_Tag.DataInterval.AsCString().GetString()) < 1000)
                    m_Tag.DataInterval = L"00:00:01";
                // Runs under the write lock and after the one-second clamp, so the schedule sees
                // the final interval.
                m_Tag.OnScheduleChange();
                Setup.UnlockWrite();
            } else {
                result = dorsel.Message(L"Failed to update:", L"Setup is locked");
            }
        }
    }
    // Runs whatever the outcome, because a content change or a schedule reset can change what
    // should be visible; the restore index keeps the cursor on the edited item.
    ShowHideProperties();
    SetRestoreIndex(GetIndex());
    UpdateDisplays();
    return MenuResult(result);
}

// ======================= TCorvaneTagMenu =======================

TCorvaneTagMenu::TCorvaneTagMenu(TCorvaneTag& tag) : m_Tag(tag) {}

void TCorvaneTagMenu::BuildMenu() {
    auto* selfTimed = new TSelfTimedTagMenu(m_Tag.GetSelfTimedTag());
    selfTimed->m_strNamePrefix = Prefix(m_Tag);
    AddItem(*selfTimed);
    auto* random = new TRandomTagMenu(m_Tag.GetRandomTag());
    random->m_strNamePrefix = Prefix(m_Tag);
    AddItem(*random);
}
