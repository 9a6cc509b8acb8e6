// The menus of a log record, the one line into which several outputs log together.
//
// TLogRecordMenu: the record's settings (RecordID, LogFile, Interval, Time, Separator,
// HangingSeparator) and its fields. Its edits hold the record list's write lock ("Failed to
// update:" / "Record in use" when another holds it for a second); a new RecordID renames the
// record and goes into every output that logs into it, so that they keep their record.
//
// TLogFieldsMenu: "Fields (<n>)": one TLogFieldMenu per field, in the record's order, built afresh
// each time, so that a changed Sequence reorders the list at once.
//
// TLogFieldMenu: one field, named after its output: the output's Sequence and Format. A new
// Format goes in, and is parsed again, under the output's execute lock, so that the next line
// logged uses it; a new Sequence re-sorts the record.
#pragma once
#include "frontpanel/displaymenu.h"
#include "vessa_api.h"

class TEditProperty;
class TLogField;
class TLogRec;

class VESSA_API TLogRecordMenu : public TDisplayMenu {
public:
    explicit TLogRecordMenu(TLogRec& record);
    ~TLogRecordMenu() override;

    // Line 1 the record's ID; the end line "End " and the ID.
    void UpdateText() override;
    void UpdateEnd() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    EDisplayEvents OnRightSubItem() override;

    TLogRec& GetRecord() const { return m_Record; }
    TDisplayItem* GetFieldsMenu() const { return m_pFields; }

private:
    EDisplayEvents EditProperty(TEditProperty& item);

    TEditProperty* m_pLogFile = nullptr;
    TEditProperty* m_pRecordID = nullptr;
    TEditProperty* m_pInterval = nullptr;
    TEditProperty* m_pTime = nullptr;
    TEditProperty* m_pSeparator = nullptr;
    TEditProperty* m_pHangingSeparator = nullptr;
    TDisplayItem* m_pFields = nullptr;
    TLogRec& m_Record;
};

class VESSA_API TLogFieldsMenu : public TDisplayMenu {
public:
    explicit TLogFieldsMenu(TLogRec& record);
    ~TLogFieldsMenu() override;

    // "Fields (<n>)"; the end line "End Fields".
    void UpdateText() override;
    void UpdateEnd() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    EDisplayEvents OnRightSubItem() override;

private:
    TLogRec& m_Record;
};

class VESSA_API TLogFieldMenu : public TDisplayMenu {
public:
    explicit TLogFieldMenu(TLogField& field);
    ~TLogFieldMenu() override;

    // Line 1 the field's name (its output's); the end line "End " and the name.
    void UpdateText() override;
    void UpdateEnd() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    TLogField& GetField() const { return m_Field; }

private:
    TEditProperty* m_pSequence = nullptr;
    TEditProperty* m_pFormat = nullptr;
    TLogField& m_Field;
};
