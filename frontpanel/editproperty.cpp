/*
 * Binds one menu item to a property that it does not own. Every constructor runs InitItem, and
 * those given choices then run SetSelection, which stores the list and moves the property to the
 * matching choice's text. m_nSelectionIdx decides how OnSet edits: at -1 it uses Dorsel's
 * whole-property editor, and otherwise it uses a selection list over m_Choices. A SET sets
 * m_bChanged, which only SetSelection and ClearChanged reset. Before each draw, Show refreshes
 * visibility from the property's hidden flag, and UpdateText fills the name and value lines.
 */
#include "frontpanel/editproperty.h"

#include "base/services/report.h"
#include "frontpanel/dorsel.h"
#include "setup/property.h"
#include "setup/selection.h"

namespace {

// The item's normal time and hint time, handed to the display item by InitItem.
constexpr int kAlternateTime = 4000;
constexpr unsigned long kHintTime = 1000;


}  // namespace

// With no choices the selection index stays -1, so SET opens the free editor.
TEditProperty::TEditProperty(TProperty& property) : m_Property(property) { InitItem(); }

TEditProperty::TEditProperty(TProperty& property, const wchar_t* const* choices, int count) : m_Property(property) {
    InitItem();
    SetSelection(choices, count);
}

TEditProperty::TEditProperty(TProperty& property, const TStringArray& choices) : m_Property(property) {
    InitItem();
    SetSelection(choices);
}

TEditProperty::~TEditProperty() = default;

// Set-up shared by every constructor: the hint, its times, and a shown value line.
void TEditProperty::InitItem() {
    m_strHint = L"Press SET to change";
    m_dwHintTime = kHintTime;
    m_nNormalTime = kAlternateTime;
    m_bValueShown = true;
}

// Compares the property's current text with each choice, ignoring case. It answers the first
// match, or -1.
int TEditProperty::FindChoice() const {
    const CString text = m_Property.AsCString();
    for (size_t i = 0; i < m_Choices.size(); ++i)
        if (m_Choices[i].CompareNoCase(text) == 0) return static_cast<int>(i);
    return -1;
}

void TEditProperty::SetSelection(const wchar_t* const* choices, int count) {
    TStringArray list;
    // A null array, or a count of zero or less, gives an empty list, which SetSelection ignores.
    for (int i = 0; choices && i < count; ++i) list.emplace_back(choices[i]);
    SetSelection(list);
}

void TEditProperty::SetSelection(const TStringArray& choices) {
    // An empty list keeps the old choices and leaves the property untouched.
    if (choices.empty()) return;
    int position = 0;
    const CString text = m_Property.AsCString();
    for (size_t i = 0; i < choices.size(); ++i) {
        if (choices[i].CompareNoCase(text) == 0) {
            position = static_cast<int>(i);
            break;
        }
    }
    m_Choices = choices;
    // The property takes the choice's own text, so its case follows the list. For example, "on"
    // among {"Off","On"} becomes "On" at index 1. An unmatched value becomes the first choice's
    // text.
    m_Property = m_Choices[static_cast<size_t>(position)];
    // This assignment is not a user edit, so the changed mark is cleared.
    m_bChanged = false;
    m_nSelectionIdx = position;
}

void TEditProperty::SetSelectionIdx(int index) {
    if (index < 0 || index >= static_cast<int>(m_Choices.size())) {
        Report.Debug(L"Bad idx (%d) in edit property", index);
        return;
    }
    // The changed mark is left alone here.
    m_Property = m_Choices[static_cast<size_t>(index)];
    m_nSelectionIdx = index;
}

void TEditProperty::SetProperty(const TValue& value) {
    m_Property = value;
    if (m_Choices.empty()) {
        m_nSelectionIdx = -1;
        return;
    }
    const int found = FindChoice();
    // An unmatched value still selects index 0, but unlike SetSelection, the property keeps the
    // unmatched value.
    m_nSelectionIdx = found < 0 ? 0 : found;
}

CString TEditProperty::GetSelection() const {
    // Without choices, or with an index out of range, the answer is an empty text.
    if (m_nSelectionIdx < 0 || m_nSelectionIdx >= static_cast<int>(m_Choices.size())) return CString();
    return m_Choices[static_cast<size_t>(m_nSelectionIdx)];
}

void TEditProperty::UpdateText() {
    m_strName = m_Property.GetName();
    if (m_bMasked) {
        // An empty property shows an empty value line, so the mask never suggests a text that is
        // not there.
        m_strValue = m_Property.AsCString().IsEmpty() ? CString() : CString(MASKED_VALUE);
        return;
    }
    const TSelectionInfo* options = m_Property.GetSelectionInfo();
    // For an option list read by index, the property's integer picks the option text. Otherwise
    // the property's own text is shown.
    if (options && options->IsByIndex())
        m_strValue = options->GetAt(m_Property.AsInteger());
    else
        m_strValue = m_Property.operator CString();
}

void TEditProperty::PrepareTerminalText() {
    // Visibility is read again before every draw, so hiding the property takes effect the next
    // time the item is shown.
    m_bVisible = !m_Property.IsHidden();
    TDisplayItem::PrepareTerminalText();
}

EDisplayEvents TEditProperty::Show(EDisplayEvents first) {
    PrepareTerminalText();
    return TDisplayItem::Show(first);
}

EDisplayEvents TEditProperty::EditProperty() {
    if (m_bReadOnly) return EVENT_REFRESH;
    EDisplayEvents result;
    if (m_nSelectionIdx == -1) {
        // Without choices, Dorsel's editor handles the property directly and masks it when the
        // item is masked.
        result = dorsel.EditProperty(m_Property, m_bMasked);
    } else {
        // A copy of the index is edited, so CANCEL or a system event leaves both the selection and
        // the property as they were.
        int index = m_nSelectionIdx;
        result = dorsel.EditSelection(m_Choices, index, m_Property.GetName(), false);
        if (result != SET) return result;
        m_Property = m_Choices[static_cast<size_t>(index)];
        m_nSelectionIdx = index;
    }
    if (result == SET) m_bChanged = true;
    return result;
}

EDisplayEvents TEditProperty::OnSet() {
    const EDisplayEvents result = EditProperty();
    // Non-system results become EVENT_REFRESH so the menu redraws the item. System events pass
    // through so the menu can unwind.
    return Dorsel::IsSystemEvent(result) ? result : EVENT_REFRESH;
}
