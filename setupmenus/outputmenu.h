// TOutputMenu: the front-panel menu of one measurement output. As an entry of its measurement's
// outputs sub-menu (or of a diagnostics menu) it shows the output's title and current value, and
// SET there starts a live measurement when the measurement can run live. Entered, it lists the
// output's settings, its processing steps ("Processing"), its alarms (inline), then the menus of
// its output tags (telemetry, satellite, station protocol, ALERT, Modbus); every entry's line 1
// begins with the output's path name ("M1.O2: Units").
//
// The output logs either by itself (Log, LogScheduledTime, LoggingInterval) or as a field of a
// log record (Sequence, Format): RecordID decides which settings show. A new record ID that no
// record has yet makes the record from the output, and RIGHT on RecordID opens the record's menu.
//
// Every edit takes the setup's write lock, then the output's execute lock (1000 ms each); the
// output's execute lock is taken directly, recording is never stopped. The menu is rebuilt every
// time it runs and holds the output by reference.
#pragma once
#include <vector>

#include "frontpanel/displaymenu.h"
#include "vessa_api.h"

class TEditProperty;
class TOutput;
class TProperty;

class VESSA_API TOutputMenu : public TDisplayMenu {
public:
    explicit TOutputMenu(TOutput& output);
    ~TOutputMenu() override;

    // Line 1 the output's title, line 2 its status line; the hint by whether SET measures live.
    void UpdateText() override;
    // Inside the menu: the current entry. As an entry: a live measurement, when it can run live.
    EDisplayEvents OnSet() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    // On RecordID: the menu of the record it names (nothing when none has that ID).
    EDisplayEvents OnRightSubItem() override;

    TOutput& GetOutput() const { return m_Output; }
    // The editor item of one of the output's properties, or null while it is not built.
    TEditProperty* GetPropertyItem(const TProperty& property) const;
    TDisplayItem* GetProcessingMenu() const { return m_pProcessing; }
    TDisplayItem* GetAlarmsMenu() const { return m_pAlarms; }
    // The index of the first output-tag menu among the items; the output's own come before it.
    int GetFirstTagMenu() const { return m_nFirstTagMenu; }

protected:
    // What shows by the logging mode: through a record (Sequence, Format) or by itself (Log,
    // LogScheduledTime, LoggingInterval); AlarmLogging only with a logging interval of its own.
    void ConfigureProperties();

private:
    TEditProperty* AddPropertyItem(TProperty& property);
    TEditProperty* FindPropertyItem(const TDisplayItem* item) const;
    // One setting through the edit protocol, with its follow-ups.
    EDisplayEvents EditProperty(TEditProperty& item);

    TOutput& m_Output;
    TEditProperty* m_pName = nullptr;
    TDisplayItem* m_pProcessing = nullptr;
    TEditProperty* m_pRecordID = nullptr;
    TDisplayItem* m_pAlarms = nullptr;
    int m_nFirstTagMenu = 0;
    // The editor items of the output's own settings (owned by the menu as its items).
    std::vector<TEditProperty*> m_PropertyItems;
};
