/*
 * Lists the log records, one submenu each, followed by Add and Delete items. The list is rebuilt
 * on every build. A new record is copied from a shared template, takes the default measurement's
 * interval and time when there is one, and then becomes the template for the next record. Deletion
 * first detaches every field's output from the record, then removes the record from LogRecs under
 * the write lock and frees it.
 */
#include "mainprogram/menus/logrecordsmenu.h"

#include "engine/core/measurement.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "mainprogram/menus/login.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/logrecordmenu.h"

TLogRec& LogRecordTemplate() {
    // A function-local static: one template for the whole program, built on first use and kept for
    // the program's life.
    static TLogRec record;
    return record;
}

TLogRecordsMenu::TLogRecordsMenu() {
    SetTitle(L"Log Records");
    SetAlwaysBuild(true);
    TLogRecordsMenu::UpdateText();
}

void TLogRecordsMenu::UpdateText() {
    m_strName.Format(L"Log Records (%d)", LogRecs.GetSize());
}

void TLogRecordsMenu::BuildMenu() {
    LogRecs.LockRead(INFINITE);
    // Records are read under the read lock so the list cannot change while their submenus are
    // made.
    for (int i = 0; i < LogRecs.GetSize(); ++i) AddItem(*new TLogRecordMenu(*LogRecs.GetAt(i)));
    LogRecs.UnlockRead();
    m_pAdd = new TDisplayItem(L"Add record", L"", L"SET to add record");
    m_pDelete = new TDisplayItem(L"Delete record", L"", L"SET to delete record");
    AddItem(*m_pAdd);
    AddItem(*m_pDelete);
    UpdateText();
}

EDisplayEvents TLogRecordsMenu::OnSetSubItem() {
    TDisplayItem* item = GetItem(m_nIndex);
    if (item && item == m_pAdd) return AddLogRecord();
    if (item && item == m_pDelete) return DeleteLogRecord();
    return TDisplayMenu::OnSetSubItem();
}

EDisplayEvents TLogRecordsMenu::AddLogRecord() {
    CString id;
    // The suggested ID counts from the current size: with 3 records it starts as "Record04".
    id.Format(L"Record%02d", LogRecs.GetSize() + 1);
    // The prompt repeats until the ID is non-blank and not already used; any answer but SET leaves
    // without making a record.
    for (;;) {
        const EDisplayEvents answer = dorsel.EditString(id, L"Edit RecordID", nullptr);
        if (answer != SET) return MenuAnswer(answer);
        if (id.IsEmpty()) {
            dorsel.MessageFlash(L"ID can't be blank", L"Please try again", -1);
        } else if (LogRecs.Get(id)) {
            dorsel.MessageFlash(L"ID must be unique", L"Please try again", -1);
        } else {
            break;
        }
    }
    auto* record = new TLogRec();
    record->Copy(LogRecordTemplate());
    record->m_RecordID = id;
    const int def = TMeasurement::idxDefaultMeasurement;
    // The default measurement's settings are used only when its index is inside Measurements and
    // the slot is not null; otherwise the template's values stand.
    if (def >= 0 && def < static_cast<int>(Measurements.size()) && Measurements[static_cast<size_t>(def)]) {
        TMeasurement& m = *Measurements[static_cast<size_t>(def)];
        record->m_Interval = m.m_Interval.AsCString();
        record->m_Time = m.m_Time.AsCString();
    }
    EDisplayEvents answer = dorsel.EditProperty(record->m_Interval);
    // The time editor opens only when the interval editor answered SET.
    if (answer == SET) answer = dorsel.EditProperty(record->m_Time);
    // The record is made whatever the editors answered.
    LogRecordTemplate().Copy(*record);
    LogRecs.Add(record);
    vessa::RefreshMenu(*this, true);
    UpdateText();
    return MenuAnswer(answer);
}

EDisplayEvents TLogRecordsMenu::DeleteLogRecord() {
    TStringArray ids;
    LogRecs.LockRead(INFINITE);
    for (int i = 0; i < LogRecs.GetSize(); ++i) ids.push_back(LogRecs.GetAt(i)->GetRecordID());
    LogRecs.UnlockRead();
    if (ids.empty()) return EDisplayEvents(0);
    int choice = 0;
    EDisplayEvents answer = dorsel.EditSelection(ids, choice, L"Select Record ID", false);
    if (answer != SET || choice < 0 || choice >= static_cast<int>(ids.size())) return MenuAnswer(answer);
    const CString id = ids[static_cast<size_t>(choice)];
    answer = dorsel.YesNo((L"Delete " + id + L"?").GetString());
    if (answer != SET) return MenuAnswer(answer);
    // The record is looked up again by ID, because the list was released while the user chose; a
    // record that has gone meanwhile ends quietly.
    TLogRec* record = LogRecs.Get(id);
    if (!record) return EDisplayEvents(0);
    while (record->NumFields() > 0) record->GetField(0)->GetOutput().RemoveFromLogRecord();
    LogRecs.LockWrite(INFINITE);
    LogRecs.Remove(record);
    LogRecs.UnlockWrite();
    delete record;
    vessa::RefreshMenu(*this, true);
    // One record entry fewer sits above the Add and Delete items, so the cursor steps back by one.
    m_nIndex = m_nIndex - 1;
    UpdateText();
    return EDisplayEvents(0);
}
