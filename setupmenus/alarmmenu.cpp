/*
 * Lets the front panel edit an output's alarm list and its alarm settings. EditAlarm edits an
 * alarm's type and then its threshold on copies. TAlarmItem::OnSet and AddAlarm apply only the
 * confirmed copies, under the setup write lock and the output's execute lock obtained through
 * BeginOutputUpdate. BuildMenu puts the alarm items first, in list order, then "Add Alarm",
 * "Delete Alarm" and the settings; DeleteAlarm relies on that order when it removes an item by its
 * alarm's index.
 */
#include "setupmenus/alarmmenu.h"

#include <algorithm>
#include <memory>

#include "engine/outputs/alarm.h"
#include "engine/outputs/output.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "setupmenus/editprotocol.h"

namespace {

// Type, then Threshold, each on a working copy; the copies that were confirmed are set (the
// others null). The last editor event.
EDisplayEvents EditAlarm(TAlarm& alarm, std::unique_ptr<TProperty>& type, std::unique_ptr<TProperty>& threshold) {
    // The alarm's own properties stay untouched until Update copies a confirmed value in.
    type = std::make_unique<TProperty>(alarm.m_Type);
    EDisplayEvents event = dorsel.EditProperty(*type);
    // Leaving the type editor leaves both copies null, and the threshold is never offered.
    if (event != SET) {
        type.reset();
        return event;
    }
    threshold = std::make_unique<TProperty>(alarm.m_Threshold);
    event = dorsel.EditProperty(*threshold);
    // A threshold left unconfirmed leaves only the type copy set: OnSet applies the type alone,
    // while AddAlarm drops the alarm.
    if (event != SET) threshold.reset();
    return event;
}

}  // namespace

// ======================= TAlarmItem =======================

TAlarmItem::TAlarmItem(TAlarm& alarm) : m_Alarm(alarm) {
    m_strHint = L"SET to change";
    UpdateText();
}

TAlarmItem::~TAlarmItem() = default;

void TAlarmItem::UpdateText() {
    m_strName = m_Alarm.m_Type.AsCString() + L" Alarm";
    m_strValue = L"Threshold = " + m_Alarm.m_Threshold.AsCString();
}

EDisplayEvents TAlarmItem::OnSet() {
    std::unique_ptr<TProperty> type, threshold;
    EDisplayEvents event = EditAlarm(m_Alarm, type, threshold);
    // Nothing was confirmed, so nothing changes and only the event goes up.
    if (!type) return vessa::MenuResult(event);
    // The engine evaluates the alarm under its output's execute lock.
    auto* output = dynamic_cast<TOutput*>(&m_Alarm.GetOwner());
    // An owner that is not a TOutput gives no lock to take, so nothing is stored.
    if (!output) return EVENT_REFRESH;
    vessa::TSetupWriteLock setupLock;
    vessa::TExecuteLock<TOutput> executeLock;
    // When BeginOutputUpdate fails the confirmed copies are discarded.
    if (!vessa::BeginOutputUpdate(setupLock, executeLock, *output, event)) return vessa::MenuResult(event);
    m_Alarm.m_Type.Update(*type);
    if (threshold) m_Alarm.m_Threshold.Update(*threshold);
    // The text is rebuilt from the stored values, so the entry shows the new type and threshold.
    UpdateText();
    return EVENT_REFRESH;
}

// ======================= TAlarmMenu =======================

TAlarmMenu::TAlarmMenu(TOutput& output) : m_Output(output) { SetAlwaysBuild(true); }

TAlarmMenu::~TAlarmMenu() = default;

void TAlarmMenu::BuildMenu() {
    TOutput& o = m_Output;
    // The alarm items come first, in the list's order; DeleteAlarm's RemoveItem(index) depends on
    // it.
    for (TAlarm* alarm : o.m_Alarms) AddItem(*new TAlarmItem(*alarm));
    m_pAdd = new TDisplayItem(L"Add Alarm", L"", L"SET to add alarm");
    AddItem(*m_pAdd);
    // Reset on each build, so OnSetSubItem never matches a delete item left from an earlier build.
    m_pDelete = nullptr;
    if (!o.m_Alarms.empty()) {
        m_pDelete = new TDisplayItem(L"Delete Alarm", L"", L"SET to delete alarm");
        AddItem(*m_pDelete);
    }
    // HIROCInterval is offered only while at least one alarm is of type HiROC.
    const bool rateOfChange = std::any_of(o.m_Alarms.begin(), o.m_Alarms.end(),
                                          [](TAlarm* a) { return a->GetType() == TAlarm::eHiROC; });
    if (rateOfChange) AddItem(*new TEditProperty(o.m_HIROCInterval));
    if (!o.m_Alarms.empty()) {
        AddItem(*new TEditProperty(o.m_AlarmDeadband));
        AddItem(*new TEditProperty(o.m_AlarmLogging));
    }
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = m_strNamePrefix;
}

EDisplayEvents TAlarmMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(m_nIndex);
    EDisplayEvents result;
    if (!current) {
        result = EVENT_REFRESH;
    } else if (current == m_pAdd) {
        result = AddAlarm();
    } else if (m_pDelete && current == m_pDelete) {
        result = DeleteAlarm();
    } else if (auto* setting = dynamic_cast<TEditProperty*>(current)) {
        result = EditSetting(setting->GetProperty());
        vessa::RefreshMenu(*this, true);
    } else {
        result = TDisplayMenu::OnSetSubItem();
        vessa::RefreshMenu(*this, true);
    }
    return vessa::MenuResult(result);
}

EDisplayEvents TAlarmMenu::AddAlarm() {
    // The new alarm is the menu's until it joins the output's list.
    auto alarm = std::make_unique<TAlarm>(m_Output);
    std::unique_ptr<TProperty> type, threshold;
    EDisplayEvents event = EditAlarm(*alarm, type, threshold);
    // A new alarm needs both values; otherwise the unique_ptr frees it and the list never sees it.
    if (!type || !threshold) return vessa::MenuResult(event);
    // Values are set before the alarm joins the list, so the engine never evaluates an unset
    // alarm.
    alarm->m_Type.Update(*type);
    alarm->m_Threshold.Update(*threshold);
    {
        vessa::TSetupWriteLock setupLock;
        vessa::TExecuteLock<TOutput> executeLock;
        if (!vessa::BeginOutputUpdate(setupLock, executeLock, m_Output, event)) return vessa::MenuResult(event);
        // Ownership passes to the output's list only under both locks.
        m_Output.m_Alarms.push_back(alarm.release());
    }
    // Rebuilt, the new alarm stands where "Add Alarm" stood, under the cursor.
    vessa::RefreshMenu(*this, true);
    return EVENT_REFRESH;
}

EDisplayEvents TAlarmMenu::DeleteAlarm() {
    TStringArray entries;
    for (TAlarm* alarm : m_Output.m_Alarms)
        entries.push_back(alarm->m_Type.AsCString() + L" = " + alarm->m_Threshold.AsCString());
    if (entries.empty()) return EVENT_REFRESH;
    int index = 0;
    EDisplayEvents event = dorsel.EditSelection(entries, index, L"Select alarm:", false);
    // Anything but SET or an index outside the list leaves the alarms unchanged.
    if (event != SET || index < 0 || index >= static_cast<int>(entries.size())) return vessa::MenuResult(event);
    {
        vessa::TSetupWriteLock setupLock;
        vessa::TExecuteLock<TOutput> executeLock;
        if (!vessa::BeginOutputUpdate(setupLock, executeLock, m_Output, event)) return vessa::MenuResult(event);
        // The alarm items come first, in the order of the alarms.
        RemoveItem(index);
        std::vector<TAlarm*>& alarms = m_Output.m_Alarms;
        // The alarm is freed and then erased from the list while the execute lock is still held.
        delete alarms[static_cast<size_t>(index)];
        alarms.erase(alarms.begin() + index);
        // No state of the deleted alarm stays in the current reading.
        m_Output.ClearAlarmStatus();
    }
    // The cursor was on "Delete Alarm", which now stands one place earlier: with two alarms it
    // moves from index 3 to 2.
    if (m_nIndex > 0) m_nIndex = m_nIndex - 1;
    vessa::RefreshMenu(*this, true);
    return EVENT_REFRESH;
}

EDisplayEvents TAlarmMenu::EditSetting(TProperty& property) {
    // The setting is edited on a copy, and the property changes only after SET and under the
    // locks.
    TProperty copy(property);
    EDisplayEvents event = dorsel.EditProperty(copy);
    if (event != SET) return event;
    vessa::TSetupWriteLock setupLock;
    vessa::TExecuteLock<TOutput> executeLock;
    if (!vessa::BeginOutputUpdate(setupLock, executeLock, m_Output, event)) return event;
    property.Update(copy);
    return EVENT_REFRESH;
}
