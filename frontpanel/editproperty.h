// TEditProperty: the menu item of one setting. Its name line is the property's name, its value
// line the property's value (or the option text the value stands for); SET edits it with
// Dorsel's property editor, or, when the item was given choices, as a choice among them. The
// setup menus read the changed mark to know that a setting was edited. A hidden property hides
// its item the next time it is shown.
//
// A masked item (passwords and PINs) never shows the stored text: its value line is a fixed mask
// while the text is set and empty while it is not, and its editor masks every character.
//
// The item never owns its property: the property outlives it.
#pragma once
#include "frontpanel/displayitem.h"

class TProperty;
class TValue;

class DORSEL_API TEditProperty : public TDisplayItem {
public:
    explicit TEditProperty(TProperty& property);
    TEditProperty(TProperty& property, const wchar_t* const* choices, int count);
    TEditProperty(TProperty& property, const TStringArray& choices);
    ~TEditProperty() override;

    // The choices become the list (an empty list changes nothing): the property takes the text
    // of the choice equal to it without regard to case, or of the first, and is no longer
    // marked changed.
    void SetSelection(const wchar_t* const* choices, int count);
    void SetSelection(const TStringArray& choices);
    // The property takes that choice's text; a bad index only writes a debug line.
    void SetSelectionIdx(int index);
    // The property takes the value; among choices the selection is the one equal to it, or 0.
    void SetProperty(const TValue& value);
    CString GetSelection() const;
    int GetSelectionIdx() const { return m_nSelectionIdx; }
    TProperty& GetProperty() { return m_Property; }
    bool IsChanged() const { return m_bChanged; }
    void ClearChanged() { m_bChanged = false; }
    void SetReadOnly(bool readOnly) { m_bReadOnly = readOnly; }
    void SetMasked(bool masked) { m_bMasked = masked; }
    bool IsMasked() const { return m_bMasked; }
    // The value line of a masked item whose text is set: the same whatever the text's length.
    static constexpr const wchar_t* MASKED_VALUE = L"********";

    EDisplayEvents Show(EDisplayEvents first) override;
    void PrepareTerminalText() override;
    void UpdateText() override;
    // Edits; answers 0 (the menu shows the item again) unless the edit ended in 256, 512 or 2048.
    EDisplayEvents OnSet() override;

    TProperty& m_Property;
    bool m_bReadOnly = false;
    bool m_bChanged = false;
    bool m_bMasked = false;
    int m_nSelectionIdx = -1;        // -1: no choices
    TStringArray m_Choices;

protected:
    // The edit itself: 0 when read only; SET marks the item changed.
    virtual EDisplayEvents EditProperty();

private:
    void InitItem();
    int FindChoice() const;
};
