// TMeasurementsMenu: the list of the station's measurements, the first entry of Station Setup.
// One entry per measurement (its menu), then "Add Measurement", "Delete Measurement", "Copy
// Measurement" and "Move Measurement". A measurement is known as M1, M2, ... by its place in the
// engine's list, and a Reference input points at another measurement by that number: every
// change of the list renumbers the measurements and rewrites those references.
//
// Every change of the list is a structural edit (editprotocol.h, form B): the setup's write lock
// held and recording stopped. Add runs the new-measurement dialogue on the new measurement's menu
// (CreateNewMeasurement, newmeasurement.cpp).
//
// One instance at a time is live; GetTopMenu answers it.
#pragma once
#include "frontpanel/displaymenu.h"
#include "platform/text/strings.h"
#include "vessa_api.h"

class VESSA_API TMeasurementsMenu : public TDisplayMenu {
public:
    TMeasurementsMenu();
    ~TMeasurementsMenu() override;
    TMeasurementsMenu(const TMeasurementsMenu&) = delete;
    TMeasurementsMenu& operator=(const TMeasurementsMenu&) = delete;

    static TMeasurementsMenu* GetTopMenu() { return m_pMeasurementsMenu; }

    // "Measurements (%d)" when every measurement is enabled, else "Measurements (%d+%d)" with the
    // enabled and the disabled counts.
    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    // The add action once the setup's write lock is held and recording is stopped: the type, the
    // new measurement last in the list, and the dialogue on its menu. 256, 512 or 2048 when the
    // dialogue ended with one of them, else SET.
    EDisplayEvents CreateNewMeasurement();

    TDisplayItem* GetAddItem() const { return m_pAdd; }
    TDisplayItem* GetDeleteItem() const { return m_pDelete; }
    TDisplayItem* GetCopyItem() const { return m_pCopy; }
    TDisplayItem* GetMoveItem() const { return m_pMove; }

    static TMeasurementsMenu* m_pMeasurementsMenu;

protected:
    // Before the measurement at index (0-based) is deleted: references to it become none (with a
    // notice per input), references to later ones move down by one. The last answer to the
    // notices (SET when none was shown).
    EDisplayEvents InvalidateReference(int index);
    // References to the measurements at positions a and b (0-based) trade places.
    void CorrectReference(int a, int b);
    // No measurement has the name, compared without regard to case.
    bool IsNameUnique(const CString& name);
    // Stage -> Stage2 -> Stage3, Flow12 -> Flow13, until the name is unique.
    void SuggestUniqueName(CString& name);

private:
    EDisplayEvents OnAdd();
    EDisplayEvents OnDelete();
    EDisplayEvents OnCopy();
    EDisplayEvents OnMove();
    // "Select measurement:" over the titles; false (with the answer) when none was chosen.
    bool ChooseMeasurement(int& index, EDisplayEvents& answer);
    // Each measurement's list index is its place in the list again.
    static void Renumber();
    // The menu shows the list again with the cursor on the entry at index.
    void ShowAt(int index);

    TDisplayItem* m_pAdd = nullptr;
    TDisplayItem* m_pDelete = nullptr;
    TDisplayItem* m_pCopy = nullptr;
    TDisplayItem* m_pMove = nullptr;
};
