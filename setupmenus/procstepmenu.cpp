/*
 * Provides the processing-step menus: the shared list of step types, the inline menu of one step,
 * and an output's Processing menu. The Processing menu holds one step menu per step plus Add and
 * Delete entries. TProcStepMenu keeps its type and DataFile entries so OnSetSubItem can route
 * those two to custom prompts, and ShowHideProperties reruns whenever the type changes.
 * TProcessingMenu changes the output's step list only after BeginOutputUpdate succeeds, then
 * patches its own m_Items to match. Both menus take their type choices from BuildProcTypeList,
 * which may call Engine's hooks.
 */
#include "setupmenus/procstepmenu.h"

#include "engine/core/engine.h"
#include "engine/outputs/output.h"
#include "engine/outputs/procstep.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "setupmenus/editprotocol.h"

namespace {

// Returns the index of the first case-insensitive match, or -1 when the text is absent or the list
// is empty.
int FindNoCase(const TStringArray& list, const CString& text) {
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].CompareNoCase(text) == 0) return static_cast<int>(i);
    return -1;
}

// Bounds check for the indexes EditSelection hands back.
bool IsIndexOf(const TStringArray& list, int index) { return index >= 0 && index < static_cast<int>(list.size()); }

}  // namespace

namespace vessa {

void BuildProcTypeList(TStringArray& types, bool withNone) {
    // The list is replaced, not appended to.
    types.clear();
    // The enum range from eNone (or eLookup) up to eInvert selects the built-in names from
    // szTypes.
    for (int i = withNone ? TProcStep::eNone : TProcStep::eLookup; i <= TProcStep::eInvert; ++i)
        types.emplace_back(TProcStep::szTypes[i]);
    // Basic fills the hooks once it runs; until then only the built-in types are offered.
    if (Engine.m_lpfnCheckPrograms) Engine.m_lpfnCheckPrograms();
    if (Engine.m_lpfnGetProcList) {
        TStringArray basic;
        Engine.m_lpfnGetProcList(basic);
        // Basic names are appended as they come; a name equal to a built-in one is not removed.
        types.insert(types.end(), basic.begin(), basic.end());
    }
    // An exchange sort: short lists, and entries equal but for case keep no particular order.
    for (size_t i = 0; i + 1 < types.size(); ++i)
        for (size_t j = i + 1; j < types.size(); ++j)
            if (types[j].CompareNoCase(types[i]) < 0) std::swap(types[i], types[j]);
}

}  // namespace vessa

// ======================= TProcStepMenu =======================

TProcStepMenu::TProcStepMenu(TProcStep* step) : m_pStep(step) { SetAlwaysBuild(true); }

TProcStepMenu::~TProcStepMenu() = default;

void TProcStepMenu::BuildMenu() {
    TProcStep& s = *m_pStep;
    // The type entry is a plain item, not a property editor, so SET on it reaches ChooseType
    // rather than a generic edit.
    m_pTypeItem = new TDisplayItem(L"Processing", s.m_ProcType.AsCString(), L"Press SET to change");
    m_pTypeItem->m_nNormalTime = 4000;
    AddItem(*m_pTypeItem);
    // Method is chosen among the four entries of szLookupMethods.
    AddItem(*new TEditProperty(s.m_Method, TProcStep::szLookupMethods, 4));
    // The DataFile editor is kept so SET on it opens the file chooser instead.
    m_pDataFileItem = new TEditProperty(s.m_DataFile);
    AddItem(*m_pDataFileItem);
    for (TProperty* p : {&s.m_k0, &s.m_k1, &s.m_k2, &s.m_k3, &s.m_k4, &s.m_k5, &s.m_Slope, &s.m_Offset, &s.m_A,
                         &s.m_B, &s.m_C})
        AddItem(*new TEditProperty(*p));
    // Called after all settings are added, so it can hide those the current type doesn't use.
    ShowHideProperties();
    // Each entry takes the prefix the parent set on this inline menu.
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = m_strNamePrefix;
}

void TProcStepMenu::ShowHideProperties() {
    TProcStep& s = *m_pStep;
    const TProcStep::EProcTypes type = s.GetType();
    // For example, eSlopeOffset shows only Slope and Offset; eNone, eInvert and Basic types show
    // none of these settings.
    for (TProperty* p : {&s.m_Method, &s.m_DataFile}) p->Show(type == TProcStep::eLookup);
    for (TProperty* p : {&s.m_k0, &s.m_k1, &s.m_k2, &s.m_k3, &s.m_k4, &s.m_k5}) p->Show(type == TProcStep::ePoly);
    for (TProperty* p : {&s.m_Slope, &s.m_Offset}) p->Show(type == TProcStep::eSlopeOffset);
    for (TProperty* p : {&s.m_A, &s.m_B, &s.m_C}) p->Show(type == TProcStep::eSteinhartHart);
}

void TProcStepMenu::UpdateItem(int index) {
    // Only the type entry is rewritten here, from m_ProcType, so a type set by ChooseType shows on
    // the next update.
    if (!m_pTypeItem || GetItem(index) != m_pTypeItem) return;
    m_pTypeItem->m_strName = L"Processing";
    m_pTypeItem->m_strValue = m_pStep->m_ProcType.AsCString();
}

EDisplayEvents TProcStepMenu::ChooseType() {
    TStringArray types;
    vessa::BuildProcTypeList(types, true);
    int index = FindNoCase(types, m_pStep->m_ProcType.AsCString());
    // A stored type not found in the list starts the selection at the first entry.
    if (index < 0) index = 0;
    const EDisplayEvents event = dorsel.EditSelection(types, index, L"Processing Type:", false);
    // The type is stored only on SET with an index inside the list.
    if (event == SET && IsIndexOf(types, index)) m_pStep->m_ProcType = types[static_cast<size_t>(index)];
    return event;
}

EDisplayEvents TProcStepMenu::ChooseDataFile() {
    CString path = m_pStep->m_DataFile.AsCString();
    // The path is passed in as the starting name and read back; it is stored only on SET.
    const EDisplayEvents event = dorsel.GetSaveFileNameW(path, L"*.tbl", false);
    if (event == SET) m_pStep->m_DataFile = path;
    return event;
}

EDisplayEvents TProcStepMenu::OnSetSubItem() {
    vessa::TSetupWriteLock setupLock;
    // The setup lock is taken first, then the step's lock; if the setup is busy, a message is the
    // only result.
    if (!setupLock.Take(vessa::kSetupLockWait))
        return vessa::MenuResult(dorsel.Message(L"Setup is locked", L"Please try later"));
    vessa::TExecuteLock<TProcStep> stepLock;
    // Only an EVENT_REFRESH answer carries on, with one more try for the lock that doesn't wait.
    if (!stepLock.Take(*m_pStep, vessa::kObjectLockWait)) {
        const EDisplayEvents answer = PromptRecordingOff();
        if (answer != EVENT_REFRESH) return vessa::MenuResult(answer);
        // Still busy with recording stopped (a live reading): the step is not changed beside it.
        if (!stepLock.Take(*m_pStep, 0)) return EVENT_REFRESH;
    }

    TDisplayItem* current = GetItem(m_nIndex);
    EDisplayEvents result;
    if (current && current == m_pTypeItem) {
        result = ChooseType();
        // A new type changes which settings show, so they are reshown and the displays redrawn.
        if (result == SET) {
            ShowHideProperties();
            UpdateDisplays();
        }
    } else if (current && current == m_pDataFileItem) {
        result = ChooseDataFile();
    } else {
        result = TDisplayMenu::OnSetSubItem();
    }
    return vessa::MenuResult(result);
}

EDisplayEvents TProcStepMenu::OnCreate() {
    // Yes/no settings are asked for, not flipped, while a new step is set up.
    const bool toggled = dorsel.ToggleBools(false);
    TProcStep& s = *m_pStep;
    // The settings prompts follow only a SET answer to the type prompt.
    EDisplayEvents event = ChooseType();
    if (event == SET) {
        switch (s.GetType()) {
            case TProcStep::eLookup: {
                int method = s.GetLookupMethod();
                // A method outside the enum range starts the selection at eLinear.
                if (method < 0 || method >= TProcStep::eUnknownMethod) method = TProcStep::eLinear;
                event = dorsel.EditSelection(TProcStep::szLookupMethods, 4, method, s.m_Method.GetName(), false);
                if (event == SET) {
                    s.SetLookupMethod(static_cast<TProcStep::ELookupMethods>(method));
                    event = ChooseDataFile();
                }
                break;
            }
            case TProcStep::ePoly:
                // The break leaves only the for loop. The first answer other than SET stops the
                // prompts, and that event is returned.
                for (TProperty* p : {&s.m_k0, &s.m_k1, &s.m_k2, &s.m_k3, &s.m_k4, &s.m_k5}) {
                    event = dorsel.EditProperty(*p);
                    if (event != SET) break;
                }
                break;
            case TProcStep::eSlopeOffset:
                for (TProperty* p : {&s.m_Slope, &s.m_Offset}) {
                    event = dorsel.EditProperty(*p);
                    if (event != SET) break;
                }
                break;
            case TProcStep::eSteinhartHart:
                for (TProperty* p : {&s.m_A, &s.m_B, &s.m_C}) {
                    event = dorsel.EditProperty(*p);
                    if (event != SET) break;
                }
                break;
            // Types with no settings, such as None, Invert or Basic functions, need no further
            // prompts.
            default:
                break;
        }
    }
    dorsel.ToggleBools(toggled);
    return event;
}

// ======================= TProcessingMenu =======================

TProcessingMenu::TProcessingMenu(TOutput* output) : m_pOutput(output) {
    m_nNormalTime = 4000;
    UpdateText();
    UpdateEnd();
}

TProcessingMenu::~TProcessingMenu() = default;

void TProcessingMenu::UpdateText() {
    m_strName = L"Processing";
    m_bValueShown = true;
    // With no steps, the entry reads "None" and offers to add one.
    if (m_pOutput->m_ProcSteps.empty()) {
        m_strValue = L"None";
        m_strHint = L"Press SET to add";
    } else {
        m_strValue = L"Yes";
        m_strHint = L"RIGHT shows details";
    }
}

void TProcessingMenu::UpdateEnd() { m_strEndText = L"End Processing"; }

void TProcessingMenu::BuildMenu() {
    for (TProcStep* step : m_pOutput->m_ProcSteps) AddItem(*new TProcStepMenu(step));
    m_pAdd = new TDisplayItem(L"Add Step", L"", L"Press SET to add");
    AddItem(*m_pAdd);
    m_pDelete = new TDisplayItem(L"Delete Step", L"", L"Press SET to delete");
    AddItem(*m_pDelete);
    const CString prefix = m_pOutput->GetQualifiedMoniker() + L": ";
    // The prefix reaches the step menus, whose own BuildMenu passes it down to their settings.
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = prefix;
}

EDisplayEvents TProcessingMenu::OnSet() {
    // Only the closed entry of an output without steps adds a step straight away; otherwise the
    // menu opens as usual.
    if (!m_bRunning && m_pOutput->m_ProcSteps.empty()) {
        const EDisplayEvents result = AddStep();
        return vessa::MenuResult(result);
    }
    return TDisplayMenu::OnSet();
}

EDisplayEvents TProcessingMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(m_nIndex);
    if (current && current == m_pAdd) return vessa::MenuResult(AddStep());
    if (current && current == m_pDelete) return vessa::MenuResult(DeleteStep());
    return vessa::MenuResult(TDisplayMenu::OnSetSubItem());
}

EDisplayEvents TProcessingMenu::AddStep() {
    TStringArray types;
    vessa::BuildProcTypeList(types, false);
    // Slope-Offset is the preselected choice, or the first entry when it isn't in the list.
    int index = FindNoCase(types, TProcStep::szTypes[TProcStep::eSlopeOffset]);
    if (index < 0) index = 0;
    EDisplayEvents event = dorsel.EditSelection(types, index, L"Processing Type:", false);
    if (event != SET || !IsIndexOf(types, index)) return vessa::MenuResult(event);

    // The step is made before the locks are taken and deleted here if the update can't begin.
    auto* step = new TProcStep(types[static_cast<size_t>(index)]);
    {
        vessa::TSetupWriteLock setupLock;
        vessa::TExecuteLock<TOutput> executeLock;
        if (!vessa::BeginOutputUpdate(setupLock, executeLock, *m_pOutput, event)) {
            delete step;
            return vessa::MenuResult(event);
        }
        // Report lines of the step name its output, also before recording starts again.
        step->SetName(m_pOutput->GetFullName());
        m_pOutput->AddProcStep(step);
    }

    // The new step's entry takes the place of "Add Step" (the first place in a menu not built).
    int at = 0;
    // The last match wins. For example, with two steps, "Add Step" is at 2, the new entry goes in
    // at 2 and "Add Step" moves to 3.
    for (int i = 0; i < GetItemCount(); ++i)
        if (GetItem(i) == m_pAdd) at = i;
    auto* menu = new TProcStepMenu(step);
    menu->m_strNamePrefix = m_pOutput->GetQualifiedMoniker() + L": ";
    m_Items.insert(m_Items.begin() + at, menu);
    dorsel.Write(RIGHT);
    return EVENT_REFRESH;
}

EDisplayEvents TProcessingMenu::DeleteStep() {
    std::vector<TProcStep*>& steps = m_pOutput->m_ProcSteps;
    // With no steps there is nothing to choose, and no prompt is shown.
    if (steps.empty()) return EVENT_REFRESH;
    TStringArray names;
    // Steps are listed by type text, so two steps of one type show the same name; the chosen index
    // is the step's position.
    for (TProcStep* step : steps) names.push_back(step->m_ProcType.AsCString());
    int index = 0;
    EDisplayEvents event = dorsel.EditSelection(names, index, L"Select step:", false);
    if (event != SET || !IsIndexOf(names, index)) return vessa::MenuResult(event);
    {
        vessa::TSetupWriteLock setupLock;
        vessa::TExecuteLock<TOutput> executeLock;
        if (!vessa::BeginOutputUpdate(setupLock, executeLock, *m_pOutput, event)) return vessa::MenuResult(event);
        // The step's entry goes with it: the entries come in the order of the steps.
        if (auto* entry = dynamic_cast<TProcStepMenu*>(GetItem(index)); entry && entry->GetStep() == steps[index])
            RemoveItem(index);
        else
            SetBuildNeeded(true);
        // Deletion comes after the steps[index] comparison, because afterwards that index names
        // the next step.
        m_pOutput->DeleteProcStep(index);
    }
    for (EDisplayEvents key : {LEFT, RIGHT, UP, UP}) dorsel.Write(key);
    return EVENT_REFRESH;
}
