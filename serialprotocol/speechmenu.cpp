/*
 * Edits a stored speech message as a menu. BuildMenu splits the message into one TSpeechStepItem
 * per step, in order, and then appends a TAddStepItem, so the steps always occupy the item indices
 * before the last item; GetStep and MoveStep rely on this. Each step item offers choices that suit
 * its command, and the SpeakPhrase choices follow the nearest Language step above. Refresh
 * recomputes those choices after every add, move or delete, and after a language change. BuildText
 * joins the items back with commas. LEFT stores that text, CANCEL asks first, and both clear the
 * items so the next run rebuilds from the stored property.
 */
#include "serialprotocol/speechmenu.h"

#include <utility>

#include "base/services/dctag.h"
#include "frontpanel/dorsel.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/speechmacro.h"
#include "serialprotocol/speechmodem.h"

namespace {

// Becomes m_nNormalTime of every editable step; read-only steps get 0 instead.
constexpr int kHintDelay = 4000;

// The labels a Label, Branch, BranchNoDTMF or Call step may name: DTMF-0 to DTMF-9, DTMF-*,
// DTMF-#, DTMF-ANY and USER-0 to USER-9, 23 in all, sorted.
TStringArray LabelChoices() {
    TStringArray list;
    for (int i = 0; i <= 9; ++i) {
        CString s;
        s.Format(L"DTMF-%d", i);
        list.push_back(s);
    }
    list.emplace_back(L"DTMF-*");
    list.emplace_back(L"DTMF-#");
    list.emplace_back(L"DTMF-ANY");
    for (int i = 0; i <= 9; ++i) {
        CString s;
        s.Format(L"USER-%d", i);
        list.push_back(s);
    }
    SortNames(list);
    return list;
}

// Names of the tags for which IsCurDataTag holds, collected under the read lock of DCTagList and
// then sorted. With no such tag the list holds one empty name, so SetChoices still takes its
// selection path rather than the preset path.
TStringArray TagChoices() {
    TStringArray list;
    DCTagLock.LockRead(INFINITE);
    POSITION pos = DCTagList.GetStartPosition();
    while (pos) {
        CString key;
        TDCTag* tag = nullptr;
        DCTagList.GetNextAssoc(pos, key, tag);
        if (tag && tag->IsCurDataTag()) list.push_back(tag->GetName());
    }
    DCTagLock.UnlockRead();
    SortNames(list);
    if (list.empty()) list.emplace_back();
    return list;
}

// Commands whose argument can be edited. Any other command, including an unknown one (-1), makes
// its step read-only, and the step is written back exactly as it came.
bool IsEditable(int command) {
    switch (command) {
        case scSpeakPhrase:
        case scSpeakTag:
        case scSpeakData:
        case scSpeakLiveTag:
        case scSpeakLiveData:
        case scStoreManual:
        case scSpeakNum:
        case scPause:
        case scWaitForPass:
        case scLabel:
        case scBranch:
        case scBranchNoDTMF:
        case scCall:
        case scLanguage: return true;
        default: return false;
    }
}

// Compared without regard to case, so an argument "tank1" is not added a second time beside a
// listed "TANK1".
bool Contains(const TStringArray& list, const CString& text) {
    for (const CString& s : list)
        if (s.CompareNoCase(text) == 0) return true;
    return false;
}

}  // namespace

// ======================= TNumberedEditItem =======================

void TNumberedEditItem::UpdateText() {
    // The base text comes first, then the prefix. The position is searched on every update, so a
    // step that was moved or deleted shows its new number on the next update. An item not found in
    // its menu gets "0: ".
    TEditProperty::UpdateText();
    int position = 0;
    for (int i = 0; i < m_Menu.GetItemCount(); ++i)
        if (m_Menu.GetItem(i) == this) position = i + 1;
    m_strNamePrefix.Format(L"%d: ", position);
}

// ======================= TSpeechStepItem =======================

TSpeechStepItem::TSpeechStepItem(TSpeechMessageMenu& menu, const CString& command, const CString& argument,
                                 const CString& original)
    : TNumberedEditItem(m_Step, menu),
      m_Owner(menu),
      m_Step(command),
      m_strCommand(command),
      m_strOriginal(original),
      m_nCommand(FindSpeechCommand(command)) {
    // m_Step is built from the command, which the header gives as the name line, and holds the
    // argument as its value.
    m_Step = argument.GetString();
    m_AltHints = {CString(L"SET to change"), CString(L"RIGHT to delete/move")};
    // Read-only steps cannot be edited and wait no hint delay; editable steps wait kHintDelay
    // (4000 ms).
    const bool editable = IsEditable(m_nCommand);
    SetReadOnly(!editable);
    m_nNormalTime = editable ? kHintDelay : 0;
}

void TSpeechStepItem::SetChoices(const CString& language) {
    // A read-only step needs no choices, because its text is only written back.
    if (m_bReadOnly) return;
    TStringArray choices;
    CString preset;
    switch (m_nCommand) {
        case scSpeakPhrase:
            ListPhrases(language, choices);
            SortPhraseNames(choices);
            break;
        case scSpeakTag:
        case scSpeakData:
        case scSpeakLiveTag:
        case scSpeakLiveData:
        case scStoreManual: choices = TagChoices(); break;
        // A preset applies only when a command has no choices and the step's argument is empty.
        // For example, a new Pause step starts as "Pause 1.0".
        case scSpeakNum: preset = L"0.0"; break;
        case scPause: preset = L"1.0"; break;
        case scWaitForPass: preset = L"1"; break;
        case scLabel:
        case scBranch:
        case scBranchNoDTMF:
        case scCall: choices = LabelChoices(); break;
        case scLanguage:
            ListLanguages(choices);
            SortNames(choices);
            // English is used only if ListLanguages returns no language; otherwise the choice list
            // is not empty and the preset is ignored.
            preset = L"English";
            break;
        default: break;
    }
    const CString argument = m_Step.AsCString();
    // With no choice list, m_Choices is cleared and the selection index is set to -1, removing any
    // list left from an earlier call.
    if (choices.empty()) {
        m_Choices.clear();
        m_nSelectionIdx = -1;
        if (argument.IsEmpty() && !preset.IsEmpty()) m_Step = preset.GetString();
        return;
    }
    // A step's own argument stays among the choices: opening the message must not change it.
    if (!argument.IsEmpty() && !Contains(choices, argument)) {
        choices.push_back(argument);
        if (m_nCommand == scSpeakPhrase)
            SortPhraseNames(choices);
        else
            SortNames(choices);
    }
    SetSelection(choices);
}

CString TSpeechStepItem::GetText() const {
    // A read-only step returns its original text, so commands this editor does not edit, and
    // unknown words, survive a save unchanged, including their case and spacing.
    if (m_bReadOnly) return m_strOriginal;
    const CString argument = m_Step.AsCString();
    // For example, command "Pause" with argument "2.5" gives "Pause 2.5"; an empty argument gives
    // just "Pause".
    return argument.IsEmpty() ? m_strCommand : m_strCommand + L" " + argument;
}

void TSpeechStepItem::UpdateText() {
    TNumberedEditItem::UpdateText();
    // The key sequence is a password: only its editor shows it.
    if (m_nCommand == scWaitForPass && !m_Step.AsCString().IsEmpty()) m_strValue = SpeechMaskedPass;
}

EDisplayEvents TSpeechStepItem::EditProperty() {
    // The value before editing is kept so that a rejected edit can restore it.
    const CString before = m_Step.AsCString();
    const EDisplayEvents result = TEditProperty::EditProperty();
    if (result == SET && m_Step.AsCString().Find(L',') >= 0) {
        // A comma would split the step in two.
        m_Step = before.GetString();
        // m_bChanged is reset so the restored value is not taken as a change.
        m_bChanged = false;
        return dorsel.MessageFlash(L"Commas not allowed", L"in a speech step", -1);
    }
    return result;
}

EDisplayEvents TSpeechStepItem::OnRight() {
    // The item's index among the steps. If the item is no longer a step, the index stays -1 and
    // only the display is refreshed.
    int index = -1;
    for (int i = 0; i < m_Owner.GetStepCount(); ++i)
        if (m_Owner.GetStep(i) == this) index = i;
    if (index < 0) return EVENT_REFRESH;
    const int count = m_Owner.GetStepCount();
    const bool first = index == 0;
    const bool last = index == count - 1;
    // The hint lists only the moves that are possible. With three steps, the middle one shows
    // "SET=Delete, UP, DOWN", the first leaves out UP and the last leaves out DOWN.
    const wchar_t* hint = count == 1 ? L"SET=Delete"
                          : first    ? L"SET=Delete, DOWN"
                          : last     ? L"SET=Delete, UP"
                                     : L"SET=Delete, UP, DOWN";
    // Shown 2000 ms longer than the usual flash; the key that ends it chooses the action.
    const EDisplayEvents flash = dorsel.MessageFlash(L"Modify Speech Item:", hint,
                                                     static_cast<int>(dorsel.GetFlashDuration()) + 2000);
    // The item may go with the move: nothing of it is used after.
    TSpeechMessageMenu& menu = m_Owner;
    // UP on the first step, DOWN on the last, and any other key change nothing.
    if (flash == UP && !first)
        menu.MoveStep(index, -1);
    else if (flash == DOWN && !last)
        menu.MoveStep(index, +1);
    else if (flash == SET)
        menu.MoveStep(index, 0);
    // Only an application shutdown is passed on; every other outcome just redraws.
    return flash == APPSHUTDOWN ? APPSHUTDOWN : EVENT_REFRESH;
}

// ======================= TAddStepItem =======================

TAddStepItem::TAddStepItem(TSpeechMessageMenu& menu) : TEditProperty(m_Command), m_Owner(menu), m_Command(L"<Add Step>") {
    // The selection starts at SpeakPhrase. Its choices are all SPEECH_COMMANDS (25) names of
    // SpeechMacroNames, sorted.
    m_Command = L"SpeakPhrase";
    TStringArray names(SpeechMacroNames, SpeechMacroNames + SPEECH_COMMANDS);
    SortNames(names);
    SetSelection(names);
}

EDisplayEvents TAddStepItem::OnSet() {
    const EDisplayEvents result = EditProperty();
    // A system event leaves without adding a step. Any other result adds a step of the command now
    // selected, just above this item, and returns UP.
    if (Dorsel::IsSystemEvent(result)) return result;
    m_Owner.AddStep(m_Command.AsCString());
    return UP;
}

// ======================= TSpeechMessageMenu =======================

TSpeechMessageMenu::TSpeechMessageMenu(TProperty& message, TProperty& languageSource)
    : m_Message(message), m_LanguageSource(languageSource) {
    // The title is the message property's name.
    SetTitle(message.GetName());
}

void TSpeechMessageMenu::BuildMenu() {
    // Each rebuild starts from the source language. A Language step changes the language for the
    // steps after it, so each SpeakPhrase step lists the phrases of the language in effect at its
    // place.
    m_strLanguage = m_LanguageSource.AsCString();
    for (const CString& piece : SplitSpeechMessage(m_Message.AsCString())) {
        CString command, argument;
        // The step is split at its first space: "Pause 2.5" gives command "Pause" and argument
        // "2.5", and a step without a space is all command. The whole piece is kept as the
        // original text for read-only steps.
        const int space = piece.Find(L' ');
        if (space < 0) {
            command = piece;
        } else {
            command = piece.Left(space);
            argument = piece.Mid(space + 1);
        }
        if (command.CompareNoCase(L"Language") == 0) m_strLanguage = argument;
        auto* item = new TSpeechStepItem(*this, command, argument, piece);
        item->SetChoices(m_strLanguage);
        AddItem(*item);
    }
    // Added last. GetStep and MoveStep treat item indices as step indices, which holds only while
    // every step comes before this item.
    AddItem(*new TAddStepItem(*this));
}

void TSpeechMessageMenu::Refresh() {
    // Follows the same language chain as BuildMenu, but only SpeakPhrase steps take new choices;
    // the other steps keep theirs.
    m_strLanguage = m_LanguageSource.AsCString();
    for (int i = 0; i < GetStepCount(); ++i) {
        TSpeechStepItem* step = GetStep(i);
        if (step->GetCommand() == scLanguage) m_strLanguage = step->GetArgument();
        if (step->GetCommand() == scSpeakPhrase) step->SetChoices(m_strLanguage);
    }
}

CString TSpeechMessageMenu::BuildText() const {
    CString text;
    for (int i = 0; i < GetStepCount(); ++i) {
        // The comma goes only between steps, so a menu with no steps gives an empty message.
        if (i) text += L",";
        text += GetStep(i)->GetText();
    }
    return text;
}

int TSpeechMessageMenu::GetStepCount() const {
    int n = 0;
    // Counts by type, so the "<Add Step>" item is never counted.
    for (TDisplayItem* item : m_Items)
        if (dynamic_cast<TSpeechStepItem*>(item)) ++n;
    return n;
}

TSpeechStepItem* TSpeechMessageMenu::GetStep(int index) const {
    // The item index is used as the step index; an index out of range gives nullptr.
    return index < 0 || index >= GetStepCount() ? nullptr : dynamic_cast<TSpeechStepItem*>(GetItem(index));
}

void TSpeechMessageMenu::AddStep(const CString& command) {
    // The insertion index equals the step count, which places the step right before "<Add Step>".
    // Its original text is the bare command, which is what a read-only command writes back.
    const int at = GetStepCount();
    auto* item = new TSpeechStepItem(*this, command, CString(), command);
    m_Items.insert(m_Items.begin() + at, item);
    // SetChoices fills in the preset or the list. Refresh then gives a SpeakPhrase step the
    // phrases of any Language step above it.
    item->SetChoices(m_LanguageSource.AsCString());
    Refresh();
}

void TSpeechMessageMenu::MoveStep(int index, int direction) {
    const int count = GetStepCount();
    if (index < 0 || index >= count) return;
    // A move swaps two neighbouring items, and the cursor goes with the step.
    if (direction < 0 && index > 0) {
        std::swap(m_Items[static_cast<size_t>(index - 1)], m_Items[static_cast<size_t>(index)]);
        m_nIndex = index - 1;
    } else if (direction > 0 && index + 1 < count) {
        std::swap(m_Items[static_cast<size_t>(index)], m_Items[static_cast<size_t>(index + 1)]);
        m_nIndex = index + 1;
    } else if (direction == 0) {
        RemoveItem(index);
        // After a delete the cursor stays at the same index, which now holds the following step.
        // The exception is deleting the last of several steps: with 3 steps, deleting index 2
        // leaves the cursor on index 1. Deleting the only step leaves the cursor at 0, on "<Add
        // Step>".
        m_nIndex = index == count - 1 && index > 0 ? index - 1 : index;
    }
    // Moves and deletes can change which Language step comes before a SpeakPhrase step, so the
    // choices are recomputed.
    Refresh();
}

EDisplayEvents TSpeechMessageMenu::OnSet() {
    // Only while the menu runs, and only for a Language step, the argument is compared before and
    // after the edit. A change re-chooses the phrases of the SpeakPhrase steps.
    if (!m_bRunning) return TDisplayMenu::OnSet();
    auto* step = dynamic_cast<TSpeechStepItem*>(GetItem(m_nIndex));
    if (!step || step->GetCommand() != scLanguage) return TDisplayMenu::OnSet();
    const CString before = step->GetArgument();
    const EDisplayEvents result = TDisplayMenu::OnSet();
    if (step->GetArgument() != before) Refresh();
    return result;
}

EDisplayEvents TSpeechMessageMenu::OnCancel() {
    if (!m_bRunning) return TDisplayMenu::OnCancel();
    // The rebuilt text is compared with the stored one. Only a difference asks the question, and
    // only SET saves.
    const CString text = BuildText();
    EDisplayEvents result = CANCEL;
    if (text != m_Message.AsCString()) {
        const EDisplayEvents answer = dorsel.YesNo(L"Save the message?");
        if (answer == SET) m_Message = text.GetString();
        // A system event answer is passed on instead of CANCEL; any other answer just leaves.
        if (Dorsel::IsSystemEvent(answer)) result = answer;
    }
    // The items are freed and the menu is marked for a rebuild, so the next entry reparses the
    // stored message.
    RemoveItems();
    m_bBuildNeeded = true;
    return result;
}

EDisplayEvents TSpeechMessageMenu::OnLeft() {
    if (!m_bRunning) return TDisplayMenu::OnLeft();
    // LEFT stores the message without asking, even when it did not change.
    m_Message = BuildText().GetString();
    RemoveItems();
    m_bBuildNeeded = true;
    return LEFT;
}

EDisplayEvents TSpeechMessageMenu::OnRunExit(EDisplayEvents event) {
    // The next run shows the message as it is stored.
    m_bBuildNeeded = true;
    return TDisplayMenu::OnRunExit(event);
}
