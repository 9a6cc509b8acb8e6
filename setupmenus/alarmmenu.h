// TAlarmMenu: the alarms of one output, inline in the output's menu: one entry per alarm (its
// type and threshold), "Add Alarm", "Delete Alarm" while alarms exist, and the output's alarm
// settings that apply then (HIROCInterval with a HiROC alarm, AlarmDeadband, AlarmLogging).
//
// The engine evaluates the output's alarms under the output's execute lock, so every change of
// the alarm list and of an alarm's settings is made under the setup's write lock and the output's
// execute lock (1000 ms each): no alarm is freed or changed while it is evaluated. A new alarm is
// set up first and joins the list only once its type and threshold are confirmed.
//
// TAlarmItem: the entry of one alarm; SET edits its type, then its threshold.
#pragma once
#include "frontpanel/displaymenu.h"
#include "vessa_api.h"

class TAlarm;
class TOutput;
class TProperty;

class VESSA_API TAlarmItem : public TDisplayItem {
public:
    explicit TAlarmItem(TAlarm& alarm);
    ~TAlarmItem() override;

    // "<Type> Alarm" over "Threshold = <Threshold>".
    void UpdateText() override;
    // Type, then (after SET) Threshold; the confirmed values go in under the locks.
    EDisplayEvents OnSet() override;

    TAlarm& GetAlarm() const { return m_Alarm; }

private:
    TAlarm& m_Alarm;
};

class VESSA_API TAlarmMenu : public TInlineMenu {
public:
    explicit TAlarmMenu(TOutput& output);
    ~TAlarmMenu() override;

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

    TDisplayItem* GetAddItem() const { return m_pAdd; }
    TDisplayItem* GetDeleteItem() const { return m_pDelete; }

protected:
    EDisplayEvents AddAlarm();
    EDisplayEvents DeleteAlarm();
    // One of the output's alarm settings, as an output setting is edited.
    EDisplayEvents EditSetting(TProperty& property);

private:
    TOutput& m_Output;
    TDisplayItem* m_pAdd = nullptr;
    TDisplayItem* m_pDelete = nullptr;
};
