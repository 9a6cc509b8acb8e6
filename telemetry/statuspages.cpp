/*
 * Shows a telemetry device's times and counters as pages of name and value lines. The base page
 * adds lines, writes their text and, on SET, calls UpdateItem for the line under the cursor. Each
 * subclass fills lines from the device's getters. The self-timed page maps lines to values through
 * its table. Its three preview lines share one TNextMessageEstimate, gated by the stamp passed in.
 */
#include "telemetry/statuspages.h"

#include "telemetry/txserversdevice.h"

// ======================= the frame =======================

TTelemetryStatusPage::TTelemetryStatusPage(const wchar_t* title) {
    SetTitle(title);
    SetAlwaysBuild(true);
}

void TTelemetryStatusPage::AddLine(const wchar_t* name, const wchar_t* initial) {
    AddItem(*new TDisplayItem(name, initial, L""));
}

void TTelemetryStatusPage::UpdateAll() {
    for (int i = 0; i < GetItemCount(); ++i) UpdateItem(i);
}

void TTelemetryStatusPage::SetLine(int index, const CString& text) {
    // LineOf's -1, for a value the table lacks, reaches here. The text is written only when
    // GetItem yields an item.
    if (TDisplayItem* item = GetItem(index)) item->m_strValue = text;
}

void TTelemetryStatusPage::SetCount(int index, uint32_t count) {
    CString text;
    text.Format(L"%d", static_cast<int>(count));
    SetLine(index, text);
}

void TTelemetryStatusPage::SetTime(int index, const TTime& time) { SetLine(index, time.FormatTimeDate()); }

EDisplayEvents TTelemetryStatusPage::OnSetSubItem() {
    // The line under the cursor is read again before the menu's own SET handling.
    UpdateItem(GetIndex());
    return TDisplayMenu::OnSetSubItem();
}

// ======================= "SelfTimed status" =======================

TSelfTimedStatusPage::TSelfTimedStatusPage(TTxServersDevice& device, std::vector<TLine> lines, TTime& stamp)
    : TTelemetryStatusPage(L"SelfTimed status"), m_Device(device), m_Lines(std::move(lines)), m_Stamp(stamp) {}

void TSelfTimedStatusPage::BuildMenu() {
    // Lines are added in table order, so item i of the page is m_Lines[i], which UpdateItem and
    // OnSetSubItem rely on.
    for (const TLine& line : m_Lines) AddLine(line.name, line.initial);
    UpdateAll();
}

// Returns the first line showing the value, or -1 when the table has none.
int TSelfTimedStatusPage::LineOf(EValue value) const {
    for (size_t i = 0; i < m_Lines.size(); ++i)
        if (m_Lines[i].value == value) return static_cast<int>(i);
    return -1;
}

void TSelfTimedStatusPage::UpdateNextTx() {
    // When the stamp lets the estimate update, all three preview lines are set together, whichever
    // of them the table holds.
    if (!m_Estimate.Update(m_Device, m_Device.GetNextSelfTimedTime(), m_Stamp)) return;
    SetLine(LineOf(NextMessage), m_Estimate.message);
    SetLine(LineOf(NextSize), m_Estimate.size);
    SetLine(LineOf(BytesPerDay), m_Estimate.perDay);
}

void TSelfTimedStatusPage::UpdateItem(int index) {
    if (index < 0 || index >= static_cast<int>(m_Lines.size())) return;
    switch (m_Lines[index].value) {
        case LastTx: SetTime(index, m_Device.GetLastSelfTimed()); break;
        case TxCount: SetCount(index, m_Device.GetSelfTimedCount()); break;
        case FirstMissed: SetTime(index, m_Device.GetOldestMissedTxTime()); break;
        case NextTime: SetTime(index, m_Device.GetNextSelfTimedTime()); break;
        case NextMessage:
        case NextSize:
        // Any preview line refreshes all three. During UpdateAll, only the first of these calls
        // within a second gets past the stamp.
        case BytesPerDay: UpdateNextTx(); break;
        case BytesToday: SetCount(index, m_Device.GetSelfTimedBytes()); break;
    }
}

EDisplayEvents TSelfTimedStatusPage::OnSetSubItem() {
    const int index = GetIndex();
    if (index >= 0 && index < static_cast<int>(m_Lines.size())) {
        const EValue value = m_Lines[index].value;
        // The base handler then calls UpdateItem for this line, which calls UpdateNextTx again.
        // The stamp set just now turns that second call into a no-op.
        if (value == NextMessage || value == NextSize || value == BytesPerDay) UpdateNextTx();
    }
    return TTelemetryStatusPage::OnSetSubItem();
}

// ======================= "Alarm status" =======================

TAlarmStatusPage::TAlarmStatusPage(TTxServersDevice& device, const wchar_t* lastTx)
    : TTelemetryStatusPage(L"Alarm status"), m_Device(device), m_LastTx(lastTx) {}

void TAlarmStatusPage::BuildMenu() {
    // The three lines are fixed by position, and UpdateItem's cases 0 to 2 depend on this order.
    AddLine(m_LastTx, L"None");
    AddLine(L"#Tx today", L"0");
    AddLine(L"#Tx bytes today", L"0 bytes");
    UpdateAll();
}

void TAlarmStatusPage::UpdateItem(int index) {
    switch (index) {
        case 0: SetTime(0, m_Device.GetLastAlarm()); break;
        case 1: SetCount(1, m_Device.GetAlarmCount()); break;
        case 2: SetCount(2, m_Device.GetAlarmBytes()); break;
        default: break;
    }
}

// ======================= "Power status" =======================

TPowerStatusPage::TPowerStatusPage(TTxServersDevice& device, std::function<CString()> state)
    : TTelemetryStatusPage(L"Power status"), m_Device(device), m_State(std::move(state)) {}

void TPowerStatusPage::BuildMenu() {
    // Five lines: index 0 comes from the state callback, and indexes 1 to 4 come from the device's
    // power times in this order.
    for (const wchar_t* name : {L"Status", L"Last pwr-on", L"Next pwr-on", L"Last pwr-off", L"Next pwr-off"})
        AddLine(name, L"None");
    UpdateAll();
}

void TPowerStatusPage::UpdateItem(int index) {
    switch (index) {
        case 0: SetLine(0, m_State()); break;
        case 1: SetTime(1, m_Device.GetLastPwrOn()); break;
        case 2: SetTime(2, m_Device.GetNextPwrOn()); break;
        case 3: SetTime(3, m_Device.GetLastPwrOff()); break;
        case 4: SetTime(4, m_Device.GetNextPwrOff()); break;
        default: break;
    }
}
