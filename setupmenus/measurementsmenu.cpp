/*
 * Runs the measurement-list menu. Each build adds one TMeasurementMenu per measurement, then the
 * Add, Delete, Copy and Move actions, and OnSetSubItem dispatches the entry under the cursor.
 * Delete, Copy and Move pick a measurement by title, ask for confirmation, and only then take the
 * setup write lock through BeginStructuralEdit before changing the Measurements list. Reference
 * inputs store a 1-based measurement number, so every list change rewrites those numbers
 * (InvalidateReference, CorrectReference) and Renumber resets each measurement's m_nIndex to its
 * place. Delete, Copy and Move release the lock before ShowAt redraws the list.
 */
#include "setupmenus/measurementsmenu.h"

#include <cwctype>

#include "engine/core/measurement.h"
#include "engine/inputs/input.h"
#include "engine/inputs/mux.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "setup/setup.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/internal/prompts.h"
#include "setupmenus/measurementmenu.h"

namespace {

// Copy creates its new measurement with this type name before copying the source into it.
constexpr int kInstantaneous = 6;  // the place of "Instantaneous" among the type names

// Every input of every measurement, in list order.
template <class F>
void ForEachInput(F f) {
    // Null slots in the list are skipped.
    for (TMeasurement* m : Measurements)
        if (m)
            for (TInput* input : m->m_Inputs) f(*input);
}

}  // namespace

TMeasurementsMenu::TMeasurementsMenu() {
    // Each construction makes this instance the one GetTopMenu answers.
    m_pMeasurementsMenu = this;
    m_strEndText = L"End Measurements";
    SetAlwaysBuild(true);
    UpdateText();
}

TMeasurementsMenu::~TMeasurementsMenu() {
    // The static pointer is cleared only while it still names this instance, so destroying an
    // older menu leaves a newer one reachable.
    if (m_pMeasurementsMenu == this) m_pMeasurementsMenu = nullptr;
}

void TMeasurementsMenu::UpdateText() {
    // A measurement with a nonzero Enable counts as enabled. Three enabled and one disabled give
    // "Measurements (3+1)"; four enabled give "Measurements (4)".
    int enabled = 0, disabled = 0;
    for (TMeasurement* m : Measurements) {
        if (!m) continue;
        if (m->m_Enable.AsInteger() != 0)
            ++enabled;
        else
            ++disabled;
    }
    if (disabled == 0)
        m_strName.Format(L"Measurements (%d)", enabled);
    else
        m_strName.Format(L"Measurements (%d+%d)", enabled, disabled);
}

void TMeasurementsMenu::BuildMenu() {
    // Measurement entries come first, in list order, so entry i is measurement i; ShowAt in Copy
    // and Move relies on this.
    for (TMeasurement* m : Measurements)
        if (m) AddItem(*new TMeasurementMenu(*m));
    m_pAdd = new TDisplayItem(L"Add Measurement", L"", L"Press SET to add");
    m_pDelete = new TDisplayItem(L"Delete Measurement", L"", L"Press SET to delete");
    m_pCopy = new TDisplayItem(L"Copy Measurement", L"", L"Press SET to copy");
    m_pMove = new TDisplayItem(L"Move Measurement", L"", L"Press SET to move");
    for (TDisplayItem* item : {m_pAdd, m_pDelete, m_pCopy, m_pMove}) AddItem(*item);
    // The cursor stays where the caller put it (Run starts on the first entry).
    if (m_nIndex < 0 || m_nIndex > GetItemCount()) m_nIndex = 0;
    UpdateText();
}

EDisplayEvents TMeasurementsMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(m_nIndex);
    EDisplayEvents result;
    // Action entries are matched by pointer; any other entry, such as a measurement's menu, goes
    // to the base class.
    if (current && current == m_pAdd)
        result = OnAdd();
    else if (current && current == m_pDelete)
        result = OnDelete();
    else if (current && current == m_pCopy)
        result = OnCopy();
    else if (current && current == m_pMove)
        result = OnMove();
    else
        result = TDisplayMenu::OnSetSubItem();
    // Recomputed after every action so the counts in the name follow adds and deletes.
    UpdateText();
    return vessa::MenuResult(result);
}

void TMeasurementsMenu::Renumber() {
    // The index is the place in the list, counting null slots, which themselves are not
    // renumbered.
    for (size_t i = 0; i < Measurements.size(); ++i)
        if (Measurements[i]) Measurements[i]->m_nIndex = static_cast<int>(i);
}

void TMeasurementsMenu::ShowAt(int index) {
    UpdateDisplays();
    // The cursor is clamped to 0..GetItemCount() after the displays are updated.
    m_nIndex = index < 0 ? 0 : (index > GetItemCount() ? GetItemCount() : index);
    UpdateText();
}

bool TMeasurementsMenu::ChooseMeasurement(int& index, EDisplayEvents& answer) {
    TStringArray titles;
    for (TMeasurement* m : Measurements)
        if (m) titles.push_back(m->GetTitle());
    index = 0;
    // With no measurement the selection shows "No items found" and answers CANCEL.
    answer = dorsel.EditSelection(titles, index, L"Select measurement:", false);
    // The choice counts only when it is confirmed with SET and names a slot of the list; any other
    // answer reaches the caller through answer.
    return answer == SET && index >= 0 && index < static_cast<int>(Measurements.size());
}

// ---- Add ----

EDisplayEvents TMeasurementsMenu::OnAdd() {
    vessa::TSetupWriteLock lock;
    EDisplayEvents answer = EVENT_REFRESH;
    // If the structural edit cannot begin, its answer is returned and nothing is created;
    // otherwise the lock stays held through the whole creation dialogue.
    if (!vessa::BeginStructuralEdit(lock, answer)) return answer;
    return CreateNewMeasurement();
}

// ---- Delete ----

EDisplayEvents TMeasurementsMenu::OnDelete() {
    int index = 0;
    EDisplayEvents answer = EVENT_REFRESH;
    if (!ChooseMeasurement(index, answer)) return answer;
    CString question;
    question.Format(L"Delete %s?", Measurements[static_cast<size_t>(index)]->GetTitle());
    answer = dorsel.YesNo(question);
    if (answer != SET) return answer;

    // The lock is taken only after confirmation, so the choice and the question run without it.
    vessa::TSetupWriteLock lock;
    if (!vessa::BeginStructuralEdit(lock, answer)) return answer;
    // One entry less above it: the cursor stays on the action.
    const int cursor = m_nIndex - 1;
    // References are rewritten while the measurement is still in the list, so index + 1 still
    // names it. The notices' answer replaces the lock's answer.
    answer = InvalidateReference(index);
    TMeasurement* gone = Measurements[static_cast<size_t>(index)];
    // Each input's calibration data is removed before the measurement object is deleted.
    for (TInput* input : gone->m_Inputs) input->RemoveCalibrationData();
    Measurements.erase(Measurements.begin() + index);
    delete gone;
    Renumber();
    // A default measurement that pointed at the deleted slot falls back to the first.
    if (TMeasurement::idxDefaultMeasurement == index) TMeasurement::idxDefaultMeasurement = 0;
    lock.Release();
    ShowAt(cursor);
    // CANCEL or any other answer to the notices still leaves the delete done; only a system event
    // is passed on.
    return vessa::IsSystemEvent(answer) ? answer : EVENT_REFRESH;
}

EDisplayEvents TMeasurementsMenu::InvalidateReference(int index) {
    EDisplayEvents last = SET;
    bool quiet = false;
    for (size_t mi = 0; mi < Measurements.size(); ++mi) {
        TMeasurement* m = Measurements[mi];
        if (!m) continue;
        // The number the input's measurement has once the deleted one is gone.
        const int after = static_cast<int>(mi) > index ? static_cast<int>(mi) : static_cast<int>(mi) + 1;
        for (TInput* input : m->m_Inputs) {
            const int ref = input->m_Measurement.AsInteger();
            // Example: deleting index 1 (M2). The first input of the measurement at mi 2 holding 2
            // is reported as "M2.I1 reference", since that measurement becomes M2, and is set to
            // none; an input holding 4 becomes 3.
            if (ref == index + 1) {
                if (!quiet) {
                    CString line1;
                    line1.Format(L"M%d.I%d reference", after, input->m_nIndex + 1);
                    last = dorsel.Message(line1, L"set to \"None\"");
                    // After CANCEL or a system event no further notices show, but the remaining
                    // references are still cleared and shifted.
                    quiet = last == CANCEL || vessa::IsSystemEvent(last);
                }
                input->m_Measurement = 0;
                // The output choice is cleared together with the measurement number.
                input->m_Output = 0;
            } else if (ref > index + 1) {
                input->m_Measurement = ref - 1;
            }
        }
    }
    return last;
}

// ---- Copy ----

bool TMeasurementsMenu::IsNameUnique(const CString& name) {
    ::Setup.LockRead(INFINITE);
    // The scan runs under the setup's read lock; a match with any name, ignoring case, makes the
    // name not unique.
    bool unique = true;
    for (TMeasurement* m : Measurements)
        if (m && m->m_MeasName.AsCString().CompareNoCase(name) == 0) unique = false;
    ::Setup.UnlockRead();
    return unique;
}

void TMeasurementsMenu::SuggestUniqueName(CString& name) {
    while (!IsNameUnique(name)) {
        // Trailing digits are counted: "Flow12" has 2, so the stem is "Flow", the number 12, and
        // the result "Flow13"; a name without digits gets "2" appended. Leading zeros are lost, so
        // "A07" becomes "A8".
        int digits = 0;
        while (digits < name.GetLength() && std::iswdigit(name[name.GetLength() - 1 - digits])) ++digits;
        if (digits > 0) {
            const CString stem = name.Left(name.GetLength() - digits);
            const long long n = std::wcstoll(name.Mid(name.GetLength() - digits).c_str(), nullptr, 10);
            name.Format(L"%s%lld", stem, n + 1);
        } else {
            name += L"2";
        }
    }
}

EDisplayEvents TMeasurementsMenu::OnCopy() {
    int index = 0;
    EDisplayEvents answer = EVENT_REFRESH;
    if (!ChooseMeasurement(index, answer)) return answer;
    TMeasurement& source = *Measurements[static_cast<size_t>(index)];
    CString question;
    question.Format(L"Copy %s?", source.GetTitle());
    answer = dorsel.YesNo(question);
    if (answer != SET) return answer;

    vessa::TSetupWriteLock lock;
    if (!vessa::BeginStructuralEdit(lock, answer)) return answer;
    // The copy starts as an Instantaneous measurement and is not yet in the list, so a cancelled
    // name prompt only deletes it.
    auto* copy = new TMeasurement(CString(TMeasurement::m_szTypes[kInstantaneous]));
    CString name = source.m_MeasName.AsCString();
    SuggestUniqueName(name);
    answer = dorsel.EditString(name, source.m_MeasName.GetName(), nullptr);
    if (answer != SET) {
        delete copy;
        return answer;
    }
    // The copy's inputs take calibration entries of their own (TInput::Copy).
    copy->Copy(source);
    copy->m_MeasName = name;
    // The copy is appended last, so its index is the current list size.
    copy->m_nIndex = static_cast<int>(Measurements.size());
    copy->SetDefaultOutputNames();

    answer = SET;
    // Each input on a mux is offered the next free channel, which the user may edit; a system
    // event stops the remaining prompts.
    for (TInput* input : copy->m_Inputs) {
        const CString mux = input->m_Mux.AsCString();
        if (mux == L"None") continue;
        input->m_MuxChannel = TMuxMgr::FindNextFreeChannel(mux);
        CString title = L"MuxChannel";
        if (!input->m_InputName.AsCString().IsEmpty()) title.Format(L"MuxChannel (%s)", input->m_InputName.AsCString());
        answer = vessa::EditIntProperty(input->m_MuxChannel, title);
        if (vessa::IsSystemEvent(answer)) break;
    }
    if (!vessa::IsSystemEvent(answer)) {
        // Each output with a Record ID other than empty or "<None>" is offered the next sequence
        // of that record, which the user may edit; the record is sorted after each edit.
        for (TOutput* output : copy->m_Outputs) {
            const CString id = output->m_RecordID.AsCString();
            if (id.IsEmpty() || id == L"<None>") continue;
            output->m_Sequence = LogRecs.ComputeNextSequence(id);
            CString title = L"Sequence";
            if (copy->m_Outputs.size() > 1 && !output->m_Name.AsCString().IsEmpty())
                title.Format(L"Sequence (%s)", output->m_Name.AsCString());
            answer = vessa::EditIntProperty(output->m_Sequence, title);
            LogRecs.Sort(id);
            if (vessa::IsSystemEvent(answer)) break;
        }
    }
    // The copy is added even when a system event cut the prompts short, keeping the values set so
    // far.
    Measurements.push_back(copy);
    lock.Release();
    // Measurement entries come first, so the copy's index is also its entry in the menu.
    ShowAt(copy->m_nIndex);
    return vessa::IsSystemEvent(answer) ? answer : EVENT_REFRESH;
}

// ---- Move ----

void TMeasurementsMenu::CorrectReference(int a, int b) {
    // Example: with a 0 and b 1, inputs holding 2 get 1 and inputs holding 1 get 2; all other
    // references are untouched.
    ForEachInput([a, b](TInput& input) {
        const int ref = input.m_Measurement.AsInteger();
        if (ref == b + 1)
            input.m_Measurement = a + 1;
        else if (ref == a + 1)
            input.m_Measurement = b + 1;
    });
}

EDisplayEvents TMeasurementsMenu::OnMove() {
    int index = 0;
    EDisplayEvents answer = EVENT_REFRESH;
    if (!ChooseMeasurement(index, answer)) return answer;
    // Each UP or DOWN moves the measurement one place and asks again, so it can be walked several
    // places; any other key ends the move and is returned.
    for (;;) {
        const int count = static_cast<int>(Measurements.size());
        // With one measurement or none there is nothing to swap.
        if (count <= 1) return EVENT_REFRESH;
        CString line1;
        line1.Format(L"Move %s?", Measurements[static_cast<size_t>(index)]->GetTitle());
        // The offered keys follow the position: the first cannot go up and the last cannot go
        // down.
        const wchar_t* keys = index == 0 ? L"DOWN, SET" : (index == count - 1 ? L"UP, SET" : L"UP, DOWN, SET");
        dorsel.Write(line1.GetString(), keys);
        const EDisplayEvents event = dorsel.Read();
        int other;
        if (event == UP)
            other = index - 1;
        else if (event == DOWN)
            other = index + 1;
        else
            return event;
        // A key that would go past an end redraws the question without any change.
        if (other < 0 || other >= count) continue;

        // Each step takes its own structural edit, released before the redraw. References are
        // swapped before the slots, while a and b still hold the old positions.
        vessa::TSetupWriteLock lock;
        if (!vessa::BeginStructuralEdit(lock, answer)) return answer;
        CorrectReference(index, other);
        std::swap(Measurements[static_cast<size_t>(index)], Measurements[static_cast<size_t>(other)]);
        Renumber();
        lock.Release();
        // The cursor follows the moved measurement.
        index = other;
        ShowAt(index);
    }
}
