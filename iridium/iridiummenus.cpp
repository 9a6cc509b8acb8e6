/*
 * Builds the two front-panel menus of an Iridium device. The setup menu holds editable device
 * settings, and each setting's visibility follows the setting it depends on. The test menu holds
 * display rows that are addressed purely by position through EItems, so BuildMenu must add them in
 * exactly that order. UpdateItem maps each index to a device reading, while OnSetSubItem runs the
 * manual actions and then refreshes the selected row. The three next-message rows share a static
 * timestamp, so their formatting work is shared by every test menu.
 */
#include "iridium/iridiummenus.h"

#include "base/services/report.h"
#include "base/values/data.h"
#include "base/values/timetext.h"
#include "frontpanel/displaylist.h"
#include "frontpanel/dorsel.h"
#include "frontpanel/editproperty.h"
#include "iridium/iridium.h"
#include "setup/setup.h"

namespace {

// The wait passed to Setup.LockWrite; if the lock is not granted in time, TxOnGPRSFailOnly keeps
// its value and is only hidden.
constexpr DWORD kSetupLockWait = 1000;

// A setting counts as on only when its integer value is positive, so zero and negative values both
// mean off.
bool IsOn(const TProperty& p) { return p.AsInteger() > 0; }

// Item indexes of the test menu.
enum EItems : int {
    // Each value is the position of a row as BuildMenu adds it: 0 to 12 from the first table, 13
    // the history list, 14 to 22 from the second table, then 23 to 25. The two lists must change
    // together.
    itemModemStatus,
    itemNextTask,
    itemNextTaskTime,
    itemLastST,
    itemTotalST,
    itemFirstMissed,
    itemSkipped,
    itemNextSTTime,
    itemNextSTMsg,
    itemNextSTSize,
    itemMonthEstimate,
    itemLastAL,
    itemTotalAL,
    itemHistory,
    itemLastMT,
    itemTotalMT,
    itemLastPwrOn,
    itemNextPwrOn,
    itemLastPwrOff,
    itemNextPwrOff,
    itemBytesTx,
    itemBytesRx,
    itemErrors,
    itemSignal,
    itemSendTest,
    itemCheckMessages,
};

}  // namespace

// ======================= TIridiumSetupMenu =======================

TIridiumSetupMenu::TIridiumSetupMenu(TIridium& device) : TTelemetryDeviceMenu(device), m_Iridium(device) {}

// Adds one edit item per Iridium setting, in the array's order; the bool asks the item to mask its
// text, set for the two passwords only.
void TIridiumSetupMenu::AddCustomProperties() {
    TIridium& d = m_Iridium;
    const std::pair<TProperty*, bool> items[] = {
        {&d.IncludeHeader, false}, {&d.IncludeStationName, false}, {&d.TxOnGPRSFailOnly, false},
        {&d.MaxDailyBytes, false}, {&d.MsgInterval, false},        {&d.PwrOnInterval, false},
        {&d.PwrOnTime, false},     {&d.PwrOnDuration, false},      {&d.SetupPassword, true},
        {&d.DataPassword, true},   {&d.SyncTime, false},           {&d.LocalTimeOffset, false},
    };
    for (const auto& [property, masked] : items) {
        auto* item = new TEditProperty(*property);
        item->SetMasked(masked);
        AddItem(*item);
    }
}

// Each dependent setting is shown only while its parent is on; for example, LocalTimeOffset
// appears once SyncTime is positive. TxOnGPRSFailOnly is shown first and hidden again below, so it
// reappears as soon as TxRetransmit goes off.
void TIridiumSetupMenu::ShowHideProperties() {
    TIridium& d = m_Iridium;
    d.IncludeStationName.Show(IsOn(d.IncludeHeader));
    d.MaxDailyBytes.Show(IsOn(d.TxOnGPRSFailOnly));
    d.LocalTimeOffset.Show(IsOn(d.SyncTime));
    d.TxOnGPRSFailOnly.Show(true);
    if (IsOn(d.TxRetransmit)) {
        // Retransmitting, the device sends every message itself: no waiting for the cellular one.
        if (IsOn(d.TxOnGPRSFailOnly) && Setup.LockWrite(kSetupLockWait)) {
            d.TxOnGPRSFailOnly = false;
            Setup.UnlockWrite();
            // Reached only when the value was actually written, after the lock has been released.
            d.SignalPropertyChange();
        }
        d.TxOnGPRSFailOnly.Show(false);
        d.MaxDailyBytes.Show(false);
    }
    TTelemetryDeviceMenu::ShowHideProperties();
}

// ======================= TIridiumDiagnosticMenu =======================

TTime TIridiumDiagnosticMenu::s_LastEstimate;

TIridiumDiagnosticMenu::TIridiumDiagnosticMenu(TIridium& device)
    : TTelemetryDiagnosticMenu(device), m_Iridium(device) {
    // BuildMenu runs again on every entry, so rows are recreated and refilled from the device;
    // CreateDiagnosticMenu sets the same flag.
    SetAlwaysBuild(true);
}

void TIridiumDiagnosticMenu::BuildMenu() {
    struct Row {
        const wchar_t* name;
        const wchar_t* initial;
    };
    // The second string is the text shown until UpdateItem writes a value.
    static const Row rows[] = {
        {L"Modem status", L"None"},       {L"Next task", L"None"},          {L"Next task time", L"None"},
        {L"Last ST tx", L"None"},         {L"Total ST tx", L"0"},           {L"First missed ST tx", L"None"},
        {L"Skipped ST tx", L"None"},      {L"Next ST tx time", L"None"},    {L"Next ST tx msg", L""},
        {L"Next ST tx size", L"0 bytes"}, {L"Est ST bytes/month", L"0 bytes"}, {L"Last AL tx", L"None"},
        {L"Total AL tx", L"0"},
    };
    for (const Row& r : rows) AddItem(*new TDisplayItem(r.name, r.initial, L""));
    m_pHistory = new TDisplayList(L"Last messages rx");
    m_pHistory->m_bRightAction = true;
    AddItem(*m_pHistory);
    static const Row more[] = {
        {L"Last message rx time", L"None"}, {L"Total messages rx", L"0"}, {L"Last pwr-on", L"None"},
        {L"Next pwr-on", L"None"},          {L"Last pwr-off", L"None"},   {L"Next pwr-off", L"None"},
        {L"Total bytes tx", L"0"},          {L"Total bytes rx", L"0"},    {L"Total tx/rx errors", L"0"},
    };
    for (const Row& r : more) AddItem(*new TDisplayItem(r.name, r.initial, L""));
    AddItem(*new TDisplayItem(L"Signal quality (0-5)", L"0", L"Set to update"));
    AddItem(*new TDisplayItem(L"Send test tx", L"SET to send", L""));
    AddItem(*new TDisplayItem(L"Check message now", L"SET to check", L""));
    // Fills every row once. The three estimate rows each call UpdateNextTx, but inside the same
    // second the second and third calls return at once, because the first has just set the shared
    // timestamp. The three action rows fall through to default and keep their prompts.
    for (int i = 0; i < GetItemCount(); ++i) UpdateItem(i);
}

// Writes nothing when GetItem gives no item for the index.
void TIridiumDiagnosticMenu::SetValue(int index, const CString& text) {
    if (TDisplayItem* item = GetItem(index)) item->m_strValue = text;
}

void TIridiumDiagnosticMenu::SetCount(int index, int count) {
    CString text;
    text.Format(L"%d", count);
    SetValue(index, text);
}

// Counts whole intervals in the current month and multiplies by the message length; integer
// division drops a partial interval. For example, a 30-day month is 2,592,000,000 ms and a
// one-hour interval is 3,600,000 ms, giving 720 messages, so at 50 bytes each the result is 36,000
// bytes.
bool TIridiumDiagnosticMenu::MonthEstimate(const TTime& now, const CString& interval, int length, int& bytes) {
    const int64_t ms = StrToTimeSpan(interval).GetTicks();
    // A zero or negative interval returns false and leaves bytes unchanged.
    if (ms <= 0) return false;
    const int64_t month = static_cast<int64_t>(now.GetDaysInMonth()) * 86400000;
    bytes = static_cast<int>((month / ms) * length);
    return true;
}

void TIridiumDiagnosticMenu::UpdateNextTx() {
    const TTime now = TTime::GetCurrentTime();
    // s_LastEstimate is static, so this one-second guard is shared by every test menu; a zero time
    // means nothing has been formatted yet.
    if (s_LastEstimate.GetTicks() > 0 && s_LastEstimate >= now - 1000) return;
    s_LastEstimate = now;
    // A zero next self-timed time means no self-timed message is scheduled.
    if (m_Iridium.m_tNextSelfTimed.Get().GetTicks() > 0) {
        TData formatted;
        m_Iridium.FormatSelfTimed(formatted, now, 1);
        const int length = formatted.GetLength();
        CString text;
        // Each byte is read as unsigned before widening, so bytes 128 to 255 become wide
        // characters of the same code rather than negative values.
        for (int i = 0; i < length; ++i) text += static_cast<wchar_t>(static_cast<unsigned char>(formatted[i]));
        SetValue(itemNextSTMsg, text);
        CString size;
        size.Format(L"%d bytes", length);
        SetValue(itemNextSTSize, size);
        int bytes = 0;
        // Without an interval there is no month of messages to count.
        if (MonthEstimate(now, CString(m_Iridium.TxInterval.AsCString()), length, bytes)) {
            CString month;
            month.Format(L"%d bytes", bytes);
            SetValue(itemMonthEstimate, month);
        } else {
            SetValue(itemMonthEstimate, L"N/A");
        }
    } else {
        // With nothing scheduled, the message row's label is replaced and the message and size
        // rows are reset; the month estimate keeps its last text.
        if (TDisplayItem* item = GetItem(itemNextSTMsg)) item->m_strName = L"Next ST 0 bytes";
        SetValue(itemNextSTMsg, L"None");
        SetValue(itemNextSTSize, L"0 bytes");
    }
}

// Fills one row from the device by its EItems index; indexes of the action rows and out-of-range
// indexes do nothing.
void TIridiumDiagnosticMenu::UpdateItem(int index) {
    TIridium& d = m_Iridium;
    switch (index) {
        case itemModemStatus: SetValue(index, d.GetState()); break;
        case itemNextTask: SetValue(index, TIridium::TaskToStr(d.GetTask())); break;
        case itemNextTaskTime: SetValue(index, d.GetNextTaskTime().FormatTimeDate()); break;
        case itemLastST: SetValue(index, d.m_tLastSelfTimed.Get().FormatTimeDate()); break;
        case itemTotalST: SetCount(index, d.GetCounter(TIridium::cntST)); break;
        case itemFirstMissed: SetValue(index, d.GetOldestMissedTxTime().FormatTimeDate()); break;
        case itemSkipped: SetCount(index, d.GetCounter(TIridium::cntSkipped)); break;
        case itemNextSTTime: SetValue(index, d.m_tNextSelfTimed.Get().FormatTimeDate()); break;
        case itemNextSTMsg:
        case itemNextSTSize:
        // All three rows come from one computation that sets all three together.
        case itemMonthEstimate: UpdateNextTx(); break;
        case itemLastAL: SetValue(index, d.m_tLastAlarm.Get().FormatTimeDate()); break;
        case itemTotalAL: SetCount(index, d.GetCounter(TIridium::cntAL)); break;
        case itemHistory:
            if (m_pHistory) {
                std::vector<CString> history = d.GetCmdHistory();
                // An empty history shows a single "No messages" line instead of an empty list.
                if (history.empty())
                    m_pHistory->Set(TStringArray{L"No messages"});
                else
                    m_pHistory->Set(history);
            }
            break;
        case itemLastMT: SetValue(index, d.GetLastMTTime().FormatTimeDate()); break;
        case itemTotalMT: SetCount(index, d.GetCounter(TIridium::cntMT)); break;
        case itemLastPwrOn: SetValue(index, d.m_tLastPwrOn.Get().FormatTimeDate()); break;
        case itemNextPwrOn: SetValue(index, d.m_tNextPwrOn.Get().FormatTimeDate()); break;
        case itemLastPwrOff: SetValue(index, d.m_tLastPwrOff.Get().FormatTimeDate()); break;
        case itemNextPwrOff: SetValue(index, d.m_tNextPwrOff.Get().FormatTimeDate()); break;
        case itemBytesTx: SetCount(index, d.GetCounter(TIridium::cntTx)); break;
        case itemBytesRx: SetCount(index, d.GetCounter(TIridium::cntRx)); break;
        case itemErrors: SetCount(index, d.GetCounter(TIridium::cntErr)); break;
        case itemSignal: SetCount(index, d.GetSignalQuality()); break;
        default: break;
    }
}

// Runs the action of the selected row, refreshes that row, then hands on to the base menu's
// handling. The manual sends block this thread until TxRx returns.
EDisplayEvents TIridiumDiagnosticMenu::OnSetSubItem() {
    TIridium& d = m_Iridium;
    switch (GetIndex()) {
        case itemNextSTMsg:
        case itemNextSTSize:
        case itemMonthEstimate: UpdateNextTx(); break;
        case itemSignal:
            dorsel.Write(L"Signal Quality (0-5)", L"Updating...");
            d.UpdateCSQ(true);
            break;
        case itemSendTest: {
            CString text;
            // Anything other than SET from the editor, such as a cancel, sends nothing, but the
            // row is still refreshed below.
            if (dorsel.EditString(text, L"Enter data to send", nullptr) != SET) break;
            Report.Status(L"%s: manual send tx", d.GetFullName().GetString());
            dorsel.Write(L"Sending tx", L"Please wait...");
            // The bytes as typed: a test of the link, not a message of the station's.
            if (!d.TxRx(TData(text))) dorsel.Message(L"Tx send failed", L"Check signal quality");
            break;
        }
        case itemCheckMessages:
            Report.Status(L"%s: manual message check", d.GetFullName().GetString());
            dorsel.Write(L"Checking messages", L"Please wait...");
            // An empty payload is the same call that DoMsgCheck makes for a scheduled message
            // check.
            if (!d.TxRx(TData())) dorsel.Message(L"Message check failed", L"Check signal quality");
            break;
        default: break;
    }
    // Refreshed after the action, so the signal row shows the reading that UpdateCSQ has just
    // taken.
    UpdateItem(GetIndex());
    return TDisplayMenu::OnSetSubItem();
}
