// The menus of processing steps.
//
// TProcStepMenu: the inline menu of one step (an input's own step, or one of an output's): the
// type entry ("Processing", SET chooses among the types) and the step's settings, of which only
// those its type uses show (Lookup: Method and DataFile; Poly: k0 to k5; Slope-Offset: Slope and
// Offset; Steinhart-Hart: A, B and C; None, Invert and Basic functions: none). Every edit holds
// the setup's write lock and the step's execute lock; a busy step asks to stop recording.
// OnCreate asks for a new step's type and its settings in turn.
//
// TProcessingMenu: the "Processing" entry of an output's menu: one TProcStepMenu per step, in
// the order the output applies them, then "Add Step" and "Delete Step". SET on the entry of an
// output without steps adds one at once. The output's step list changes under the setup's write
// lock and the output's execute lock, so that the engine never runs a step being removed.
//
// The types offered: the built-in ones and the Basic processing functions of the loaded
// programs, sorted without regard to case.
#pragma once
#include "frontpanel/displaymenu.h"
#include "platform/text/strings.h"
#include "vessa_api.h"

class TEditProperty;
class TOutput;
class TProcStep;

namespace vessa {
// The built-in step types and Basic's processing functions, sorted without regard to case;
// without "None" when withNone is false.
VESSA_API void BuildProcTypeList(TStringArray& types, bool withNone);
}  // namespace vessa

class VESSA_API TProcStepMenu : public TInlineMenu {
public:
    explicit TProcStepMenu(TProcStep* step);
    ~TProcStepMenu() override;

    void BuildMenu() override;
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    // The prompts of a new step: its type, then the settings that type uses. The last event.
    EDisplayEvents OnCreate();

    TProcStep* GetStep() const { return m_pStep; }
    TDisplayItem* GetTypeItem() const { return m_pTypeItem; }

protected:
    // Shows the settings the step's type uses and hides the others.
    void ShowHideProperties();

private:
    // The type choice ("Processing Type:"); SET stores it.
    EDisplayEvents ChooseType();
    // The table file of a Lookup step; SET stores it.
    EDisplayEvents ChooseDataFile();

    TProcStep* m_pStep;
    TDisplayItem* m_pTypeItem = nullptr;
    TEditProperty* m_pDataFileItem = nullptr;
};

class VESSA_API TProcessingMenu : public TDisplayMenu {
public:
    explicit TProcessingMenu(TOutput* output);
    ~TProcessingMenu() override;

    // "Processing" over "Yes" or "None".
    void UpdateText() override;
    // As an entry of an output without steps: a new step at once, and the menu opens on it.
    EDisplayEvents OnSet() override;
    void BuildMenu() override;
    void UpdateEnd() override;
    EDisplayEvents OnSetSubItem() override;

    TDisplayItem* GetAddItem() const { return m_pAdd; }
    TDisplayItem* GetDeleteItem() const { return m_pDelete; }

protected:
    EDisplayEvents AddStep();
    EDisplayEvents DeleteStep();

private:
    TDisplayItem* m_pAdd = nullptr;
    TDisplayItem* m_pDelete = nullptr;
    TOutput* m_pOutput;
};
