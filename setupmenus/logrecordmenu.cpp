/*
 * Three nested menus over a log record. TLogRecordMenu edits the record's settings on copies and
 * commits them under the record list's write lock; a new RecordID also goes into every field's
 * output and into the list of record choices. TLogFieldsMenu builds one TLogFieldMenu per field
 * under the list's read lock and refreshes itself after every sub-item action. TLogFieldMenu edits
 * its output's Sequence and Format, re-initializes the field under the output's execute lock, and
 * re-sorts the record when Sequence changed.
 */
#include "setupmenus/logrecordmenu.h"

#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "setup/selection.h"
#include "setupmenus/editprotocol.h"

namespace {
// Milliseconds EditProperty waits for the write lock before giving "Record in use".
constexpr DWORD kRecordLockWait = 1000;
}  // namespace

// ======================= TLogRecordMenu =======================

TLogRecordMenu::TLogRecordMenu(TLogRec& record) : m_Record(record) {
    UpdateText();
    UpdateEnd();
}

TLogRecordMenu::~TLogRecordMenu() = default;

void TLogRecordMenu::UpdateText() {
    m_strName = m_Record.m_RecordID.AsCString();
    UpdateEnd();
}

void TLogRecordMenu::UpdateEnd() { m_strEndText = L"End " + m_Record.m_RecordID.AsCString(); }

void TLogRecordMenu::BuildMenu() {
    TLogRec& r = m_Record;
    // The editors are kept so that OnSetSubItem and EditProperty can tell which setting is
    // selected and whether it is the RecordID.
    m_pRecordID = new TEditProperty(r.m_RecordID);
    m_pLogFile = new TEditProperty(r.m_LogFile);
    m_pInterval = new TEditProperty(r.m_Interval);
    m_pTime = new TEditProperty(r.m_Time);
    m_pSeparator = new TEditProperty(r.m_Separator);
    m_pHangingSeparator = new TEditProperty(r.m_HangingSeparator);
    for (TEditProperty* item : {m_pRecordID, m_pLogFile, m_pInterval, m_pTime, m_pSeparator, m_pHangingSeparator})
        AddItem(*item);
    m_pFields = new TLogFieldsMenu(r);
    AddItem(*m_pFields);
}

EDisplayEvents TLogRecordMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(m_nIndex);
    // SET on the Fields entry or on no item only redraws.
    if (!current || current == m_pFields) return EVENT_REFRESH;
    for (TEditProperty* item : {m_pRecordID, m_pLogFile, m_pInterval, m_pTime, m_pSeparator, m_pHangingSeparator})
        if (item == current) return vessa::MenuResult(EditProperty(*item));
    return vessa::MenuResult(TDisplayMenu::OnSetSubItem());
}

EDisplayEvents TLogRecordMenu::OnRightSubItem() { return TDisplayMenu::OnRightSubItem(); }

EDisplayEvents TLogRecordMenu::EditProperty(TEditProperty& item) {
    TProperty& property = item.GetProperty();
    // Edited on a copy, so the live property changes only under the write lock, and not at all
    // when the edit is cancelled or rejected.
    TProperty copy(property);
    EDisplayEvents event = dorsel.EditProperty(copy);
    if (event != SET) return event;
    const bool rename = &item == m_pRecordID;
    const CString oldID = property.AsCString();
    const CString newID = copy.AsCString();
    // Checked before the lock is taken: an invalid ID is rejected before the list is searched, and
    // Find returning anything but -1 means another record has the ID.
    if (rename && newID != oldID) {
        // Outputs name their record by its ID: it must stay a valid one, and the record's own.
        if (!TLogRecList::IsValidRecordID(newID)) return dorsel.Message(L"Failed to update:", L"Invalid record ID");
        if (LogRecs.Find(newID) != -1) return dorsel.Message(L"Failed to update:", L"Record ID in use");
    }

    dorsel.Write(L"Updating...", L"");
    // With the lock not taken within a second, the copy is dropped and the property keeps its old
    // value.
    if (!LogRecs.LockWrite(kRecordLockWait)) return dorsel.Message(L"Failed to update:", L"Record in use");
    property.Update(copy);
    // Renaming "LOG1" to "LOG2" sets every field's output to "LOG2" and swaps "LOG1" for "LOG2" in
    // the record choices, all before the lock is released.
    if (rename && newID != oldID) {
        for (int i = 0; i < m_Record.NumFields(); ++i)
            if (TLogField* field = m_Record.GetField(i)) field->GetOutput().m_RecordID = newID;
        // The outputs' choice of records follows.
        if (TSelectionInfo* ids = LogRecs.GetSelectionInfo()) {
            ids->RemoveSelection(oldID);
            ids->AddSelection(newID);
        }
    }
    LogRecs.UnlockWrite();
    UpdateText();
    return EVENT_REFRESH;
}

// ======================= TLogFieldsMenu =======================

TLogFieldsMenu::TLogFieldsMenu(TLogRec& record) : m_Record(record) {
    SetAlwaysBuild(true);
    UpdateText();
    UpdateEnd();
}

TLogFieldsMenu::~TLogFieldsMenu() = default;

void TLogFieldsMenu::UpdateText() { m_strName.Format(L"Fields (%d)", m_Record.NumFields()); }

void TLogFieldsMenu::UpdateEnd() { m_strEndText = L"End Fields"; }

void TLogFieldsMenu::BuildMenu() {
    // The engine walks the fields under the list's read lock while it logs; a sort changes them
    // under its write lock.
    LogRecs.LockRead(INFINITE);
    // Null fields get no menu entry.
    for (int i = 0; i < m_Record.NumFields(); ++i)
        if (TLogField* field = m_Record.GetField(i)) AddItem(*new TLogFieldMenu(*field));
    LogRecs.UnlockRead();
}

EDisplayEvents TLogFieldsMenu::OnSetSubItem() {
    const EDisplayEvents result = TDisplayMenu::OnSetSubItem();
    // Refreshed after the sub-item returns, so a field whose Sequence changed shows at its new
    // place.
    vessa::RefreshMenu(*this, true);
    return result;
}

EDisplayEvents TLogFieldsMenu::OnRightSubItem() {
    const EDisplayEvents result = TDisplayMenu::OnRightSubItem();
    vessa::RefreshMenu(*this, true);
    return result;
}

// ======================= TLogFieldMenu =======================

TLogFieldMenu::TLogFieldMenu(TLogField& field) : m_Field(field) {
    UpdateText();
    UpdateEnd();
}

TLogFieldMenu::~TLogFieldMenu() = default;

void TLogFieldMenu::UpdateText() { m_strName = m_Field.GetName(); }

void TLogFieldMenu::UpdateEnd() { m_strEndText = L"End " + m_Field.GetName(); }

void TLogFieldMenu::BuildMenu() {
    TOutput& o = m_Field.GetOutput();
    m_pSequence = new TEditProperty(o.m_Sequence);
    AddItem(*m_pSequence);
    m_pFormat = new TEditProperty(o.m_Format);
    AddItem(*m_pFormat);
}

EDisplayEvents TLogFieldMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(m_nIndex);
    // Only Sequence and Format are edited here; other items go to the base handler.
    auto* item = current == m_pSequence || current == m_pFormat ? static_cast<TEditProperty*>(current) : nullptr;
    if (!item) return vessa::MenuResult(TDisplayMenu::OnSetSubItem());
    TOutput& o = m_Field.GetOutput();
    // Kept to tell afterwards whether the Sequence actually changed.
    const int sequence = o.m_Sequence.AsInteger();

    TProperty copy(item->GetProperty());
    // The edit runs without any lock held; only the update takes the execute lock.
    const EDisplayEvents event = dorsel.EditProperty(copy);
    {
        // The engine formats the field under the output's execute lock: the new text and its
        // tokens go in together.
        vessa::TExecuteLock<TOutput> executeLock;
        executeLock.Take(o, INFINITE);
        if (event == SET) item->GetProperty().Update(copy);
        // The field is re-initialized even when the edit was not SET, so it is parsed again from
        // whatever the output holds.
        m_Field.Deinitialize();
        m_Field.Initialize();
    }
    // Sorted only on a real change, after the execute lock is released: 3 to 1 re-sorts, 3 to 3
    // does not.
    if (item == m_pSequence && o.m_Sequence.AsInteger() != sequence) LogRecs.Sort(m_Field.GetRecordID());
    return vessa::MenuResult(event);
}
