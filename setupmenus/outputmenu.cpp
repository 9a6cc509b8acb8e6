/*
 * Builds and runs the front-panel menu of one output. As a closed entry it shows the output's
 * title and status line. Opened, it lists editor items for the output's settings, a processing
 * sub-menu, an alarm menu and the menus the output's tags create. BuildMenu records the name,
 * RecordID, processing and alarm entries, and OnSetSubItem and OnRightSubItem compare the current
 * item against them to route SET and RIGHT. EditProperty edits a copy and writes it back only
 * after SET and a successful BeginOutputUpdate. The follow-up for that property runs once the
 * execute-lock block has closed.
 */
#include "setupmenus/outputmenu.h"

#include "base/values/timetext.h"
#include "engine/core/measurement.h"
#include "engine/outputs/logrec.h"
#include "engine/outputs/output.h"
#include "engine/outputs/outputtag.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "platform/kernel/sync.h"
#include "setupmenus/alarmmenu.h"
#include "setupmenus/editprotocol.h"
#include "setupmenus/logrecordmenu.h"
#include "setupmenus/procstepmenu.h"

namespace {
// The live reading has had time to come in before the entry redraws.
constexpr DWORD kLiveSettleMs = 250;
}  // namespace

// m_strEndText is set from the title only here, so a later rename changes the name line through
// UpdateText but not the end text.
TOutputMenu::TOutputMenu(TOutput& output) : m_Output(output) {
    SetAlwaysBuild(true);
    m_bValueShown = true;
    m_nNormalTime = 4000;
    m_dwHintTime = 1000;
    m_nRefreshPeriod = 1000;
    m_strEndText.Format(L"End %s", m_Output.GetTitle());
    UpdateText();
}

TOutputMenu::~TOutputMenu() = default;

void TOutputMenu::UpdateText() {
    m_strName = m_Output.GetTitle();
    m_strValue = m_Output.GetStatusLine();
    m_bValueShown = true;
    // The hint depends on the measurement: when it supports live execute, SET on the closed entry
    // measures, so the hint names both keys.
    m_strHint = m_Output.GetMeasurement().SupportsLiveExecute() ? L"RIGHT more, SET meas" : L"RIGHT shows details";
}

EDisplayEvents TOutputMenu::OnSet() {
    // While the menu is running, SET belongs to the current entry, so the base class handles it;
    // only on the closed entry does SET start a live execute.
    if (m_bRunning) return TDisplayMenu::OnSet();
    TMeasurement& m = m_Output.GetMeasurement();
    if (m.SupportsLiveExecute()) {
        // The handle from RequestLiveExecute is closed at once without being waited on; a null
        // handle leaves nothing to close.
        if (HANDLE h = m.RequestLiveExecute()) CloseHandle(h);
        Sleep(kLiveSettleMs);
        Refresh();
    }
    return EVENT_REFRESH;
}

// Only items added here go into m_PropertyItems, so GetPropertyItem and FindPropertyItem never
// return the processing, alarm or tag menus.
TEditProperty* TOutputMenu::AddPropertyItem(TProperty& property) {
    auto* item = new TEditProperty(property);
    AddItem(*item);
    m_PropertyItems.push_back(item);
    return item;
}

// Matches by the property's address, so only the output's own property object finds its item,
// never a copy of it.
TEditProperty* TOutputMenu::GetPropertyItem(const TProperty& property) const {
    for (TEditProperty* item : m_PropertyItems)
        if (&item->GetProperty() == &property) return item;
    return nullptr;
}

// Pointer identity against the property items: returns the item as a TEditProperty when it is one
// of them, else null.
TEditProperty* TOutputMenu::FindPropertyItem(const TDisplayItem* item) const {
    for (TEditProperty* p : m_PropertyItems)
        if (p == item) return p;
    return nullptr;
}

void TOutputMenu::BuildMenu() {
    // RebuildMenu has deleted the items of the previous build.
    m_PropertyItems.clear();
    TOutput& o = m_Output;

    // m_pName is kept so EditProperty can also call SetName after the name is edited.
    m_pName = AddPropertyItem(o.m_Name);
    AddPropertyItem(o.m_Units);
    AddPropertyItem(o.m_RightDigits);
    m_pProcessing = new TProcessingMenu(&o);
    AddItem(*m_pProcessing);
    for (TProperty* p : {&o.m_Display, &o.m_Log, &o.m_LogScheduledTime, &o.m_LoggingInterval}) AddPropertyItem(*p);
    m_pRecordID = AddPropertyItem(o.m_RecordID);
    AddPropertyItem(o.m_Sequence);
    AddPropertyItem(o.m_Format);
    m_pAlarms = new TAlarmMenu(o);
    AddItem(*m_pAlarms);
    AddPropertyItem(o.m_IsBXPCurData);
    AddPropertyItem(o.m_WebDisplay);

    // RecordID alone gets the RIGHT action, which OnRightSubItem answers by opening the record's
    // menu.
    m_pRecordID->m_AltHints = {L"Press SET to change", L"RIGHT for more"};
    m_pRecordID->m_bRightAction = true;

    // Counted before the tag menus go in: with the fourteen entries added above and an empty list
    // at the start, this is 14.
    m_nFirstTagMenu = GetItemCount();
    for (TOutputTag* tag : o.m_OutputTags)
        if (auto* menu = static_cast<TDisplayItem*>(tag->CreateMenu())) AddItem(*menu);

    ConfigureProperties();
    const CString prefix = o.GetQualifiedMoniker() + L": ";
    for (TDisplayItem* item : m_Items) item->m_strNamePrefix = prefix;
}

void TOutputMenu::ConfigureProperties() {
    TOutput& o = m_Output;
    // A RecordID that IsValidRecordID accepts puts the output in record mode; any other value
    // leaves it logging by itself.
    const bool inRecord = TLogRecList::IsValidRecordID(o.m_RecordID.AsCString());
    o.m_Log.Show(!inRecord);
    o.m_LogScheduledTime.Show(!inRecord);
    o.m_LoggingInterval.Show(!inRecord);
    o.m_Sequence.Show(inRecord);
    o.m_Format.Show(inRecord);

    // Extra logging in alarm means something only between the readings logged on a grid of
    // the output's own.
    const DWORD logging = StrToMS(o.m_LoggingInterval.AsCString());
    // Both intervals are compared in milliseconds: logging 60000 against measuring 10000 shows
    // AlarmLogging, while logging 0 or logging equal to measuring hides it.
    const DWORD measuring = StrToMS(o.GetMeasurement().GetMeasurementInterval(o.m_nIndex));
    o.m_AlarmLogging.Show(logging != 0 && logging != measuring);
}

EDisplayEvents TOutputMenu::OnSetSubItem() {
    TDisplayItem* current = GetItem(m_nIndex);
    if (!current) return EVENT_REFRESH;
    // Only entries before the tag menus, apart from the processing and alarm menus, are property
    // editors; everything else gets the base handling.
    if (m_nIndex < m_nFirstTagMenu && current != m_pProcessing && current != m_pAlarms) {
        if (TEditProperty* item = FindPropertyItem(current)) return vessa::MenuResult(EditProperty(*item));
    }
    return vessa::MenuResult(TDisplayMenu::OnSetSubItem());
}

EDisplayEvents TOutputMenu::EditProperty(TEditProperty& item) {
    TOutput& o = m_Output;
    TProperty& property = item.GetProperty();
    // The interval choices are refilled before each edit, so the editor offers the list as it
    // stands now.
    if (&property == &o.m_LoggingInterval) o.PopulateLoggingIntervalList();

    // The edit runs on a copy, so a cancelled edit or a failed lock leaves the output's property
    // untouched.
    TProperty copy(property);
    EDisplayEvents event = dorsel.EditProperty(copy, item.IsMasked());
    if (event != SET) return vessa::MenuResult(event);

    vessa::TSetupWriteLock setupLock;
    bool stored = false;
    {
        vessa::TExecuteLock<TOutput> executeLock;
        // When the locks can't be had, nothing is stored and the event goes back to the caller.
        if (!vessa::BeginOutputUpdate(setupLock, executeLock, o, event)) return vessa::MenuResult(event);
        // This is checked before property.Update, because after it the old RecordID is gone. It
        // catches a move from an ID IsValidRecordID rejects to one it accepts while Sequence is
        // still 1.
        if (&property == &o.m_RecordID && !TLogRecList::IsValidRecordID(property.AsCString()) &&
            TLogRecList::IsValidRecordID(copy.AsCString()) && o.m_Sequence.AsInteger() == 1) {
            // A newly attached output goes to the end of its record.
            o.m_Sequence = LogRecs.ComputeNextSequence(copy.AsCString());
        }
        property.Update(copy);
        if (&item == m_pName) o.SetName(copy.AsCString());
        stored = true;
    }

    // Follow-ups run only after a stored edit.
    if (stored) {
        if (&property == &o.m_LoggingInterval) {
            ConfigureProperties();
            vessa::RefreshMenu(*this, true);
        } else if (&property == &o.m_RecordID) {
            const CString id = o.m_RecordID.AsCString();
            // A record is made from the output only when the new ID is valid and LogRecs.Find
            // returns -1; an ID already in the list joins that record.
            if (TLogRecList::IsValidRecordID(id) && LogRecs.Find(id) == -1) LogRecs.Add(new TLogRec(o));
            o.OnChangeRecordID();
            // The mode may have flipped between record and own logging, so the visible settings
            // are recomputed and the menu refreshed.
            ConfigureProperties();
            vessa::RefreshMenu(*this, true);
        } else if (&property == &o.m_Sequence) {
            // A changed sequence re-sorts the fields of the record the output belongs to.
            LogRecs.Sort(o.m_RecordID.AsCString());
        } else if (&property == &o.m_Format) {
            // The engine formats the field under the same lock.
            vessa::TExecuteLock<TOutput> executeLock;
            // INFINITE: this take waits as long as needed, unlike the bounded wait of
            // BeginOutputUpdate.
            executeLock.Take(o, INFINITE);
            if (TLogField* field = o.GetLogField()) {
                // Deinitialize then Initialize reapplies the new format; an output without a log
                // field skips this.
                field->Deinitialize();
                field->Initialize();
            }
        } else if (&property == &o.m_IsBXPCurData) {
            vessa::RefreshMenu(*this, true);
        }
    }
    return EVENT_REFRESH;
}

EDisplayEvents TOutputMenu::OnRightSubItem() {
    TDisplayItem* current = GetItem(m_nIndex);
    // RIGHT on any entry but RecordID gets the base handling.
    if (!current || current != m_pRecordID) return TDisplayMenu::OnRightSubItem();
    // The record list keeps its records while the station runs; a record is deleted only from
    // the log records menu, which is not open at the same time.
    TLogRec* record = LogRecs.Get(m_Output.m_RecordID.AsCString());
    if (!record) return EVENT_REFRESH;
    EDisplayEvents result;
    {
        // The record menu lives only in this block, so it is destroyed before this menu is
        // refreshed.
        TLogRecordMenu menu(*record);
        result = menu.Run();
    }
    vessa::RefreshMenu(*this, true);
    return vessa::MenuResult(result);
}
