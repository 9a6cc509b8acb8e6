// "Log Records" of Station Setup: every log record with its own menu, and the addition and
// deletion of records. A new record starts from the settings of the last one added.
#pragma once
#include "frontpanel/displaymenu.h"

class TLogRec;

// The settings the next new record starts from.
TLogRec& LogRecordTemplate();

class TLogRecordsMenu : public TDisplayMenu {
public:
    TLogRecordsMenu();
    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    EDisplayEvents AddLogRecord();
    EDisplayEvents DeleteLogRecord();

private:
    TDisplayItem* m_pAdd = nullptr;
    TDisplayItem* m_pDelete = nullptr;
};
